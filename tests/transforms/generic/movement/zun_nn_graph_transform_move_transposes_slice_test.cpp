// Transpose movement across SLICE nodes: the exchanges with their ids, names
// and renamed slice axes, the channel-blocked tests with option 36 and the
// offload state of the consumer, and the refusals.

#include <gtest/gtest.h>

#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "ir/nodes/properties/zun_nn_slice_properties.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "lowering/zun_nn_target_info_ixo.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/transforms/generic/movement/zun_test_movement.h"
#include "transforms/generic/movement/zun_nn_graph_transform_move_transposes.h"

namespace {

using namespace zun_test_movement;
using mover = zun_nn_graph_transform_move_transposes;

const std::vector<int32_t> kSwap12 = {0, 2, 1, 3};

void set_slice(zun_test_graph& g, const zun_nn_slice_vectors& box) {
    auto* record = zun_test_record<zun_nn_slice_properties>(g, "s");
    ASSERT_NE(record, nullptr);
    record->slice_vectors() = box;
}

void set_implementation(zun_test_graph& g, const std::string& name, uint32_t implementation) {
    auto* info = dynamic_cast<zun_nn_target_info_ixo*>(g[name]->target_info());
    ASSERT_NE(info, nullptr);
    info->set_implementation(implementation);
}

// Slice boxes as shape inference leaves them.
const zun_nn_slice_vectors kAxis2 = {{1}, {5}, {2}, {1}};
const zun_nn_slice_vectors kAxis1 = {{1}, {5}, {1}, {1}};
// Backwards from 4 through index 0 of a dimension of 6: the end is stored as
// -(6 + 1).
const zun_nn_slice_vectors kReversedAxis2 = {{4}, {-7}, {2}, {-1}};
const zun_nn_slice_vectors kReversedAxis1 = {{4}, {-7}, {1}, {-1}};

// in -> first -> second -> [consumer] -> out, with the transpose permuted by
// [0, 2, 1, 3], the slice's box and all tensors of `type` (the transpose's
// output blocked by `block`).
struct slice_graph {
    bool slice_first;
    zun_nn_tensor_shape in;
    zun_nn_tensor_shape first;
    zun_nn_tensor_shape second;
    zun_nn_slice_vectors box;
    int32_t block = 0;
    zun_nn_data_type type = ZUN_NN_FLOAT32;
    // A CONV2D after the pair, with this implementation number (-1: none).
    int consumer_implementation = -1;
    // Ids of the first and second node.
    int32_t first_id = 1;
    int32_t second_id = 2;
};

zun_test_graph build(const slice_graph& desc) {
    const auto tensor = [&desc](const zun_nn_tensor_shape& shape, bool transpose) {
        return laid_out(shape, desc.type, transpose ? desc.block : 0);
    };
    std::vector<zun_test_kit_node> nodes = {input(tensor(desc.in, false))};
    nodes.push_back(op(desc.slice_first ? "s" : "t", desc.first_id, desc.slice_first ? SLICE : TRANSPOSE,
                       tensor(desc.first, !desc.slice_first)));
    nodes.push_back(op(desc.slice_first ? "t" : "s", desc.second_id, desc.slice_first ? TRANSPOSE : SLICE,
                       tensor(desc.second, desc.slice_first)));
    if (desc.consumer_implementation >= 0) {
        nodes.push_back(op("conv", 3, CONV2D, tensor(desc.second, false)));
    }
    nodes.push_back(output(4));
    zun_test_graph g = line(nodes);
    if (g) {
        set_permutation(g, "t", kSwap12);
        set_slice(g, desc.box);
        if (desc.consumer_implementation >= 0) {
            set_implementation(g, "conv", static_cast<uint32_t>(desc.consumer_implementation));
        }
    }
    return g;
}

// ---------------------------------------------------------------------------
// Passes over slices

struct slice_row {
    const char* name;
    int direction;
    uint32_t roi;
    std::set<zun_nn_op_type> skip;
    graph_builder before;
    graph_builder after;  // null: unchanged
    int status;
    bool changed;
    const char* logged;  // an info line the run writes, or null
};
void PrintTo(const slice_row& row, std::ostream* os) { *os << row.name; }

class MoveTransposeSliceTest : public ::testing::TestWithParam<slice_row> {};

TEST_P(MoveTransposeSliceTest, CrossesSlicesWhereTheLayoutAllows) {
    const slice_row& row = GetParam();
    auto compiler = roi_compiler(row.roi);
    mover transform(*zun_nn_factory::get());
    transform.set_compiler_internal(compiler.get());
    transform.set_direction(row.direction);
    transform.set_skip_ops(row.skip);
    zun_test_log_capture capture;
    expect_transformed(transform, row.before, row.after, row.status, row.changed);
    const std::string log = capture.take();
    if (row.logged != nullptr) {
        EXPECT_FALSE(zun_test_lines_with(log, std::string("INFO: ") + row.logged).empty()) << log;
    }
}

// After an exchange upwards the slice's output carries the transpose's former
// output name and the transpose's output the input's.
zun_test_graph names_after_moving_up(zun_test_graph g) {
    return renamed(renamed(std::move(g), "t", "in:0"), "s", "t:0");
}

// A transpose [0, 2, 1, 3] directly below a slice on axis 2: the slice ends
// up on axis 1 below the transpose, the two trade ids.
zun_test_graph slice_then_transpose() { return build({true, {1, 3, 6, 8}, {1, 3, 4, 8}, {1, 4, 3, 8}, kAxis2}); }
zun_test_graph transpose_then_slice_moved_up() {
    return names_after_moving_up(build({false, {1, 3, 6, 8}, {1, 6, 3, 8}, {1, 4, 3, 8}, kAxis1}));
}
zun_test_graph reversed_slice_then_transpose() {
    return build({true, {1, 3, 6, 8}, {1, 3, 5, 8}, {1, 5, 3, 8}, kReversedAxis2});
}
zun_test_graph transpose_then_reversed_slice() {
    return names_after_moving_up(build({false, {1, 3, 6, 8}, {1, 6, 3, 8}, {1, 5, 3, 8}, kReversedAxis1}));
}
zun_test_graph slice_with_two_consumers() { return with_second_output(slice_then_transpose(), "s", 5); }

// Down: ids stay, the transpose's output takes the slice's output name, the
// entry on axis k goes to axis P[k].
zun_test_graph transpose_then_slice() { return build({false, {1, 6, 3, 8}, {1, 3, 6, 8}, {1, 3, 4, 8}, kAxis2}); }
zun_test_graph slice_then_transpose_moved_down() {
    slice_graph desc = {true, {1, 6, 3, 8}, {1, 4, 3, 8}, {1, 3, 4, 8}, kAxis1};
    desc.first_id = 2;
    desc.second_id = 1;
    return renamed(build(desc), "t", "s:0");
}

// Channel-blocked transpose outputs (INT8 in blocks of 8), with or without an
// offloaded convolution after the pair.
zun_test_graph blocked_up(int implementation) {
    slice_graph desc = {true, {1, 3, 6, 8}, {1, 3, 4, 8}, {1, 4, 3, 8}, kAxis2, 8, ZUN_NN_INT8, implementation};
    return build(desc);
}
zun_test_graph blocked_up_moved() {
    slice_graph desc = {false, {1, 3, 6, 8}, {1, 6, 3, 8}, {1, 4, 3, 8}, kAxis1, 8, ZUN_NN_INT8, 2};
    zun_test_graph g = names_after_moving_up(build(desc));
    if (g) {
        // The slice's output took the transpose's blocked layout.
        out0(g, "s")->storage().layout.channel_block = 8;
    }
    return g;
}
zun_test_graph blocked_up_offloaded() { return blocked_up(2); }
zun_test_graph blocked_up_not_offloaded() { return blocked_up(0); }
zun_test_graph blocked_down(int implementation) {
    slice_graph desc = {false, {1, 6, 3, 8}, {1, 3, 6, 8}, {1, 3, 4, 8}, kAxis2, 8, ZUN_NN_INT8, implementation};
    return build(desc);
}
zun_test_graph blocked_down_offloaded() { return blocked_down(2); }
zun_test_graph blocked_down_not_offloaded() { return blocked_down(0); }
zun_test_graph blocked_input_down() {
    zun_test_graph g = transpose_then_slice();
    if (g) {
        zun_nn_tensor* in = out0(g, "in");
        in->set_data_type(ZUN_NN_INT8);
        in->storage().layout.channel_block = 8;
    }
    return g;
}

// Slice records the permutation cannot carry.
zun_test_graph unequal_slice_lists() {
    zun_test_graph g = slice_then_transpose();
    if (g) {
        set_slice(g, {{1}, {5, 6}, {2}, {1}});
    }
    return g;
}
zun_test_graph slice_axis_outside_the_rank() {
    zun_test_graph g = transpose_then_slice();
    if (g) {
        set_slice(g, {{1}, {5}, {4}, {1}});
    }
    return g;
}
zun_test_graph transpose_with_a_repeat() {
    zun_test_graph g = slice_then_transpose();
    if (g) {
        set_permutation(g, "t", {0, 2, 2, 3});
    }
    return g;
}

constexpr int kUp = mover::MOVE_UP;
constexpr int kDown = mover::MOVE_DOWN;
const std::set<zun_nn_op_type> kNone;
const std::set<zun_nn_op_type> kSkipSlice = {SLICE};
constexpr int kOk = ZUN_NN_SUCCESS;
constexpr int kBad = ZUN_NN_ERR_INVALID;

INSTANTIATE_TEST_SUITE_P(
    Rows, MoveTransposeSliceTest,
    ::testing::Values(
        slice_row{"up_across_a_slice_on_axis_2", kUp, 0, kNone, slice_then_transpose, transpose_then_slice_moved_up,
                  kOk, true, nullptr},
        slice_row{"up_across_a_reversed_slice_through_0", kUp, 0, kNone, reversed_slice_then_transpose,
                  transpose_then_reversed_slice, kOk, true, nullptr},
        slice_row{"up_slice_with_two_consumers_stays", kUp, 0, kNone, slice_with_two_consumers, nullptr, kOk, false,
                  nullptr},
        slice_row{"up_skipped_slice_stays", kUp, 0, kSkipSlice, slice_then_transpose, nullptr, kOk, false, nullptr},
        slice_row{"down_across_a_slice", kDown, 0, kNone, transpose_then_slice, slice_then_transpose_moved_down, kOk,
                  true, nullptr},
        slice_row{"down_skipped_slice_stays", kDown, 0, kSkipSlice, transpose_then_slice, nullptr, kOk, false, nullptr},
        // A channel-blocked transpose output crosses upwards only into the
        // region of interest of an offloaded convolution, with option 36.
        slice_row{"up_blocked_without_roi_stays", kUp, 0, kNone, blocked_up_offloaded, nullptr, kOk, false, nullptr},
        slice_row{"up_blocked_into_an_offloaded_conv", kUp, 1, kNone, blocked_up_offloaded, blocked_up_moved, kOk, true,
                  nullptr},
        slice_row{"up_blocked_into_a_conv_run_elsewhere_stays", kUp, 1, kNone, blocked_up_not_offloaded, nullptr, kOk,
                  false, nullptr},
        // Downwards a blocked input never crosses, a blocked output not
        // without option 36 nor in front of an offloaded convolution; where
        // the test lets it, the exchange refuses it.
        slice_row{"down_blocked_input_stays", kDown, 1, kNone, blocked_input_down, nullptr, kOk, false, nullptr},
        slice_row{"down_blocked_without_roi_stays", kDown, 0, kNone, blocked_down_not_offloaded, nullptr, kOk, false,
                  "CSF Input to slice when ROI isn't enabled"},
        slice_row{"down_blocked_before_an_offloaded_conv_stays", kDown, 1, kNone, blocked_down_offloaded, nullptr, kOk,
                  false, nullptr},
        slice_row{"down_blocked_exchange_refused", kDown, 1, kNone, blocked_down_not_offloaded, nullptr, kBad, false,
                  "input to slice should not be channel slice"},
        // Records that do not fit: refused before the swap.
        slice_row{"slice_lists_of_unequal_length", kUp, 0, kNone, unequal_slice_lists, nullptr, kBad, false, nullptr},
        slice_row{"slice_axis_outside_the_rank", kDown, 0, kNone, slice_axis_outside_the_rank, nullptr, kBad, false,
                  nullptr},
        slice_row{"permutation_with_a_repeat", kUp, 0, kNone, transpose_with_a_repeat, nullptr, kBad, false, nullptr}),
    zun_test_row_name());

// ---------------------------------------------------------------------------
// The tests and walks called on their own

TEST(MoveTransposeSliceCallTest, MissingTensorsAnswerNo) {
    mover transform(*zun_nn_factory::get());
    zun_test_graph g = slice_then_transpose();
    ASSERT_TRUE(g);
    // The transpose's output leaves: neither test can look at it.
    ASSERT_EQ(g["t"]->get_port(ZUN_NN_PORT_OUTPUT, 0)->set_tensor(nullptr), ZUN_NN_SUCCESS);
    zun_test_log_capture capture;
    EXPECT_FALSE(transform.can_move_transpose_above_slice(*g["s"], *g["t"]));
    EXPECT_FALSE(transform.can_move_transpose_below_slice(*g["t"], *g["s"]));
    EXPECT_EQ(zun_test_lines_with(capture.take(), "INFO: Missing slice/transpose tensors").size(), 2u);
}

// Without a compiler option 36 reads as not set.
TEST(MoveTransposeSliceCallTest, WithoutCompilerBlockedOutputsStay) {
    mover transform(*zun_nn_factory::get());
    zun_test_graph up = blocked_up_offloaded();
    zun_test_graph down = blocked_down_not_offloaded();
    ASSERT_TRUE(up && down);
    zun_test_log_capture capture;
    EXPECT_FALSE(transform.can_move_transpose_above_slice(*up["s"], *up["t"]));
    EXPECT_FALSE(transform.can_move_transpose_below_slice(*down["t"], *down["s"]));
}

// INT8 [1, 8, 3, 3] cut to channel 0, then transposed into a layout whose
// channel block (1) spans the one channel left: above the slice the same
// block would have to span eight channels, a layout no layer can write.
// Cutting rows to row 0 is no better: the transpose [0, 2, 1, 3] makes the
// rows its output's channels, one under a block of 1, and above the cut the
// block would span three. Cutting columns keeps the channel count, and the
// transpose may move.
TEST(MoveTransposeSliceCallTest, ABlockSpanningTheKeptChannelsStaysBelowAChannelCut) {
    mover transform(*zun_nn_factory::get());
    const zun_nn_slice_vectors channel_0 = {{0}, {1}, {1}, {1}};
    zun_test_graph cut = build({true, {1, 8, 3, 3}, {1, 1, 3, 3}, {1, 3, 1, 3}, channel_0, 1, ZUN_NN_INT8});
    const zun_nn_slice_vectors row_0 = {{0}, {1}, {2}, {1}};
    zun_test_graph rows = build({true, {1, 8, 3, 3}, {1, 8, 1, 3}, {1, 1, 8, 3}, row_0, 1, ZUN_NN_INT8});
    const zun_nn_slice_vectors column_0 = {{0}, {1}, {3}, {1}};
    zun_test_graph columns = build({true, {1, 8, 1, 3}, {1, 8, 1, 1}, {1, 1, 8, 1}, column_0, 1, ZUN_NN_INT8});
    ASSERT_TRUE(cut && rows && columns);
    EXPECT_FALSE(transform.can_move_transpose_above_slice(*cut["s"], *cut["t"]));
    EXPECT_FALSE(transform.can_move_transpose_above_slice(*rows["s"], *rows["t"]));
    EXPECT_TRUE(transform.can_move_transpose_above_slice(*columns["s"], *columns["t"]));
}

// INT16 [1, 4, 9, 4] cut to rows 1..8 on axis 2, which the transpose
// [0, 2, 1, 3] makes its output's channels: [1, 8, 4, 4] in blocks of four,
// a layout a record holds, before an offloaded convolution with option 36.
// Above the slice the block would span the 9 uncut channels, which no
// record holds (16-bit blocks of four need a multiple of 8 channels). Cut
// from 16, the uncut channels fill whole blocks and the transpose may move.
TEST(MoveTransposeSliceCallTest, ABlockOfFourStaysBelowACutOfNineChannels) {
    auto compiler = roi_compiler(1);
    mover transform(*zun_nn_factory::get());
    transform.set_compiler_internal(compiler.get());
    const zun_nn_slice_vectors rows_1_to_8 = {{1}, {9}, {2}, {1}};
    constexpr int kOffloadedConv = 2;
    zun_test_graph nine =
        build({true, {1, 4, 9, 4}, {1, 4, 8, 4}, {1, 8, 4, 4}, rows_1_to_8, 4, ZUN_NN_INT16, kOffloadedConv});
    zun_test_graph sixteen =
        build({true, {1, 4, 16, 4}, {1, 4, 8, 4}, {1, 8, 4, 4}, rows_1_to_8, 4, ZUN_NN_INT16, kOffloadedConv});
    ASSERT_TRUE(nine && sixteen);
    EXPECT_FALSE(transform.can_move_transpose_above_slice(*nine["s"], *nine["t"]));
    EXPECT_TRUE(transform.can_move_transpose_above_slice(*sixteen["s"], *sixteen["t"]));
}

TEST(MoveTransposeSliceCallTest, ExchangesRefuseNullNodes) {
    mover transform(*zun_nn_factory::get());
    zun_test_graph g = slice_then_transpose();
    ASSERT_TRUE(g);
    EXPECT_EQ(transform.handle_move_transpose_above_slice(*g.graph, nullptr, g["t"]), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(transform.handle_move_transpose_below_slice(*g.graph, g["s"], nullptr), ZUN_NN_ERR_INVALID);
}

// The walk from the transpose: the same exchange, reported as a move.
TEST(MoveTransposeSliceCallTest, WalkUpReportsTheMove) {
    mover transform(*zun_nn_factory::get());
    zun_test_graph g = slice_then_transpose();
    ASSERT_TRUE(g);
    bool moved = false;
    EXPECT_EQ(transform.move_transpose_above_slice(*g.graph, g["t"], moved), ZUN_NN_SUCCESS);
    EXPECT_TRUE(moved);
    zun_test_graph expected = transpose_then_slice_moved_up();
    EXPECT_EQ(difference(g, expected), "");
}

}  // namespace
