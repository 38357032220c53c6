// A UINT8 PReLU whose output is both a graph output and the input of a
// batch norm with mean and variance, its four parameters UINT8 with one grid
// per channel, through the C API: the network compiles, its model binary
// reads back cleanly, and after the graph stages the batch norm still
// divides by the square root of the variance and subtracts the mean.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_tensor.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"
#include "tests/common/zun_test_graph_evaluator.h"

namespace {

using brem_test::dims_t;
using brem_test::host_op;
using brem_test::host_tensor;
using brem_test::networks::refusal_test;
using evaluator = zun_test_graph_evaluator;

constexpr int32_t kUint8 = BREM_ADAPTOR_DATATYPE_UINT_8;

// x [1, 8, 8, 4] -> PReLU (slopes -0.03, -0.02, -0.01, 0) -> mid (output)
// -> BATCHNORM -> y (output). Activations on the grid 0.05 with offset -128;
// the slopes on 0.01; the batch norm's parameters on 0.01, 0.02, 0.03, 0.01
// by channel, stored + offset -128:
//   scale -0.01, -0.04, -0.03, 0     bias -0.03, -0.04, -0.03, 0
//   mean   0.01, -0.04, -0.03, 0     variance 0.01, 0.04, 0.09, 0.04
std::vector<host_op> prelu_then_batchnorm() {
    const dims_t dims{1, 8, 8, 4};
    auto activation = [&](uint32_t id, const std::string& name) {
        host_tensor t(id, name, kUint8, dims);
        t.per_tensor(0.05f, -128, 8);
        return t;
    };
    host_tensor slope(2, "slope", kUint8, {1, 1, 1, 4});
    slope.constant(std::vector<uint8_t>{125, 126, 127, 128}).per_tensor(0.01f, -128, 8);
    const host_tensor x = activation(1, "x");
    const host_tensor mid = activation(3, "mid");
    const host_tensor y = activation(8, "y");
    host_op prelu(BREM_ADAPTOR_OP_PRELU, "prelu");
    prelu.input(x).input(slope).output(mid);
    host_op bn(BREM_ADAPTOR_OP_BATCHNORM, "bn");
    bn.input(mid);
    const std::vector<BremAdaptor_ScaleOffset_t> grids{{0.01f, -128, 8}, {0.02f, -128, 8}, {0.03f, -128, 8},
                                                       {0.01f, -128, 8}};
    const std::vector<std::vector<uint8_t>> params{
        {127, 126, 127, 128}, {125, 126, 127, 128}, {129, 126, 127, 128}, {129, 130, 131, 132}};
    const char* names[] = {"bn_scale", "bn_bias", "bn_mean", "bn_var"};
    for (size_t i = 0; i < params.size(); ++i) {
        host_tensor t(static_cast<uint32_t>(4 + i), names[i], kUint8, {4});
        t.constant(params[i]).per_channel(0, grids);
        bn.input(t);
    }
    bn.output(y);
    return {brem_test::graph_input(x), prelu, bn, brem_test::graph_output(mid), brem_test::graph_output(y)};
}

class BatchnormGridsTest : public refusal_test {};

TEST_F(BatchnormGridsTest, Compiles) { expect_compiles(prelu_then_batchnorm()); }

TEST_F(BatchnormGridsTest, GraphStagesKeepTheNumbers) { EXPECT_EQ(oracle(prelu_then_batchnorm(), 81), ""); }

// x = 5.7 everywhere: the PReLU passes it, and channel c of y is
// scale (5.7 - mean) / sqrt(variance) + bias:
//   -0.01 x 5.69 / 0.1 - 0.03 = -0.599   -> -0.6 on the grid
//   -0.04 x 5.74 / 0.2 - 0.04 = -1.188   -> -1.2
//   -0.03 x 5.73 / 0.3 - 0.03 = -0.603   -> -0.6
//    0                                   ->  0
// (without mean and variance channel 0 would give -0.087, -0.1 on the grid).
TEST_F(BatchnormGridsTest, StagedGraphDividesByTheVariance) {
    ASSERT_EQ(oracle(prelu_then_batchnorm(), 81), "");
    evaluator::result after;
    ASSERT_EQ(evaluate_staged({5.7}, after), "");
    ASSERT_EQ(after.outputs.count("mid"), 1u);
    ASSERT_EQ(after.outputs.count("y"), 1u);
    const evaluator::values& mid = after.outputs["mid"];
    const evaluator::values& y = after.outputs["y"];
    ASSERT_EQ(mid.size(), 256u);
    ASSERT_EQ(y.size(), 256u);
    const double expected[] = {-0.6, -1.2, -0.6, 0.0};
    for (size_t i = 0; i < y.size(); ++i) {
        EXPECT_NEAR(mid[i], 5.7, 1e-6) << "element " << i;
        EXPECT_NEAR(y[i], expected[i % 4], 1e-6) << "element " << i << ", channel " << i % 4;
    }
}

}  // namespace
