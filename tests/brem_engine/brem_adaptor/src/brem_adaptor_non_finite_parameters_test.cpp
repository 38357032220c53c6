// Float parameters of a fixed-point network that hold no finite number.
// Each is stored as an integer: NaN has none and is refused naming node,
// tensor and channel (element, for a multiplier); an infinite batch-norm
// scale or bias saturates at its integer record's limit, with the
// saturation warning, and never becomes 0.

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"

namespace {

using brem_test::dims_t;
using brem_test::host_op;
using brem_test::host_tensor;
using brem_test::networks::kOk;
using brem_test::networks::refusal_test;
using brem_test::corrections::activation;
using brem_test::corrections::cycled_weight;
using brem_test::corrections::padded_conv;
using brem_test::corrections::zero_bias;

constexpr int32_t kInt8 = BREM_ADAPTOR_DATATYPE_INT_8;
constexpr int32_t kFloat = BREM_ADAPTOR_DATATYPE_FLOAT_32;
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
const dims_t kDims{1, 4, 4, 4};

host_tensor floats(uint32_t id, const std::string& name, const std::vector<float>& values) {
    host_tensor t(id, name, kFloat, {static_cast<uint32_t>(values.size())});
    t.constant(values);
    return t;
}

// x [1, 4, 4, 4] INT8 on 0.05 -> (1 x 1 convolution "conv_1", weights on
// 0.01, zero bias -> c on 0.1) -> BATCHNORM "bn_1" (FLOAT32 scale and bias,
// with mean 0 and variance 1 when `statistics`) -> y on 0.1.
std::vector<host_op> batchnorm(const std::vector<float>& scale, const std::vector<float>& bias, bool conv,
                               bool statistics = false) {
    std::vector<host_op> ops{brem_test::graph_input(activation(1, "x", kDims))};
    host_tensor data = activation(1, "x", kDims);
    if (conv) {
        data = activation(4, "c", kDims, kInt8, 0.1f);
        ops.push_back(padded_conv("conv_1", activation(1, "x", kDims), cycled_weight(2, "w", kInt8, 1, 4, 4, 0),
                                  zero_bias(3, "b", kInt8, 4), data));
    }
    host_op bn(BREM_ADAPTOR_OP_BATCHNORM, "bn_1");
    bn.input(data).input(floats(10, "bn_scale", scale)).input(floats(11, "bn_bias", bias));
    if (statistics) {
        bn.input(floats(12, "bn_mean", {0, 0, 0, 0})).input(floats(13, "bn_var", {1, 1, 1, 1}));
    }
    bn.output(activation(5, "y", kDims, kInt8, 0.1f));
    ops.push_back(bn);
    ops.push_back(brem_test::graph_output(activation(5, "y", kDims, kInt8, 0.1f)));
    return ops;
}

// x -> `code` "op_1" (x, FLOAT32 constant k) -> y, INT8.
std::vector<host_op> with_constant(BremAdaptor_OpType_t code, const std::vector<float>& k) {
    host_op op(code, "op_1");
    op.input(activation(1, "x", kDims)).input(floats(10, "k", k)).output(activation(5, "y", kDims, kInt8, 0.1f));
    return {brem_test::graph_input(activation(1, "x", kDims)), op,
            brem_test::graph_output(activation(5, "y", kDims, kInt8, 0.1f))};
}

const std::vector<float> kHalf{0.5f, 0.5f, 0.5f, 0.5f};
const std::vector<float> kZero{0.0f, 0.0f, 0.0f, 0.0f};

struct refused_row {
    const char* name;
    std::vector<host_op> (*build)();
    const char* node;
    const char* line;  // the rule's start, after "refused: "
};
void PrintTo(const refused_row& row, std::ostream* os) { *os << row.name; }

class NonFiniteRefusedTest : public refusal_test, public ::testing::WithParamInterface<refused_row> {};

TEST_P(NonFiniteRefusedTest, NamesNodeTensorAndPlace) {
    const refused_row& row = GetParam();
    EXPECT_NE(compile(row.build(), {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}}), kOk);
    const std::vector<std::string> lines = brem_test::networks::naming(mLog, row.node);
    ASSERT_FALSE(lines.empty()) << mLog;
    EXPECT_NE(lines.front().find(std::string("refused: ") + row.line), std::string::npos) << lines.front();
    EXPECT_NE(lines.front().find("give a finite number"), std::string::npos) << lines.front();
    // Refused by name, not stopped inside a transform without one.
    EXPECT_EQ(mLog.find("before naming a node"), std::string::npos) << mLog;
}

const refused_row kRefused[] = {
    {"bn_scale_nan", [] { return batchnorm({0.5f, kNan, 0.5f, 0.5f}, kZero, false); }, "bn_1",
     "scale bn_scale holds NaN at channel 1"},
    {"bn_bias_nan", [] { return batchnorm(kHalf, {0.0f, 0.0f, kNan, 0.0f}, false); }, "bn_1",
     "bias bn_bias holds NaN at channel 2"},
    {"bn_scale_nan_after_conv", [] { return batchnorm({0.5f, kNan, 0.5f, 0.5f}, kZero, true); }, "bn_1",
     "scale bn_scale holds NaN at channel 1"},
    {"bn_bias_nan_after_conv", [] { return batchnorm(kHalf, {kNan, 0.0f, 0.0f, 0.0f}, true); }, "bn_1",
     "bias bn_bias holds NaN at channel 0"},
    {"bn_scale_nan_with_statistics", [] { return batchnorm({0.5f, 0.5f, 0.5f, kNan}, kZero, false, true); },
     "bn_1", "scale bn_scale holds NaN at channel 3"},
    {"prelu_slope_nan", [] { return with_constant(BREM_ADAPTOR_OP_PRELU, {0.5f, kNan, 0.5f, 0.5f}); }, "op_1",
     "slope k holds NaN at channel 1"},
    {"mul_constant_infinite", [] { return with_constant(BREM_ADAPTOR_OP_MULTIPLY, {0.5f, 0.5f, kInf, 0.5f}); },
     "op_1", "its input k holds +inf at element 2"},
    {"mul_constant_minus_infinite", [] { return with_constant(BREM_ADAPTOR_OP_MULTIPLY, {-kInf}); }, "op_1",
     "its input k holds -inf at element 0"},
    {"mul_constant_nan", [] { return with_constant(BREM_ADAPTOR_OP_MULTIPLY, {0.5f, kNan, 0.5f, 0.5f}); }, "op_1",
     "its input k holds NaN at element 1"},
};
INSTANTIATE_TEST_SUITE_P(Rows, NonFiniteRefusedTest, ::testing::ValuesIn(kRefused),
                         [](const ::testing::TestParamInfo<refused_row>& info) { return info.param.name; });

// A FLOAT32 bias of a fixed-point layer is stored as integers on its input
// step times its weight step: NaN has none, and was stored as 0. x INT8 on
// 0.05 -> the layer "layer_1" (INT8 weights w on 0.01, one scale for all
// channels or one each; FLOAT32 bias b of four channels, NaN at one) -> y
// INT8 on 0.1. Refused when the host hands the layer over, naming node,
// op, bias and channel.
struct bias_nan_row {
    const char* name;
    BremAdaptor_OpType_t code;
    bool per_channel;
    uint32_t at;       // the channel holding NaN
    const char* line;  // the line from the node on
};
void PrintTo(const bias_nan_row& row, std::ostream* os) { *os << row.name; }

std::vector<host_op> biased_layer(const bias_nan_row& row, int32_t data = kInt8) {
    const bool fc = row.code == BREM_ADAPTOR_OP_FULLY_CONNECTED;
    const bool depthwise = row.code == BREM_ADAPTOR_OP_DEPTHWISE_CONV2D;
    const dims_t in_dims = fc ? dims_t{1, 4} : kDims;
    const dims_t w_dims = fc ? dims_t{4, 4} : depthwise ? dims_t{1, 1, 1, 4} : dims_t{1, 1, 4, 4};
    const int32_t axis = fc ? 0 : 3;
    host_tensor weight(2, "w", kInt8, w_dims);
    weight.constant(std::vector<int8_t>(fc || depthwise ? (fc ? 16 : 4) : 16, 1));
    if (row.per_channel) {
        weight.per_channel(axis, brem_test::corrections::scales({0.01f, 0.02f, 0.01f, 0.02f}, 8));
    } else {
        weight.per_tensor(0.01f, 0, 8);
    }
    std::vector<float> bias(4, 0.5f);
    bias[row.at] = kNan;
    host_op op(row.code, "layer_1");
    op.input(activation(1, "x", in_dims, data)).input(weight).input(floats(3, "b", bias));
    op.output(activation(5, "y", in_dims, data, 0.1f));
    if (fc) {
        op.property(brem_test::int_property(0, {0}));
    } else {
        op.property(brem_test::int_property(0, {1, 1})).property(brem_test::int_property(1, {0, 0, 0, 0}));
    }
    if (depthwise) {
        op.property(brem_test::int_property(2, {4}));
    }
    return {brem_test::graph_input(activation(1, "x", in_dims, data)), op,
            brem_test::graph_output(activation(5, "y", in_dims, data, 0.1f))};
}

class BiasNanTest : public refusal_test, public ::testing::WithParamInterface<bias_nan_row> {};

TEST_P(BiasNanTest, IsRefusedAtAddNode) {
    const bias_nan_row& row = GetParam();
    mOps = biased_layer(row);
    std::string log;
    {
        zun_test_log_capture capture(zun_nn_logging::LEVEL_ERROR);
        ASSERT_EQ(add(mOps[0]), kOk);
        EXPECT_NE(add(mOps[1]), kOk);
        log = capture.take();
    }
    const std::vector<std::string> lines = brem_test::networks::naming(log, "layer_1");
    ASSERT_EQ(lines.size(), 1u) << log;
    EXPECT_NE(lines.front().find(std::string(row.line) + "; a fixed-point layer stores it as an integer, and that "
                                                         "value has none: give a finite number"),
              std::string::npos)
        << lines.front();
}

// Under FLOAT32 data the layer computes with the host's NaN as it is.
TEST_P(BiasNanTest, FloatLayerIsNotRefusedAtAddNode) {
    mOps = biased_layer(GetParam(), kFloat);
    ASSERT_EQ(add(mOps[0]), kOk);
    EXPECT_EQ(add(mOps[1]), kOk);
}

const bias_nan_row kBiasNanRows[] = {
    {"conv_per_channel", BREM_ADAPTOR_OP_CONV2D, true, 1, "node layer_1 (CONV2D) refused: bias b holds NaN at channel 1"},
    {"conv_per_tensor", BREM_ADAPTOR_OP_CONV2D, false, 3, "node layer_1 (CONV2D) refused: bias b holds NaN at channel 3"},
    {"depthwise", BREM_ADAPTOR_OP_DEPTHWISE_CONV2D, true, 0,
     "node layer_1 (DEPTHWISE_CONV2D) refused: bias b holds NaN at channel 0"},
    {"transposed", BREM_ADAPTOR_OP_TRANSPOSE_CONV2D, false, 2,
     "node layer_1 (TRANSPOSE_CONV2D) refused: bias b holds NaN at channel 2"},
    {"fully_connected", BREM_ADAPTOR_OP_FULLY_CONNECTED, false, 1,
     "node layer_1 (FULLY_CONNECTED) refused: bias b holds NaN at channel 1"},
};
INSTANTIATE_TEST_SUITE_P(Rows, BiasNanTest, ::testing::ValuesIn(kBiasNanRows),
                         [](const ::testing::TestParamInfo<bias_nan_row>& info) { return info.param.name; });

// x [1, 10, 9, 8] INT8 on 0.05 -> PRELU "prelu_1" (FLOAT32 slopes k [8]) ->
// y INT8 on 0.05, beside a FLOAT32 graph input f [1, 8] handed straight to
// an output. The float input leaves the compile no default quantization to
// run, so the slopes reach the layer's fixed-point pairs as given.
const dims_t kPreluDims{1, 10, 9, 8};

std::vector<host_op> prelu_beside_float_input(const std::vector<float>& slopes) {
    const host_tensor x = activation(1, "x", kPreluDims, kInt8, 0.05f);
    const host_tensor y = activation(5, "y", kPreluDims, kInt8, 0.05f);
    const host_tensor f(6, "f", kFloat, {1, 8});
    host_op op(BREM_ADAPTOR_OP_PRELU, "prelu_1");
    op.input(x).input(floats(10, "k", slopes)).output(y);
    return {brem_test::graph_input(x), brem_test::graph_input(f), op, brem_test::graph_output(y),
            brem_test::graph_output(f)};
}

std::vector<float> eight_slopes(size_t at, float value) {
    std::vector<float> slopes(8, 0.5f);
    slopes[at] = value;
    return slopes;
}

class PreluSlopeBesideFloatInputTest : public refusal_test {};

// NaN times a negative input has no integer to store: refused when the host
// hands the operation over, naming node, op, slope tensor and channel.
TEST_F(PreluSlopeBesideFloatInputTest, NanSlopeIsRefusedAtAddNode) {
    mOps = prelu_beside_float_input(eight_slopes(3, kNan));
    std::string log;
    {
        zun_test_log_capture capture(zun_nn_logging::LEVEL_ERROR);
        ASSERT_EQ(add(mOps[0]), kOk);
        ASSERT_EQ(add(mOps[1]), kOk);
        EXPECT_NE(add(mOps[2]), kOk);
        log = capture.take();
    }
    const std::vector<std::string> lines = brem_test::networks::naming(log, "prelu_1");
    ASSERT_EQ(lines.size(), 1u) << log;
    EXPECT_NE(lines.front().find("node prelu_1 (PRELU) refused: slope k holds NaN at channel 3; a fixed-point "
                                 "layer stores it as an integer, and that value has none: give a finite number"),
              std::string::npos)
        << lines.front();
}

// The whole compile fails on that refusal, not inside the transform that
// pairs the slopes for the layer without naming a rule.
TEST_F(PreluSlopeBesideFloatInputTest, NanSlopeCompileFailsByName) {
    EXPECT_NE(compile(prelu_beside_float_input(eight_slopes(7, kNan)), {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}}), kOk);
    const std::vector<std::string> lines = brem_test::networks::naming(mLog, "prelu_1");
    ASSERT_FALSE(lines.empty()) << mLog;
    EXPECT_NE(lines.front().find("refused: slope k holds NaN at channel 7"), std::string::npos) << lines.front();
    EXPECT_EQ(mLog.find("Failed graph transform"), std::string::npos) << mLog;
}

// The same NaN under a FLOAT32 input: the layer keeps the slopes as floats,
// and the host's NaN is what it computes with.
TEST_F(PreluSlopeBesideFloatInputTest, NanSlopeOfAFloatLayerIsNotRefusedAtAddNode) {
    const host_tensor x(1, "x", kFloat, kPreluDims);
    host_op op(BREM_ADAPTOR_OP_PRELU, "prelu_1");
    op.input(x).input(floats(10, "k", eight_slopes(3, kNan))).output(host_tensor(5, "y", kFloat, kPreluDims));
    mOps = {brem_test::graph_input(x), op};
    ASSERT_EQ(add(mOps[0]), kOk);
    EXPECT_EQ(add(mOps[1]), kOk);
}

// Slopes a fixed-point layer cannot hold at their size: it stores them on
// INT16 at the step 2^-11, at most 32767 / 2048 = 15.9995 in magnitude. A
// slope clamped there would shrink every negative output (20 x -0.5 gives
// -8 where -10 is meant, 17 x -0.5 gives -8 for -8.5; +inf or 1e30 x -0.1
// gives -1.6 where the host's saturates at -12.8), so a real slope of 16
// or more in magnitude, an infinite one among them, is refused when the
// host hands the PRELU over (1013), naming node, slope tensor, channel and
// value, whatever form gives it: FLOAT32, or integers whose record makes
// them so (INT8 64 and 32 on scale 1e30 are 6.4e31 and 3.2e31).
struct saturated_slope_row {
    const char* name;
    std::vector<host_op> (*network)();
    const char* line;  // the rule's start, after "refused: "
};
void PrintTo(const saturated_slope_row& row, std::ostream* os) { *os << row.name; }

// x [1, 1, 1, 2] INT8 on 0.1 -> PRELU "prelu_1" (slopes `k`) -> y INT8 on
// 0.1, optionally behind a 1 x 1 convolution "conv_1" (x -> c on 0.1).
std::vector<host_op> two_channel_prelu(host_tensor k, bool behind_conv = false) {
    const dims_t dims{1, 1, 1, 2};
    std::vector<host_op> ops{brem_test::graph_input(activation(1, "x", dims, kInt8, 0.1f))};
    host_tensor data = activation(1, "x", dims, kInt8, 0.1f);
    if (behind_conv) {
        data = activation(4, "c", dims, kInt8, 0.1f);
        ops.push_back(padded_conv("conv_1", activation(1, "x", dims, kInt8, 0.1f),
                                  cycled_weight(2, "w", kInt8, 1, 2, 2, 0), zero_bias(3, "b", kInt8, 2), data));
    }
    host_op op(BREM_ADAPTOR_OP_PRELU, "prelu_1");
    op.input(data).input(std::move(k)).output(activation(5, "y", dims, kInt8, 0.1f));
    ops.push_back(op);
    ops.push_back(brem_test::graph_output(activation(5, "y", dims, kInt8, 0.1f)));
    return ops;
}

host_tensor int8_slopes(const std::vector<int8_t>& values, float scale) {
    host_tensor k(10, "k", kInt8, {static_cast<uint32_t>(values.size())});
    k.constant(values).per_tensor(scale, 0, 8);
    return k;
}

class PreluSlopeSaturatedTest : public refusal_test, public ::testing::WithParamInterface<saturated_slope_row> {};

TEST_P(PreluSlopeSaturatedTest, RefusedAtAddNodeNamingTheLimit) {
    const saturated_slope_row& row = GetParam();
    mOps = row.network();
    std::string log;
    const int32_t status = add_until_refused(log);
    EXPECT_EQ(status, BREM_ADAPTOR_ERROR_NODE) << log;
    const std::vector<std::string> lines = brem_test::networks::naming(log, "prelu_1");
    ASSERT_EQ(lines.size(), 1u) << log;
    EXPECT_NE(lines.front().find(std::string("node prelu_1 (PRELU) refused: ") + row.line), std::string::npos)
        << lines.front();
    EXPECT_NE(lines.front().find("15.9995 at most in magnitude: give a slope between -15.9995 and 15.9995"),
              std::string::npos)
        << lines.front();
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PreluSlopeSaturatedTest,
    ::testing::Values(
        saturated_slope_row{"plus_infinity", [] { return prelu_beside_float_input(eight_slopes(0, kInf)); },
                            "slope k holds +inf at channel 0"},
        saturated_slope_row{"minus_infinity", [] { return prelu_beside_float_input(eight_slopes(0, -kInf)); },
                            "slope k holds -inf at channel 0"},
        saturated_slope_row{"huge", [] { return prelu_beside_float_input(eight_slopes(0, 1e30f)); },
                            "slope k holds 1e+30 at channel 0"},
        saturated_slope_row{"huge_negative", [] { return prelu_beside_float_input(eight_slopes(5, -1e30f)); },
                            "slope k holds -1e+30 at channel 5"},
        saturated_slope_row{"twenty", [] { return two_channel_prelu(floats(10, "k", {20.0f, 0.25f})); },
                            "slope k holds 20 at channel 0"},
        saturated_slope_row{"seventeen_second", [] { return two_channel_prelu(floats(10, "k", {0.25f, 17.0f})); },
                            "slope k holds 17 at channel 1"},
        // -16 is the grid's own -32768, yet 16 in magnitude like the rest.
        saturated_slope_row{"minus_sixteen", [] { return two_channel_prelu(floats(10, "k", {0.5f, -16.0f})); },
                            "slope k holds -16 at channel 1"},
        saturated_slope_row{"int8_on_1e30", [] { return two_channel_prelu(int8_slopes({64, 32}, 1e30f)); },
                            "slope k holds 6.4e+31 at channel 0"},
        // 127 x 0.126 = 16.002; channel 0's 1 x 0.126 fits.
        saturated_slope_row{"int8_just_past", [] { return two_channel_prelu(int8_slopes({1, 127}, 0.126f)); },
                            "slope k holds 16.002 at channel 1"},
        saturated_slope_row{"one_shared_slope", [] { return two_channel_prelu(floats(10, "k", {20.0f})); },
                            "slope k holds 20 at channel 0"},
        saturated_slope_row{"behind_a_convolution",
                            [] { return two_channel_prelu(floats(10, "k", {20.0f, 0.25f}), true); },
                            "slope k holds 20 at channel 0"}),
    [](const ::testing::TestParamInfo<saturated_slope_row>& info) { return std::string(info.param.name); });

// A slope just inside the grid compiles: 15.99 x 2048 = 32747.52, stored
// 32748 (15.990234). x = -0.5 in channel 0 gives -7.995117, -79.95 steps of
// 0.1 -> -80: -8.0 (the host's -7.995 rounds there too); channel 1's 0.25
// gives -0.125, -1.25 steps -> -1: -0.1.
TEST_F(PreluSlopeBesideFloatInputTest, SlopeJustInsideTheGridCompiles) {
    ASSERT_EQ(compile(two_channel_prelu(floats(10, "k", {15.99f, 0.25f})), {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}}),
              kOk)
        << mLog;
    const zun_test_ixo_model read = model();
    EXPECT_TRUE(read.faults.empty()) << read.faults_text();
    EXPECT_GE(read.graph_layers, 1u);
    restart_graph();
    ASSERT_EQ(run_graph_stages(two_channel_prelu(floats(10, "k", {15.99f, 0.25f}))), "");
    zun_test_graph_evaluator::result after;
    zun_test_graph_evaluator::tensor_values inputs{{"x", {-0.5, -0.5}}};
    ASSERT_NE(graph(), nullptr);
    ASSERT_EQ(zun_test_graph_evaluator::evaluate(*graph(), inputs, after), "");
    ASSERT_EQ(after.outputs.count("y"), 1u);
    const zun_test_graph_evaluator::values& y = after.outputs["y"];
    ASSERT_EQ(y.size(), 2u);
    EXPECT_NEAR(y[0], -8.0, 1e-6);
    EXPECT_NEAR(y[1], -0.1, 1e-6);
}

// An infinite scale or bias at channel 1. The batch norm's parameters are
// stored as INT32 on the step 2^-20: +inf clamps to the INT32 upper bound
// (2^31 as a float), stored 2147483647, read back 2^31 x 2^-20 = 2048.
// The post-process tensor then holds, per channel, an offset and a scale:
//   scale row: channel 1's multiplier is 2048 / 0.5 = 4096 times channel 0's;
//   bias row: the offset counts accumulator steps, 2048 / 0.05 = 40960 of
//   the input's step alone, 2048 / (0.05 x 0.01) = 4,096,000 behind the
//   convolution (input step times weight step); the other channels' 0.
struct saturated_row {
    const char* name;
    bool conv;
    bool infinite_scale;  // else the bias
    bool statistics;
    int64_t expected;  // scale: multiplier ratio of channel 1 to 0; bias: offset of channel 1
};
void PrintTo(const saturated_row& row, std::ostream* os) { *os << row.name; }

class NonFiniteSaturatedTest : public refusal_test, public ::testing::WithParamInterface<saturated_row> {
protected:
    std::vector<host_op> network() const {
        const saturated_row& row = GetParam();
        return row.infinite_scale ? batchnorm({0.5f, kInf, 0.5f, 0.5f}, kZero, row.conv, row.statistics)
                                  : batchnorm(kHalf, {0.0f, kInf, 0.0f, 0.0f}, row.conv, row.statistics);
    }
};

TEST_P(NonFiniteSaturatedTest, CompilesWithTheSaturationWarning) {
    mOps = network();
    std::string log;
    {
        zun_test_log_capture capture(zun_nn_logging::LEVEL_WARNING);
        ASSERT_EQ(build_and_finalize({{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}}), kOk);
        log = capture.take();
    }
    const std::string tensor = GetParam().infinite_scale ? "bn_scale" : "bn_bias";
    EXPECT_EQ(zun_test_lines_with(log, "quantization saturation on constant tensor " + tensor + "!").size(), 1u)
        << log;
    const zun_test_ixo_model read = model();
    EXPECT_TRUE(read.faults.empty()) << read.faults_text();
}

TEST_P(NonFiniteSaturatedTest, ChannelHoldsTheSaturatedValue) {
    const saturated_row& row = GetParam();
    ASSERT_EQ(run_graph_stages(network()), "");
    zun_nn_node_list constants;
    ASSERT_EQ(graph()->get_constant_nodes(constants), ZUN_NN_SUCCESS);
    const zun_nn_tensor* pp = nullptr;
    for (const zun_nn_node* node : constants) {
        const zun_nn_tensor* t = node->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
        pp = t != nullptr && t->name() == "pp_values" ? t : pp;
    }
    ASSERT_NE(pp, nullptr);
    ASSERT_EQ(pp->get_data_type(), ZUN_NN_INT32);
    // Offsets of the channels (padded to 8), then their multipliers.
    ASSERT_EQ(pp->num_elements(), 16u);
    std::vector<int32_t> v(16);
    std::memcpy(v.data(), pp->storage().data + pp->storage().byte_offset, 16 * sizeof(int32_t));
    if (row.infinite_scale) {
        ASSERT_NE(v[8], 0);
        EXPECT_EQ(int64_t{v[9]}, row.expected * v[8]);
        EXPECT_EQ(v[10], v[8]);
        EXPECT_EQ(v[1], 0);
    } else {
        EXPECT_EQ(v[1], row.expected);
        EXPECT_EQ(v[0], 0);
        EXPECT_EQ(v[9], v[8]);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, NonFiniteSaturatedTest,
                         ::testing::Values(saturated_row{"scale", false, true, false, 4096},
                                           saturated_row{"scale_after_conv", true, true, false, 4096},
                                           saturated_row{"scale_with_zero_mean", false, true, true, 4096},
                                           saturated_row{"bias", false, false, false, 40960},
                                           saturated_row{"bias_after_conv", true, false, false, 4096000}),
                         [](const ::testing::TestParamInfo<saturated_row>& info) { return info.param.name; });

}  // namespace
