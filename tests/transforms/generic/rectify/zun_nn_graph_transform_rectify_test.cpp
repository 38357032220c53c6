/*
 * Checks the rectify transform, which infers shapes and layouts, folds constant-only nodes and
 * removes nodes that contribute nothing. Inference and layout setup are first called on their own,
 * so that a missing shape, padding record or tensor can be pinned to one step. The whole transform
 * is then run on graphs where these steps depend on each other, for example a node that must get
 * its shape before it can be folded. Successful runs are mostly compared with a second, hand-built
 * graph, failing ones by status, error log and the state of the graph left behind.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "ir/nodes/properties/zun_nn_pool_properties.h"
#include "ir/zun_nn_axis_properties.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_test_graph_kit.h"
#include "tests/common/zun_test_helper_nodes.h"
#include "tests/common/zun_test_param_names.h"
#include "transforms/generic/memops/zun_nn_graph_transform_ixo_merge_memops_into_nop.h"
#include "transforms/generic/rectify/zun_nn_graph_transform_fold_constant.h"
#include "transforms/generic/rectify/zun_nn_graph_transform_rectify.h"
#include "transforms/generic/rectify/zun_nn_graph_transform_remove_redundant.h"

namespace {

using edges = std::vector<std::string>;

zun_nn_factory& factory() { return *zun_nn_factory::get(); }

const zun_test_kit_node kIn{"in", 0, INPUT_NODE};

// Outcome of one run. The log is kept beside the status because a failure is reported at several
// levels, and the tests look for both the inner and the outer message.
struct rectify_run {
    int status = ZUN_NN_SUCCESS;
    bool changed = false;
    std::string log;
};

// Runs rectification as a stage does, keeping what it logs at error level.
rectify_run run_rectify(zun_nn_graph_base& graph) {
    zun_nn_graph_transform_rectify rectify(factory());
    rectify_run run;
    // log_at hands back the text logged while the lambda runs; status and change flag reach the
    // result through the reference capture.
    run.log = zun_test::log_at(zun_nn_logging::LEVEL_ERROR,
                               [&] { run.status = zun_test_run_transform(rectify, graph, run.changed); });
    return run;
}

// The output tensor of the named node no longer knows its shape.
void forget_shape(const zun_test_graph& g, const std::string& name) {
    // Both steps are needed: an empty shape whose flag is still true describes a scalar, while an
    // empty shape with the flag false is unknown.
    zun_nn_tensor* tensor = g[name]->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    tensor->shape().clear();
    tensor->valid_shape() = false;
}

// ---------------------------------------------------------------------------
// Names

struct naming_row {
    const char* what;
    // A function instead of an object, so the transform is constructed inside the test body and
    // not while the parameter list is being set up.
    std::function<std::unique_ptr<zun_nn_graph_transform_base>()> make;
    const char* name;
    const char* info;
};
// googletest picks this overload up by argument lookup and prints the label where it would
// otherwise dump the bytes of the row.
void PrintTo(const naming_row& row, std::ostream* os) { *os << row.what; }

class RectifyFamilyNamingTest : public ::testing::TestWithParam<naming_row> {};

TEST_P(RectifyFamilyNamingTest, NameAndDescription) {
    const naming_row& row = GetParam();
    std::unique_ptr<zun_nn_graph_transform_base> transform = row.make();
    EXPECT_EQ(transform->name(), row.name);
    EXPECT_EQ(transform->info(), row.info);
    EXPECT_TRUE(transform->is_enabled());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RectifyFamilyNamingTest,
    ::testing::Values(
        naming_row{"rectify",
                   [] { return std::make_unique<zun_nn_graph_transform_rectify>(factory()); },
                   "rectify_graph", "rectify graph"},
        naming_row{"fold_constant",
                   [] { return std::make_unique<zun_nn_graph_transform_fold_constant>(factory()); },
                   "constant_folded", "constant folding"},
        naming_row{"remove_redundant",
                   [] { return std::make_unique<zun_nn_graph_transform_remove_redundant>(factory()); },
                   "redundant_removed", "remove any redundant nodes"}),
    zun_test_row_name());

// The predicate is about operators that slide a window and carry padding in their own record. PAD
// is therefore on the negative side although it pads, and so is GLOBAL_AVERAGE_POOL, although its
// windowed relatives are on the positive one.
TEST(RectifyPadPropertyTest, TheWindowedOperatorsOnly) {
    for (zun_nn_op_type op : {CONV2D, DEPTHWISE_CONV2D, DECONV, AVGPOOL, MAXPOOL, CONV1D, FUSED_CONVOLUTION,
                              FUSED_DECONV, FUSED_MAXPOOL, FUSED_AVGPOOL}) {
        EXPECT_TRUE(zun_nn_graph_transform_rectify::has_pad_property(op)) << zun_test_op_name(op);
    }
    for (zun_nn_op_type op : {PAD, GLOBAL_AVERAGE_POOL, NOP, RESHAPE, FULLY_CONNECTED}) {
        EXPECT_FALSE(zun_nn_graph_transform_rectify::has_pad_property(op)) << zun_test_op_name(op);
    }
}

// ---------------------------------------------------------------------------
// Inference

// in -> p (MAXPOOL 3x3, stride 1, SAME_UPPER, NCHW annotations) -> out; the
// pool's output shape is not known yet.
zun_test_graph same_pool() {
    // The pool is built with its true output shape, which is erased at the end, so inference has
    // to arrive at 1x2x5x6 by itself.
    zun_test_graph g = zun_test_kit_build({{"in", 0, INPUT_NODE, NOP, {{1, 2, 5, 6}}},
                                           {"p", 1, OP_NODE, MAXPOOL, {{1, 2, 5, 6}}},
                                           {"out", 2, OUTPUT_NODE}},
                                          {{"in", "p", "out"}});
    auto* record = zun_test_record<zun_nn_pool_properties>(g, "p");
    record->kernel() = {3, 3};
    record->stride() = {1, 1};
    record->dilation() = {1, 1};
    record->padding().type = ZUN_NN_PADDING_SAME_UPPER;
    // Operand ports 0 and 1 both get the identity order, which places height and width at
    // dimensions 2 and 3 of the tensors.
    for (int op_port : {0, 1}) {
        zun_nn_shape_annotation annotation;
        annotation.order = {0, 1, 2, 3};
        g["p"]->set_shape_annotation(op_port, annotation);
    }
    forget_shape(g, "p");
    return g;
}

// SAME padding has to become numbers first, since the shape is computed from them. Height 5 with
// kernel 3 and stride 1 needs (5 - 1) * 1 + 3 - 5 = 2 extra rows, split 1 and 1; width 6 likewise
// needs 2 columns. The output is then 5 + 2 - 3 + 1 = 5 by 6 + 2 - 3 + 1 = 6, the size of the
// input.
TEST(RectifyInferenceTest, PaddingMadeExplicitBeforeTheShape) {
    zun_test_graph g = same_pool();
    zun_nn_graph_transform_rectify rectify(factory());
    bool changed = false;
    EXPECT_EQ(rectify.inference(*g.graph, changed), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    const zun_nn_padding& padding = zun_test_record<zun_nn_pool_properties>(g, "p")->padding();
    // The type must change along with the pads, so that a later pass reads the explicit numbers
    // and does not derive them again.
    EXPECT_EQ(padding.type, ZUN_NN_PADDING_CUSTOM);
    EXPECT_EQ(padding.pads, (std::vector<std::pair<int32_t, int32_t>>{{1, 1}, {1, 1}}));
    const zun_nn_tensor* output = g["p"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    EXPECT_TRUE(output->valid_shape());
    EXPECT_EQ(output->shape(), (zun_nn_tensor_shape{1, 2, 5, 6}));
}

TEST(RectifyInferenceTest, PaddedOperatorWithoutPaddingRecord) {
    zun_test_graph g = same_pool();
    // The operator is still MAXPOOL, which has_pad_property accepts, but its record now has no
    // padding to compute. The operator type and the kind of record are thus checked separately.
    g["p"]->set_properties(new zun_nn_axis_properties());
    const rectify_run run = run_rectify(*g.graph);
    EXPECT_EQ(run.status, ZUN_NN_ERR_INVALID);
    // The inner message names the node and the outer one names the stage that gave up. The output
    // shape stays unknown because padding comes before shape computation.
    EXPECT_TRUE(zun_test::has_text(run.log, "ERROR: Failed to compute padding on node : p\n")) << run.log;
    EXPECT_TRUE(zun_test::has_text(run.log, "ERROR: Failed to shape inference.\n")) << run.log;
    EXPECT_FALSE(g["p"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->valid_shape());
}

// The only op node never learns its input shape: no failure, nothing
// changes, the node keeps no shape.
TEST(RectifyInferenceTest, UnknownInputShapeLeftUnresolved) {
    zun_test_graph g = zun_test_kit_build({kIn, {"n", 1, OP_NODE}, {"out", 2, OUTPUT_NODE}}, {{"in", "n", "out"}});
    forget_shape(g, "in");
    forget_shape(g, "n");
    zun_nn_graph_transform_rectify rectify(factory());
    // Starts as true so that the check below proves inference writes false itself and does not
    // merely leave the caller's value alone.
    bool changed = true;
    EXPECT_EQ(rectify.inference(*g.graph, changed), ZUN_NN_SUCCESS);
    EXPECT_FALSE(changed);
    EXPECT_FALSE(g["n"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->valid_shape());
    EXPECT_TRUE(g["n"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->shape().empty());
}

// A scalar's default order is empty, so it is filled again on every run.
TEST(RectifyInferenceTest, ScalarLayoutMarksEveryRunChanged) {
    // The inner empty braces are one declared shape without dimensions, a known scalar, unlike the
    // unknown shapes made by forget_shape.
    zun_test_graph g = zun_test_kit_build(
        {{"in", 0, INPUT_NODE, NOP, {{}}}, {"n", 1, OP_NODE, NOP, {{}}}, {"out", 2, OUTPUT_NODE}},
        {{"in", "n", "out"}});
    zun_nn_graph_transform_rectify rectify(factory());
    for (int run = 0; run < 2; ++run) {
        // Reset for each run, so that the second run has to report the change on its own. An empty
        // order is what marks a layout as missing, and the default for rank 0 is empty too, so the
        // state after the first run looks the same as before it.
        bool changed = false;
        EXPECT_EQ(rectify.inference(*g.graph, changed), ZUN_NN_SUCCESS);
        EXPECT_TRUE(changed) << "run " << run;
        EXPECT_TRUE(g["n"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->storage().layout.order.empty());
    }
}

TEST(RectifyInferenceTest, MissingLayoutGetsTheDefault) {
    zun_test_graph g = zun_test_kit_build({kIn, {"n", 1, OP_NODE, NOP, {{1, 2, 3}}}, {"out", 2, OUTPUT_NODE}},
                                          {{"in", "n", "out"}});
    // The reference is held across the call, so the checks below rely on inference filling the
    // layout of the existing tensor in place.
    zun_nn_data_layout& layout = g["n"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->storage().layout;
    layout.order.clear();
    // A leftover block size without an order. Expecting 0 afterwards shows that the default
    // replaces the whole layout and does not just fill in the order.
    layout.channel_block = 8;
    zun_nn_graph_transform_rectify rectify(factory());
    bool changed = false;
    EXPECT_EQ(rectify.inference(*g.graph, changed), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    // The default order is the identity over the rank: shape 1x2x3 has three dimensions, which
    // gives 0, 1, 2.
    EXPECT_EQ(layout.order, (std::vector<int32_t>{0, 1, 2}));
    EXPECT_EQ(layout.channel_block, 0);
    EXPECT_EQ(layout.element_bits, 0);
}

struct layout_fault_row {
    const char* name;
    // Applied to the finished node just before the call, so each row differs from a valid node by
    // this one edit.
    std::function<void(zun_nn_node&)> spoil;
    int status;
};
void PrintTo(const layout_fault_row& row, std::ostream* os) { *os << row.name; }

class RectifySetupLayoutTest : public ::testing::TestWithParam<layout_fault_row> {};

TEST_P(RectifySetupLayoutTest, RefusesWhatItCannotLayOut) {
    const layout_fault_row& row = GetParam();
    // n has one input and two outputs. The rows spoil output 1 and leave output 0 intact, so the
    // walk has to get past a good first port to see the fault.
    zun_test_graph g = zun_test_kit_build({kIn, {"n", 1, OP_NODE, NOP, {}, 1, 2}}, {{"in", "n"}});
    row.spoil(*g["n"]);
    zun_nn_graph_transform_rectify rectify(factory());
    bool changed = false;
    EXPECT_EQ(rectify.setup_default_layout(*g["n"], changed), row.status);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RectifySetupLayoutTest,
    ::testing::Values(
        layout_fault_row{"empty_optional_port_skipped",
                         [](zun_nn_node& n) {
                             // The order of these two calls is free, but both are needed: a port
                             // without tensor is skipped only when it is optional, as the next row
                             // shows by leaving the flag out.
                             n.get_port(ZUN_NN_PORT_OUTPUT, 1)->set_tensor(nullptr);
                             n.get_port(ZUN_NN_PORT_OUTPUT, 1)->optional() = true;
                         },
                         ZUN_NN_SUCCESS},
        layout_fault_row{"empty_required_port",
                         [](zun_nn_node& n) { n.get_port(ZUN_NN_PORT_OUTPUT, 1)->set_tensor(nullptr); },
                         ZUN_NN_ERR_INVALID},
        layout_fault_row{"unknown_scalar_shape",
                         [](zun_nn_node& n) {
                             zun_nn_tensor* t = n.get_tensor(ZUN_NN_PORT_OUTPUT, 1);
                             // The empty shape alone would pass for a scalar; the false flag makes
                             // it unknown, and no default order can be chosen for an unknown rank.
                             t->shape().clear();
                             t->valid_shape() = false;
                         },
                         ZUN_NN_ERR_INVALID}),
    zun_test_row_name());

// A fold that never completes every output would make every pass report a
// new value; inference stops instead of looping.
TEST(RectifyInferenceTest, NodeThatNeverSettlesFails) {
    // n has one input and two outputs, and the constant k makes its input known, so every pass
    // tries the fold again. The bound on passes is what ends the run, and with two outputs it
    // comes to 2 * 2 + 1 + 1 = 6, the number in the message.
    zun_test_graph g = zun_test_kit_build({{"n", 1, OP_NODE, NOP, {}, 1, 2}, {"out", 2, OUTPUT_NODE}}, {{"n", "out"}});
    zun_test_add_constant<float>(g, "k", 0, {}, {1.0f, 2.0f, 3.0f, 4.0f});
    ASSERT_EQ(zun_test_link(g, {"k", "n"}), ZUN_NN_SUCCESS);
    zun_nn_graph_transform_rectify rectify(factory());
    bool changed = false;
    int status = ZUN_NN_SUCCESS;
    // Inference is called directly here, so the log is captured around it without run_rectify,
    // which would run the whole transform.
    const std::string log = zun_test::log_at(zun_nn_logging::LEVEL_ERROR,
                                             [&] { status = rectify.inference(*g.graph, changed); });
    EXPECT_EQ(status, ZUN_NN_ERR_FAILED);
    // Two outputs: at most 2 x 2 changing passes, the quiet one and one more.
    EXPECT_TRUE(zun_test::has_text(log, "ERROR: Shape inference does not settle after 6 passes\n")) << log;
}

// ---------------------------------------------------------------------------
// The whole transform

// p = PRELU(k, s) reads only constants; s also feeds q = PRELU(in, s).
//   in -> q:0, s -> q:1, q -> out2;  k -> p:0, s -> p:1, p -> out1
zun_test_graph constant_prelu() {
    // p and q take two inputs each. The paths fill input 0 of q, and the explicit connections
    // below fill the rest, because s has to reach input 1 of both.
    zun_test_graph g = zun_test_kit_build({kIn,
                                           {"out1", 1, OUTPUT_NODE},
                                           {"out2", 2, OUTPUT_NODE},
                                           {"p", 5, OP_NODE, PRELU, {}, 2},
                                           {"q", 6, OP_NODE, PRELU, {}, 2}},
                                          {{"in", "q", "out2"}, {"p", "out1"}});
    zun_test_add_constant<float>(g, "k", 3, {}, {-2.0f, 3.0f, -4.0f, 5.0f});
    zun_test_add_constant<float>(g, "s", 4, {}, {0.5f, 2.0f, 0.25f, 1.0f});
    // EXPECT is used in the builders because ASSERT returns without a value and therefore compiles
    // only in functions returning void.
    EXPECT_EQ(zun_test_connect(g, "k", 0, "p", 0), ZUN_NN_SUCCESS);
    EXPECT_EQ(zun_test_connect(g, "s", 0, "p", 1), ZUN_NN_SUCCESS);
    EXPECT_EQ(zun_test_connect(g, "s", 0, "q", 1), ZUN_NN_SUCCESS);
    // With p's shape erased, the fold can succeed only after inference has worked the shape out,
    // which ties the two steps together in one test.
    forget_shape(g, "p");
    return g;
}

// p became a constant node holding PRELU(k, s) = (-1, 3, -1, 5), k is gone,
// s stays for q.
zun_test_graph constant_prelu_folded() {
    zun_test_graph g = zun_test_kit_build(
        {kIn, {"out1", 1, OUTPUT_NODE}, {"out2", 2, OUTPUT_NODE}, {"q", 6, OP_NODE, PRELU, {}, 2}},
        {{"in", "q", "out2"}});
    zun_test_add_constant<float>(g, "s", 4, {}, {0.5f, 2.0f, 0.25f, 1.0f});
    // PRELU scales negative inputs by the matching slope and passes the others: -2 * 0.5 = -1, 3
    // stays, -4 * 0.25 = -1, 5 stays. The constant keeps the name and the id 5 of the operator it
    // replaces.
    zun_test_add_constant<float>(g, "p", 5, {}, {-1.0f, 3.0f, -1.0f, 5.0f});
    g["p"]->compiler_generated() = true;
    EXPECT_EQ(zun_test_connect(g, "s", 0, "q", 1), ZUN_NN_SUCCESS);
    EXPECT_EQ(zun_test_connect(g, "p", 0, "out1", 0), ZUN_NN_SUCCESS);
    return g;
}

TEST(RectifyTransformTest, ConstantOnlyNodeBecomesAConstant) {
    zun_test_graph g = constant_prelu();
    const zun_nn_tensor* folded = g["p"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    zun_nn_graph_transform_rectify rectify(factory());
    bool changed = false;
    EXPECT_EQ(zun_test_run_transform(rectify, *g.graph, changed), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    // The expected graph is a temporary that lives until the end of this full expression, long
    // enough for the comparison.
    EXPECT_EQ(zun_test_transform_difference(*g.graph, *constant_prelu_folded().graph), "");
    // The consumer reads the very tensor the operator wrote.
    const zun_nn_node* constant = g.graph->get_node_by_name("p");
    // Looked up again by name, since the operator has been replaced by another node. An ASSERT
    // because the next line dereferences it.
    ASSERT_NE(constant, nullptr);
    EXPECT_EQ(constant->get_tensor(ZUN_NN_PORT_OUTPUT, 0), folded);
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// in -> a (RELU) -> n (NOP, a's shape and layout) -> out, in -> x (no
// consumer): x and n go, a feeds the output directly.
TEST(RectifyTransformTest, DeadBranchAndShapeKeepingNopGo) {
    // The two removals have different grounds: x goes because nothing reads it, n because it
    // passes on a tensor of the same shape and layout. The surviving a keeps its id 2 and is
    // joined to out.
    zun_test_graph g = zun_test_kit_build(
        {kIn, {"out", 1, OUTPUT_NODE}, {"n", 3, OP_NODE}, {"x", 4, OP_NODE}, {"a", 2, OP_NODE, RELU}},
        {{"in", "a", "n", "out"}, {"in", "x"}});
    zun_test_graph expected =
        zun_test_kit_build({kIn, {"out", 1, OUTPUT_NODE}, {"a", 2, OP_NODE, RELU}}, {{"in", "a", "out"}});
    zun_nn_graph_transform_rectify rectify(factory());
    bool changed = false;
    EXPECT_EQ(zun_test_run_transform(rectify, *g.graph, changed), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    EXPECT_EQ(zun_test_transform_difference(*g.graph, *expected.graph), "");
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// A NOP of equal shapes fed by two operators cannot be bypassed: rectify
// fails with the bypass status and leaves no consumer reading a removed
// node's tensor.
TEST(RectifyTransformTest, NopRemovalFailureIsReturned) {
    // n takes a at input 0 and b at input 1, so there is no single producer that c could be joined
    // to in its place.
    zun_test_graph g = zun_test_kit_build({kIn,
                                           {"a", 1, OP_NODE, RELU},
                                           {"b", 2, OP_NODE, RELU},
                                           {"n", 3, OP_NODE, NOP, {}, 2},
                                           {"c", 4, OP_NODE, RELU},
                                           {"out", 5, OUTPUT_NODE}},
                                          {{"in", "a", "n", "c", "out"}, {"in", "b"}}, {{"b", 0, "n", 1}});
    const rectify_run run = run_rectify(*g.graph);
    EXPECT_EQ(run.status, ZUN_NN_ERR_UNSUPPORTED);
    // A failing run may already have altered the graph: n is gone at this point. Callers must not
    // take an error status to mean that nothing was touched.
    EXPECT_TRUE(run.changed);
    EXPECT_TRUE(
        zun_test::has_text(run.log, "ERROR: Fail to remove nop nodes with same input and output shape & layout\n"))
        << run.log;
    EXPECT_TRUE(zun_test::has_text(run.log, "ERROR: Failed to constant fold.\n")) << run.log;
    EXPECT_EQ(g.graph->get_node_by_name("n"), nullptr);
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// Nothing to do in a settled graph but the redundant-node walk, which
// always reports a change when there is an input node.
TEST(RectifyTransformTest, SettledGraphStaysAsItIs) {
    // The expected graph is built the same way, so the comparison shows that nothing moved even
    // though the flag says changed. A caller therefore cannot use the flag alone to detect that
    // rectification has settled.
    zun_test_graph g = zun_test_kit_build({kIn, {"a", 1, OP_NODE, RELU}, {"out", 2, OUTPUT_NODE}},
                                          {{"in", "a", "out"}});
    zun_test_graph expected = zun_test_kit_build({kIn, {"a", 1, OP_NODE, RELU}, {"out", 2, OUTPUT_NODE}},
                                                 {{"in", "a", "out"}});
    zun_nn_graph_transform_rectify rectify(factory());
    bool changed = false;
    EXPECT_EQ(zun_test_run_transform(rectify, *g.graph, changed), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    EXPECT_EQ(zun_test_transform_difference(*g.graph, *expected.graph), "");
}

}  // namespace
