// The squeeze reduction transforms that work on squeeze-kind nodes alone:
// removing cancelling pairs, combining equal siblings, splitting a shared
// node over consumers of the opposite kind.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/transforms/generic/zun_test_reduction.h"
#include "transforms/generic/squeeze/zun_nn_graph_transform_ixo_reduce_squeeze_unsqueeze_multi_branch.h"
#include "transforms/generic/squeeze/zun_nn_graph_transform_ixo_reduce_squeeze_unsqueeze_single_branch.h"
#include "transforms/generic/squeeze/zun_nn_graph_transform_ixo_split_squeeze_unsqueeze.h"

namespace {

using namespace zun_test_reduction;
using single_branch = zun_nn_graph_transform_ixo_reduce_squeeze_unsqueeze_single_branch;
using multi_branch = zun_nn_graph_transform_ixo_reduce_squeeze_unsqueeze_multi_branch;
using split = zun_nn_graph_transform_ixo_split_squeeze_unsqueeze;

// `shape` is the output shape, written by hand. The axes are not part of the node made here: each
// builder below adds them through with_axes, and the two must agree, as axis 1 of [4,1,8] goes
// with {4, 8}.
zun_test_kit_node squeeze(const char* name, int32_t id, const zun_nn_tensor_shape& shape) {
    return op(name, id, SQUEEZE, shaped(shape));
}
// The counterpart of squeeze(): the axes again come later through with_axes and count positions in
// the output shape, so [4,8] with axis 2 goes with {4, 8, 1}.
zun_test_kit_node unsqueeze(const char* name, int32_t id, const zun_nn_tensor_shape& shape) {
    return op(name, id, UNSQUEEZE, shaped(shape));
}

// ---------------------------------------------------------------------------
// Single branch

// in [4,1,8] -> sq [1] -> [4,8] -> unsq [1] -> [4,1,8] -> relu -> out.
zun_test_graph squeeze_then_unsqueeze(std::vector<int32_t> back, const zun_nn_tensor_shape& back_shape) {
    // `back_shape` has to be what `back` makes of [4,8]: {1} gives [4,1,8], {2} gives [4,8,1]. The
    // relu repeats it, so the graph is consistent before the transform runs.
    zun_test_graph g = line({input(shaped({4, 1, 8})), squeeze("sq", 1, {4, 8}), unsqueeze("unsq", 2, back_shape),
                             op("relu", 3, RELU, shaped(back_shape)), output(4)});
    return with_axes(with_axes(std::move(g), "sq", {1}), "unsq", std::move(back));
}
// Axis 1 is dropped and put back at the same place, [4,1,8] -> [4,8] -> [4,1,8], so the relu can
// read the input directly without a change of shape.
zun_test_graph cancelling_pair() { return squeeze_then_unsqueeze({1}, {4, 1, 8}); }
// The relu keeps id 3 and the output id 4: removing the pair leaves a gap at 1 and 2, and the
// remaining nodes are not renumbered.
zun_test_graph relu_alone() { return line({input(shaped({4, 1, 8})), op("relu", 3, RELU, shaped({4, 1, 8})), output(4)}); }
// unsq [2] gives [4,8,1]: no longer the input's shape.
zun_test_graph non_cancelling_pair() { return squeeze_then_unsqueeze({2}, {4, 8, 1}); }
// The squeeze also feeds out2: the pattern does not match.
zun_test_graph squeeze_with_second_consumer() { return with_second_output(cancelling_pair(), "sq", 5); }
// in [4,8] -> unsq [0] -> [1,4,8] -> sq [0] -> [4,8]: cancels the other way
// round.
zun_test_graph unsqueeze_then_squeeze() {
    // The two kinds trade places, so a match that looks for a squeeze first would miss this pair.
    // Both shapes around it are [4,8], which is why the relu stays valid once the pair is gone.
    zun_test_graph g = line({input(shaped({4, 8})), unsqueeze("unsq", 1, {1, 4, 8}), squeeze("sq", 2, {4, 8}),
                             op("relu", 3, RELU, shaped({4, 8})), output(4)});
    return with_axes(with_axes(std::move(g), "sq", {0}), "unsq", {0});
}
zun_test_graph relu_on_matrix() { return line({input(shaped({4, 8})), op("relu", 3, RELU, shaped({4, 8})), output(4)}); }
// sq1 -> unsq -> sq2: both pairs match; removing the first takes unsq, so
// the second match is skipped and sq2 stays.
zun_test_graph overlapping_pairs() {
    // The shapes run [4,1,8] -> [4,8] -> [4,1,8] -> [4,8]. sq2 takes id 5 because the relu and the
    // output already hold 3 and 4.
    zun_test_graph g = line({input(shaped({4, 1, 8})), squeeze("sq1", 1, {4, 8}), unsqueeze("unsq", 2, {4, 1, 8}),
                             squeeze("sq2", 5, {4, 8}), op("relu", 3, RELU, shaped({4, 8})), output(4)});
    return with_axes(with_axes(with_axes(std::move(g), "sq1", {1}), "unsq", {1}), "sq2", {1});
}
// sq2 now reads the input itself. That works because unsq had restored exactly the input's
// [4,1,8], so axis 1 is still the one to drop and the relu still gets [4,8].
zun_test_graph second_squeeze_left() {
    zun_test_graph g = line({input(shaped({4, 1, 8})), squeeze("sq2", 5, {4, 8}), op("relu", 3, RELU, shaped({4, 8})),
                             output(4)});
    return with_axes(std::move(g), "sq2", {1});
}

// A row holds the functions that build the graphs, not the graphs. Where `after` is null the row
// also has `changed` false: the transform has to succeed and leave the graph as it was.
class ReduceSqueezeSingleBranchTest : public ::testing::TestWithParam<transform_row> {};

TEST_P(ReduceSqueezeSingleBranchTest, RemovesCancellingPairs) {
    const transform_row& row = GetParam();
    // Built anew for each row, so nothing a transform may keep from one graph can reach the next.
    single_branch transform(*zun_nn_factory::get());
    expect_transformed(transform, row.before, row.after, row.status, row.changed);
}

// Two rows guard against removing too much. With unsqueeze axis 2 the relu would get [4,1,8]
// instead of [4,8,1], and with a shared squeeze the second output would lose the [4,8] it reads.
INSTANTIATE_TEST_SUITE_P(
    Rows, ReduceSqueezeSingleBranchTest,
    ::testing::Values(
        transform_row{"squeeze1_unsqueeze1_removed", cancelling_pair, relu_alone, ZUN_NN_SUCCESS, true},
        transform_row{"unsqueeze2_stays", non_cancelling_pair, nullptr, ZUN_NN_SUCCESS, false},
        transform_row{"shared_squeeze_not_matched", squeeze_with_second_consumer, nullptr, ZUN_NN_SUCCESS, false},
        transform_row{"unsqueeze_then_squeeze_removed", unsqueeze_then_squeeze, relu_on_matrix, ZUN_NN_SUCCESS, true},
        transform_row{"overlapping_match_skipped", overlapping_pairs, second_squeeze_left, ZUN_NN_SUCCESS, true}),
    zun_test_row_name());

// ---------------------------------------------------------------------------
// Multi branch

// in [4,8] -> relu -> u1 -> out, relu -> u2 -> out2, both unsqueezes of the
// axes `second` for u2.
zun_test_graph unsqueeze_siblings(std::vector<int32_t> second, const zun_nn_tensor_shape& second_shape) {
    // u1 stays fixed at axis 0 and [1,4,8]; `second` and `second_shape` must agree with each
    // other. Separate outputs behind u1 and u2 show whether the consumer of a combined sibling is
    // moved over.
    zun_test_graph g = zun_test_kit_build({input(shaped({4, 8})), op("relu", 1, RELU, shaped({4, 8})),
                                           unsqueeze("u1", 2, {1, 4, 8}), unsqueeze("u2", 3, second_shape), output(4),
                                           output(5, "out2")},
                                          {{"in", "relu", "u1", "out"}, {"relu", "u2", "out2"}});
    return with_axes(with_axes(std::move(g), "u1", {0}), "u2", std::move(second));
}
zun_test_graph equal_unsqueezes() { return unsqueeze_siblings({0}, {1, 4, 8}); }
// A copy of u1 (name, id, record, compiler-generated) behind relu; both
// consumers read a copy of u1's output "u1:0".
zun_test_graph one_unsqueeze() {
    // u2 and its id 3 are gone, while out2 remains and gets its input from the extra edge, port 0
    // of u1 to port 0 of out2.
    zun_test_graph g = zun_test_kit_build({input(shaped({4, 8})), op("relu", 1, RELU, shaped({4, 8})),
                                           unsqueeze("u1", 2, {1, 4, 8}), output(4), output(5, "out2")},
                                          {{"in", "relu", "u1", "out"}}, {{"u1", 0, "out2", 0}});
    // The node has the name and id of the hand-made u1 but must carry the compiler-generated mark,
    // because the transform puts a copy there and does not keep u1 itself.
    return generated(with_axes(std::move(g), "u1", {0}), {"u1"});
}
// Same parent, same kind, different axes: [1,4,8] against [4,8,1]. One node cannot serve both
// outputs, so the kind alone must not be enough to combine them.
zun_test_graph different_unsqueezes() { return unsqueeze_siblings({2}, {4, 8, 1}); }
// relu -> u1 and relu -> sig: not all children are unsqueezes.
zun_test_graph unsqueeze_and_other() {
    // sig takes the place and id u2 has in unsqueeze_siblings, so the row differs from the
    // combined case in the kind of the second child.
    zun_test_graph g = zun_test_kit_build({input(shaped({4, 8})), op("relu", 1, RELU, shaped({4, 8})),
                                           unsqueeze("u1", 2, {1, 4, 8}), op("sig", 3, SIGMOID, shaped({4, 8})),
                                           output(4), output(5, "out2")},
                                          {{"in", "relu", "u1", "out"}, {"relu", "sig", "out2"}});
    return with_axes(std::move(g), "u1", {0});
}

// Rows of the sibling transform, read like those of the single-branch suite: `after` is given just
// for the graph that changes.
class ReduceSqueezeMultiBranchTest : public ::testing::TestWithParam<transform_row> {};

TEST_P(ReduceSqueezeMultiBranchTest, CombinesEqualSiblings) {
    const transform_row& row = GetParam();
    multi_branch transform(*zun_nn_factory::get());
    expect_transformed(transform, row.before, row.after, row.status, row.changed);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ReduceSqueezeMultiBranchTest,
    ::testing::Values(transform_row{"equal_unsqueezes_combined", equal_unsqueezes, one_unsqueeze, ZUN_NN_SUCCESS, true},
                      transform_row{"different_axes_stay", different_unsqueezes, nullptr, ZUN_NN_SUCCESS, false},
                      transform_row{"mixed_children_stay", unsqueeze_and_other, nullptr, ZUN_NN_SUCCESS, false}),
    zun_test_row_name());

// ---------------------------------------------------------------------------
// Split

// in [1,4,8] -> s [0] -> [4,8] -> u1 [1] -> [4,1,8] -> out, s -> u2 [2] ->
// [4,8,1] -> out2.
zun_test_graph squeeze_feeding_two_unsqueezes() {
    // Neither unsqueeze gives back the input's [1,4,8], so this case is about the distribution
    // alone: the clones are wanted even though no pair cancels afterwards.
    zun_test_graph g = zun_test_kit_build({input(shaped({1, 4, 8})), squeeze("s", 1, {4, 8}),
                                           unsqueeze("u1", 2, {4, 1, 8}), unsqueeze("u2", 3, {4, 8, 1}), output(4),
                                           output(5, "out2")},
                                          {{"in", "s", "u1", "out"}, {"s", "u2", "out2"}});
    return with_axes(with_axes(with_axes(std::move(g), "s", {0}), "u1", {1}), "u2", {2});
}
// Two clones of s, both named "s" with s's id, one in front of each
// unsqueeze; each writes a copy of the input's tensor (shape [1,4,8], not
// inferred) named "s_distributed_to_<consumer>".
zun_test_graph one_squeeze_per_unsqueeze() {
    // The edges and the helpers below find nodes by kit name, so two nodes that both end up named
    // "s" need the distinct names s_a and s_b while the graph is put together. The shared id 1 is
    // intended.
    zun_test_graph g = zun_test_kit_build({input(shaped({1, 4, 8})), squeeze("s_a", 1, {1, 4, 8}),
                                           squeeze("s_b", 1, {1, 4, 8}), unsqueeze("u1", 2, {4, 1, 8}),
                                           unsqueeze("u2", 3, {4, 8, 1}), output(4), output(5, "out2")},
                                          {{"in", "s_a", "u1", "out"}, {"in", "s_b", "u2", "out2"}});
    g = with_axes(with_axes(with_axes(with_axes(std::move(g), "s_a", {0}), "s_b", {0}), "u1", {1}), "u2", {2});
    // Here the output tensors get their names, which differ by consumer; the node names follow in
    // the next step and do not differ.
    g = renamed(renamed(std::move(g), "s_a", "s_distributed_to_u1"), "s_b", "s_distributed_to_u2");
    // node_renamed changes the name the node carries, not the key it is looked up by: generated()
    // is still given s_a and s_b afterwards.
    return generated(node_renamed(node_renamed(std::move(g), "s_a", "s"), "s_b", "s"), {"s_a", "s_b"});
}
// in [1,1,8] -> s [0] -> [1,8] -> u [0] -> out, s -> s2 [0] -> [8] -> out2:
// the squeeze consumer stays on s.
zun_test_graph squeeze_feeding_both_kinds() {
    // The input needs two axes of size 1 so that s and s2 can each drop axis 0: [1,1,8] -> [1,8]
    // -> [8]. u goes the other way, from [1,8] back to [1,1,8].
    zun_test_graph g = zun_test_kit_build({input(shaped({1, 1, 8})), squeeze("s", 1, {1, 8}),
                                           squeeze("s2", 3, {8}), unsqueeze("u", 2, {1, 1, 8}), output(4),
                                           output(5, "out2")},
                                          {{"in", "s", "u", "out"}, {"s", "s2", "out2"}});
    return with_axes(with_axes(with_axes(std::move(g), "s", {0}), "s2", {0}), "u", {0});
}
zun_test_graph unsqueeze_given_its_own_squeeze() {
    // The original s survives with s2 as its consumer, and s_copy is added beside it on the input.
    // Both have id 1; the copy's output keeps the input's shape [1,1,8] instead of the squeezed
    // [1,8].
    zun_test_graph g = zun_test_kit_build({input(shaped({1, 1, 8})), squeeze("s", 1, {1, 8}),
                                           squeeze("s2", 3, {8}), squeeze("s_copy", 1, {1, 1, 8}),
                                           unsqueeze("u", 2, {1, 1, 8}), output(4), output(5, "out2")},
                                          {{"in", "s", "s2", "out2"}, {"in", "s_copy", "u", "out"}});
    g = with_axes(with_axes(with_axes(with_axes(std::move(g), "s", {0}), "s2", {0}), "u", {0}), "s_copy", {0});
    g = renamed(std::move(g), "s_copy", "s_distributed_to_u");
    // Only s_copy is marked as generated. Marking s as well would make the row expect that the
    // original had been replaced.
    return generated(node_renamed(std::move(g), "s_copy", "s"), {"s_copy"});
}
// The consumer is of the opposite kind, but s already belongs to it alone. Distributing here would
// swap s for a clone and report a change without gaining anything.
zun_test_graph squeeze_with_one_consumer() {
    zun_test_graph g = line({input(shaped({1, 4, 8})), squeeze("s", 1, {4, 8}), unsqueeze("u1", 2, {4, 1, 8}),
                             output(4)});
    return with_axes(with_axes(std::move(g), "s", {0}), "u1", {1});
}

// Rows of the split transform. The graphs that change compare clones in full, including the copied
// id, the tensor name and the generated mark.
class SplitSqueezeTest : public ::testing::TestWithParam<transform_row> {};

TEST_P(SplitSqueezeTest, DistributesOverOppositeConsumers) {
    const transform_row& row = GetParam();
    split transform(*zun_nn_factory::get());
    expect_transformed(transform, row.before, row.after, row.status, row.changed);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SplitSqueezeTest,
    ::testing::Values(transform_row{"two_unsqueezes_get_a_squeeze_each", squeeze_feeding_two_unsqueezes,
                                    one_squeeze_per_unsqueeze, ZUN_NN_SUCCESS, true},
                      transform_row{"own_kind_stays_on_the_squeeze", squeeze_feeding_both_kinds,
                                    unsqueeze_given_its_own_squeeze, ZUN_NN_SUCCESS, true},
                      transform_row{"one_consumer_stays", squeeze_with_one_consumer, nullptr, ZUN_NN_SUCCESS, false}),
    zun_test_row_name());

// ---------------------------------------------------------------------------

TEST(SqueezeBranchesCallTest, NamesThemselves) {
    single_branch single(*zun_nn_factory::get());
    multi_branch multi(*zun_nn_factory::get());
    split splitter(*zun_nn_factory::get());
    // Names and descriptions are compared as exact strings: the first description ends in a full
    // stop, the other two do not.
    EXPECT_EQ(single.name(), "remove_squeeze_unsqueeze");
    EXPECT_EQ(single.info(), "removes both squeeze and unsqueeze node if they are together.");
    EXPECT_EQ(multi.name(), "combine_squeeze_unsqueeze");
    EXPECT_EQ(multi.info(), "combine same squeeze/unsqueeze ops in multiple branch into one");
    EXPECT_EQ(splitter.name(), "split_squeeze_unsqueeze");
    EXPECT_EQ(splitter.info(), "split squeeze unsqueeze to child branches");
    EXPECT_TRUE(single.is_enabled());
}

// A squeeze without a single parent cannot be distributed; nothing is made.
TEST(SqueezeBranchesCallTest, DistributionNeedsOneParent) {
    zun_test_graph g = squeeze_feeding_two_unsqueezes();
    ASSERT_TRUE(g);
    split transform(*zun_nn_factory::get());
    // loose joins the finished graph without any edge, so it has no parent whose output a clone
    // could read.
    zun_nn_node* loose = zun_test_add_op(g, "loose", 8, SQUEEZE, shaped({4, 8}));
    ASSERT_NE(loose, nullptr);
    // Taken after loose is added; an earlier snapshot would differ by that node and the comparison
    // at the end would fail.
    const std::string snapshot = zun_test_snapshot(*g.graph);
    // Calls the distribution step directly, so the node under test is loose and not whatever a
    // full run over the graph would pick.
    EXPECT_EQ(transform.distribute_squeeze_unsqueeze_to_children(*g.graph, *loose), ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, snapshot));
}

}  // namespace
