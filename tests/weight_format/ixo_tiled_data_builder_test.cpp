// Tiled weight blobs: the count, the tiler records with their alignment
// padding, the aligned tile data, the three refusal lines and the record
// fields that are refused instead of wrapping.

#include "weight_format/ixo_tiled_data_builder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "ir/zun_nn_status.h"
#include "tests/common/zun_nn_op_node_test_util.h"
#include "tests/common/zun_test_format_buffers.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/lowering/tiling/zun_test_split_configs.h"

namespace {

using zun_test::bytes_t;
using zun_test::hex_bytes;
using shape_t = std::vector<int32_t>;

// Builds tiled weight blobs from two-dimensional tiles and compares them with expected bytes: a
// 4-byte count, a 12-byte record for each tile, then the tile data with alignment gaps. process
// does the whole build, compute_aligned_size gives the size it will have, and
// populate_per_tile_info fills a single record. Tiles and splits are matched by index. The tiles
// only point at their bytes, which have to live until the builder is done.
ixo_data_format_buffer tile(bytes_t& bytes, shape_t shape, uint32_t compression) {
    ixo_data_format_buffer b = zun_test::borrow_buffer(bytes, std::move(shape));
    b.compression = compression;
    b.tiled = true;
    return b;
}

// Of the split only the valid flag shows in these blobs: it sets bit 0 of the record and picks a
// start aligned to 16 instead of 8. Rows and columns come from the tile's shape.
ixo_split_config valid_split(bool valid) { return zun_test_tile(0, 2, 0, 0, 5, 0, valid); }

// Three 10-byte tiles [2, 5], splits valid 1, 0, 1; compressions none, BFMC,
// DBNC; none interleaved.
struct three_tiles {
    bytes_t a = zun_test::varied_bytes(10);
    bytes_t b = bytes_t(10, 0xB0);
    bytes_t c = bytes_t(10, 0xC0);
    // The buffers point into a, b and c, so those have to be declared, and thereby built, first. A
    // copy of the struct would keep pointing at the bytes of the original.
    std::vector<ixo_data_format_buffer> tiles = {tile(a, {2, 5}, FORMAT_COMPRESSION_NONE),
                                                 tile(b, {2, 5}, FORMAT_COMPRESSION_BFMC),
                                                 tile(c, {2, 5}, FORMAT_COMPRESSION_DBNC)};
    ixo_split_config_list splits = {valid_split(true), valid_split(false), valid_split(true)};
};

TEST(TiledBlob, TilesAlignedBySplitFlag) {
    three_tiles t;
    ixo_tiled_data_builder builder;

    ASSERT_EQ(builder.process(t.tiles, t.splits), ZUN_NN_SUCCESS);

    // Tile 1 starts at 16 (10 rounded up to 8: pad 6), tile 2 at 32 (26
    // rounded up to 16: pad 6). Bits: valid, pad << 1, not interleaved (bit
    // 9), compression << 11.
    bytes_t expected = hex_bytes(
        "03 00 00 00"
        "02 00 05 00 0a 00 00 00 01 02 00 00"
        "02 00 05 00 0a 00 00 00 0c 12 00 00"
        "02 00 05 00 0a 00 00 00 0d 0a 00 00");
    expected = zun_test::concat(expected, t.a);
    // Tile places count from the data area, which starts at 4 + 3 x 12 = 40, so 16 and 32 are
    // aligned there and not from the start of the blob.
    expected.resize(40 + 16, 0);
    expected = zun_test::concat(expected, t.b);
    expected.resize(40 + 32, 0);
    expected = zun_test::concat(expected, t.c);
    const bytes_t blob = zun_test::blob_of(builder);
    // 40 + 32 + 10: the last tile gets no padding after it.
    EXPECT_EQ(blob.size(), 82u);
    EXPECT_EQ(blob, expected);
}

TEST(TiledBlob, AlignedSizeIsWhatProcessBuilds) {
    three_tiles t;
    ixo_tiled_data_builder builder;
    uint32_t size = 0;

    // Asked before any build, so the size comes from the tiles and splits alone.
    ASSERT_EQ(builder.compute_aligned_size(t.tiles, t.splits, size), ZUN_NN_SUCCESS);

    EXPECT_EQ(size, 82u);
}

TEST(TiledBlob, InterleavedTileClearsBit9) {
    bytes_t data = hex_bytes("01 02 03 04");
    ixo_data_format_buffer one = tile(data, {2, 2}, FORMAT_COMPRESSION_NONE);
    one.interleaved = true;
    ixo_tiled_data_builder builder;

    // The lone tile starts at offset 0 and needs no padding. It is neither valid nor compressed,
    // and with interleaved set the whole bits word is 0.
    ASSERT_EQ(builder.process({one}, {valid_split(false)}), ZUN_NN_SUCCESS);

    EXPECT_EQ(zun_test::blob_of(builder), hex_bytes("01 00 00 00 02 00 02 00 04 00 00 00 00 00 00 00 01 02 03 04"));
}

TEST(TilerInfo, PopulateKeepsPaddingBits) {
    bytes_t data(6, 1);
    const ixo_data_format_buffer t = tile(data, {3, 2}, FORMAT_COMPRESSION_BFMC);
    vorn_hal_tiler_info_t record;
    // All bits are set beforehand, so that both the kept padding field and the cleared bits can be
    // seen. The call gets one tile and not its place in the blob, so it cannot work out the
    // padding.
    record.bits = 0xFFFFFFFFu;
    ixo_tiled_data_builder builder;

    ASSERT_EQ(builder.populate_per_tile_info(record, t, valid_split(true)), ZUN_NN_SUCCESS);

    EXPECT_EQ(record.rows, 3);
    EXPECT_EQ(record.cols, 2);
    EXPECT_EQ(record.length, 6u);
    // Padding bits 1-8 kept; valid, not interleaved, BFMC; bits 10, 13-31 clear.
    EXPECT_EQ(record.bits, 0x1FEu | 0x1u | 0x200u | 0x1000u);
}

// ---- Refusals

struct tiled_refusal {
    const char* name;
    std::vector<ixo_data_format_buffer> tiles;
    std::string line;  // what goes to standard output
};

void PrintTo(const tiled_refusal& c, std::ostream* os) { *os << c.name; }

// Cases that claim 2^31 bytes have these 16 behind them and must be refused before any copy.
uint8_t gBytes[16] = {};

ixo_data_format_buffer fake_tile(shape_t shape, uint8_t* data = gBytes, uint32_t len = 4) {
    return zun_test::claimed_buffer(data, len, std::move(shape));
}

class TiledRefused : public ::testing::TestWithParam<tiled_refusal> {};

TEST_P(TiledRefused, FirstBadTileGivesItsLine) {
    const tiled_refusal& c = GetParam();
    ixo_tiled_data_builder builder;
    // One valid split for each tile, so the split count is never the reason.
    const ixo_split_config_list splits(c.tiles.size(), valid_split(true));
    int status = -1;

    const std::string out = zun_test::captured_log([&] { status = builder.process(c.tiles, splits); });

    EXPECT_EQ(status, ZUN_NN_ERR_INVALID);
    EXPECT_EQ(out, c.line);
    EXPECT_TRUE(zun_test::blob_of(builder).empty());
}

// no_data puts the bad tile second to show that checking goes on past a good one. In
// first_of_two_bad the second tile alone would give the dimension line, so its absence proves that
// checking stops at the first.
INSTANTIATE_TEST_SUITE_P(
    Tiles, TiledRefused,
    ::testing::Values(
        tiled_refusal{"no_tiles", {}, "ixo_tiled_data_builder: no tiled buffers to validate\n"},
        tiled_refusal{
            "three_dims", {fake_tile({4, 4, 1})}, "ixo_tiled_data_builder: tiled buffer has more than 2-Dimensions\n"},
        tiled_refusal{
            "one_dim", {fake_tile({16})}, "ixo_tiled_data_builder: tiled buffer has more than 2-Dimensions\n"},
        tiled_refusal{"no_data",
                      {fake_tile({2, 2}), fake_tile({2, 2}, nullptr)},
                      "ixo_tiled_data_builder: tiled buffer has no data\n"},
        // Only the first bad tile is reported.
        tiled_refusal{"first_of_two_bad",
                      {fake_tile({2, 2}, nullptr), fake_tile({2})},
                      "ixo_tiled_data_builder: tiled buffer has no data\n"},
        // 16-bit record fields: refused, not wrapped, without a line.
        tiled_refusal{"rows_past_16_bits", {fake_tile({65536, 1})}, ""},
        tiled_refusal{"negative_columns", {fake_tile({1, -1})}, ""},
        // 2 x 2^31 bytes: the blob would pass 4 GiB.
        tiled_refusal{
            "blob_past_4_GiB", {fake_tile({1, 1}, gBytes, 0x80000000u), fake_tile({1, 1}, gBytes, 0x80000000u)}, ""}),
    zun_test_row_name());

// Tiles and splits are good and equal in number; being one beyond MAX_TILES is the reason for the
// refusal.
TEST(TiledRefusedCount, MoreTilesThanTheCountHolds) {
    const std::vector<ixo_data_format_buffer> tiles(ixo_tiled_data_builder::MAX_TILES + 1,
                                                    fake_tile({1, 1}, gBytes, 1));
    const ixo_split_config_list splits(tiles.size(), valid_split(true));
    ixo_tiled_data_builder builder;

    EXPECT_EQ(builder.process(tiles, splits), ZUN_NN_ERR_INVALID);

    EXPECT_TRUE(zun_test::blob_of(builder).empty());
}

// Tile 2 would have no split to choose its alignment, so both calls refuse the pair of lists.
TEST(TiledRefusedCount, FewerSplitsThanTiles) {
    const std::vector<ixo_data_format_buffer> tiles(3, fake_tile({1, 1}, gBytes, 1));
    const ixo_split_config_list splits(2, valid_split(true));
    ixo_tiled_data_builder builder;
    uint32_t size = 0;

    EXPECT_EQ(builder.process(tiles, splits), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(builder.compute_aligned_size(tiles, splits, size), ZUN_NN_ERR_INVALID);
}

TEST(TiledRefusedCount, AlignedSizePast4GiB) {
    const std::vector<ixo_data_format_buffer> tiles(2, fake_tile({1, 1}, gBytes, 0x80000000u));
    ixo_tiled_data_builder builder;
    // The 7 survives the refusal: the size is written only on success.
    uint32_t size = 7;

    EXPECT_EQ(builder.compute_aligned_size(tiles, ixo_split_config_list(2, valid_split(true)), size),
              ZUN_NN_ERR_INVALID);
    EXPECT_EQ(size, 7u);
}

TEST(TiledResult, TakenBlobBelongsToCaller) {
    three_tiles t;
    ixo_tiled_data_builder builder;
    ASSERT_EQ(builder.process(t.tiles, t.splits), ZUN_NN_SUCCESS);

    uint32_t size = 0;
    uint8_t* taken = builder.get_result(size, true);
    // The array was handed over, so it stays readable after reset, until the delete[] below.
    builder.reset();

    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(size, 82u);
    EXPECT_EQ(taken[0], 3);
    EXPECT_TRUE(zun_test::blob_of(builder).empty());
    delete[] taken;
}

}  // namespace
