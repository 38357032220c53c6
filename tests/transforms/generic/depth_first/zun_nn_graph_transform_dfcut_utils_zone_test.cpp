/*
 * Tests how a dfcut transform maps a zone, the half-open block [h0, h1) x [w0, w1) of an output
 * plane, back to the input zone that produces it. The first part feeds single-node graphs to the
 * zone rule. The second cuts a segment into a skeleton of tiles, gives each tile its output zone,
 * and puts slices where consumers of one node read different zones. The last part runs both steps
 * together over a skeleton and checks the zone recorded per tensor. Graph builders return an empty
 * graph on failure, so tests assert the graph before using it.
 */
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/nodes/properties/zun_nn_pad_properties.h"
#include "ir/nodes/properties/zun_nn_pool_properties.h"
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
using zun_test_dfcut::add_conv;
using zun_test_dfcut::annotate;
using zun_test_dfcut::cnn;
using zun_test_dfcut::nchw;
using zun_test_dfcut::shaped;
using zun_test_dfcut::window_desc;
using zun_test_dfcut::zone;

// ---------------------------------------------------------------- the zone rules

// One windowed node "n" of a source-1 graph: in [1, 4, in_h, in_w] -> n
// [1, 2, out_h, out_w] -> out.
struct rule_row {
    const char* name;
    zun_nn_op_type op;
    // The output size matters as well as the zone: an end that touches the output's end maps to
    // the input's end. In conv_1x1_stride_2_first, H [0, 1) of 1 row reads both input rows,
    // although a 1 x 1 kernel alone would read one.
    int in_h, in_w, out_h, out_w;
    window_desc window;  // a PAD node takes the pairs only, one per tensor axis
    // Exchanges the roles of H and W when the node's lists and sizes are applied; the zone itself
    // keeps its H, W order.
    bool force_nhwc;
    dfcut_zone output;
    int status;
    dfcut_zone input;  // read when the status is 0
};

// GoogleTest finds this overload by argument-dependent lookup, so a failing row prints its name
// and not the bytes of the struct.
void PrintTo(const rule_row& row, std::ostream* os) { *os << row.name; }

zun_test_graph rule_graph(const rule_row& row) {
    zun_test_graph g = zun_test_kit_graph("rule", 1);
    // The input has 4 channels and the node 2, whatever the op is. The pool, PAD and elementwise
    // rows still expect plain results, because a zone covers H and W only.
    bool built = zun_test_add_input(g, "in", 0, shaped({1, 4, row.in_h, row.in_w})) != nullptr;
    if (built && row.op == CONV2D) {
        built = add_conv(g, {"n", 1, 2, 4, row.out_h, row.out_w, row.window, "w", 2, ""}, 1) != nullptr;
    } else if (built) {
        built = zun_test_add_op(g, "n", 1, row.op, shaped({1, 2, row.out_h, row.out_w})) != nullptr;
        // The op's property record selects the setup: a pool takes the whole window, a PAD only
        // its pairs, and an elementwise node neither. When the build has already failed, both
        // pointers are null and neither branch runs.
        if (auto* pool = built ? zun_test_record<zun_nn_pool_properties>(g, "n") : nullptr) {
            zun_test_dfcut::set_window(*pool, row.window);
            annotate(*g["n"], 2, 1);
        } else if (auto* pad = built ? zun_test_record<zun_nn_pad_properties>(g, "n") : nullptr) {
            pad->padding().pads = row.window.pads;
            annotate(*g["n"], 1, 1);
        }
    }
    // Steps are joined with && so that nothing is linked once an earlier step failed.
    built = built && zun_test_add_output(g, "out", 3) != nullptr && zun_test_link(g, {"in", "n", "out"}) == 0;
    if (!built) {
        // Dropping the graph turns any half-built state into the one failure that callers test
        // for.
        g.graph.reset();
    }
    return g;
}

class DfcutZoneRuleTest : public ::testing::TestWithParam<rule_row> {};

TEST_P(DfcutZoneRuleTest, GivesTheInputZoneTheOutputZoneReads) {
    const rule_row& row = GetParam();
    zun_test_graph g = rule_graph(row);
    ASSERT_TRUE(g);
    // The start value equals no expected zone, so a rule that returns success without writing its
    // result fails the comparison below.
    dfcut_zone input = zone(-7, -7, -7, -7);
    zun_test_log_capture capture;
    EXPECT_EQ(utils::zone_backward(*g["n"], row.output, input, row.force_nhwc), row.status);
    // The capture has to be alive before the call above, and it is read once here so that the text
    // can be checked whatever the status was.
    const std::string log = capture.take();
    if (row.status == ZUN_NN_SUCCESS) {
        EXPECT_EQ(input, row.input);
    }
    // Every pooling kind names the 3D max pool.
    const bool three_d = row.status == ZUN_NN_ERR_UNSUPPORTED && (row.op == MAXPOOL || row.op == AVGPOOL);
    // The list must match exactly, so rows that succeed or return ZUN_NN_ERR_INVALID also prove
    // that no error line is logged.
    EXPECT_EQ(zun_test_lines_with(log, "ERROR: "), three_d ? names{"ERROR: 3D maxpool is not supported"} : names{});
}

// With this window, output [2, 5) reads [2 - 1, 4 + 3 - 1) = [1, 6): the start moves back by the
// pad, and the end comes from the last output index plus the kernel extent, less the pad.
const window_desc k3 = zun_test_dfcut::same_3x3();
// The members are kernel, strides, dilations and pad pairs, in that order. For columns [0, 4) the
// last output index 3 starts at 3 x 2 = 6, so the end is 7, not 8.
const window_desc k1_s2 = {{1, 1}, {2, 2}, {1, 1}, {{0, 0}, {0, 0}}};
// Unequal strides make a mix-up of H and W visible. Normally W [0, 2) stays [0, 2); with the roles
// exchanged it takes stride 2 and ends at 1 x 2 + 1 = 3.
const window_desc k1_s21 = {{1, 1}, {2, 1}, {1, 1}, {{0, 0}, {0, 0}}};
// Dilation 2 stretches the kernel to (3 - 1) x 2 + 1 = 5 entries, so output [0, 2) ends at 1 + 5 =
// 6.
const window_desc k3_dil2 = {{3, 3}, {1, 1}, {2, 2}, {{0, 0}, {0, 0}}};
// Had the single 2 been applied, the end would be 6; the row expects 1 + 3 = 4 on both axes, so it
// is ignored.
const window_desc k3_short_dil = {{3, 3}, {1, 1}, {2}, {{0, 0}, {0, 0}}};
// The two pad pairs differ so that the result tells which one is used. W ends at 1 x 2 + 3 - 1 = 4
// with pair 0; pair 1 would give 3.
const window_desc k3_one_stride = {{3, 3}, {2}, {1, 1}, {{1, 1}, {2, 2}}};
// A lone pair is not applied to either axis of a convolution with two strides: [2, 4) gives [2, 3
// + 3) = [2, 6), where a pad of 1 would give [1, 5).
const window_desc k3_short_pads = {{3, 3}, {1, 1}, {1, 1}, {{1, 1}}};
// The product has to be formed in a type wider than a 32-bit int before it is clamped. A start
// that wrapped to a negative value would clamp to 0 instead of 8.
const window_desc k1_huge_stride = {{1, 1}, {1, 1073741824}, {1, 1}, {{0, 0}, {0, 0}}};
const window_desc no_strides = {{3, 3}, {}, {1, 1}, {{1, 1}, {1, 1}}};
// A convolution may have one stride if its dilation list has two entries, or one dilation if its
// stride list has two. With one of each, the axes cannot be told apart and the rule returns
// ZUN_NN_ERR_INVALID.
const window_desc one_stride_one_dilation = {{3, 3}, {1}, {1}, {{1, 1}, {1, 1}}};
// Pools here carry no dilations, which counts as dilation 1: columns [2, 4) start at 2 x 2 = 4 and
// end at 3 x 2 + 2 = 8.
const window_desc pool_2x2 = {{2, 2}, {2, 2}, {}, {{0, 0}, {0, 0}}};
// Only W has an extent above 1, so the zone grows by one column on each side and keeps its rows.
// The force_nhwc row grows the rows instead.
const window_desc pool_1x3 = {{1, 3}, {1, 1}, {}, {{0, 0}, {1, 1}}};
// Unlike a convolution, a pool accepts one entry per list. The entries go to W, and H acts as
// kernel 1, stride 1, pad 0: rows [2, 4) stay, columns become [1, 5).
const window_desc pool_one_kernel = {{3}, {1}, {}, {{1, 1}}};
// Three kernel entries are refused as unsupported, while an empty kernel list is refused as
// invalid; callers can tell the two apart by status.
const window_desc pool_3d = {{1, 1, 1}, {1, 1, 1}, {}, {{0, 0}, {0, 0}, {0, 0}}};
const window_desc pool_no_kernel = {{}, {1, 1}, {}, {{0, 0}, {0, 0}}};
// A PAD's pairs follow the tensor's axes N, C, H, W: H 2 and W 1 in front.
const window_desc pad_h2_w1 = {{}, {}, {}, {{0, 0}, {0, 0}, {2, 0}, {1, 0}}};
// Pairs are looked up by tensor axis, so the only pair belongs to N. Neither H nor W shifts, and
// the zone comes back unchanged.
const window_desc pad_one_pair = {{}, {}, {}, {{1, 1}}};

// Results are clamped to the input plane. In pad_shifts_the_zone, H [0, 6) less 2 is [-2, 4) and
// becomes [0, 4); in pad_force_nhwc, H is shifted by W's 1 to [-1, 5) and also becomes [0, 4),
// while W ends at 5 - 2 = 3.
INSTANTIATE_TEST_SUITE_P(
    Rows, DfcutZoneRuleTest,
    ::testing::Values(
        // h [0, 4) of an 8 x 8 output reads rows [0, 5): one row below, the
        // pad above; the full width reaches the input's end.
        rule_row{"conv_3x3_top_tile", CONV2D, 8, 8, 8, 8, k3, false, zone(0, 0, 4, 8), 0, zone(0, 0, 5, 8)},
        rule_row{"conv_3x3_bottom_tile", CONV2D, 8, 8, 8, 8, k3, false, zone(4, 0, 8, 8), 0, zone(3, 0, 8, 8)},
        rule_row{"conv_3x3_inner_tile", CONV2D, 8, 8, 8, 8, k3, false, zone(2, 3, 5, 6), 0, zone(1, 2, 6, 7)},
        // 16 wide to 8 wide: columns [0, 4) read [0, 7); [4, 8) reaches the end.
        rule_row{"conv_1x1_stride_2_first", CONV2D, 2, 16, 1, 8, k1_s2, false, zone(0, 0, 1, 4), 0,
                 zone(0, 0, 2, 7)},
        rule_row{"conv_1x1_stride_2_last", CONV2D, 2, 16, 1, 8, k1_s2, false, zone(0, 4, 1, 8), 0,
                 zone(0, 8, 2, 16)},
        // Strides (2, 1): H stride 2 as the lists say; with option 32 the
        // stride 2 and the sizes of logical H act on the W range.
        rule_row{"conv_strides_2_1", CONV2D, 8, 8, 4, 8, k1_s21, false, zone(0, 0, 4, 2), 0, zone(0, 0, 8, 2)},
        rule_row{"conv_strides_2_1_force_nhwc", CONV2D, 8, 8, 4, 8, k1_s21, true, zone(0, 0, 4, 2), 0,
                 zone(0, 0, 4, 3)},
        rule_row{"conv_dilation_2", CONV2D, 8, 8, 4, 4, k3_dil2, false, zone(0, 0, 2, 2), 0, zone(0, 0, 6, 6)},
        // A one-entry dilation list: no W entry, and fewer than two entries
        // give H 1 as well.
        rule_row{"conv_short_dilation_list", CONV2D, 8, 8, 6, 6, k3_short_dil, false, zone(0, 0, 2, 2), 0,
                 zone(0, 0, 4, 4)},
        // One stride entry: W takes stride 2, dilation entry 0 and pad pair 0;
        // H stride 1, dilation 1, pad 0.
        rule_row{"conv_one_stride_entry", CONV2D, 8, 8, 8, 8, k3_one_stride, false, zone(0, 0, 2, 2), 0,
                 zone(0, 0, 4, 4)},
        rule_row{"conv_one_pad_pair", CONV2D, 8, 8, 8, 8, k3_short_pads, false, zone(2, 2, 4, 4), 0,
                 zone(2, 2, 6, 6)},
        // 2 x 2^30 does not fit 32 bits; clamped, it is the input's end.
        rule_row{"conv_stride_past_32_bits", CONV2D, 8, 8, 8, 8, k1_huge_stride, false, zone(0, 2, 1, 3), 0,
                 zone(0, 8, 1, 8)},
        rule_row{"conv_without_strides", CONV2D, 8, 8, 8, 8, no_strides, false, zone(0, 0, 4, 8),
                 ZUN_NN_ERR_INVALID, {}},
        rule_row{"conv_neither_list_of_two", CONV2D, 8, 8, 8, 8, one_stride_one_dilation, false, zone(0, 0, 4, 8),
                 ZUN_NN_ERR_INVALID, {}},
        rule_row{"maxpool_2x2_stride_2", MAXPOOL, 8, 8, 4, 4, pool_2x2, false, zone(0, 2, 2, 4), 0,
                 zone(0, 4, 4, 8)},
        rule_row{"maxpool_1x3", MAXPOOL, 8, 8, 8, 8, pool_1x3, false, zone(2, 2, 4, 4), 0, zone(2, 1, 4, 5)},
        // Option 32 exchanges the kernel entries too.
        rule_row{"maxpool_1x3_force_nhwc", MAXPOOL, 8, 8, 8, 8, pool_1x3, true, zone(2, 2, 4, 4), 0,
                 zone(1, 2, 5, 4)},
        rule_row{"maxpool_one_kernel_entry", MAXPOOL, 8, 8, 8, 8, pool_one_kernel, false, zone(2, 2, 4, 4), 0,
                 zone(2, 1, 4, 5)},
        rule_row{"avgpool_kernel_of_three", AVGPOOL, 8, 8, 8, 8, pool_3d, false, zone(0, 0, 4, 8),
                 ZUN_NN_ERR_UNSUPPORTED, {}},
        rule_row{"maxpool_kernel_of_three", MAXPOOL, 8, 8, 8, 8, pool_3d, false, zone(0, 0, 4, 8),
                 ZUN_NN_ERR_UNSUPPORTED, {}},
        rule_row{"maxpool_without_kernel", MAXPOOL, 8, 8, 8, 8, pool_no_kernel, false, zone(0, 0, 4, 8),
                 ZUN_NN_ERR_INVALID, {}},
        rule_row{"pad_shifts_the_zone", PAD, 4, 4, 6, 5, pad_h2_w1, false, zone(0, 0, 6, 5), 0, zone(0, 0, 4, 4)},
        rule_row{"pad_inner_zone", PAD, 4, 4, 6, 5, pad_h2_w1, false, zone(3, 1, 6, 3), 0, zone(1, 0, 4, 2)},
        rule_row{"pad_force_nhwc", PAD, 4, 4, 6, 5, pad_h2_w1, true, zone(0, 0, 6, 5), 0, zone(0, 0, 4, 3)},
        // One pair: none at the W axis, and too few for H.
        rule_row{"pad_one_pair", PAD, 4, 4, 6, 6, pad_one_pair, false, zone(1, 1, 3, 3), 0, zone(1, 1, 3, 3)},
        rule_row{"elementwise_passes_the_zone", ELEMENTWISE_ADD, 8, 8, 8, 8, {}, false, zone(1, 2, 3, 4), 0,
                 zone(1, 2, 3, 4)}),
    zun_test_row_name());

// Each block builds its own graph because the damage done to a node stays. The row is the valid
// top tile with one thing removed or altered at a time, except where noted.
TEST(DfcutZoneRuleFaultTest, ConvolutionRefusesWhatItCannotRead) {
    const rule_row row{"conv", CONV2D, 8, 8, 8, 8, k3, false, zone(0, 0, 4, 8), 0, {}};
    dfcut_zone input;
    {
        // No annotation: no size can be read.
        zun_test_graph g = rule_graph(row);
        ASSERT_TRUE(g);
        // All four annotations are cleared, so that no tensor of the node can supply the sizes.
        for (int i = 0; i < 4; ++i) {
            g["n"]->set_shape_annotation(i, zun_nn_shape_annotation());
        }
        EXPECT_EQ(utils::zone_backward(*g["n"], row.output, input, false), ZUN_NN_ERR_INVALID);
    }
    {
        zun_test_graph g = rule_graph(row);
        ASSERT_TRUE(g);
        g["w"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->shape() = {2, 4, 9};
        EXPECT_EQ(utils::zone_backward(*g["n"], row.output, input, false), ZUN_NN_ERR_UNSUPPORTED);
        // The weight still has three axes here, yet the status changes to ZUN_NN_ERR_INVALID:
        // missing properties are detected before the weight's rank.
        g["n"]->set_properties(nullptr);
        EXPECT_EQ(utils::zone_backward(*g["n"], row.output, input, false), ZUN_NN_ERR_INVALID);
    }
    {
        zun_test_graph g = rule_graph(row);
        ASSERT_TRUE(g);
        // Input 1 is the weight port. The node itself is intact, but without that edge the kernel
        // size has no source.
        ASSERT_EQ(g.graph->remove_edge(*g["w"], 0, *g["n"], 1), ZUN_NN_SUCCESS);
        EXPECT_EQ(utils::zone_backward(*g["n"], row.output, input, false), ZUN_NN_ERR_INVALID);
    }
}

TEST(DfcutZoneRuleFaultTest, PadRefusesWhatItCannotRead) {
    const rule_row row{"pad", PAD, 4, 4, 6, 5, pad_h2_w1, false, zone(0, 0, 6, 5), 0, {}};
    dfcut_zone input;
    {
        // No annotation: the W axis of the pairs is unknown.
        zun_test_graph g = rule_graph(row);
        ASSERT_TRUE(g);
        // Clearing annotation 0 alone is enough to make the rule fail; the pairs themselves are
        // still present.
        g["n"]->set_shape_annotation(0, zun_nn_shape_annotation());
        EXPECT_EQ(utils::zone_backward(*g["n"], row.output, input, false), ZUN_NN_ERR_INVALID);
    }
    {
        zun_test_graph g = rule_graph(row);
        ASSERT_TRUE(g);
        g["in"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->shape() = {1, 4, 4};
        EXPECT_EQ(utils::zone_backward(*g["n"], row.output, input, false), ZUN_NN_ERR_UNSUPPORTED);
        // As with the convolution, the three-axis input is still in place, so this also fixes the
        // order of the checks: properties first, rank second.
        g["n"]->set_properties(nullptr);
        EXPECT_EQ(utils::zone_backward(*g["n"], row.output, input, false), ZUN_NN_ERR_INVALID);
    }
}

TEST(DfcutZoneRuleFaultTest, KernelRuleNeedsBothWindowInterfaces) {
    // A PAD record has pairs but is not accepted as a window; the kernel rule returns the same
    // status for it as for a null record.
    zun_nn_pad_properties pad_only;
    dfcut_zone input;
    EXPECT_EQ(utils::zone_backward_kernel(&pad_only, zone(0, 0, 1, 1), input, 8, 8, 1, 1, 8, 8, false),
              ZUN_NN_ERR_INVALID);
    EXPECT_EQ(utils::zone_backward_kernel(nullptr, zone(0, 0, 1, 1), input, 8, 8, 1, 1, 8, 8, false),
              ZUN_NN_ERR_INVALID);
    // Only strides are set. The -1 size is refused, and the same record then succeeds with real
    // sizes, so empty pad and dilation lists count as pad 0 and dilation 1: [0, 1) with kernel 1
    // stays [0, 1).
    zun_nn_pool_properties pool;
    pool.stride() = {1, 1};
    EXPECT_EQ(utils::zone_backward_kernel(&pool, zone(0, 0, 1, 1), input, 8, -1, 1, 1, 8, 8, false),
              ZUN_NN_ERR_INVALID);
    EXPECT_EQ(utils::zone_backward_kernel(&pool, zone(0, 0, 1, 1), input, 8, 8, 1, 1, 8, 8, false), ZUN_NN_SUCCESS);
    EXPECT_EQ(input, zone(0, 0, 1, 1));
}

// ---------------------------------------------------------------- the edge zone map and slices

struct skeleton_of {
    // The members follow the order of construction, source graph first. C++ destroys them in
    // reverse, so the skeleton goes before the subgraph and graph it was made from.
    zun_test_graph g;
    std::unique_ptr<dfcut_segment> segment;
    graph_ptr sub;
    graph_ptr skeleton;
};

// The skeleton of `names` in `g` cut rows x columns.
skeleton_of make_skeleton(zun_test_graph g, const names& segment_names, int rows, int columns) {
    // The segment is created even when the graph is empty. Each later stage runs only if the one
    // before it gave a result, so tests need to check just the skeleton for null.
    skeleton_of s{std::move(g), std::make_unique<dfcut_segment>(segment_names, rows, columns), nullptr, nullptr};
    if (s.g) {
        // The utilities return raw pointers that the caller owns; reset() takes them over at once.
        s.sub.reset(utils::create_subgraph_for_segment(*s.g.graph, *s.segment));
    }
    if (s.sub) {
        s.skeleton.reset(utils::build_skeleton_graph(*s.sub, *s.segment));
    }
    return s;
}

zun_nn_node* node_named(const zun_nn_graph_base& graph, const std::string& name) {
    return graph.get_node_by_name(name);
}

TEST(DfcutEdgeZoneMapTest, GivesEveryTileItsZoneOfTheOutputPlane) {
    // Cuts fall at j x 8 / 3 rounded down, which gives 0, 2, 5 and 8. The uneven columns would
    // show a cut that rounds up or puts the remainder first.
    skeleton_of s = make_skeleton(cnn(1), {"conv"}, 2, 3);
    ASSERT_NE(s.skeleton, nullptr);
    utils::edge_zone_map map;
    EXPECT_EQ(utils::initialize_edge_zone_map(*s.skeleton, *s.segment, map), ZUN_NN_SUCCESS);
    // 8 rows in two, 8 columns in three: widths 2, 3, 3.
    const dfcut_zone expected[] = {zone(0, 0, 4, 2), zone(0, 2, 4, 5), zone(0, 5, 4, 8),
                                   zone(4, 0, 8, 2), zone(4, 2, 8, 5), zone(4, 5, 8, 8)};
    // The size is checked before the loop because map[...] adds an entry for a missing key.
    ASSERT_EQ(map.size(), 6u);
    int k = 0;
    for (int i = 0; i < 2; ++i) {
        for (int j = 0; j < 3; ++j, ++k) {
            const std::string tile = "_" + std::to_string(i) + "_" + std::to_string(j);
            // Keys are the producing tile, then its consumer. A tile missing from the map would
            // appear here as an empty inner map and fail the size check.
            const auto& consumers = map[node_named(*s.skeleton, "conv" + tile)];
            ASSERT_EQ(consumers.size(), 1u) << tile;
            EXPECT_EQ(consumers.begin()->first, node_named(*s.skeleton, "relu" + tile));
            EXPECT_EQ(consumers.begin()->second, expected[k]) << tile;
        }
    }
}

// The skeleton holds 2 x 3 = 6 tiles, while the segment passed with it claims 2 x 2 = 4.
TEST(DfcutEdgeZoneMapTest, RefusesATileCountThatDoesNotMatch) {
    skeleton_of s = make_skeleton(cnn(1), {"conv"}, 2, 3);
    ASSERT_NE(s.skeleton, nullptr);
    utils::edge_zone_map map;
    EXPECT_EQ(utils::initialize_edge_zone_map(*s.skeleton, dfcut_segment({"conv"}, 2, 2), map), ZUN_NN_ERR_INVALID);
    // A source without spatial axes.
    s.skeleton->graph_source() = 6;
    EXPECT_EQ(utils::initialize_edge_zone_map(*s.skeleton, *s.segment, map), ZUN_NN_ERR_INVALID);
}

// in feeds a, b and c (RELUs) -> out nodes.
zun_test_graph fan_out() {
    zun_test_graph g = zun_test_kit_build({{"in", 0, INPUT_NODE, NOP, shaped({1, 2, 8, 8})},
                                           {"a", 1, OP_NODE, RELU, shaped({1, 2, 8, 8})},
                                           {"b", 2, OP_NODE, RELU, shaped({1, 2, 8, 8})},
                                           {"c", 3, OP_NODE, RELU, shaped({1, 2, 8, 8})},
                                           {"oa", 4, OUTPUT_NODE},
                                           {"ob", 5, OUTPUT_NODE},
                                           {"oc", 6, OUTPUT_NODE}},
                                          {{"in", "a", "oa"}, {"in", "b", "ob"}, {"in", "c", "oc"}});
    if (g) {
        g.graph->graph_source() = 1;
    }
    return g;
}

TEST(DfcutInsertSlicesTest, SlicesOnlyConsumersThatReadLessThanTheUnion) {
    // The union of the three zones is [0, 8) x [0, 8). b reads all of it and keeps its direct
    // edge; a lacks the last three rows and c the first three, so each gets a slice.
    zun_test_graph g = fan_out();
    ASSERT_TRUE(g);
    utils::edge_zone_map map;
    map[g["in"]][g["a"]] = zone(0, 0, 5, 8);
    map[g["in"]][g["b"]] = zone(0, 0, 8, 8);
    map[g["in"]][g["c"]] = zone(3, 0, 8, 8);
    EXPECT_EQ(utils::insert_slices(*g.graph, *g["in"], map), ZUN_NN_SUCCESS);
    // Slice names join the node's name and the zone's four numbers. Rewired children move behind
    // the untouched one, hence b comes first.
    EXPECT_EQ(zun_test_names(g["in"]->children(-1)), (names{"b", "in_slice_0_0_5_8", "in_slice_3_0_8_8"}));
    const zun_nn_node* slice_a = node_named(*g.graph, "in_slice_0_0_5_8");
    const zun_nn_node* slice_c = node_named(*g.graph, "in_slice_3_0_8_8");
    ASSERT_NE(slice_a, nullptr);
    ASSERT_NE(slice_c, nullptr);
    EXPECT_EQ(zun_test_names(slice_a->children(-1)), names{"a"});
    EXPECT_EQ(zun_test_names(slice_c->children(-1)), names{"c"});
    EXPECT_TRUE(slice_a->compiler_generated());
    // Each slice passes its consumer's zone on; the node's consumers now
    // all read the union.
    EXPECT_EQ(map[slice_a][g["a"]], zone(0, 0, 5, 8));
    EXPECT_EQ(map[slice_c][g["c"]], zone(3, 0, 8, 8));
    EXPECT_EQ(map[g["in"]][slice_a], zone(0, 0, 8, 8));
    EXPECT_EQ(map[g["in"]][slice_c], zone(0, 0, 8, 8));
    // The slice's output is a copy of the node's tensor of unknown shape.
    const zun_nn_tensor* copy = slice_a->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, g["in"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0));
    // The copy keeps the tensor's name, so a name does not tell the two apart; the pointer
    // comparison above does.
    EXPECT_EQ(copy->name(), "in:0");
    // The 8 x 8 shape must not be carried over, because a's slice holds rows [0, 5) only.
    EXPECT_FALSE(copy->valid_shape());
    EXPECT_EQ(g["a"]->get_tensor(ZUN_NN_PORT_INPUT, 0), copy);
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// The snapshot covers the graph as a whole, so a slice that was added and then bypassed would also
// fail the test.
TEST(DfcutInsertSlicesTest, EqualZonesKeepTheirEdges) {
    zun_test_graph g = fan_out();
    ASSERT_TRUE(g);
    const std::string before = zun_test_snapshot(*g.graph);
    utils::edge_zone_map map;
    for (const char* child : {"a", "b", "c"}) {
        map[g["in"]][g[child]] = zone(0, 0, 8, 8);
    }
    EXPECT_EQ(utils::insert_slices(*g.graph, *g["in"], map), ZUN_NN_SUCCESS);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

TEST(DfcutInsertSlicesTest, RefusesMissingOrEmptyZones) {
    zun_test_graph g = fan_out();
    ASSERT_TRUE(g);
    utils::edge_zone_map map;
    EXPECT_EQ(utils::insert_slices(*g.graph, *g["in"], map), ZUN_NN_ERR_INVALID);  // no zones
    // Two of three children have zones now. The call must still fail, since a union without c
    // could leave out rows that c reads.
    map[g["in"]][g["a"]] = zone(0, 0, 5, 8);
    map[g["in"]][g["b"]] = zone(0, 0, 8, 8);
    EXPECT_EQ(utils::insert_slices(*g.graph, *g["in"], map), ZUN_NN_ERR_INVALID);  // none for c
    // A separate map gives every child a zone, so the failure can only come from the rows [2, 2)
    // being empty and not from a missing entry.
    utils::edge_zone_map empty_rows;
    for (const char* child : {"a", "b", "c"}) {
        empty_rows[g["in"]][g[child]] = zone(2, 0, 2, 8);
    }
    EXPECT_EQ(utils::insert_slices(*g.graph, *g["in"], empty_rows), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(utils::insert_slices(*g.graph, *g["oa"], map), ZUN_NN_ERR_INVALID);  // no children
}

// A child fed through two edges cannot take one slice: nothing is left
// behind.
TEST(DfcutInsertSlicesTest, SliceNeedsExactlyOneEdge) {
    // The extra link joins output 0 of in to input 1 of add, next to the chain's own edge, so the
    // pair has two edges between them.
    zun_test_graph g = zun_test_kit_build({{"in", 0, INPUT_NODE, NOP, shaped({1, 2, 8, 8})},
                                           {"add", 1, OP_NODE, ELEMENTWISE_ADD, shaped({1, 2, 8, 8})},
                                           {"out", 2, OUTPUT_NODE}},
                                          {{"in", "add", "out"}}, {{"in", 0, "add", 1}});
    ASSERT_TRUE(g);
    const std::string before = zun_test_snapshot(*g.graph);
    EXPECT_EQ(utils::add_slice_with_edges(*g.graph, *g["in"], *g["add"], "s"), nullptr);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

// ---------------------------------------------------------------- back-propagation over a skeleton

class DfcutBackpropagateTest : public ::testing::Test {
protected:
    // Sets the option on the compiler before handing it over. Tests must obtain the transform
    // through this method; using transform_ directly leaves it without a compiler.
    zun_nn_graph_transform_dfcut& transform(uint32_t force_nhwc = 0) {
        compiler_.set_property(IXO_ENABLE_FORCE_NHWC_LAYOUT, force_nhwc);
        transform_.set_compiler_internal(&compiler_);
        return transform_;
    }
    // The zone the tensor on output 0 of the named skeleton node holds.
    static ::testing::AssertionResult holds(const zun_nn_graph_transform_dfcut& t, const zun_nn_graph_base& skeleton,
                                            const std::string& node, const dfcut_zone& expected) {
        const zun_nn_node* n = skeleton.get_node_by_name(node);
        if (n == nullptr) {
            return ::testing::AssertionFailure() << "no node " << node;
        }
        // The map is keyed by tensor address, so the skeleton must still be alive when its zones
        // are looked up. The separate failure messages tell a missing node, a missing zone and a
        // wrong zone apart.
        const auto found = t.tensor_zone_map().find(n->get_tensor(ZUN_NN_PORT_OUTPUT, 0));
        if (found == t.tensor_zone_map().end()) {
            return ::testing::AssertionFailure() << "no zone for " << node;
        }
        if (found->second != expected) {
            return ::testing::AssertionFailure()
                   << node << " holds " << ::testing::PrintToString(found->second) << ", not "
                   << ::testing::PrintToString(expected);
        }
        return ::testing::AssertionSuccess();
    }

    // Declared before transform_, which is given its address, so that it is destroyed after it.
    zun_test_compiler compiler_;
    zun_nn_graph_transform_dfcut transform_{*zun_nn_factory::get(), ""};
};

TEST_F(DfcutBackpropagateTest, RecordsTheZoneOfEveryTensor) {
    // Tiles of rows [0, 4) and [4, 8) each reach one row over the cut, so the input zones are [0,
    // 5) and [3, 8). Rows 3 and 4 are read by both, and the union covers the whole input.
    skeleton_of s = make_skeleton(cnn(1), {"conv"}, 2, 1);
    ASSERT_NE(s.skeleton, nullptr);
    zun_nn_graph_transform_dfcut& t = transform();
    EXPECT_EQ(t.backpropagate_zone(*s.skeleton, *s.segment), ZUN_NN_SUCCESS);
    EXPECT_EQ(zun_test_names(s.skeleton->get_node_by_name("in")->children(-1)),
              (names{"in_slice_0_0_5_8", "in_slice_3_0_8_8"}));
    EXPECT_TRUE(holds(t, *s.skeleton, "in", zone(0, 0, 8, 8)));
    EXPECT_TRUE(holds(t, *s.skeleton, "in_slice_0_0_5_8", zone(0, 0, 5, 8)));
    EXPECT_TRUE(holds(t, *s.skeleton, "in_slice_3_0_8_8", zone(3, 0, 8, 8)));
    EXPECT_TRUE(holds(t, *s.skeleton, "conv_0_0", zone(0, 0, 4, 8)));
    EXPECT_TRUE(holds(t, *s.skeleton, "conv_1_0", zone(4, 0, 8, 8)));
    // Tensors of in, two slices and two convolutions; constants take none.
    EXPECT_EQ(t.tensor_zone_map().size(), 5u);
    EXPECT_EQ(zun_test_graph_faults(*s.skeleton), "");
}

// The map starts afresh with every segment: nothing of an earlier skeleton
// stays behind.
TEST_F(DfcutBackpropagateTest, StartsAFreshMapForEverySegment) {
    // Both skeletons stay alive through the test, so their tensors have different addresses.
    // Entries left over from the first would add up to 9 + 5 = 14 instead of replacing one
    // another.
    skeleton_of first = make_skeleton(cnn(1), {"conv"}, 2, 2);
    skeleton_of second = make_skeleton(cnn(1), {"relu"}, 1, 2);
    ASSERT_NE(first.skeleton, nullptr);
    ASSERT_NE(second.skeleton, nullptr);
    zun_nn_graph_transform_dfcut& t = transform();
    ASSERT_EQ(t.backpropagate_zone(*first.skeleton, *first.segment), ZUN_NN_SUCCESS);
    EXPECT_EQ(t.tensor_zone_map().size(), 9u);  // in, four slices, four tiles
    ASSERT_EQ(t.backpropagate_zone(*second.skeleton, *second.segment), ZUN_NN_SUCCESS);
    EXPECT_EQ(t.tensor_zone_map().size(), 5u);  // conv (the input node), two slices, two tiles
    EXPECT_TRUE(holds(t, *second.skeleton, "relu_0_1", zone(0, 4, 8, 8)));
}

// Option 32 reaches the rules: with strides (2, 1) and a 1 x 2 cut, the
// columns [0, 4) and [4, 8) of the 4 x 8 output read columns [0, 4) and
// [4, 8) of all rows; read the other way round, the first tile covers the
// whole width of rows [0, 4) and needs no slice.
TEST_F(DfcutBackpropagateTest, ReadsTheLayoutOptionThroughTheCompiler) {
    // Built twice from scratch, because back-propagation adds slices to the skeleton it is given.
    const auto strided = [] {
        zun_test_graph g = zun_test_kit_graph("strided", 1);
        const bool built = zun_test_add_input(g, "in", 0, shaped({1, 4, 8, 8})) != nullptr &&
                           add_conv(g, {"conv", 2, 2, 4, 4, 8, k1_s21, "w", 1, ""}, 1) != nullptr &&
                           zun_test_add_output(g, "out", 3) != nullptr &&
                           zun_test_link(g, {"in", "conv", "out"}) == ZUN_NN_SUCCESS;
        if (!built) {
            g.graph.reset();
        }
        return g;
    };
    skeleton_of plain = make_skeleton(strided(), {"conv"}, 1, 2);
    ASSERT_NE(plain.skeleton, nullptr);
    ASSERT_EQ(transform(0).backpropagate_zone(*plain.skeleton, *plain.segment), ZUN_NN_SUCCESS);
    EXPECT_EQ(zun_test_names(plain.skeleton->get_node_by_name("in")->children(-1)),
              (names{"in_slice_0_0_8_4", "in_slice_0_4_8_8"}));

    skeleton_of swapped = make_skeleton(strided(), {"conv"}, 1, 2);
    ASSERT_NE(swapped.skeleton, nullptr);
    // Tile 1 covers columns [4, 8). With stride 2 applied to W it starts at 4 x 2 = 8, the input's
    // end, which gives the name in_slice_0_8_4_8. Tile 0 equals the union [0, 4) x [0, 8) and
    // keeps its direct edge.
    ASSERT_EQ(transform(1).backpropagate_zone(*swapped.skeleton, *swapped.segment), ZUN_NN_SUCCESS);
    EXPECT_EQ(zun_test_names(swapped.skeleton->get_node_by_name("in")->children(-1)),
              (names{"conv_0_0", "in_slice_0_8_4_8"}));
}

TEST_F(DfcutBackpropagateTest, NeedsACompiler) {
    skeleton_of s = make_skeleton(cnn(1), {"conv"}, 2, 1);
    ASSERT_NE(s.skeleton, nullptr);
    const std::string before = zun_test_snapshot(*s.skeleton);
    // The member is used without transform(), so no compiler is set. The unchanged snapshot shows
    // that the call fails before any slice is inserted.
    EXPECT_EQ(transform_.backpropagate_zone(*s.skeleton, *s.segment), ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(zun_test_unchanged(*s.skeleton, before));
}

TEST_F(DfcutBackpropagateTest, TensorZonesNeedTheEdgeZones) {
    skeleton_of s = make_skeleton(cnn(1), {"conv"}, 2, 1);
    ASSERT_NE(s.skeleton, nullptr);
    // An empty edge map has no zone for any node, which is an error and not an empty result. The
    // step therefore has to follow the one that fills the edge zones.
    EXPECT_EQ(transform().create_tensor_zone_map(*s.skeleton, utils::edge_zone_map()), ZUN_NN_ERR_INVALID);
}

}  // namespace
