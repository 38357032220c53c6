// Merging equal sibling transposes into one behind their producer.

#include "transforms/generic/transpose/zun_nn_graph_transform_ixo_reduce_transpose_multi_branch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/transforms/generic/zun_test_reduction.h"

namespace {

using namespace zun_test_reduction;
using multi_branch = zun_nn_graph_transform_ixo_reduce_transpose_multi_branch;

// Checks that equal transposes reading the same producer output are replaced by a single one that
// all their readers share. The builders vary one starting graph, a relu with two branches, by
// permutation, storage layout or kind of consumer. Table rows pair such a graph with the expected
// result, or with none where nothing may change, and the parameterized test runs the transform on
// it. A last test asks is_optimizable directly, one output at a time.
const zun_nn_tensor_shape kNchw = {1, 4, 8, 8};
const zun_nn_tensor_shape kNhwc = {1, 8, 8, 4};

// in -> relu -> ta -> out, relu -> tb -> out2; ta channels-last, tb
// permuted by `second`.
zun_test_graph siblings(std::vector<int32_t> second, const zun_nn_tensor_shape& second_shape = kNhwc) {
    // The second chain starts at relu again, so ta and tb both read relu's output 0, and each
    // feeds an output of its own.
    zun_test_graph g = zun_test_kit_build(
        {input(shaped(kNchw)), op("relu", 1, RELU, shaped(kNchw)), op("ta", 2, TRANSPOSE, shaped(kNhwc)),
         op("tb", 3, TRANSPOSE, shaped(second_shape)), output(4), output(5, "out2")},
        {{"in", "relu", "ta", "out"}, {"relu", "tb", "out2"}});
    return permuted(permuted(std::move(g), "ta", {0, 2, 3, 1}), "tb", std::move(second));
}
zun_test_graph equal_siblings() { return siblings({0, 2, 3, 1}); }
// One transpose "relumerge_after" with relu's id behind relu; its output is
// a new tensor named like relu's, of the permuted shape and ta's layout.
zun_test_graph merged_siblings() {
    // The chain serves out and the extra edge serves out2, so both former branches end at the one
    // transpose.
    zun_test_graph g = zun_test_kit_build({input(shaped(kNchw)), op("relu", 1, RELU, shaped(kNchw)),
                                           op("relumerge_after", 1, TRANSPOSE, shaped(kNhwc)), output(4),
                                           output(5, "out2")},
                                          {{"in", "relu", "relumerge_after", "out"}}, {{"relumerge_after", 0, "out2", 0}});
    g = permuted(std::move(g), "relumerge_after", {0, 2, 3, 1});
    return generated(renamed(std::move(g), "relumerge_after", "relu:0"), {"relumerge_after"});
}
// Since height and width are both 8, {0, 3, 2, 1} also turns [1, 4, 8, 8] into [1, 8, 8, 4]. The
// siblings agree in shape and differ only in their order, so comparing shapes would merge them
// wrongly.
zun_test_graph different_siblings() { return siblings({0, 3, 2, 1}, {1, 8, 8, 4}); }
// tb's output stored channel-blocked: the two transposes differ in layout.
zun_test_graph siblings_of_other_layouts() {
    zun_test_graph g = equal_siblings();
    zun_nn_tensor* tensor = g ? out0(g, "tb") : nullptr;
    if (tensor != nullptr) {
        // Permutation and shape still match those of ta; only the storage layout keeps the two
        // from being merged.
        tensor->storage().layout.channel_block = 8;
    }
    return g;
}
// relu -> ta and relu -> sig: one transpose only.
zun_test_graph one_transpose() {
    // relu has two readers here too, but counting readers is not enough: a merge needs two
    // transposes among them.
    return permuted(zun_test_kit_build({input(shaped(kNchw)), op("relu", 1, RELU, shaped(kNchw)),
                                        op("ta", 2, TRANSPOSE, shaped(kNhwc)), op("sig", 3, SIGMOID, shaped(kNchw)),
                                        output(4), output(5, "out2")},
                                       {{"in", "relu", "ta", "out"}, {"relu", "sig", "out2"}}),
                    "ta", {0, 2, 3, 1});
}
// Equal siblings whose permutation is no permutation: refused before the
// new transpose goes in.
zun_test_graph equal_siblings_repeating_an_entry() {
    // Both get the same order, so they pass as equal and the repeated 2 has to be what stops the
    // merge. The shape [1, 8, 8, 4] still fits this order.
    return permuted(permuted(equal_siblings(), "ta", {0, 2, 2, 1}), "tb", {0, 2, 2, 1});
}

class ReduceTransposeMultiBranchTest : public ::testing::TestWithParam<transform_row> {};

TEST_P(ReduceTransposeMultiBranchTest, MergesEqualSiblings) {
    const transform_row& row = GetParam();
    multi_branch transform(*zun_nn_factory::get());
    expect_transformed(transform, row.before, row.after, row.status, row.changed);
}

// Only the repeated entry is an error. Siblings that differ, or a lone transpose, are a success
// with changed left false.
INSTANTIATE_TEST_SUITE_P(
    Rows, ReduceTransposeMultiBranchTest,
    ::testing::Values(
        transform_row{"equal_siblings_merge", equal_siblings, merged_siblings, ZUN_NN_SUCCESS, true},
        transform_row{"different_permutations_stay", different_siblings, nullptr, ZUN_NN_SUCCESS, false},
        transform_row{"different_layouts_stay", siblings_of_other_layouts, nullptr, ZUN_NN_SUCCESS, false},
        transform_row{"one_transpose_only", one_transpose, nullptr, ZUN_NN_SUCCESS, false},
        transform_row{"no_permutation_refused", equal_siblings_repeating_an_entry, nullptr, ZUN_NN_ERR_INVALID,
                      false}),
    zun_test_row_name());

TEST(ReduceTransposeMultiBranchCallTest, NamesItself) {
    multi_branch transform(*zun_nn_factory::get());
    EXPECT_EQ(transform.name(), "transpose_reduced_multi");
    EXPECT_EQ(transform.info(), "combine same transpose ops in multiple branch into one");
}

TEST(ReduceTransposeMultiBranchCallTest, OptimizablePerOutput) {
    zun_test_graph g = equal_siblings();
    ASSERT_TRUE(g);
    multi_branch transform(*zun_nn_factory::get());
    // Output 0 of relu feeds both transposes. Nothing reads an output 1 of relu, and ta's output
    // goes to a graph output and not to transposes, so the other two questions get a no.
    EXPECT_TRUE(transform.is_optimizable(*g["relu"], 0));
    EXPECT_FALSE(transform.is_optimizable(*g["relu"], 1));
    EXPECT_FALSE(transform.is_optimizable(*g["ta"], 0));
}

}  // namespace
