// Tiling a matrix, detiling it, and the overlap check both share.

#include "weight_format/steps/ixo_data_format_tile.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ir/zun_nn_status.h"
#include "tests/common/zun_nn_op_node_test_util.h"
#include "tests/common/zun_test_format_buffers.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/lowering/tiling/zun_test_split_configs.h"
#include "weight_format/steps/ixo_data_format_detile.h"

namespace {

using zun_test::bytes_t;
using shape_t = std::vector<int32_t>;

// Rows [r0, r1) x columns [c0, c1); pads and flags do not matter here.
ixo_split_config cut(int r0, int r1, int c0, int c1) { return zun_test_tile(r0, r1, 0, c0, c1, 0, true); }

// Element (i, j) of the 4 x 6 matrix is 0xij.
bytes_t matrix_4x6() {
    // Row-major with no padding: element (2, 3) sits at offset 2 * 6 + 3 = 15 and holds 16 * 2 + 3
    // = 0x23. Both indexes stay below 16, so an expected byte shows at once which row and column
    // it was taken from.
    bytes_t bytes;
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 6; ++j) {
            bytes.push_back(static_cast<uint8_t>(16 * i + j));
        }
    }
    return bytes;
}

// The step with its configuration stored but not yet run. A faulty configuration is not reported
// here: the tests expect the error line and status from process. Null when no step could be made,
// so callers assert on the result first.
std::unique_ptr<ixo_data_format_tile> tiler(const ixo_split_config_list& config) {
    auto step = zun_test::make_step<ixo_data_format_tile>(IXO_DATA_FORMAT_TILE);
    if (step != nullptr) {
        step->set_tile_config(config);
    }
    return step;
}

std::unique_ptr<ixo_data_format_detile> detiler(const ixo_split_config_list& config) {
    auto step = zun_test::make_step<ixo_data_format_detile>(IXO_DATA_FORMAT_DETILE);
    if (step != nullptr) {
        step->set_tile_config(config);
    }
    return step;
}

struct expected_tile {
    shape_t shape;
    bytes_t bytes;
};

// ---- Tile step

struct tile_row {
    const char* name;
    ixo_split_config_list config;
    int status;
    std::string line;  // what is printed on standard output
    // In the order of config. Left empty in the refused rows, where the test then requires a tile
    // count of 0.
    std::vector<expected_tile> tiles;
    // Changes to the 4 x 6 input of 8-bit elements.
    shape_t shape = {4, 6};
    int extra_len = 0;
    int32_t elem_size = 1;
    bool with_data = true;
};
// GoogleTest finds this overload by argument type and prints the row name in failures instead of
// dumping the bytes of the struct.
void PrintTo(const tile_row& row, std::ostream* os) { *os << row.name; }

class IxoDataFormatTile : public ::testing::TestWithParam<tile_row> {};

TEST_P(IxoDataFormatTile, CutsTheMatrix) {
    const tile_row& row = GetParam();
    auto step = tiler(row.config);
    ASSERT_NE(step, nullptr);
    bytes_t bytes = matrix_4x6();
    // A negative extra_len becomes a huge unsigned value, but unsigned addition wraps around: 24
    // plus the converted -1 is 23, one byte less than the 4 x 6 shape needs.
    bytes.resize(bytes.size() + static_cast<size_t>(row.extra_len));
    ixo_data_format_buffer in = zun_test::borrow_buffer(bytes, row.shape, row.elem_size, 8 * row.elem_size);
    // Marks the input with settings a tile must not take over, apart from the sign. If they were
    // left clear, the checks below could not tell a reset mark from one that was copied.
    in.is_signed = true;
    in.interleaved = true;
    in.tiled = true;
    in.compression = FORMAT_COMPRESSION_BFMC;
    in.sliced = IXO_BUFFER_SLICED_CSL;
    if (!row.with_data) {
        in.data = nullptr;
    }
    const zun_test::step_result result = zun_test::run_step(*step, in, zun_nn_logging::LEVEL_INFO);
    // Compared as a whole, so a successful row also requires that nothing was printed.
    EXPECT_EQ(result.log, row.line);
    ASSERT_EQ(result.status, row.status);
    // Must stop the test on a mismatch, since the loop indexes row.tiles and the step with the
    // same numbers. For refused rows it shows that no partial tiles were left behind.
    ASSERT_EQ(step->get_tile_count(), static_cast<int>(row.tiles.size()));
    for (size_t i = 0; i < row.tiles.size(); ++i) {
        ixo_data_format_buffer tile;
        ASSERT_EQ(step->get_tile(static_cast<int>(i), tile), ZUN_NN_SUCCESS);
        EXPECT_EQ(tile.shape, row.tiles[i].shape) << "tile " << i;
        EXPECT_EQ(zun_test::bytes_of(tile), row.tiles[i].bytes) << "tile " << i;
        // Element format travels; every layout mark starts afresh.
        EXPECT_EQ(tile.elem_size, row.elem_size);
        EXPECT_EQ(tile.bit_width, 8 * row.elem_size);
        EXPECT_TRUE(tile.is_signed);
        EXPECT_FALSE(tile.interleaved || tile.tiled || tile.inverted);
        EXPECT_EQ(tile.compression, 0u);
        EXPECT_EQ(tile.sliced, 0u);
    }
}

constexpr int kInvalid = ZUN_NN_ERR_INVALID;
constexpr int kUnsupported = ZUN_NN_ERR_UNSUPPORTED;
const char kInvalidConfig[] = "ixo_data_format_tile: Invalid tile configuration\n";
const char kOverlaps[] = "tile configuration overlaps tiles\n";
const char kBackwards[] = "tile configuration has a tile that ends before it starts\n";

// Rows that stop early keep the 4 x 6 input of one-byte elements. In by_columns the second tile
// takes row 1 from offset 1 * 6 + 3 = 9, hence 0x13 to 0x15. In sixteen_bit_columns a matrix row
// is 12 bytes and column 1 starts at byte 2, so row 1 of the second tile starts at offset 14,
// which is 0x22. In negative_dimensions -4 * -6 is 24 and equals the length, so the product alone
// would not reveal the bad shape.
INSTANTIATE_TEST_SUITE_P(
    Cases, IxoDataFormatTile,
    ::testing::Values(
        tile_row{"by_rows",
                 {cut(0, 2, 0, 6), cut(2, 4, 0, 6)},
                 0,
                 "",
                 {{{2, 6}, {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15}},
                  {{2, 6}, {0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x30, 0x31, 0x32, 0x33, 0x34, 0x35}}}},
        tile_row{"by_columns",
                 {cut(0, 4, 0, 3), cut(0, 4, 3, 6)},
                 0,
                 "",
                 {{{4, 3}, {0x00, 0x01, 0x02, 0x10, 0x11, 0x12, 0x20, 0x21, 0x22, 0x30, 0x31, 0x32}},
                  {{4, 3}, {0x03, 0x04, 0x05, 0x13, 0x14, 0x15, 0x23, 0x24, 0x25, 0x33, 0x34, 0x35}}}},
        // Corners and edges touch; the list order is kept, not the position.
        tile_row{"quadrants_in_list_order",
                 {cut(2, 4, 3, 6), cut(0, 2, 0, 3), cut(2, 4, 0, 3), cut(0, 2, 3, 6)},
                 0,
                 "",
                 {{{2, 3}, {0x23, 0x24, 0x25, 0x33, 0x34, 0x35}},
                  {{2, 3}, {0x00, 0x01, 0x02, 0x10, 0x11, 0x12}},
                  {{2, 3}, {0x20, 0x21, 0x22, 0x30, 0x31, 0x32}},
                  {{2, 3}, {0x03, 0x04, 0x05, 0x13, 0x14, 0x15}}}},
        // The 24 bytes as a 2 x 6 matrix of 16-bit elements.
        tile_row{"sixteen_bit_columns",
                 {cut(0, 2, 0, 1), cut(0, 2, 1, 6)},
                 0,
                 "",
                 {{{2, 1}, {0x00, 0x01, 0x20, 0x21}},
                  {{2, 5}, {0x02, 0x03, 0x04, 0x05, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15,  //
                            0x22, 0x23, 0x24, 0x25, 0x30, 0x31, 0x32, 0x33, 0x34, 0x35}}},
                 {2, 6},
                 0,
                 2},
        // Tiles may leave parts out, as long as the largest ends reach R and C.
        tile_row{"one_inner_tile_reaching_the_corner",
                 {cut(1, 4, 4, 6)},
                 0,
                 "",
                 {{{3, 2}, {0x14, 0x15, 0x24, 0x25, 0x34, 0x35}}}},
        tile_row{"largest_column_end_5", {cut(0, 2, 0, 5), cut(2, 4, 0, 5)}, kInvalid, kInvalidConfig, {}},
        tile_row{"row_end_past_the_matrix", {cut(0, 2, 0, 6), cut(2, 5, 0, 6)}, kInvalid, kInvalidConfig, {}},
        tile_row{"negative_row_start", {cut(-1, 0, 0, 6), cut(0, 4, 0, 6)}, kInvalid, kInvalidConfig, {}},
        tile_row{"negative_column_start", {cut(0, 4, -1, 0), cut(0, 4, 0, 6)}, kInvalid, kInvalidConfig, {}},
        tile_row{"empty_configuration", {}, kInvalid, kInvalidConfig, {}},
        tile_row{"overlapping", {cut(0, 3, 0, 6), cut(2, 4, 0, 6)}, kInvalid, kOverlaps, {}},
        tile_row{"ends_before_it_starts", {cut(0, 4, 0, 6), cut(3, 1, 0, 6)}, kInvalid, kBackwards, {}},
        tile_row{"len_one_too_long",
                 {cut(0, 4, 0, 6)},
                 kInvalid,
                 "ixo_data_format_tile: buffer size error\n",
                 {},
                 {4, 6},
                 1},
        tile_row{"len_one_too_short",
                 {cut(0, 4, 0, 6)},
                 kInvalid,
                 "ixo_data_format_tile: buffer size error\n",
                 {},
                 {4, 6},
                 -1},
        tile_row{"negative_dimensions",
                 {cut(0, 4, 0, 6)},
                 kInvalid,
                 "ixo_data_format_tile: buffer size error\n",
                 {},
                 {-4, -6}},
        tile_row{
            "no_data", {cut(0, 4, 0, 6)}, kInvalid, "ixo_data_format_tile: no data to tile\n", {}, {4, 6}, 0, 1, false},
        tile_row{"three_dimensions",
                 {cut(0, 4, 0, 6)},
                 kUnsupported,
                 "ixo_data_format_tile: shape must be 2D(HW)\n",
                 {},
                 {4, 6, 1}},
        // 24 bytes as 2 x 3 elements of 4 bytes: the size matches.
        tile_row{"four_byte_elements",
                 {cut(0, 2, 0, 3)},
                 kUnsupported,
                 "ixo_data_format_tile: elem_size must be 1 or 2\n",
                 {},
                 {2, 3},
                 0,
                 4},
        // The configuration is checked for overlaps before the buffer.
        tile_row{"overlap_before_missing_data",
                 {cut(0, 3, 0, 6), cut(2, 4, 0, 6)},
                 kInvalid,
                 kOverlaps,
                 {},
                 {4, 6},
                 0,
                 1,
                 false}),
    zun_test_row_name());

// Holds a configured step and its input for the tests that look at what survives between calls.
// SetUp does not call process; each test decides itself when to cut.
class IxoDataFormatTileState : public ::testing::Test {
protected:
    void SetUp() override {
        mStep = tiler({cut(0, 2, 0, 6), cut(2, 4, 0, 6)});
        // A fatal failure in SetUp keeps GoogleTest from running the test body, so the tests can
        // use mStep without checking it.
        ASSERT_NE(mStep, nullptr);
        // Borrowed, not copied: mIn points into mBytes, so mBytes must not be resized or replaced
        // while mIn is in use.
        mIn = zun_test::borrow_buffer(mBytes, {4, 6});
    }

    std::string logged(const std::function<void()>& body) {
        return zun_test::captured_log(body, zun_nn_logging::LEVEL_INFO);
    }

    bytes_t mBytes = matrix_4x6();
    ixo_data_format_buffer mIn;
    std::unique_ptr<ixo_data_format_tile> mStep;
};

// process appends to the tiles already held and does not replace them. Two cuts per call give
// indexes 0 and 1, then 2 and 3, so index 2 repeats index 0 in a buffer of its own.
TEST_F(IxoDataFormatTileState, TwoProcessCallsHoldTwiceTheTiles) {
    ASSERT_EQ(mStep->process(mIn), ZUN_NN_SUCCESS);
    ASSERT_EQ(mStep->process(mIn), ZUN_NN_SUCCESS);
    ASSERT_EQ(mStep->get_tile_count(), 4);
    ixo_data_format_buffer first;
    ixo_data_format_buffer third;
    ASSERT_EQ(mStep->get_tile(0, first), ZUN_NN_SUCCESS);
    ASSERT_EQ(mStep->get_tile(2, third), ZUN_NN_SUCCESS);
    EXPECT_NE(first.data, third.data);
    EXPECT_EQ(zun_test::bytes_of(first), zun_test::bytes_of(third));
}

TEST_F(IxoDataFormatTileState, IndexOutsideTheTilesIsRefused) {
    ASSERT_EQ(mStep->process(mIn), ZUN_NN_SUCCESS);
    // Two tiles exist, so the valid indexes are 0 and 1. 2 is the first one past the end and -1
    // the first one below; both give the same line and status.
    for (const int index : {2, -1}) {
        bytes_t mine = {7};
        ixo_data_format_buffer out = zun_test::borrow_buffer(mine, {1, 1});
        int status = -1;
        EXPECT_EQ(logged([&] { status = mStep->get_tile(index, out); }), "index is larger than num tiles\n");
        EXPECT_EQ(status, ZUN_NN_ERR_INVALID) << index;
        // The buffer pointed at mine before the call, so this shows that a refused get_tile leaves
        // the caller's pointer alone.
        EXPECT_EQ(out.data, mine.data());
    }
}

// Tiling gives several buffers, so the single-buffer interface is refused even after a successful
// process. The call with a flag and the call without one must answer alike.
TEST_F(IxoDataFormatTileState, GetOutputIsRefusedInBothForms) {
    ASSERT_EQ(mStep->process(mIn), ZUN_NN_SUCCESS);
    const std::string line = "get_output API is not supported for tiling. use get_tile API\n";
    ixo_data_format_buffer out;
    int status = -1;
    EXPECT_EQ(logged([&] { status = mStep->get_output(out, true); }), line);
    EXPECT_EQ(status, ZUN_NN_ERR_UNSUPPORTED);
    // The same call through the base class, as code that handles steps generically would make it,
    // must reach the same refusal.
    ixo_data_format* as_step = mStep.get();
    EXPECT_EQ(logged([&] { status = as_step->get_output(out, false); }), line);
    EXPECT_EQ(status, ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_EQ(logged([&] { status = mStep->get_output(out); }), line);
    EXPECT_EQ(status, ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_TRUE(zun_test::is_cleared(out));
}

// reset takes away both the tiles and the configuration, so a step must be given a new
// configuration before it can be used again.
TEST_F(IxoDataFormatTileState, ResetDropsTheTilesAndForgetsTheConfiguration) {
    ASSERT_EQ(mStep->process(mIn), ZUN_NN_SUCCESS);
    EXPECT_EQ(mStep->reset(), ZUN_NN_SUCCESS);
    EXPECT_EQ(mStep->get_tile_count(), 0);
    int status = -1;
    EXPECT_EQ(logged([&] { status = mStep->process(mIn); }), std::string(kInvalidConfig));
    EXPECT_EQ(status, ZUN_NN_ERR_INVALID);
    mStep->set_tile_config({cut(0, 4, 0, 6)});
    ASSERT_EQ(mStep->process(mIn), ZUN_NN_SUCCESS);
    EXPECT_EQ(mStep->get_tile_count(), 1);
}

// A caller may change its list after set_tile_config. If the step looked at the caller's list, the
// changed entry would end at (1, 1) and process would refuse the 4 x 6 input.
TEST_F(IxoDataFormatTileState, TheConfigurationIsACopy) {
    ixo_split_config_list config = {cut(0, 4, 0, 6)};
    mStep->set_tile_config(config);
    config[0] = cut(0, 1, 0, 1);
    ASSERT_EQ(mStep->process(mIn), ZUN_NN_SUCCESS);
    ixo_data_format_buffer tile;
    ASSERT_EQ(mStep->get_tile(0, tile), ZUN_NN_SUCCESS);
    // One entry covers the whole matrix, so tile 0 equals the input. Had the two entries from
    // SetUp stayed in place, tile 0 would hold only the first 12 bytes.
    EXPECT_EQ(zun_test::bytes_of(tile), mBytes);
}

// The check can run on its own, with rows and columns given directly instead of an input buffer.
// The largest ends must match exactly: the configuration ends at 4 and 6, so it falls short of 7
// columns and goes past 3 rows.
TEST_F(IxoDataFormatTileState, ValidateTileConfigAgainstAGivenSize) {
    EXPECT_EQ(mStep->validate_tile_config(4, 6), ZUN_NN_SUCCESS);
    int status = -1;
    EXPECT_EQ(logged([&] { status = mStep->validate_tile_config(4, 7); }), std::string(kInvalidConfig));
    EXPECT_EQ(status, ZUN_NN_ERR_INVALID);
    EXPECT_EQ(logged([&] { status = mStep->validate_tile_config(3, 6); }), std::string(kInvalidConfig));
    EXPECT_EQ(status, ZUN_NN_ERR_INVALID);
}

// ---- Detile step

struct given_tile {
    shape_t shape;
    bytes_t bytes;
    int32_t elem_size = 1;
    bool with_data = true;
};

// Entry i of config tells where tile i goes, so the two lists pair up by position. Refused rows
// leave shape and bytes empty, as the test does not read them then.
struct detile_row {
    const char* name;
    ixo_split_config_list config;
    std::vector<given_tile> tiles;
    int status;
    std::string line;
    shape_t shape = {};  // of the matrix, on success
    bytes_t bytes = {};
};
void PrintTo(const detile_row& row, std::ostream* os) { *os << row.name; }

class IxoDataFormatDetile : public ::testing::TestWithParam<detile_row> {};

TEST_P(IxoDataFormatDetile, BuildsTheMatrix) {
    const detile_row& row = GetParam();
    auto step = detiler(row.config);
    ASSERT_NE(step, nullptr);
    std::vector<bytes_t> storage;
    // The tiles borrow from the vectors in storage. Reserving the full count first keeps push_back
    // from relocating the vectors that earlier tiles refer to.
    storage.reserve(row.tiles.size());
    std::vector<ixo_data_format_buffer> tiles;
    for (const given_tile& given : row.tiles) {
        storage.push_back(given.bytes);
        // The bit width is 8 even for two-byte elements. The output must show 8 as well, so the
        // step has to take the width from the tiles and not compute it from the element size.
        ixo_data_format_buffer tile = zun_test::borrow_buffer(storage.back(), given.shape, given.elem_size, 8);
        if (!given.with_data) {
            tile.data = nullptr;
        }
        tile.is_signed = true;
        tile.interleaved = true;
        tile.compression = FORMAT_COMPRESSION_DBNC;
        tiles.push_back(tile);
    }
    int status = -1;
    EXPECT_EQ(zun_test::captured_log([&] { status = step->process_detile(tiles); }, zun_nn_logging::LEVEL_INFO),
              row.line);
    ASSERT_EQ(status, row.status);
    if (status != ZUN_NN_SUCCESS) {
        return;
    }
    const ixo_data_format_buffer out = zun_test::output_of(*step);
    EXPECT_EQ(out.shape, row.shape);
    EXPECT_EQ(zun_test::bytes_of(out), row.bytes);
    EXPECT_EQ(out.len, row.bytes.size());
    EXPECT_EQ(out.elem_size, row.tiles[0].elem_size);
    EXPECT_EQ(out.bit_width, 8);
    EXPECT_TRUE(out.is_signed);
    EXPECT_FALSE(out.interleaved || out.tiled || out.inverted);
    EXPECT_EQ(out.compression, 0u);
    EXPECT_EQ(out.sliced, 0u);
}

const char kCountMismatch[] = "de-tile num config and num tiles do not match\n";
const char kHoles[] = "de-tile tiles leave holes in the matrix\n";
// Also the answer for a size of 0 or less, even when there is only one tile and nothing to differ
// from.
const char kElemSizes[] = "de-tile tiles differ in element size\n";
// Also the answer for a tile without a data pointer.
const char kShortTile[] = "de-tile tile holds fewer bytes than its shape\n";

// Columns 0 to 2 of matrix_4x6; kRightHalf holds columns 3 to 5. Both are 4 x 3 and 12 bytes long,
// so only their entries tell the step which side they belong to.
const given_tile kLeftHalf = {{4, 3}, {0x00, 0x01, 0x02, 0x10, 0x11, 0x12, 0x20, 0x21, 0x22, 0x30, 0x31, 0x32}};
const given_tile kRightHalf = {{4, 3}, {0x03, 0x04, 0x05, 0x13, 0x14, 0x15, 0x23, 0x24, 0x25, 0x33, 0x34, 0x35}};

// Some rows fix the order of the checks. In overlapping the first entry is 4 x 4 while its tile is
// 4 x 3, yet the overlap must be reported. In tile_of_another_shape a 3 x 4 tile also has 12
// bytes, so the byte count cannot reveal the mismatch. In hole_between_row_tiles the largest ends
// give 4 x 6 = 24 cells, but the tiles cover only 12 + 6 = 18. In short_tile 4 x 3 needs 12 bytes
// and 11 are given.
INSTANTIATE_TEST_SUITE_P(
    Cases, IxoDataFormatDetile,
    ::testing::Values(
        detile_row{"columns_back_to_4x6",
                   {cut(0, 4, 0, 3), cut(0, 4, 3, 6)},
                   {kLeftHalf, kRightHalf},
                   0,
                   "",
                   {4, 6},
                   matrix_4x6()},
        // The right half first: tiles go where their entries say.
        detile_row{"entries_in_any_order",
                   {cut(0, 4, 3, 6), cut(0, 4, 0, 3)},
                   {kRightHalf, kLeftHalf},
                   0,
                   "",
                   {4, 6},
                   matrix_4x6()},
        detile_row{"sixteen_bit_rows",
                   {cut(0, 1, 0, 2), cut(1, 2, 0, 2)},
                   {{{1, 2}, {0xA0, 0xA1, 0xA2, 0xA3}, 2}, {{1, 2}, {0xB0, 0xB1, 0xB2, 0xB3}, 2}},
                   0,
                   "",
                   {2, 2},
                   {0xA0, 0xA1, 0xA2, 0xA3, 0xB0, 0xB1, 0xB2, 0xB3}},
        // A tile may carry more bytes than its shape (padding after it).
        detile_row{"longer_tile", {cut(0, 1, 0, 2)}, {{{1, 2}, {7, 8, 9}}}, 0, "", {1, 2}, {7, 8}},
        detile_row{"three_tiles_for_two_entries",
                   {cut(0, 4, 0, 3), cut(0, 4, 3, 6)},
                   {kLeftHalf, kRightHalf, kRightHalf},
                   kInvalid,
                   kCountMismatch},
        detile_row{"no_tiles", {cut(0, 4, 0, 3)}, {}, kInvalid, "config and/or tiles empty. cannot detile\n"},
        detile_row{"no_configuration", {}, {kLeftHalf}, kInvalid, "config and/or tiles empty. cannot detile\n"},
        detile_row{"one_dimensional_tile",
                   {cut(0, 1, 0, 2)},
                   {{{2}, {1, 2}}},
                   kInvalid,
                   "de-tile tiles must be 2D in shape.\n"},
        detile_row{"tile_of_another_shape",
                   {cut(0, 4, 0, 3), cut(0, 4, 3, 6)},
                   {kLeftHalf, {{3, 4}, kRightHalf.bytes}},
                   kInvalid,
                   "de-tile config does not align with tiles to detile\n"},
        detile_row{"overlapping", {cut(0, 4, 0, 4), cut(0, 4, 3, 6)}, {kLeftHalf, kRightHalf}, kInvalid, kOverlaps},
        detile_row{"ends_before_it_starts", {cut(0, 4, 3, 0)}, {kLeftHalf}, kInvalid, kBackwards},
        detile_row{"hole_between_row_tiles",
                   {cut(0, 2, 0, 6), cut(3, 4, 0, 6)},
                   {{{2, 6}, bytes_t(12, 1)}, {{1, 6}, bytes_t(6, 2)}},
                   kInvalid,
                   kHoles},
        // Fault rows: each would move bytes outside the output or the tiles.
        // Areas 6 + 6 sum to 2 x 6, but the first tile starts at row -1.
        detile_row{"negative_start",
                   {cut(-1, 1, 0, 3), cut(0, 2, 3, 6)},
                   {{{2, 3}, bytes_t(6, 1)}, {{2, 3}, bytes_t(6, 2)}},
                   kInvalid,
                   "de-tile config has a negative start\n"},
        // The pitch comes from one element size; the 2-byte tile would
        // overrun it.
        detile_row{"mixed_element_sizes",
                   {cut(0, 1, 0, 2), cut(1, 2, 0, 2)},
                   {{{1, 2}, {1, 2}, 1}, {{1, 2}, {1, 2, 3, 4}, 2}},
                   kInvalid,
                   kElemSizes},
        detile_row{"element_size_0", {cut(0, 1, 0, 2)}, {{{1, 2}, {1, 2}, 0}}, kInvalid, kElemSizes},
        detile_row{"negative_element_size", {cut(0, 1, 0, 2)}, {{{1, 2}, {1, 2}, -1}}, kInvalid, kElemSizes},
        detile_row{"short_tile",
                   {cut(0, 4, 0, 3), cut(0, 4, 3, 6)},
                   {kLeftHalf, {{4, 3}, bytes_t(11, 1)}},
                   kInvalid,
                   kShortTile},
        detile_row{"tile_without_data", {cut(0, 1, 0, 2)}, {{{1, 2}, {1, 2}, 1, false}}, kInvalid, kShortTile}),
    zun_test_row_name());

TEST(IxoDataFormatDetileState, ProcessIsRefused) {
    auto step = detiler({cut(0, 4, 0, 6)});
    ASSERT_NE(step, nullptr);
    bytes_t bytes = matrix_4x6();
    int status = -1;
    EXPECT_EQ(zun_test::captured_log(
                  [&] {
                      status = step->process(zun_test::borrow_buffer(bytes, {4, 6}));
                  },
                  zun_nn_logging::LEVEL_INFO),
              "process API is not supported for detiling. use process_detile API\n");
    EXPECT_EQ(status, ZUN_NN_ERR_UNSUPPORTED);
}

// After reset the same tiles are offered again, so the second refusal can only come from the lost
// configuration.
TEST(IxoDataFormatDetileState, ResetFreesTheMatrixAndForgetsTheConfiguration) {
    auto step = detiler({cut(0, 4, 0, 3), cut(0, 4, 3, 6)});
    ASSERT_NE(step, nullptr);
    bytes_t left = kLeftHalf.bytes;
    bytes_t right = kRightHalf.bytes;
    const std::vector<ixo_data_format_buffer> tiles = {zun_test::borrow_buffer(left, {4, 3}),
                                                       zun_test::borrow_buffer(right, {4, 3})};
    ASSERT_EQ(step->process_detile(tiles), ZUN_NN_SUCCESS);
    EXPECT_EQ(step->reset(), ZUN_NN_SUCCESS);
    // No trace of the matrix is left in what the step gives out, so the output has to be used
    // before reset is called.
    EXPECT_TRUE(zun_test::is_cleared(zun_test::output_of(*step)));
    int status = -1;
    EXPECT_EQ(zun_test::captured_log([&] { status = step->process_detile(tiles); }, zun_nn_logging::LEVEL_INFO),
              "config and/or tiles empty. cannot detile\n");
    EXPECT_EQ(status, ZUN_NN_ERR_INVALID);
}

// Cutting a matrix and putting it back together gives it back, for every
// kind of cut the GEMM pipelines make (column tiles of equal height, then
// one full-width tile for the remaining rows).
TEST(IxoDataFormatTiling, TileThenDetileGivesTheMatrixBack) {
    // Widths 5, 5 and 3 over rows 0 to 7, then rows 8 to 10 at full width: 40 + 40 + 24 + 39 = 143
    // cells, exactly 11 x 13, with no hole or overlap.
    const ixo_split_config_list config = {cut(0, 8, 0, 5), cut(0, 8, 5, 10), cut(0, 8, 10, 13), cut(8, 11, 0, 13)};
    // Two bytes per element, so the cuts also have to fall on the right byte offsets: column 5
    // starts at byte 10 of each 26-byte row.
    bytes_t bytes = zun_test::varied_bytes(11 * 13 * 2);
    auto tile = tiler(config);
    auto detile = detiler(config);
    ASSERT_TRUE(tile && detile);
    ASSERT_EQ(tile->process(zun_test::borrow_buffer(bytes, {11, 13}, 2, 16)), ZUN_NN_SUCCESS);
    // The count is read only once process has run. Index i of the tiles then matches entry i of
    // config, as process_detile needs.
    std::vector<ixo_data_format_buffer> tiles(static_cast<size_t>(tile->get_tile_count()));
    for (size_t i = 0; i < tiles.size(); ++i) {
        ASSERT_EQ(tile->get_tile(static_cast<int>(i), tiles[i]), ZUN_NN_SUCCESS);
    }
    ASSERT_EQ(detile->process_detile(tiles), ZUN_NN_SUCCESS);
    const ixo_data_format_buffer out = zun_test::output_of(*detile);
    // The extra parentheses keep the preprocessor from taking the comma in the braces as an
    // argument separator.
    EXPECT_EQ(out.shape, (shape_t{11, 13}));
    EXPECT_EQ(zun_test::bytes_of(out), bytes);
}

// ---- Overlap check

struct overlap_row {
    const char* name;
    ixo_split_config_list config;
    // What config_overlap returns: true when two entries share a cell.
    bool refused;
};
void PrintTo(const overlap_row& row, std::ostream* os) { *os << row.name; }

class IxoConfigOverlap : public ::testing::TestWithParam<overlap_row> {};

TEST_P(IxoConfigOverlap, Decides) { EXPECT_EQ(config_overlap(GetParam().config), GetParam().refused); }

// Ends are exclusive, so tiles that meet at an edge or corner share nothing. In one_shared_cell
// rows 0 to 1 meet rows 1 to 3 and columns 0 to 2 meet columns 2 to 5, which leaves cell (1, 2).
// In crossing neither tile has a corner inside the other, yet both hold (4, 4). In
// with_an_earlier_long_tile the first and third entries share (5, 1), while the second ended at
// row 2; a check of neighbours in row order would miss it.
INSTANTIATE_TEST_SUITE_P(
    Cases, IxoConfigOverlap,
    ::testing::Values(
        overlap_row{"empty", {}, false}, overlap_row{"single", {cut(0, 4, 0, 6)}, false},
        overlap_row{"rows_touching", {cut(0, 2, 0, 6), cut(2, 4, 0, 6)}, false},
        overlap_row{"columns_touching", {cut(0, 4, 3, 6), cut(0, 4, 0, 3)}, false},
        overlap_row{"corners_touching", {cut(0, 2, 0, 3), cut(2, 4, 3, 6)}, false},
        overlap_row{"one_shared_cell", {cut(0, 2, 0, 3), cut(1, 4, 2, 6)}, true},
        overlap_row{"identical", {cut(1, 2, 1, 2), cut(1, 2, 1, 2)}, true},
        overlap_row{"contained", {cut(0, 9, 0, 9), cut(3, 4, 3, 4)}, true},
        overlap_row{"crossing", {cut(0, 10, 4, 5), cut(4, 5, 0, 10)}, true},
        // No rows or no columns: nothing to share.
        overlap_row{"empty_tile_inside", {cut(0, 9, 0, 9), cut(3, 3, 0, 9), cut(0, 9, 5, 5)}, false},
        // Same columns, rows apart.
        overlap_row{"rows_apart", {cut(5, 6, 0, 9), cut(0, 2, 0, 9)}, false},
        // The overlap is with an entry two places before in row order,
        // after a third one has already ended.
        overlap_row{"with_an_earlier_long_tile", {cut(0, 10, 0, 2), cut(1, 2, 3, 5), cut(5, 6, 1, 4)}, true},
        overlap_row{"column_tiles_and_remaining_rows", {cut(0, 8, 0, 5), cut(0, 8, 5, 10), cut(8, 10, 0, 10)}, false}),
    zun_test_row_name());

// Many tiles: a grid of 200 x 200 single cells passes, and one more cell on
// top of the last one is found.
TEST(IxoConfigOverlap, LargeGrid) {
    // 40,000 entries: comparing each with every other would take about 800 million checks, so a
    // slow method would show in the run time.
    ixo_split_config_list config;
    for (int i = 0; i < 200; ++i) {
        for (int j = 0; j < 200; ++j) {
            config.push_back(cut(i, i + 1, j, j + 1));
        }
    }
    EXPECT_FALSE(config_overlap(config));
    // The same cell as the last grid entry, (199, 199), and the only duplicate, so a method that
    // stops early or skips the final entries would miss it.
    config.push_back(cut(199, 200, 199, 200));
    EXPECT_TRUE(config_overlap(config));
}

}  // namespace
