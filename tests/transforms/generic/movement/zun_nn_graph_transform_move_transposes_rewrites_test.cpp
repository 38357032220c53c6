// The record rewrites of a transpose exchange, called on graphs laid out as
// they are right after the swap: pads permuted, squeeze and unsqueeze axes
// carried through the permutation, and every list checked before anything is
// written.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "ir/nodes/properties/zun_nn_pad_properties.h"
#include "ir/nodes/properties/zun_nn_squeeze_properties.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/transforms/generic/movement/zun_test_movement.h"
#include "transforms/generic/movement/zun_nn_graph_transform_move_transposes.h"

namespace {

using namespace zun_test_movement;
using index_list = std::vector<int32_t>;
using pairs = std::vector<std::pair<int32_t, int32_t>>;
using rewrite_fn = int (*)(zun_nn_node&, zun_nn_node&);

// The neighbour `n` of kind `kind` and the transpose `t` as a rewrite finds
// them: in -> t -> n after moving up, in -> n -> t after moving down.
zun_test_graph exchanged(zun_nn_op_type kind, bool transpose_first) {
    // Each tensor has this one shape, whatever the permutation, so the shapes do not follow the
    // transpose. The rows still pair it with permutations of two to four entries, and expect
    // success for some of each length: what a rewrite needs must come from the records and the
    // layout orders, not from the rank 3 here.
    const zun_test_tensor_desc desc = shaped({1, 2, 3});
    const zun_test_kit_node t = op("t", 1, TRANSPOSE, desc);
    const zun_test_kit_node n = op("n", 2, kind, desc);
    // The ids stay 1 for "t" and 2 for "n" in both orders; only their place on the line changes.
    return line({input(desc), transpose_first ? t : n, transpose_first ? n : t, output(3)});
}

// ---------------------------------------------------------------------------
// Pads

const pairs kPads = {{0, 0}, {1, 1}, {2, 2}, {0, 0}};

struct pad_row {
    const char* name;
    // Chosen apart from `up`, so a row must keep the two in agreement: an upward rewrite with `up`
    // true, a downward one with false. Nothing checks this.
    rewrite_fn rewrite;
    bool up;
    index_list permutation;
    pairs pads;
    int status;
    // Read only where `status` is success. Refused rows leave it empty, and the test then compares
    // with `pads` instead.
    pairs after;
};
// GoogleTest finds this overload by argument-dependent lookup and shows the row's name where it
// would otherwise dump the struct's bytes.
void PrintTo(const pad_row& row, std::ostream* os) { *os << row.name; }

class PermutePaddingTest : public ::testing::TestWithParam<pad_row> {};

TEST_P(PermutePaddingTest, PermutesThePairs) {
    const pad_row& row = GetParam();
    zun_test_graph g = exchanged(PAD, row.up);
    ASSERT_TRUE(g);
    set_permutation(g, "t", row.permutation);
    // Points into the graph that `g` owns, so the checks after the rewrite see what was written in
    // place.
    auto* record = zun_test_record<zun_nn_pad_properties>(g, "n");
    ASSERT_NE(record, nullptr);
    record->padding().pads = row.pads;
    EXPECT_EQ(row.rewrite(*g["n"], *g["t"]), row.status);
    // A refusal must leave the pairs exactly as they were set, including a list that is too short.
    EXPECT_EQ(record->padding().pads, row.status == ZUN_NN_SUCCESS ? row.after : row.pads);
    // The permutation is only an input here: it must survive both a successful rewrite and a
    // refusal.
    EXPECT_EQ(zun_test_record<zun_nn_transpose_properties>(g, "t")->permute_order(), row.permutation);
}

// Moving up, new pair k is old pair P[k]; moving down, old pair k goes to place P[k]. With P = [0,
// 2, 3, 1] and kPads, up puts old pair 2, {2, 2}, at place 1, while down puts old pair 1, {1, 1},
// at place 2. This P is not its own inverse, so a rewrite applying the wrong direction gives a
// different list and fails; a plain swap such as [1, 0] could not tell them apart.
INSTANTIATE_TEST_SUITE_P(
    Rows, PermutePaddingTest,
    ::testing::Values(
        pad_row{"up", permute_padding_up, true, {0, 2, 3, 1}, kPads, ZUN_NN_SUCCESS, {{0, 0}, {2, 2}, {0, 0}, {1, 1}}},
        pad_row{
            "down", permute_padding_down, false, {0, 2, 3, 1}, kPads, ZUN_NN_SUCCESS, {{0, 0}, {0, 0}, {1, 1}, {2, 2}}},
        // Extra pairs beyond the permutation's rank are dropped.
        pad_row{"up_longer_list",
                permute_padding_up,
                true,
                {1, 0},
                {{1, 2}, {3, 4}, {5, 6}},
                ZUN_NN_SUCCESS,
                {{3, 4}, {1, 2}}},
        pad_row{"no_pairs", permute_padding_up, true, {0, 2, 3, 1}, {}, ZUN_NN_ERR_INVALID, {}},
        pad_row{"fewer_pairs_than_dimensions_up",
                permute_padding_up,
                true,
                {0, 2, 3, 1},
                {{0, 0}, {1, 1}},
                ZUN_NN_ERR_INVALID,
                {}},
        pad_row{"fewer_pairs_than_dimensions_down",
                permute_padding_down,
                false,
                {0, 2, 3, 1},
                {{0, 0}, {1, 1}},
                ZUN_NN_ERR_INVALID,
                {}},
        pad_row{"permutation_with_a_repeat", permute_padding_up, true, {0, 2, 2, 1}, kPads, ZUN_NN_ERR_INVALID, {}},
        pad_row{"permutation_out_of_range", permute_padding_down, false, {0, 2, 3, 4}, kPads, ZUN_NN_ERR_INVALID, {}},
        pad_row{"negative_entry", permute_padding_down, false, {0, -1, 3, 1}, kPads, ZUN_NN_ERR_INVALID, {}}),
    zun_test_row_name());

// The permutation is valid for three dimensions, so it cannot be the reason for the refusal. Both
// calls pass a first node that is no pad: the RELU, then the transpose itself.
TEST(PermutePaddingRecordTest, NeedsAPadAndATransposeRecord) {
    zun_test_graph g = exchanged(RELU, true);
    ASSERT_TRUE(g);
    set_permutation(g, "t", {0, 2, 1});
    EXPECT_EQ(permute_padding_up(*g["n"], *g["t"]), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(permute_padding_down(*g["t"], *g["t"]), ZUN_NN_ERR_INVALID);
}

// ---------------------------------------------------------------------------
// Squeezes and unsqueezes

struct squeeze_row {
    const char* name;
    rewrite_fn rewrite;
    // SQUEEZE or UNSQUEEZE. Both keep their axes in the same record type, so one test body serves
    // the two.
    zun_nn_op_type kind;
    // Picks the order of the nodes and also which tensors hold the order read and the order
    // written.
    bool up;
    index_list permutation;
    index_list axes;
    // The layout order read: the transpose's output moving up, the
    // neighbour's input moving down.
    index_list order;
    // Where this is not success, the three lists below are left empty and are not compared.
    int status;
    index_list new_permutation;
    index_list new_axes;
    // The order written: the transpose's output moving up, the neighbour's
    // output moving down.
    index_list new_order;
};
void PrintTo(const squeeze_row& row, std::ostream* os) { *os << row.name; }

class SqueezeRewriteTest : public ::testing::TestWithParam<squeeze_row> {};

TEST_P(SqueezeRewriteTest, CarriesTheAxesThroughThePermutation) {
    const squeeze_row& row = GetParam();
    zun_test_graph g = exchanged(row.kind, row.up);
    ASSERT_TRUE(g);
    set_permutation(g, "t", row.permutation);
    auto* axes = zun_test_record<zun_nn_squeeze_properties>(g, "n");
    ASSERT_NE(axes, nullptr);
    axes->multi_axis() = row.axes;
    // Moving down, "n" comes first on the line, so its input is the output of "in".
    zun_nn_tensor* read = row.up ? out0(g, "t") : out0(g, "in");
    // Moving up this is the same tensor as `read`: the rewrite replaces the order in place, for
    // example [0, 1] by [0, 1, 2] when a squeeze is crossed.
    zun_nn_tensor* written = row.up ? out0(g, "t") : out0(g, "n");
    read->storage().layout.order = row.order;
    // Taken after the permutation, the axes and the order are set; taken earlier, the test's own
    // setup would count as a change in the refused rows.
    const std::string before = zun_test_snapshot(*g.graph);

    EXPECT_EQ(row.rewrite(*g["n"], *g["t"]), row.status);
    if (row.status != ZUN_NN_SUCCESS) {
        EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
        return;
    }
    // The rank changes with the exchange. The transpose gains a dimension per axis when a squeeze
    // is crossed upwards or an unsqueeze downwards, and loses one in the other two cases.
    EXPECT_EQ(zun_test_record<zun_nn_transpose_properties>(g, "t")->permute_order(), row.new_permutation);
    EXPECT_EQ(axes->multi_axis(), row.new_axes);
    EXPECT_EQ(written->storage().layout.order, row.new_order);
}

constexpr auto kSqueezeUp = update_squeeze_transpose_prop_up;
constexpr auto kSqueezeDown = update_squeeze_transpose_prop_down;
constexpr auto kUnsqueezeUp = update_unsqueeze_transpose_prop_up;
constexpr auto kUnsqueezeDown = update_unsqueeze_transpose_prop_down;
constexpr int kOk = ZUN_NN_SUCCESS;
constexpr int kBad = ZUN_NN_ERR_INVALID;

// Gaining: with S(1) and P = [1, 0] the kept axes of the wider data are 0 and 2. Place 1 holds
// axis 1 itself, the other places take kept[1] = 2 and kept[0] = 0, giving [2, 1, 0]. Losing: with
// U(1) and P = [2, 0, 1] the entry 1 sits at place 2, which becomes the new axis; the rest, [2,
// 0], closes the gap to [1, 0]. Among the refusals, axes {2, 0} would fit the widened rank of 4,
// so only their descending order is at fault.
INSTANTIATE_TEST_SUITE_P(
    Rows, SqueezeRewriteTest,
    ::testing::Values(
        // X [1, 4, 5] -> S(0) -> T[1, 0]  becomes  X -> T[0, 2, 1] -> S(0)
        squeeze_row{"squeeze_up", kSqueezeUp, SQUEEZE, true, {1, 0}, {0}, {0, 1}, kOk, {0, 2, 1}, {0}, {0, 1, 2}},
        // X [a, 1, b] -> S(1) -> T[1, 0]  becomes  X -> T[2, 1, 0] -> S(1)
        squeeze_row{
            "squeeze_up_inner_axis", kSqueezeUp, SQUEEZE, true, {1, 0}, {1}, {1, 0}, kOk, {2, 1, 0}, {1}, {2, 1, 0}},
        // X [4, 5] -> T[1, 0] -> U(0)  becomes  X -> U(0) -> T[0, 2, 1]
        squeeze_row{
            "unsqueeze_down", kUnsqueezeDown, UNSQUEEZE, false, {1, 0}, {0}, {0, 1}, kOk, {0, 2, 1}, {0}, {0, 1, 2}},
        // X [4, 5] -> U(0) -> T[0, 2, 1]  becomes  X -> T[1, 0] -> U(0)
        squeeze_row{"unsqueeze_up", kUnsqueezeUp, UNSQUEEZE, true, {0, 2, 1}, {0}, {0, 1, 2}, kOk, {1, 0}, {0}, {0, 1}},
        // X [a, b] -> U(1) -> T[2, 0, 1]  becomes  X -> T[1, 0] -> U(2)
        squeeze_row{"unsqueeze_up_axis_moves",
                    kUnsqueezeUp,
                    UNSQUEEZE,
                    true,
                    {2, 0, 1},
                    {1},
                    {0, 1, 2},
                    kOk,
                    {1, 0},
                    {2},
                    {0, 1}},
        // X [1, 4, 5] -> T[0, 2, 1] -> S(0)  becomes  X -> S(0) -> T[1, 0]
        squeeze_row{"squeeze_down", kSqueezeDown, SQUEEZE, false, {0, 2, 1}, {0}, {0, 1, 2}, kOk, {1, 0}, {0}, {0, 1}},
        // X [a, 1, c] -> T[2, 0, 1] -> S(2)  becomes  X -> S(1) -> T[1, 0]
        squeeze_row{"squeeze_down_axis_moves",
                    kSqueezeDown,
                    SQUEEZE,
                    false,
                    {2, 0, 1},
                    {2},
                    {0, 1, 2},
                    kOk,
                    {1, 0},
                    {1},
                    {0, 1}},
        // Refused, nothing written.
        squeeze_row{
            "squeeze_up_axis_beyond_the_wider_rank", kSqueezeUp, SQUEEZE, true, {1, 0}, {3}, {0, 1}, kBad, {}, {}, {}},
        squeeze_row{"squeeze_down_axis_beyond_the_rank",
                    kSqueezeDown,
                    SQUEEZE,
                    false,
                    {0, 2, 1},
                    {3},
                    {0, 1, 2},
                    kBad,
                    {},
                    {},
                    {}},
        squeeze_row{
            "unsqueeze_up_negative_axis", kUnsqueezeUp, UNSQUEEZE, true, {0, 2, 1}, {-1}, {0, 1, 2}, kBad, {}, {}, {}},
        squeeze_row{"unsqueeze_up_repeated_axis",
                    kUnsqueezeUp,
                    UNSQUEEZE,
                    true,
                    {0, 2, 1},
                    {0, 0},
                    {0, 1, 2},
                    kBad,
                    {},
                    {},
                    {}},
        squeeze_row{"unsqueeze_down_unordered_axes",
                    kUnsqueezeDown,
                    UNSQUEEZE,
                    false,
                    {1, 0},
                    {2, 0},
                    {0, 1},
                    kBad,
                    {},
                    {},
                    {}},
        squeeze_row{
            "squeeze_up_permutation_with_a_repeat", kSqueezeUp, SQUEEZE, true, {1, 1}, {0}, {0, 1}, kBad, {}, {}, {}},
        squeeze_row{"squeeze_down_permutation_out_of_range",
                    kSqueezeDown,
                    SQUEEZE,
                    false,
                    {0, 3, 1},
                    {0},
                    {0, 1, 2},
                    kBad,
                    {},
                    {},
                    {}},
        squeeze_row{
            "order_longer_than_the_permutation", kSqueezeUp, SQUEEZE, true, {1, 0}, {0}, {0, 1, 2}, kBad, {}, {}, {}},
        squeeze_row{"order_with_a_repeat", kUnsqueezeDown, UNSQUEEZE, false, {1, 0}, {0}, {0, 0}, kBad, {}, {}, {}},
        squeeze_row{"empty_order", kUnsqueezeUp, UNSQUEEZE, true, {0, 2, 1}, {0}, {}, kBad, {}, {}, {}}),
    zun_test_row_name());

// The RELU carries no axes while "t" has a valid permutation, so the first two calls lack only the
// axes record. The last call passes the squeeze as both nodes: the axes record is there and the
// transpose record is what is lacking.
TEST(SqueezeRewriteRecordTest, NeedsBothRecords) {
    zun_test_graph g = exchanged(RELU, true);
    ASSERT_TRUE(g);
    set_permutation(g, "t", {0, 2, 1});
    EXPECT_EQ(update_squeeze_transpose_prop_up(*g["n"], *g["t"]), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(update_unsqueeze_transpose_prop_up(*g["n"], *g["t"]), ZUN_NN_ERR_INVALID);
    zun_test_graph h = exchanged(SQUEEZE, false);
    ASSERT_TRUE(h);
    EXPECT_EQ(update_squeeze_transpose_prop_down(*h["n"], *h["n"]), ZUN_NN_ERR_INVALID);
}

}  // namespace
