// The matrix weight decoders (types 7, 8, 9): the tiled blobs of the GEMM
// pipelines, and the version-1 and version-3 forms built from steps and the
// tiled builder, decode back to the matrix; blobs from files that claim more
// than they hold are refused.

#include "weight_format/pipelines/ixo_data_decode_gemm.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_format_buffers.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/lowering/tiling/zun_test_split_configs.h"
#include "tests/weight_format/pipelines/zun_test_decoders.h"
#include "tests/weight_format/pipelines/zun_test_pipelines.h"
#include "weight_format/ixo_tiled_data_builder.h"
#include "weight_format/pipelines/ixo_data_pipeline_gemm.h"
#include "weight_format/steps/ixo_data_format_compress.h"
#include "weight_format/steps/ixo_data_format_interleave.h"
#include "weight_format/steps/ixo_data_format_tile.h"

namespace {

using zun_test::bytes_t;
using zun_test::decode;
using zun_test::decode_run;
using shape_t = std::vector<int32_t>;

// A range of rows [r0, r1) and columns [c0, c1), valid as given.
ixo_split_config range(int32_t r0, int32_t r1, int32_t c0, int32_t c1, bool valid = true) {
    return zun_test_tile(r0, r1, 0, c0, c1, 0, valid);
}

// The tiled blob of an [R, C] matrix cut by `splits`, each tile interleaved
// in groups of `rows` x `cols` (none when 0) and compressed with `mode`.
bytes_t tiled_blob(bytes_t& matrix, const shape_t& shape, int bits, const ixo_split_config_list& splits, int rows,
                   int cols, ixo_data_compression_mode mode) {
    auto tile = zun_test::make_step<ixo_data_format_tile>(IXO_DATA_FORMAT_TILE);
    // GoogleTest's ASSERT macros cannot be used in a function that returns a value, so a missing
    // step is recorded with ADD_FAILURE and an empty blob goes back. The callers stop on an empty
    // blob before they decode.
    if (tile == nullptr) {
        ADD_FAILURE() << "tile step";
        return {};
    }
    // The splits must be set before process, since they decide how the matrix is cut and how many
    // tiles get_tile_count reports.
    tile->set_tile_config(splits);
    EXPECT_EQ(tile->process(zun_test::weight_buffer(matrix, shape, bits)), ZUN_NN_SUCCESS);
    // Steps of their own for every tile, so that every tile's bytes stay
    // until the builder has run.
    std::vector<std::unique_ptr<ixo_data_format_compress>> compress;
    // Stays empty when `rows` is 0, so its indices do not follow the tile numbers; the loop
    // reaches the current step through back().
    std::vector<std::unique_ptr<ixo_data_format_interleave>> interleaved;
    std::vector<ixo_data_format_buffer> tiles(static_cast<size_t>(tile->get_tile_count()));
    for (size_t i = 0; i < tiles.size(); ++i) {
        EXPECT_EQ(tile->get_tile(static_cast<int>(i), tiles[i]), ZUN_NN_SUCCESS);
        // Interleaving runs before compression, so compression works on the reordered bytes and a
        // decoder has to undo the two in the opposite order.
        if (rows > 0) {
            interleaved.push_back(zun_test::make_step<ixo_data_format_interleave>(IXO_DATA_FORMAT_INTERLEAVE));
            interleaved.back()->set_interleave_rows(rows);
            interleaved.back()->set_interleave_cols(cols);
            EXPECT_EQ(interleaved.back()->process(tiles[i]), ZUN_NN_SUCCESS);
            // The output replaces the tile's record in place, so the compress step below reads
            // whatever the last step left in tiles[i], whether or not it was interleaved.
            interleaved.back()->get_output(tiles[i], false);
        }
        compress.push_back(zun_test::make_step<ixo_data_format_compress>(IXO_DATA_FORMAT_COMPRESS));
        // With IXO_DATA_COMPRESSION_NONE the step still runs, so plain and compressed tiles take
        // the same path into the builder.
        compress.back()->set_compression_mode(mode);
        EXPECT_EQ(compress.back()->process(tiles[i]), ZUN_NN_SUCCESS);
        compress.back()->get_output(tiles[i], false);
    }
    ixo_tiled_data_builder builder;
    // tiles[i] and splits[i] must describe the same tile; both follow the order given to the tile
    // step.
    EXPECT_EQ(builder.process(tiles, splits), ZUN_NN_SUCCESS);
    // The blob is returned by value, so it outlives the builder and the steps, which all end with
    // this function.
    return zun_test::blob_of(builder);
}

// The record of a tiled blob of `shape`.
ixo_data_format_buffer tiled_record(bytes_t& blob, const shape_t& shape, int bits) {
    // The shape is that of the whole matrix as the caller claims it, not the blob's length. The
    // layout tests below pass a shape that differs from the tiles inside.
    ixo_data_format_buffer record = zun_test::weight_buffer(blob, shape, bits);
    record.tiled = true;
    return record;
}

// ---- Version 1: the 2-D interleave in groups of 2 x 4 back

struct v1_case {
    const char* name;
    shape_t shape;
    // When false, the matrix goes to the decoder as it is and must come back unchanged.
    bool interleaved;
};

// GoogleTest finds this overload through the parameter's type, so it has to stay in the same
// namespace as the struct. A failing row is then shown by its name.
void PrintTo(const v1_case& c, std::ostream* os) { *os << c.name; }

class GemmDecodeV1 : public ::testing::TestWithParam<v1_case> {};

// Puts the matrix in the grouped order with the real interleave step, then expects the decoder to
// restore the row order byte for byte.
TEST_P(GemmDecodeV1, UndoesTheInterleave) {
    const v1_case& c = GetParam();
    bytes_t matrix = zun_test::varied_bytes(static_cast<size_t>(c.shape[0] * c.shape[1]));
    auto interleave = zun_test::make_step<ixo_data_format_interleave>(IXO_DATA_FORMAT_INTERLEAVE);
    ASSERT_NE(interleave, nullptr);
    interleave->set_interleave_rows(2);
    interleave->set_interleave_cols(4);
    ixo_data_format_buffer formatted = zun_test::borrow_buffer(matrix, c.shape);
    if (c.interleaved) {
        ASSERT_EQ(interleave->process(formatted), ZUN_NN_SUCCESS);
        interleave->get_output(formatted, false);
        // Guards against an empty check: if the step left the order as it was, a decoder that
        // merely copied its input would pass too.
        ASSERT_NE(zun_test::bytes_of(formatted), matrix);
    }
    const decode_run run = decode(IXO_DATA_DECODE_GEMM_V1, formatted);
    ASSERT_EQ(run.status, ZUN_NN_SUCCESS);
    EXPECT_EQ(run.bytes, matrix);
    // The output record must no longer claim the interleaved order, or a later reader would undo
    // it a second time.
    EXPECT_FALSE(run.out.interleaved);
}

// With 2 x 4 groups, 4 x 8 divides into 2 by 2 whole groups with nothing over. 7 x 10 leaves one
// row and two columns outside the whole groups, which covers the edges.
INSTANTIATE_TEST_SUITE_P(Matrices, GemmDecodeV1,
                         ::testing::Values(v1_case{"groups_only", {4, 8}, true}, v1_case{"rest", {7, 10}, true},
                                           v1_case{"not_interleaved", {3, 5}, false}),
                         zun_test_row_name());

// ---- Version 3: tiles interleaved 2 x 4, compressed, in a tiled blob

struct v3_case {
    const char* name;
    shape_t shape;
    ixo_split_config_list splits;
    int rows;  // interleave groups, 0: not interleaved
    ixo_data_compression_mode mode;
};

void PrintTo(const v3_case& c, std::ostream* os) { *os << c.name; }

class GemmDecodeV3 : public ::testing::TestWithParam<v3_case> {};

TEST_P(GemmDecodeV3, TiledBlobDecodesToTheMatrix) {
    const v3_case& c = GetParam();
    bytes_t matrix = zun_test::small_weights(static_cast<size_t>(c.shape[0] * c.shape[1]), 8);
    // The column group follows the row group: 2 rows go with 4 columns, and 0 rows with 0 columns,
    // which makes tiled_blob skip the interleave.
    bytes_t blob = tiled_blob(matrix, c.shape, 8, c.splits, c.rows, c.rows > 0 ? 4 : 0, c.mode);
    ASSERT_FALSE(blob.empty());
    const decode_run run = decode(IXO_DATA_DECODE_GEMM_V3, tiled_record(blob, c.shape, 8));
    ASSERT_EQ(run.status, ZUN_NN_SUCCESS) << run.log;
    EXPECT_EQ(run.bytes, matrix);
    EXPECT_EQ(run.out.shape, c.shape);
    // The decoded record has to describe a plain matrix: the full shape, with the tiled flag
    // cleared.
    EXPECT_FALSE(run.out.tiled);
}

// The first row checks placement alone: tiles of 8, 8 and 4 rows with no reordering or
// compression. The second marks its last range as not valid, yet all 320 bytes are still expected
// back. In the third, two 16-column tiles lie side by side, so the second starts at column 16 of
// each 32-byte row, and a full-width tile of 4 rows follows.
INSTANTIATE_TEST_SUITE_P(
    Blobs, GemmDecodeV3,
    ::testing::Values(
        v3_case{"row_tiles_plain", {20, 16}, {range(0, 8, 0, 16), range(8, 16, 0, 16), range(16, 20, 0, 16)}, 0,
                IXO_DATA_COMPRESSION_NONE},
        v3_case{"row_tiles_interleaved_dbnc", {20, 16}, {range(0, 8, 0, 16), range(8, 20, 0, 16, false)}, 2,
                IXO_DATA_COMPRESSION_DBNC},
        v3_case{"column_tiles_bfmc_and_rest", {12, 32}, {range(0, 8, 0, 16), range(0, 8, 16, 32), range(8, 12, 0, 32)},
                2, IXO_DATA_COMPRESSION_BFMC}),
    zun_test_row_name());

// ---- Statuses before any tile is read

struct refusal_case {
    const char* name;
    ixo_data_pipeline_type type;
    bool tiled;
    shape_t shape;
    // The expected status, which is success in the two plain-tile rows.
    int status;
};

void PrintTo(const refusal_case& c, std::ostream* os) { *os << c.name; }

class GemmDecodeRefusal : public ::testing::TestWithParam<refusal_case> {};

TEST_P(GemmDecodeRefusal, UntiledOrFlatBuffers) {
    const refusal_case& c = GetParam();
    // Every row uses these same bytes, so only the decoder type, the tiled flag and the shape can
    // change the status.
    bytes_t blob = zun_test::hex_bytes("01 00 00 00  02 00 02 00 04 00 00 00 00 02 00 00  01 02 03 04");
    ixo_data_format_buffer in = zun_test::borrow_buffer(blob, c.shape);
    in.tiled = c.tiled;
    EXPECT_EQ(decode(c.type, in).status, c.status);
}

// The decoders differ in what they return: an untiled buffer is INVALID for version 3 but
// UNSUPPORTED for version 4, and a flat shape is INVALID for both but UNSUPPORTED for version 1.
// The last two rows decode the same bytes with success, which shows that the refusals come from
// the flag or the shape and not from the blob.
INSTANTIATE_TEST_SUITE_P(
    Buffers, GemmDecodeRefusal,
    ::testing::Values(refusal_case{"v3_untiled", IXO_DATA_DECODE_GEMM_V3, false, {2, 2}, ZUN_NN_ERR_INVALID},
                      refusal_case{"v4_untiled", IXO_DATA_DECODE_GEMM_V4, false, {2, 2}, ZUN_NN_ERR_UNSUPPORTED},
                      refusal_case{"v3_one_dim", IXO_DATA_DECODE_GEMM_V3, true, {4}, ZUN_NN_ERR_INVALID},
                      refusal_case{"v4_one_dim", IXO_DATA_DECODE_GEMM_V4, true, {4}, ZUN_NN_ERR_INVALID},
                      refusal_case{"v1_one_dim", IXO_DATA_DECODE_GEMM_V1, false, {4}, ZUN_NN_ERR_UNSUPPORTED},
                      refusal_case{"v3_plain_tile", IXO_DATA_DECODE_GEMM_V3, true, {2, 2}, ZUN_NN_SUCCESS},
                      refusal_case{"v4_plain_tile", IXO_DATA_DECODE_GEMM_V4, true, {2, 2}, ZUN_NN_SUCCESS}),
    zun_test_row_name());

// ---- Version 4: every GEMM pipeline output decodes to its input

struct trip_case {
    // A std::string, unlike the other case structs, because trip_cases builds the names at run
    // time.
    std::string name;
    ixo_data_pipeline_type type;
    int bits;
    shape_t shape;
    unsigned mode;
    // The tile count expected at the start of the blob.
    int tiles;
};

void PrintTo(const trip_case& c, std::ostream* os) { *os << c.name; }

// Crosses 4 modes, 3 weights and 2 pipeline types into 24 rows, then adds 2 tall ones. The suffix
// holds both weight and mode, as in "type0_8bit_mode0", so that no two rows share a name.
std::vector<trip_case> trip_cases() {
    struct weight {
        const char* name;
        int bits;
        shape_t shape;
    };
    const weight weights[] = {{"8bit", 8, {24, 32}}, {"16bit", 16, {16, 24}}, {"4bit", 4, {32, 64}}};
    std::vector<trip_case> cases;
    for (unsigned mode = 0; mode < 4; ++mode) {
        for (const weight& w : weights) {
            const std::string suffix = std::string(w.name) + "_mode" + std::to_string(mode);
            cases.push_back({"type0_" + suffix, IXO_DATA_PIPELINE_GEMM_DUMB, w.bits, w.shape, mode, 1});
            cases.push_back({"type1_" + suffix, IXO_DATA_PIPELINE_GEMM_SMART, w.bits, w.shape, mode, 1});
        }
    }
    // More rows than the M maximum of 8-bit data (8184): row tiles of 8176,
    // 8176 and 8 rows.
    cases.push_back({"type1_three_row_tiles", IXO_DATA_PIPELINE_GEMM_SMART, 8, {16360, 16}, 1, 3});
    // The tall matrix runs in one mode per type, 1 for type1 and 2 for type0, rather than in all
    // four.
    cases.push_back({"type0_three_row_tiles", IXO_DATA_PIPELINE_GEMM_DUMB, 8, {16360, 16}, 2, 3});
    return cases;
}

class GemmDecodeV4RoundTrip : public ::testing::TestWithParam<trip_case> {};

// Formats a weight with the real pipeline, then decodes the result. The decoder gets only its type
// and the formatted record, so whatever it needs to know about tiles and mode must come from
// there.
TEST_P(GemmDecodeV4RoundTrip, BlobDecodesToTheWeight) {
    const trip_case& c = GetParam();
    auto pipeline = zun_test::make_pipeline<ixo_data_pipeline_gemm>(c.type, c.mode);
    ASSERT_NE(pipeline, nullptr);
    // The input is one row as wide as the weight has columns; the two calls must agree on
    // shape[1].
    pipeline->set_input_info({1, c.shape[1]}, 8);
    pipeline->set_weight_info({c.shape[0], c.shape[1]}, c.bits);
    pipeline->set_output_info(8);
    const size_t bytes = static_cast<size_t>(c.shape[0] * c.shape[1] * zun_test::elem_size_of(c.bits));
    bytes_t weight = zun_test::small_weights(bytes, c.bits);
    ASSERT_EQ(pipeline->process(zun_test::weight_buffer(weight, c.shape, c.bits)), ZUN_NN_SUCCESS);
    bytes_t blob;
    const ixo_data_format_buffer formatted = zun_test::formatted_copy(*pipeline, blob);
    ASSERT_TRUE(formatted.tiled);
    // Checks that the pipeline really cut the weight as the row says. Without this, a three-tile
    // row could pass on a single-tile blob and never test the joining of tiles.
    ASSERT_EQ(zun_test::le_u16(blob, 0), static_cast<uint32_t>(c.tiles));

    const decode_run run = decode(IXO_DATA_DECODE_GEMM_V4, formatted);
    ASSERT_EQ(run.status, ZUN_NN_SUCCESS) << run.log;
    EXPECT_EQ(run.bytes, weight);
    EXPECT_EQ(run.out.shape, c.shape);
}

INSTANTIATE_TEST_SUITE_P(Pipelines, GemmDecodeV4RoundTrip, ::testing::ValuesIn(trip_cases()), zun_test_row_name());

// ---- Version 4: tilings rebuilt in reading order

struct layout_case {
    const char* name;
    shape_t shape;
    ixo_split_config_list splits;  // the tiles in the blob
    shape_t declared;              // the formatted shape the decoder is given
    int status;
};

void PrintTo(const layout_case& c, std::ostream* os) { *os << c.name; }

class GemmDecodeV4Layout : public ::testing::TestWithParam<layout_case> {};

// The tiles are neither interleaved nor compressed, so the result depends only on how the decoder
// reads the ranges and puts the tiles in place.
TEST_P(GemmDecodeV4Layout, TilesBackInPlace) {
    const layout_case& c = GetParam();
    bytes_t matrix = zun_test::varied_bytes(static_cast<size_t>(c.shape[0] * c.shape[1]));
    bytes_t blob = tiled_blob(matrix, c.shape, 8, c.splits, 0, 0, IXO_DATA_COMPRESSION_NONE);
    ASSERT_FALSE(blob.empty());
    // The decoder is told the declared shape, while the blob was cut from `shape`; the two differ
    // only in the rows that expect a refusal.
    const decode_run run = decode(IXO_DATA_DECODE_GEMM_V4, tiled_record(blob, c.declared, 8));
    EXPECT_EQ(run.status, c.status);
    // A refused blob is judged by its status alone; its output bytes are not compared.
    if (c.status == ZUN_NN_SUCCESS) {
        EXPECT_EQ(run.bytes, matrix);
    }
}

// The column tiles are uneven, 100, 100 and 56 wide, so a decoder that assumed equal widths would
// misplace the last one. In the second row, 36 full-width rows follow the 64 rows of column tiles,
// so the number of tiles side by side changes within one blob.
INSTANTIATE_TEST_SUITE_P(
    Tilings, GemmDecodeV4Layout,
    ::testing::Values(
        layout_case{"three_column_tiles",
                    {64, 256},
                    {range(0, 64, 0, 100), range(0, 64, 100, 200), range(0, 64, 200, 256)},
                    {64, 256},
                    ZUN_NN_SUCCESS},
        layout_case{"column_tiles_and_full_width_rest",
                    {100, 256},
                    {range(0, 64, 0, 100), range(0, 64, 100, 200), range(0, 64, 200, 256), range(64, 100, 0, 256)},
                    {100, 256},
                    ZUN_NN_SUCCESS},
        // The blob of the 64 rows, declared as 100 rows: the ranges end at row 64.
        layout_case{"rest_missing",
                    {64, 256},
                    {range(0, 64, 0, 100), range(0, 64, 100, 200), range(0, 64, 200, 256)},
                    {100, 256},
                    ZUN_NN_ERR_INVALID},
        layout_case{"four_row_tiles",
                    {40, 8},
                    {range(0, 10, 0, 8), range(10, 20, 0, 8), range(20, 30, 0, 8), range(30, 40, 0, 8)},
                    {40, 8},
                    ZUN_NN_SUCCESS},
        // Declared narrower than the tiles: a row of tiles runs past C.
        layout_case{"columns_past_the_matrix", {8, 16}, {range(0, 8, 0, 16)}, {8, 12}, ZUN_NN_ERR_INVALID}),
    zun_test_row_name());

// ---- Blobs cut short

struct cut_case {
    const char* name;
    ixo_data_pipeline_type type;
    int bits;
    unsigned mode;
};

void PrintTo(const cut_case& c, std::ostream* os) { *os << c.name; }

class GemmDecodeV4Cut : public ::testing::TestWithParam<cut_case> {};

// Every blob shorter than the pipeline made it gives a status.
TEST_P(GemmDecodeV4Cut, EveryTruncationIsRefused) {
    const cut_case& c = GetParam();
    const shape_t shape{16, 16};
    auto pipeline = zun_test::make_pipeline<ixo_data_pipeline_gemm>(c.type, c.mode);
    ASSERT_NE(pipeline, nullptr);
    pipeline->set_input_info({1, 16}, 8);
    pipeline->set_weight_info({16, 16}, c.bits);
    pipeline->set_output_info(8);
    // 16 x 16 elements at one byte each; the 4-bit weight also takes a whole byte per element
    // here. A 16-bit case would need a larger buffer.
    bytes_t weight = zun_test::small_weights(256, c.bits);
    ASSERT_EQ(pipeline->process(zun_test::weight_buffer(weight, shape, c.bits)), ZUN_NN_SUCCESS);
    bytes_t blob;
    const ixo_data_format_buffer formatted = zun_test::formatted_copy(*pipeline, blob);
    // Each shorter length is a blob of its own to decode, so this bound keeps the number of cuts
    // below 400. A larger shape or a new case may have to raise it.
    ASSERT_LE(blob.size(), 400u);
    std::unique_ptr<ixo_data_pipeline> decoder(ixo_data_pipeline::create(IXO_DATA_DECODE_GEMM_V4));
    ASSERT_NE(decoder, nullptr);
    // The list holds the cut lengths that the decoder accepted, so a failure prints exactly which
    // ones got through.
    EXPECT_EQ(zun_test::accepted_cuts(*decoder, formatted, blob), std::vector<size_t>());
    // The same decoder object then takes the whole blob. This shows that the earlier refusals left
    // no state behind that spoils a later decode, and that it was the cutting that caused them.
    EXPECT_EQ(zun_test::decode_with(*decoder, formatted).bytes, weight);
}

// The three rows cover a plain, an interleaved and a packed blob, so the cuts fall in differently
// built tile data.
INSTANTIATE_TEST_SUITE_P(Blobs, GemmDecodeV4Cut,
                         ::testing::Values(cut_case{"plain", IXO_DATA_PIPELINE_GEMM_SMART, 8, 0},
                                           cut_case{"interleaved_dbnc", IXO_DATA_PIPELINE_GEMM_DUMB, 8, 1},
                                           cut_case{"packed_bfmc", IXO_DATA_PIPELINE_GEMM_DUMB, 4, 2}),
                         zun_test_row_name());

}  // namespace
