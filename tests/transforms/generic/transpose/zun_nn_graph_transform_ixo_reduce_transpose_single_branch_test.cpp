// Merging chains of transposes: the composed permutation, the last output's
// shape and storage on the first transpose, the removal of transposes that
// move no data, the single-layer exception, and the refusals that leave a
// chain as it was.

#include "transforms/generic/transpose/zun_nn_graph_transform_ixo_reduce_transpose_single_branch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/transforms/generic/zun_test_reduction.h"

namespace {

using namespace zun_test_reduction;
using single_branch = zun_nn_graph_transform_ixo_reduce_transpose_single_branch;

// Entry k names the input axis that becomes output axis k, so [1,2,3,4] read through {0, 2, 3, 1}
// has the shape [1,3,4,2]. kToNchw is the inverse: applied next, it gives [1,2,3,4] again.
const std::vector<int32_t> kToNhwc = {0, 2, 3, 1};
const std::vector<int32_t> kToNchw = {0, 3, 1, 2};
const std::vector<int32_t> kIdentity = {0, 1, 2, 3};

// The shape is that of the output, and no permutation is set here. Each builder below adds it
// afterwards with permuted, and the two must agree, since the shape is not derived from the
// permutation.
zun_test_kit_node transpose(const char* name, int32_t id, const zun_nn_tensor_shape& shape) {
    return op(name, id, TRANSPOSE, shaped(shape));
}

// in [1,2,3,4] -> t1 -> t2 -> relu -> out: [0,2,3,1] then [0,3,1,2] compose
// to the identity (c[k] = p1[p2[k]] = 0, 1, 2, 3).
zun_test_graph there_and_back() {
    zun_test_graph g = line({input(shaped({1, 2, 3, 4})), transpose("t1", 1, {1, 3, 4, 2}),
                             transpose("t2", 2, {1, 2, 3, 4}), op("relu", 3, RELU, shaped({1, 2, 3, 4})), output(4)});
    return permuted(permuted(std::move(g), "t1", kToNhwc), "t2", kToNchw);
}
// t1 became the identity from [1,2,3,4] to [1,2,3,4], which moves no data.
zun_test_graph relu_alone() {
    // The relu keeps id 3, as in the graphs that shrink to this one. The same graph is also the
    // input of the row without transposes, where nothing may change.
    return line({input(shaped({1, 2, 3, 4})), op("relu", 3, RELU, shaped({1, 2, 3, 4})), output(4)});
}

// Three rotations to channels-last: [0,2,3,1] composed with itself is
// [0,3,1,2], and once more the identity; [1,2,3,4] -> [1,3,4,2] ->
// [1,4,2,3] -> [1,2,3,4].
zun_test_graph three_rotations() {
    // t3 has id 5 because relu and the output already use 3 and 4.
    zun_test_graph g = line({input(shaped({1, 2, 3, 4})), transpose("t1", 1, {1, 3, 4, 2}),
                             transpose("t2", 2, {1, 4, 2, 3}), transpose("t3", 5, {1, 2, 3, 4}),
                             op("relu", 3, RELU, shaped({1, 2, 3, 4})), output(4)});
    return permuted(permuted(permuted(std::move(g), "t1", kToNhwc), "t2", kToNhwc), "t3", kToNhwc);
}

// in -> t1 -> t2 -> out: merged into t1, which then sits between a graph
// input and a graph output and stays, as the identity.
zun_test_graph single_layer_chain() {
    zun_test_graph g = line({input(shaped({1, 2, 3, 4})), transpose("t1", 1, {1, 3, 4, 2}),
                             transpose("t2", 2, {1, 2, 3, 4}), output(4)});
    return permuted(permuted(std::move(g), "t1", kToNhwc), "t2", kToNchw);
}
zun_test_graph single_layer_identity() {
    // The survivor keeps t1's name and id but has t2's output shape, [1,2,3,4] instead of
    // [1,3,4,2]. The identity permutation has to be written out, as the node is still there to
    // carry it.
    return permuted(line({input(shaped({1, 2, 3, 4})), transpose("t1", 1, {1, 2, 3, 4}), output(4)}), "t1",
                    kIdentity);
}

// Two rotations that do not cancel: t1 keeps [0,3,1,2] and t2's output.
zun_test_graph two_rotations() {
    zun_test_graph g = line({input(shaped({1, 2, 3, 4})), transpose("t1", 1, {1, 3, 4, 2}),
                             transpose("t2", 2, {1, 4, 2, 3}), op("relu", 3, RELU, shaped({1, 4, 2, 3})), output(4)});
    return permuted(permuted(std::move(g), "t1", kToNhwc), "t2", kToNhwc);
}
zun_test_graph two_rotations_merged() {
    // The shape follows from the merged permutation: axes 0, 3, 1, 2 of [1,2,3,4] are 1, 4, 2, 3.
    // That is what relu read from t2 before, so the consumer sees no difference.
    zun_test_graph g = line({input(shaped({1, 2, 3, 4})), transpose("t1", 1, {1, 4, 2, 3}),
                             op("relu", 3, RELU, shaped({1, 4, 2, 3})), output(4)});
    return permuted(std::move(g), "t1", {0, 3, 1, 2});
}

// The last transpose of a chain feeds two consumers; it is listed before
// the first, so the walk starts at it, finds no chain there, and the chain
// from t1 still ends with it.
zun_test_graph shared_last_transpose() {
    // The position in the node list, not the edges, puts t2 ahead of t1 here. The last argument
    // adds the second edge, from output 0 of t2 to input 0 of sig.
    zun_test_graph g = zun_test_kit_build(
        {input(shaped({1, 2, 3, 4})), transpose("t2", 2, {1, 4, 2, 3}), transpose("t1", 1, {1, 3, 4, 2}),
         op("relu", 3, RELU, shaped({1, 4, 2, 3})), op("sig", 5, SIGMOID, shaped({1, 4, 2, 3})), output(4),
         output(6, "out2")},
        {{"in", "t1", "t2", "relu", "out"}, {"sig", "out2"}}, {{"t2", 0, "sig", 0}});
    return permuted(permuted(std::move(g), "t1", kToNhwc), "t2", kToNhwc);
}
zun_test_graph shared_last_transpose_merged() {
    // Both consumers of t2 have to end up on t1. Moving just the first one would leave sig without
    // its producer once t2 is removed.
    zun_test_graph g = zun_test_kit_build(
        {input(shaped({1, 2, 3, 4})), transpose("t1", 1, {1, 4, 2, 3}), op("relu", 3, RELU, shaped({1, 4, 2, 3})),
         op("sig", 5, SIGMOID, shaped({1, 4, 2, 3})), output(4), output(6, "out2")},
        {{"in", "t1", "relu", "out"}, {"sig", "out2"}}, {{"t1", 0, "sig", 0}});
    return permuted(std::move(g), "t1", {0, 3, 1, 2});
}

// A transpose with two consumers, one of them a transpose: no chain starts
// at either, nothing moves no data.
zun_test_graph branching_first_transpose() {
    // t2 would undo t1, yet folding it into t1 would also change what relu reads, which is t1's
    // [1,3,4,2] output.
    zun_test_graph g = zun_test_kit_build(
        {input(shaped({1, 2, 3, 4})), transpose("t1", 1, {1, 3, 4, 2}), transpose("t2", 2, {1, 2, 3, 4}),
         op("relu", 3, RELU, shaped({1, 3, 4, 2})), output(4), output(6, "out2")},
        {{"in", "t1", "t2", "out"}, {"relu", "out2"}}, {{"t1", 0, "relu", 0}});
    return permuted(permuted(std::move(g), "t1", kToNhwc), "t2", kToNchw);
}

// Refusals, checked before anything changes (the run still reports a
// change, as a failed merge does).
zun_test_graph first_output_without_order() {
    zun_test_graph g = there_and_back();
    // A graph that could not be built is handed on as it is, so the lookup never runs on an empty
    // one.
    zun_nn_tensor* tensor = g ? out0(g, "t1") : nullptr;
    if (tensor != nullptr) {
        // The permutations still compose to the identity here. The missing layout order on t1's
        // output is the sole reason for the refusal.
        tensor->storage().layout.order.clear();
    }
    return g;
}
// These three replace t2's valid permutation and leave t1's alone. Here 3 appears twice and 1 is
// missing; in the next one 4 lies outside 0 to 3; in the last one three entries meet t1's four.
zun_test_graph repeated_entry() { return permuted(there_and_back(), "t2", {0, 3, 3, 2}); }
zun_test_graph entry_out_of_range() { return permuted(there_and_back(), "t2", {0, 3, 1, 4}); }
zun_test_graph lengths_differ() { return permuted(there_and_back(), "t2", {0, 2, 1}); }

class ReduceTransposeSingleBranchTest : public ::testing::TestWithParam<transform_row> {};

TEST_P(ReduceTransposeSingleBranchTest, MergesChainsAndRemovesIdentities) {
    // A row with a null after expects the graph to stay as it was. That is separate from the
    // changed flag: the refused merges have a null after and still expect true.
    const transform_row& row = GetParam();
    single_branch transform(*zun_nn_factory::get());
    expect_transformed(transform, row.before, row.after, row.status, row.changed);
}

// Among the rows with a null after, the two that succeed found no chain and report no change,
// while the four with ZUN_NN_ERR_INVALID found one and could not merge it.
INSTANTIATE_TEST_SUITE_P(
    Rows, ReduceTransposeSingleBranchTest,
    ::testing::Values(
        transform_row{"there_and_back_cancels", there_and_back, relu_alone, ZUN_NN_SUCCESS, true},
        transform_row{"three_rotations_cancel", three_rotations, relu_alone, ZUN_NN_SUCCESS, true},
        transform_row{"single_layer_keeps_its_identity", single_layer_chain, single_layer_identity, ZUN_NN_SUCCESS,
                      true},
        transform_row{"two_rotations_merge", two_rotations, two_rotations_merged, ZUN_NN_SUCCESS, true},
        transform_row{"shared_last_transpose_ends_a_chain", shared_last_transpose, shared_last_transpose_merged,
                      ZUN_NN_SUCCESS, true},
        transform_row{"branching_transpose_starts_no_chain", branching_first_transpose, nullptr, ZUN_NN_SUCCESS,
                      false},
        transform_row{"no_transposes", relu_alone, nullptr, ZUN_NN_SUCCESS, false},
        transform_row{"first_output_without_order", first_output_without_order, nullptr, ZUN_NN_ERR_INVALID, true},
        transform_row{"repeated_permutation_entry", repeated_entry, nullptr, ZUN_NN_ERR_INVALID, true},
        transform_row{"permutation_entry_out_of_range", entry_out_of_range, nullptr, ZUN_NN_ERR_INVALID, true},
        transform_row{"permutations_of_other_lengths", lengths_differ, nullptr, ZUN_NN_ERR_INVALID, true}),
    zun_test_row_name());

// ---------------------------------------------------------------------------

TEST(ReduceTransposeSingleBranchCallTest, NamesItself) {
    single_branch transform(*zun_nn_factory::get());
    EXPECT_EQ(transform.name(), "transpose_reduced");
    EXPECT_EQ(transform.info(), "combine consecutive transpose ops into one");
}

// The last output holds constant values the tensor owns (folded data): the
// first output gets its own copy, so removing the last transpose frees one
// block once and the values survive.
TEST(ReduceTransposeSingleBranchCallTest, OwnedDataOfTheLastOutputIsCopied) {
    // Six values fill the [1,1,2,3] output of the last transpose, 1 * 1 * 2 * 3 elements or 24
    // bytes as floats.
    const std::vector<float> values = {0.5f, 1.5f, -2.0f, 4.0f, 8.0f, -16.0f};
    auto with_values = [&](zun_test_graph g, const char* node) {
        zun_nn_tensor* tensor = g ? out0(g, node) : nullptr;
        if (tensor == nullptr || tensor->alloc_storage() != ZUN_NN_SUCCESS ||
            tensor->storage().byte_size != values.size() * sizeof(float)) {
            // Dropping the graph makes the ASSERT_TRUE on the result stop the test, rather than
            // letting it go on with a tensor that holds no values.
            g.graph.reset();
            return g;
        }
        // The size test above makes both sides equally long, so the copy can neither read past
        // values nor write past the block.
        std::memcpy(tensor->storage().data, values.data(), tensor->storage().byte_size);
        return g;
    };
    // [1,2,3,1] -> [1,3,1,2] -> [1,1,2,3]; merged permutation [0,3,1,2].
    auto before = [&] {
        zun_test_graph g = line({input(shaped({1, 2, 3, 1})), transpose("t1", 1, {1, 3, 1, 2}),
                                 transpose("t2", 2, {1, 1, 2, 3}), op("relu", 3, RELU, shaped({1, 1, 2, 3})),
                                 output(4)});
        return with_values(permuted(permuted(std::move(g), "t1", kToNhwc), "t2", kToNhwc), "t2");
    };
    auto after = [&] {
        zun_test_graph g = line({input(shaped({1, 2, 3, 1})), transpose("t1", 1, {1, 1, 2, 3}),
                                 op("relu", 3, RELU, shaped({1, 1, 2, 3})), output(4)});
        // The expected values are in the same order as on t2's output. They already describe the
        // result of the whole chain, so the merge must copy them and not permute them again.
        return with_values(permuted(std::move(g), "t1", {0, 3, 1, 2}), "t1");
    };
    single_branch transform(*zun_nn_factory::get());
    zun_test_graph g = before();
    ASSERT_TRUE(g);
    // Taken before the run, because t2 and its tensor are gone afterwards. The pointer is later
    // compared but never read through.
    const uint8_t* last_block = out0(g, "t2")->storage().data;
    bool changed = false;
    ASSERT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    zun_test_graph expected = after();
    ASSERT_TRUE(expected);
    EXPECT_EQ(difference(g, expected), "");
    const zun_nn_tensor* merged = out0(g, "t1");
    ASSERT_NE(merged, nullptr);
    // The two checks belong together: ownership shows that the tensor answers for its block, and
    // the different address shows that this is not the block t2's output had.
    EXPECT_TRUE(merged->data_ownership());
    EXPECT_NE(merged->storage().data, last_block);
}

TEST(ReduceTransposeSingleBranchCallTest, ChainWalkCollectsAboveAndBelow) {
    zun_test_graph g = three_rotations();
    ASSERT_TRUE(g);
    single_branch transform(*zun_nn_factory::get());
    single_branch::chain chain;
    // The walk starts in the middle on purpose. It has to go up to t1 as well as down to t3, and
    // still list the nodes from first to last, the order in which compute_perm composes them.
    transform.get_eligible_transposes(g["t2"], chain);
    EXPECT_EQ(zun_test_names({chain.begin(), chain.end()}), (std::vector<std::string>{"t1", "t2", "t3"}));
    // Every node of the chain is visited: the list offers none of them again.
    EXPECT_EQ(transform.find_next_transpose({g["t1"], g["t3"]}), nullptr);
    // The visited marks live in the transform and last between calls until reset clears them.
    // After that, find_next_transpose marks what it returns, so the same list yields t1, then t3,
    // then null.
    EXPECT_EQ(transform.reset(), ZUN_NN_SUCCESS);
    EXPECT_EQ(transform.find_next_transpose({g["t1"], g["t3"]}), g["t1"]);
    EXPECT_EQ(transform.find_next_transpose({g["t1"], g["t3"]}), g["t3"]);
    EXPECT_EQ(transform.find_next_transpose({g["t1"], g["t3"]}), nullptr);
}

// The permutations in chain are listed in the order they are applied. For a row that expects a
// failure, composed is not looked at.
struct perm_row {
    const char* name;
    std::vector<std::vector<int32_t>> chain;
    int status;
    std::vector<int32_t> composed;
};
// GoogleTest uses this to show a failing row by its name; without it the struct would be printed
// as raw bytes.
void PrintTo(const perm_row& row, std::ostream* os) { *os << row.name; }

class ReduceTransposeComputePermTest : public ::testing::TestWithParam<perm_row> {};

// compute_perm over transposes carrying the listed permutations.
TEST_P(ReduceTransposeComputePermTest, ComposesInChainOrder) {
    const perm_row& row = GetParam();
    zun_test_graph g = zun_test_kit_graph();
    single_branch::chain chain;
    // No edges are requested between these nodes, so the order of the chain vector alone decides
    // how the permutations compose.
    for (size_t i = 0; i < row.chain.size(); ++i) {
        const std::string name = "t" + std::to_string(i);
        ASSERT_NE(zun_test_add_op(g, name, static_cast<int32_t>(i), TRANSPOSE), nullptr);
        g = permuted(std::move(g), name, row.chain[i]);
        ASSERT_TRUE(g);
        chain.push_back(g[name]);
    }
    single_branch transform(*zun_nn_factory::get());
    // The 9 is a marker. A failure must leave it in place, and a success must replace it rather
    // than append to it.
    std::vector<int32_t> out = {9};
    EXPECT_EQ(transform.compute_perm(chain, out), row.status);
    EXPECT_EQ(out, row.status == ZUN_NN_SUCCESS ? row.composed : std::vector<int32_t>{9});
}

// swap_then_rotate pins down the order: with {1, 0, 2} first, c[k] = p1[p2[k]] gives p1[1], p1[2],
// p1[0] = 0, 2, 1. Composed the other way round it would be 2, 1, 0. The there_and_back row cannot
// show this, as inverses give the identity both ways.
INSTANTIATE_TEST_SUITE_P(
    Rows, ReduceTransposeComputePermTest,
    ::testing::Values(perm_row{"there_and_back", {{0, 2, 3, 1}, {0, 3, 1, 2}}, ZUN_NN_SUCCESS, {0, 1, 2, 3}},
                      perm_row{"rotation_twice", {{0, 2, 3, 1}, {0, 2, 3, 1}}, ZUN_NN_SUCCESS, {0, 3, 1, 2}},
                      perm_row{"swap_then_rotate", {{1, 0, 2}, {1, 2, 0}}, ZUN_NN_SUCCESS, {0, 2, 1}},
                      perm_row{"one_transpose", {{1, 0}}, ZUN_NN_SUCCESS, {1, 0}},
                      perm_row{"empty_chain", {}, ZUN_NN_ERR_INVALID, {}},
                      perm_row{"empty_permutation", {{0, 1}, {}}, ZUN_NN_ERR_INVALID, {}},
                      perm_row{"lengths_differ", {{0, 1}, {0, 1, 2}}, ZUN_NN_ERR_INVALID, {}},
                      perm_row{"first_repeats_an_entry", {{0, 0, 1}, {0, 1, 2}}, ZUN_NN_ERR_INVALID, {}},
                      perm_row{"second_out_of_range", {{0, 1, 2}, {0, 1, 3}}, ZUN_NN_ERR_INVALID, {}}),
    zun_test_row_name());

TEST(ReduceTransposeSingleBranchCallTest, AscendingPermutation) {
    single_branch transform(*zun_nn_factory::get());
    EXPECT_TRUE(transform.is_asending_permute({0, 1, 2, 3}));
    // Equal neighbours count as ascending, so a true result does not prove that the entries form a
    // permutation. compute_perm is what refuses repeated entries. An empty list is not ascending.
    EXPECT_TRUE(transform.is_asending_permute({1, 1}));
    EXPECT_FALSE(transform.is_asending_permute({0, 2, 1}));
    EXPECT_FALSE(transform.is_asending_permute({}));
}

}  // namespace
