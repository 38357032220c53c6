// The transpose reduction driver: cycles of its two passes, the compiler it
// hands on, and the messages of a failing step.

#include "transforms/generic/transpose/zun_nn_graph_transform_ixo_merge_transpose.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ir/nodes/properties/zun_nn_slice_properties.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/transforms/generic/zun_test_reduction.h"

namespace {

using namespace zun_test_reduction;
using merge = zun_nn_graph_transform_ixo_merge_transpose;

const zun_nn_tensor_shape kNchw = {1, 4, 8, 8};
const zun_nn_tensor_shape kNhwc = {1, 8, 8, 4};
const std::vector<int32_t> kToNhwc = {0, 2, 3, 1};
const std::vector<int32_t> kToNchw = {0, 3, 1, 2};

zun_test_graph relu_only() {
    return line({input(shaped(kNchw)), op("relu", 1, RELU, shaped(kNchw)), output(2)});
}

// ADD(tx(x), ty(y)) -> tz -> out, tz undoing tx and ty. The down pass pushes
// tx and ty behind the ADD, where the pushed transpose and tz merge into the
// identity, which goes: x -> ADD <- y -> out.
zun_test_graph add_between_transposes() {
    zun_test_graph g = zun_test_kit_build(
        {input(shaped(kNchw), 0, "x"), input(shaped(kNchw), 1, "y"), op("tx", 2, TRANSPOSE, shaped(kNhwc)),
         op("ty", 3, TRANSPOSE, shaped(kNhwc)), op("tz", 5, TRANSPOSE, shaped(kNchw)),
         op("add", 4, ELEMENTWISE_ADD, shaped(kNhwc)), output(6)},
        {{"x", "tx", "add", "tz", "out"}, {"y", "ty"}}, {{"ty", 0, "add", 1}});
    return permuted(permuted(permuted(std::move(g), "tx", kToNhwc), "ty", kToNhwc), "tz", kToNchw);
}
zun_test_graph plain_add() {
    return zun_test_kit_build({input(shaped(kNchw), 0, "x"), input(shaped(kNchw), 1, "y"),
                               op("add", 4, ELEMENTWISE_ADD, shaped(kNchw)), output(6)},
                              {{"x", "add", "out"}}, {{"y", 0, "add", 1}});
}

// in -> slice -> relu -> out: a SLICE makes the movement read option 36.
zun_test_graph sliced() {
    zun_test_graph g = line({input(shaped({1, 4, 8, 8})), op("slice", 1, SLICE, shaped({1, 2, 8, 8})),
                             op("relu", 2, RELU, shaped({1, 2, 8, 8})), output(3)});
    auto* record = g ? zun_test_record<zun_nn_slice_properties>(g, "slice") : nullptr;
    if (record == nullptr) {
        g.graph.reset();
        return g;
    }
    record->slice_vectors() = zun_nn_slice_vectors{{0}, {2}, {1}, {1}};
    return g;
}

class MergeTransposeTest : public ::testing::TestWithParam<transform_row> {};

TEST_P(MergeTransposeTest, ReducesUntilACycleChangesNothing) {
    const transform_row& row = GetParam();
    auto compiler = roi_compiler(0);
    merge transform(*zun_nn_factory::get());
    transform.set_compiler_internal(compiler.get());
    expect_transformed(transform, row.before, row.after, row.status, row.changed);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, MergeTransposeTest,
    ::testing::Values(transform_row{"no_transposes", relu_only, nullptr, ZUN_NN_SUCCESS, false},
                      transform_row{"add_between_transposes", add_between_transposes, plain_add, ZUN_NN_SUCCESS, true},
                      transform_row{"slice_with_a_compiler", sliced, nullptr, ZUN_NN_SUCCESS, false}),
    zun_test_row_name());

TEST(MergeTransposeCallTest, NamesItself) {
    merge transform(*zun_nn_factory::get());
    EXPECT_EQ(transform.name(), "transpose_merged");
    EXPECT_EQ(transform.info(), "Optimize out any extra transposes");
}

// The graph holds a SLICE and no compiler was handed over: the first step of
// the down pass refuses before anything changes, and both messages follow.
TEST(MergeTransposeCallTest, FailingMovementStepIsReported) {
    merge transform(*zun_nn_factory::get());
    zun_test_graph g = sliced();
    ASSERT_TRUE(g);
    const std::string snapshot = zun_test_snapshot(*g.graph);
    bool changed = true;
    zun_test_log_capture capture;
    EXPECT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(changed);
    const std::vector<std::string> errors = zun_test_lines_with(capture.take(), "ERROR: fail to");
    EXPECT_EQ(errors, (std::vector<std::string>{"ERROR: fail to move up transposes",
                                                "ERROR: fail to reduce transpose down"}));
    EXPECT_TRUE(zun_test_unchanged(*g.graph, snapshot));
}

// in [1, 4, 5] -> relu -> squeeze of axis 0 -> t (1, 0) -> out, t's output
// under a storage order that names one dimension twice: the squeeze's
// rewrite cannot carry that order through the permutation, so the first
// step, the move up, leaves t where it is (it used to fail the transform
// with "fail to move up transposes"); nothing else applies, and the
// transform ends with the graph as it was, logging no error.
TEST(MergeTransposeCallTest, AMoveUpThatCannotBeMadeLeavesTheGraphAsItWas) {
    merge transform(*zun_nn_factory::get());
    auto build = [] {
        zun_test_graph g = with_axes(
            permuted(line({input(shaped({1, 4, 5})), op("relu", 1, RELU, shaped({1, 4, 5})),
                           op("sq", 2, SQUEEZE, shaped({4, 5})), op("t", 3, TRANSPOSE, shaped({5, 4})), output(4)}),
                     "t", {1, 0}),
            "sq", {0});
        if (g) {
            out0(g, "t")->storage().layout.order = {1, 1};
        }
        return g;
    };
    zun_test_graph g = build();
    ASSERT_TRUE(g);
    const std::string snapshot = zun_test_snapshot(*g.graph);
    bool changed = true;
    zun_test_log_capture capture;
    EXPECT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_SUCCESS);
    const std::string log = capture.take();
    EXPECT_FALSE(changed);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, snapshot));
    EXPECT_TRUE(zun_test_lines_with(log, "ERROR: ").empty()) << log;
    EXPECT_FALSE(zun_test_lines_with(log, "t stays next to sq").empty()) << log;
}

// relu feeds both inputs of a MUL followed by a transpose: the up pass's
// pull leaves the MUL alone (one copy cannot serve two ports) and nothing
// fails.
TEST(MergeTransposeCallTest, ANodeReadingOneProducerTwiceIsLeftAlone) {
    merge transform(*zun_nn_factory::get());
    auto build = [] {
        zun_test_graph g = zun_test_kit_build(
            {input(shaped(kNchw)), op("relu", 1, RELU, shaped(kNchw)), op("mul", 2, ELEMENTWISE_MUL, shaped(kNchw)),
             op("t", 3, TRANSPOSE, shaped(kNhwc)), output(4)},
            {{"in", "relu", "mul", "t", "out"}}, {{"relu", 0, "mul", 1}});
        return permuted(std::move(g), "t", kToNhwc);
    };
    const auto errors = logged_lines(transform, build, "ERROR: ", ZUN_NN_SUCCESS, false);
    EXPECT_TRUE(errors.empty());
}

// in -> relu -> t -> out: the passes move t up and down across relu, merge
// nothing, and the cycle ends without reporting a change; t ends above relu.
TEST(MergeTransposeCallTest, MovesAloneReportNoChange) {
    merge transform(*zun_nn_factory::get());
    zun_test_graph g = permuted(
        line({input(shaped(kNchw)), op("relu", 1, RELU, shaped(kNchw)), op("t", 2, TRANSPOSE, shaped(kNhwc)),
              output(3)}),
        "t", kToNhwc);
    ASSERT_TRUE(g);
    bool changed = true;
    EXPECT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_SUCCESS);
    EXPECT_FALSE(changed);
    std::vector<std::string> edges = zun_test_edges(*g.graph);
    std::sort(edges.begin(), edges.end());
    EXPECT_EQ(edges, (std::vector<std::string>{"in:0->t:0", "relu:0->out:0", "t:0->relu:0"}));
    EXPECT_EQ(zun_test_record<zun_nn_transpose_properties>(g, "t")->permute_order(), kToNhwc);
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// Without a SLICE no compiler is needed.
TEST(MergeTransposeCallTest, RunsWithoutCompilerWhenNoSliceIsThere) {
    merge transform(*zun_nn_factory::get());
    expect_transformed(transform, add_between_transposes, plain_add, ZUN_NN_SUCCESS, true);
}

// A pass on its own needs the graph of a running transform.
TEST(MergeTransposeCallTest, PassesOutsideTransformRefuse) {
    merge transform(*zun_nn_factory::get());
    zun_test_graph g = relu_only();
    ASSERT_TRUE(g);
    zun_nn_graph_matcher matcher(*g.graph);
    bool changed = true;
    EXPECT_EQ(transform.reduce_transpose_down(matcher, changed), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(changed);
    changed = true;
    EXPECT_EQ(transform.reduce_transpose_up(matcher, changed), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(changed);
}

}  // namespace
