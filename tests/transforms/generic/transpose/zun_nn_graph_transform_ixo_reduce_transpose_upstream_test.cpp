// Pulling the single output transpose of element-wise and concatenation
// nodes up to their inputs, at the levels the transform knows.

#include "transforms/generic/transpose/zun_nn_graph_transform_ixo_reduce_transpose_upstream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/transforms/generic/zun_test_reduction.h"

namespace {

using namespace zun_test_reduction;
using upstream = zun_nn_graph_transform_ixo_reduce_transpose_upstream;

const zun_nn_tensor_shape kNchw = {1, 4, 8, 8};
const zun_nn_tensor_shape kNhwc = {1, 8, 8, 4};
const std::vector<int32_t> kToNhwc = {0, 2, 3, 1};
const std::vector<int32_t> kToNchw = {0, 3, 1, 2};

// x [1,8,8,4] -> tp (to channels-first) -> CONCAT input 0, y [1,4,8,8] ->
// CONCAT input 1, CONCAT on axis 1 -> t (to channels-last) -> out. tp
// followed by t is the identity: c = 1, n = 2, 1 + 1 >= 2 - 1.
zun_test_graph concat_behind_transpose() {
    zun_test_graph g = zun_test_kit_build(
        {input(shaped(kNhwc), 0, "x"), input(shaped(kNchw), 1, "y"), op("tp", 2, TRANSPOSE, shaped(kNchw)),
         op("t", 4, TRANSPOSE, shaped({1, 8, 8, 8})), op("concat", 3, CONCAT, shaped({1, 8, 8, 8}), 2), output(5)},
        {{"x", "tp", "concat", "t", "out"}}, {{"y", 0, "concat", 1}});
    return concat_axis(permuted(permuted(std::move(g), "tp", kToNchw), "t", kToNhwc), "concat", 1);
}
// t copied behind both producers ("<producer>_transposed", factory id -1,
// writing "<copy>_tensor" [1,8,8,4]); CONCAT on axis 3 (p[3] = 1) writes t's
// old output.
zun_test_graph concat_with_transposed_inputs() {
    zun_test_graph g = zun_test_kit_build(
        {input(shaped(kNhwc), 0, "x"), input(shaped(kNchw), 1, "y"), op("tp", 2, TRANSPOSE, shaped(kNchw)),
         op("tp_transposed", -1, TRANSPOSE, shaped(kNhwc)), op("y_transposed", -1, TRANSPOSE, shaped(kNhwc)),
         op("concat", 3, CONCAT, shaped({1, 8, 8, 8}), 2), output(5)},
        {{"x", "tp", "tp_transposed", "concat", "out"}, {"y", "y_transposed"}}, {{"y_transposed", 0, "concat", 1}});
    g = permuted(permuted(permuted(std::move(g), "tp", kToNchw), "tp_transposed", kToNhwc), "y_transposed", kToNhwc);
    g = renamed(renamed(std::move(g), "tp_transposed", "tp_transposed_tensor"), "y_transposed", "y_transposed_tensor");
    return generated(concat_axis(renamed(std::move(g), "concat", "t:0"), "concat", 3),
                     {"tp_transposed", "y_transposed"});
}

// An axis the permutation does not hold: the copies go in first and stay,
// then 5; t stays behind the concatenation.
zun_test_graph concat_axis_outside() { return concat_axis(concat_behind_transpose(), "concat", 4); }
zun_test_graph copies_left_behind() {
    zun_test_graph g = zun_test_kit_build(
        {input(shaped(kNhwc), 0, "x"), input(shaped(kNchw), 1, "y"), op("tp", 2, TRANSPOSE, shaped(kNchw)),
         op("t", 4, TRANSPOSE, shaped({1, 8, 8, 8})), op("tp_transposed", -1, TRANSPOSE, shaped(kNhwc)),
         op("y_transposed", -1, TRANSPOSE, shaped(kNhwc)), op("concat", 3, CONCAT, shaped({1, 8, 8, 8}), 2),
         output(5)},
        {{"x", "tp", "tp_transposed", "concat", "t", "out"}, {"y", "y_transposed"}},
        {{"y_transposed", 0, "concat", 1}});
    g = permuted(permuted(permuted(std::move(g), "tp", kToNchw), "tp_transposed", kToNhwc), "y_transposed", kToNhwc);
    g = renamed(renamed(std::move(g), "tp_transposed", "tp_transposed_tensor"), "y_transposed", "y_transposed_tensor");
    return generated(concat_axis(permuted(std::move(g), "t", kToNhwc), "concat", 4), {"tp_transposed", "y_transposed"});
}

// Three plain parents: c = 0, 1 < 3, and not every parent is a transpose.
zun_test_graph concat_of_plain_inputs() {
    zun_test_graph g = zun_test_kit_build(
        {input(shaped(kNchw), 0, "a"), input(shaped(kNchw), 1, "b"), input(shaped(kNchw), 2, "c"),
         op("concat", 3, CONCAT, shaped({1, 12, 8, 8}), 3), op("t", 4, TRANSPOSE, shaped({1, 8, 8, 12})), output(5)},
        {{"a", "concat", "t", "out"}}, {{"b", 0, "concat", 1}, {"c", 0, "concat", 2}});
    return concat_axis(permuted(std::move(g), "t", kToNhwc), "concat", 1);
}

// relu feeds both inputs of a MUL: one parent (1 >= 1 - 0), but one copy
// cannot serve two ports: not eligible, the graph stays as it is.
zun_test_graph square_behind_transpose() {
    zun_test_graph g = zun_test_kit_build(
        {input(shaped(kNchw)), op("relu", 1, RELU, shaped(kNchw)), op("mul", 2, ELEMENTWISE_MUL, shaped(kNchw)),
         op("t", 3, TRANSPOSE, shaped(kNhwc)), output(4)},
        {{"in", "relu", "mul", "t", "out"}}, {{"relu", 0, "mul", 1}});
    return permuted(std::move(g), "t", kToNhwc);
}

// Level 1: x -> tx -> ADD <- k (a constant that also feeds out2); ADD -> t
// (undoing tx) -> out.
zun_test_graph add_of_transpose_and_shared_constant() {
    zun_test_graph g = zun_test_kit_build(
        {input(shaped(kNchw), 0, "x"), {"k", 1, CONSTANT_NODE, NOP, shaped(kNhwc)},
         op("tx", 2, TRANSPOSE, shaped(kNhwc)), op("t", 4, TRANSPOSE, shaped(kNchw)),
         op("add", 3, ELEMENTWISE_ADD, shaped(kNhwc)), output(5), output(6, "out2")},
        {{"x", "tx", "add", "t", "out"}, {"k", "out2"}}, {{"k", 0, "add", 1}});
    return permuted(permuted(std::move(g), "tx", kToNhwc), "t", kToNchw);
}
// The constant's copy feeds only the ADD: out2 still reads the constant as
// it is.
zun_test_graph add_of_transposed_inputs() {
    zun_test_graph g = zun_test_kit_build(
        {input(shaped(kNchw), 0, "x"), {"k", 1, CONSTANT_NODE, NOP, shaped(kNhwc)},
         op("tx", 2, TRANSPOSE, shaped(kNhwc)), op("tx_transposed", -1, TRANSPOSE, shaped(kNchw)),
         op("k_transposed", -1, TRANSPOSE, shaped(kNchw)), op("add", 3, ELEMENTWISE_ADD, shaped(kNchw)), output(5),
         output(6, "out2")},
        {{"x", "tx", "tx_transposed", "add", "out"}, {"k", "out2"}, {"k", "k_transposed"}},
        {{"k_transposed", 0, "add", 1}});
    g = permuted(permuted(permuted(std::move(g), "tx", kToNhwc), "tx_transposed", kToNchw), "k_transposed", kToNchw);
    g = renamed(renamed(std::move(g), "tx_transposed", "tx_transposed_tensor"), "k_transposed", "k_transposed_tensor");
    return generated(renamed(std::move(g), "add", "t:0"), {"tx_transposed", "k_transposed"});
}

// Level 1: x -> tx -> ADD <- k [4] (one value per channel, broadcast over
// the rest); ADD -> t -> out. k has no dimensions to permute: a transpose of
// the permutation's rank cannot stand behind it.
zun_test_graph add_of_transpose_and_channel_constant() {
    zun_test_graph g = zun_test_kit_build(
        {input(shaped(kNchw), 0, "x"), {"k", 1, CONSTANT_NODE, NOP, shaped({4})},
         op("tx", 2, TRANSPOSE, shaped(kNhwc)), op("t", 4, TRANSPOSE, shaped(kNchw)),
         op("add", 3, ELEMENTWISE_ADD, shaped(kNhwc)), output(5)},
        {{"x", "tx", "add", "t", "out"}}, {{"k", 0, "add", 1}});
    return permuted(permuted(std::move(g), "tx", kToNhwc), "t", kToNchw);
}

class ReduceTransposeUpstreamTest : public ::testing::TestWithParam<level_row> {};

TEST_P(ReduceTransposeUpstreamTest, PullsTheOutputTranspose) {
    const level_row& row = GetParam();
    upstream transform(*zun_nn_factory::get());
    ASSERT_EQ(transform.set_opt_level(row.level), ZUN_NN_SUCCESS);
    expect_transformed(transform, row.before, row.after, row.status, row.changed);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ReduceTransposeUpstreamTest,
    ::testing::Values(
        level_row{"level2_concat_axis_becomes_3", 2, concat_behind_transpose, concat_with_transposed_inputs,
                  ZUN_NN_SUCCESS, true},
        level_row{"level2_plain_parents_refused", 2, concat_of_plain_inputs, nullptr, ZUN_NN_SUCCESS, false},
        level_row{"level2_axis_outside_permutation", 2, concat_axis_outside, copies_left_behind, ZUN_NN_ERR_INVALID,
                  true},
        level_row{"level2_producer_on_two_ports_left_alone", 2, square_behind_transpose, nullptr, ZUN_NN_SUCCESS,
                  false},
        level_row{"level1_producer_on_two_ports_left_alone", 1, square_behind_transpose, nullptr, ZUN_NN_SUCCESS,
                  false},
        level_row{"level1_shared_constant_keeps_its_consumer", 1, add_of_transpose_and_shared_constant,
                  add_of_transposed_inputs, ZUN_NN_SUCCESS, true},
        level_row{"level1_constant_of_lower_rank_stays", 1, add_of_transpose_and_channel_constant, nullptr,
                  ZUN_NN_SUCCESS, false},
        level_row{"level1_plain_parent_refused", 1, concat_behind_transpose, nullptr, ZUN_NN_SUCCESS, false},
        level_row{"level0_accepts_nothing", 0, concat_behind_transpose, nullptr, ZUN_NN_SUCCESS, false}),
    zun_test_row_name());

// ---------------------------------------------------------------------------

TEST(ReduceTransposeUpstreamCallTest, NamesItself) {
    upstream transform(*zun_nn_factory::get());
    EXPECT_EQ(transform.name(), "split_transpose_upstream");
    EXPECT_EQ(transform.info(), "split transpose to parents of input concat/elemwise");
}

TEST(ReduceTransposeUpstreamCallTest, Level3Warns) {
    upstream transform(*zun_nn_factory::get());
    transform.set_opt_level(3);
    const auto lines = logged_lines(transform, concat_behind_transpose,
                                    "WARNING: advanced transpose reduce not supported yet!", ZUN_NN_SUCCESS, false);
    EXPECT_EQ(lines.size(), 1u);
}

// A failed move names the node it failed on, its op and why.
TEST(ReduceTransposeUpstreamCallTest, AFailedMoveNamesTheNode) {
    upstream transform(*zun_nn_factory::get());
    const auto lines = logged_lines(transform, concat_axis_outside, "node concat (CONCAT) refused: ",
                                    ZUN_NN_ERR_INVALID, true);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines.front().find("the transpose behind it cannot be moved to its inputs (status 5)"),
              std::string::npos)
        << lines.front();
}

// The dummy stands for tp followed by t: tp's output itself on its input,
// the composed permutation, and an output of tp's output shape read through
// tp's permutation ([1,4,8,8] -> [1,8,4,8]). The identity that moves no data
// counts, though the shapes differ.
TEST(ReduceTransposeUpstreamCallTest, DummyTransposeComposes) {
    zun_test_graph g = concat_behind_transpose();
    ASSERT_TRUE(g);
    upstream transform(*zun_nn_factory::get());
    const auto dummy = transform.create_dummy_transpose(*g["tp"], *g["t"]);
    ASSERT_NE(dummy, nullptr);
    EXPECT_EQ(dummy->name(), "tp_dummy");
    EXPECT_EQ(dummy->get_tensor(ZUN_NN_PORT_INPUT, 0), out0(g, "tp"));
    const zun_nn_tensor* out = dummy->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->name(), "tp_transposed");
    EXPECT_EQ(out->shape(), (zun_nn_tensor_shape{1, 8, 4, 8}));
    EXPECT_EQ(dynamic_cast<zun_nn_transpose_properties*>(dummy->properties())->permute_order(),
              (std::vector<int32_t>{0, 1, 2, 3}));
    EXPECT_EQ(transform.create_dummy_transpose(*g["y"], *g["t"]), nullptr);
    EXPECT_TRUE(transform.is_optimizable_lvl2(*g["concat"]));
    EXPECT_FALSE(transform.is_optimizable_lvl1(*g["concat"]));
}

TEST(ReduceTransposeUpstreamCallTest, ComposesAndFindsAxes) {
    upstream transform(*zun_nn_factory::get());
    std::vector<int32_t> out;
    EXPECT_EQ(transform.compute_perm(kToNchw, kToNhwc, out), ZUN_NN_SUCCESS);
    EXPECT_EQ(out, (std::vector<int32_t>{0, 1, 2, 3}));
    EXPECT_EQ(transform.compute_perm({0, 1}, {0, 0}, out), ZUN_NN_ERR_INVALID);
    zun_nn_tensor_shape perm = kToNhwc;
    EXPECT_EQ(transform.calculate_axis(perm, 1), 3);
    EXPECT_EQ(transform.calculate_axis(perm, 0), 0);
    EXPECT_EQ(transform.calculate_axis(perm, 5), -1);
}

}  // namespace
