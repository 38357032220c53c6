#include "transforms/accelerator/folding/zun_nn_graph_transform_ixo_fold_quant_into_act.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_status.h"
#include "tests/transforms/accelerator/folding/zun_test_super_folds.h"

namespace {

using transform_t = zun_nn_graph_transform_ixo_fold_quant_into_act;

// in -> act -> q(QUANTIZE, out: INT16 scale 0.01) -> out
zun_test_graph act_quantize(zun_nn_op_type act, int graph_type) {
    zun_test_graph g = zun_test_kit_build(
        {{"in", 0, INPUT_NODE, NOP, {{1, 8}, ZUN_NN_INT8, zun_test_tf8(0.5f)}},
         {"act", 1, OP_NODE, act, {{1, 8}, ZUN_NN_INT8, zun_test_tf8(0.5f)}},
         {"q", 2, OP_NODE, QUANTIZE, {{1, 8}, ZUN_NN_INT16, zun_nn_quant(ZUN_NN_QUANT_TF16, 0.01f, 0, true, true)}},
         {"out", 3, OUTPUT_NODE}},
        {{"in", "act", "q", "out"}});
    if (g) {
        g.graph->graph_type() = graph_type;
    }
    return g;
}

class FoldQuantIntoActTest : public ::testing::TestWithParam<zun_nn_op_type> {};

TEST_P(FoldQuantIntoActTest, ActivationWritesTheQuantizedTensor) {
    zun_test_graph g = act_quantize(GetParam(), 0);
    ASSERT_TRUE(g);
    const zun_nn_tensor* quantized = zun_test_out(g, "q");
    transform_t transform(*zun_nn_factory::get());
    bool changed = false;
    ASSERT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    EXPECT_EQ(g.graph->get_node_by_name("q"), nullptr);
    EXPECT_EQ(zun_test_out(g, "act"), quantized);
    EXPECT_EQ(quantized->get_data_type(), ZUN_NN_INT16);
    EXPECT_EQ(zun_test_edges(*g.graph), (std::vector<std::string>{"in:0->act:0", "act:0->out:0"}));
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

INSTANTIATE_TEST_SUITE_P(Activations, FoldQuantIntoActTest, ::testing::Values(RELU, CLIP, SIGMOID));

TEST(FoldQuantIntoActOtherTest, FloatGraphIsLeftAlone) {
    zun_test_graph g = act_quantize(RELU, 1);
    ASSERT_TRUE(g);
    transform_t transform(*zun_nn_factory::get());
    zun_test_expect_no_change(transform, *g.graph);
}

TEST(FoldQuantIntoActOtherTest, MatchWithoutQuantizeGivesFive) {
    zun_test_graph g = act_quantize(RELU, 0);
    ASSERT_TRUE(g);
    transform_t transform(*zun_nn_factory::get());
    zun_nn_sub_graph match;
    match.add(g["in"]);
    match.add(g["act"]);
    EXPECT_EQ(transform.transform_subgraph(match, *g.graph), ZUN_NN_ERR_INVALID);
}

}  // namespace
