/*
 * Runs the node-inserting helpers of zun_nn_transform_helper on small graphs and checks the
 * generated node, its tensors, its edges and the refusals. A test builds a graph with the kit,
 * calls a helper, then finds the new node by name, by op type or as a parent of its consumer.
 * Table rows wrap a helper call in a lambda that receives the graph, so one test body serves many
 * helpers. Refusals on kit graphs are checked with a snapshot taken before the call and compared
 * afterwards, so a failed helper must leave no trace. Expected ids, names and edges follow from
 * the ids and names in line() and image_line(), so a change to those graphs reaches the expected
 * values too.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "ir/nodes/properties/zun_nn_conv_properties.h"
#include "ir/nodes/properties/zun_nn_pad_properties.h"
#include "ir/nodes/properties/zun_nn_pool_properties.h"
#include "ir/nodes/properties/zun_nn_slice_properties.h"
#include "ir/nodes/properties/zun_nn_squeeze_properties.h"
#include "ir/nodes/properties/zun_nn_transpose_properties.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_node_base.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/zun_nn_target_info_ixo.h"
#include "tests/common/zun_test_graph_kit.h"
#include "tests/common/zun_test_helper_nodes.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/common/zun_test_tensors.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

using helper = zun_nn_transform_helper;
using edges = std::vector<std::string>;

// in(0) -> p(7) -> c(9) -> out(3): NOP op nodes, FLOAT32 [1, 4] tensors.
zun_test_graph line() {
    // The four ids differ, so the id of a generated node shows which neighbour it was taken from:
    // 7 means the producer p, 9 means c.
    return zun_test_kit_build(
        {{"in", 0, INPUT_NODE}, {"p", 7, OP_NODE}, {"c", 9, OP_NODE}, {"out", 3, OUTPUT_NODE}},
        {{"in", "p", "c", "out"}});
}

// The tensors of line() are FLOAT32, so an INT8 output after a requant can only come from this
// record.
zun_nn_quant int8_quant() { return zun_nn_quant(ZUN_NN_QUANT_TF8, 0.5f, 0, true, false); }

// One {before, after} pair for each dimension, in dimension order. On a [1, 4] tensor, {{0, 0},
// {1, 2}} adds nothing to dimension 0 and 1 + 2 to dimension 1, giving [1, 7].
zun_nn_padding custom_padding(std::vector<std::pair<int32_t, int32_t>> pads) {
    zun_nn_padding padding;
    padding.type = ZUN_NN_PADDING_CUSTOM;
    padding.pads = std::move(pads);
    return padding;
}

// Column 1 of a [1, 4] tensor, elements 1 and 2.
zun_nn_slice_vectors middle_columns() { return zun_nn_slice_vectors{{1}, {3}, {1}, {1}}; }

// The order matches the permutation {1, 0} that the transpose tests pass with it; the other layout
// fields keep their defaults.
zun_nn_data_layout reversed_layout() {
    zun_nn_data_layout layout;
    layout.order = {1, 0};
    return layout;
}

// ---------------------------------------------------------------------------
// Names, ids, places

struct inserted_row {
    const char* name;
    // Calls one helper on the graph it is given and returns the helper's status. Nodes are looked
    // up inside the lambda because the graph does not exist yet when the table is built.
    std::function<int(zun_test_graph&)> insert;
    const char* node;  // the generated node's name
    zun_nn_op_type op;
    // For a node put before c this is 7, the id of the producer p; for a node put after c it is 9,
    // c's own id.
    int32_t id;
    // The complete edge list after the insertion, compared as a vector, so the order of the
    // entries counts as well as their content.
    edges after;
    zun_nn_tensor_shape shape;  // of the generated node's output
};
// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// the row type. Without it a failing row would be printed as raw bytes.
void PrintTo(const inserted_row& row, std::ostream* os) { *os << row.name; }

class InsertedNodeTest : public ::testing::TestWithParam<inserted_row> {};

// Each row gets a fresh line() graph, so rows cannot affect one another. The expected values
// describe the whole graph after one insertion, which also catches a helper that moves an edge it
// should leave alone.
TEST_P(InsertedNodeTest, NameIdPlaceAndShape) {
    const inserted_row& row = GetParam();
    zun_test_graph g = line();
    ASSERT_EQ(row.insert(g), ZUN_NN_SUCCESS);
    const zun_nn_node* made = g.graph->get_node_by_name(row.node);
    // Stops the test here, since the checks below dereference the node. The message gives the
    // number of nodes, which shows whether a node was added under another name.
    ASSERT_NE(made, nullptr) << zun_test_node_names(*g.graph).size();
    EXPECT_EQ(made->op_type(), row.op);
    EXPECT_EQ(made->id(), row.id);
    EXPECT_TRUE(made->compiler_generated());
    EXPECT_EQ(zun_test_edges(*g.graph), row.after);
    // The output tensor must exist before its shape is read on the following line.
    ASSERT_NE(made->get_tensor(ZUN_NN_PORT_OUTPUT, 0), nullptr);
    EXPECT_EQ(made->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->shape(), row.shape);
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// Generated op nodes follow the NOP nodes p and c in graph order; the
// reshape's shape constant is unnamed.
const edges kBeforeC(const char* node) {
    const std::string n(node);
    // The edge p->c is cut in two, p->n and n->c, while in->p and c->out stay. Edges are grouped
    // by their source node, so the one leaving the generated node comes last.
    return {"in:0->p:0", "p:0->" + n + ":0", "c:0->out:0", n + ":0->c:0"};
}
// The counterpart for a node put on c's output: here c->out is the edge that is cut in two and
// p->c stays.
const edges kAfterC(const char* node) {
    const std::string n(node);
    return {"in:0->p:0", "p:0->c:0", "c:0->" + n + ":0", n + ":0->out:0"};
}

// The lambdas in these rows differ in helper and arguments but share the test body above. The
// reshape rows spell out their edges instead of using kBeforeC or kAfterC, because the shape
// constant adds an edge into input 1 of the reshape, listed after the graph input's edge and
// before those of the op nodes.
INSTANTIATE_TEST_SUITE_P(
    Rows, InsertedNodeTest,
    ::testing::Values(
        inserted_row{"requant_before",
                     [](zun_test_graph& g) { return helper::insert_requant_before(*g.graph, *g["c"], 0, int8_quant()); },
                     "crequant_before", QUANTIZE, 7, kBeforeC("crequant_before"), {1, 4}},
        inserted_row{"requant_after",
                     [](zun_test_graph& g) { return helper::insert_requant_after(*g.graph, *g["c"], 0, int8_quant()); },
                     "crequant_after", QUANTIZE, 9, kAfterC("crequant_after"), {1, 4}},
        inserted_row{"nop_after",
                     [](zun_test_graph& g) { return helper::insert_nop_after(*g.graph, *g["c"], 0, true); },
                     "cnop_after", NOP, 9, kAfterC("cnop_after"), {1, 4}},
        inserted_row{"squeeze_before",
                     [](zun_test_graph& g) {
                         // Squeezing axis 0 drops the leading 1 of [1, 4] and leaves [4]. The last
                         // argument picks the operation: true squeezes, false unsqueezes.
                         return helper::insert_squeeze_unsqueeze_before(*g.graph, *g["c"], 0, {0}, {}, true);
                     },
                     "c_squeeze_before", SQUEEZE, 7, kBeforeC("c_squeeze_before"), {4}},
        inserted_row{"unsqueeze_before",
                     [](zun_test_graph& g) {
                         // The same call with false puts a new dimension of size 1 at axis 0, so
                         // [1, 4] becomes [1, 1, 4].
                         return helper::insert_squeeze_unsqueeze_before(*g.graph, *g["c"], 0, {0}, {}, false);
                     },
                     "c_unsqueeze_before", UNSQUEEZE, 7, kBeforeC("c_unsqueeze_before"), {1, 1, 4}},
        inserted_row{"squeeze_after",
                     [](zun_test_graph& g) {
                         // The shape {1, 4} is the one c's output has before the squeeze, not the
                         // result; dropping axis 0 from it gives the expected {4}.
                         return helper::insert_squeeze_unsqueeze_after(*g.graph, *g["c"], 0, {0}, {1, 4}, true);
                     },
                     "c_squeeze_after", SQUEEZE, 9, kAfterC("c_squeeze_after"), {4}},
        inserted_row{"unsqueeze_after",
                     [](zun_test_graph& g) {
                         // Axis 2 counts in the result, which has rank 3: the new dimension goes
                         // behind the two existing ones and [1, 4] becomes [1, 4, 1].
                         return helper::insert_squeeze_unsqueeze_after(*g.graph, *g["c"], 0, {2}, {1, 4}, false);
                     },
                     "c_unsqueeze_after", UNSQUEEZE, 9, kAfterC("c_unsqueeze_after"), {1, 4, 1}},
        inserted_row{"pad_before",
                     [](zun_test_graph& g) {
                         // Dimension 0 stays at 0 + 1 + 0 = 1 and dimension 1 grows to 1 + 4 + 2 =
                         // 7.
                         return helper::insert_pad_before(*g.graph, *g["c"], 0, custom_padding({{0, 0}, {1, 2}}),
                                                          zun_test::annotation({0, 1}));
                     },
                     "c_pad_before", PAD, 7, kBeforeC("c_pad_before"), {1, 7}},
        inserted_row{"pad_after",
                     [](zun_test_graph& g) {
                         // Both dimensions grow here: 2 + 1 + 0 = 3 and 0 + 4 + 1 = 5, so a mix-up
                         // of the pairs would show in the shape.
                         return helper::insert_pad_after(*g.graph, *g["c"], 0, custom_padding({{2, 0}, {0, 1}}),
                                                         zun_test::annotation({0, 1}));
                     },
                     "c_pad_after", PAD, 9, kAfterC("c_pad_after"), {3, 5}},
        inserted_row{"slice_before",
                     [](zun_test_graph& g) {
                         // The end of the range is exclusive: from 1 up to 3 leaves 3 - 1 = 2
                         // columns, hence [1, 2].
                         return helper::insert_slice_before(*g.graph, *g["c"], 0, middle_columns());
                     },
                     "c_slice_before", SLICE, 7, kBeforeC("c_slice_before"), {1, 2}},
        inserted_row{"slice_after_reinferred",
                     [](zun_test_graph& g) {
                         // With true as the last argument the output shape is computed from the
                         // slice, giving [1, 2].
                         return helper::insert_slice_after(*g.graph, *g["c"], 0, middle_columns(), true);
                     },
                     "c_slice_after", SLICE, 9, kAfterC("c_slice_after"), {1, 2}},
        inserted_row{"slice_after_not_reinferred",
                     [](zun_test_graph& g) {
                         // With false the slice node is added with the same vectors, but its
                         // output keeps the shape [1, 4] of c's output.
                         return helper::insert_slice_after(*g.graph, *g["c"], 0, middle_columns(), false);
                     },
                     "c_slice_after", SLICE, 9, kAfterC("c_slice_after"), {1, 4}},
        inserted_row{"reshape_before",
                     [](zun_test_graph& g) { return helper::insert_reshape_before(*g.graph, *g["c"], 0, {4, 1}); },
                     "c_reshape_before",
                     RESHAPE,
                     7,
                     {"in:0->p:0", ":0->c_reshape_before:1", "p:0->c_reshape_before:0", "c:0->out:0",
                      "c_reshape_before:0->c:0"},
                     {4, 1}},
        inserted_row{"reshape_after",
                     [](zun_test_graph& g) { return helper::insert_reshape_after(*g.graph, *g["c"], 0, {1, 4}); },
                     "c_reshape_after",
                     RESHAPE,
                     9,
                     {"in:0->p:0", ":0->c_reshape_after:1", "p:0->c:0", "c:0->c_reshape_after:0",
                      "c_reshape_after:0->out:0"},
                     {1, 4}},
        inserted_row{"transpose_after",
                     [](zun_test_graph& g) {
                         // The caller names this transpose, so the lookup uses "tr" with no prefix
                         // from c. Swapping the two dimensions turns [1, 4] into [4, 1].
                         return helper::insert_transpose_after(*g.graph, *g["c"], {1, 0}, 0, "tr", reversed_layout());
                     },
                     "tr", TRANSPOSE, 9, kAfterC("tr"), {4, 1}},
        inserted_row{"transpose_before_on_the_producer",
                     [](zun_test_graph& g) {
                         // This helper takes no name; the node is called "transpose". It is
                         // attached to the output of the producer p, which is why the expected id
                         // is 7.
                         return helper::insert_transpose_before(*g.graph, *g["c"], {1, 0}, 0, reversed_layout());
                     },
                     "transpose", TRANSPOSE, 7, kBeforeC("transpose"), {4, 1}}),
    zun_test_row_name());

// ---------------------------------------------------------------------------
// What the generated nodes carry

TEST(InsertRequantTest, OutputTakesTheRecordAndItsDataType) {
    zun_test_graph g = line();
    ASSERT_EQ(helper::insert_requant_before(*g.graph, *g["c"], 0, int8_quant()), ZUN_NN_SUCCESS);
    // The generated node is named after c, the node the helper was called for, although it sits on
    // the edge that leaves p.
    const zun_nn_tensor* out = g.graph->get_node_by_name("crequant_before")->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    // The call passes no data type; INT8 follows from the quantization record.
    EXPECT_EQ(out->get_data_type(), ZUN_NN_INT8);
    EXPECT_EQ(out->quantization(), int8_quant());
    // The new tensor repeats the name of the tensor it was made from, so a tensor name does not
    // identify one tensor in the graph.
    EXPECT_EQ(out->name(), "p:0");
    // The producer's own tensor is untouched.
    EXPECT_EQ(g["p"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->get_data_type(), ZUN_NN_FLOAT32);
}

// Each insertion goes directly behind p. The first requant lands between p and c, the second
// between p and the first, which gives the chain p -> second -> first -> c.
TEST(InsertRequantTest, TwoOnOneOutputRepeatTheTensorName) {
    zun_test_graph g = line();
    ASSERT_EQ(helper::insert_requant_after(*g.graph, *g["p"], 0, int8_quant()), ZUN_NN_SUCCESS);
    ASSERT_EQ(helper::insert_requant_after(*g.graph, *g["p"], 0, int8_quant()), ZUN_NN_SUCCESS);
    zun_nn_node_list requants;
    // Both nodes are called "prequant_after", so a lookup by name could not tell them apart; they
    // are collected by op type instead.
    g.graph->get_op_nodes(requants, QUANTIZE);
    ASSERT_EQ(requants.size(), 2u);
    // The first requant is listed before the second because it was added first. Its edge goes to
    // c, and the last entry is the edge from the second requant into the first.
    EXPECT_EQ(zun_test_edges(*g.graph), (edges{"in:0->p:0", "p:0->prequant_after:0", "c:0->out:0",
                                               "prequant_after:0->c:0", "prequant_after:0->prequant_after:0"}));
    for (const zun_nn_node* requant : requants) {
        // The second requant copies the name from p's output as the first did, so both outputs are
        // called "p:0".
        EXPECT_EQ(requant->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->name(), "p:0");
    }
}

TEST(InsertNopTest, SetsTheInPlaceFlag) {
    // Both values are tried, so a helper that ignored the argument and kept one setting would fail
    // in one of the rounds. The graph is built anew in each round.
    for (bool inplace : {true, false}) {
        zun_test_graph g = line();
        ASSERT_EQ(helper::insert_nop_after(*g.graph, *g["p"], 0, inplace), ZUN_NN_SUCCESS);
        // The flag belongs to the target-specific info, so it is reached through a cast to the ixo
        // type. The cast gives null for info of another type, which the assertion below turns into
        // a test failure rather than a crash.
        const auto* target =
            dynamic_cast<const zun_nn_target_info_ixo*>(g.graph->get_node_by_name("pnop_after")->target_info());
        ASSERT_NE(target, nullptr);
        EXPECT_EQ(target->inplace(), inplace);
    }
}

TEST(InsertSqueezeTest, RecordHoldsTheAxes) {
    zun_test_graph g = line();
    ASSERT_EQ(helper::insert_squeeze_unsqueeze_after(*g.graph, *g["c"], 0, {0}, {1, 4}, true), ZUN_NN_SUCCESS);
    // The node exposes its properties through a base type; the cast also checks that a squeeze
    // node carries a squeeze record.
    const auto* record =
        dynamic_cast<const zun_nn_squeeze_properties*>(g.graph->get_node_by_name("c_squeeze_after")->properties());
    ASSERT_NE(record, nullptr);
    // The axes are stored in the record as the caller passed them.
    EXPECT_EQ(record->multi_axis(), (std::vector<int32_t>{0}));
}

// The node's output tensor takes the given shape before the squeeze infers
// its own.
TEST(InsertSqueezeTest, AfterGivesTheNodeOutputTheShape) {
    zun_test_graph g = line();
    // c's output starts as [1, 4] and is first given the shape {1, 4, 1}. Only with that third
    // dimension is axis 2 valid; dropping axes 0 and 2 then leaves {4}.
    ASSERT_EQ(helper::insert_squeeze_unsqueeze_after(*g.graph, *g["c"], 0, {0, 2}, {1, 4, 1}, true),
              ZUN_NN_SUCCESS);
    EXPECT_EQ(g["c"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->shape(), (zun_nn_tensor_shape{1, 4, 1}));
    EXPECT_EQ(g.graph->get_node_by_name("c_squeeze_after")->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->shape(),
              (zun_nn_tensor_shape{4}));
}

// A constant input: the output is given zero-filled storage for constant
// folding to compute later.
TEST(InsertSqueezeTest, ConstantInputGetsStorageNotValues) {
    // The graph starts with c alone, because the producer has to be a constant and is added and
    // linked in separate steps.
    zun_test_graph g = zun_test_kit_build({{"c", 2, OP_NODE}}, {});
    zun_test_add_constant<float>(g, "k", 1, {{1, 4}}, {1.0f, 2.0f, 3.0f, 4.0f});
    zun_test_link(g, {"k", "c"});
    // The empty shape argument is accepted here: the squeeze before a node works from the shape of
    // the existing input, [1, 4].
    ASSERT_EQ(helper::insert_squeeze_unsqueeze_before(*g.graph, *g["c"], 0, {0}, {}, true), ZUN_NN_SUCCESS);
    const zun_nn_tensor* out = g.graph->get_node_by_name("c_squeeze_before")->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    EXPECT_EQ(out->shape(), (zun_nn_tensor_shape{4}));
    // The shape is already known and marked valid although the values are not computed yet.
    EXPECT_TRUE(out->valid_shape());
    // Storage must exist before read_raw copies from it.
    ASSERT_NE(out->storage().data, nullptr);
    // The input holds 1 to 4, so zeros show that the insertion copies no values. Code that reads
    // this tensor before folding has run gets zeros, not the squeezed constant.
    EXPECT_EQ(zun_test::read_raw<float>(*out), (std::vector<float>{0.0f, 0.0f, 0.0f, 0.0f}));
}

TEST(InsertPadTest, RecordAndAnnotations) {
    zun_test_graph g = line();
    const zun_nn_padding padding = custom_padding({{0, 0}, {1, 2}});
    // The annotation is {1, 0} rather than the ascending {0, 1}, so finding it on the pad shows
    // that the argument itself was stored.
    ASSERT_EQ(helper::insert_pad_before(*g.graph, *g["c"], 0, padding, zun_test::annotation({1, 0})),
              ZUN_NN_SUCCESS);
    // The annotation getter is called through zun_nn_node_base, so the node found by name is cast
    // to it first.
    auto* pad = dynamic_cast<zun_nn_node_base*>(g.graph->get_node_by_name("c_pad_before"));
    ASSERT_NE(pad, nullptr);
    EXPECT_EQ(dynamic_cast<zun_nn_pad_properties*>(pad->properties())->padding(), padding);
    // The single annotation argument ends up at two indices of the pad, 0 and 2; both are checked.
    EXPECT_EQ(pad->get_shape_annotation(0), zun_test::annotation({1, 0}));
    EXPECT_EQ(pad->get_shape_annotation(2), zun_test::annotation({1, 0}));
}

TEST(InsertSliceTest, WithoutReinferenceTheShapeIsTheUnslicedOne) {
    zun_test_graph g = line();
    // The last argument leaves the output shape alone. The record still holds the slice vectors,
    // so shape and record disagree until shapes are inferred again.
    ASSERT_EQ(helper::insert_slice_after(*g.graph, *g["c"], 0, middle_columns(), false), ZUN_NN_SUCCESS);
    const zun_nn_node* slice = g.graph->get_node_by_name("c_slice_after");
    EXPECT_EQ(dynamic_cast<const zun_nn_slice_properties*>(slice->properties())->slice_vectors(), middle_columns());
    EXPECT_EQ(slice->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->shape(), (zun_nn_tensor_shape{1, 4}));
}

// ---------------------------------------------------------------------------
// Reshape

// The reshape's output and the node's input hold one new tensor of the
// target shape; the shape comes from an INT64 constant.
TEST(InsertReshapeTest, BeforeReshapesTheInputThroughAShapeConstant) {
    zun_test_graph g = line();
    ASSERT_EQ(helper::insert_reshape_before(*g.graph, *g["c"], 0, {4, 1}), ZUN_NN_SUCCESS);
    const zun_nn_node* reshape = g.graph->get_node_by_name("c_reshape_before");
    // Read from c after the insertion, since the helper replaces the tensor that c's input holds.
    const zun_nn_tensor* reshaped = g["c"]->get_tensor(ZUN_NN_PORT_INPUT, 0);
    // This compares pointers: the reshape's output and c's input must share one tensor object, not
    // two with equal contents.
    EXPECT_EQ(reshape->get_tensor(ZUN_NN_PORT_OUTPUT, 0), reshaped);
    // The new tensor keeps the name of the tensor that fed c, even though its shape has changed
    // from [1, 4] to [4, 1].
    EXPECT_EQ(reshaped->name(), "p:0");
    EXPECT_EQ(reshaped->shape(), (zun_nn_tensor_shape{4, 1}));
    // Input 0 of the reshape is the data and input 1 the target shape.
    const zun_nn_tensor* shape = reshape->get_tensor(ZUN_NN_PORT_INPUT, 1);
    ASSERT_NE(shape, nullptr);
    // The name is built from the node that reads the constant, the input index and "const":
    // "c_reshape_before", 1, "const".
    EXPECT_EQ(shape->name(), "c_reshape_before_1const");
    EXPECT_EQ(shape->get_data_type(), ZUN_NN_INT64);
    // The two values of the constant are the target shape itself, one INT64 element for each
    // dimension.
    EXPECT_EQ(zun_test::read_raw<int64_t>(*shape), (std::vector<int64_t>{4, 1}));
    // The constant node has no name to search for, so it is reached as the producer of input 1.
    EXPECT_TRUE(reshape->parents(1).front()->compiler_generated());
}

// The reshape works for c, the host's "conv_2" (CONV2D): a refusal of it
// names that node.
TEST(InsertReshapeTest, TheReshapeStandsForTheHostsNode) {
    zun_test_graph g = line();
    // Both accessors return references, so the test sets the host's names by assigning through
    // them.
    g["c"]->host_name() = "conv_2";
    g["c"]->host_op() = "CONV2D";
    ASSERT_EQ(helper::insert_reshape_before(*g.graph, *g["c"], 0, {4, 1}), ZUN_NN_SUCCESS);
    const zun_nn_node* reshape = g.graph->get_node_by_name("c_reshape_before");
    ASSERT_NE(reshape, nullptr);
    // The reshape's own name is "c_reshape_before"; the host name and host op are copied from c.
    EXPECT_EQ(reshape->host_name(), "conv_2");
    EXPECT_EQ(reshape->host_op(), "CONV2D");
}

// The node's own output takes its input's shape; consumers keep the old
// tensor (through the reshape's copy) of the target shape.
TEST(InsertReshapeTest, AfterGivesTheNodeItsInputShape) {
    // c is built with an output shape that differs from its input: [2, 3] goes in and [6] comes
    // out, with the same 2 * 3 = 6 elements.
    zun_test_graph g = zun_test_kit_build(
        {{"in", 0, INPUT_NODE, NOP, {{2, 3}}}, {"c", 1, OP_NODE, NOP, {{6}}}, {"out", 2, OUTPUT_NODE}},
        {{"in", "c", "out"}});
    // After the call c writes [2, 3], the shape of its input, and the reshape makes [6] of it. The
    // consumer "out" thus still sees the shape it saw before.
    ASSERT_EQ(helper::insert_reshape_after(*g.graph, *g["c"], 0, {6}), ZUN_NN_SUCCESS);
    const zun_nn_node* reshape = g.graph->get_node_by_name("c_reshape_after");
    EXPECT_EQ(g["c"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->shape(), (zun_nn_tensor_shape{2, 3}));
    // A pointer comparison again: c writes into the very tensor the reshape reads.
    EXPECT_EQ(reshape->get_tensor(ZUN_NN_PORT_INPUT, 0), g["c"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0));
    EXPECT_EQ(reshape->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->shape(), (zun_nn_tensor_shape{6}));
    EXPECT_EQ(zun_test::read_raw<int64_t>(*reshape->get_tensor(ZUN_NN_PORT_INPUT, 1)), (std::vector<int64_t>{6}));
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// ---------------------------------------------------------------------------
// Transposes

TEST(InsertTransposeTest, AfterPermutesTheShapeAndTakesTheLayout) {
    // The dimensions 8, 4 and 2 differ, so a wrong permutation cannot produce the expected shape
    // by chance.
    zun_test_graph g = zun_test_kit_build({{"in", 0, INPUT_NODE, NOP, {{1, 8, 4, 2}}},
                                           {"c", 1, OP_NODE, NOP, {{1, 8, 4, 2}, ZUN_NN_INT8, int8_quant()}},
                                           {"out", 2, OUTPUT_NODE}},
                                          {{"in", "c", "out"}});
    zun_nn_data_layout layout;
    layout.order = {0, 2, 3, 1};
    layout.channel_block = 8;
    // Entry i of the permutation names the input dimension that becomes output dimension i. For
    // [1, 8, 4, 2] and {0, 2, 3, 1} that picks 1, 4, 2, 8.
    ASSERT_EQ(helper::insert_transpose_after(*g.graph, *g["c"], {0, 2, 3, 1}, 0, "t", layout), ZUN_NN_SUCCESS);
    const zun_nn_node* t = g.graph->get_node_by_name("t");
    EXPECT_EQ(dynamic_cast<const zun_nn_transpose_properties*>(t->properties())->permute_order(),
              (std::vector<int32_t>{0, 2, 3, 1}));
    const zun_nn_tensor* out = t->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    EXPECT_EQ(out->shape(), (zun_nn_tensor_shape{1, 4, 2, 8}));
    EXPECT_EQ(out->name(), "c:0");
    EXPECT_EQ(out->get_data_type(), ZUN_NN_INT8);
    // A transpose only moves elements, so data type and quantization are taken over from c's
    // output unchanged.
    EXPECT_EQ(out->quantization(), int8_quant());
    EXPECT_EQ(out->storage().layout, layout);
    // The test never sets element_bits; 8 is the width of an INT8 element.
    EXPECT_EQ(out->storage().layout.element_bits, 8);
    // The consumer must now read the transposed tensor itself, checked by pointer.
    EXPECT_EQ(g.graph->get_node_by_name("out")->get_tensor(ZUN_NN_PORT_INPUT, 0), out);
}

// The producer's output 1 feeds the input, so that output gets the
// transpose, with every consumer of it; output 0 is untouched.
TEST(InsertTransposeTest, BeforeUsesTheProducerOutputThatFeedsTheInput) {
    // s has one input and two outputs. Output 0 goes to x along the chain, while output 1 feeds
    // both c and d through the extra edges.
    zun_test_graph g = zun_test_kit_build({{"in", 0, INPUT_NODE},
                                           {"s", 1, OP_NODE, NOP, {}, 1, 2},
                                           {"x", 2, OP_NODE},
                                           {"c", 3, OP_NODE},
                                           {"d", 4, OP_NODE}},
                                          {{"in", "s", "x"}}, {{"s", 1, "c", 0}, {"s", 1, "d", 0}});
    // The call names c, yet d is rerouted as well, because the transpose is attached to the whole
    // output s:1. A caller must expect the siblings of c to read the permuted tensor too.
    ASSERT_EQ(helper::insert_transpose_before(*g.graph, *g["c"], {1, 0}, 0, zun_nn_data_layout()), ZUN_NN_SUCCESS);
    EXPECT_EQ(zun_test_edges(*g.graph),
              (edges{"in:0->s:0", "s:0->x:0", "s:1->transpose:0", "transpose:0->c:0", "transpose:0->d:0"}));
    // The id is that of the producer s, not 3 from c.
    EXPECT_EQ(g.graph->get_node_by_name("transpose")->id(), 1);
}

TEST(InsertTransposeTest, BeforeWithoutProducerGivesFive) {
    zun_test_graph g = zun_test_kit_graph();
    // c is added without any edge, so its input 0 has no producer whose output could take the
    // transpose.
    zun_test_add_op(g, "c", 3, NOP);
    const std::string before = zun_test_snapshot(*g.graph);
    EXPECT_EQ(helper::insert_transpose_before(*g.graph, *g["c"], {1, 0}, 0, zun_nn_data_layout()),
              ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

// The node writes a tensor of the given shape into the transpose; its
// consumers keep the tensor they held.
TEST(InsertTransposeTest, AfterWithInputTensor) {
    zun_test_graph g = line();
    // The pointer is kept before the call, because afterwards c's output port holds another
    // tensor.
    zun_nn_tensor* kept = g["c"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    // The shape {4, 1} belongs to the tensor between c and the transpose. Permuting it with {1, 0}
    // gives back [1, 4], the shape of the tensor that the consumer goes on reading.
    ASSERT_EQ(helper::insert_transpose_after_with_input_tensor(*g.graph, *g["c"], {1, 0}, 0, "t", reversed_layout(),
                                                               {4, 1}),
              ZUN_NN_SUCCESS);
    const zun_nn_node* t = g.graph->get_node_by_name("t");
    EXPECT_EQ(zun_test_edges(*g.graph), kAfterC("t"));
    // The old tensor moves from c's output to the transpose's output, so pointers to it held by
    // consumers stay valid.
    EXPECT_EQ(t->get_tensor(ZUN_NN_PORT_OUTPUT, 0), kept);
    EXPECT_EQ(g.graph->get_node_by_name("out")->get_tensor(ZUN_NN_PORT_INPUT, 0), kept);
    // c gets a new tensor in its place, which repeats the old name "c:0".
    const zun_nn_tensor* written = g["c"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    EXPECT_EQ(written->shape(), (zun_nn_tensor_shape{4, 1}));
    EXPECT_EQ(written->name(), "c:0");
    // The layout goes to the tensor in front of the transpose here, while insert_transpose_after
    // puts it on the transpose's output.
    EXPECT_EQ(written->storage().layout, reversed_layout());
    EXPECT_EQ(t->get_tensor(ZUN_NN_PORT_INPUT, 0), written);
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

TEST(InsertTransposeTest, BeforeWithOutputTensor) {
    zun_test_graph g = line();
    // The call puts the transpose on c's output: the edges are those of kAfterC and the id is 9.
    // From the input side it takes the tensor name alone. The shape {4, 1} goes to the transpose's
    // output.
    ASSERT_EQ(helper::insert_transpose_before_with_output_tensor(*g.graph, *g["c"], {1, 0}, 0, "t", reversed_layout(),
                                                                 {4, 1}),
              ZUN_NN_SUCCESS);
    const zun_nn_node* t = g.graph->get_node_by_name("t");
    EXPECT_EQ(zun_test_edges(*g.graph), kAfterC("t"));
    const zun_nn_tensor* out = t->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    EXPECT_EQ(out->name(), "p:0");  // named after the node's input tensor
    EXPECT_EQ(out->shape(), (zun_nn_tensor_shape{4, 1}));
    EXPECT_EQ(t->id(), 9);
}

// The permutations are applied to c's output of rank 2, so an acceptable one has exactly two
// entries, each 0 or 1.
struct bad_permutation_row {
    const char* name;
    std::vector<int32_t> permutation;
};
void PrintTo(const bad_permutation_row& row, std::ostream* os) { *os << row.name; }

class BadPermutationTest : public ::testing::TestWithParam<bad_permutation_row> {};

// Nothing is added: the transpose made before the check goes again.
TEST_P(BadPermutationTest, TransposeAfterRefusesAndLeavesNoNode) {
    zun_test_graph g = line();
    // Taken before the call, so a transpose that was added and not removed again would show up as
    // a difference.
    const std::string before = zun_test_snapshot(*g.graph);
    EXPECT_EQ(helper::insert_transpose_after(*g.graph, *g["c"], GetParam().permutation, 0, "t", zun_nn_data_layout()),
              ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

// Two rows break the length and two break the range of a single entry: 2 is the first value past
// the end and -1 the first below zero. The range rows have the right length, so the length check
// cannot be what refuses them.
INSTANTIATE_TEST_SUITE_P(Rows, BadPermutationTest,
                         ::testing::Values(bad_permutation_row{"shorter_than_the_rank", {0}},
                                           bad_permutation_row{"longer_than_the_rank", {0, 1, 2}},
                                           bad_permutation_row{"entry_past_the_rank", {0, 2}},
                                           bad_permutation_row{"negative_entry", {-1, 0}}),
                         zun_test_row_name());

// ---------------------------------------------------------------------------
// Failures before the splice leave the graph as it was

struct refused_row {
    const char* name;
    // Returns the helper's status for the test to compare; in this table it must be
    // ZUN_NN_ERR_INVALID.
    std::function<int(zun_test_graph&)> insert;
};
void PrintTo(const refused_row& row, std::ostream* os) { *os << row.name; }

class FailedInserterTest : public ::testing::TestWithParam<refused_row> {};

// c's input 0 is fed by two producers (p and q): no single producer to take
// the id from.
// z(10) reads the input and feeds nothing.
TEST_P(FailedInserterTest, LeavesNoNode) {
    // One graph serves the whole table: the "before" rows use c with its two producers, the "no
    // consumer" rows use z, and the remaining rows name a port that does not exist or is null.
    zun_test_graph g = line();
    zun_test_add_op(g, "q", 8, NOP);
    zun_test_add_op(g, "z", 10, NOP);
    zun_test_connect(g, "in", 0, "q", 0);
    // Adds a second edge into the input that p already feeds; p's edge stays.
    zun_test_connect(g, "q", 0, "c", 0);
    zun_test_connect(g, "in", 0, "z", 0);
    // Taken after q, z and their edges are in place, so the comparison covers what the helper does
    // and not this setup.
    const std::string before = zun_test_snapshot(*g.graph);
    // Starts as success, so the test fails if the insertion never runs.
    int status = ZUN_NN_SUCCESS;
    // The graph logs its refusal of an edge from no output.
    zun_test::log_at(1, [&] { status = GetParam().insert(g); });
    EXPECT_EQ(status, ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

// The other arguments are ones the helpers can work with, so a refusal comes from the graph around
// the node. Several failures show up only after a node has been made, which is why the unchanged
// graph matters as much as the status.
INSTANTIATE_TEST_SUITE_P(
    Rows, FailedInserterTest,
    ::testing::Values(
        refused_row{"requant_before_two_producers",
                    [](zun_test_graph& g) { return helper::insert_requant_before(*g.graph, *g["c"], 0, int8_quant()); }},
        refused_row{"squeeze_before_two_producers",
                    [](zun_test_graph& g) {
                        return helper::insert_squeeze_unsqueeze_before(*g.graph, *g["c"], 0, {0}, {}, true);
                    }},
        refused_row{"pad_before_two_producers",
                    [](zun_test_graph& g) {
                        return helper::insert_pad_before(*g.graph, *g["c"], 0, custom_padding({{0, 0}, {1, 1}}),
                                                         zun_test::annotation({0, 1}));
                    }},
        refused_row{"slice_before_two_producers",
                    [](zun_test_graph& g) {
                        return helper::insert_slice_before(*g.graph, *g["c"], 0, middle_columns());
                    }},
        refused_row{"reshape_before_two_producers",
                    [](zun_test_graph& g) { return helper::insert_reshape_before(*g.graph, *g["c"], 0, {4, 1}); }},
        refused_row{"requant_after_no_consumer",
                    [](zun_test_graph& g) { return helper::insert_requant_after(*g.graph, *g["z"], 0, int8_quant()); }},
        refused_row{"nop_after_no_consumer",
                    [](zun_test_graph& g) { return helper::insert_nop_after(*g.graph, *g["z"], 0, false); }},
        refused_row{"squeeze_after_no_consumer",
                    [](zun_test_graph& g) {
                        return helper::insert_squeeze_unsqueeze_after(*g.graph, *g["z"], 0, {0}, {1, 4}, true);
                    }},
        refused_row{"transpose_after_no_consumer",
                    [](zun_test_graph& g) {
                        // The permutation {1, 0} suits a tensor of rank 2, so this row is refused
                        // for z's lack of a consumer and not for the check that BadPermutationTest
                        // covers.
                        return helper::insert_transpose_after(*g.graph, *g["z"], {1, 0}, 0, "t", zun_nn_data_layout());
                    }},
        refused_row{"requant_after_missing_output",
                    [](zun_test_graph& g) { return helper::insert_requant_after(*g.graph, *g["c"], 1, int8_quant()); }},
        refused_row{"reshape_after_missing_output",
                    [](zun_test_graph& g) { return helper::insert_reshape_after(*g.graph, *g["c"], 1, {4}); }},
        refused_row{"const_values_missing_input",
                    [](zun_test_graph& g) {
                        // Shape {1} and the single value agree; the refusal comes from input 3,
                        // which c does not have.
                        return helper::insert_const_node(*g.graph, *g["c"], 3, {1}, ZUN_NN_INT32, zun_nn_quant(),
                                                         {1});
                    }},
        refused_row{"const_zeros_null_port",
                    [](zun_test_graph& g) {
                        // The list holds one null pointer. That differs from an empty list, which
                        // is accepted and leaves the constant unconnected.
                        return helper::insert_const_node(*g.graph, {1}, ZUN_NN_FLOAT32, zun_nn_quant(), {nullptr});
                    }}),
    zun_test_row_name());

// A graph that refuses every node.
class refusing_graph : public zun_nn_graph_base {
public:
    // The pointer is neither stored nor deleted, so the caller still owns the node after a refusal
    // and has to free it.
    int add_node(zun_nn_node*) override { return ZUN_NN_ERR_INVALID; }
};

// The refused node is deleted: the sanitizer's leak check sees any that is not.
TEST(RefusedInserterTest, ReturnsTheGraphStatus) {
    refusing_graph graph;
    graph.init();
    // The node is never added to the graph, so the unique_ptr owns it. It must outlive the calls
    // below, which take it by reference.
    std::unique_ptr<zun_nn_node> node(zun_nn_factory::get()->create_node("c", OP_NODE, NOP, 1, 1));
    // No kit builds this node, so its output tensor is set by hand. Its rank of 2 also makes the
    // permutation {1, 0} valid, so the transpose is refused by the graph and not by the
    // permutation check.
    node->get_port(ZUN_NN_PORT_OUTPUT, 0)
        ->set_tensor(zun_nn_factory::get()->create_tensor("c:0", ZUN_NN_FLOAT32, {1, 4}, zun_nn_quant()));
    // Each call must hand on the status of add_node. The same node serves all five calls.
    EXPECT_EQ(helper::insert_requant_after(graph, *node, 0, int8_quant()), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(helper::insert_nop_after(graph, *node, 0, true), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(helper::insert_transpose_after(graph, *node, {1, 0}, 0, "t", zun_nn_data_layout()), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(helper::insert_const_node(graph, *node, 0, {1}, ZUN_NN_INT32, zun_nn_quant(), {1}), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(helper::insert_const_node(graph, {1}, ZUN_NN_FLOAT32, zun_nn_quant(), {}), ZUN_NN_ERR_INVALID);
}

// ---------------------------------------------------------------------------
// Constants

TEST(InsertConstNodeTest, ZerosJoinedToEveryPort) {
    zun_test_graph g = zun_test_kit_graph();
    // The last argument gives z two inputs, so one constant can be joined to both.
    zun_test_add_op(g, "z", 1, NOP, {}, 2);
    std::vector<zun_nn_port*> ports = {g["z"]->get_port(ZUN_NN_PORT_INPUT, 0),
                                       g["z"]->get_port(ZUN_NN_PORT_INPUT, 1)};
    const zun_nn_quant quant(ZUN_NN_QUANT_TF8, 0.5f, 0, true, true);
    ASSERT_EQ(helper::insert_const_node(*g.graph, {2, 2}, ZUN_NN_INT8, quant, ports), ZUN_NN_SUCCESS);
    // With -1 the parents of all inputs are returned. The list has one entry although both inputs
    // are fed, because one and the same constant feeds them.
    const zun_nn_node_list parents = g["z"]->parents(-1);
    ASSERT_EQ(parents.size(), 1u);
    const zun_nn_node* constant = parents.front();
    const zun_nn_tensor* zeros = constant->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    EXPECT_EQ(constant->type(), CONSTANT_NODE);
    EXPECT_TRUE(constant->compiler_generated());
    // The number in the name is the id of the constant's tensor, known only at run time, so the
    // expected name is built from the tensor.
    EXPECT_EQ(constant->name(), "const_zero_" + std::to_string(zeros->id()));
    EXPECT_EQ(zun_test_edges(*g.graph), (edges{constant->name() + ":0->z:0", constant->name() + ":0->z:1"}));
    EXPECT_EQ(zeros->get_data_type(), ZUN_NN_INT8);
    EXPECT_EQ(zeros->quantization(), quant);
    // Shape {2, 2} holds 2 * 2 = 4 elements.
    EXPECT_EQ(zun_test::read_raw<int8_t>(*zeros), (std::vector<int8_t>{0, 0, 0, 0}));
}

TEST(InsertConstNodeTest, ZerosWithoutPortsStay) {
    zun_test_graph g = zun_test_kit_graph();
    // An empty port list is valid: the constant is added to the graph and stays there with no
    // consumer.
    ASSERT_EQ(helper::insert_const_node(*g.graph, {3}, ZUN_NN_FLOAT32, zun_nn_quant(), {}), ZUN_NN_SUCCESS);
    zun_nn_node_list constants;
    // With no edge leading to it, the constant is found through the graph's list of constant
    // nodes.
    g.graph->get_constant_nodes(constants);
    ASSERT_EQ(constants.size(), 1u);
    EXPECT_EQ(zun_test::read_raw<float>(*constants.front()->get_tensor(ZUN_NN_PORT_OUTPUT, 0)),
              (std::vector<float>{0.0f, 0.0f, 0.0f}));
}

TEST(InsertConstNodeTest, ValuesOnOneInput) {
    zun_test_graph g = zun_test_kit_graph();
    zun_test_add_op(g, "c", 5, NOP, {}, 2);
    // Input 1 is chosen rather than 0, so the index also shows up in the tensor name checked
    // below.
    ASSERT_EQ(helper::insert_const_node(*g.graph, *g["c"], 1, {3}, ZUN_NN_INT32, zun_nn_quant(), {7, -2, 9}),
              ZUN_NN_SUCCESS);
    const zun_nn_node_list parents = g["c"]->parents(1);
    ASSERT_EQ(parents.size(), 1u);
    const zun_nn_node* constant = parents.front();
    EXPECT_EQ(constant->type(), CONSTANT_NODE);
    EXPECT_TRUE(constant->compiler_generated());
    EXPECT_EQ(constant->name(), "");  // as the factory made it
    const zun_nn_tensor* values = constant->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    // Only the tensor is named: the reading node "c", an underscore, the input index 1 and
    // "const".
    EXPECT_EQ(values->name(), "c_1const");
    EXPECT_EQ(values->get_data_type(), ZUN_NN_INT32);
    // The flag word may hold other bits as well, so just the constant bit is tested.
    EXPECT_NE(values->flag() & ZUN_NN_TENSOR_FLAG_CONSTANT, 0u);
    // A tensor of rank 1 gets the plain order {0}, with no channel blocking.
    EXPECT_EQ(values->storage().layout.order, (std::vector<int32_t>{0}));
    EXPECT_EQ(values->storage().layout.channel_block, 0);
    EXPECT_EQ(zun_test::read_raw<int32_t>(*values), (std::vector<int32_t>{7, -2, 9}));
}

TEST(InsertConstNodeTest, ValuesThatDoNotFitAreRefused) {
    zun_test_graph g = zun_test_kit_graph();
    zun_test_add_op(g, "c", 5, NOP, {}, 2);
    const std::string before = zun_test_snapshot(*g.graph);
    // 300 lies above 127, the largest INT8 value, so it must be refused rather than cut down to a
    // byte. Any status but success passes.
    EXPECT_NE(helper::insert_const_node(*g.graph, *g["c"], 1, {2}, ZUN_NN_INT8, zun_nn_quant(), {1, 300}),
              ZUN_NN_SUCCESS);
    // Shape {2} needs two values and the list has one.
    EXPECT_NE(helper::insert_const_node(*g.graph, *g["c"], 1, {2}, ZUN_NN_INT32, zun_nn_quant(), {1}),
              ZUN_NN_SUCCESS);
    // One comparison covers both calls: neither may leave a constant or an edge behind.
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

// ---------------------------------------------------------------------------
// 1x1 super pool and depthwise convolution

// in(0) -> p(4) -> r(6, RELU) -> out(8): [1, 8, 4, 4] tensors, TF8 scale 0.25.
zun_test_graph image_line(zun_nn_op_type consumer = RELU) {
    // The tensors are FLOAT32 and carry a quantization record at the same time, so the tests can
    // see whether a generated node passes the record on.
    const zun_test_tensor_desc image{{1, 8, 4, 4}, ZUN_NN_FLOAT32, zun_nn_quant(ZUN_NN_QUANT_TF8, 0.25f, 0, true, false)};
    return zun_test_kit_build({{"in", 0, INPUT_NODE, NOP, image},
                               {"p", 4, OP_NODE, NOP, image},
                               {"r", 6, OP_NODE, consumer, image},
                               {"out", 8, OUTPUT_NODE}},
                              {{"in", "p", "r", "out"}});
}

TEST(InsertSuperMaxpoolTest, OneByOnePoolInFrontOfTheInput) {
    zun_test_graph g = image_line();
    // A 1x1 kernel with no padding keeps the 4x4 image size, so the output shape equals the
    // input's [1, 8, 4, 4].
    ASSERT_EQ(helper::insert_super_maxpool_before(*g.graph, *g["r"], 0, {1, 1}, {1, 1}, {1, 1}, zun_nn_padding(), false),
              ZUN_NN_SUCCESS);
    auto* pool = dynamic_cast<zun_nn_node_base*>(g.graph->get_node_by_name("r_maxpool_before"));
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->op_type(), FUSED_MAXPOOL);
    // The producer's id would be 4. Taking the consumer's id sets this helper apart from the
    // "before" helpers tested above, which take the producer's.
    EXPECT_EQ(pool->id(), 6);  // the consumer's
    EXPECT_TRUE(pool->compiler_generated());
    EXPECT_EQ(zun_test_edges(*g.graph), (edges{"in:0->p:0", "p:0->r_maxpool_before:0", "r:0->out:0",
                                               "r_maxpool_before:0->r:0"}));
    const zun_nn_tensor* out = pool->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    EXPECT_EQ(out->shape(), (zun_nn_tensor_shape{1, 8, 4, 4}));
    EXPECT_TRUE(out->valid_shape());
    EXPECT_EQ(out->quantization(), zun_nn_quant(ZUN_NN_QUANT_TF8, 0.25f, 0, true, false));
    EXPECT_EQ(pool->get_shape_annotation(0), zun_test::annotation({0, 1, 2, 3}));
    EXPECT_EQ(pool->get_shape_annotation(1), zun_test::annotation({0, 1, 2, 3}));
    EXPECT_EQ(pool->get_shape_annotation(2), zun_test::annotation({0}));
    EXPECT_EQ(pool->get_shape_annotation(3), zun_test::annotation({0, 1, 2, 3}));
    const auto* record = dynamic_cast<const zun_nn_pool_properties*>(pool->properties());
    EXPECT_EQ(record->kernel(), (std::vector<int>{1, 1}));
    // The default padding passed in is stored as explicit custom pads, one zero pair for each of
    // the two image dimensions.
    EXPECT_EQ(record->padding(), custom_padding({{0, 0}, {0, 0}}));
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

TEST(InsertSuperMaxpoolTest, ForceNhwcSwapsTheLastTwoAnnotationEntries) {
    zun_test_graph g = image_line();
    // The last argument turns {0, 1, 2, 3} into {0, 1, 3, 2} at indices 0 and 1; index 3 keeps the
    // ascending order.
    ASSERT_EQ(helper::insert_super_maxpool_before(*g.graph, *g["r"], 0, {1, 1}, {1, 1}, {1, 1}, zun_nn_padding(), true),
              ZUN_NN_SUCCESS);
    auto* pool = dynamic_cast<zun_nn_node_base*>(g.graph->get_node_by_name("r_maxpool_before"));
    EXPECT_EQ(pool->get_shape_annotation(0), zun_test::annotation({0, 1, 3, 2}));
    EXPECT_EQ(pool->get_shape_annotation(1), zun_test::annotation({0, 1, 3, 2}));
    EXPECT_EQ(pool->get_shape_annotation(3), zun_test::annotation({0, 1, 2, 3}));
}

TEST(InsertSuperMaxpoolTest, MissingInputLeavesNoNode) {
    zun_test_graph g = image_line();
    const std::string before = zun_test_snapshot(*g.graph);
    // r has a single input, so index 1 does not exist.
    EXPECT_EQ(helper::insert_super_maxpool_before(*g.graph, *g["r"], 1, {1, 1}, {1, 1}, {1, 1}, zun_nn_padding(),
                                                  false),
              ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

// An input that holds a tensor but has no producer: nothing to splice
// the pool in after.
TEST(InsertSuperMaxpoolTest, InputWithoutProducerLeavesNoNode) {
    zun_test_graph g = image_line();
    zun_test_add_op(g, "lone", 10, RELU, {{1, 8, 4, 4}});
    // The tensor is set on the port directly, without an edge, so the input has a shape to read
    // but no producer.
    g["lone"]->get_port(ZUN_NN_PORT_INPUT, 0)
        ->set_tensor(zun_nn_factory::get()->create_tensor("loose", ZUN_NN_FLOAT32, {1, 8, 4, 4}, zun_nn_quant()));
    const std::string before = zun_test_snapshot(*g.graph);
    EXPECT_EQ(helper::insert_super_maxpool_before(*g.graph, *g["lone"], 0, {1, 1}, {1, 1}, {1, 1}, zun_nn_padding(),
                                                  false),
              ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

// A convolution consumer whose output channels (op port 3, dimension 1) are 8.
zun_test_graph conv_consumer() {
    zun_test_graph g = image_line(CONV2D);
    // Both annotations are needed by the depthwise tests: a consumer without them makes
    // insert_super_depthwise_before fail, as the row "no_output_channels" shows.
    g["r"]->set_shape_annotation(0, zun_test::annotation({0, 1, 2, 3}));
    g["r"]->set_shape_annotation(3, zun_test::annotation({0, 1, 2, 3}));
    return g;
}

TEST(InsertSuperDepthwiseTest, OneGroupPerChannelWithAWeightOfOnes) {
    zun_test_graph g = conv_consumer();
    ASSERT_EQ(helper::insert_super_depthwise_before(*g.graph, *g["r"], 0, {1, 1}, {1, 1}, {1, 1}, zun_nn_padding(),
                                                    false),
              ZUN_NN_SUCCESS);
    auto* conv = dynamic_cast<zun_nn_node_base*>(g.graph->get_node_by_name("r_depthwise_before"));
    ASSERT_NE(conv, nullptr);
    EXPECT_EQ(conv->op_type(), FUSED_CONVOLUTION);
    EXPECT_EQ(conv->id(), 6);
    // The weight's name joins "r" and "depthwise_weight_node" without an underscore, unlike the
    // name of the convolution.
    const zun_nn_node* weight = g.graph->get_node_by_name("rdepthwise_weight_node");
    ASSERT_NE(weight, nullptr);
    EXPECT_EQ(weight->type(), CONSTANT_NODE);
    EXPECT_EQ(weight->id(), 6);
    EXPECT_TRUE(weight->compiler_generated());
    // The weight's edge comes before those of the op nodes because its source is a constant node.
    // It goes into input 1 of the convolution, the image into input 0.
    EXPECT_EQ(zun_test_edges(*g.graph),
              (edges{"in:0->p:0", "rdepthwise_weight_node:0->r_depthwise_before:1", "p:0->r_depthwise_before:0",
                     "r:0->out:0", "r_depthwise_before:0->r:0"}));
    const zun_nn_tensor* ones = weight->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    // Eight filters of 1x1, each reading one channel.
    EXPECT_EQ(ones->shape(), (zun_nn_tensor_shape{8, 1, 1, 1}));
    EXPECT_EQ(ones->get_data_type(), ZUN_NN_INT8);
    // At scale 1.0 a stored 1 means the real value 1.0, so each channel passes through the
    // convolution multiplied by one.
    EXPECT_EQ(ones->quantization(), zun_nn_quant(ZUN_NN_QUANT_TF8, 1.0f, 0, true, true));
    // The parentheses make a vector of eight elements with the value 1; braces would make the two
    // elements 8 and 1.
    EXPECT_EQ(zun_test::read_raw<int8_t>(*ones), std::vector<int8_t>(8, 1));
    const auto* record = dynamic_cast<const zun_nn_conv_properties*>(conv->properties());
    // The group count equals the 8 output channels read from the consumer, which is what makes the
    // convolution depthwise.
    EXPECT_EQ(record->group(), 8);
    EXPECT_EQ(record->kernel(), (std::vector<int>{1, 1}));
    const zun_nn_tensor* out = conv->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    // The output tensor is named after the new node, not after the producer's tensor as with the
    // requant and reshape helpers.
    EXPECT_EQ(out->name(), "r_depthwise_before");
    EXPECT_EQ(out->shape(), (zun_nn_tensor_shape{1, 8, 4, 4}));
    // The record of the image tensor is carried over, so the inserted convolution does not change
    // the scale that r sees.
    EXPECT_EQ(out->quantization(), zun_nn_quant(ZUN_NN_QUANT_TF8, 0.25f, 0, true, false));
    EXPECT_EQ(conv->get_shape_annotation(2), zun_test::annotation({0}));
    EXPECT_EQ(conv->get_shape_annotation(4), zun_test::annotation({0, 1, 2, 3}));
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// Each row breaks one precondition and keeps the other intact, so it is clear which one caused the
// refusal.
struct depthwise_refusal_row {
    const char* name;
    zun_nn_tensor_shape kernel;
    bool annotated;  // whether the consumer's output channels can be read
};
void PrintTo(const depthwise_refusal_row& row, std::ostream* os) { *os << row.name; }

class DepthwiseRefusalTest : public ::testing::TestWithParam<depthwise_refusal_row> {};

// Both the convolution and its weight node go again.
TEST_P(DepthwiseRefusalTest, LeavesNoNode) {
    // Both graphs hold the same nodes and tensors; they differ in the annotations that
    // conv_consumer() sets on r.
    zun_test_graph g = GetParam().annotated ? conv_consumer() : image_line(CONV2D);
    const std::string before = zun_test_snapshot(*g.graph);
    EXPECT_EQ(helper::insert_super_depthwise_before(*g.graph, *g["r"], 0, GetParam().kernel, {1, 1}, {1, 1},
                                                    zun_nn_padding(), false),
              ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

// "empty_kernel" has no kernel sizes but an annotated consumer; "no_output_channels" has a valid
// 1x1 kernel, but the channel count cannot be found.
INSTANTIATE_TEST_SUITE_P(Rows, DepthwiseRefusalTest,
                         ::testing::Values(depthwise_refusal_row{"empty_kernel", {}, true},
                                           depthwise_refusal_row{"no_output_channels", {1, 1}, false}),
                         zun_test_row_name());

}  // namespace
