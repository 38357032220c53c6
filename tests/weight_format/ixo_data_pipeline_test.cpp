// The pipeline factory and what every pipeline shares: settings, the step
// chain and the hand-over of the result.

#include "weight_format/ixo_data_pipeline.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>

#include "ir/zun_nn_status.h"
#include "tests/common/zun_nn_op_node_test_util.h"
#include "tests/common/zun_test_format_buffers.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/weight_format/pipelines/zun_test_pipelines.h"
#include "weight_format/pipelines/ixo_data_decode_conv_v1.h"
#include "weight_format/pipelines/ixo_data_decode_conv_v3.h"
#include "weight_format/pipelines/ixo_data_decode_conv_v4.h"
#include "weight_format/pipelines/ixo_data_decode_gemm_v1.h"
#include "weight_format/pipelines/ixo_data_decode_gemm_v3.h"
#include "weight_format/pipelines/ixo_data_decode_gemm_v4.h"
#include "weight_format/pipelines/ixo_data_pipeline_conv_v1.h"
#include "weight_format/pipelines/ixo_data_pipeline_conv_v4.h"
#include "weight_format/pipelines/ixo_data_pipeline_conv_v4_co.h"
#include "weight_format/pipelines/ixo_data_pipeline_conv_v4_co_smart.h"
#include "weight_format/pipelines/ixo_data_pipeline_conv_v4_smart.h"
#include "weight_format/pipelines/ixo_data_pipeline_convtranspose_v4.h"
#include "weight_format/pipelines/ixo_data_pipeline_convtranspose_v4_co.h"
#include "weight_format/pipelines/ixo_data_pipeline_convtranspose_v4_co_smart.h"
#include "weight_format/pipelines/ixo_data_pipeline_convtranspose_v4_smart.h"
#include "weight_format/pipelines/ixo_data_pipeline_gemm_dumb.h"
#include "weight_format/pipelines/ixo_data_pipeline_gemm_smart.h"

namespace {

using zun_test::bytes_t;

// ---- Factory

struct factory_case {
    // Ties a type code to the class it must create. As a row cannot store a type, it stores a
    // function that tests for it.
    const char* name;
    ixo_data_pipeline_type type;
    bool (*is_class)(const ixo_data_pipeline*);
};

// Shows the row's name in gtest output instead of the bytes of a struct that holds pointers.
void PrintTo(const factory_case& c, std::ostream* os) { *os << c.name; }

template <class P>
bool is(const ixo_data_pipeline* p) {
    // The cast also succeeds for classes derived from P, so this proves the kind of pipeline, not
    // its exact class.
    return dynamic_cast<const P*>(p) != nullptr;
}

class PipelineFactory : public ::testing::TestWithParam<factory_case> {};

// Besides the class, checks that a new pipeline starts with compression mode and optimization at
// 0, whatever its code.
TEST_P(PipelineFactory, BuildsTheClassOfTheCode) {
    const factory_case& c = GetParam();
    // create returns a raw pointer that the caller owns, hence the unique_ptr around it.
    std::unique_ptr<ixo_data_pipeline> pipeline(ixo_data_pipeline::create(c.type));

    ASSERT_NE(pipeline, nullptr);
    EXPECT_TRUE(c.is_class(pipeline.get()));
    EXPECT_EQ(pipeline->compression_mode(), 0u);
    EXPECT_EQ(pipeline->optimization(), 0u);
}

// Each is<...> instantiation is an ordinary function, so it converts to the plain function pointer
// in the row. A new pipeline code needs a row here, with a name not used before.
INSTANTIATE_TEST_SUITE_P(
    Codes, PipelineFactory,
    ::testing::Values(
        factory_case{"gemm_dumb", IXO_DATA_PIPELINE_GEMM_DUMB, is<ixo_data_pipeline_gemm_dumb>},
        factory_case{"gemm_smart", IXO_DATA_PIPELINE_GEMM_SMART, is<ixo_data_pipeline_gemm_smart>},
        factory_case{"conv_v1", IXO_DATA_PIPELINE_CONV_V1, is<ixo_data_pipeline_conv_v1>},
        factory_case{"conv_v4", IXO_DATA_PIPELINE_CONV_V4, is<ixo_data_pipeline_conv_v4>},
        factory_case{"conv_v4_smart", IXO_DATA_PIPELINE_CONV_V4_SMART, is<ixo_data_pipeline_conv_v4_smart>},
        factory_case{"conv_v4_co", IXO_DATA_PIPELINE_CONV_V4_CO, is<ixo_data_pipeline_conv_v4_co>},
        factory_case{"conv_v4_co_smart", IXO_DATA_PIPELINE_CONV_V4_CO_SMART, is<ixo_data_pipeline_conv_v4_co_smart>},
        factory_case{"decode_gemm_v1", IXO_DATA_DECODE_GEMM_V1, is<ixo_data_decode_gemm_v1>},
        factory_case{"decode_gemm_v3", IXO_DATA_DECODE_GEMM_V3, is<ixo_data_decode_gemm_v3>},
        factory_case{"decode_gemm_v4", IXO_DATA_DECODE_GEMM_V4, is<ixo_data_decode_gemm_v4>},
        factory_case{"decode_conv_v1", IXO_DATA_DECODE_CONV_V1, is<ixo_data_decode_conv_v1>},
        factory_case{"decode_conv_v3", IXO_DATA_DECODE_CONV_V3, is<ixo_data_decode_conv_v3>},
        factory_case{"decode_conv_v4", IXO_DATA_DECODE_CONV_V4, is<ixo_data_decode_conv_v4>},
        factory_case{"convtranspose_v4", IXO_DATA_PIPELINE_CONVTRANSPOSE_V4, is<ixo_data_pipeline_convtranspose_v4>},
        factory_case{"convtranspose_v4_smart", IXO_DATA_PIPELINE_CONVTRANSPOSE_V4_SMART,
                     is<ixo_data_pipeline_convtranspose_v4_smart>},
        factory_case{"convtranspose_v4_co", IXO_DATA_PIPELINE_CONVTRANSPOSE_V4_CO,
                     is<ixo_data_pipeline_convtranspose_v4_co>},
        factory_case{"convtranspose_v4_co_smart", IXO_DATA_PIPELINE_CONVTRANSPOSE_V4_CO_SMART,
                     is<ixo_data_pipeline_convtranspose_v4_co_smart>}),
    zun_test_row_name());

class PipelineFactoryRefuses : public ::testing::TestWithParam<int> {};

// An unknown code must give null and exactly one log line; the comparison is for equality, so
// extra output fails as well.
TEST_P(PipelineFactoryRefuses, CodeWithoutPipeline) {
    // Starts as a non-null marker that is never dereferenced, so the null check below can pass
    // only if create really returned null.
    ixo_data_pipeline* made = reinterpret_cast<ixo_data_pipeline*>(1);

    const std::string out = zun_test::captured_log(
        [&] { made = ixo_data_pipeline::create(static_cast<ixo_data_pipeline_type>(GetParam())); });

    EXPECT_EQ(made, nullptr);
    EXPECT_EQ(out, "ixo_data_pipeline_type not supported!\n");
}

// The codes lie below and above those with a pipeline. The value -1 cannot appear in a test name
// as it is, because a minus sign is not allowed there, so the names go through zun_test_number.
INSTANTIATE_TEST_SUITE_P(Codes, PipelineFactoryRefuses, ::testing::Values(-1, 17, 100),
                         [](const ::testing::TestParamInfo<int>& info) { return zun_test_number(info.param); });

// ---- Settings

std::unique_ptr<ixo_data_pipeline> plain_pipeline() {
    // The tests below concern behaviour shared by the pipelines, so one kind is enough. Each call
    // makes a new pipeline, and no settings or results pass between tests.
    return std::unique_ptr<ixo_data_pipeline>(ixo_data_pipeline::create(IXO_DATA_PIPELINE_CONV_V1));
}

// Uses two different values, 3 and 2, so that a mix-up between the two settings would show.
TEST(PipelineSettings, CompressionModeStored) {
    auto pipeline = plain_pipeline();
    ASSERT_NE(pipeline, nullptr);

    EXPECT_EQ(pipeline->set_property(IXO_DATA_PIPELINE_PROPERTY_COMPRESSION_MODE, 3), ZUN_NN_SUCCESS);
    EXPECT_EQ(pipeline->set_optimization(2), ZUN_NN_SUCCESS);

    EXPECT_EQ(pipeline->compression_mode(), 3u);
    EXPECT_EQ(pipeline->optimization(), 2u);
}

// A refused property must leave the stored mode alone: the value passed is 2, and the mode still
// reads 0 afterwards.
TEST(PipelineSettings, OtherPropertyRefusedAndLogged) {
    auto pipeline = plain_pipeline();
    ASSERT_NE(pipeline, nullptr);
    // Starts at a value of its own rather than success, so that the check below reads the status
    // the call assigned.
    int status = -1;

    const std::string out =
        zun_test::captured_log([&] { status = pipeline->set_property(static_cast<ixo_data_pipeline_property>(1), 2); });

    EXPECT_EQ(status, ZUN_NN_ERR_INVALID);
    // Looks for the line within the output instead of comparing all of it, so other text around it
    // is accepted; a failure prints what was logged.
    EXPECT_TRUE(zun_test::contains(out, "ERROR: ixo_data_pipeline_type not supported.\n")) << out;
    EXPECT_EQ(pipeline->compression_mode(), 0u);
}

// Adding a null step is an error that is reported through the status and the log, not a silent
// no-op.
TEST(PipelineChain, NullStepRefused) {
    auto pipeline = plain_pipeline();
    ASSERT_NE(pipeline, nullptr);
    int status = -1;

    const std::string out = zun_test::captured_log([&] { status = pipeline->add_format(nullptr); });

    EXPECT_EQ(status, ZUN_NN_ERR_INVALID);
    EXPECT_EQ(out, "no ixo_data_format object to add.\n");
}

// ---- Result hand-over (the plain convolution pipeline, whose result is the
// interleaved weight)

TEST(PipelineResult, TakenBytesOutliveReset) {
    // The order matters here: take the result, copy its bytes, borrow once more, then reset. Only
    // a comparison made after the reset shows that the pipeline no longer holds the taken bytes.
    auto pipeline = plain_pipeline();
    ASSERT_NE(pipeline, nullptr);
    bytes_t weight = zun_test::varied_bytes(16);
    // The shape 4x4x1x1 has 16 elements, one for each byte of the weight.
    ASSERT_EQ(pipeline->process(zun_test::borrow_buffer(weight, {4, 4, 1, 1})), ZUN_NN_SUCCESS);

    ixo_data_format_buffer taken;
    ASSERT_EQ(pipeline->get_output(taken, true), ZUN_NN_SUCCESS);
    // A real copy in a vector, so there is something independent to compare with once the pipeline
    // has been reset.
    const bytes_t before = zun_test::bytes_of(taken);
    ixo_data_format_buffer after;
    // Borrowing after the take yields a header without bytes: the checks below expect null data
    // but the same length as the taken result.
    pipeline->get_output(after, false);
    EXPECT_EQ(pipeline->reset(), ZUN_NN_SUCCESS);

    EXPECT_EQ(after.data, nullptr);
    EXPECT_EQ(after.len, taken.len);
    EXPECT_EQ(zun_test::bytes_of(taken), before);
    // Guards against an empty result, for which the comparison above would hold without proving
    // anything.
    EXPECT_EQ(before.size(), 16u);
    // Taking made this test the owner, so it has to free the bytes; neither the pipeline nor the
    // buffer's destructor does.
    taken.reset_format_buffer();
}

// The counterpart to the test above: here nobody takes the result, so reset itself must free it
// and clear the header.
TEST(PipelineResult, ResetFreesResult) {
    auto pipeline = plain_pipeline();
    ASSERT_NE(pipeline, nullptr);
    bytes_t weight = zun_test::varied_bytes(16);
    ASSERT_EQ(pipeline->process(zun_test::borrow_buffer(weight, {4, 4, 1, 1})), ZUN_NN_SUCCESS);

    EXPECT_EQ(pipeline->reset(), ZUN_NN_SUCCESS);

    EXPECT_TRUE(zun_test::is_cleared(zun_test::result_of(*pipeline)));
}

// A result nobody took is freed when the next one replaces it (the leak
// check of the sanitizer build sees the first).
TEST(PipelineResult, SecondProcessReplacesUntakenResult) {
    auto pipeline = plain_pipeline();
    ASSERT_NE(pipeline, nullptr);
    // Each input repeats a single value, so interleaving, which only reorders bytes, leaves it
    // looking the same. The result can then be compared with the input directly, and 1 against 2
    // tells which call it came from.
    bytes_t first = bytes_t(16, 1);
    bytes_t second = bytes_t(16, 2);

    ASSERT_EQ(pipeline->process(zun_test::borrow_buffer(first, {4, 4, 1, 1})), ZUN_NN_SUCCESS);
    ASSERT_EQ(pipeline->process(zun_test::borrow_buffer(second, {4, 4, 1, 1})), ZUN_NN_SUCCESS);

    // Finding only 2s shows that the second result replaced the first instead of being dropped or
    // appended.
    EXPECT_EQ(zun_test::result_bytes(*pipeline), second);
}

// A failed process leaves the result of the call before.
TEST(PipelineResult, FailedProcessKeepsResult) {
    auto pipeline = plain_pipeline();
    ASSERT_NE(pipeline, nullptr);
    // Again a single repeated value, so the interleaved result equals the input and can be checked
    // without knowing the byte order.
    bytes_t weight = bytes_t(16, 1);
    ASSERT_EQ(pipeline->process(zun_test::borrow_buffer(weight, {4, 4, 1, 1})), ZUN_NN_SUCCESS);

    // The same bytes with only three shape entries, which the convolution pipeline refuses. The
    // failure therefore comes from the shape, not from the data.
    const zun_test::pipeline_run run = zun_test::run_pipeline(*pipeline, zun_test::borrow_buffer(weight, {4, 4, 1}));

    EXPECT_EQ(run.status, ZUN_NN_ERR_INVALID);
    // Still the 16 bytes of the first call: a caller that ignores the status would get this older
    // result, so the status has to be checked before the output is used.
    EXPECT_EQ(zun_test::result_bytes(*pipeline), weight);
}

}  // namespace
