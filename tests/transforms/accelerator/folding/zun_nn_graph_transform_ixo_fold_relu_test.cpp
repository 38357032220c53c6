#include "transforms/accelerator/folding/zun_nn_graph_transform_ixo_fold_relu.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "ir/nodes/properties/zun_nn_conv_properties.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_status.h"
#include "tests/transforms/accelerator/folding/zun_test_super_folds.h"

namespace {

using transform_t = zun_nn_graph_transform_ixo_fold_relu;

// in -> sn(CONV2D, out: [-3, 5] INT8) -> relu(out: `relu`, INT16) -> out
zun_test_graph conv_relu(const zun_nn_quant& relu) {
    zun_test_super_desc desc;
    desc.op = CONV2D;
    zun_test_graph g = zun_test_super_graph(desc);
    if (!g) {
        return g;
    }
    zun_test_out(g, "sn")->quantization() = zun_nn_quant(ZUN_NN_QUANT_TF8, -3.0f, 5.0f, true, 0, 8.0f / 255, false);
    if (zun_test_follow_sn(g, "relu", 4, RELU, {{1, 2, 4, 4}, ZUN_NN_INT16, relu}) == nullptr) {
        return zun_test_graph();
    }
    return g;
}

TEST(FoldReluTest, ConvolutionTakesTheRelu) {
    const zun_nn_quant relu(ZUN_NN_QUANT_TF16, 0.0f, 5.0f, true, 0, 5.0f / 65535, false);
    zun_test_graph g = conv_relu(relu);
    ASSERT_TRUE(g);
    transform_t transform(*zun_nn_factory::get());
    bool changed = false;
    ASSERT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    EXPECT_EQ(g.graph->get_node_by_name("relu"), nullptr);
    EXPECT_EQ(zun_test_record<zun_nn_conv_properties>(g, "sn")->fused_activation(), ZUN_NN_ACT_RELU);
    const zun_nn_tensor* output = zun_test_out(g, "sn");
    EXPECT_EQ(output->quantization(), relu);
    EXPECT_EQ(output->name(), "relu:0");
    EXPECT_EQ(output->get_data_type(), ZUN_NN_INT8);  // the convolution's own
    EXPECT_EQ(zun_test_edges(*g.graph), (std::vector<std::string>{"in:0->sn:0", "w:0->sn:1", "sn:0->out:0"}));
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// [0, fmax of the convolution's output] on its grid: scale 5 / 255, offset
// 128.
TEST(FoldReluTest, ReluWithoutRangeTakesTheConvolutionsUpperEnd) {
    zun_nn_quant relu;
    relu.encoding.fmax = std::numeric_limits<float>::quiet_NaN();
    zun_test_graph g = conv_relu(relu);
    ASSERT_TRUE(g);
    transform_t transform(*zun_nn_factory::get());
    bool changed = false;
    ASSERT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_SUCCESS);
    const zun_nn_quant& folded = zun_test_out(g, "sn")->quantization();
    EXPECT_EQ(folded, zun_nn_quant(ZUN_NN_QUANT_TF8, 0.0f, 5.0f, true, false));
    EXPECT_EQ(folded.encoding.offset, 128);
    EXPECT_FLOAT_EQ(folded.encoding.fmax, 5.0f);
}

TEST(FoldReluTest, NoMatchLeavesGraph) {
    zun_test_super_desc desc;
    desc.op = CONV2D;
    zun_test_graph g = zun_test_super_graph(desc);
    ASSERT_TRUE(g);
    ASSERT_NE(zun_test_follow_sn(g, "s", 4, SIGMOID, {{1, 2, 4, 4}, ZUN_NN_INT8}), nullptr);
    transform_t transform(*zun_nn_factory::get());
    zun_test_expect_no_change(transform, *g.graph);
}

// A convolution that already clamps to [0, 6] keeps doing so: an output of
// 8 leaves RELU6 as 6 and the RELU after it as 6, while a record saying RELU
// would give 8. RELU after RELU changes nothing and folds.
TEST(FoldReluTest, ConvolutionWithAnotherActivationKeepsIt) {
    const struct {
        zun_nn_fused_activation fused;
        bool folds;
    } rows[] = {{ZUN_NN_ACT_RELU6, false}, {ZUN_NN_ACT_SIGMOID, false}, {ZUN_NN_ACT_RELU, true}};
    for (const auto& row : rows) {
        zun_test_graph g = conv_relu(zun_nn_quant(ZUN_NN_QUANT_TF8, 0.0f, 5.0f, true, false));
        ASSERT_TRUE(g);
        zun_test_record<zun_nn_conv_properties>(g, "sn")->fused_activation() = row.fused;
        transform_t transform(*zun_nn_factory::get());
        if (!row.folds) {
            zun_test_expect_no_change(transform, *g.graph);
            continue;
        }
        bool changed = false;
        ASSERT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_SUCCESS);
        EXPECT_TRUE(changed);
        EXPECT_EQ(g.graph->get_node_by_name("relu"), nullptr);
        EXPECT_EQ(zun_test_record<zun_nn_conv_properties>(g, "sn")->fused_activation(), ZUN_NN_ACT_RELU);
    }
}

TEST(FoldReluTest, WrongNodesGiveFive) {
    zun_test_graph g = conv_relu(zun_nn_quant(ZUN_NN_QUANT_TF8, 0.0f, 5.0f, true, false));
    ASSERT_TRUE(g);
    transform_t transform(*zun_nn_factory::get());
    zun_nn_sub_graph reversed;
    reversed.add(g["relu"]);
    reversed.add(g["sn"]);
    EXPECT_EQ(transform.transform_subgraph(reversed, *g.graph), ZUN_NN_ERR_INVALID);
    EXPECT_NE(g.graph->get_node_by_name("relu"), nullptr);
}

}  // namespace
