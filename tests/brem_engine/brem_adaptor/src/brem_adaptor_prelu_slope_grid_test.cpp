// A fixed-point PReLU holds its slopes on 1/2048, through the C API. Where
// that rounding moves the output by more than one step over the input's
// range, the compile says so for each channel (the slope as given and as
// held, and the steps); a slope held exactly, or moved within a step, says
// nothing. And a FLOAT32 slope that carries a record compiles as the FLOAT32
// slope it is.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"
#include "tests/common/zun_test_graph_evaluator.h"

namespace {

using namespace brem_test;
using namespace brem_test::networks;

constexpr int32_t kFloat = BREM_ADAPTOR_DATATYPE_FLOAT_32;
constexpr int32_t kInt16 = BREM_ADAPTOR_DATATYPE_INT_16;

// An activation of `type` (INT8 or INT16) on `scale`, offset 0.
host_tensor quantized(uint32_t id, const std::string& name, int32_t type, const dims_t& dims, float scale) {
    host_tensor t(id, name, type, dims);
    t.per_tensor(scale, 0, type == kInt16 ? 16 : 8);
    return t;
}

// x -> PRELU prelu (slope alpha) -> y.
std::vector<host_op> prelu_network(const host_tensor& x, const host_tensor& alpha, const host_tensor& y) {
    host_op prelu(BREM_ADAPTOR_OP_PRELU, "prelu");
    prelu.input(x).input(alpha).output(y);
    return {graph_input(x), prelu, graph_output(y)};
}

host_tensor float_slope(std::vector<float> values) {
    host_tensor alpha(2, "alpha", kFloat, {static_cast<uint32_t>(values.size())});
    alpha.constant(values);
    return alpha;
}

class SlopeGrid : public refusal_test {
protected:
    // Compiles at version 4; the log at warning level.
    int32_t compile_logged(std::vector<host_op> ops, std::string& log) {
        mOps = std::move(ops);
        zun_test_log_capture capture(zun_nn_logging::LEVEL_WARNING);
        const int32_t status = build_and_finalize({{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}});
        log = capture.take();
        return status;
    }
};

// ---- Slopes rounded past a step

struct rounding_case {
    const char* name;
    std::vector<host_op> (*network)();
    std::vector<std::string> lines;  // the lines of rounded slopes, in order
};

void PrintTo(const rounding_case& c, std::ostream* os) { *os << c.name; }

// x INT8 [1, 4, 4, 2] on 0.1 (down to -12.8) onto y INT8 on 0.0001, the
// pool-carried form (rank 4, batch 1). Slopes 0.0007 and 0.0003 are both
// held as 1 / 2048 = 0.00048828125 (0.0007 x 2048 = 1.43, 0.0003 x 2048 =
// 0.61): |0.0007 - 0.00048828| x 12.8 = 0.00271 = 27.1 steps of 0.0001,
// |0.0003 - 0.00048828| x 12.8 = 0.00241 = 24.1 steps.
std::vector<host_op> finer_output() {
    return prelu_network(quantized(1, "x", kInt8, {1, 4, 4, 2}, 0.1f), float_slope({0.0007f, 0.0003f}),
                         quantized(3, "y", kInt8, {1, 4, 4, 2}, 0.0001f));
}

// x INT16 [1, 32] on 2e-5 (down to -32768 x 2e-5 = -0.65536) onto y INT16
// on 1e-5, the 32-bit software form (rank 2). Slope 0.2 is held as
// rint(409.6) = 410 / 2048 = 0.2001953: 0.0001953 x 0.65536 = 0.000128 =
// 12.8 steps of 1e-5 (at x = -0.65536 the host gives -13107 steps, the
// layer -13120).
std::vector<host_op> sixteen_bit_output() {
    return prelu_network(quantized(1, "x", kInt16, {1, 32}, 2e-5f), float_slope({0.2f}),
                         quantized(3, "y", kInt16, {1, 32}, 1e-5f));
}

// The same slope on x INT16 on 1e-6 (down to -0.032768): 0.0001953 x
// 0.032768 = 6.4e-6, 0.64 of a step.
std::vector<host_op> within_a_step() {
    return prelu_network(quantized(1, "x", kInt16, {1, 32}, 1e-6f), float_slope({0.2f}),
                         quantized(3, "y", kInt16, {1, 32}, 1e-5f));
}

// finer_output()'s records with slopes 1 / 2048 and 3 / 2048, which the
// grid holds exactly.
std::vector<host_op> held_exactly() {
    return prelu_network(quantized(1, "x", kInt8, {1, 4, 4, 2}, 0.1f),
                         float_slope({1.0f / 2048.0f, 3.0f / 2048.0f}),
                         quantized(3, "y", kInt8, {1, 4, 4, 2}, 0.0001f));
}

// An INT8 slope 3 on scale 0.1 is the real slope 0.3, held as rint(614.4) =
// 614 / 2048 = 0.2998047: 0.0001953 x 12.8 = 0.0025 = 2.5 steps of 0.001.
std::vector<host_op> integer_slope() {
    host_tensor alpha(2, "alpha", kInt8, {1});
    alpha.constant(std::vector<int8_t>{3}).per_tensor(0.1f, 0, 8);
    return prelu_network(quantized(1, "x", kInt8, {1, 4, 4, 2}, 0.1f), alpha,
                         quantized(3, "y", kInt8, {1, 4, 4, 2}, 0.001f));
}

const std::string kLine = "WARNING: node prelu (PRELU): slope alpha at ";

class RoundedSlopes : public SlopeGrid, public ::testing::WithParamInterface<rounding_case> {};

TEST_P(RoundedSlopes, WarnPerChannelPastOneStep) {
    const rounding_case& c = GetParam();
    std::string log;
    ASSERT_EQ(compile_logged(c.network(), log), kOk) << log;
    EXPECT_EQ(zun_test_lines_with(log, "): slope "), c.lines) << log;
    // The slope's own line stays as it was.
    EXPECT_EQ(zun_test_lines_with(log, "Removing quant on: alpha").size(), 1u) << log;
    const zun_test_ixo_model read = model();
    EXPECT_TRUE(read.faults.empty()) << read.faults_text();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RoundedSlopes,
    ::testing::Values(
        rounding_case{"finer_output", finer_output,
                      {kLine + "channel 0 is 0.0007, held as 1 / 2048 = 0.000488281: on input values down to -12.8 "
                               "its output moves by up to 27.1 steps of 0.0001",
                       kLine + "channel 1 is 0.0003, held as 1 / 2048 = 0.000488281: on input values down to -12.8 "
                               "its output moves by up to 24.1 steps of 0.0001"}},
        rounding_case{"sixteen_bit_output", sixteen_bit_output,
                      {kLine + "every channel is 0.2, held as 410 / 2048 = 0.200195: on input values down to "
                               "-0.65536 its output moves by up to 12.8 steps of 1e-05"}},
        rounding_case{"integer_slope", integer_slope,
                      {kLine + "every channel is 0.3, held as 614 / 2048 = 0.299805: on input values down to -12.8 "
                               "its output moves by up to 2.5 steps of 0.001"}},
        rounding_case{"within_a_step", within_a_step, {}},
        rounding_case{"held_exactly", held_exactly, {}}),
    [](const ::testing::TestParamInfo<rounding_case>& info) { return std::string(info.param.name); });

// ---- A FLOAT32 slope with a record

// x INT8 [1, 4, 4, 2] on 0.05 -> PRELU (FLOAT32 slopes -0.5 and 0.25 with a
// per-tensor record: encoding 0, scale 0, the given bitwidth) -> y INT8 on
// 0.05. The record of a float tensor is not held to its data: the slopes
// are the values.
std::vector<host_op> float_slope_with_record(int32_t bitwidth) {
    host_tensor alpha = float_slope({-0.5f, 0.25f});
    alpha.per_tensor(0.0f, 0, bitwidth);
    return prelu_network(quantized(1, "x", kInt8, {1, 4, 4, 2}, 0.05f), alpha,
                         quantized(3, "y", kInt8, {1, 4, 4, 2}, 0.05f));
}

class FloatSlopeRecord : public SlopeGrid, public ::testing::WithParamInterface<int32_t> {};

TEST_P(FloatSlopeRecord, CompilesAsTheFloatSlope) {
    std::string log;
    ASSERT_EQ(compile_logged(float_slope_with_record(GetParam()), log), kOk) << log;
    const zun_test_ixo_model read = model();
    EXPECT_TRUE(read.faults.empty()) << read.faults_text();
    EXPECT_GE(read.graph_layers, 1u);
}

// x = -2 on every element: channel 0 gives -2 x -0.5 = 1 (20 steps of
// 0.05), channel 1 gives -2 x 0.25 = -0.5 (-10 steps); both slopes are held
// exactly (-1024 and 512 / 2048).
TEST_P(FloatSlopeRecord, StagedGraphGivesTheSlopesValues) {
    ASSERT_EQ(oracle(float_slope_with_record(GetParam()), 1441), "");
    std::vector<double> expected;
    for (int i = 0; i < 16; ++i) {
        expected.push_back(1.0);
        expected.push_back(-0.5);
    }
    expect_staged_outputs({-2.0}, "y", expected);
}

INSTANTIATE_TEST_SUITE_P(Bitwidths, FloatSlopeRecord, ::testing::Values(32, 8),
                         [](const ::testing::TestParamInfo<int32_t>& info) {
                             return "bitwidth_" + std::to_string(info.param);
                         });

}  // namespace
