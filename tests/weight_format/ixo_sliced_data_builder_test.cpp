// Sliced weight blobs: the one-piece header with its row padding, the split
// header with its piece entries and 16-byte piece alignment, and the sizes
// and 16-bit fields that are refused instead of wrapping.

#include "weight_format/ixo_sliced_data_builder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_format_buffers.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/lowering/tiling/zun_test_split_configs.h"

namespace {

using zun_test::bytes_t;
using zun_test::hex_bytes;
using shape_t = std::vector<int32_t>;

// Builds sliced weight blobs and compares them byte for byte with expected hex. A single buffer
// goes through process, a list of pieces with their splits through process_tiled; the result stays
// in the builder until it is taken or reset. Both forms start with an 8-byte header of data
// length, padding, flags and piece count. Some refusal cases claim a length far beyond the one
// shared byte behind them, so they rely on the size checks running before the data is read.
ixo_data_format_buffer claimed(uint8_t* data, uint32_t len, shape_t shape = {1, 1, 1, 1}) {
    return zun_test::claimed_buffer(data, len, std::move(shape));
}

// ---- One piece

struct padding_case {
    const char* name;
    shape_t shape;
    int32_t bits;
    const char* pad_field;  // header bytes 4-5
};

void PrintTo(const padding_case& c, std::ostream* os) { *os << c.name; }

class SlicedRowPadding : public ::testing::TestWithParam<padding_case> {};

// E elements of b bits a channel, rounded up to whole 128-bit units.
TEST_P(SlicedRowPadding, HeaderCarriesPaddingOfOneChannel) {
    const padding_case& c = GetParam();
    // Three bytes serve every shape: the length field is taken from the buffer, while the padding
    // follows from shape and bit width.
    bytes_t data = hex_bytes("aa bb cc");
    ixo_data_format_buffer in = zun_test::borrow_buffer(data, c.shape, 1, c.bits);
    in.sliced = IXO_BUFFER_SLICED_CSL;
    in.compression = FORMAT_COMPRESSION_BFMC;
    ixo_sliced_data_builder builder;

    ASSERT_EQ(builder.process(in), ZUN_NN_SUCCESS);

    // Flags: sliced (bit 0), BFMC (2 in bits 1-2).
    const bytes_t expected = hex_bytes((std::string("03 00 00 00 ") + c.pad_field + " 05 00 aa bb cc").c_str());
    EXPECT_EQ(zun_test::blob_of(builder), expected);
}

// The first dimension plays no part: a channel has the product of the other three, 8 x 3 x 3 = 72
// elements in the first row. A unit holds 128 / bits elements, and the padding is the added
// elements times bits / 8, here (80 - 72) x 8 / 8 = 8 bytes.
INSTANTIATE_TEST_SUITE_P(Shapes, SlicedRowPadding,
                         ::testing::Values(
                             // 72 elements = 576 bits, padded to 640 bits = 80 elements: 8 bytes.
                             padding_case{"int8_16x8x3x3", {16, 8, 3, 3}, 8, "08 00"},
                             // 16 elements = exactly 128 bits.
                             padding_case{"int8_16x16x1x1", {16, 16, 1, 1}, 8, "00 00"},
                             // 27 x 4 = 108 bits, padded to 128 = 32 elements: 5 x 4 / 8 = 2 bytes.
                             padding_case{"int4_1x3x3x3", {1, 3, 3, 3}, 4, "02 00"},
                             // 3 x 16 = 48 bits, padded to 128 = 8 elements: 5 x 16 / 8 = 10 bytes.
                             padding_case{"int16_1x3x1x1", {1, 3, 1, 1}, 16, "0a 00"}),
                         zun_test_row_name());

// Without slicing or compression byte 6 is 0. Byte 7 is 0 as well: process writes no piece count,
// unlike process_tiled, which writes 1 for a lone piece.
TEST(SlicedOnePiece, PlainBufferHasNoFlags) {
    bytes_t data = hex_bytes("01 02");
    ixo_sliced_data_builder builder;

    ASSERT_EQ(builder.process(zun_test::borrow_buffer(data, {2, 1, 1, 1})), ZUN_NN_SUCCESS);

    // One element of 8 bits pads to 16: 15 bytes.
    EXPECT_EQ(zun_test::blob_of(builder), hex_bytes("02 00 00 00 0f 00 00 00 01 02"));
}

// ---- Split into pieces

ixo_data_format_buffer piece(bytes_t& bytes, bool interleaved, uint32_t compression) {
    // This flat shape does not reach the blob: the 20-byte piece below is entered as 8 x 32, which
    // comes from its split.
    ixo_data_format_buffer b = zun_test::borrow_buffer(bytes, {1, static_cast<int32_t>(bytes.size()), 1, 1});
    b.interleaved = interleaved;
    b.compression = compression;
    b.sliced = IXO_BUFFER_SLICED_CSL;
    return b;
}

TEST(SlicedSplit, TwoPiecesGetEntriesAndAlignedData) {
    bytes_t first = zun_test::varied_bytes(20);
    bytes_t second = zun_test::varied_bytes(7);
    const std::vector<ixo_data_format_buffer> pieces = {piece(first, true, FORMAT_COMPRESSION_NONE),
                                                        piece(second, false, FORMAT_COMPRESSION_DBNC)};
    // An entry's rows are end minus start plus padding, and its columns likewise: 8 - 0 + 0 = 8
    // and 20 - 0 + 12 = 32 for the first split, 16 - 8 + 2 = 10 and 7 - 0 + 1 = 8 for the second.
    const ixo_split_config_list splits = {zun_test_tile(0, 8, 0, 0, 20, 12, true),
                                          zun_test_tile(8, 16, 2, 0, 7, 1, false)};
    ixo_sliced_data_builder builder;

    ASSERT_EQ(builder.process_tiled(pieces, splits), ZUN_NN_SUCCESS);

    // Sum 27, column pad of split 0, flags sliced | a piece compressed, 2
    // pieces; entries: 8 rows x 32 columns, 20 bytes, valid; 10 x 8, 7 bytes,
    // not interleaved (bit 9) and DBNC (1 in bits 11-12).
    bytes_t expected = hex_bytes(
        "1b 00 00 00 0c 00 03 02"
        "08 00 20 00 14 00 00 00 01 00 00 00"
        "0a 00 08 00 07 00 00 00 00 0a 00 00");
    expected = zun_test::concat(expected, first);
    // The entries end at 8 + 2 x 12 = 32. The first piece's 20 bytes are filled with zeros to 32,
    // so that the second starts on a 16-byte step.
    expected.resize(32 + 32, 0);
    expected = zun_test::concat(expected, second);
    // The last piece is padded too: 7 bytes take 16, which makes the blob 80 bytes long.
    expected.resize(32 + 32 + 16, 0);
    EXPECT_EQ(zun_test::blob_of(builder), expected);
}

// A lone piece is described by the header itself, so the not-interleaved mark moves from the entry
// to flag bit 3. Its 5 bytes are padded to 16 counted from the end of the header, which gives 8 +
// 16 = 24 bytes.
TEST(SlicedSplit, OnePieceHasNoEntry) {
    bytes_t data = hex_bytes("01 02 03 04 05");
    const std::vector<ixo_data_format_buffer> pieces = {zun_test::borrow_buffer(data, {1, 5, 1, 1})};
    ixo_sliced_data_builder builder;

    ASSERT_EQ(builder.process_tiled(pieces, {zun_test_tile(0, 1, 0, 0, 5, 3, true)}), ZUN_NN_SUCCESS);

    // Flags: not sliced, not compressed, not interleaved (bit 3); zeros to 16.
    EXPECT_EQ(zun_test::blob_of(builder),
              hex_bytes("05 00 00 00 03 00 08 01 01 02 03 04 05 00 00 00 00 00 00 00 00 00 00 00"));
}

TEST(SlicedSplit, CountByteHoldsTheLargestPieceCount) {
    bytes_t data = hex_bytes("7f");
    const std::vector<ixo_data_format_buffer> pieces(ixo_sliced_data_builder::MAX_PIECES,
                                                     zun_test::borrow_buffer(data, {1, 1, 1, 1}));
    const ixo_split_config_list splits(pieces.size(), zun_test_tile(0, 1, 0, 0, 1, 0, true));
    ixo_sliced_data_builder builder;

    ASSERT_EQ(builder.process_tiled(pieces, splits), ZUN_NN_SUCCESS);

    const bytes_t blob = zun_test::blob_of(builder);
    // Header, 12 bytes of entry and 16 bytes of padded data for each piece: 8 + 3060 + 4080 =
    // 7148.
    ASSERT_EQ(blob.size(), 8u + 12u * 255u + 16u * 255u);
    EXPECT_EQ(blob[7], 255);
    EXPECT_EQ(blob[8 + 12 * 255 + 16 * 254], 0x7f);  // the last piece
}

// ---- Refusals: nothing built, 5

struct refusal_case {
    const char* name;
    std::vector<ixo_data_format_buffer> pieces;
    ixo_split_config_list splits;
};

void PrintTo(const refusal_case& c, std::ostream* os) { *os << c.name; }

// Sits behind buffers that claim up to 4 GiB. Reading by the claimed length would run past it, so
// the size checks have to come first.
uint8_t gByte = 0x5A;

ixo_data_format_buffer one_byte() { return claimed(&gByte, 1); }

std::vector<ixo_data_format_buffer> ones(size_t n) { return std::vector<ixo_data_format_buffer>(n, one_byte()); }

// Splits of 1 row by 1 column without padding pass the range checks, which leaves the refusal to
// what a case changes.
ixo_split_config_list good_splits(size_t n) { return ixo_split_config_list(n, zun_test_tile(0, 1, 0, 0, 1, 0, true)); }

class SlicedSplitRefused : public ::testing::TestWithParam<refusal_case> {};

TEST_P(SlicedSplitRefused, NothingBuilt) {
    const refusal_case& c = GetParam();
    ixo_sliced_data_builder builder;

    EXPECT_EQ(builder.process_tiled(c.pieces, c.splits), ZUN_NN_ERR_INVALID);

    // Starts at 1 so that the 0 below shows get_result wrote it.
    uint32_t size = 1;
    EXPECT_EQ(builder.get_result(size, false), nullptr);
    EXPECT_EQ(size, 0u);
}

// Rows and columns are tried with two pieces because a lone piece has no entry to hold them. 65535
// rows and 1 of padding give 65536, one more than 16 bits hold, and 1 - 5 gives -4. The column
// padding sits in the header, so one piece is enough there.
INSTANTIATE_TEST_SUITE_P(
    Inputs, SlicedSplitRefused,
    ::testing::Values(
        refusal_case{"no_piece", {}, {}},
        // One count byte: 256 pieces (the even splitter allows them) cannot be told.
        refusal_case{"pieces_256", ones(256), good_splits(256)},
        refusal_case{"fewer_splits_than_pieces", ones(3), good_splits(2)},
        refusal_case{"piece_without_data", {claimed(nullptr, 4)}, good_splits(1)},
        refusal_case{"rows_past_16_bits",
                     ones(2),
                     {zun_test_tile(0, 65535, 1, 0, 1, 0, true), zun_test_tile(0, 1, 0, 0, 1, 0, true)}},
        refusal_case{"columns_past_16_bits",
                     ones(2),
                     {zun_test_tile(0, 1, 0, 0, 65536, 0, true), zun_test_tile(0, 1, 0, 0, 1, 0, true)}},
        refusal_case{
            "negative_rows", ones(2), {zun_test_tile(0, 1, 0, 0, 1, 0, true), zun_test_tile(5, 1, 0, 0, 1, 0, true)}},
        refusal_case{"column_pad_past_16_bits", ones(1), {zun_test_tile(0, 1, 0, 0, 1, 65536, true)}},
        refusal_case{"negative_column_pad", ones(1), {zun_test_tile(0, 1, 0, 0, 1, -1, true)}},
        // 2 x 2^31 bytes: the 32-bit sum and the blob would wrap.
        refusal_case{"blob_past_4_GiB", {claimed(&gByte, 0x80000000u), claimed(&gByte, 0x80000000u)}, good_splits(2)}),
    zun_test_row_name());

struct one_piece_refusal {
    const char* name;
    ixo_data_format_buffer buffer;
};

void PrintTo(const one_piece_refusal& c, std::ostream* os) { *os << c.name; }

ixo_data_format_buffer with_bits(int32_t bits) {
    ixo_data_format_buffer b = one_byte();
    b.bit_width = bits;
    return b;
}

class SlicedOnePieceRefused : public ::testing::TestWithParam<one_piece_refusal> {};

// An earlier blob stays when a build is refused.
TEST_P(SlicedOnePieceRefused, KeepsEarlierBlob) {
    ixo_sliced_data_builder builder;
    ASSERT_EQ(builder.process(one_byte()), ZUN_NN_SUCCESS);
    const bytes_t before = zun_test::blob_of(builder);

    EXPECT_EQ(builder.process(GetParam().buffer), ZUN_NN_ERR_INVALID);

    EXPECT_EQ(zun_test::blob_of(builder), before);
}

// UINT32_MAX - 7 is the smallest length that no longer fits: with the 8 header bytes it makes
// exactly 2^32, which would wrap to 0 in 32 bits.
INSTANTIATE_TEST_SUITE_P(Inputs, SlicedOnePieceRefused,
                         ::testing::Values(one_piece_refusal{"three_dims", claimed(&gByte, 1, {1, 1, 1})},
                                           one_piece_refusal{"bit_width_0", with_bits(0)},
                                           one_piece_refusal{"negative_bit_width", with_bits(-8)},
                                           one_piece_refusal{"no_data", claimed(nullptr, 1)},
                                           one_piece_refusal{"blob_past_4_GiB", claimed(&gByte, UINT32_MAX - 7)}),
                         zun_test_row_name());

// ---- Result hand-over

TEST(SlicedResult, TakenBlobBelongsToCaller) {
    bytes_t data = hex_bytes("11 22");
    ixo_sliced_data_builder builder;
    ASSERT_EQ(builder.process(zun_test::borrow_buffer(data, {1, 2, 1, 1})), ZUN_NN_SUCCESS);

    uint32_t size = 0;
    // Passing true hands the array over; from here on the caller has to release it with delete[].
    uint8_t* taken = builder.get_result(size, true);
    uint32_t after = 1;
    // The builder no longer holds the blob, so it gives null and sets the size to 0.
    const uint8_t* left = builder.get_result(after, false);
    // Runs before the taken bytes are read, to show that reset leaves them alone.
    builder.reset();

    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(size, 10u);
    EXPECT_EQ(left, nullptr);
    EXPECT_EQ(after, 0u);
    EXPECT_EQ(bytes_t(taken + 8, taken + 10), data);
    delete[] taken;
}

TEST(SlicedResult, ResetFreesBlob) {
    bytes_t data = hex_bytes("11 22");
    ixo_sliced_data_builder builder;
    ASSERT_EQ(builder.process(zun_test::borrow_buffer(data, {1, 2, 1, 1})), ZUN_NN_SUCCESS);

    // Nothing was taken, so the builder still owns the array and reset has to release it.
    EXPECT_EQ(builder.reset(), ZUN_NN_SUCCESS);

    EXPECT_TRUE(zun_test::blob_of(builder).empty());
}

}  // namespace
