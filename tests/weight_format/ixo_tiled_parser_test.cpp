// The tiled parser: tiles found where the tiled builder puts them, ranges
// rebuilt in reading order, and blobs that claim more than they hold
// refused.

#include "weight_format/ixo_tiled_parser.h"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_bytes.h"
#include "tests/common/zun_test_format_buffers.h"
#include "tests/common/zun_test_param_names.h"

namespace {

using zun_test::bytes_t;
using shape_t = std::vector<int32_t>;

// Two tiles: [2, 4] of 6 bytes at data offset 0 (an uncompressed tile is as
// long as its record says, fewer bytes than 2 x 4 here), valid, interleaved;
// [2, 4] of 5 bytes (packed, so fewer than 2 x 4), 2 zero bytes
// before it (bits 1-8 = 2), not interleaved (bit 9), DBNC (bits 11-12 = 1).
// Data area at 4 + 24 = 28: tile 0 at 28..33, padding 34..35, tile 1 at
// 36..40.
bytes_t two_tile_blob() {
    zun_le le;
    le.u16(2).u16(0);
    le.u16(2).u16(4).u32(6).u32(0x001);
    le.u16(2).u16(4).u32(5).u32((1u << 11) | (1u << 9) | (2u << 1));
    le.raw(zun_hex("a0 a1 a2 a3 a4 a5  00 00  b0 b1 b2 b3 b4"));
    return bytes_t(le.bytes.begin(), le.bytes.end());
}

TEST(TiledParser, FindsEveryTileWhereTheBuilderPutsIt) {
    bytes_t blob = two_tile_blob();
    ixo_data_format_buffer formatted = zun_test::borrow_buffer(blob, {4, 7}, 1, 4);
    formatted.is_signed = true;
    ixo_tiled_parser parser;
    std::vector<ixo_data_format_buffer> tiles;

    ASSERT_EQ(parser.process(formatted, tiles), ZUN_NN_SUCCESS);
    ASSERT_EQ(tiles.size(), 2u);
    EXPECT_EQ(parser.get_tile_count(), 2u);
    EXPECT_EQ(parser.get_rows(), 4);
    EXPECT_EQ(parser.get_cols(), 7);
    EXPECT_EQ(parser.get_alignment_bits(), (std::vector<uint8_t>{1, 0}));
    EXPECT_EQ(tiles[0].data, blob.data() + 28);
    EXPECT_EQ(tiles[0].len, 6u);
    EXPECT_EQ(tiles[0].shape, (shape_t{2, 4}));
    EXPECT_TRUE(tiles[0].interleaved);
    EXPECT_EQ(tiles[0].compression, 0u);
    EXPECT_EQ(tiles[1].data, blob.data() + 36);
    EXPECT_EQ(tiles[1].len, 5u);
    EXPECT_EQ(tiles[1].shape, (shape_t{2, 4}));
    EXPECT_FALSE(tiles[1].interleaved);
    EXPECT_EQ(tiles[1].compression, 1u);
    for (const ixo_data_format_buffer& t : tiles) {
        EXPECT_TRUE(t.tiled);
        EXPECT_EQ(t.sliced, 0u);
        EXPECT_EQ(t.elem_size, 1);
        EXPECT_EQ(t.bit_width, 4);
        EXPECT_TRUE(t.is_signed);
    }
}

// The blob cut at every byte (records, padding and tile data among them),
// and its count, lengths and pads made too large: 5, nothing appended.
TEST(TiledParser, BlobShorterThanItsRecordsIsRefused) {
    const bytes_t blob = two_tile_blob();
    ixo_tiled_parser parser;
    for (size_t cut = 0; cut < blob.size(); ++cut) {
        bytes_t shorter(blob.begin(), blob.begin() + static_cast<long>(cut));
        shorter.reserve(1);
        std::vector<ixo_data_format_buffer> tiles;
        EXPECT_EQ(parser.process(zun_test::borrow_buffer(shorter, {4, 7}), tiles), ZUN_NN_ERR_INVALID)
            << "cut at " << cut;
        EXPECT_TRUE(tiles.empty());
    }
    struct change {
        size_t at;
        uint8_t value;
    };
    // The count high byte, tile 0's length, tile 1's length, tile 1's pad.
    for (const change ch : {change{1, 0xFF}, change{11, 0x80}, change{23, 0xFF}, change{24, 0xFE}}) {
        bytes_t bad = blob;
        bad[ch.at] = ch.value;
        std::vector<ixo_data_format_buffer> tiles;
        EXPECT_EQ(parser.process(zun_test::borrow_buffer(bad, {4, 7}), tiles), ZUN_NN_ERR_INVALID) << ch.at;
    }
    bytes_t whole = blob;
    std::vector<ixo_data_format_buffer> tiles;
    EXPECT_EQ(parser.process(zun_test::borrow_buffer(whole, {28}), tiles), ZUN_NN_ERR_INVALID);
}

// ---- Ranges in reading order

struct layout_case {
    const char* name;
    shape_t matrix;
    std::vector<shape_t> tiles;
    int status;
    std::vector<std::vector<int32_t>> ranges;  // {row start, row end, column start, column end}
};

void PrintTo(const layout_case& c, std::ostream* os) { *os << c.name; }

class TiledParserLayout : public ::testing::TestWithParam<layout_case> {};

TEST_P(TiledParserLayout, RangesInReadingOrder) {
    const layout_case& c = GetParam();
    // A blob of empty tiles of those shapes, every other one aligned.
    zun_le le;
    le.u16(static_cast<uint16_t>(c.tiles.size())).u16(0);
    for (size_t i = 0; i < c.tiles.size(); ++i) {
        le.u16(static_cast<uint16_t>(c.tiles[i][0])).u16(static_cast<uint16_t>(c.tiles[i][1])).u32(0).u32(i % 2 == 0);
    }
    bytes_t blob(le.bytes.begin(), le.bytes.end());
    ixo_tiled_parser parser;
    std::vector<ixo_data_format_buffer> tiles;
    ASSERT_EQ(parser.process(zun_test::borrow_buffer(blob, c.matrix), tiles), ZUN_NN_SUCCESS);
    ixo_split_config_list ranges;

    ASSERT_EQ(parser.generate_tile_config(ranges, tiles), c.status);
    ASSERT_EQ(ranges.size(), c.ranges.size());
    for (size_t i = 0; i < ranges.size(); ++i) {
        const ixo_split_config& r = ranges[i];
        EXPECT_EQ((std::vector<int32_t>{r.row_start, r.row_end, r.col_start, r.col_end}), c.ranges[i]) << i;
        EXPECT_EQ(r.valid, i % 2 == 0) << i;
        EXPECT_EQ(r.row_pad, 0);
        EXPECT_EQ(r.col_pad, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Tilings, TiledParserLayout,
    ::testing::Values(
        layout_case{"three_column_tiles",
                    {64, 256},
                    {{64, 100}, {64, 100}, {64, 56}},
                    ZUN_NN_SUCCESS,
                    {{0, 64, 0, 100}, {0, 64, 100, 200}, {0, 64, 200, 256}}},
        layout_case{"full_width_rest",
                    {100, 256},
                    {{64, 100}, {64, 100}, {64, 56}, {36, 256}},
                    ZUN_NN_SUCCESS,
                    {{0, 64, 0, 100}, {0, 64, 100, 200}, {0, 64, 200, 256}, {64, 100, 0, 256}}},
        layout_case{"rest_missing", {100, 256}, {{64, 100}, {64, 100}, {64, 56}}, ZUN_NN_ERR_INVALID, {}},
        layout_case{"m_max_row_tiles",
                    {16360, 16},
                    {{8176, 16}, {8176, 16}, {8, 16}},
                    ZUN_NN_SUCCESS,
                    {{0, 8176, 0, 16}, {8176, 16352, 0, 16}, {16352, 16360, 0, 16}}},
        layout_case{"two_rows_of_two",
                    {6, 10},
                    {{4, 5}, {4, 5}, {2, 3}, {2, 7}},
                    ZUN_NN_SUCCESS,
                    {{0, 4, 0, 5}, {0, 4, 5, 10}, {4, 6, 0, 3}, {4, 6, 3, 10}}},
        layout_case{"row_past_the_columns", {8, 10}, {{8, 6}, {8, 6}}, ZUN_NN_ERR_INVALID, {}},
        layout_case{"rows_past_the_matrix", {8, 10}, {{8, 10}, {8, 10}}, ZUN_NN_ERR_INVALID, {}}),
    zun_test_row_name());

}  // namespace
