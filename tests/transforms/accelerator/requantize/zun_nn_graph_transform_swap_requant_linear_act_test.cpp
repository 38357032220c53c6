#include "transforms/accelerator/requantize/zun_nn_graph_transform_swap_requant_linear_act.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_graph_kit.h"
#include "tests/transforms/accelerator/zun_test_accel_kit.h"

namespace {

using transform_t = zun_nn_graph_transform_swap_requant_linear_act;

zun_test_tensor_desc int8_desc(bool is_signed) {
    return {{1, 4}, is_signed ? ZUN_NN_INT8 : ZUN_NN_UINT8,
            zun_test_accel::scaled(ZUN_NN_QUANT_TF8, 0.5f, 0, is_signed)};
}

// in(sign) -> q QUANTIZE -> a (op) -> out
std::vector<zun_test_kit_node> branch(const std::string& suffix, int32_t id, bool is_signed, zun_nn_op_type op) {
    return {{"in" + suffix, id, INPUT_NODE, NOP, int8_desc(is_signed)},
            {"q" + suffix, id + 1, OP_NODE, QUANTIZE, int8_desc(true)},
            {"a" + suffix, id + 2, OP_NODE, op, int8_desc(true)},
            {"out" + suffix, id + 3, OUTPUT_NODE}};
}

TEST(SwapRequantLinearActTest, SignedRequantMovesBehindTheActivation) {
    for (zun_nn_op_type op : {RELU, CLIP}) {
        zun_test_graph g = zun_test_kit_build(branch("", 0, true, op), {{"in", "q", "a", "out"}});
        ASSERT_TRUE(g);
        transform_t transform(*zun_nn_factory::get());
        bool changed = false;
        ASSERT_EQ(zun_test_accel::run(transform, g, changed), ZUN_NN_SUCCESS);
        EXPECT_TRUE(changed);
        EXPECT_EQ(g["a"]->parents(0), (zun_nn_node_list{g["in"]}));
        EXPECT_EQ(g["q"]->parents(0), (zun_nn_node_list{g["a"]}));
        EXPECT_EQ(g["q"]->children(0), (zun_nn_node_list{g["out"]}));
        EXPECT_EQ(zun_test_edges(*g.graph).size(), 3u);
        EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
    }
}

// A QUANTIZE with a second consumer is not a match.
TEST(SwapRequantLinearActTest, SharedRequantStays) {
    std::vector<zun_test_kit_node> nodes = branch("", 0, true, RELU);
    nodes.push_back({"other", 10, OUTPUT_NODE});
    zun_test_graph g = zun_test_kit_build(nodes, {{"in", "q", "a", "out"}, {"q", "other"}});
    ASSERT_TRUE(g);
    transform_t transform(*zun_nn_factory::get());
    EXPECT_TRUE(zun_test_accel::leaves_alone(transform, g));
}

// The unsigned match stays in place; the scan goes on to the signed one.
TEST(SwapRequantLinearActTest, UnsignedMatchIsSkippedAndTheNextSwapped) {
    std::vector<zun_test_kit_node> nodes = branch("1", 0, false, RELU);
    const std::vector<zun_test_kit_node> second = branch("2", 10, true, RELU);
    nodes.insert(nodes.end(), second.begin(), second.end());
    zun_test_graph g = zun_test_kit_build(nodes, {{"in1", "q1", "a1", "out1"}, {"in2", "q2", "a2", "out2"}});
    ASSERT_TRUE(g);
    transform_t transform(*zun_nn_factory::get());
    bool changed = false;
    ASSERT_EQ(zun_test_accel::run(transform, g, changed), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    EXPECT_EQ(g["a1"]->parents(0), (zun_nn_node_list{g["q1"]}));
    EXPECT_EQ(g["a2"]->parents(0), (zun_nn_node_list{g["in2"]}));
    EXPECT_EQ(g["q2"]->parents(0), (zun_nn_node_list{g["a2"]}));
    EXPECT_EQ(g["q2"]->children(0), (zun_nn_node_list{g["out2"]}));
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

TEST(SwapRequantLinearActTest, NamesAndInfo) {
    transform_t transform(*zun_nn_factory::get());
    EXPECT_EQ(transform.name(), "swap_requant_linear_act");
    EXPECT_EQ(transform.info(), "swap requant and linear activation");
}

}  // namespace
