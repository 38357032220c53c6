// Float layers the accelerator stages make of other ops, through the C API
// at versions 4 and 5 with layer fusion on: a FLOAT32 batch norm with a
// negative scale becomes a depthwise layer of ones, a FLOAT32 bilinear
// resize a transposed convolution. Their zero biases used to be INT32
// accumulators under the float input's unset scale, which read as NaN; a
// float layer's zero bias is float.

#include <gtest/gtest.h>

#include <cstdint>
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

}  // namespace
