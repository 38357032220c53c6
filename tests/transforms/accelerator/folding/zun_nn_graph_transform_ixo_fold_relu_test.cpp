#include "transforms/accelerator/folding/zun_nn_graph_transform_ixo_fold_relu.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "ir/nodes/properties/zun_nn_conv_properties.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_status.h"
#include "tests/transforms/accelerator/folding/zun_test_super_folds.h"
#include "tests/transforms/accelerator/zun_test_accel_kit.h"

namespace {

using transform_t = zun_nn_graph_transform_ixo_fold_relu;

// in -> sn(CONV2D, out: [-3, 5] INT8: -3.01 .. 4.99 at 8 / 255, offset 32)
// -> relu(out: `relu`, INT16) -> out
zun_test_graph conv_relu(const zun_nn_quant& relu) {
    zun_test_super_desc desc;
    desc.op = CONV2D;
    zun_test_graph g = zun_test_super_graph(desc);
    if (!g) {
        return g;
    }
    zun_test_out(g, "sn")->quantization() = zun_nn_quant(ZUN_NN_QUANT_TF8, -3.0f, 5.0f, true, 32, 8.0f / 255, false);
    if (zun_test_follow_sn(g, "relu", 4, RELU, {{1, 2, 4, 4}, ZUN_NN_INT16, relu}) == nullptr) {
        return zun_test_graph();
    }
    return g;
}

TEST(FoldReluTest, ConvolutionTakesTheRelu) {
    // [0, 5] at 5 / 255: inside the convolution's range, on a step not
    // coarser than its 8 / 255.
    const zun_nn_quant relu(ZUN_NN_QUANT_TF8, 0.0f, 5.0f, true, 128, 5.0f / 255, false);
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

// The integer the graph stores for a convolution result `real` (0 or
// above, which the RELU passes), worked from the records: the convolution's
// output quantizes it, then the RELU's where the RELU is still there.
int stored_for(const zun_test_graph& g, float real) { return zun_test_accel::stored_through(g, real, {"sn", "relu"}); }

struct grid_row {
    std::string name;
    zun_nn_quant conv;   // the convolution's own output
    float real;
    int stored;          // what the chain stores, before and after
    bool folds;
};
void PrintTo(const grid_row& row, std::ostream* os) { *os << row.name; }

class FoldReluGridTest : public ::testing::TestWithParam<grid_row> {};

// Folded, the convolution writes the RELU's record directly and its own
// saturation and rounding are gone: the fold holds only where neither could
// bite.
TEST_P(FoldReluGridTest, KeepsTheConvolutionsOwnGrid) {
    const grid_row& row = GetParam();
    const zun_nn_quant relu(ZUN_NN_QUANT_TF16, 0.0f, 5.0f, true, 0, 5.0f / 65535, false);
    zun_test_graph g = conv_relu(relu);
    ASSERT_TRUE(g);
    zun_test_out(g, "sn")->quantization() = row.conv;
    EXPECT_EQ(stored_for(g, row.real), row.stored);
    transform_t transform(*zun_nn_factory::get());
    bool changed = false;
    ASSERT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_SUCCESS);
    EXPECT_EQ(changed, row.folds);
    EXPECT_EQ(g.graph->get_node_by_name("relu") == nullptr, row.folds);
    EXPECT_EQ(stored_for(g, row.real), row.stored);
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// The RELU's record (offset 0) holds -2.5 .. 2.5 at 5 / 65535 = 1 / 13107.
// 1.01 at 8 / 255 (offset 32) is 32 steps, 1.003922: 13158; the RELU's grid alone gives
// 1.01 x 13107 = 13238. INT8 at the RELU's own step holds only 127 steps:
// 1.01 becomes 127. INT32 at that step holds all of it: 13238 either way.
INSTANTIATE_TEST_SUITE_P(
    Grids, FoldReluGridTest,
    ::testing::Values(grid_row{"coarser_convolution_step", zun_nn_quant(ZUN_NN_QUANT_TF8, -3.0f, 5.0f, true, 32,
                                                                        8.0f / 255, false),
                               1.01f, 13158, false},
                      grid_row{"narrower_convolution_range",
                               zun_nn_quant(ZUN_NN_QUANT_TF8, 5.0f / 65535, 0, true, false), 1.01f, 127, false},
                      grid_row{"same_step_wider_range",
                               zun_nn_quant(ZUN_NN_QUANT_TF32, 5.0f / 65535, 0, true, false), 1.01f, 13238, true}),
    [](const ::testing::TestParamInfo<grid_row>& info) { return info.param.name; });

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

// The convolution's INT8 record at 0.25, offset -78, holds -51.5 .. 12.25;
// the RELU's at 0.125, offset -27, holds -19.375 .. 12.5. A result of 12.5
// saturates to 12.25 first and the RELU stores 12.25 / 0.125 + 27 = 125;
// folded it would store 12.5 / 0.125 + 27 = 127, two of the RELU's steps
// away: the pair stays.
TEST(FoldReluTest, SaturationWithinOneFinalStepOnly) {
    zun_test_graph g = conv_relu(zun_test_accel::scaled(ZUN_NN_QUANT_TF8, 0.125f, -27));
    ASSERT_TRUE(g);
    zun_test_out(g, "sn")->quantization() = zun_test_accel::scaled(ZUN_NN_QUANT_TF8, 0.25f, -78);
    EXPECT_EQ(stored_for(g, 12.5f), 125);
    transform_t transform(*zun_nn_factory::get());
    bool changed = false;
    ASSERT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_SUCCESS);
    EXPECT_FALSE(changed);
    EXPECT_EQ(stored_for(g, 12.5f), 125);
}

}  // namespace
