// Float layers the accelerator stages make of other ops, through the C API
// at versions 4 and 5 with layer fusion on: a FLOAT32 batch norm with a
// negative scale becomes a depthwise layer of ones, a FLOAT32 bilinear
// resize a transposed convolution. Their zero biases used to be INT32
// accumulators under the float input's unset scale, which read as NaN; a
// float layer's zero bias is float. A FLOAT32 activation becomes a +0
// addition whose operands have no grid to share.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <iterator>
#include <tuple>
#include <vector>

#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"
#include "tests/common/zun_test_graph_evaluator.h"

namespace {

using brem_test::host_op;
using brem_test::host_tensor;
using brem_test::networks::kOk;
using brem_test::networks::refusal_test;
using evaluator = zun_test_graph_evaluator;

constexpr int32_t kFloat = BREM_ADAPTOR_DATATYPE_FLOAT_32;

// x [1, 12, 3, 3] -> batch norm (scale 0.5, -2, 0.25; bias 1, 0, -1 on
// the last axis) -> y.
std::vector<host_op> float_batchnorm() {
    const host_tensor x(1, "x", kFloat, {1, 12, 3, 3});
    host_tensor scale(2, "scale", kFloat, {3});
    scale.constant(std::vector<float>{0.5f, -2.0f, 0.25f});
    host_tensor bias(3, "bias", kFloat, {3});
    bias.constant(std::vector<float>{1.0f, 0.0f, -1.0f});
    const host_tensor y(4, "y", kFloat, {1, 12, 3, 3});
    host_op bn(BREM_ADAPTOR_OP_BATCHNORM, "bn");
    bn.input(x).input(scale).input(bias).output(y);
    return {brem_test::graph_input(x), bn, brem_test::graph_output(y)};
}

class FloatBatchnormDepthwiseTest : public refusal_test, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(FloatBatchnormDepthwiseTest, Compiles) {
    ASSERT_EQ(compile(float_batchnorm(), {{BREM_ADAPTOR_CONFIG_VORN_VERSION, GetParam()},
                                          {BREM_ADAPTOR_CONFIG_LAYER_FUSION, 1}}),
              kOk)
        << mLog;
    const zun_test_ixo_model read = model();
    EXPECT_TRUE(read.faults.empty()) << read.faults_text();
    EXPECT_GE(read.graph_layers, 1u);
}

// x = 2: 0.5 x 2 + 1 = 2, -2 x 2 + 0 = -4, 0.25 x 2 - 1 = -0.5.
TEST_P(FloatBatchnormDepthwiseTest, StagedGraphKeepsTheNumbers) {
    ASSERT_EQ(oracle(float_batchnorm(), 5, {{BREM_ADAPTOR_CONFIG_VORN_VERSION, GetParam()},
                                            {BREM_ADAPTOR_CONFIG_LAYER_FUSION, 1}}),
              "");
    evaluator::result after;
    ASSERT_EQ(evaluate_staged({2.0}, after), "");
    ASSERT_EQ(after.outputs.count("y"), 1u);
    const evaluator::values& y = after.outputs["y"];
    ASSERT_EQ(y.size(), 108u);
    const double expected[] = {2.0, -4.0, -0.5};
    for (size_t i = 0; i < y.size(); ++i) {
        EXPECT_NEAR(y[i], expected[i % 3], 1e-6) << "element " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Versions, FloatBatchnormDepthwiseTest, ::testing::Values(4u, 5u));

// x [1, 8, 12, 8] -> bilinear resize (half pixel) -> y [1, 16, 24, 8].
std::vector<host_op> float_resize() {
    const host_tensor x(1, "x", kFloat, {1, 8, 12, 8});
    const host_tensor y(2, "y", kFloat, {1, 16, 24, 8});
    host_op resize = brem_test::unary(BREM_ADAPTOR_OP_RESIZE_BILINEAR, "resize_1", x, y);
    resize.property({0, brem_test::property_value(BREM_ADAPTOR_DATATYPE_BOOL_8, {0})});
    resize.property({1, brem_test::property_value(BREM_ADAPTOR_DATATYPE_BOOL_8, {1})});
    return {brem_test::graph_input(x), resize, brem_test::graph_output(y)};
}

class FloatResizeDeconvTest : public refusal_test, public ::testing::WithParamInterface<uint32_t> {
protected:
    std::vector<BremAdaptor_Config_t> config() const {
        return {{BREM_ADAPTOR_CONFIG_VORN_VERSION, GetParam()}, {BREM_ADAPTOR_CONFIG_LAYER_FUSION, 1}};
    }
};

TEST_P(FloatResizeDeconvTest, Compiles) {
    ASSERT_EQ(compile(float_resize(), config()), kOk) << mLog;
    const zun_test_ixo_model read = model();
    EXPECT_TRUE(read.faults.empty()) << read.faults_text();
}

// Bilinear weights sum to one, so a constant 1.5 stays 1.5 everywhere.
TEST_P(FloatResizeDeconvTest, StagedGraphKeepsAConstant) {
    ASSERT_EQ(oracle(float_resize(), 5, config()), "");
    evaluator::result after;
    ASSERT_EQ(evaluate_staged({1.5}, after), "");
    ASSERT_EQ(after.outputs.count("y"), 1u);
    ASSERT_EQ(after.outputs["y"].size(), 3072u);
    for (const double v : after.outputs["y"]) {
        EXPECT_NEAR(v, 1.5, 1e-5);
    }
}

INSTANTIATE_TEST_SUITE_P(Versions, FloatResizeDeconvTest, ::testing::Values(4u, 5u));

// A float input x [1, 4, 4, 8] converted to INT8 b (step 0.1), resized
// (bilinear, x2) to c and read by a 3 x 1 convolution of ones (step 0.01,
// eight channels) into d; beside it x is reshaped to a float output, so the
// graph holds float and quantized data. The resize's transposed convolution
// took float weights there, whose unset scale made the quantized layer's
// accumulator scale NaN.
std::vector<host_op> quantized_resize_beside_float_data() {
    constexpr int32_t kInt8 = BREM_ADAPTOR_DATATYPE_INT_8;
    const host_tensor x(1, "x", kFloat, {1, 4, 4, 8});
    host_tensor b(2, "b", kInt8, {1, 4, 4, 8});
    b.per_tensor(0.1f, 0, 8);
    host_tensor c(3, "c", kInt8, {1, 8, 8, 8});
    c.per_tensor(0.1f, 0, 8);
    host_tensor w(4, "w", kInt8, {3, 1, 8, 1});
    w.constant(std::vector<int8_t>(24, 1)).per_tensor(0.01f, 0, 8);
    host_tensor d(5, "d", kInt8, {1, 6, 8, 1});
    d.per_tensor(0.1f, 0, 8);
    const host_tensor r(6, "r", kFloat, {1, 128});
    host_op conv(BREM_ADAPTOR_OP_CONV2D, "conv_1");
    conv.input(c).input(w).output(d);
    conv.property(brem_test::int_property(0, {1, 1}))
        .property(brem_test::int_property(1, {0, 0, 0, 0}))
        .property(brem_test::int_property(3, {1, 1}));
    return {brem_test::graph_input(x),
            brem_test::unary(BREM_ADAPTOR_OP_CONVERT, "convert_1", x, b),
            brem_test::unary(BREM_ADAPTOR_OP_RESIZE_3, "resize_1", b, c),
            conv,
            brem_test::graph_output(d),
            brem_test::unary(BREM_ADAPTOR_OP_RESHAPE, "reshape_1", x, r),
            brem_test::graph_output(r)};
}

class QuantizedResizeBesideFloatDataTest : public refusal_test {
protected:
    static std::vector<BremAdaptor_Config_t> config() {
        return {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}, {BREM_ADAPTOR_CONFIG_LAYER_FUSION, 1}};
    }
};

TEST_F(QuantizedResizeBesideFloatDataTest, Compiles) {
    ASSERT_EQ(compile(quantized_resize_beside_float_data(), config()), kOk) << mLog;
    const zun_test_ixo_model read = model();
    EXPECT_TRUE(read.faults.empty()) << read.faults_text();
}

// x = 0.5 stays 0.5 through the resize (its weights sum to one per output,
// 0.9966 once on the 0.5625 / 127 grid: 0.498 rounds to 0.5); the
// convolution adds 24 taps of 0.5 x 0.01 = 0.12, which is 0.1 on d's grid.
TEST_F(QuantizedResizeBesideFloatDataTest, StagedGraphKeepsTheNumbers) {
    ASSERT_EQ(oracle(quantized_resize_beside_float_data(), 5, config()), "");
    evaluator::result after;
    ASSERT_EQ(evaluate_staged({0.5}, after), "");
    ASSERT_EQ(after.outputs.count("d"), 1u);
    ASSERT_EQ(after.outputs["d"].size(), 48u);
    for (const double v : after.outputs["d"]) {
        EXPECT_NEAR(v, 0.1, 1e-6);
    }
}


// x [1, 4, 4, 2] -> activation -> y, all FLOAT32, with the activation's
// value at x = -1 and x = 0.5 worked by hand.
struct float_activation_row {
    uint32_t op;
    const char* name;
    double at_minus_one;
    double at_half;
};

// hard swish: x * min(max(x + 3, 0), 6) / 6.
const float_activation_row kFloatActivations[] = {
    {BREM_ADAPTOR_OP_RELU, "relu", 0.0, 0.5},
    {BREM_ADAPTOR_OP_SIGMOID, "sigmoid", 0.2689414, 0.6224593},
    {BREM_ADAPTOR_OP_TANH, "tanh", -0.7615942, 0.4621172},
    {BREM_ADAPTOR_OP_EXP, "exp", 0.3678794, 1.6487213},
    {BREM_ADAPTOR_OP_HARD_SWISH, "hard_swish", -1.0 / 3.0, 0.5 * 3.5 / 6.0},
};

std::vector<host_op> float_activation(uint32_t op) {
    const host_tensor x(1, "x", kFloat, {1, 4, 4, 2});
    const host_tensor y(2, "y", kFloat, {1, 4, 4, 2});
    return {brem_test::graph_input(x), brem_test::unary(op, "act_1", x, y), brem_test::graph_output(y)};
}

// Layer fusion turns a standalone activation into a +0 addition; on float
// data that addition used to be refused for operands of unequal grids (the
// float input's unset scale against the zero's), so no float activation
// compiled with layer fusion on.
class FloatActivationSuperAddTest : public refusal_test,
                                    public ::testing::WithParamInterface<std::tuple<size_t, uint32_t>> {
protected:
    const float_activation_row& row() const { return kFloatActivations[std::get<0>(GetParam())]; }
    std::vector<BremAdaptor_Config_t> config() const {
        return {{BREM_ADAPTOR_CONFIG_VORN_VERSION, std::get<1>(GetParam())}, {BREM_ADAPTOR_CONFIG_LAYER_FUSION, 1}};
    }
};

TEST_P(FloatActivationSuperAddTest, Compiles) {
    ASSERT_EQ(compile(float_activation(row().op), config()), kOk) << mLog;
    const zun_test_ixo_model read = model();
    EXPECT_TRUE(read.faults.empty()) << read.faults_text();
}

TEST_P(FloatActivationSuperAddTest, StagedGraphKeepsTheHostsNumbers) {
    ASSERT_EQ(oracle(float_activation(row().op), 5, config()), "");
    for (const double x : {-1.0, 0.5}) {
        evaluator::result after;
        ASSERT_EQ(evaluate_staged({x}, after), "");
        ASSERT_EQ(after.outputs.count("y"), 1u);
        ASSERT_EQ(after.outputs["y"].size(), 32u);
        const double expected = x < 0 ? row().at_minus_one : row().at_half;
        for (const double v : after.outputs["y"]) {
            EXPECT_NEAR(v, expected, 1e-5) << row().name << " at x = " << x;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(ActivationsAndVersions, FloatActivationSuperAddTest,
                         ::testing::Combine(::testing::Range<size_t>(0, std::size(kFloatActivations)),
                                            ::testing::Values(0u, 4u, 5u)));

}  // namespace
