/*
 * Tests the steps that turn a tiled skeleton graph into a finished one, using a small convolution
 * graph and hand-built single-node graphs. The shared path cuts out a segment, builds its skeleton
 * and back-propagates zones, giving a map from output tensors to the H and W ranges they hold.
 * Concats must be inserted first, since they add tensors and zones of their own; padding, slice
 * ranges and shapes are then derived from that map. The early groups check each step alone, and
 * the last group runs them together through rectify_graph, including who owns the graph on success
 * and on failure.
 */
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/nodes/properties/zun_nn_pad_properties.h"
#include "ir/nodes/properties/zun_nn_slice_properties.h"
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
using graph_ptr = std::unique_ptr<zun_nn_graph_base>;
using names = std::vector<std::string>;
using pads = std::vector<std::pair<int32_t, int32_t>>;
using zun_test_dfcut::add_conv;
using zun_test_dfcut::cnn;
using zun_test_dfcut::nchw;
using zun_test_dfcut::shaped;
using zun_test_dfcut::zone;

// A skeleton of cnn(source) with its zones back-propagated; `zones` is the
// copy of the tensor zone map the transform hands on.
struct zoned_skeleton {
    zun_test_graph g;
    std::unique_ptr<dfcut_segment> segment;
    graph_ptr skeleton;
    // Keyed by the address of a tensor in `skeleton`, so an entry can be matched only while that
    // graph lives. Moving this struct is fine: the unique_ptr hands over the same graph and the
    // addresses stay as they are.
    utils::tensor_zone_map zones;
};

// Runs the stages that come before the correction: subgraph, skeleton, zones. A failure in any of
// them ends in a null skeleton with an empty map instead of a test failure here, so each caller
// has to assert on `skeleton` before using the rest.
zoned_skeleton zoned(int source, const names& segment_names, int rows, int columns) {
    zoned_skeleton s{cnn(source), std::make_unique<dfcut_segment>(segment_names, rows, columns), nullptr, {}};
    // The subgraph is only an intermediate: it is destroyed when this function returns, while the
    // skeleton built from it lives on in the result.
    const graph_ptr sub(s.g ? utils::create_subgraph_for_segment(*s.g.graph, *s.segment) : nullptr);
    if (sub != nullptr) {
        s.skeleton.reset(utils::build_skeleton_graph(*sub, *s.segment));
    }
    // The transform is given the address of this fake, so the fake is declared first and thereby
    // destroyed last.
    zun_test_compiler compiler;
    zun_nn_graph_transform_dfcut transform(*zun_nn_factory::get(), "");
    transform.set_compiler_internal(&compiler);
    if (s.skeleton == nullptr || transform.backpropagate_zone(*s.skeleton, *s.segment) != ZUN_NN_SUCCESS) {
        // A skeleton whose zones are incomplete is dropped too, so callers have one condition to
        // check. Resetting a pointer that is already null does nothing, which lets both failures
        // share this branch.
        s.skeleton.reset();
    } else {
        s.zones = transform.tensor_zone_map();
    }
    return s;
}

const zun_nn_node* node_named(const zun_nn_graph_base& graph, const std::string& name) {
    return graph.get_node_by_name(name);
}

// Returns -100 when the node is missing or its properties hold no axis. No row expects that value,
// so either case shows up as a plain mismatch instead of a null dereference.
int axis_of(const zun_nn_graph_base& graph, const std::string& concat) {
    const zun_nn_node* node = node_named(graph, concat);
    const auto* record = node != nullptr ? dynamic_cast<const zun_nn_axis_properties*>(node->properties()) : nullptr;
    return record != nullptr ? record->axis() : -100;
}

::testing::AssertionResult zone_of(const utils::tensor_zone_map& zones, const zun_nn_graph_base& graph,
                                   const std::string& node, const dfcut_zone& expected) {
    // An unknown node name is folded into the "no zone" result by using end() for it, so a
    // misspelt or missing node fails with a message instead of crashing.
    const zun_nn_node* n = node_named(graph, node);
    const auto found = n != nullptr ? zones.find(n->get_tensor(ZUN_NN_PORT_OUTPUT, 0)) : zones.end();
    if (found == zones.end()) {
        return ::testing::AssertionFailure() << "no zone for " << node;
    }
    if (found->second != expected) {
        return ::testing::AssertionFailure() << node << " holds " << ::testing::PrintToString(found->second);
    }
    return ::testing::AssertionSuccess();
}

// ---------------------------------------------------------------- the concats

struct concat_row {
    // Row names also identify concats in `axes`, which pairs a concat's name with the axis it must
    // join on. With the source 1 layout used here (N, C, H, W), 3 joins columns and 2 joins rows.
    const char* name;
    int rows, columns;
    names output_parents;  // the new output node's producer
    names concats;         // every concat with its inputs, "name: a, b"
    std::vector<std::pair<const char*, int>> axes;
};

// gtest finds this overload by argument-dependent lookup, so it has to stay in the namespace of
// the row type. Without it, a failing case would be printed as the raw bytes of the struct.
void PrintTo(const concat_row& row, std::ostream* os) { *os << row.name; }

class DfcutInsertConcatsTest : public ::testing::TestWithParam<concat_row> {};

TEST_P(DfcutInsertConcatsTest, JoinsTheTilesRowByRow) {
    const concat_row& row = GetParam();
    zoned_skeleton s = zoned(1, {"conv"}, row.rows, row.columns);
    ASSERT_NE(s.skeleton, nullptr);
    EXPECT_EQ(utils::insert_concats(*s.skeleton, *s.segment, s.zones), ZUN_NN_SUCCESS);
    zun_nn_node_list outputs;
    s.skeleton->get_output_nodes(outputs);
    // Each tile's copy of the output node has to be gone by now: a 2 x 2 cut starts with four
    // tiles and must still end in a single output node.
    ASSERT_EQ(outputs.size(), 1u);
    // Named after tile (0, 0)'s output node copy.
    EXPECT_EQ(outputs.front()->name(), "relu_0_0");
    EXPECT_TRUE(outputs.front()->compiler_generated());
    EXPECT_EQ(zun_test_names(outputs.front()->parents(-1)), row.output_parents);
    zun_nn_node_list concats;
    s.skeleton->get_op_nodes(concats, CONCAT);
    // Each concat is flattened to one string with its inputs in order. Input order matters as much
    // as membership, because swapped tiles would give a tensor of the right shape with its
    // contents in the wrong place.
    names listed;
    for (const zun_nn_node* concat : concats) {
        std::string text = concat->name() + ":";
        for (const std::string& parent : zun_test_names(concat->parents(-1))) {
            text += " " + parent;
        }
        listed.push_back(text);
    }
    // Compares whole vectors, so an extra concat fails the row as well as a missing one. A single
    // row therefore must not get a "concat h", and single-column rows must not get row concats of
    // one input.
    EXPECT_EQ(listed, row.concats);
    for (const auto& axis : row.axes) {
        EXPECT_EQ(axis_of(*s.skeleton, axis.first), axis.second) << axis.first;
    }
    EXPECT_EQ(zun_test_graph_faults(*s.skeleton), "");
}

// The three rows cover each way a level can drop out: columns only, rows only, and both. Only the
// 2 x 2 cut needs two levels, where the row concats on axis 3 feed the final concat on axis 2.
INSTANTIATE_TEST_SUITE_P(
    Rows, DfcutInsertConcatsTest,
    ::testing::Values(
        concat_row{"one_row_of_three", 1, 3, {"concat row h0"}, {"concat row h0: conv_0_0 conv_0_1 conv_0_2"},
                   {{"concat row h0", 3}}},
        concat_row{"two_rows_of_one", 2, 1, {"concat h"}, {"concat h: conv_0_0 conv_1_0"}, {{"concat h", 2}}},
        concat_row{"two_by_two", 2, 2, {"concat h"},
                   {"concat row h0: conv_0_0 conv_0_1", "concat row h1: conv_1_0 conv_1_1",
                    "concat h: concat row h0 concat row h1"},
                   {{"concat row h0", 3}, {"concat row h1", 3}, {"concat h", 2}}}),
    zun_test_row_name());

// The concat outputs hold the union of their inputs: a row's H range by the
// full width, then the whole plane.
TEST(DfcutInsertConcatsZoneTest, RecordsTheUnionOfTheInputs) {
    zoned_skeleton s = zoned(1, {"conv"}, 2, 2);
    ASSERT_NE(s.skeleton, nullptr);
    ASSERT_EQ(utils::insert_concats(*s.skeleton, *s.segment, s.zones), ZUN_NN_SUCCESS);
    // Zones are written as H start, W start, H end, W end, with the ends exclusive. Rows 0 to 4
    // and 4 to 8 share the full width, so their union in "concat h" is 0 to 8 both ways.
    EXPECT_TRUE(zone_of(s.zones, *s.skeleton, "concat row h0", zone(0, 0, 4, 8)));
    EXPECT_TRUE(zone_of(s.zones, *s.skeleton, "concat row h1", zone(4, 0, 8, 8)));
    EXPECT_TRUE(zone_of(s.zones, *s.skeleton, "concat h", zone(0, 0, 8, 8)));
    // Each concat output is a copy of the first tile's tensor, not shared.
    const zun_nn_tensor* row0 = node_named(*s.skeleton, "concat row h0")->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    EXPECT_EQ(row0->name(), "conv:0");
    EXPECT_NE(row0, node_named(*s.skeleton, "conv_0_0")->get_tensor(ZUN_NN_PORT_OUTPUT, 0));
}

// Covers both ways an output can lack a producer: a graph with no output node at all, and one
// whose output node has no incoming edge. Each must be reported as an error, not as an empty list
// with success.
TEST(DfcutInsertConcatsZoneTest, OutputNodesNeedOneProducerEach) {
    zun_test_graph none = zun_test_kit_build({{"in", 0, INPUT_NODE}, {"a", 1, OP_NODE, RELU}}, {{"in", "a"}});
    ASSERT_TRUE(none);
    zun_nn_node_list list;
    EXPECT_EQ(utils::get_last_op_nodes(*none.graph, list), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(utils::remove_outputs(*none.graph), ZUN_NN_ERR_INVALID);
    // An output node nothing feeds.
    zun_test_graph unfed = zun_test_kit_build({{"in", 0, INPUT_NODE}, {"a", 1, OP_NODE, RELU}, {"out", 2, OUTPUT_NODE}},
                                              {{"in", "a"}});
    ASSERT_TRUE(unfed);
    EXPECT_EQ(utils::get_last_op_nodes(*unfed.graph, list), ZUN_NN_ERR_INVALID);
    // Removing takes every incoming edge with the node.
    zun_test_graph fed = zun_test_kit_build({{"in", 0, INPUT_NODE}, {"a", 1, OP_NODE, RELU}, {"out", 2, OUTPUT_NODE}},
                                            {{"in", "a", "out"}});
    ASSERT_TRUE(fed);
    EXPECT_EQ(utils::remove_outputs(*fed.graph), ZUN_NN_SUCCESS);
    EXPECT_EQ(zun_test_node_names(*fed.graph), (names{"in", "a"}));
    // The node list alone would not reveal an edge left behind on "a", so the graph's consistency
    // is checked as well.
    EXPECT_EQ(zun_test_graph_faults(*fed.graph), "");
}

// ---------------------------------------------------------------- padding of a tile

// One node "n" of `op` whose output has the tile's shape, with `pairs` and the
// zone `z` recorded for its output tensor.
struct padding_row {
    // `uncut_h` and `uncut_w` are the size of the full output plane. A tile's end counts as a
    // border only when it equals that size: rows 4 to 8 of 8 touch the bottom, rows 0 to 4 do not.
    // `status` is compared with the returned code, and rows that succeed write it as 0.
    const char* name;
    zun_nn_op_type op;
    int source;
    pads before;
    dfcut_zone z;
    int uncut_h, uncut_w;
    bool force_nhwc;
    int status;
    pads after;
};

void PrintTo(const padding_row& row, std::ostream* os) { *os << row.name; }

class DfcutFixPaddingTest : public ::testing::TestWithParam<padding_row> {};

TEST_P(DfcutFixPaddingTest, KeepsOnlyTheBordersTheTileTouches) {
    const padding_row& row = GetParam();
    zun_test_graph g = zun_test_kit_graph("pad", row.source);
    zun_nn_node* node =
        zun_test_add_op(g, "n", 1, row.op,
                        shaped(nchw(row.source, 1, 2, row.z.h_end - row.z.h_start, row.z.w_end - row.z.w_start)));
    ASSERT_NE(node, nullptr);
    auto* padded = dynamic_cast<zun_nn_padding_interface*>(node->properties());
    ASSERT_NE(padded, nullptr);
    padded->padding().pads = row.before;
    // Starts from a type other than the expected CUSTOM so that the change is visible. Once the
    // two sides of a tile differ, the pads can no longer be described by a "same" rule, and on
    // failure the old type has to survive.
    padded->padding().type = ZUN_NN_PADDING_SAME_UPPER;
    utils::tensor_zone_map zones{{node->get_tensor(ZUN_NN_PORT_OUTPUT, 0), row.z}};
    EXPECT_EQ(utils::zone_fix_padding_properties(*node, zones, row.source, row.uncut_h, row.uncut_w, row.force_nhwc),
              row.status);
    // Checked for failing rows too, where `after` repeats `before`: an error must leave the pads
    // as they were.
    EXPECT_EQ(padded->padding().pads, row.after);
    EXPECT_EQ(padded->padding().type, row.status == ZUN_NN_SUCCESS ? ZUN_NN_PADDING_CUSTOM : ZUN_NN_PADDING_SAME_UPPER);
}

// Each pair is (before, after), and for CONV2D and MAXPOOL the H pair comes first. In
// "conv_pad_wider_than_tile", columns 0 to 2 touch only the left border, so W goes from {5, 5} to
// {2, 0}: the left pad is cut to the tile's width of 2 and the right one dropped. The two-pair PAD
// row lacks the W pair at index 2; its H pair must stay {1, 1} although the top tile would
// otherwise make it {1, 0}, so the count has to be checked before anything is written.
INSTANTIATE_TEST_SUITE_P(
    Rows, DfcutFixPaddingTest,
    ::testing::Values(
        // Pads 1 all round, 8 x 8 output cut into two rows.
        padding_row{"conv_top_tile", CONV2D, 1, {{1, 1}, {1, 1}}, zone(0, 0, 4, 8), 8, 8, false, 0, {{1, 0}, {1, 1}}},
        padding_row{"conv_bottom_tile", CONV2D, 1, {{1, 1}, {1, 1}}, zone(4, 0, 8, 8), 8, 8, false, 0,
                    {{0, 1}, {1, 1}}},
        padding_row{"conv_whole_plane", CONV2D, 1, {{1, 1}, {1, 1}}, zone(0, 0, 8, 8), 8, 8, false, 0,
                    {{1, 1}, {1, 1}}},
        // An inner tile keeps no pad; a pad wider than the tile is clamped.
        padding_row{"conv_inner_tile", CONV2D, 1, {{1, 1}, {1, 1}}, zone(2, 2, 5, 5), 8, 8, false, 0,
                    {{0, 0}, {0, 0}}},
        padding_row{"conv_pad_wider_than_tile", CONV2D, 1, {{1, 1}, {5, 5}}, zone(0, 0, 4, 2), 8, 8, false, 0,
                    {{1, 0}, {2, 0}}},
        padding_row{"maxpool_last_column", MAXPOOL, 2, {{1, 1}, {1, 1}}, zone(0, 4, 4, 8), 8, 8, false, 0,
                    {{1, 0}, {0, 1}}},
        // Option 32 exchanges the pairs the W and H rules write.
        padding_row{"conv_force_nhwc", CONV2D, 1, {{1, 1}, {2, 2}}, zone(0, 0, 4, 8), 8, 8, true, 0,
                    {{1, 1}, {2, 0}}},
        padding_row{"conv_without_option", CONV2D, 1, {{1, 1}, {2, 2}}, zone(0, 0, 4, 8), 8, 8, false, 0,
                    {{1, 0}, {2, 2}}},
        // A PAD's pairs follow the tensor's axes.
        padding_row{"pad_source_1", PAD, 1, {{0, 0}, {0, 0}, {2, 2}, {1, 1}}, zone(0, 4, 4, 8), 8, 8, false, 0,
                    {{0, 0}, {0, 0}, {2, 0}, {0, 1}}},
        padding_row{"pad_source_2", PAD, 2, {{0, 0}, {2, 2}, {1, 1}, {0, 0}}, zone(0, 4, 4, 8), 8, 8, false, 0,
                    {{0, 0}, {2, 0}, {0, 1}, {0, 0}}},
        padding_row{"conv_one_pair", CONV2D, 1, {{1, 1}}, zone(0, 0, 4, 8), 8, 8, false, ZUN_NN_ERR_INVALID,
                    {{1, 1}}},
        padding_row{"conv_no_pairs", CONV2D, 1, {}, zone(0, 0, 4, 8), 8, 8, false, ZUN_NN_ERR_INVALID, {}},
        padding_row{"pad_source_2_two_pairs", PAD, 2, {{1, 1}, {1, 1}}, zone(0, 0, 4, 8), 8, 8, false,
                    ZUN_NN_ERR_INVALID, {{1, 1}, {1, 1}}}),
    zun_test_row_name());

// Each call lacks exactly one thing: first the zone while the properties are in place, then the
// properties while the zone is recorded. That way each error has a single possible cause.
TEST(DfcutFixPaddingFaultTest, NeedsTheZoneAndTheRecord) {
    zun_test_graph g = cnn(1);
    ASSERT_TRUE(g);
    zun_nn_node& conv = *g["conv"];
    EXPECT_EQ(utils::zone_fix_padding_properties(conv, {}, 1, 8, 8, false), ZUN_NN_ERR_INVALID);
    utils::tensor_zone_map zones{{conv.get_tensor(ZUN_NN_PORT_OUTPUT, 0), zone(0, 0, 8, 8)}};
    conv.set_properties(nullptr);
    EXPECT_EQ(utils::zone_fix_padding_properties(conv, zones, 1, 8, 8, false), ZUN_NN_ERR_INVALID);
}

// ---------------------------------------------------------------- slices and shapes

struct slice_row {
    // `cut` lists starts, ends, axes and steps, in that order, for the two spatial axes only;
    // batch and channels are not sliced. The axes are 2 and 3 for source 1, and 1 and 2 for source
    // 2.
    const char* name;
    int source;
    dfcut_zone in;
    dfcut_zone out;
    zun_nn_slice_vectors cut;
};

void PrintTo(const slice_row& row, std::ostream* os) { *os << row.name; }

class DfcutFixSliceTest : public ::testing::TestWithParam<slice_row> {};

TEST_P(DfcutFixSliceTest, CutsTheOutputZoneOutOfTheInputZone) {
    const slice_row& row = GetParam();
    // Both tensors are declared 8 x 8 in every row, so the expected ranges can come only from the
    // two zones. The edge from "in" to "s" matters, since the input zone is looked up through the
    // slice's producer.
    zun_test_graph g = zun_test_kit_build({{"in", 0, INPUT_NODE, NOP, shaped(nchw(row.source, 1, 2, 8, 8))},
                                           {"s", 1, OP_NODE, SLICE, shaped(nchw(row.source, 1, 2, 8, 8))},
                                           {"out", 2, OUTPUT_NODE}},
                                          {{"in", "s", "out"}});
    ASSERT_TRUE(g);
    utils::tensor_zone_map zones{{g["in"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0), row.in},
                                 {g["s"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0), row.out}};
    EXPECT_EQ(utils::zone_fix_slice_properties(*g["s"], zones, row.source), ZUN_NN_SUCCESS);
    EXPECT_EQ(zun_test_record<zun_nn_slice_properties>(g, "s")->slice_vectors(), row.cut);
}

// The corner of the input zone is subtracted from both ends of the output zone. In
// "inside_a_held_zone" the input starts at (3, 2), so H 4 to 8 becomes 1 to 5 and W 3 to 6 becomes
// 1 to 4.
INSTANTIATE_TEST_SUITE_P(
    Rows, DfcutFixSliceTest,
    ::testing::Values(slice_row{"upper_rows", 1, zone(0, 0, 8, 8), zone(0, 0, 5, 8), {{0, 0}, {5, 8}, {2, 3}, {1, 1}}},
                      slice_row{"lower_rows", 1, zone(0, 0, 8, 8), zone(3, 0, 8, 8), {{3, 0}, {8, 8}, {2, 3}, {1, 1}}},
                      // Relative to the corner of the zone the input holds.
                      slice_row{"inside_a_held_zone", 1, zone(3, 2, 8, 8), zone(4, 3, 8, 6),
                                {{1, 1}, {5, 4}, {2, 3}, {1, 1}}},
                      slice_row{"channels_last", 2, zone(0, 0, 8, 8), zone(0, 3, 5, 8),
                                {{0, 3}, {5, 8}, {1, 2}, {1, 1}}}),
    zun_test_row_name());

TEST(DfcutFixSliceFaultTest, NeedsBothZonesAndTheRecord) {
    zun_test_graph g = zun_test_kit_build({{"in", 0, INPUT_NODE, NOP, shaped({1, 2, 8, 8})},
                                           {"s", 1, OP_NODE, SLICE, shaped({1, 2, 8, 8})},
                                           {"r", 2, OP_NODE, RELU, shaped({1, 2, 8, 8})},
                                           {"out", 3, OUTPUT_NODE}},
                                          {{"in", "s", "r", "out"}});
    ASSERT_TRUE(g);
    utils::tensor_zone_map only_output{{g["s"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0), zone(0, 0, 4, 8)}};
    EXPECT_EQ(utils::zone_fix_slice_properties(*g["s"], only_output, 1), ZUN_NN_ERR_INVALID);
    // "r" has a zone for its own output and one for its input "s", so the missing slice properties
    // are the only reason left for its failure. The same map serves "s", where only the source
    // value 6 is at fault.
    utils::tensor_zone_map both{{g["s"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0), zone(0, 0, 4, 8)},
                                {g["in"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0), zone(0, 0, 8, 8)},
                                {g["r"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0), zone(0, 0, 4, 8)}};
    EXPECT_EQ(utils::zone_fix_slice_properties(*g["r"], both, 1), ZUN_NN_ERR_INVALID);  // no slice record
    EXPECT_EQ(utils::zone_fix_slice_properties(*g["s"], both, 6), ZUN_NN_ERR_INVALID);  // no spatial axes
}

// A channels-last tensor of (1, 8, 8, 16) in the tile h [4, 8), w [0, 8)
// becomes (1, 4, 8, 16); an elementwise node keeps its shape mark, a
// convolution's becomes valid with its padding.
TEST(DfcutRectifyNodesTest, ShrinksOutputsToTheirZones) {
    zun_test_graph g = zun_test_kit_graph("nodes", 2);
    ASSERT_NE(zun_test_add_input(g, "in", 0, shaped({1, 8, 8, 16})), nullptr);
    ASSERT_NE(zun_test_add_op(g, "relu", 1, RELU, shaped({1, 8, 8, 16})), nullptr);
    ASSERT_NE(add_conv(g, {"conv", 2, 16, 16, 8, 8, zun_test_dfcut::same_3x3(), "w", 3, ""}, 2), nullptr);
    ASSERT_NE(zun_test_add_output(g, "out", 5), nullptr);
    ASSERT_EQ(zun_test_link(g, {"in", "relu", "conv", "out"}), ZUN_NN_SUCCESS);
    zun_nn_tensor* relu = g["relu"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    zun_nn_tensor* conv = g["conv"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    // Both marks start false, so the test can tell a node whose mark is left alone from one whose
    // mark is set.
    relu->valid_shape() = false;
    conv->valid_shape() = false;
    // "in" and "w" have no entry and the call must still succeed: the zone requirement applies to
    // op nodes, not to inputs or constants.
    const utils::tensor_zone_map zones{{relu, zone(4, 0, 8, 8)}, {conv, zone(4, 0, 8, 8)}};
    EXPECT_EQ(utils::rectify_nodes(*g.graph, zones, false), ZUN_NN_SUCCESS);
    EXPECT_EQ(relu->shape(), (zun_nn_tensor_shape{1, 4, 8, 16}));
    EXPECT_FALSE(relu->valid_shape());
    EXPECT_EQ(conv->shape(), (zun_nn_tensor_shape{1, 4, 8, 16}));
    EXPECT_TRUE(conv->valid_shape());
    // The tile starts at row 4, so the top pad goes; it ends at row 8 of 8, so the bottom pad
    // stays. It spans the full width and keeps both side pads.
    EXPECT_EQ(zun_test_record<zun_nn_conv_properties>(g, "conv")->padding().pads, (pads{{0, 1}, {1, 1}}));
    // The input node and the constant are not touched.
    EXPECT_EQ(g["in"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->shape(), (zun_nn_tensor_shape{1, 8, 8, 16}));
    EXPECT_EQ(g["w"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->shape(), (zun_nn_tensor_shape{16, 3, 3, 16}));
}

TEST(DfcutRectifyNodesTest, EveryOpTensorNeedsAZone) {
    zun_test_graph g = cnn(1);
    ASSERT_TRUE(g);
    const utils::tensor_zone_map zones{{g["conv"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0), zone(0, 0, 4, 8)}};
    EXPECT_EQ(utils::rectify_nodes(*g.graph, zones, false), ZUN_NN_ERR_INVALID);  // none for relu
}

// ---------------------------------------------------------------- the whole correction

TEST(DfcutRectifyGraphTest, FinishesTheCutGraph) {
    zoned_skeleton s = zoned(1, {"conv"}, 2, 1);
    ASSERT_NE(s.skeleton, nullptr);
    // Ownership passes to rectify_graph, which deletes the graph when it fails. The result is
    // therefore wrapped again only after the call has succeeded: a unique_ptr holding it during
    // the call would delete it a second time on failure, and none is needed if the assertion stops
    // the test.
    zun_nn_graph_base* skeleton = s.skeleton.release();
    ASSERT_EQ(utils::rectify_graph(skeleton, *s.segment, s.zones, false), ZUN_NN_SUCCESS);
    const graph_ptr cut(skeleton);
    // The slice is named after its zone: H start, W start, H end, W end. It takes 5 input rows
    // although the upper tile yields 4 output rows, because the convolution also reads the row
    // just below its tile.
    const zun_nn_node* upper = node_named(*cut, "in_slice_0_0_5_8");
    ASSERT_NE(upper, nullptr);
    EXPECT_EQ(dynamic_cast<const zun_nn_slice_properties*>(upper->properties())->slice_vectors(),
              (zun_nn_slice_vectors{{0, 0}, {5, 8}, {2, 3}, {1, 1}}));
    EXPECT_EQ(upper->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->shape(), (zun_nn_tensor_shape{1, 4, 5, 8}));
    EXPECT_TRUE(upper->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->valid_shape());
    EXPECT_EQ(node_named(*cut, "conv_1_0")->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->shape(),
              (zun_nn_tensor_shape{1, 2, 4, 8}));
    // The two tiles of 4 rows add up to the 8 rows of the uncut output, while channels and width
    // stay as they were.
    EXPECT_EQ(node_named(*cut, "concat h")->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->shape(),
              (zun_nn_tensor_shape{1, 2, 8, 8}));
    EXPECT_EQ(zun_test_graph_faults(*cut), "");
}

// On failure the skeleton is gone (the sanitizers see a leak or a second
// delete otherwise); the caller's map keeps what insert_concats added.
TEST(DfcutRectifyGraphTest, DeletesTheSkeletonOnFailure) {
    zoned_skeleton s = zoned(1, {"conv"}, 2, 1);
    ASSERT_NE(s.skeleton, nullptr);
    // The segment stays with `s`, since only the skeleton is handed over. The empty map makes the
    // failure come at the first step, before any node has been corrected.
    utils::tensor_zone_map zones;  // nothing recorded: the first concat fails
    EXPECT_EQ(utils::rectify_graph(s.skeleton.release(), *s.segment, zones, false), ZUN_NN_ERR_INVALID);
    zoned_skeleton t = zoned(1, {"conv"}, 2, 1);
    ASSERT_NE(t.skeleton, nullptr);
    // node_named returns a const pointer, but the skeleton itself is not const, so casting it away
    // to damage the node is well defined.
    zun_nn_node* conv = const_cast<zun_nn_node*>(node_named(*t.skeleton, "conv_0_0"));
    // With complete zones the concats go in first, and the convolution without pads then fails as
    // in "conv_no_pairs". This reaches the failure path after the graph has already been changed.
    dynamic_cast<zun_nn_conv_properties*>(conv->properties())->padding().pads.clear();
    EXPECT_EQ(utils::rectify_graph(t.skeleton.release(), *t.segment, t.zones, false), ZUN_NN_ERR_INVALID);
    // A null graph is rejected with the same error. By now the keys in `t.zones` point into the
    // deleted skeleton, so nothing may dereference them.
    EXPECT_EQ(utils::rectify_graph(nullptr, *t.segment, t.zones, false), ZUN_NN_ERR_INVALID);
}

}  // namespace
