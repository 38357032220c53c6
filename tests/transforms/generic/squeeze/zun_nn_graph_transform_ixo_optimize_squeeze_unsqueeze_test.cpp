// The squeeze reduction driver: cycles of its two passes, a failing step,
// and the limit that ends graphs which never settle.

#include "transforms/generic/squeeze/zun_nn_graph_transform_ixo_optimize_squeeze_unsqueeze.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/transforms/generic/zun_test_reduction.h"

namespace {

using namespace zun_test_reduction;
using optimize = zun_nn_graph_transform_ixo_optimize_squeeze_unsqueeze;

zun_test_graph relu_only() { return line({input(shaped({4, 1, 8})), op("relu", 3, RELU, shaped({4, 1, 8})), output(4)}); }

// in [4,1,8] -> SQUEEZE [1] -> UNSQUEEZE [1] -> relu -> out.
zun_test_graph squeeze_unsqueeze_1() {
    zun_test_graph g = line({input(shaped({4, 1, 8})), op("sq", 1, SQUEEZE, shaped({4, 8})),
                             op("unsq", 2, UNSQUEEZE, shaped({4, 1, 8})), op("relu", 3, RELU, shaped({4, 1, 8})),
                             output(4)});
    return with_axes(with_axes(std::move(g), "sq", {1}), "unsq", {1});
}

// a [4,8] -> u [0] -> ADD:0, y [1,4,8] -> ADD:1, ADD -> s [0] -> out. The up
// pass pulls s to both inputs, where it cancels u: a -> ADD:0 and
// y -> y_squeeze_after (y's id) -> ADD:1, the ADD writing a copy of s's
// output.
zun_test_graph add_between_unsqueeze_and_squeeze() {
    zun_test_graph g = zun_test_kit_build(
        {input(shaped({4, 8}), 0, "a"), input(shaped({1, 4, 8}), 1, "y"), op("u", 2, UNSQUEEZE, shaped({1, 4, 8})),
         op("s", 4, SQUEEZE, shaped({4, 8})), op("add", 3, ELEMENTWISE_ADD, shaped({1, 4, 8})), output(5)},
        {{"a", "u", "add", "s", "out"}}, {{"y", 0, "add", 1}});
    return with_axes(with_axes(std::move(g), "u", {0}), "s", {0});
}
zun_test_graph add_with_one_squeezed_input() {
    zun_test_graph g = zun_test_kit_build(
        {input(shaped({4, 8}), 0, "a"), input(shaped({1, 4, 8}), 1, "y"),
         op("y_squeeze_after", 1, SQUEEZE, shaped({4, 8})), op("add", 3, ELEMENTWISE_ADD, shaped({4, 8})), output(5)},
        {{"a", "add", "out"}, {"y", "y_squeeze_after"}}, {{"y_squeeze_after", 0, "add", 1}});
    g = renamed(renamed(with_axes(std::move(g), "y_squeeze_after", {0}), "y_squeeze_after", "y:0"), "add", "s:0");
    return generated(std::move(g), {"y_squeeze_after"});
}

class OptimizeSqueezeTest : public ::testing::TestWithParam<transform_row> {};

TEST_P(OptimizeSqueezeTest, ReducesUntilACycleChangesNothing) {
    const transform_row& row = GetParam();
    optimize transform(*zun_nn_factory::get());
    expect_transformed(transform, row.before, row.after, row.status, row.changed);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, OptimizeSqueezeTest,
    ::testing::Values(transform_row{"no_squeezes", relu_only, nullptr, ZUN_NN_SUCCESS, false},
                      transform_row{"squeeze_unsqueeze_1_removed", squeeze_unsqueeze_1, relu_only, ZUN_NN_SUCCESS,
                                    true},
                      transform_row{"pulled_up_and_cancelled", add_between_unsqueeze_and_squeeze,
                                    add_with_one_squeezed_input, ZUN_NN_SUCCESS, true}),
    zun_test_row_name());

TEST(OptimizeSqueezeCallTest, NamesItself) {
    optimize transform(*zun_nn_factory::get());
    EXPECT_EQ(transform.name(), "optimize_squeeze_unsqueeze");
    EXPECT_EQ(transform.info(), "Optimize out any extra squeezes unsqueezes");
    EXPECT_EQ(optimize::kMaxCycles, 64);
}

// Squeezes of axis 7 into an ADD: the down pass's flip refuses them, and
// both messages follow.
TEST(OptimizeSqueezeCallTest, FailingStepIsReported) {
    optimize transform(*zun_nn_factory::get());
    auto build = [] {
        zun_test_graph g = zun_test_kit_build(
            {input(shaped({1, 4, 8}), 0, "x"), input(shaped({1, 4, 8}), 1, "y"), op("q1", 2, SQUEEZE, shaped({4, 8})),
             op("q2", 3, SQUEEZE, shaped({4, 8})), op("add", 4, ELEMENTWISE_ADD, shaped({4, 8})), output(5)},
            {{"x", "q1", "add", "out"}, {"y", "q2"}}, {{"q2", 0, "add", 1}});
        return with_axes(with_axes(std::move(g), "q1", {7}), "q2", {7});
    };
    const auto errors = logged_lines(transform, build, "ERROR: ", ZUN_NN_ERR_INVALID, false);
    EXPECT_EQ(errors, (std::vector<std::string>{"ERROR: fail to flip squeeze/unsqueeze down",
                                                "ERROR: fail to reduce squeeze/unsqueeze down"}));
}

// in [1,4,8] -> s [0] -> u1 [1] -> out, s -> u2 [2] -> out2: neither
// unsqueeze cancels s. The down pass gives each its own squeeze, the up pass
// combines the two equal squeezes again, for ever.
zun_test_graph squeeze_split_and_recombined() {
    zun_test_graph g = zun_test_kit_build({input(shaped({1, 4, 8})), op("s", 1, SQUEEZE, shaped({4, 8})),
                                           op("u1", 2, UNSQUEEZE, shaped({4, 1, 8})),
                                           op("u2", 3, UNSQUEEZE, shaped({4, 8, 1})), output(4), output(5, "out2")},
                                          {{"in", "s", "u1", "out"}, {"s", "u2", "out2"}});
    return with_axes(with_axes(with_axes(std::move(g), "s", {0}), "u1", {1}), "u2", {2});
}

// a [4,1] -> u [0] -> ADD:0, b [1,4,1] -> ADD:1, ADD -> s [2] -> out. The up
// pass pulls s to both inputs (it does not cancel u), the down pass pushes
// the two equal squeezes back behind the ADD, for ever.
zun_test_graph add_flipped_up_and_down() {
    zun_test_graph g = zun_test_kit_build(
        {input(shaped({4, 1}), 0, "a"), input(shaped({1, 4, 1}), 1, "b"), op("u", 2, UNSQUEEZE, shaped({1, 4, 1})),
         op("s", 4, SQUEEZE, shaped({1, 4})), op("add", 3, ELEMENTWISE_ADD, shaped({1, 4, 1})), output(5)},
        {{"a", "u", "add", "s", "out"}}, {{"b", 0, "add", 1}});
    return with_axes(with_axes(std::move(g), "u", {0}), "s", {2});
}

class OptimizeSqueezeLimitTest : public ::testing::TestWithParam<transform_row> {};

TEST_P(OptimizeSqueezeLimitTest, StopsAfterTheCycleLimit) {
    const transform_row& row = GetParam();
    optimize transform(*zun_nn_factory::get());
    const auto warnings = logged_lines(transform, row.before, "WARNING: ", row.status, row.changed);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings.front().find("optimize_squeeze_unsqueeze"), std::string::npos);
    EXPECT_NE(warnings.front().find("64"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, OptimizeSqueezeLimitTest,
    ::testing::Values(transform_row{"split_and_recombined", squeeze_split_and_recombined, nullptr, ZUN_NN_SUCCESS, true},
                      transform_row{"flipped_up_and_down", add_flipped_up_and_down, nullptr, ZUN_NN_SUCCESS, true}),
    zun_test_row_name());

}  // namespace
