/*
 * Tests how the implementation stage gives a node its implementation number and target engine,
 * operator by operator, and how it handles the offload checker, failing nodes and fixed-point
 * graphs. Most tests build a graph around one node n, put the checker's answer for it into a fake
 * table, set the compiler's properties and run the stage's compile. They then read the number and
 * engine back from the graph, and some also look at which nodes the checker was asked about. The
 * checker's own creation is tested without the fixture, because the fixture installs the table
 * beforehand.
 */
#include "compiler/stages/zun_nn_compiler_graph_ixo_impl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_postprocess_properties.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_shape_annotation.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/zun_nn_target_info.h"
#include "tests/common/zun_test_graph_kit.h"
#include "tests/common/zun_test_helper_nodes.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/compiler/stages/zun_test_impl_stage.h"
#include "tests/compiler/stages/zun_test_stages.h"
#include "tests/compiler/zun_test_compiler_fakes.h"

namespace {

using zun_test_impl::conv_desc;
using zun_test_impl::kernel;
using zun_test_impl::single_node;
using zun_test_stages::impl;
using zun_test_stages::info;

class ImplStage : public ::testing::Test {
protected:
    // Region answers are static and outlive a test, so each test starts by clearing what an
    // earlier one may have left.
    void SetUp() override { zun_test_roi_answers::reset(); }

    // Property 7 and im2col, then the stage's compile; its status.
    int run(zun_test_graph& g, uint32_t version, uint32_t im2col = 0) {
        // EXPECT and not ASSERT, because GoogleTest's fatal assertions return without a value and
        // cannot be used in a function returning int. Both properties are written on each call, so
        // an im2col setting from an earlier run does not linger.
        EXPECT_EQ(compiler.set_property(IXO_CONFIG_VORN_VERSION, version), ZUN_NN_SUCCESS);
        EXPECT_EQ(compiler.set_property(IXO_CONFIG_ENABLE_IM2COL, im2col), ZUN_NN_SUCCESS);
        return stage.compile(*g.graph);
    }

    zun_test_compiler compiler;
    // Declared after the compiler it is built on and before the table taken from it, as members
    // are initialised in order of declaration.
    zun_test_impl_stage stage{compiler};
    zun_test_offload_table& table = stage.use_table();
};

// ---------------------------------------------------------------- rules by operator

struct rule_case {
    // Rows fill these fields by position and leave off the tail, so a new field belongs at the end
    // with a default value. Inserted earlier, it would shift the meaning of the existing rows.
    const char* name;
    zun_nn_op_type op;
    uint32_t version;  // property 7; 3 with the checker already made
    bool offloadable;  // the checker's answer for n
    int status;
    uint32_t impl;     // n's number afterwards; 0: none stored
    bool accelerator;  // target engine 4, else 0
    conv_desc desc = conv_desc();
    uint32_t im2col = 0;
    // Applied to the finished graph before the compile, for a setup that conv_desc cannot express,
    // such as another layout of the input.
    void (*edit)(zun_test_graph& g) = nullptr;
    // Returned by the fake checker along with its answer. Any failure counts as a refusal: a row
    // with offloadable true and an error here still expects the software number.
    int checker_status = ZUN_NN_SUCCESS;
};

void PrintTo(const rule_case& c, std::ostream* os) { *os << c.name; }

// An input of rank 3 has a single spatial dimension, so stride and dilation hold one entry each. A
// rank 3 weight with two strides is an invalid node, which a row below checks.
conv_desc rank3_input(zun_nn_tensor_shape weight) {
    conv_desc desc;
    desc.input = {1, 4, 6};
    desc.weight = std::move(weight);
    desc.stride = {1};
    desc.dilation = {1};
    return desc;
}

// Replaces both lists of a copy, so a row can start from kernel(1, 1) and vary the window's
// settings without touching the kernel.
conv_desc with_window(conv_desc desc, std::vector<int> stride, std::vector<int> dilation) {
    desc.stride = std::move(stride);
    desc.dilation = std::move(dilation);
    return desc;
}

conv_desc with_weight(zun_nn_tensor_shape weight) {
    conv_desc desc;
    desc.weight = std::move(weight);
    return desc;
}

// Op port 0 stores N, H, W, C: logical dims 0 and 1 at tensor positions 0 and 3.
void channels_last_input(zun_test_graph& g) {
    // The input's layout also steers how the weight is read. For a weight {8, 1, 1, 4} the spatial
    // sizes are then at positions 1 and 2, giving 1 x 1 and number 4; read with the channels
    // second, they are 1 x 4 and the number is 1.
    g["n"]->set_shape_annotation(ZUN_NN_PORT_INPUT, 0, zun_test::annotation({0, 3, 1, 2}));
}

// Uses WithParamInterface because ImplStage already derives from ::testing::Test. TestWithParam
// would bring in Test a second time and make its members ambiguous.
class ImplStageRules : public ImplStage, public ::testing::WithParamInterface<rule_case> {};

TEST_P(ImplStageRules, NumberAndEngineOfTheNode) {
    const rule_case& c = GetParam();
    zun_test_graph g = single_node(c.op, c.desc);
    ASSERT_TRUE(g);
    if (c.edit != nullptr) {
        c.edit(g);
    }
    // Set for the version 0 rows too, most of them with a positive answer, so they also show that
    // the answer has no effect there.
    table.set("n", c.offloadable, c.checker_status);

    EXPECT_EQ(run(g, c.version, c.im2col), c.status);
    EXPECT_EQ(impl(g, "n"), c.impl);
    EXPECT_EQ(info(g, "n").get_target_engine(),
              c.accelerator ? ZUN_NN_TARGET_ENGINE_IXO : ZUN_NN_TARGET_ENGINE_NONE);
    // The graph's input and output nodes must stay without a number, both when the compile
    // succeeds and when it fails.
    EXPECT_EQ(impl(g, "in"), 0u);
    EXPECT_EQ(impl(g, "out"), 0u);
}

// Number 4 needs more than a 1 x 1 kernel: a stride or dilation of 2 in either of two dimensions
// brings the node back to 1. The lists differ when empty, as missing dilations are accepted but a
// missing stride is an error. The rank 3 rows expect 6 although the checker would accept the node
// on version 4, so the rank must take precedence over the offload answer.
INSTANTIATE_TEST_SUITE_P(
    Conv, ImplStageRules,
    ::testing::Values(
        rule_case{"conv_1x1_version0", CONV2D, 0, true, ZUN_NN_SUCCESS, 4, false, kernel(1, 1)},
        rule_case{"conv_3x3_version0", CONV2D, 0, true, ZUN_NN_SUCCESS, 1, false, kernel(3, 3)},
        rule_case{"conv_3x3_version0_im2col", CONV2D, 0, true, ZUN_NN_SUCCESS, 3, false, kernel(3, 3), 1},
        rule_case{"conv_1x1_offloadable", CONV2D, 4, true, ZUN_NN_SUCCESS, 2, true, kernel(1, 1)},
        rule_case{"conv_1x1_refused", CONV2D, 4, false, ZUN_NN_SUCCESS, 4, false, kernel(1, 1)},
        rule_case{"conv_3x3_offloadable", CONV2D, 4, true, ZUN_NN_SUCCESS, 2, true, kernel(3, 3)},
        rule_case{"conv_3x3_refused_im2col", CONV2D, 4, false, ZUN_NN_SUCCESS, 3, false, kernel(3, 3), 1},
        rule_case{"conv_checker_error_is_a_refusal", CONV2D, 4, true, ZUN_NN_SUCCESS, 1, false, kernel(3, 3), 0,
                  nullptr, ZUN_NN_ERR_UNSUPPORTED},
        rule_case{"conv_rank3_input", CONV2D, 4, true, ZUN_NN_SUCCESS, 6, false, rank3_input({8, 4, 1})},
        rule_case{"conv_1x1_second_stride_2", CONV2D, 0, false, ZUN_NN_SUCCESS, 1, false,
                  with_window(kernel(1, 1), {2, 1}, {1, 1})},
        rule_case{"conv_1x1_last_stride_2", CONV2D, 0, false, ZUN_NN_SUCCESS, 1, false,
                  with_window(kernel(1, 1), {1, 2}, {1, 1})},
        rule_case{"conv_1x1_second_dilation_2", CONV2D, 0, false, ZUN_NN_SUCCESS, 1, false,
                  with_window(kernel(1, 1), {1, 1}, {2, 1})},
        rule_case{"conv_1x1_without_dilations", CONV2D, 0, false, ZUN_NN_SUCCESS, 4, false,
                  with_window(kernel(1, 1), {1, 1}, {})},
        // The one entry is at neither index the rule reads (n - 1 = 1; n - 2
        // only with two entries).
        rule_case{"conv_1x1_one_dilation", CONV2D, 0, false, ZUN_NN_SUCCESS, 4, false,
                  with_window(kernel(1, 1), {1, 1}, {2})},
        rule_case{"conv_1x1_one_stride", CONV2D, 0, false, ZUN_NN_SUCCESS, 4, false,
                  with_window(kernel(1, 1), {1}, {1})},
        rule_case{"conv_1x3_kernel", CONV2D, 0, false, ZUN_NN_SUCCESS, 1, false, kernel(1, 3)},
        rule_case{"conv_3x1_kernel", CONV2D, 0, false, ZUN_NN_SUCCESS, 1, false, kernel(3, 1)},
        rule_case{"conv_1x1_channels_last", CONV2D, 0, false, ZUN_NN_SUCCESS, 4, false, with_weight({8, 1, 1, 4}),
                  0, channels_last_input},
        rule_case{"conv_ohwi_weight_read_as_nchw", CONV2D, 0, false, ZUN_NN_SUCCESS, 1, false,
                  with_weight({8, 1, 1, 4})},
        rule_case{"conv_empty_stride", CONV2D, 0, false, ZUN_NN_ERR_INVALID, 0, false,
                  with_window(kernel(1, 1), {}, {1, 1})},
        rule_case{"conv_rank2_weight", CONV2D, 0, false, ZUN_NN_ERR_INVALID, 0, false, with_weight({8, 4})},
        rule_case{"conv_rank3_weight_two_strides", CONV2D, 0, false, ZUN_NN_ERR_INVALID, 0, false,
                  with_weight({8, 4, 1})},
        rule_case{"conv_without_weight", CONV2D, 0, false, ZUN_NN_ERR_INVALID, 0, false, with_weight({})},
        rule_case{"depthwise_rank3_input", DEPTHWISE_CONV2D, 4, true, ZUN_NN_SUCCESS, 6, false,
                  rank3_input({4, 1, 3})},
        rule_case{"depthwise_offloadable", DEPTHWISE_CONV2D, 4, true, ZUN_NN_SUCCESS, 2, true},
        rule_case{"depthwise_version0", DEPTHWISE_CONV2D, 0, true, ZUN_NN_SUCCESS, 1, false}),
    zun_test_row_name());

// A number has a meaning only together with its operator: 1 is the accelerated variant for LSTM
// and GRU_IXO but the software one for an addition, and 2 is the reverse. That is why the rows
// check the engine as well. On version 3 the outcome depends on whether the operator has an
// offload rule, so an addition fails while a multiplication gets its software number.
INSTANTIATE_TEST_SUITE_P(
    Others, ImplStageRules,
    ::testing::Values(
        rule_case{"avgpool_offloadable", AVGPOOL, 4, true, ZUN_NN_SUCCESS, 3, true},
        rule_case{"maxpool_version0", MAXPOOL, 0, true, ZUN_NN_SUCCESS, 1, false},
        rule_case{"global_pool_refused", GLOBAL_AVERAGE_POOL, 4, false, ZUN_NN_SUCCESS, 1, false},
        rule_case{"lstm_offloadable", LSTM, 4, true, ZUN_NN_SUCCESS, 1, true},
        rule_case{"gru_refused", GRU, 4, false, ZUN_NN_SUCCESS, 2, false},
        rule_case{"rnn_version0", RNN, 0, true, ZUN_NN_SUCCESS, 2, false},
        rule_case{"gru_ixo_offloadable", GRU_IXO, 4, true, ZUN_NN_SUCCESS, 1, true},
        rule_case{"add_offloadable", ELEMENTWISE_ADD, 4, true, ZUN_NN_SUCCESS, 2, true},
        rule_case{"add_refused", ELEMENTWISE_ADD, 4, false, ZUN_NN_SUCCESS, 1, false},
        rule_case{"softmax_version0", SOFTMAX, 0, true, ZUN_NN_SUCCESS, 1, false},
        rule_case{"matmul_offloadable", MATMUL, 4, true, ZUN_NN_SUCCESS, 2, true},
        rule_case{"fused_gemm_offloadable", FUSED_GEMM, 4, true, ZUN_NN_SUCCESS, 2, true},
        rule_case{"fused_division_offloadable", FUSED_ELEM_DIV, 4, true, ZUN_NN_SUCCESS, 2, true},
        rule_case{"fused_maxpool_offloadable", FUSED_MAXPOOL, 4, true, ZUN_NN_SUCCESS, 2, true},
        rule_case{"mul_never_tested", ELEMENTWISE_MUL, 4, true, ZUN_NN_SUCCESS, 1, false},
        rule_case{"deconv_never_tested", DECONV, 4, true, ZUN_NN_SUCCESS, 1, false},
        rule_case{"reshape_never_tested", RESHAPE, 4, true, ZUN_NN_SUCCESS, 1, false},
        // The checker already exists; version 3 has no offload test.
        rule_case{"add_version3", ELEMENTWISE_ADD, 3, true, ZUN_NN_ERR_UNSUPPORTED, 0, false},
        rule_case{"mul_version3", ELEMENTWISE_MUL, 3, true, ZUN_NN_SUCCESS, 1, false}),
    zun_test_row_name());

TEST_F(ImplStage, OperatorsWithoutOffloadRuleAreNeverTested) {
    for (zun_nn_op_type op : {ELEMENTWISE_MUL, ELEMENTWISE_SUB, ELEMENTWISE_DIV, DECONV}) {
        zun_test_graph g = single_node(op);
        ASSERT_TRUE(g);
        // A positive answer is stored on purpose. If one of these operators did consult the
        // checker, it would no longer get number 1 unnoticed, and the name would appear in
        // asked().
        table.set("n", true);
        EXPECT_EQ(run(g, 4), ZUN_NN_SUCCESS);
        EXPECT_EQ(impl(g, "n"), 1u) << zun_test_op_name(op);
    }
    EXPECT_TRUE(table.asked().empty());
}

// ---------------------------------------------------------------- checker and walk

TEST(ImplStageChecker, VersionWithoutCheckerFailsBeforeAnyNode) {
    // Made without use_table(), so the stage starts with no checker and has to create one itself
    // during the compile.
    zun_test_compiler compiler;
    zun_test_impl_stage stage(compiler);
    EXPECT_EQ(stage.name(), "implementation_determination_gt");
    // A multiplication never needs the checker, so the failure below cannot come from the node's
    // own rule. It comes from creating the checker for version 3.
    zun_test_graph g = single_node(ELEMENTWISE_MUL);
    ASSERT_TRUE(g);
    ASSERT_EQ(compiler.set_property(IXO_CONFIG_VORN_VERSION, 3), ZUN_NN_SUCCESS);
    int status = ZUN_NN_SUCCESS;
    const std::string log = zun_test::log_at(zun_nn_logging::LEVEL_ERROR, [&] { status = stage.compile(*g.graph); });
    // ZUN_NN_ERR_FAILED marks the missing checker. With a checker already in place, version 3
    // gives ZUN_NN_ERR_UNSUPPORTED instead, and only for operators that ask it.
    EXPECT_EQ(status, ZUN_NN_ERR_FAILED);
    EXPECT_TRUE(zun_test::has_text(log, "VORN_VERSION 3 is not supported!")) << log;
    EXPECT_EQ(stage.checker(), nullptr);
    EXPECT_EQ(impl(g, "n"), 0u);
}

TEST(ImplStageChecker, MadeOnTheFirstAcceleratedCompileAndKept) {
    zun_test_compiler compiler;
    zun_test_impl_stage stage(compiler);
    zun_test_graph g = single_node(ELEMENTWISE_MUL);
    ASSERT_TRUE(g);
    EXPECT_EQ(stage.compile(*g.graph), ZUN_NN_SUCCESS);
    EXPECT_EQ(stage.checker(), nullptr);  // version 0 needs none

    ASSERT_EQ(compiler.set_property(IXO_CONFIG_VORN_VERSION, 4), ZUN_NN_SUCCESS);
    EXPECT_EQ(stage.compile(*g.graph), ZUN_NN_SUCCESS);
    // Kept as a plain pointer for comparison by address, which shows that the later compiles reuse
    // this checker and do not replace it.
    const vorn_offload* made = stage.checker();
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(stage.compile(*g.graph), ZUN_NN_SUCCESS);
    EXPECT_EQ(stage.checker(), made);
    ASSERT_EQ(compiler.set_property(IXO_CONFIG_VORN_VERSION, 3), ZUN_NN_SUCCESS);
    // The version that failed in the previous test passes here, because the checker left from
    // version 4 is still present and none has to be created.
    EXPECT_EQ(stage.compile(*g.graph), ZUN_NN_SUCCESS);  // MUL asks nothing of it
    EXPECT_EQ(stage.checker(), made);
}

// Asks the question directly, with no compile and no version set. The answer is true only if the
// checker both says yes and reports success, and a stage without a checker answers false and does
// not fail.
TEST_F(ImplStage, OffloadableAsksTheCheckerOnly) {
    zun_test_graph g = single_node(ELEMENTWISE_ADD);
    ASSERT_TRUE(g);
    table.set("n", true);
    EXPECT_TRUE(stage.offloadable(*g["n"]));
    table.set("n", true, ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(stage.offloadable(*g["n"]));
    table.set("n", false);
    EXPECT_FALSE(stage.offloadable(*g["n"]));

    zun_test_compiler other;
    zun_test_impl_stage without_checker(other);
    EXPECT_FALSE(without_checker.offloadable(*g["n"]));
}

TEST_F(ImplStage, ANodeWithoutAcceleratorAnnotationFails) {
    zun_test_graph g = single_node(RELU);
    ASSERT_TRUE(g);
    // Puts a plain zun_nn_target_info where the stage expects the accelerator's own annotation.
    // The node receives the raw pointer, and the test does not delete it.
    g["n"]->set_target_info(new zun_nn_target_info());
    EXPECT_EQ(run(g, 0), ZUN_NN_ERR_INVALID);
}

// in(0) -> a(1) -> b(2) -> c(3) -> out(4): b is a convolution without
// stride, a and c additions.
TEST_F(ImplStage, TheFirstFailingNodeStopsTheWalkAndEarlierNumbersStay) {
    zun_test_graph g = zun_test_kit_graph("walk");
    conv_desc bad = kernel(1, 1);
    // An empty stride makes b fail with ZUN_NN_ERR_INVALID, the same way as the row
    // conv_empty_stride.
    bad.stride.clear();
    ASSERT_NE(zun_test_add_input(g, "in", 0, {{1, 4, 6, 6}, ZUN_NN_INT8}), nullptr);
    ASSERT_NE(zun_test_add_op(g, "a", 1, ELEMENTWISE_ADD, {{1, 4, 6, 6}, ZUN_NN_INT8}), nullptr);
    ASSERT_NE(zun_test_impl::add_windowed(g, "b", 2, CONV2D, bad, {1, 8, 6, 6}), nullptr);
    ASSERT_NE(zun_test_add_op(g, "c", 3, ELEMENTWISE_ADD, {{1, 8, 6, 6}, ZUN_NN_INT8}), nullptr);
    ASSERT_NE(zun_test_add_output(g, "out", 4), nullptr);
    ASSERT_EQ(zun_test_link(g, {"in", "a", "b", "c", "out"}), ZUN_NN_SUCCESS);
    zun_test_stages::annotate(*g["b"]);
    // a and c get the same answer, so the only thing that can tell them apart afterwards is their
    // place before or behind b.
    table.set("a", true);
    table.set("c", true);

    EXPECT_EQ(run(g, 4), ZUN_NN_ERR_INVALID);
    // There is no rollback: the number stored on a before the failure remains, so after a failed
    // compile a graph may be partly numbered.
    EXPECT_EQ(impl(g, "a"), 2u);
    EXPECT_EQ(impl(g, "b"), 0u);
    EXPECT_EQ(impl(g, "c"), 0u);
    // c is missing from the list because the walk ended at b. b is missing too, as its window was
    // rejected before the offload question came up.
    EXPECT_EQ(table.asked(), std::vector<std::string>{"a"});
}

// ---------------------------------------------------------------- fixed-point graphs

// in(0) -> f(1) FUSED_CONVOLUTION 3x3 -> out(2) in a fixed-point graph; input
// TF8 at scale 0.5, weight TF8 at scale 0.25.
zun_test_graph fixed_point_fused() {
    // The graph comes from single_node, so the convolution is found under the name n and its
    // weight constant under n_w.
    zun_test_graph g = single_node(FUSED_CONVOLUTION, kernel(3, 3));
    if (g) {
        // graph_type() returns a reference, and the value 0 is what makes the stage treat the
        // graph as fixed-point and compute accumulator scales.
        g.graph->graph_type() = 0;
        g["in"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->quantization() = zun_nn_quant(ZUN_NN_QUANT_TF8, 0.5f, 0, true, false);
        g["n_w"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->quantization() =
            zun_nn_quant(ZUN_NN_QUANT_TF8, 0.25f, 0, true, false);
    }
    return g;
}

TEST_F(ImplStage, AFixedPointGraphGetsItsAccumulatorScalesEvenWithoutAccelerator) {
    zun_test_graph g = fixed_point_fused();
    ASSERT_TRUE(g);
    // Version 0 shows that the scales do not depend on an offloaded node; the number checked at
    // the end is the software one for a 3 x 3 kernel.
    EXPECT_EQ(run(g, 0), ZUN_NN_SUCCESS);
    // 0.5 x 0.25 x 2^0 (no output shift), and no activation to change it.
    const auto* post = zun_test_record<zun_nn_postprocess_properties>(g, "n");
    // Asserted before use, as the record is missing when the stage attached no scales to the node.
    ASSERT_NE(post, nullptr);
    EXPECT_FLOAT_EQ(post->get_post_cu_accum_scale(), 0.125f);
    EXPECT_FLOAT_EQ(post->get_post_bn_accum_scale(), 0.125f);
    EXPECT_FLOAT_EQ(post->get_post_act_accum_scale(), 0.125f);
    EXPECT_EQ(impl(g, "n"), 1u);
}

TEST_F(ImplStage, AnAccumulatorScaleFailureComesBeforeTheNumber) {
    // Element-wise additions need inputs on one scale.
    zun_test_graph g = zun_test_kit_graph("fixed");
    // The two inputs agree in shape and type and differ only in scale, 0.5 against 0.25, so the
    // scale is the one thing left for the addition to be refused for.
    const zun_test_tensor_desc half{{1, 8}, ZUN_NN_INT8, zun_nn_quant(ZUN_NN_QUANT_TF8, 0.5f, 0, true, false)};
    const zun_test_tensor_desc quarter{{1, 8}, ZUN_NN_INT8, zun_nn_quant(ZUN_NN_QUANT_TF8, 0.25f, 0, true, false)};
    ASSERT_NE(zun_test_add_input(g, "x", 0, half), nullptr);
    ASSERT_NE(zun_test_add_input(g, "y", 1, quarter), nullptr);
    ASSERT_NE(zun_test_add_op(g, "n", 2, FUSED_ELEM_ADD, half), nullptr);
    ASSERT_NE(zun_test_add_output(g, "out", 3), nullptr);
    ASSERT_EQ(zun_test_link(g, {"x", "n", "out"}), ZUN_NN_SUCCESS);
    ASSERT_EQ(zun_test_connect(g, "y", 0, "n", 1), ZUN_NN_SUCCESS);
    g.graph->graph_type() = 0;
    // The checker would accept the node. That it was never asked, as checked below, proves that
    // the scales are worked out before the offload question.
    table.set("n", true);

    int status = ZUN_NN_SUCCESS;
    const std::string log = zun_test::log_at(zun_nn_logging::LEVEL_ERROR, [&] { status = run(g, 4); });
    EXPECT_EQ(status, ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(zun_test::has_text(log, "Input scale mismatch for elementwise op: n")) << log;
    EXPECT_EQ(impl(g, "n"), 0u);
    EXPECT_TRUE(table.asked().empty());
    // An addition of the network's own is not a moved GEMM bias.
    EXPECT_FALSE(zun_test::has_text(log, "refused")) << log;
}

// The addition a GEMM's bias was moved into (compiler-generated, behind the
// GEMM, the bias on a constant): x at 0.5 times w at 0.25 is on 0.125, the
// bias constant too, while the product keeps the output's scale 1. The GEMM
// is named with both scales.
TEST_F(ImplStage, AMovedGemmBiasOnAnotherScaleNamesTheGemm) {
    // Shapes follow the matrix product: [4, 8] times [8, 16] gives [4, 16], and the bias has that
    // full shape. Two separate messages are expected, one from the scale check about the addition
    // and one that traces the trouble back to the GEMM before it.
    zun_test_graph g = zun_test_kit_graph("fixed");
    const zun_test_tensor_desc x{{4, 8}, ZUN_NN_INT8, zun_nn_quant(ZUN_NN_QUANT_TF8, 0.5f, 0, true, false)};
    const zun_test_tensor_desc w{{8, 16}, ZUN_NN_INT8, zun_nn_quant(ZUN_NN_QUANT_TF8, 0.25f, 0, true, false)};
    const zun_test_tensor_desc product{{4, 16}, ZUN_NN_INT8, zun_nn_quant(ZUN_NN_QUANT_TF8, 1.0f, 0, true, false)};
    const zun_test_tensor_desc bias{{4, 16}, ZUN_NN_INT32, zun_nn_quant(ZUN_NN_QUANT_TF32, 0.125f, 0, true, false)};
    ASSERT_NE(zun_test_add_input(g, "x", 0, x), nullptr);
    ASSERT_NE(zun_test_add_constant(g, "w", 1, w, std::vector<int8_t>(128, 1)), nullptr);
    ASSERT_NE(zun_test_add_op(g, "mm", 2, FUSED_GEMM, product), nullptr);
    // One value for each of the 4 x 16 = 64 output elements. They are all 8, so the message about
    // a bias varying along the rows follows from the constant's shape and not from its contents.
    ASSERT_NE(zun_test_add_constant(g, "b", 3, bias, std::vector<int32_t>(64, 8)), nullptr);
    zun_nn_node* add = zun_test_add_op(g, "add_bias_mm", 4, FUSED_ELEM_ADD, product);
    ASSERT_NE(add, nullptr);
    // This mark tells a moved bias from an addition in the network itself. The addition in the
    // previous test lacks it, and there the log must not contain the second message.
    add->compiler_generated() = true;
    ASSERT_NE(zun_test_add_output(g, "out", 5), nullptr);
    ASSERT_EQ(zun_test_link(g, {"x", "mm", "add_bias_mm", "out"}), ZUN_NN_SUCCESS);
    ASSERT_EQ(zun_test_connect(g, "w", 0, "mm", 1), ZUN_NN_SUCCESS);
    ASSERT_EQ(zun_test_connect(g, "b", 0, "add_bias_mm", 1), ZUN_NN_SUCCESS);
    // Set once the graph is complete and before the compile; without it the scale check that this
    // test relies on would not run.
    g.graph->graph_type() = 0;
    table.set("mm", true);
    table.set("add_bias_mm", true);

    int status = ZUN_NN_SUCCESS;
    const std::string log = zun_test::log_at(zun_nn_logging::LEVEL_ERROR, [&] { status = run(g, 4); });
    EXPECT_EQ(status, ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(zun_test::has_text(log, "Input scale mismatch for elementwise op: add_bias_mm")) << log;
    // The numbers come from the tensors above: 0.5 x 0.25 = 0.125 for the product's scale and 1
    // for the output's. The text is matched word for word, so a change to the stage's message has
    // to be repeated here.
    EXPECT_TRUE(zun_test::has_text(log, "node mm (FUSED_GEMM) refused: its bias varies along the output's rows, so "
                                        "it is added at the product's scale 0.125 (input x weight), not the "
                                        "output's 1: give it one value per output column"))
        << log;
}

}  // namespace
