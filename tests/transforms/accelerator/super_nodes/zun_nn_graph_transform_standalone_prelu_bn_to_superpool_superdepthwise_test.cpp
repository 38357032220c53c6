#include "transforms/accelerator/super_nodes/zun_nn_graph_transform_standalone_prelu_bn_to_superpool_superdepthwise.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_postprocess_properties.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_graph_kit.h"
#include "tests/common/zun_test_helper_nodes.h"
#include "tests/common/zun_test_options_compiler.h"
#include "tests/common/zun_test_tensors.h"
#include "tests/transforms/accelerator/zun_test_accel_kit.h"
#include "transforms/accelerator/post_process/zun_nn_graph_transform_supernode_scale_shift.h"

namespace {

using transform_t = zun_nn_graph_transform_standalone_prelu_bn_to_superpool_superdepthwise;

struct standalone_row {
    std::string name;
    uint32_t version;
    zun_nn_op_type op;  // BATCHNORM (scale on input 1, offset on 2) or PRELU (slope on 1)
    zun_nn_tensor_shape data;
    zun_nn_data_type type;
    std::vector<float> scales;
    std::string inserted;  // the suffix of the node put in front, "" for none
};
void PrintTo(const standalone_row& row, std::ostream* os) { *os << row.name; }

// in -> n (op) -> out, its constants of one value per channel; in and n's
// output on the grids of `in_scale` and `out_scale`, a batch norm's offsets
// all `beta`.
zun_test_graph standalone(const standalone_row& row, float in_scale = 0.1f, float out_scale = 0.1f,
                          float beta = 0.5f) {
    const zun_test_tensor_desc in_desc{row.data, row.type, zun_test_accel::scaled(ZUN_NN_QUANT_TF8, in_scale, 0)};
    const zun_test_tensor_desc desc{row.data, row.type, zun_test_accel::scaled(ZUN_NN_QUANT_TF8, out_scale, 0)};
    zun_test_graph g = zun_test_kit_build(
        {{"in", 0, INPUT_NODE, NOP, in_desc}, {"n", 4, OP_NODE, row.op, desc}, {"out", 9, OUTPUT_NODE}},
        {{"in", "n", "out"}});
    const zun_nn_tensor_shape one_per_value = {static_cast<int32_t>(row.scales.size())};
    if (!g || zun_test_add_constant(g, "alpha", 5, {one_per_value}, row.scales) == nullptr ||
        zun_test_connect(g, "alpha", 0, "n", 1) != 0) {
        return zun_test_graph();
    }
    if (row.op == BATCHNORM && (zun_test_add_constant(g, "beta", 6, {one_per_value},
                                                      std::vector<float>(row.scales.size(), beta)) == nullptr ||
                                zun_test_connect(g, "beta", 0, "n", 2) != 0)) {
        return zun_test_graph();
    }
    g.graph->graph_type() = 0;
    if (row.op == BATCHNORM) {
        // Data (op port 0) and output (op port 5) in the tensors' own order.
        std::vector<int32_t> identity;
        for (int32_t d = 0; d < static_cast<int32_t>(row.data.size()); ++d) {
            identity.push_back(d);
        }
        g["n"]->set_shape_annotation(0, zun_test::annotation(identity));
        g["n"]->set_shape_annotation(5, zun_test::annotation(identity));
    }
    return g;
}

class PreluBnToSuperpoolTest : public ::testing::TestWithParam<standalone_row> {
protected:
    PreluBnToSuperpoolTest() { transform_.set_compiler_internal(&compiler_); }
    zun_test_options_compiler compiler_;
    transform_t transform_{*zun_nn_factory::get()};
};

TEST_P(PreluBnToSuperpoolTest, PutsAnIdentitySuperOpInFront) {
    const standalone_row& row = GetParam();
    compiler_.set_internal_value(IXO_CONFIG_VORN_VERSION, row.version);
    zun_test_graph g = standalone(row);
    ASSERT_TRUE(g);
    if (row.version == 3) {
        EXPECT_TRUE(zun_test_accel::leaves_alone(transform_, g));
        return;
    }
    bool changed = false;
    const std::string text = zun_test::log_at(5, [&] { EXPECT_EQ(zun_test_run_transform(transform_, *g.graph, changed), ZUN_NN_SUCCESS); });
    if (row.inserted.empty()) {
        EXPECT_TRUE(zun_test::has_text(text, "Unsupported dimensions for standalone BN/PreLU")) << text;
        EXPECT_NE(g["n"], nullptr);
        EXPECT_EQ(g["n"]->parents(0), (zun_nn_node_list{g["in"]}));
        return;
    }
    EXPECT_TRUE(changed) << text;
    // Nodes made or removed by the pass are looked up in the graph itself.
    zun_nn_node* front = g.graph->get_node_by_name("n" + row.inserted);
    ASSERT_NE(front, nullptr);
    EXPECT_EQ(front->op_type(), row.inserted == "_maxpool_before" ? FUSED_MAXPOOL : FUSED_CONVOLUTION);
    EXPECT_EQ(front->id(), 4);
    // The folds made the standalone node the inserted node's post-processing.
    EXPECT_EQ(g.graph->get_node_by_name("n"), nullptr);
    EXPECT_EQ(front->parents(0), (zun_nn_node_list{g["in"]}));
    EXPECT_EQ(front->children(0), (zun_nn_node_list{g["out"]}));
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PreluBnToSuperpoolTest,
    ::testing::Values(
        standalone_row{"version_3_nothing", 3, BATCHNORM, {1, 4, 2, 2}, ZUN_NN_INT8, {1, -1, 1, 1}, ""},
        standalone_row{"version_0_pool", 0, BATCHNORM, {1, 4, 2, 2}, ZUN_NN_INT8, {1, -1, 1, 1}, "_maxpool_before"},
        standalone_row{"int32_input_pool", 4, BATCHNORM, {1, 4, 2, 2}, ZUN_NN_INT32, {1, -1, 1, 1},
                       "_maxpool_before"},
        standalone_row{"non_negative_pool", 4, BATCHNORM, {1, 4, 2, 2}, ZUN_NN_INT8, {1, 0, 2, 1}, "_maxpool_before"},
        standalone_row{"negative_depthwise", 4, BATCHNORM, {1, 4, 2, 2}, ZUN_NN_INT8, {1, -1, 2, 1},
                       "_depthwise_before"},
        standalone_row{"prelu_pool", 4, PRELU, {1, 4, 2, 2}, ZUN_NN_INT8, {0.25f}, "_maxpool_before"},
        standalone_row{"rank_2", 4, PRELU, {1, 4}, ZUN_NN_INT8, {0.25f}, ""},
        standalone_row{"rank_5", 4, PRELU, {1, 4, 2, 2, 2}, ZUN_NN_INT8, {0.25f}, ""},
        standalone_row{"batch_2", 4, BATCHNORM, {2, 4, 2, 2}, ZUN_NN_INT8, {1, 1, 1, 1}, ""}),
    [](const ::testing::TestParamInfo<standalone_row>& info) { return info.param.name; });

// A host graph (channels last by default) whose batch norm runs on [1, 4,
// 2, 1] with its channels at dimension 1 (identity annotation, as after the
// 2-D batch norm is widened): the pool or depthwise convolution in front
// reads the batch norm's annotation, so its 4 channels meet the batch norm's
// 4 scales and the fold goes through (the graph's default would read the
// trailing 1).
TEST(PreluBnToSuperpoolRunTest, TheIdentityLayerReadsTheBatchNormsAnnotation) {
    const struct {
        std::vector<float> scales;
        const char* inserted;
    } rows[] = {{{1, 0, 2, 1}, "n_maxpool_before"}, {{1, -1, 2, 1}, "n_depthwise_before"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.inserted);
        zun_test_options_compiler compiler;
        compiler.set_internal_value(IXO_CONFIG_VORN_VERSION, 4);
        transform_t transform(*zun_nn_factory::get());
        transform.set_compiler_internal(&compiler);
        zun_test_graph g = standalone({"host_channels_first", 4, BATCHNORM, {1, 4, 2, 1}, ZUN_NN_INT8, row.scales, ""});
        ASSERT_TRUE(g);
        g.graph->graph_source() = ZUN_NN_GRAPH_SOURCE_HOST;
        bool changed = false;
        const std::string text = zun_test::log_at(
            5, [&] { EXPECT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_SUCCESS); });
        const zun_nn_node* front = g.graph->get_node_by_name(row.inserted);
        ASSERT_NE(front, nullptr) << text;
        EXPECT_EQ(front->children(0), (zun_nn_node_list{g["out"]})) << text;
        EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
    }
}

// Batch norm y = -0.03 x - 0.03 on INT8 data of the grid 0.05, converted,
// then its post-process made integer. With the scale 0.03 a max pool would
// count the bias in whole input steps (-0.6 -> -1, 0.4 steps off, more than
// the depthwise convolution's 2^-(k+1)): it takes the depthwise convolution
// as well, its multiplier +31457. The depthwise convolution's unit
// weight becomes 2^k at scale 2^-k, k the largest up to 6 that leaves the
// output requantization (accumulator step 0.05 x 2^-k over the output
// scale, 16-bit mantissa, shift at most 20) a mantissa of at least 2^15:
// 0.05 / out x 2^(20-k) >= 2^15. The bias -0.03 then counts steps of
// 0.05 x 2^-k: -0.03 / 0.05 x 2^k rounded; the multiplier stays -0.03,
// round(-0.03 x 2^20) = -31457 at shift 20. With k = 0 the bias is -0.6
// input steps rounded to -1, off by 0.02 = 1/80 of the output step 1.6.
// At version 0 (software layers only) a max pool would lose the bias alike:
// the depthwise convolution takes it there too.
struct unit_weight_row {
    const char* name;
    float scale;  // the batch norm's
    float out_scale;
    int8_t weight;  // 2^k
    int32_t offset;
    int32_t mantissa;
    uint32_t version = 4;  // the accelerator's
};
void PrintTo(const unit_weight_row& row, std::ostream* os) { *os << row.name; }

class StandaloneBnUnitWeightTest : public ::testing::TestWithParam<unit_weight_row> {};

TEST_P(StandaloneBnUnitWeightTest, TheBiasKeepsAFractionOfAnInputStep) {
    const unit_weight_row& row = GetParam();
    zun_test_options_compiler compiler;
    compiler.set_internal_value(IXO_CONFIG_VORN_VERSION, row.version);
    transform_t transform(*zun_nn_factory::get());
    transform.set_compiler_internal(&compiler);
    zun_test_graph g = standalone({"bn", row.version, BATCHNORM, {1, 1, 2, 2}, ZUN_NN_INT8, {row.scale}, ""}, 0.05f,
                                  row.out_scale, -0.03f);
    ASSERT_TRUE(g);
    bool changed = false;
    ASSERT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_SUCCESS);
    zun_nn_node* conv = g.graph->get_node_by_name("n_depthwise_before");
    ASSERT_NE(conv, nullptr);
    const float step = 1.0f / static_cast<float>(row.weight);
    const zun_nn_tensor* weight = zun_nn_helper::get_weight_tensor(*conv);
    ASSERT_NE(weight, nullptr);
    EXPECT_EQ(zun_test::read_raw<int8_t>(*weight), std::vector<int8_t>{row.weight});
    EXPECT_EQ(weight->quantization(), zun_nn_quant(ZUN_NN_QUANT_TF8, step, 0, true, true));
    const zun_nn_tensor* bias = zun_nn_helper::get_bias_tensor(*conv);
    ASSERT_NE(bias, nullptr);
    EXPECT_EQ(bias->quantization(), zun_nn_quant(ZUN_NN_QUANT_TF32, 0.05f * step, 0, true, false));

    zun_nn_graph_transform_supernode_scale_shift scale_shift(*zun_nn_factory::get());
    ASSERT_EQ(zun_test_run_transform(scale_shift, *g.graph, changed), ZUN_NN_SUCCESS);
    const zun_nn_tensor* pp = zun_nn_helper::get_pp_tensor(*conv);
    ASSERT_NE(pp, nullptr);
    EXPECT_EQ(zun_test::read_raw<int32_t>(*pp), (std::vector<int32_t>{row.offset, row.mantissa}));
    const auto* record = dynamic_cast<const zun_nn_postprocess_properties*>(conv->properties());
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->get_batch_norm_shift(), 20);
    EXPECT_EQ(record->get_post_bn_accum_scale(), 0.05f * step);
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

INSTANTIATE_TEST_SUITE_P(Rows, StandaloneBnUnitWeightTest,
                         ::testing::Values(unit_weight_row{"finer_output_k6", -0.03f, 0.025f, 64, -38, -31457},
                                           unit_weight_row{"same_grid_k5", -0.03f, 0.05f, 32, -19, -31457},
                                           unit_weight_row{"coarser_output_k4", -0.03f, 0.1f, 16, -10, -31457},
                                           unit_weight_row{"output_32_times_coarser_k0", -0.03f, 1.6f, 1, -1,
                                                           -31457},
                                           unit_weight_row{"positive_scale_k5", 0.03f, 0.05f, 32, -19, 31457},
                                           unit_weight_row{"positive_scale_version_0_k5", 0.03f, 0.05f, 32, -19,
                                                           31457, 0},
                                           unit_weight_row{"negative_scale_version_0_k5", -0.03f, 0.05f, 32, -19,
                                                           -31457, 0}),
                         [](const ::testing::TestParamInfo<unit_weight_row>& info) { return info.param.name; });

// The same_grid_k5 row on rank-3 data [1, 2, 2]: the depthwise convolution
// is one-dimensional and is widened to two dimensions, which puts a reshape
// in front of its weight. The constant behind that reshape, the values the
// layer reads, holds 2^5 = 32 for each of the two channels on the scale
// 1/32, and the reshape's output carries that scale too (a constant of 1
// there computed 1/32 of the data).
TEST(StandaloneBnUnitWeightTest, TheRank3WeightBehindItsReshapeIsRefined) {
    zun_test_options_compiler compiler;
    compiler.set_internal_value(IXO_CONFIG_VORN_VERSION, 4);
    transform_t transform(*zun_nn_factory::get());
    transform.set_compiler_internal(&compiler);
    zun_test_graph g = standalone({"bn", 4, BATCHNORM, {1, 2, 2}, ZUN_NN_INT8, {-0.03f}, ""}, 0.05f, 0.05f, -0.03f);
    ASSERT_TRUE(g);
    bool changed = false;
    ASSERT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_SUCCESS);
    zun_nn_node* conv = g.graph->get_node_by_name("n_depthwise_before");
    ASSERT_NE(conv, nullptr);
    const zun_nn_quant refined(ZUN_NN_QUANT_TF8, 1.0f / 32.0f, 0, true, true);
    const zun_nn_tensor* read = zun_nn_helper::get_weight_tensor(*conv);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->rank(), 4);
    EXPECT_EQ(read->quantization(), refined);
    const zun_nn_node_list reshapes = conv->parents(1);
    ASSERT_EQ(reshapes.size(), 1u);
    const zun_nn_tensor* constant = reshapes.front()->get_tensor(ZUN_NN_PORT_INPUT, 0);
    ASSERT_NE(constant, nullptr);
    EXPECT_EQ(zun_test::read_raw<int8_t>(*constant), (std::vector<int8_t>{32, 32}));
    EXPECT_EQ(constant->quantization(), refined);
}

// With nothing to convert the other transforms still run: the convolution
// gets its zero bias.
TEST(PreluBnToSuperpoolRunTest, SupplementaryTransformsRunWithoutMatches) {
    zun_test_options_compiler compiler;
    compiler.set_internal_value(IXO_CONFIG_VORN_VERSION, 4);
    transform_t transform(*zun_nn_factory::get());
    transform.set_compiler_internal(&compiler);
    zun_test_graph g = zun_test_kit_build({{"in", 0, INPUT_NODE, NOP, {{1, 2, 4, 4}}},
                                           {"c", 1, OP_NODE, CONV2D, {{1, 2, 4, 4}}},
                                           {"out", 9, OUTPUT_NODE}},
                                          {{"in", "c", "out"}});
    ASSERT_TRUE(g);
    ASSERT_NE(zun_test_add_constant(g, "w", 2, {{2, 2, 1, 1}}, std::vector<float>(4, 1.0f)), nullptr);
    ASSERT_EQ(zun_test_connect(g, "w", 0, "c", 1), 0);
    g["c"]->set_shape_annotation(1, zun_test::annotation({0, 1, 2, 3}));
    bool changed = false;
    ASSERT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    EXPECT_EQ(g["c"]->parents(2).size(), 1u);
}

TEST(PreluBnToSuperpoolRunTest, MissingCompilerGivesFive) {
    transform_t transform(*zun_nn_factory::get());
    zun_test_graph g = zun_test_accel::relu_line();
    ASSERT_TRUE(g);
    const std::string before = zun_test_snapshot(*g.graph);
    bool changed = false;
    EXPECT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

TEST(PreluBnToSuperpoolRunTest, NamesAndInfo) {
    transform_t transform(*zun_nn_factory::get());
    EXPECT_EQ(transform.name(), "prelu_bn_to_superpool");
    EXPECT_EQ(transform.info(), "insert 1x1 supermaxpool or super depthwise conv before standalone prelu/bn and fold");
}

}  // namespace
