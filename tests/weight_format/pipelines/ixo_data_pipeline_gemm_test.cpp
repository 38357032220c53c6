// The GEMM weight pipelines: the M_max tiles of the version-4 limits (at
// most 8184 rows of 8-bit data a tile), each formatted by the proxy (type 1)
// or by interleave, packing and compression (type 0), in one tiled blob.

#include "weight_format/pipelines/ixo_data_pipeline_gemm.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_format_buffers.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/weight_format/pipelines/zun_test_pipelines.h"
#include "weight_format/pipelines/ixo_data_pipeline_gemm_dumb.h"
#include "weight_format/pipelines/ixo_data_pipeline_gemm_smart.h"

namespace {

using zun_test::bytes_t;
using zun_test::le_u16;
using zun_test::le_u32;
using zun_test::make_pipeline;
using zun_test::pipeline_run;
using zun_test::run_pipeline;

constexpr size_t kHeader = 4;
constexpr size_t kRecord = 12;

const char kNotSet[] = "Tensor information not set\n";

std::string type_name(const ::testing::TestParamInfo<ixo_data_pipeline_type>& info) {
    return "type_" + zun_test_number(static_cast<int>(info.param));
}

// A GEMM pipeline told about a weight [M, K] of `bits` bits against an 8-bit
// input [1, K] and an 8-bit output.
std::unique_ptr<ixo_data_pipeline_gemm> gemm_pipeline(ixo_data_pipeline_type type, unsigned mode, int m, int k,
                                                      int bits = 8) {
    auto pipeline = make_pipeline<ixo_data_pipeline_gemm>(type, mode);
    if (pipeline != nullptr) {
        pipeline->set_input_info({1, k}, 8);
        pipeline->set_weight_info({m, k}, bits);
        pipeline->set_output_info(8);
    }
    return pipeline;
}

// ---- Marks of the result

struct marks_case {
    const char* name;
    ixo_data_pipeline_type type;
    bool input_interleaved;
    bool interleaved;
};

void PrintTo(const marks_case& c, std::ostream* os) { *os << c.name; }

class GemmMarks : public ::testing::TestWithParam<marks_case> {};

TEST_P(GemmMarks, TiledAndInterleavedAsTheTypeSays) {
    const marks_case& c = GetParam();
    auto pipeline = gemm_pipeline(c.type, IXO_DATA_COMPRESSION_BOTH, 16, 16);
    ASSERT_NE(pipeline, nullptr);
    bytes_t weight = zun_test::varied_bytes(16 * 16);
    ixo_data_format_buffer in = zun_test::borrow_buffer(weight, {16, 16});
    in.interleaved = c.input_interleaved;

    ASSERT_EQ(pipeline->process(in), ZUN_NN_SUCCESS);

    const ixo_data_format_buffer out = zun_test::result_of(*pipeline);
    EXPECT_TRUE(out.tiled);
    EXPECT_EQ(out.interleaved, c.interleaved);
    EXPECT_EQ(out.shape, std::vector<int32_t>({16, 16}));
    const bytes_t blob = zun_test::bytes_of(out);
    ASSERT_GE(blob.size(), kHeader + kRecord);
    EXPECT_EQ(le_u32(blob, 0), 1u);  // one tile, then the zero word
    EXPECT_EQ(le_u16(blob, kHeader), 16u);
    EXPECT_EQ(le_u16(blob, kHeader + 2), 16u);
    EXPECT_EQ(blob.size(), kHeader + kRecord + le_u32(blob, kHeader + 4));
}

INSTANTIATE_TEST_SUITE_P(Types, GemmMarks,
                         ::testing::Values(marks_case{"smart_plain_input", IXO_DATA_PIPELINE_GEMM_SMART, false, false},
                                           marks_case{"smart_interleaved_input", IXO_DATA_PIPELINE_GEMM_SMART, true,
                                                      true},
                                           marks_case{"dumb_plain_input", IXO_DATA_PIPELINE_GEMM_DUMB, false, true}),
                         zun_test_row_name());

// ---- Codec per tile

struct codec_case {
    const char* name;
    ixo_data_pipeline_type type;
    int bits;
    unsigned mode;
    uint32_t expected;
};

void PrintTo(const codec_case& c, std::ostream* os) { *os << c.name; }

class GemmTileCodec : public ::testing::TestWithParam<codec_case> {};

// A zero tile [16, 64] shrinks with either codec, so its record tells which
// ran.
TEST_P(GemmTileCodec, RecordCarriesCodec) {
    const codec_case& c = GetParam();
    auto pipeline = gemm_pipeline(c.type, c.mode, 16, 64, c.bits);
    ASSERT_NE(pipeline, nullptr);
    bytes_t weight(16 * 64, 0);

    ASSERT_EQ(pipeline->process(zun_test::borrow_buffer(weight, {16, 64}, 1, c.bits)), ZUN_NN_SUCCESS);

    const bytes_t blob = zun_test::result_bytes(*pipeline);
    EXPECT_EQ((le_u32(blob, kHeader + 8) >> 11) & 3u, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, GemmTileCodec,
    ::testing::Values(
        // Sub-byte tiles: BFMC whatever the mode in type 1.
        codec_case{"smart_int4_none_gives_bfmc", IXO_DATA_PIPELINE_GEMM_SMART, 4, IXO_DATA_COMPRESSION_NONE, 2},
        codec_case{"smart_int4_dbnc_gives_bfmc", IXO_DATA_PIPELINE_GEMM_SMART, 4, IXO_DATA_COMPRESSION_DBNC, 2},
        codec_case{"smart_int8_dbnc", IXO_DATA_PIPELINE_GEMM_SMART, 8, IXO_DATA_COMPRESSION_DBNC, 1},
        codec_case{"smart_int8_none", IXO_DATA_PIPELINE_GEMM_SMART, 8, IXO_DATA_COMPRESSION_NONE, 0},
        // Type 0 keeps mode 0.
        codec_case{"dumb_int4_none", IXO_DATA_PIPELINE_GEMM_DUMB, 4, IXO_DATA_COMPRESSION_NONE, 0},
        codec_case{"dumb_int4_dbnc_gives_bfmc", IXO_DATA_PIPELINE_GEMM_DUMB, 4, IXO_DATA_COMPRESSION_DBNC, 2},
        codec_case{"dumb_int8_dbnc", IXO_DATA_PIPELINE_GEMM_DUMB, 8, IXO_DATA_COMPRESSION_DBNC, 1}),
    zun_test_row_name());

// ---- Three tiles

class GemmThreeTiles : public ::testing::TestWithParam<ixo_data_pipeline_type> {};

// 16360 rows: ceil(16360 / 8184) = 2 tiles of 8176 rows (16360 / 2 down to
// a multiple of 16) and a third of the 8 left. Each third of the rows holds one byte value, so each
// tile's data shows which rows it came from.
TEST_P(GemmThreeTiles, RecordsAndDataInSplitOrder) {
    auto pipeline = gemm_pipeline(GetParam(), IXO_DATA_COMPRESSION_NONE, 16360, 16);
    ASSERT_NE(pipeline, nullptr);
    const size_t rows[] = {8176, 8176, 8};
    const uint8_t marks[] = {0x11, 0x22, 0x33};
    bytes_t weight;
    for (size_t t = 0; t < 3; ++t) {
        weight.insert(weight.end(), rows[t] * 16, marks[t]);
    }

    ASSERT_EQ(pipeline->process(zun_test::borrow_buffer(weight, {16360, 16})), ZUN_NN_SUCCESS);

    const bytes_t blob = zun_test::result_bytes(*pipeline);
    ASSERT_EQ(le_u16(blob, 0), 3u);
    ASSERT_EQ(blob.size(), kHeader + 3 * kRecord + weight.size());
    size_t at = kHeader + 3 * kRecord;
    for (size_t t = 0; t < 3; ++t) {
        SCOPED_TRACE(t);
        const size_t record = kHeader + kRecord * t;
        EXPECT_EQ(le_u16(blob, record), rows[t]);
        EXPECT_EQ(le_u16(blob, record + 2), 16u);
        EXPECT_EQ(le_u32(blob, record + 4), rows[t] * 16);
        EXPECT_EQ(le_u32(blob, record + 8) & 0x1FFu, 1u);  // valid, no padding
        EXPECT_EQ(zun_test::span_of(blob, at, rows[t] * 16), bytes_t(rows[t] * 16, marks[t]));
        at += rows[t] * 16;
    }
}

INSTANTIATE_TEST_SUITE_P(Types, GemmThreeTiles,
                         ::testing::Values(IXO_DATA_PIPELINE_GEMM_SMART, IXO_DATA_PIPELINE_GEMM_DUMB), type_name);

// ---- Tensor information

class GemmInfo : public ::testing::TestWithParam<ixo_data_pipeline_type> {};

// reset forgets the shapes and widths: every weight is described anew.
TEST_P(GemmInfo, ProcessAfterResetNeedsInfo) {
    auto pipeline = gemm_pipeline(GetParam(), IXO_DATA_COMPRESSION_BOTH, 16, 16);
    ASSERT_NE(pipeline, nullptr);
    bytes_t weight = zun_test::varied_bytes(16 * 16);
    const ixo_data_format_buffer in = zun_test::borrow_buffer(weight, {16, 16});
    ASSERT_EQ(pipeline->process(in), ZUN_NN_SUCCESS);

    EXPECT_EQ(pipeline->reset(), ZUN_NN_SUCCESS);
    const pipeline_run run = run_pipeline(*pipeline, in);

    EXPECT_EQ(run.status, ZUN_NN_ERR_NOT_READY);
    EXPECT_EQ(run.log, kNotSet);
    EXPECT_TRUE(zun_test::is_cleared(zun_test::result_of(*pipeline)));
}

TEST_P(GemmInfo, OutputWidthMissing) {
    auto pipeline = gemm_pipeline(GetParam(), IXO_DATA_COMPRESSION_BOTH, 16, 16);
    ASSERT_NE(pipeline, nullptr);
    pipeline->set_output_info(0);
    bytes_t weight(16 * 16, 0);

    const pipeline_run run = run_pipeline(*pipeline, zun_test::borrow_buffer(weight, {16, 16}));

    EXPECT_EQ(run.status, ZUN_NN_ERR_NOT_READY);
    EXPECT_EQ(run.log, kNotSet);
}

// The weight shape names both M and K; one entry would leave K unread.
TEST_P(GemmInfo, WeightShapeOfOneEntryRefused) {
    auto pipeline = gemm_pipeline(GetParam(), IXO_DATA_COMPRESSION_BOTH, 16, 16);
    ASSERT_NE(pipeline, nullptr);
    pipeline->set_weight_info({16}, 8);
    bytes_t weight(16 * 16, 0);

    EXPECT_EQ(run_pipeline(*pipeline, zun_test::borrow_buffer(weight, {16, 16})).status, ZUN_NN_ERR_INVALID);
}

// The splitter has no K factor for 12-bit weights: its status is returned.
TEST_P(GemmInfo, SplitterStatusPassedOn) {
    auto pipeline = gemm_pipeline(GetParam(), IXO_DATA_COMPRESSION_BOTH, 16, 16, 12);
    ASSERT_NE(pipeline, nullptr);
    bytes_t weight(16 * 16, 0);

    EXPECT_EQ(run_pipeline(*pipeline, zun_test::borrow_buffer(weight, {16, 16})).status, ZUN_NN_ERR_UNSUPPORTED);
}

// A weight whose bytes do not match its shape is refused by the tile step.
TEST_P(GemmInfo, TileStepStatusPassedOn) {
    auto pipeline = gemm_pipeline(GetParam(), IXO_DATA_COMPRESSION_BOTH, 16, 16);
    ASSERT_NE(pipeline, nullptr);
    bytes_t weight(16 * 16 - 1, 0);

    const pipeline_run run = run_pipeline(*pipeline, zun_test::borrow_buffer(weight, {16, 16}));

    EXPECT_EQ(run.status, ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(zun_test::contains(run.log, "ixo_data_format_tile: buffer size error")) << run.log;
}

// A second weight without a reset between starts from no tiles.
TEST_P(GemmInfo, SecondProcessStartsAfresh) {
    auto pipeline = gemm_pipeline(GetParam(), IXO_DATA_COMPRESSION_NONE, 16, 16);
    ASSERT_NE(pipeline, nullptr);
    bytes_t first(16 * 16, 0x01);
    bytes_t second(16 * 16, 0x02);

    ASSERT_EQ(pipeline->process(zun_test::borrow_buffer(first, {16, 16})), ZUN_NN_SUCCESS);
    ASSERT_EQ(pipeline->process(zun_test::borrow_buffer(second, {16, 16})), ZUN_NN_SUCCESS);

    const bytes_t blob = zun_test::result_bytes(*pipeline);
    EXPECT_EQ(le_u16(blob, 0), 1u);
    EXPECT_EQ(zun_test::span_of(blob, kHeader + kRecord, second.size()), second);
}

INSTANTIATE_TEST_SUITE_P(Types, GemmInfo, ::testing::Values(IXO_DATA_PIPELINE_GEMM_SMART, IXO_DATA_PIPELINE_GEMM_DUMB),
                         type_name);

// ---- Pipelines whose init did not run

template <class P>
void expect_refused_without_steps() {
    P pipeline;
    pipeline.set_input_info({1, 16}, 8);
    pipeline.set_weight_info({16, 16}, 8);
    pipeline.set_output_info(8);
    bytes_t weight(16 * 16, 0);

    EXPECT_EQ(run_pipeline(pipeline, zun_test::borrow_buffer(weight, {16, 16})).status, ZUN_NN_ERR_INVALID);
    EXPECT_EQ(pipeline.reset(), ZUN_NN_SUCCESS);
}

TEST(GemmWithoutSteps, SmartRefused) { expect_refused_without_steps<ixo_data_pipeline_gemm_smart>(); }

TEST(GemmWithoutSteps, DumbRefused) { expect_refused_without_steps<ixo_data_pipeline_gemm_dumb>(); }

}  // namespace
