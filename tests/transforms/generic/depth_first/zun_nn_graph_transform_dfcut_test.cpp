/*
 * Runs the depth-first cut on small graphs and checks that segments named in a JSON plan are
 * replaced by tiles, with slices in front and concats behind. A test builds a graph, writes a plan
 * file and calls run, which applies a new transform and stores its log in log_. Successful cuts
 * are checked by comparison with a hand-built graph, by ids, names and shapes, or by evaluating
 * the graph before and after. Failing cuts are checked by status, by the error and warning lines,
 * and by a snapshot that must be taken before the run, since the transform edits the graph in
 * place.
 */
#include "transforms/generic/depth_first/zun_nn_graph_transform_dfcut.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/nodes/properties/zun_nn_pool_properties.h"
#include "ir/nodes/properties/zun_nn_slice_properties.h"
#include "ir/zun_nn_axis_properties.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_test_graph_evaluator.h"
#include "tests/common/zun_test_graph_kit.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/common/zun_test_scoped_dir.h"
#include "tests/compiler/zun_test_compiler_fakes.h"
#include "tests/transforms/generic/depth_first/zun_test_dfcut.h"

namespace {

using names = std::vector<std::string>;
using zun_test_dfcut::add_conv;
using zun_test_dfcut::annotate;
using zun_test_dfcut::cnn;
using zun_test_dfcut::nchw;
using zun_test_dfcut::same_3x3;
using zun_test_dfcut::shaped;

constexpr const char* kPlanFile = "plan.json";

// The plan of one segment as JSON.
std::string segment_json(const names& nodes, int h, int w) {
    std::string list;
    for (const std::string& node : nodes) {
        // The separator is written only once the list has content, so there is no leading comma,
        // which JSON would refuse.
        list += (list.empty() ? "\"" : ", \"") + node + "\"";
    }
    return "{\"nodes\": [" + list + "], \"h_branches\": " + std::to_string(h) +
           ", \"w_branches\": " + std::to_string(w) + "}";
}

// Needs at least one segment, because the opening bracket is written together with the first.
std::string plan_json(const std::vector<std::string>& segments) {
    std::string text;
    for (const std::string& segment : segments) {
        text += (text.empty() ? "[" : ", ") + segment;
    }
    return text + "]";
}

// The ERROR and WARNING lines of a log, in order.
names problems(const std::string& log) {
    names lines;
    // This first pass narrows the log to lines holding a colon and a space; the prefix test below
    // then drops others, such as the INFO lines.
    for (const std::string& line : zun_test_lines_with(log, ": ")) {
        if (line.rfind("ERROR: ", 0) == 0 || line.rfind("WARNING: ", 0) == 0) {
            lines.push_back(line);
        }
    }
    return lines;
}

// Sorting by name makes a comparison independent of the order in which the graph lists its nodes.
// Nodes sharing a name would fall into one entry, so this suits graphs with unique names.
std::map<std::string, int> ids_by_name(const zun_nn_graph_base& graph) {
    zun_nn_node_list nodes;
    graph.get_all_nodes(nodes);
    std::map<std::string, int> ids;
    for (const zun_nn_node* node : nodes) {
        ids[node->name()] = node->id();
    }
    return ids;
}

// Each test works in its own directory (the plan file lands there) with a
// compiler that answers option 32 with 0.
class DfcutTransformTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir_.ok()); }

    std::string write_plan(const std::string& text) { return dir_.write_file(kPlanFile, text); }

    // Runs a fresh transform on the plan file as a stage does; the log lands
    // in log_.
    int run(zun_nn_graph_base& graph, const std::string& path, bool& changed, int opt_level = 1,
            bool with_compiler = true) {
        zun_nn_graph_transform_dfcut transform(*zun_nn_factory::get(), path);
        transform.set_opt_level(opt_level);
        transform.set_compiler_internal(with_compiler ? &compiler_ : nullptr);
        // Opened after the setters, so log_ holds just what the run itself reports. A second run
        // in the same test overwrites it.
        zun_test_log_capture capture;
        const int status = zun_test_run_transform(transform, graph, changed);
        log_ = capture.take();
        return status;
    }

    zun_test_scoped_dir dir_;
    // A fixture member rather than a local of run, so it outlives the transform that holds its
    // address.
    zun_test_compiler compiler_;
    std::string log_;
};

TEST_F(DfcutTransformTest, IsNamedAndStartsAtTheDateKernelLevel) {
    zun_nn_graph_transform_dfcut transform(*zun_nn_factory::get(), "plan.json");
    EXPECT_EQ(transform.name(), "dfcut");
    EXPECT_EQ(transform.info(), "depth-first cut");
    EXPECT_TRUE(transform.is_enabled());
    EXPECT_EQ(transform.opt_level(), 1);
    EXPECT_EQ(transform.plan_path(), "plan.json");
    // The setter accepts 7 although the tests otherwise use it only to get past the shape rule.
    EXPECT_EQ(transform.set_opt_level(7), ZUN_NN_SUCCESS);
    EXPECT_EQ(transform.opt_level(), 7);
}

// ---------------------------------------------------------------- the main path

// cnn(1) with conv cut into two rows, worked by hand:
//  - tiles h [0, 4) and [4, 8) of the 8 x 8 output read the input rows
//    [0, 5) and [3, 8) (3 x 3 window, pads 1), so "in" feeds two slices;
//  - tile (0, 0) keeps the top pad, tile (1, 0) the bottom one;
//  - ids from conv's 3, each node once: slices 3 and 4, then depth first
//    from the last slice: conv_1_0 5, "concat h" 6, (output node 7),
//    conv_0_0 8; the cut graph has 5 op and 4 constant nodes, so relu and
//    out move from 4 and 5 to 13 and 14; the constants' copies keep 1 and 2.
zun_test_graph expected_cnn_cut_2x1() {
    zun_test_graph g = zun_test_kit_graph("cnn", 1);
    // Adds one 4 x 8 convolution tile with its own copies of weight and bias. Height works out as
    // 5 rows read plus 1 pad row, less the window of 3, plus 1, which gives 4. The weight and bias
    // copies of both tiles carry ids 1 and 2.
    const auto conv_tile = [&g](const std::string& tile, int32_t id, std::pair<int32_t, int32_t> h_pads) {
        zun_test_dfcut::window_desc window = same_3x3();
        // Pads are listed H first, then W. The width is not cut, so both sides keep their pad of
        // 1.
        window.pads = {h_pads, {1, 1}};
        zun_nn_node* conv = add_conv(g, {"conv" + tile, id, 2, 4, 4, 8, window, "w" + tile, 1, "b" + tile}, 1);
        if (conv == nullptr) {
            return false;
        }
        // Copies keep the tensor names of the originals.
        for (const char* node : {"conv", "w", "b"}) {
            g[node + tile]->compiler_generated() = true;
            g[node + tile]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->name() = std::string(node) + ":0";
        }
        return true;
    };
    // Adds a slice that takes rows begin to end of "in" at full width. Both slices are 5 rows
    // high: the 4 rows of the tile and one more from across the cut.
    const auto slice = [&g](const std::string& name, int32_t id, int32_t begin, int32_t end) {
        zun_nn_node* node = zun_test_add_op(g, name, id, SLICE, shaped({1, 4, 5, 8}));
        if (node == nullptr) {
            return false;
        }
        node->compiler_generated() = true;
        node->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->name() = "in:0";
        // The four lists are begins, ends, axes and steps. In this channels-first layout axis 2 is
        // H and axis 3 is W.
        zun_test_record<zun_nn_slice_properties>(g, name)->slice_vectors() = {{begin, 0}, {end, 8}, {2, 3}, {1, 1}};
        return true;
    };
    // Ids follow the scheme above: relu goes from 4 to 4 + 9 = 13 and out from 5 to 14. No node
    // gets id 7, which only the output node of the cut graph used. A slice name lists H start, W
    // start, H end and W end, so in_slice_3_0_8_8 covers rows 3 to 8 over the full width. The
    // chain stops at the first node that cannot be added.
    bool built = zun_test_add_input(g, "in", 0, shaped({1, 4, 8, 8})) != nullptr && zun_test_add_output(g, "out", 14) &&
                 conv_tile("_0_0", 8, {1, 0}) && conv_tile("_1_0", 5, {0, 1}) &&
                 zun_test_add_op(g, "concat h", 6, CONCAT, shaped({1, 2, 8, 8}), 2) != nullptr &&
                 zun_test_add_op(g, "relu", 13, RELU, shaped({1, 2, 8, 8})) != nullptr &&
                 slice("in_slice_0_0_5_8", 3, 0, 5) && slice("in_slice_3_0_8_8", 4, 3, 8);
    if (built) {
        g["concat h"]->compiler_generated() = true;
        // The joined tensor takes over the name of the tensor that the uncut conv produced.
        g["concat h"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->name() = "conv:0";
        zun_test_record<zun_nn_axis_properties>(g, "concat h")->axis() = 2;
        // The first chain brings conv_0_0 to input 0 of the concat, and the explicit connection
        // brings conv_1_0 to input 1. The order matters, because the concat stacks its inputs from
        // top to bottom.
        built = zun_test_link(g, {"in", "in_slice_0_0_5_8", "conv_0_0", "concat h", "relu", "out"}) == ZUN_NN_SUCCESS &&
                zun_test_link(g, {"in", "in_slice_3_0_8_8", "conv_1_0"}) == ZUN_NN_SUCCESS &&
                zun_test_connect(g, "conv_1_0", 0, "concat h", 1) == ZUN_NN_SUCCESS;
    }
    // Dropping the graph makes the result test false, so a failed build stops the test at its
    // ASSERT_TRUE instead of being compared half finished.
    if (!built) {
        g.graph.reset();
    }
    return g;
}

TEST_F(DfcutTransformTest, CutsAConvolutionIntoTwoRowsAndSplicesItIn) {
    zun_test_graph g = cnn(1);
    zun_test_graph expected = expected_cnn_cut_2x1();
    ASSERT_TRUE(g);
    ASSERT_TRUE(expected);
    bool changed = false;
    EXPECT_EQ(run(*g.graph, write_plan(plan_json({segment_json({"conv"}, 2, 1)})), changed), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    EXPECT_EQ(problems(log_), names{});
    // An empty string means no finding, for this check of the graph itself and for the comparison
    // with the expected graph after it.
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
    EXPECT_EQ(zun_test_transform_difference(*g.graph, *expected.graph), "");
}

// A cut graph computes what the whole one did: every zone reads the halo
// rows its 3 x 3 window needs across the cut, so the values of the graph
// output agree number for number with those before the cut.
struct cut_numbers_row {
    const char* name;
    names nodes;
    int h;
    int w;
};
void PrintTo(const cut_numbers_row& row, std::ostream* os) { *os << row.name; }

class DfcutNumbersTest : public DfcutTransformTest, public ::testing::WithParamInterface<cut_numbers_row> {};

// Feeds a fixed input into the graph and returns the values at "out". The input is the same on
// each call, so results from before and after the cut can be compared.
zun_test_graph_evaluator::values cnn_output(const zun_test_graph& g) {
    zun_test_graph_evaluator::values input(4 * 8 * 8);
    for (size_t i = 0; i < input.size(); ++i) {
        // Gives values from -1.5 to 1.5 in steps of 0.25. Both signs occur, so relu has something
        // to clip, and the period of 13 does not line up with the 8 columns, so a shifted row or
        // column shows. The inner cast to int is needed because subtracting 6 from a small
        // unsigned number would wrap around.
        input[i] = static_cast<double>(static_cast<int>(i % 13) - 6) / 4.0;
    }
    zun_test_graph_evaluator::result result;
    EXPECT_EQ(zun_test_graph_evaluator::evaluate(*g.graph, {{g["in"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->name(), input}}, result), "")
        << zun_test_graph_evaluator::listing(*g.graph);
    return result.outputs["out"];
}

TEST_P(DfcutNumbersTest, CutGraphComputesTheSameValues) {
    const cut_numbers_row& row = GetParam();
    zun_test_graph g = cnn(1);
    ASSERT_TRUE(g);
    // Must be computed first, because the run rewrites this same graph.
    const zun_test_graph_evaluator::values before = cnn_output(g);
    bool changed = false;
    ASSERT_EQ(run(*g.graph, write_plan(plan_json({segment_json(row.nodes, row.h, row.w)})), changed), ZUN_NN_SUCCESS);
    ASSERT_TRUE(changed);
    zun_nn_node_list concats;
    ASSERT_EQ(g.graph->get_op_nodes(concats, CONCAT), ZUN_NN_SUCCESS);
    // Without a concat nothing would have been cut, and equal values would prove nothing.
    EXPECT_FALSE(concats.empty());
    const zun_test_graph_evaluator::values after = cnn_output(g);
    ASSERT_EQ(after.size(), before.size());
    ASSERT_EQ(before.size(), 2u * 8u * 8u);
    // Relu turns negative values into 0, so this rules out comparing two outputs that hold nothing
    // but zeros.
    EXPECT_TRUE(std::any_of(before.begin(), before.end(), [](double v) { return v > 0.0; }));
    for (size_t i = 0; i < before.size(); ++i) {
        EXPECT_NEAR(after[i], before[i], 1e-9) << "element " << i;
    }
}

// Covers a cut along each dimension alone and one along both, the last with two nodes in the
// segment. In the four-zone plan each relu tile is 4 x 4 and its conv tile reads 5 x 5 of the
// input: one extra row and one extra column at the inner borders.
INSTANTIATE_TEST_SUITE_P(Plans, DfcutNumbersTest,
                         ::testing::Values(cut_numbers_row{"conv_in_two_rows", {"conv"}, 2, 1},
                                           cut_numbers_row{"conv_in_two_columns", {"conv"}, 1, 2},
                                           cut_numbers_row{"conv_and_relu_in_four_zones", {"conv", "relu"}, 2, 2}),
                         zun_test_row_name());

// The plan lists relu before conv; conv has the lower id, so it is the
// entry node: the slices cut the graph input, and the exit relu's consumer
// reads "concat h".
TEST_F(DfcutTransformTest, TakesTheLowestIdAsEntryWhateverThePlanOrder) {
    zun_test_graph g = cnn(1);
    ASSERT_TRUE(g);
    bool changed = false;
    EXPECT_EQ(run(*g.graph, write_plan(plan_json({segment_json({"relu", "conv"}, 2, 1)})), changed), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    // The rows [0, 5) and [3, 8) carry the extra row of the 3 x 3 window, which shows that the
    // slices were sized for conv. Had relu been taken as the entry, the slices would not hang on
    // the graph input.
    EXPECT_EQ(zun_test_names(g.graph->get_node_by_name("in")->children(-1)),
              (names{"in_slice_0_0_5_8", "in_slice_3_0_8_8"}));
    EXPECT_EQ(zun_test_names(g.graph->get_node_by_name("out")->parents(-1)), names{"concat h"});
    EXPECT_EQ(zun_test_names(g.graph->get_node_by_name("concat h")->parents(-1)), (names{"relu_0_0", "relu_1_0"}));
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// Only the 2 x 2 segment is cut; the relu's tiles read its input unwidened.
TEST_F(DfcutTransformTest, DropsOneByOneSegmentsAndCutsTheRest) {
    zun_test_graph g = cnn(1);
    ASSERT_TRUE(g);
    bool changed = false;
    EXPECT_EQ(run(*g.graph, write_plan(plan_json({segment_json({"conv"}, 1, 1), segment_json({"relu"}, 2, 2)})),
                  changed),
              ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    // A 1 x 1 segment would gain nothing from cutting, so conv keeps its name and place while relu
    // is gone, replaced by its tiles.
    EXPECT_NE(g.graph->get_node_by_name("conv"), nullptr);
    EXPECT_EQ(g.graph->get_node_by_name("relu"), nullptr);
    // Each slice is exactly one 4 x 4 quarter of conv's output, as relu needs no neighbouring
    // cells.
    EXPECT_EQ(zun_test_names(g.graph->get_node_by_name("conv")->children(-1)),
              (names{"conv_slice_0_0_4_4", "conv_slice_0_4_4_8", "conv_slice_4_0_8_4", "conv_slice_4_4_8_8"}));
    // Tiles are joined in two steps: first the columns of each row by a row concat, then the rows
    // by "concat h".
    EXPECT_EQ(zun_test_names(g.graph->get_node_by_name("concat h")->parents(-1)),
              (names{"concat row h0", "concat row h1"}));
    EXPECT_EQ(zun_test_names(g.graph->get_node_by_name("out")->parents(-1)), names{"concat h"});
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// Two convolutions, cut in plan order; ids worked by hand:
//  - segment conv1 (2 x 1) from id 3, as in expected_cnn_cut_2x1: slices 3
//    and 4, conv1_1_0 5, "concat h" 6, conv1_0_0 8; shift 9, so relu1,
//    w2, b2, conv2, relu2, out go from 4..9 to 13..18;
//  - segment conv2, relu2 (1 x 2) from conv2's new id 16: the column tiles
//    w [0, 4) and [4, 8) read the relu1 columns [0, 5) and [3, 8); slices 16
//    and 17, then from the last slice conv2_0_1 18, relu2_0_1 19, "concat row
//    h0" 20, (output node 21), conv2_0_0 22, relu2_0_0 23; 7 op and 4 constant
//    nodes shift relu2 and out from 17 and 18 to 28 and 29; relu1 at 13 stays;
//  - constant copies keep the ids their originals had when cut (1, 2, 5, 6).
TEST_F(DfcutTransformTest, SplicesTwoSegmentsInPlanOrder) {
    zun_test_graph g = zun_test_kit_graph("two", 1);
    ASSERT_TRUE(zun_test_add_input(g, "in", 0, shaped({1, 4, 8, 8})) != nullptr);
    ASSERT_NE(add_conv(g, {"conv1", 3, 4, 4, 8, 8, same_3x3(), "w1", 1, "b1"}, 1), nullptr);
    ASSERT_NE(zun_test_add_op(g, "relu1", 4, RELU, shaped({1, 4, 8, 8})), nullptr);
    // The weight takes id 5 and the bias the next one, 6, which is why the copies below carry 5
    // and 6.
    ASSERT_NE(add_conv(g, {"conv2", 7, 2, 4, 8, 8, same_3x3(), "w2", 5, "b2"}, 1), nullptr);
    ASSERT_NE(zun_test_add_op(g, "relu2", 8, RELU, shaped({1, 2, 8, 8})), nullptr);
    ASSERT_NE(zun_test_add_output(g, "out", 9), nullptr);
    ASSERT_EQ(zun_test_link(g, {"in", "conv1", "relu1", "conv2", "relu2", "out"}), ZUN_NN_SUCCESS);

    bool changed = false;
    EXPECT_EQ(run(*g.graph,
                  write_plan(plan_json({segment_json({"conv1"}, 2, 1), segment_json({"conv2", "relu2"}, 1, 2)})),
                  changed),
              ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    EXPECT_EQ(problems(log_), names{});
    // The comparison is of whole maps, so it also proves that the original conv1, conv2, relu2 and
    // their constants are gone. Copies of one constant share an id, so ids are not unique among
    // constants. The two cuts add up for "out": 9 + 9 = 18 after the first segment and 18 + 11 =
    // 29 after the second.
    const std::map<std::string, int> expected = {
        {"in", 0},           {"out", 29},           {"relu1", 13},
        {"w1_0_0", 1},       {"b1_0_0", 2},         {"w1_1_0", 1},
        {"b1_1_0", 2},       {"w2_0_0", 5},         {"b2_0_0", 6},
        {"w2_0_1", 5},       {"b2_0_1", 6},         {"conv1_0_0", 8},
        {"conv1_1_0", 5},    {"conv2_0_0", 22},     {"conv2_0_1", 18},
        {"concat h", 6},     {"concat row h0", 20}, {"relu2_0_0", 23},
        {"relu2_0_1", 19},   {"in_slice_0_0_5_8", 3}, {"in_slice_3_0_8_8", 4},
        {"relu1_slice_0_0_8_5", 16}, {"relu1_slice_0_3_8_8", 17}};
    EXPECT_EQ(ids_by_name(*g.graph), expected);
    EXPECT_EQ(zun_test_names(g.graph->get_node_by_name("relu1")->parents(-1)), names{"concat h"});
    // A cut into columns only has a single row, so its row concat is already the exit and no
    // second "concat h" is made.
    EXPECT_EQ(zun_test_names(g.graph->get_node_by_name("out")->parents(-1)), names{"concat row h0"});
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// A channels-last graph cut 2 x 2: H is axis 1 and W axis 2.
TEST_F(DfcutTransformTest, CutsAChannelsLastGraphAlongItsOwnAxes) {
    zun_test_graph g = cnn(2);
    ASSERT_TRUE(g);
    bool changed = false;
    ASSERT_EQ(run(*g.graph, write_plan(plan_json({segment_json({"conv"}, 2, 2)})), changed), ZUN_NN_SUCCESS);
    struct tile {
        const char* slice;
        zun_nn_slice_vectors cut;
        const char* conv;
        std::vector<std::pair<int32_t, int32_t>> pads;  // H, then W
    };
    // Slice vectors are begins, ends, axes and steps, with axes 1 and 2 for H and W. A tile keeps
    // a pad only on the sides that touch the border of the whole tensor. Tile (0, 1) is the top
    // right one, so it keeps the top pad of H and the end pad of W, and reads rows [0, 5) and
    // columns [3, 8).
    const tile tiles[] = {
        {"in_slice_0_0_5_5", {{0, 0}, {5, 5}, {1, 2}, {1, 1}}, "conv_0_0", {{1, 0}, {1, 0}}},
        {"in_slice_0_3_5_8", {{0, 3}, {5, 8}, {1, 2}, {1, 1}}, "conv_0_1", {{1, 0}, {0, 1}}},
        {"in_slice_3_0_8_5", {{3, 0}, {8, 5}, {1, 2}, {1, 1}}, "conv_1_0", {{0, 1}, {1, 0}}},
        {"in_slice_3_3_8_8", {{3, 3}, {8, 8}, {1, 2}, {1, 1}}, "conv_1_1", {{0, 1}, {0, 1}}},
    };
    for (const tile& t : tiles) {
        const zun_nn_node* slice = g.graph->get_node_by_name(t.slice);
        const zun_nn_node* conv = g.graph->get_node_by_name(t.conv);
        ASSERT_NE(slice, nullptr) << t.slice;
        ASSERT_NE(conv, nullptr) << t.conv;
        EXPECT_EQ(dynamic_cast<const zun_nn_slice_properties*>(slice->properties())->slice_vectors(), t.cut);
        // Each corner tile of 4 x 4 needs one extra row and one extra column, hence 5 x 5, with
        // the 4 input channels in last place.
        EXPECT_EQ(slice->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->shape(), (zun_nn_tensor_shape{1, 5, 5, 4})) << t.slice;
        EXPECT_EQ(dynamic_cast<const zun_nn_conv_properties*>(conv->properties())->padding().pads, t.pads) << t.conv;
        // Per dimension, 5 cells plus 1 pad, less the window of 3, plus 1, give 4.
        EXPECT_EQ(conv->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->shape(), (zun_nn_tensor_shape{1, 4, 4, 2})) << t.conv;
        EXPECT_EQ(zun_test_names(slice->children(-1)), names{t.conv});
    }
    // Row concats join along W, axis 2, and the final concat along H, axis 1. The shapes grow from
    // 4 x 4 to 4 x 8 and then to 8 x 8.
    for (const auto& concat : std::vector<std::pair<std::string, int>>{
             {"concat row h0", 2}, {"concat row h1", 2}, {"concat h", 1}}) {
        const zun_nn_node* node = g.graph->get_node_by_name(concat.first);
        ASSERT_NE(node, nullptr) << concat.first;
        EXPECT_EQ(dynamic_cast<const zun_nn_axis_properties*>(node->properties())->axis(), concat.second);
    }
    EXPECT_EQ(g.graph->get_node_by_name("concat row h0")->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->shape(),
              (zun_nn_tensor_shape{1, 4, 8, 2}));
    EXPECT_EQ(g.graph->get_node_by_name("concat h")->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->shape(),
              (zun_nn_tensor_shape{1, 8, 8, 2}));
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// A residual block x -> conv -> add, x -> add, cut 2 x 1: inside each tile
// x feeds conv (its rows widened by one) and add (its own rows), so x gets a
// slice in front of add as well: x_1_0 holds rows [3, 8) and its slice cuts
// rows [4, 8) out of them.
TEST_F(DfcutTransformTest, CutsADateKernelRegion) {
    zun_test_graph g = zun_test_kit_graph("res", 1);
    ASSERT_NE(zun_test_add_input(g, "in", 0, shaped({1, 2, 8, 8})), nullptr);
    ASSERT_NE(zun_test_add_op(g, "x", 1, RELU, shaped({1, 2, 8, 8})), nullptr);
    ASSERT_NE(add_conv(g, {"conv", 2, 2, 2, 8, 8, same_3x3(), "w", 3, ""}, 1), nullptr);
    ASSERT_NE(zun_test_add_op(g, "add", 4, ELEMENTWISE_ADD, shaped({1, 2, 8, 8})), nullptr);
    ASSERT_NE(zun_test_add_output(g, "out", 5), nullptr);
    ASSERT_EQ(zun_test_link(g, {"in", "x", "conv", "add", "out"}), ZUN_NN_SUCCESS);
    // The chain above already feeds add from conv, so the direct edge from x takes input 1. This
    // second path makes x the branching node that the log must report.
    ASSERT_EQ(zun_test_connect(g, "x", 0, "add", 1), ZUN_NN_SUCCESS);

    bool changed = false;
    EXPECT_EQ(run(*g.graph, write_plan(plan_json({segment_json({"x", "conv", "add"}, 2, 1)})), changed),
              ZUN_NN_SUCCESS);
    EXPECT_EQ(problems(log_), names{});
    EXPECT_EQ(zun_test_lines_with(log_, "Branching at"), (names{"INFO: Branching at x (id: 1)"}));
    EXPECT_EQ(zun_test_names(g.graph->get_node_by_name("in")->children(-1)),
              (names{"in_slice_0_0_5_8", "in_slice_3_0_8_8"}));
    // Conv reads the whole tile of x, rows [0, 5), while add must have the 4 rows that conv puts
    // out, so only the path to add gets a slice.
    EXPECT_EQ(zun_test_names(g.graph->get_node_by_name("x_0_0")->children(-1)),
              (names{"conv_0_0", "x_0_0_slice_0_0_4_8"}));
    // The slice is named by its place in the uncut tensor. Row 4 of the whole is the second row of
    // x_1_0, as that tile starts at row 3.
    EXPECT_EQ(zun_test_names(g.graph->get_node_by_name("x_1_0")->children(-1)),
              (names{"conv_1_0", "x_1_0_slice_4_0_8_8"}));
    EXPECT_EQ(zun_test_names(g.graph->get_node_by_name("add_0_0")->parents(-1)),
              (names{"conv_0_0", "x_0_0_slice_0_0_4_8"}));
    EXPECT_EQ(g.graph->get_node_by_name("x_1_0")->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->shape(),
              (zun_nn_tensor_shape{1, 2, 5, 8}));
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// The segment's exit feeds three consumers; each reads "concat h" on the
// ports it read before.
TEST_F(DfcutTransformTest, ReconnectsEveryConsumerOfTheExitNode) {
    zun_test_graph g = cnn(1);
    ASSERT_TRUE(g);
    ASSERT_NE(zun_test_add_op(g, "add", 6, ELEMENTWISE_ADD, shaped({1, 2, 8, 8})), nullptr);
    ASSERT_NE(zun_test_add_output(g, "out2", 7), nullptr);
    // Input 1 is connected before input 0 on purpose: the edges expected below come in that same
    // order, so the splice must keep the order as well as the ports.
    ASSERT_EQ(zun_test_connect(g, "conv", 0, "add", 1), ZUN_NN_SUCCESS);
    ASSERT_EQ(zun_test_connect(g, "conv", 0, "add", 0), ZUN_NN_SUCCESS);
    ASSERT_EQ(zun_test_link(g, {"add", "out2"}), ZUN_NN_SUCCESS);
    bool changed = false;
    EXPECT_EQ(run(*g.graph, write_plan(plan_json({segment_json({"conv"}, 2, 1)})), changed), ZUN_NN_SUCCESS);
    names from_concat;
    for (const std::string& edge : zun_test_edges(*g.graph)) {
        // The colon in the prefix ends the node name, so only edges that leave "concat h" are
        // taken.
        if (edge.rfind("concat h:", 0) == 0) {
            from_concat.push_back(edge);
        }
    }
    EXPECT_EQ(from_concat, (names{"concat h:0->relu:0", "concat h:0->add:1", "concat h:0->add:0"}));
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// A weight shared with a node outside the segment stays for that node and
// only loses its edge into the segment.
TEST_F(DfcutTransformTest, KeepsAConstantThatAlsoFeedsANodeOutsideTheSegment) {
    zun_test_graph g = cnn(1);
    ASSERT_TRUE(g);
    // Its shape is that of the weight it reads: 2 output channels, 4 input channels and a 3 x 3
    // window.
    ASSERT_NE(zun_test_add_op(g, "other", 6, RELU, shaped({2, 4, 3, 3})), nullptr);
    ASSERT_NE(zun_test_add_output(g, "out2", 7), nullptr);
    ASSERT_EQ(zun_test_link(g, {"w", "other", "out2"}), ZUN_NN_SUCCESS);
    bool changed = false;
    EXPECT_EQ(run(*g.graph, write_plan(plan_json({segment_json({"conv"}, 2, 1)})), changed), ZUN_NN_SUCCESS);
    ASSERT_NE(g.graph->get_node_by_name("w"), nullptr);
    EXPECT_EQ(zun_test_names(g.graph->get_node_by_name("w")->children(-1)), names{"other"});
    // The bias fed conv alone, so it leaves the graph with the segment.
    EXPECT_EQ(g.graph->get_node_by_name("b"), nullptr);
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// ---------------------------------------------------------------- failures

enum class plan_at { file, empty_path, missing_file };

using graph_builder = zun_test_graph (*)();

// These wrappers fix the argument of cnn, because a graph_builder takes none.
zun_test_graph cnn_source_1() { return cnn(1); }
zun_test_graph cnn_source_5() { return cnn(5); }
zun_test_graph cnn_source_6() { return cnn(6); }

// in -> reshape -> out
zun_test_graph with_reshape() {
    zun_test_graph g = zun_test_kit_build({{"in", 0, INPUT_NODE, NOP, shaped({1, 2, 8, 8})},
                                           {"reshape", 1, OP_NODE, RESHAPE, shaped({1, 2, 8, 8})},
                                           {"out", 2, OUTPUT_NODE}},
                                          {{"in", "reshape", "out"}}, {}, "reshape");
    // An empty result is passed on as it is; the caller's ASSERT_TRUE then stops the test.
    if (g) {
        g.graph->graph_source() = 1;
    }
    return g;
}

// in -> pool -> out, the pool with a three-entry kernel.
zun_test_graph with_3d_pool() {
    zun_test_graph g = zun_test_kit_build({{"in", 0, INPUT_NODE, NOP, shaped({1, 2, 8, 8})},
                                           {"pool", 1, OP_NODE, MAXPOOL, shaped({1, 2, 8, 8})},
                                           {"out", 2, OUTPUT_NODE}},
                                          {{"in", "pool", "out"}}, {}, "pool");
    if (g) {
        g.graph->graph_source() = 1;
        annotate(*g["pool"], 2, 1);
        // The window has three entries in each of its lists, one per spatial dimension, although
        // the tensor has only H and W.
        zun_test_dfcut::set_window(*zun_test_record<zun_nn_pool_properties>(g, "pool"),
                                   {{1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {{0, 0}, {0, 0}, {0, 0}}});
    }
    return g;
}

// cnn(1) whose conv has no pad pairs: nothing to give the tiles their pads.
zun_test_graph cnn_without_pads() {
    zun_test_graph g = cnn(1);
    if (g) {
        // Validation does not object to this; the cut fails later, when the tile's pads are to be
        // corrected.
        zun_test_record<zun_nn_conv_properties>(g, "conv")->padding().pads.clear();
    }
    return g;
}

struct failure_row {
    const char* name;
    graph_builder build;
    plan_at where;
    // Used only when the row asks for a file; the other rows leave it empty.
    std::string plan;
    bool with_compiler;
    int status;
    names messages;  // the ERROR and WARNING lines, each given by its start
};

void PrintTo(const failure_row& row, std::ostream* os) { *os << row.name; }

class DfcutTransformFailureTest : public DfcutTransformTest, public ::testing::WithParamInterface<failure_row> {};

TEST_P(DfcutTransformFailureTest, LeavesTheGraphUnchanged) {
    const failure_row& row = GetParam();
    zun_test_graph g = row.build();
    ASSERT_TRUE(g);
    // Taken before the run, as the last check compares the graph with this text.
    const std::string before = zun_test_snapshot(*g.graph);
    std::string path;
    switch (row.where) {
        case plan_at::file:
            path = write_plan(row.plan);
            break;
        case plan_at::missing_file:
            path = dir_.path() + "/absent.json";
            break;
        case plan_at::empty_path:
            break;
    }
    // Starts as true, so the false expected below has to be written during the run.
    bool changed = true;
    EXPECT_EQ(run(*g.graph, path, changed, 1, row.with_compiler), row.status);
    EXPECT_FALSE(changed);
    const names lines = problems(log_);
    // The number of lines must match exactly, so an additional warning fails the row. Each line is
    // then compared by its start, which lets a row leave out endings such as the file path.
    ASSERT_EQ(lines.size(), row.messages.size()) << log_;
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].rfind(row.messages[i], 0), 0u) << lines[i];
    }
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

// A valid plan, for rows whose failure comes from the graph or from the absent compiler.
const std::string kConv2x1 = plan_json({segment_json({"conv"}, 2, 1)});
const char* const kNotValid = "ERROR: [dfcut validate]: cutting plan not valid, skipping depth first cutting";
const char* const kLarger = "ERROR: [dfcut validate]: cut branches larger than tensor dimensions";
// These two come as a pair when building a cut graph fails: first the warning for the segment,
// then the error for the whole step.
const char* const kCutFailed = "WARNING: Couldn't create cut subgraph";
const char* const kCreateFailed = "ERROR: Error when creating subgraphs in dfcut";

// An empty path or an absent plan file counts as success with nothing done; the absent file still
// logs one error. Unreadable plans, unknown names, plans left with only 1 x 1 segments and names
// used twice are invalid, the last two without an error or warning line. Failed validation gives
// the unsupported status: 1025 tiles are one more than the limit of 1024. Later failures, while
// the cut graph is built, give the invalid status again. The compiler is needed only for cutting,
// so its absence does not disturb the rows without a plan.
INSTANTIATE_TEST_SUITE_P(
    Rows, DfcutTransformFailureTest,
    ::testing::Values(
        failure_row{"empty_path", cnn_source_1, plan_at::empty_path, "", true, ZUN_NN_SUCCESS, {}},
        failure_row{"plan_file_missing", cnn_source_1, plan_at::missing_file, "", true, ZUN_NN_SUCCESS,
                    {"ERROR: Failed to open the JSON cutting plan file "}},
        failure_row{"not_json", cnn_source_1, plan_at::file, "[{", true, ZUN_NN_ERR_INVALID,
                    {"ERROR: Failed to parse the JSON cutting plan file ", "ERROR: Invalid cutting plan"}},
        failure_row{"branch_count_zero", cnn_source_1, plan_at::file, plan_json({segment_json({"conv"}, 0, 2)}), true,
                    ZUN_NN_ERR_INVALID,
                    {"ERROR: number of branches must be a positive integer", "ERROR: Invalid cutting plan"}},
        failure_row{"name_not_in_graph", cnn_source_1, plan_at::file, plan_json({segment_json({"conv", "pool"}, 2, 1)}),
                    true, ZUN_NN_ERR_INVALID,
                    {"ERROR: Couldn't find nodes in the cutting plan", "WARNING: Couldn't reorder names in dfcut_plan"}},
        failure_row{"only_one_by_one", cnn_source_1, plan_at::file, plan_json({segment_json({"conv"}, 1, 1)}), true,
                    ZUN_NN_ERR_INVALID, {}},
        failure_row{"name_in_two_segments", cnn_source_1, plan_at::file,
                    plan_json({segment_json({"conv"}, 2, 1), segment_json({"relu", "conv"}, 1, 2)}), true,
                    ZUN_NN_ERR_INVALID, {}},
        failure_row{"reshape_not_cuttable", with_reshape, plan_at::file, plan_json({segment_json({"reshape"}, 2, 1)}),
                    true, ZUN_NN_ERR_UNSUPPORTED, {kNotValid}},
        failure_row{"more_tiles_than_the_limit", cnn_source_1, plan_at::file,
                    plan_json({segment_json({"conv"}, 1025, 1)}), true, ZUN_NN_ERR_UNSUPPORTED,
                    {"ERROR: [dfcut validate]: cut tiles exceed limit 1024", kNotValid}},
        failure_row{"builder_graph_source_5", cnn_source_5, plan_at::file, kConv2x1, true, ZUN_NN_ERR_UNSUPPORTED,
                    {kLarger, kLarger, kNotValid}},
        failure_row{"host_graph_source_6", cnn_source_6, plan_at::file, kConv2x1, true, ZUN_NN_ERR_UNSUPPORTED,
                    {kLarger, kLarger, kNotValid}},
        failure_row{"pool_kernel_of_three", with_3d_pool, plan_at::file, plan_json({segment_json({"pool"}, 2, 1)}),
                    true, ZUN_NN_ERR_INVALID,
                    {"ERROR: 3D maxpool is not supported", "WARNING: Couldn't backpropagate zone for cut graph",
                     kCutFailed, kCreateFailed}},
        failure_row{"conv_without_pad_pairs", cnn_without_pads, plan_at::file, kConv2x1, true, ZUN_NN_ERR_INVALID,
                    {"WARNING: Couldn't correct node properties for cut graph", kCutFailed, kCreateFailed}},
        failure_row{"no_compiler", cnn_source_1, plan_at::file, kConv2x1, false, ZUN_NN_ERR_INVALID,
                    {"WARNING: Couldn't backpropagate zone for cut graph", kCutFailed, kCreateFailed}},
        failure_row{"no_compiler_empty_path", cnn_source_1, plan_at::empty_path, "", false, ZUN_NN_SUCCESS, {}},
        failure_row{"no_compiler_plan_file_missing", cnn_source_1, plan_at::missing_file, "", false, ZUN_NN_SUCCESS,
                    {"ERROR: Failed to open the JSON cutting plan file "}}),
    zun_test_row_name());

// Without a shape rule (level 7) a segment the cutting cannot rebuild gets
// through validation and fails when its cut graph is built.
TEST_F(DfcutTransformTest, SegmentThatCannotBeRebuiltFailsItsCut) {
    struct attempt {
        const char* what;
        names segment;
        names messages;
    };
    const attempt attempts[] = {
        // add reads two graph inputs: its subgraph has two input nodes.
        {"two_producers", {"add"},
         {"WARNING: Couldn't create cut skeleton graph", "WARNING: Couldn't create cut subgraph",
          "ERROR: Error when creating subgraphs in dfcut"}},
        // tail feeds nothing: there is no subgraph without a consumer.
        {"no_consumer", {"tail"},
         {"WARNING: Couldn't create subgraph", "ERROR: Error when creating subgraphs in dfcut"}},
    };
    for (const attempt& a : attempts) {
        // Here in2 feeds both tail and the second input of add. That gives add two producers, and
        // tail has an input but no consumer, so one graph serves both attempts.
        zun_test_graph g = zun_test_kit_build({{"in", 0, INPUT_NODE, NOP, shaped({1, 2, 8, 8})},
                                               {"in2", 1, INPUT_NODE, NOP, shaped({1, 2, 8, 8})},
                                               {"add", 2, OP_NODE, ELEMENTWISE_ADD, shaped({1, 2, 8, 8})},
                                               {"tail", 3, OP_NODE, RELU, shaped({1, 2, 8, 8})},
                                               {"out", 4, OUTPUT_NODE}},
                                              {{"in", "add", "out"}, {"in2", "tail"}}, {{"in2", 0, "add", 1}});
        ASSERT_TRUE(g);
        g.graph->graph_source() = 1;
        const std::string before = zun_test_snapshot(*g.graph);
        bool changed = false;
        // The final argument is the level. At 7 the segments pass validation, so the failure is
        // reported by the step that builds the cut graph.
        EXPECT_EQ(run(*g.graph, write_plan(plan_json({segment_json(a.segment, 2, 1)})), changed, 7),
                  ZUN_NN_ERR_INVALID)
            << a.what;
        // Whole lines are compared here, not just their starts as in the failure table.
        EXPECT_EQ(problems(log_), a.messages) << a.what;
        EXPECT_FALSE(changed);
        EXPECT_TRUE(zun_test_unchanged(*g.graph, before)) << a.what;
    }
}

// The linear level refuses the date-kernel region the default level cuts.
TEST_F(DfcutTransformTest, LinearLevelRefusesADateKernelRegion) {
    zun_test_graph g = zun_test_kit_graph("res", 1);
    ASSERT_NE(zun_test_add_input(g, "in", 0, shaped({1, 2, 8, 8})), nullptr);
    ASSERT_NE(zun_test_add_op(g, "x", 1, RELU, shaped({1, 2, 8, 8})), nullptr);
    ASSERT_NE(zun_test_add_op(g, "y", 2, RELU, shaped({1, 2, 8, 8})), nullptr);
    ASSERT_NE(zun_test_add_op(g, "add", 3, ELEMENTWISE_ADD, shaped({1, 2, 8, 8})), nullptr);
    ASSERT_NE(zun_test_add_output(g, "out", 4), nullptr);
    ASSERT_EQ(zun_test_link(g, {"in", "x", "y", "add", "out"}), ZUN_NN_SUCCESS);
    // The second path from x to add is what makes the region non-linear; without it x, y and add
    // would form a plain chain.
    ASSERT_EQ(zun_test_connect(g, "x", 0, "add", 1), ZUN_NN_SUCCESS);
    const std::string before = zun_test_snapshot(*g.graph);
    bool changed = false;
    // The final 0 selects the linear level, at which validation turns the plan down before
    // anything is cut.
    EXPECT_EQ(run(*g.graph, write_plan(plan_json({segment_json({"x", "y", "add"}, 2, 1)})), changed, 0),
              ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_EQ(problems(log_), (names{"ERROR: [dfcut validate]: plan not supported for linear cut", kNotValid}));
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
    // Runs the same plan on the same graph at level 1. This works because the refused run left the
    // graph unchanged, and it shows that the level alone decided the refusal.
    EXPECT_EQ(run(*g.graph, write_plan(plan_json({segment_json({"x", "y", "add"}, 2, 1)})), changed, 1),
              ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
}

}  // namespace
