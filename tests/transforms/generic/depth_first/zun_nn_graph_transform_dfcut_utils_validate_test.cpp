/*
 * Checks how a depth-first cutting plan is prepared and validated against a graph. Plan segments,
 * each a list of node names with H and W branch counts, are copied or reordered, then tested for
 * known names, cuttable op types, counts that fit the tensors, and a shape that is a chain or a
 * region whose branches rejoin. The earlier tests call these helpers one at a time on small
 * graphs; the fixture at the end runs them together through the transform, where the statuses of a
 * segment are combined. Many cases also compare captured log lines, so a changed message fails a
 * test too.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "ir/zun_nn_axis_properties.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_graph_kit.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/compiler/zun_test_compiler_fakes.h"
#include "tests/transforms/generic/depth_first/zun_test_dfcut.h"
#include "transforms/generic/depth_first/zun_nn_graph_transform_dfcut.h"
#include "transforms/generic/depth_first/zun_nn_graph_transform_dfcut_utils.h"

namespace {

using utils = zun_nn_graph_transform_dfcut_utils;
using names = std::vector<std::string>;
using zun_test_dfcut::cnn;
using zun_test_dfcut::shaped;

// The lines of a log that carry a level prefix, without INFO lines unless
// asked for.
names logged(const std::string& log, bool with_info = false) {
    names lines;
    for (const std::string& line : zun_test_lines_with(log, ": ")) {
        // rfind with position 0 can match only at the start of the line, so this is a prefix test:
        // a level word further along in a message does not count.
        const bool problem = line.rfind("ERROR: ", 0) == 0 || line.rfind("WARNING: ", 0) == 0;
        if (problem || (with_info && line.rfind("INFO: ", 0) == 0)) {
            lines.push_back(line);
        }
    }
    return lines;
}

// Renders each segment as its comma-joined names and its H by W counts, so {b, c} cut 2 by 1
// becomes "b,c 2x1" and a whole plan can be compared in one assertion.
std::vector<std::string> segment_names(const utils::prepared_plan& plan) {
    std::vector<std::string> out;
    for (const auto& segment : plan) {
        std::string text;
        for (const std::string& name : segment->get_node_names()) {
            text += (text.empty() ? "" : ",") + name;
        }
        // Both counts start at 0 because get_num_cut writes through its second argument and its
        // result is not looked at; the text stays defined even if nothing is written.
        int h = 0;
        int w = 0;
        segment->get_num_cut(DFCUT_SEG_DIM_H, h);
        segment->get_num_cut(DFCUT_SEG_DIM_W, w);
        out.push_back(text + " " + std::to_string(h) + "x" + std::to_string(w));
    }
    return out;
}

// ---------------------------------------------------------------- plan preparation

TEST(DfcutPlanPreparationTest, DeepCopyDropsSegmentsThatCutNothing) {
    // 1 by 1 is a single tile, so this segment cuts nothing and is dropped. A count above 1 in
    // either direction keeps a segment, as with bc (2x1) and d (1x3).
    dfcut_segment a({"a"}, 1, 1);
    dfcut_segment bc({"b", "c"}, 2, 1);
    dfcut_segment d({"d"}, 1, 3);
    utils::prepared_plan prepared;
    EXPECT_EQ(utils::dfcut_deepcopy({&a, &bc, &d}, prepared), ZUN_NN_SUCCESS);
    EXPECT_EQ(segment_names(prepared), (names{"b,c 2x1", "d 1x3"}));
    // Copies: the plan's segments stay the parser's.
    bc.set_node_names({"x"});
    // The copy still reads b,c after its source was renamed to x, which holds only if the names
    // were duplicated and not shared.
    EXPECT_EQ(segment_names(prepared), (names{"b,c 2x1", "d 1x3"}));
}

TEST(DfcutPlanPreparationTest, DeepCopyRefusesANullSegment) {
    dfcut_segment a({"a"}, 2, 1);
    utils::prepared_plan prepared;
    // The valid segment ahead of the null one does not save the call: one null entry fails the
    // whole plan.
    EXPECT_EQ(utils::dfcut_deepcopy({&a, nullptr}, prepared), ZUN_NN_ERR_INVALID);
}

// Names sorted by id; nodes of equal id keep the plan's order.
TEST(DfcutPlanPreparationTest, ReorderNamesSortsByIdStably) {
    // a and b share id 5, which leaves their relative order to the stability of the sort, while c
    // with id 2 has to move to the front.
    zun_test_graph g = zun_test_kit_build({{"in", 0, INPUT_NODE},
                                           {"a", 5, OP_NODE, RELU},
                                           {"b", 5, OP_NODE, RELU},
                                           {"c", 2, OP_NODE, RELU},
                                           {"out", 9, OUTPUT_NODE}},
                                          {{"in", "c", "a", "b", "out"}});
    ASSERT_TRUE(g);
    dfcut_segment first({"a", "b", "c"}, 2, 1);
    dfcut_segment second({"b", "a", "c"}, 1, 2);
    // zzz is not in the graph, yet the call below succeeds: a 1 by 1 segment is dropped without
    // its names having to resolve.
    dfcut_segment dropped({"zzz"}, 1, 1);
    utils::prepared_plan prepared;
    EXPECT_EQ(utils::reorder_names(*g.graph, {&first, &dropped, &second}, prepared), ZUN_NN_SUCCESS);
    // a,b,c becomes c,a,b and b,a,c becomes c,b,a: c (id 2) comes first, and the two nodes of id 5
    // stay in the order each segment lists them.
    EXPECT_EQ(segment_names(prepared), (names{"c,a,b 2x1", "c,b,a 1x2"}));
    // The comparison is a strict less-than on ids: 2 < 5 holds, 5 < 5 does not. Returning true for
    // equal ids would break the ordering that the standard sorts require.
    EXPECT_TRUE(utils::compare_nodes(g["c"], g["a"]));
    EXPECT_FALSE(utils::compare_nodes(g["a"], g["b"]));
}

TEST(DfcutPlanPreparationTest, ReorderNamesRefusesANameTheGraphLacks) {
    zun_test_graph g = cnn(1);
    ASSERT_TRUE(g);
    // relu exists in this graph and pool does not, so a single unknown name is enough to fail the
    // plan.
    dfcut_segment segment({"relu", "pool"}, 2, 1);
    utils::prepared_plan prepared;
    zun_test_log_capture capture;
    EXPECT_EQ(utils::reorder_names(*g.graph, {&segment}, prepared), ZUN_NN_ERR_INVALID);
    // This message does not say which name is missing, unlike the one from
    // validate_nodes_existence.
    EXPECT_EQ(logged(capture.take()), names{"ERROR: Couldn't find nodes in the cutting plan"});
}

TEST(DfcutPlanPreparationTest, NodesFromSegmentComeInNameOrder) {
    zun_test_graph g = cnn(1);
    ASSERT_TRUE(g);
    zun_nn_node_list nodes;
    // The nodes come back just as the segment lists them; putting names into id order is the work
    // of reorder_names.
    EXPECT_EQ(utils::get_nodes_from_segment(*g.graph, dfcut_segment({"relu", "conv"}, 2, 1), nodes), ZUN_NN_SUCCESS);
    EXPECT_EQ(zun_test_names(nodes), (names{"relu", "conv"}));
    zun_nn_node_list none;
    EXPECT_EQ(utils::get_nodes_from_segment(*g.graph, dfcut_segment({}, 2, 1), none), ZUN_NN_ERR_INVALID);
    // An unknown name gives INVALID here, whereas validate_nodes_existence answers the same
    // situation with NOT_FOUND.
    EXPECT_EQ(utils::get_nodes_from_segment(*g.graph, dfcut_segment({"relu", "x"}, 2, 1), none), ZUN_NN_ERR_INVALID);
}

// ---------------------------------------------------------------- names and op types

TEST(DfcutNodesExistenceTest, NamesTheFirstMissingNode) {
    zun_test_graph g = cnn(1);
    ASSERT_TRUE(g);
    EXPECT_EQ(utils::validate_nodes_existence(*g.graph, dfcut_segment({"conv", "relu"}, 2, 1)), ZUN_NN_SUCCESS);
    // A segment without names is an error, not a check that passes because there is nothing to
    // look up.
    EXPECT_EQ(utils::validate_nodes_existence(*g.graph, dfcut_segment({}, 2, 1)), ZUN_NN_ERR_INVALID);
    zun_test_log_capture capture;
    // pool and x are both missing, but one error is logged: the search ends at the first name it
    // cannot find.
    EXPECT_EQ(utils::validate_nodes_existence(*g.graph, dfcut_segment({"conv", "pool", "x"}, 2, 1)),
              ZUN_NN_ERR_NOT_FOUND);
    EXPECT_EQ(logged(capture.take()),
              names{"ERROR: [dfcut validate]: node name \"pool\" from cutting plan not found"});
}

// The 25 op types of the list, each cuttable; the list holds 28 entries.
TEST(DfcutCuttabilityTest, EveryListedOpTypeIsCuttable) {
    // Pinning the size makes an entry added to or removed from the list fail here until this test
    // is brought up to date.
    EXPECT_EQ(utils::cuttable_op_types.size(), 28u);
    // CONCAT is not among these types, because its answer depends on the axis and the graph
    // source; the row table below covers it.
    const zun_nn_op_type listed[] = {FUSED_CONVOLUTION, CONV2D,  CLIP,     ELEMENTWISE_ADD, AVGPOOL,  MAXPOOL,
                                     PAD,               RELU,    QUANTIZE, BATCHNORM,       PRELU,    SIGMOID,
                                     HSWISH,            HARDTANH, POW,     TANH,            SQRT,     EXP,
                                     CLAMP,             RELUX,   LEAKYRELU, LOG,            SWISH,    FUSED_MAXPOOL,
                                     FUSED_AVGPOOL};
    for (zun_nn_op_type op : listed) {
        // The factory returns a raw pointer, so each node is wrapped at once and freed when its
        // iteration ends.
        std::unique_ptr<zun_nn_node> node(zun_nn_factory::get()->create_node(OP_NODE, op, -1, -1));
        ASSERT_NE(node, nullptr) << zun_test_op_name(op);
        EXPECT_EQ(utils::validate_nodes_cuttability(1, *node), ZUN_NN_SUCCESS) << zun_test_op_name(op);
    }
}

// One node, the graph source it is judged under, and the status and log lines expected. The axis
// has no effect for op types whose properties do not carry one.
struct cuttability_row {
    const char* name;
    zun_nn_op_type op;
    int source;
    int axis;  // of a CONCAT
    int status;
    names messages;
};

void PrintTo(const cuttability_row& row, std::ostream* os) { *os << row.name; }

class DfcutCuttabilityRowsTest : public ::testing::TestWithParam<cuttability_row> {};

TEST_P(DfcutCuttabilityRowsTest, AcceptsOrRefusesTheNode) {
    const cuttability_row& row = GetParam();
    std::unique_ptr<zun_nn_node> node(zun_nn_factory::get()->create_node(OP_NODE, row.op, 2, -1));
    ASSERT_NE(node, nullptr);
    // Nodes whose property record has an axis take the row's value; for the others the cast yields
    // null and the step is skipped.
    if (auto* record = dynamic_cast<zun_nn_axis_properties*>(node->properties())) {
        record->axis() = row.axis;
    }
    // Capture starts after the node is built, so the compared lines come from the validation and
    // not from the factory.
    zun_test_log_capture capture;
    EXPECT_EQ(utils::validate_nodes_cuttability(row.source, *node), row.status);
    EXPECT_EQ(logged(capture.take()), row.messages);
}

const char* const kAxis3 = "ERROR: [dfcut validate]: cutting concat on axis 3 not supported";
const char* const kAxisMinus1 = "ERROR: [dfcut validate]: cutting concat on axis -1 not supported";
// Logged when the source itself rules out a concat: the rows for sources 3 and 6 expect it instead
// of a message about their axis.
const char* const kSource = "ERROR: [dfcut validate]: cutting concat not supported for given model source";

// A concat passes on axis 1 under source 1, axis 3 under source 2 and axis 0 under source 4;
// swapping the axes of sources 1 and 2 is refused. Axis -1 is not wrapped to the last axis: under
// source 2 it is refused although axis 3 passes. DEPTHWISE_CONV2D and RESHAPE are refused without
// a log line, so their message lists are empty.
INSTANTIATE_TEST_SUITE_P(
    Rows, DfcutCuttabilityRowsTest,
    ::testing::Values(cuttability_row{"conv2d", CONV2D, 1, 0, ZUN_NN_SUCCESS, {}},
                      cuttability_row{"depthwise_conv2d", DEPTHWISE_CONV2D, 1, 0, ZUN_NN_ERR_UNSUPPORTED, {}},
                      cuttability_row{"reshape", RESHAPE, 2, 0, ZUN_NN_ERR_UNSUPPORTED, {}},
                      cuttability_row{"concat_axis_3_source_2", CONCAT, 2, 3, ZUN_NN_SUCCESS, {}},
                      cuttability_row{"concat_axis_0_source_4", CONCAT, 4, 0, ZUN_NN_SUCCESS, {}},
                      cuttability_row{"concat_axis_1_source_1", CONCAT, 1, 1, ZUN_NN_SUCCESS, {}},
                      cuttability_row{"concat_axis_3_source_1", CONCAT, 1, 3, ZUN_NN_ERR_UNSUPPORTED, {kAxis3}},
                      cuttability_row{"concat_axis_1_source_2", CONCAT, 2, 1, ZUN_NN_ERR_UNSUPPORTED,
                                      {"ERROR: [dfcut validate]: cutting concat on axis 1 not supported"}},
                      cuttability_row{"concat_axis_minus_1_source_1", CONCAT, 1, -1, ZUN_NN_ERR_UNSUPPORTED,
                                      {kAxisMinus1}},
                      cuttability_row{"concat_axis_minus_1_source_2", CONCAT, 2, -1, ZUN_NN_ERR_UNSUPPORTED,
                                      {kAxisMinus1}},
                      cuttability_row{"concat_source_3", CONCAT, 3, 1, ZUN_NN_ERR_UNSUPPORTED, {kSource}},
                      cuttability_row{"concat_source_6", CONCAT, 6, 0, ZUN_NN_ERR_UNSUPPORTED, {kSource}}),
    zun_test_row_name());

TEST(DfcutCuttabilityTest, ConcatWithoutRecordGivesFive) {
    std::unique_ptr<zun_nn_node> node(zun_nn_factory::get()->create_node(OP_NODE, CONCAT, 2, -1));
    ASSERT_NE(node, nullptr);
    // Without the record the axis is unknown, which is reported as INVALID (5) instead of the
    // UNSUPPORTED (2) given for an axis that is known but refused.
    node->set_properties(nullptr);
    EXPECT_EQ(utils::validate_nodes_cuttability(1, *node), ZUN_NN_ERR_INVALID);
}

// ---------------------------------------------------------------- tile counts against sizes

// in [1, 2, in_h, in_w] -> a -> b -> out, a and b RELUs of [1, 2, h, w].
zun_test_graph planes(int source, int in_h, int in_w, int h, int w) {
    // The input plane has its own size, so a row can make just the input or just the outputs too
    // small for the cut.
    zun_test_graph g = zun_test_kit_build({{"in", 0, INPUT_NODE, NOP, shaped({1, 2, in_h, in_w})},
                                           {"a", 1, OP_NODE, RELU, shaped({1, 2, h, w})},
                                           {"b", 2, OP_NODE, RELU, shaped({1, 2, h, w})},
                                           {"out", 3, OUTPUT_NODE}},
                                          {{"in", "a", "b", "out"}});
    // The graph is touched only if the build succeeded; on failure the empty result goes back to
    // the caller, which asserts on it.
    if (g) {
        g.graph->graph_source() = source;
    }
    return g;
}

// Sizes fill the last two places of [1, 2, H, W] whatever the source is. Under source 2 the axes
// read as H and W are therefore the 2 and the row's h, not h and w.
struct dimension_row {
    const char* name;
    int source;
    int in_h, in_w, h, w;  // plane sizes
    int rows, columns;     // branch counts
    int status;
    names messages;
};

void PrintTo(const dimension_row& row, std::ostream* os) { *os << row.name; }

class DfcutCutDimensionTest : public ::testing::TestWithParam<dimension_row> {};

TEST_P(DfcutCutDimensionTest, ChecksCountsAgainstEveryTensor) {
    const dimension_row& row = GetParam();
    zun_test_graph g = planes(row.source, row.in_h, row.in_w, row.h, row.w);
    ASSERT_TRUE(g);
    zun_test_log_capture capture;
    // Both nodes have an output of h by w, yet a bad output size is logged once: the rows expect
    // at most one line for the input plane and one for the output plane.
    EXPECT_EQ(utils::validate_cut_dimension(*g.graph, dfcut_segment({"a", "b"}, row.rows, row.columns)), row.status);
    EXPECT_EQ(logged(capture.take()), row.messages);
}

// Logged when a count exceeds the extent of a tensor. A count equal to the extent is accepted, as
// with 8 by 8 tiles on an 8 by 8 plane.
const char* const kLarger = "ERROR: [dfcut validate]: cut branches larger than tensor dimensions";
// Logged once for a segment and not once per tensor, since it concerns the counts alone. It goes
// with INVALID, while the other two messages go with UNSUPPORTED.
const char* const kLess = "ERROR: [dfcut validate]: cut branches less than 1";
// The limit applies to rows times columns: 32 x 32 = 1024 passes, while 33 x 32 = 1056 does not,
// even though 33 fits a plane 40 high.
const char* const kLimit = "ERROR: [dfcut validate]: cut tiles exceed limit 1024";

// Under source 2 the shape [1, 2, 8, 8] is read with H = 2 and W = 8, so 2 by 4 passes and 4 by 1
// fails on both tensors. With 1025 by 1 on a plane 40 high the limit message appears alone, so
// exceeding the limit hides the size errors. Sources 5 and 6 have no spatial axes and their extent
// is -1, which makes even a count of 1 too large.
INSTANTIATE_TEST_SUITE_P(
    Rows, DfcutCutDimensionTest,
    ::testing::Values(dimension_row{"fits", 1, 8, 8, 8, 8, 2, 2, ZUN_NN_SUCCESS, {}},
                      dimension_row{"exactly_the_size", 1, 8, 8, 8, 8, 8, 8, ZUN_NN_SUCCESS, {}},
                      dimension_row{"channels_last_reads_h_at_axis_1", 2, 8, 8, 8, 8, 2, 4, ZUN_NN_SUCCESS, {}},
                      // Read as N, H, W, C the plane is 2 high.
                      dimension_row{"channels_last_plane_2_high", 2, 8, 8, 8, 8, 4, 1, ZUN_NN_ERR_UNSUPPORTED,
                                    {kLarger, kLarger}},
                      dimension_row{"rows_zero", 1, 8, 8, 8, 8, 0, 2, ZUN_NN_ERR_INVALID, {kLess}},
                      dimension_row{"columns_negative", 1, 8, 8, 8, 8, 2, -1, ZUN_NN_ERR_INVALID, {kLess}},
                      dimension_row{"output_one_high", 1, 8, 8, 1, 8, 2, 2, ZUN_NN_ERR_UNSUPPORTED, {kLarger}},
                      dimension_row{"input_one_high", 1, 1, 8, 8, 8, 2, 2, ZUN_NN_ERR_UNSUPPORTED, {kLarger}},
                      dimension_row{"both_one_high", 1, 1, 8, 1, 8, 2, 2, ZUN_NN_ERR_UNSUPPORTED, {kLarger, kLarger}},
                      dimension_row{"tiles_at_the_limit", 1, 32, 32, 32, 32, 32, 32, ZUN_NN_SUCCESS, {}},
                      dimension_row{"tiles_past_the_limit", 1, 40, 40, 40, 40, 1025, 1, ZUN_NN_ERR_UNSUPPORTED,
                                    {kLimit}},
                      dimension_row{"tiles_past_the_limit_in_both", 1, 40, 40, 40, 40, 33, 32,
                                    ZUN_NN_ERR_UNSUPPORTED, {kLimit}},
                      dimension_row{"source_6", 6, 8, 8, 8, 8, 2, 1, ZUN_NN_ERR_UNSUPPORTED, {kLarger, kLarger}},
                      dimension_row{"source_5", 5, 8, 8, 8, 8, 1, 2, ZUN_NN_ERR_UNSUPPORTED, {kLarger, kLarger}}),
    zun_test_row_name());

TEST(DfcutCutDimensionTest, MissingTensorGivesFive) {
    zun_test_graph g = planes(1, 8, 8, 8, 8);
    ASSERT_TRUE(g);
    // Only the tensor on b's output port is detached. The nodes and edges stay, so the failure
    // comes from the missing tensor and not from the name lookup.
    g["b"]->get_port(ZUN_NN_PORT_OUTPUT, 0)->set_tensor(nullptr);
    EXPECT_EQ(utils::validate_cut_dimension(*g.graph, dfcut_segment({"a", "b"}, 2, 2)), ZUN_NN_ERR_INVALID);
    // The check of a single tensor gives the same answer for null, even with both counts at 1.
    EXPECT_EQ(utils::validate_tensor_dimension(1, nullptr, 1, 1), ZUN_NN_ERR_INVALID);
}

// ---------------------------------------------------------------- shape rules

zun_test_kit_node op(const char* name, int32_t id, int inputs = 1) {
    // The shape rules look at how nodes connect and not at what they compute, so NOP will do. A
    // node that an edge enters at port 1 needs inputs = 2.
    return {name, id, OP_NODE, NOP, shaped({1, 2, 8, 8}), inputs, 1};
}

// A graph given as nodes and port-to-port edges, plus the names to cut. The edge {"x", 0, "add",
// 1} runs from output 0 of x to input 1 of add. Both shape suites use this row; the linear one
// compares messages but not infos.
struct shape_row {
    const char* name;
    std::vector<zun_test_kit_node> nodes;
    std::vector<zun_test_edge_desc> edges;
    names plan;
    int status;
    names messages;  // ERROR and WARNING lines
    names infos;     // INFO lines
};

void PrintTo(const shape_row& row, std::ostream* os) { *os << row.name; }

zun_test_graph shape_graph(const shape_row& row) {
    // The empty second list is the place for chains of names, which other tests here use. These
    // rows have to choose input ports, so they pass edges instead.
    return zun_test_kit_build(row.nodes, {}, row.edges);
}

class DfcutCutLinearTest : public ::testing::TestWithParam<shape_row> {};

TEST_P(DfcutCutLinearTest, AcceptsChainsOnly) {
    const shape_row& row = GetParam();
    zun_test_graph g = shape_graph(row);
    ASSERT_TRUE(g);
    zun_test_log_capture capture;
    // Each row is cut 2 by 1, because the rule under test concerns the connections between the
    // named nodes and not the counts.
    EXPECT_EQ(utils::validate_cut_linear(*g.graph, dfcut_segment(row.plan, 2, 1)), row.status);
    EXPECT_EQ(logged(capture.take()), row.messages);
}

// Ids within a row must not clash with the shared nodes: the tables use 1 to 7 for ops and 9 for a
// second input, leaving 0 to this node and 20 and 21 to the outputs.
const zun_test_kit_node kIn = {"in", 0, INPUT_NODE, NOP, shaped({1, 2, 8, 8})};
const zun_test_kit_node kOut = {"out", 20, OUTPUT_NODE};
const zun_test_kit_node kOut2 = {"out2", 21, OUTPUT_NODE};
// Each refused row expects this same line, so the message does not tell which link of the chain
// was at fault.
const char* const kLinear = "ERROR: [dfcut validate]: plan not supported for linear cut";

// In a chain, each named node leads to the next one and to nothing else. b breaks this by also
// feeding out2, by being left out of the plan {a, c}, or, as the last node, by reading in2 besides
// a. A single node counts as a chain and passes.
INSTANTIATE_TEST_SUITE_P(
    Rows, DfcutCutLinearTest,
    ::testing::Values(
        shape_row{"chain", {kIn, op("a", 1), op("b", 2), op("c", 3), kOut},
                  {{"in", 0, "a", 0}, {"a", 0, "b", 0}, {"b", 0, "c", 0}, {"c", 0, "out", 0}}, {"a", "b", "c"},
                  ZUN_NN_SUCCESS, {}, {}},
        shape_row{"single_node", {kIn, op("a", 1), kOut}, {{"in", 0, "a", 0}, {"a", 0, "out", 0}}, {"a"},
                  ZUN_NN_SUCCESS, {}, {}},
        shape_row{"middle_node_feeds_two",
                  {kIn, op("a", 1), op("b", 2), op("c", 3), kOut, kOut2},
                  {{"in", 0, "a", 0}, {"a", 0, "b", 0}, {"b", 0, "c", 0}, {"b", 0, "out2", 0}, {"c", 0, "out", 0}},
                  {"a", "b", "c"}, ZUN_NN_ERR_UNSUPPORTED, {kLinear}, {}},
        shape_row{"middle_node_not_named", {kIn, op("a", 1), op("b", 2), op("c", 3), kOut},
                  {{"in", 0, "a", 0}, {"a", 0, "b", 0}, {"b", 0, "c", 0}, {"c", 0, "out", 0}}, {"a", "c"},
                  ZUN_NN_ERR_UNSUPPORTED, {kLinear}, {}},
        shape_row{"last_node_with_two_inputs",
                  {kIn, {"in2", 9, INPUT_NODE, NOP, shaped({1, 2, 8, 8})}, op("a", 1), op("b", 2, 2), kOut},
                  {{"in", 0, "a", 0}, {"a", 0, "b", 0}, {"in2", 0, "b", 1}, {"b", 0, "out", 0}}, {"a", "b"},
                  ZUN_NN_ERR_UNSUPPORTED, {kLinear}, {}},
        // a and b feed each other and never reach c: the walk gives up.
        shape_row{"cycle", {kIn, op("a", 1), op("b", 2), op("c", 3), kOut},
                  {{"a", 0, "b", 0}, {"b", 0, "a", 0}, {"in", 0, "c", 0}, {"c", 0, "out", 0}}, {"a", "b", "c"},
                  ZUN_NN_ERR_UNSUPPORTED, {kLinear}, {}}),
    zun_test_row_name());

// Reuses the row type of the linear suite for the wider rule, which takes chains and also regions
// where one node feeds several branches that meet again at a single node.
class DfcutCutDateKernelTest : public ::testing::TestWithParam<shape_row> {};

TEST_P(DfcutCutDateKernelTest, AcceptsChainsAndRegionsThatRejoin) {
    const shape_row& row = GetParam();
    zun_test_graph g = shape_graph(row);
    ASSERT_TRUE(g);
    zun_test_log_capture capture;
    EXPECT_EQ(utils::validate_cut_date_kernel(*g.graph, dfcut_segment(row.plan, 2, 1)), row.status);
    const std::string log = capture.take();
    EXPECT_EQ(logged(log), row.messages);
    // INFO lines are compared apart from errors and warnings, so order is checked within each
    // group but not between the two.
    names infos;
    for (const std::string& line : zun_test_lines_with(log, "INFO: ")) {
        infos.push_back(line);
    }
    EXPECT_EQ(infos, row.infos);
}

// Acceptance is logged as well: each accepted row expects this as its last INFO line, and no
// refused row has it.
const char* const kVisited =
    "INFO: [validate multi branch]: Every node in the cut has been visited and the cutting plan is supported.";

// Each split logs a Branching line, so a refused row also shows whether the walk reached a split.
// two_regions logs two, because add ends the first region and starts the second. A second input is
// accepted where a branch of the region supplies it, as at add, but refused when it comes from in2
// or e outside the plan. A last node that feeds nothing is refused too.
INSTANTIATE_TEST_SUITE_P(
    Rows, DfcutCutDateKernelTest,
    ::testing::Values(
        shape_row{"chain", {kIn, op("a", 1), op("b", 2), kOut},
                  {{"in", 0, "a", 0}, {"a", 0, "b", 0}, {"b", 0, "out", 0}}, {"a", "b"}, ZUN_NN_SUCCESS, {},
                  {kVisited}},
        // x -> c1 -> c2 -> add, x -> add: the short branch is already at add
        // once the long one has been walked to the same depth.
        shape_row{"residual_block", {kIn, op("x", 1), op("c1", 2), op("c2", 3), op("add", 4, 2), kOut},
                  {{"in", 0, "x", 0}, {"x", 0, "c1", 0}, {"c1", 0, "c2", 0}, {"c2", 0, "add", 0},
                   {"x", 0, "add", 1}, {"add", 0, "out", 0}},
                  {"x", "c1", "c2", "add"}, ZUN_NN_SUCCESS, {}, {"INFO: Branching at x (id: 1)", kVisited}},
        // Two regions in a row, the second with branches of equal length.
        shape_row{"two_regions",
                  {kIn, op("x", 1), op("c", 2), op("add", 3, 2), op("p", 4), op("q", 5), op("j", 6, 2), kOut},
                  {{"in", 0, "x", 0}, {"x", 0, "c", 0}, {"c", 0, "add", 0}, {"x", 0, "add", 1},
                   {"add", 0, "p", 0}, {"add", 0, "q", 0}, {"p", 0, "j", 0}, {"q", 0, "j", 1}, {"j", 0, "out", 0}},
                  {"x", "c", "add", "p", "q", "j"}, ZUN_NN_SUCCESS, {},
                  {"INFO: Branching at x (id: 1)", "INFO: Branching at add (id: 3)", kVisited}},
        // a and b meet at j, c reaches the last node through d.
        shape_row{"branches_rejoin_at_two_nodes",
                  {kIn, op("x", 1), op("a", 2), op("b", 3), op("c", 4), op("d", 5), op("j", 6, 2), op("l", 7, 2),
                   kOut},
                  {{"in", 0, "x", 0}, {"x", 0, "a", 0}, {"x", 0, "b", 0}, {"x", 0, "c", 0}, {"a", 0, "j", 0},
                   {"b", 0, "j", 1}, {"c", 0, "d", 0}, {"j", 0, "l", 0}, {"d", 0, "l", 1}, {"l", 0, "out", 0}},
                  {"x", "a", "b", "c", "d", "j", "l"}, ZUN_NN_ERR_UNSUPPORTED,
                  {"ERROR: [validate multi branch]: branches for each date-kernel region in the cutting plan must "
                   "rejoin at the same node. See Depth-First Cutting documentation."},
                  {"INFO: Branching at x (id: 1)"}},
        // b is not in the plan.
        shape_row{"branch_leaves_the_plan",
                  {kIn, op("x", 1), op("a", 2), op("b", 3), op("l", 4, 2), kOut},
                  {{"in", 0, "x", 0}, {"x", 0, "a", 0}, {"x", 0, "b", 0}, {"a", 0, "l", 0}, {"b", 0, "l", 1},
                   {"l", 0, "out", 0}},
                  {"x", "a", "l"}, ZUN_NN_ERR_UNSUPPORTED,
                  {"WARNING: [validate multi branch]: All branches in the date-kernel must rejoin at the same point "
                   "(issue at child node: b, id: 3). See Depth-First Cutting documentation."},
                  {"INFO: Branching at x (id: 1)"}},
        // a2, inside the long branch, also reads e, which the plan omits.
        shape_row{"long_branch_reads_a_node_outside",
                  {kIn, {"e", 9, INPUT_NODE, NOP, shaped({1, 2, 8, 8})}, op("x", 1), op("a1", 2), op("a2", 3, 2),
                   op("l", 4, 2), kOut},
                  {{"in", 0, "x", 0}, {"x", 0, "a1", 0}, {"a1", 0, "a2", 0}, {"e", 0, "a2", 1}, {"a2", 0, "l", 0},
                   {"x", 0, "l", 1}, {"l", 0, "out", 0}},
                  {"x", "a1", "a2", "l"}, ZUN_NN_ERR_UNSUPPORTED,
                  {"ERROR: [validate multi branch]: All branches in date kernel regions of the cutting plan must be "
                   "included, and must be linear (node x id: 1). See Depth-First Cutting documentation."},
                  {"INFO: Branching at x (id: 1)"}},
        // a1 also feeds an output of its own.
        shape_row{"branch_node_feeds_two",
                  {kIn, op("x", 1), op("a1", 2), op("a2", 3), op("b1", 4), op("b2", 5), op("l", 6, 2), kOut, kOut2},
                  {{"in", 0, "x", 0}, {"x", 0, "a1", 0}, {"x", 0, "b1", 0}, {"a1", 0, "a2", 0}, {"a1", 0, "out2", 0},
                   {"b1", 0, "b2", 0}, {"a2", 0, "l", 0}, {"b2", 0, "l", 1}, {"l", 0, "out", 0}},
                  {"x", "a1", "a2", "b1", "b2", "l"}, ZUN_NN_ERR_UNSUPPORTED,
                  {"ERROR: [validate multi branch]: All branches in the date-kernel region in the cutting plan must "
                   "rejoin at the same node (node a1 id: 2). See Depth-First Cutting documentation."},
                  {"INFO: Branching at x (id: 1)"}},
        // z lies off the chain a -> b -> c but is named, with an id between.
        shape_row{"named_node_off_the_chain",
                  {kIn, op("a", 1), op("z", 2), op("b", 3), op("c", 4), kOut, kOut2},
                  {{"in", 0, "a", 0}, {"a", 0, "b", 0}, {"b", 0, "c", 0}, {"c", 0, "out", 0}, {"in", 0, "z", 0},
                   {"z", 0, "out2", 0}},
                  {"a", "z", "b", "c"}, ZUN_NN_ERR_UNSUPPORTED,
                  {"WARNING: [validate multi branch]: node c (id: 4) in the cutting plan doesn't match the last node."},
                  {}},
        shape_row{"last_node_without_consumer", {kIn, op("a", 1), op("b", 2)},
                  {{"in", 0, "a", 0}, {"a", 0, "b", 0}}, {"a", "b"}, ZUN_NN_ERR_UNSUPPORTED,
                  {"ERROR: [validate multi branch]: Geometry specified in cut plan is not supported!"}, {}},
        shape_row{"last_node_with_two_inputs",
                  {kIn, {"in2", 9, INPUT_NODE, NOP, shaped({1, 2, 8, 8})}, op("a", 1), op("b", 2, 2), kOut},
                  {{"in", 0, "a", 0}, {"a", 0, "b", 0}, {"in2", 0, "b", 1}, {"b", 0, "out", 0}}, {"a", "b"},
                  ZUN_NN_ERR_UNSUPPORTED,
                  {"ERROR: [validate multi branch]: All branches in the cutting plan must have one common parent and "
                   "one common child b. See Depth-First Cutting documentation."},
                  {}},
        shape_row{"chain_node_with_two_inputs",
                  {kIn, {"in2", 9, INPUT_NODE, NOP, shaped({1, 2, 8, 8})}, op("a", 1), op("m", 2, 2), op("b", 3),
                   kOut},
                  {{"in", 0, "a", 0}, {"a", 0, "m", 0}, {"in2", 0, "m", 1}, {"m", 0, "b", 0}, {"b", 0, "out", 0}},
                  {"a", "m", "b"}, ZUN_NN_ERR_UNSUPPORTED,
                  {"WARNING: [validate multi branch]: Regions in the cutting plan that are not date-kernel shaped "
                   "must be linear, and nodes to cut must be contiguous. Failed at (node: m id: 2) See Depth-First "
                   "Cutting documentation."},
                  {}},
        // a and b feed each other: the walk comes back to a and gives up.
        shape_row{"cycle", {kIn, op("a", 1), op("b", 2), op("c", 3), kOut},
                  {{"a", 0, "b", 0}, {"b", 0, "a", 0}, {"in", 0, "c", 0}, {"c", 0, "out", 0}}, {"a", "b", "c"},
                  ZUN_NN_ERR_UNSUPPORTED,
                  {"WARNING: [validate multi branch]: Regions in the cutting plan that are not date-kernel shaped "
                   "must be linear, and nodes to cut must be contiguous. Failed at (node: a id: 1) See Depth-First "
                   "Cutting documentation."},
                  {}}),
    zun_test_row_name());

TEST(DfcutShapeRuleTest, CountsOnlyNonConstantParents) {
    zun_test_graph g = cnn(1);
    ASSERT_TRUE(g);
    // Constant parents are left out, so conv counts 1 for its data input; the graph's input node
    // has no parent and counts 0.
    EXPECT_EQ(utils::num_variable_inputs(*g["conv"]), 1);
    EXPECT_EQ(utils::num_variable_inputs(*g["in"]), 0);
}

// ---------------------------------------------------------------- the whole check

utils::prepared_plan plan_of(std::vector<dfcut_segment> segments) {
    utils::prepared_plan plan;
    // The plan owns its segments through unique_ptr, which cannot be copied out of a braced list,
    // so each segment is copied into an object of its own.
    for (dfcut_segment& segment : segments) {
        plan.push_back(std::make_unique<dfcut_segment>(segment));
    }
    return plan;
}

// Holds one graph, one transform and the log of the latest validate call. gtest builds a fresh
// fixture for each test, so a level set in one test does not carry over into another.
class DfcutValidationsTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes gtest skip the test body, so the tests may use g_ without
    // checking it again.
    void SetUp() override { ASSERT_TRUE(g_); }

    // Sets the level on each call, since it stays in transform_ and would otherwise carry over
    // from an earlier call in the same test. Each call also replaces log_, so a test must read it
    // before validating again.
    int validate(const utils::prepared_plan& plan, int level = 1) {
        transform_.set_opt_level(level);
        zun_test_log_capture capture;
        const int status = transform_.validations(*g_.graph, plan);
        log_ = capture.take();
        return status;
    }

    zun_test_graph g_ = cnn(1);
    zun_nn_graph_transform_dfcut transform_{*zun_nn_factory::get(), ""};
    std::string log_;
};

TEST_F(DfcutValidationsTest, PassesAValidPlan) {
    EXPECT_EQ(validate(plan_of({dfcut_segment({"conv", "relu"}, 2, 2)})), ZUN_NN_SUCCESS);
}

// A name in two segments is refused before any lookup.
TEST_F(DfcutValidationsTest, RefusesARepeatedNameFirst) {
    // Neither pool nor x is in the graph, so a lookup would have logged a missing node; the empty
    // log shows that the repeated name was caught before that.
    EXPECT_EQ(validate(plan_of({dfcut_segment({"pool"}, 2, 1), dfcut_segment({"x", "pool"}, 2, 1)})),
              ZUN_NN_ERR_INVALID);
    EXPECT_EQ(logged(log_), names{});
    // A repeat inside one segment is refused just like one across two segments, and so is a
    // segment that names nothing.
    EXPECT_EQ(transform_.validate_cut_plan(plan_of({dfcut_segment({"a", "a"}, 2, 1)})), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(transform_.validate_cut_plan(plan_of({dfcut_segment({}, 2, 1)})), ZUN_NN_ERR_INVALID);
    utils::prepared_plan with_null;
    with_null.push_back(nullptr);
    EXPECT_EQ(transform_.validate_cut_plan(with_null), ZUN_NN_ERR_INVALID);
    // A plan without segments is an error and not a check that passes with nothing to do.
    EXPECT_EQ(validate(utils::prepared_plan()), ZUN_NN_ERR_INVALID);
}

// The three checks of a segment all run and their statuses combine: no
// branch rows (5) and an op type that cannot be cut (2) give 7.
TEST_F(DfcutValidationsTest, CombinesTheStatusesOfASegment) {
    zun_test_graph g = zun_test_kit_build({{"in", 0, INPUT_NODE, NOP, shaped({1, 2, 8, 8})},
                                           {"reshape", 1, OP_NODE, RESHAPE, shaped({1, 2, 8, 8})},
                                           {"out", 2, OUTPUT_NODE}},
                                          {{"in", "reshape", "out"}});
    ASSERT_TRUE(g);
    // Source 1 reads H and W at axes 2 and 3, both 8 here, so the tensor sizes are not what fails
    // below.
    g.graph->graph_source() = 1;
    zun_test_log_capture capture;
    EXPECT_EQ(transform_.validations(*g.graph, plan_of({dfcut_segment({"reshape"}, 0, 2)})),
              ZUN_NN_ERR_INVALID | ZUN_NN_ERR_UNSUPPORTED);
    // Two checks fail but one line is logged, because an op type that cannot be cut, such as
    // RESHAPE, is refused silently.
    EXPECT_EQ(logged(capture.take()), names{kLess});
}

// Later segments are not looked at once one fails.
TEST_F(DfcutValidationsTest, StopsAtTheFirstFailingSegment) {
    // conv passes and pool fails. The name check gives NOT_FOUND, and the other checks of the same
    // segment, which cannot resolve pool either, add INVALID.
    EXPECT_EQ(validate(plan_of({dfcut_segment({"conv"}, 2, 1), dfcut_segment({"pool"}, 2, 1),
                                dfcut_segment({"relu"}, 0, 1)})),
              ZUN_NN_ERR_NOT_FOUND | ZUN_NN_ERR_INVALID);
    // The log is what proves the stop: relu with 0 rows would also give INVALID, so the status
    // alone could not show it, but its line about branches less than 1 is absent.
    EXPECT_EQ(logged(log_), names{"ERROR: [dfcut validate]: node name \"pool\" from cutting plan not found"});
}

// The shape rule follows the level: a region passes at level 1 and 7 and
// fails at level 0.
TEST_F(DfcutValidationsTest, ShapeRuleFollowsTheLevel) {
    // The extra edge from x into port 1 of add closes a region: x feeds both y and add, and y
    // feeds add.
    zun_test_graph g = zun_test_kit_build({{"in", 0, INPUT_NODE, NOP, shaped({1, 2, 8, 8})},
                                           {"x", 1, OP_NODE, RELU, shaped({1, 2, 8, 8})},
                                           {"y", 2, OP_NODE, RELU, shaped({1, 2, 8, 8})},
                                           {"add", 3, OP_NODE, ELEMENTWISE_ADD, shaped({1, 2, 8, 8})},
                                           {"out", 4, OUTPUT_NODE}},
                                          {{"in", "x", "y", "add", "out"}}, {{"x", 0, "add", 1}});
    ASSERT_TRUE(g);
    g.graph->graph_source() = 1;
    const dfcut_segment region({"x", "y", "add"}, 2, 1);
    const dfcut_segment chain_end({"y", "add"}, 2, 1);  // add also reads x: no shape rule accepts it
    // The three arrays belong together by index: level, expected status of region, expected status
    // of chain_end.
    const int levels[] = {1, 0, 7};
    // At level 0 the region fails because x feeds two nodes, which a chain does not allow. At
    // level 1 it passes, as its branches rejoin at add.
    const int region_status[] = {ZUN_NN_SUCCESS, ZUN_NN_ERR_UNSUPPORTED, ZUN_NN_SUCCESS};
    // This segment tells level 1 from level 7. Both accept the region, but level 7 also passes a
    // segment that the levels 0 and 1 refuse, so no shape rule holds it back there.
    const int chain_end_status[] = {ZUN_NN_ERR_UNSUPPORTED, ZUN_NN_ERR_UNSUPPORTED, ZUN_NN_SUCCESS};
    for (size_t i = 0; i < 3; ++i) {
        transform_.set_opt_level(levels[i]);
        zun_test_log_capture capture;
        EXPECT_EQ(transform_.validate_cut_type(*g.graph, region), region_status[i]) << levels[i];
        EXPECT_EQ(transform_.validate_cut_type(*g.graph, chain_end), chain_end_status[i]) << levels[i];
        // Getting the same status from the whole check shows that the names, op types and counts
        // of the region add no error of their own.
        EXPECT_EQ(transform_.validations(*g.graph, plan_of({region})), region_status[i]) << levels[i];
    }
}

TEST_F(DfcutValidationsTest, ValidateNodesChecksNamesThenOpTypes) {
    EXPECT_EQ(transform_.validate_nodes(*g_.graph, dfcut_segment({"conv", "relu"}, 2, 1)), ZUN_NN_SUCCESS);
    zun_test_log_capture capture;
    // conv is found, so the status stems from nope alone, and it is plain NOT_FOUND: a missing
    // name is reported without an op type error mixed in.
    EXPECT_EQ(transform_.validate_nodes(*g_.graph, dfcut_segment({"conv", "nope"}, 2, 1)), ZUN_NN_ERR_NOT_FOUND);
    // The input node's type is not cuttable.
    EXPECT_EQ(transform_.validate_nodes(*g_.graph, dfcut_segment({"in", "conv"}, 2, 1)), ZUN_NN_ERR_UNSUPPORTED);
}

}  // namespace
