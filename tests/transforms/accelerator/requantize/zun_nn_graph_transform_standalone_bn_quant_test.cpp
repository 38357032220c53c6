/*
 * Runs the batch normalization transform on a small fixed-point graph and checks the scales it
 * leaves around the node. Data, beta and the node's output end up on the data scale with offset 0,
 * alpha gets a power-of-two scale of its own, and a trailing QUANTIZE restores the output's former
 * record. bn_graph builds the common graph, each test changes at most one property of it before
 * the run, and input_quant reads back what the node then sees.
 */
#include "transforms/accelerator/requantize/zun_nn_graph_transform_standalone_bn_quant.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_test_graph_kit.h"
#include "tests/transforms/accelerator/zun_test_accel_kit.h"

namespace {

using transform_t = zun_nn_graph_transform_standalone_bn_quant;
using zun_test_accel::scaled;

// in (INT8, scale 0.5, offset `offset`) -> bn -> out; alpha INT8 [-2.5, 2.5]
// scale 0.02, beta INT8 scale 0.1, output INT8 scale 0.25.
zun_test_graph bn_graph(int offset) {
    // The ids 2 and 3 stay free here for the two constants added below.
    zun_test_graph g = zun_test_kit_build(
        {{"in", 0, INPUT_NODE, NOP, {{1, 2, 2, 2}, ZUN_NN_INT8, scaled(ZUN_NN_QUANT_TF8, 0.5f, offset)}},
         {"bn", 1, OP_NODE, BATCHNORM, {{1, 2, 2, 2}, ZUN_NN_INT8, scaled(ZUN_NN_QUANT_TF8, 0.25f, 0)}},
         {"out", 9, OUTPUT_NODE}},
        {{"in", "bn", "out"}});
    if (!g) {
        return g;
    }
    g.graph->graph_type() = 0;
    // At 0.02 the values 50 and -100 stand for 1 and -2. The range of 2.5 fits INT8 at 2^-5, as
    // 2.5 x 32 = 80, but not at 2^-6, where 160 exceeds 127.
    const zun_nn_quant alpha_quant = zun_test_accel::record(ZUN_NN_QUANT_TF8, 0.02f, 0, -2.5f, 2.5f);
    if (zun_test_add_constant(g, "alpha", 2, {{2}, ZUN_NN_INT8, alpha_quant}, std::vector<int8_t>{50, -100}) ==
            nullptr ||
        zun_test_add_constant(g, "beta", 3, {{2}, ZUN_NN_INT8, scaled(ZUN_NN_QUANT_TF8, 0.1f, 0)},
                              std::vector<int8_t>{1, 2}) == nullptr ||
        zun_test_connect(g, "alpha", 0, "bn", 1) != 0 || zun_test_connect(g, "beta", 0, "bn", 2) != 0) {
        // A failed step yields an empty graph, so a caller's single check covers the constants and
        // edges too.
        return zun_test_graph();
    }
    return g;
}

// Input 0 is the data, 1 alpha and 2 beta. The reference points into the graph and reflects a
// record as it stands after the run.
const zun_nn_quant& input_quant(const zun_test_graph& g, int input) {
    return g["bn"]->get_tensor(ZUN_NN_PORT_INPUT, input)->quantization();
}

// All INT8: T TF8, D INT8. alpha's range 2.5 takes 2^-5 (127 / 2.5 = 50.8,
// floor(log2) = 5). A data input with offset 0 keeps its edge.
TEST(StandaloneBnQuantTest, OperandsShareTheDataGrid) {
    zun_test_graph g = bn_graph(0);
    ASSERT_TRUE(g);
    transform_t transform(*zun_nn_factory::get());
    bool changed = false;
    ASSERT_EQ(zun_test_accel::run(transform, g, changed), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    EXPECT_EQ(g["bn"]->parents(0), (zun_nn_node_list{g["in"]}));
    EXPECT_EQ(input_quant(g, 1), scaled(ZUN_NN_QUANT_TF8, std::ldexp(1.0f, -5), 0));
    EXPECT_EQ(input_quant(g, 2), scaled(ZUN_NN_QUANT_TF8, 0.5f, 0));
    for (int input : {1, 2}) {
        EXPECT_EQ(g["bn"]->parents(input)[0]->op_type(), QUANTIZE);
    }
    // The node now writes at the data scale 0.5, so the inserted QUANTIZE has to bring the result
    // back to 0.25 for the consumer.
    EXPECT_EQ(zun_test_accel::out0(g, "bn")->quantization(), scaled(ZUN_NN_QUANT_TF8, 0.5f, 0));
    const zun_nn_node_list after = g["bn"]->children(0);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0]->name(), "bnrequant_after");
    EXPECT_EQ(after[0]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->quantization(), scaled(ZUN_NN_QUANT_TF8, 0.25f, 0));
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

TEST(StandaloneBnQuantTest, DataOffsetIsRequantizedAway) {
    zun_test_graph g = bn_graph(3);
    ASSERT_TRUE(g);
    transform_t transform(*zun_nn_factory::get());
    bool changed = false;
    ASSERT_EQ(zun_test_accel::run(transform, g, changed), ZUN_NN_SUCCESS);
    EXPECT_EQ(g["bn"]->parents(0)[0]->op_type(), QUANTIZE);
    // The scale stays 0.5 and the offset 3 goes to 0, so the added QUANTIZE changes just the
    // offset.
    EXPECT_EQ(input_quant(g, 0), scaled(ZUN_NN_QUANT_TF8, 0.5f, 0));
}

TEST(StandaloneBnQuantTest, UnquantizedOperandGivesFive) {
    zun_test_graph g = bn_graph(0);
    ASSERT_TRUE(g);
    g["beta"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->quantization() = zun_nn_quant();
    transform_t transform(*zun_nn_factory::get());
    // Alpha is still valid here, so the comparison also shows that it is not requantized before
    // beta is refused.
    const std::string before = zun_test_snapshot(*g.graph);
    bool changed = false;
    EXPECT_EQ(zun_test_accel::run(transform, g, changed), ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

TEST(StandaloneBnQuantTest, FloatGraphIsLeftAloneAndNames) {
    zun_test_graph g = bn_graph(0);
    ASSERT_TRUE(g);
    g.graph->graph_type() = 1;
    transform_t transform(*zun_nn_factory::get());
    EXPECT_TRUE(zun_test_accel::leaves_alone(transform, g));
    EXPECT_EQ(transform.name(), "bn_requant");
    EXPECT_EQ(transform.info(), "adding quantize node to batch norm nodes");
}

}  // namespace
