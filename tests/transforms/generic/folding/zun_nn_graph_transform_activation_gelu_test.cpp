// The GELU fold: x / 1.4142135 -> ERF -> + 1 -> * x -> * 0.5 becomes one
// GELU node; chains that differ anywhere are left alone.

#include "transforms/generic/folding/zun_nn_graph_transform_activation_gelu.h"

#include <gtest/gtest.h>

#include <ostream>

#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/transforms/generic/folding/zun_test_fold_numbers.h"
#include "tests/transforms/generic/folding/zun_test_folding.h"
#include "tests/transforms/generic/zun_test_transform_rows.h"

namespace {

using zun_test_folding::builder;
using zun_test_movement::graph_builder;

// What a chain row changes in the plain chain.
struct chain {
    float divisor = 1.4142135f;
    float addend = 1.0f;
    float factor = 0.5f;
    zun_nn_tensor_shape constant_shape = {};
    zun_nn_op_type after_erf = ELEMENTWISE_ADD;
    bool constants_first = false;  // on input 0 of the addition and of M2
    bool divisor_first = false;    // kd on input 0 of the division: kd / x
    bool factor_y = false;         // M1's second factor comes from a second input y
};

// in(0) -> d(/ kd) -> erf -> a(+ ka) -> m1(* in) -> m2(* km2) -> out(9)
builder& add_chain(builder& b, const chain& c) {
    const int data = c.constants_first ? 1 : 0;
    const int operand = 1 - data;
    if (c.factor_y) {
        b.input("y", 12);
    }
    return b.input("in", 0)
        .output("out", 9)
        .constant("kd", 1, c.divisor, c.constant_shape)
        .constant("ka", 2, c.addend, c.constant_shape)
        .constant("km2", 3, c.factor, c.constant_shape)
        .op("d", 4, ELEMENTWISE_DIV)
        .op("erf", 5, ERF)
        .op("a", 6, c.after_erf)
        .op("m1", 7, ELEMENTWISE_MUL)
        .op("m2", 8, ELEMENTWISE_MUL)
        .edge("in", "d", c.divisor_first ? 1 : 0)
        .edge("kd", "d", c.divisor_first ? 0 : 1)
        .edge("d", "erf")
        .edge("erf", "a", data)
        .edge("ka", "a", operand)
        .edge("a", "m1", 0)
        .edge(c.factor_y ? "y" : "in", "m1", 1)
        .edge("m1", "m2", data)
        .edge("km2", "m2", operand)
        .edge("m2", "out");
}

zun_test_graph gelu_chain(const chain& c) {
    builder b;
    return add_chain(b, c).done();
}

zun_test_graph plain_chain() { return gelu_chain(chain()); }

// in -> GELU -> out
zun_test_graph folded() {
    return builder().input("in", 0).output("out", 9).replacement(GELU, "m2:0").edge("in", "").edge("", "out").done();
}

// x also feeds a RELU: that edge stays.
zun_test_graph chain_with_shared_x() {
    builder b;
    return add_chain(b, chain()).output("out2", 11).op("r", 10, RELU).edge("in", "r").edge("r", "out2").done();
}
zun_test_graph folded_with_shared_x() {
    return builder()
        .input("in", 0)
        .output("out", 9)
        .output("out2", 11)
        .op("r", 10, RELU)
        .replacement(GELU, "m2:0")
        .edge("in", "r")
        .edge("r", "out2")
        .edge("in", "")
        .edge("", "out")
        .done();
}

// The constant 1.0 also feeds an addition outside the chain: it stays for
// that one.
zun_test_graph chain_sharing_a_constant() {
    builder b;
    return add_chain(b, chain())
        .output("out2", 11)
        .op("other", 10, ELEMENTWISE_ADD)
        .edge("in", "other", 0)
        .edge("ka", "other", 1)
        .edge("other", "out2")
        .done();
}
zun_test_graph folded_sharing_a_constant() {
    return builder()
        .input("in", 0)
        .output("out", 9)
        .output("out2", 11)
        .constant("ka", 2, 1.0f)
        .op("other", 10, ELEMENTWISE_ADD)
        .replacement(GELU, "m2:0")
        .edge("in", "other", 0)
        .edge("ka", "other", 1)
        .edge("other", "out2")
        .edge("in", "")
        .edge("", "out")
        .done();
}

// The ERF also feeds the output directly.
zun_test_graph erf_with_two_consumers() {
    builder b;
    return add_chain(b, chain()).output("out2", 11).edge("erf", "out2").done();
}

zun_test_graph no_erf() { return builder().input("in", 0).output("out", 9).edge("in", "out").done(); }

class GeluFoldTest : public ::testing::TestWithParam<zun_test_transform_row> {};

TEST_P(GeluFoldTest, FoldsOnlyTheExactChain) { zun_test_check_row(GetParam()); }

// The plain chain with one difference.
template <typename T>
graph_builder chain_with(T chain::*field, T value) {
    return [field, value] {
        chain c;
        c.*field = value;
        return gelu_chain(c);
    };
}

const zun_test_transform_maker kGelu = zun_test_make_transform<zun_nn_graph_transform_activation_gelu>();

class GeluNumbersTest : public ::testing::TestWithParam<zun_test_fold_numbers::numbers_row> {};

TEST_P(GeluNumbersTest, KeepsWhatTheGraphComputes) {
    zun_nn_graph_transform_activation_gelu transform(*zun_nn_factory::get());
    zun_test_fold_numbers::expect_numbers_kept(transform, GetParam(), GELU);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, GeluFoldTest,
    ::testing::Values(zun_test_transform_row{"chain_becomes_gelu", kGelu, plain_chain, folded, ZUN_NN_SUCCESS, true},
                      zun_test_transform_row{"constants_on_input_0", kGelu, chain_with(&chain::constants_first, true),
                                             folded, ZUN_NN_SUCCESS, true},
                      zun_test_transform_row{"x_keeps_its_other_consumer", kGelu, chain_with_shared_x,
                                             folded_with_shared_x, ZUN_NN_SUCCESS, true},
                      zun_test_transform_row{"shared_constant_stays", kGelu, chain_sharing_a_constant,
                                             folded_sharing_a_constant, ZUN_NN_SUCCESS, true},
                      zun_test_transform_row{"divisor_2_is_no_gelu", kGelu, chain_with(&chain::divisor, 2.0f), nullptr,
                                             ZUN_NN_SUCCESS, false},
                      zun_test_transform_row{"addend_2_is_no_gelu", kGelu, chain_with(&chain::addend, 2.0f), nullptr,
                                             ZUN_NN_SUCCESS, false},
                      zun_test_transform_row{"factor_1_is_no_gelu", kGelu, chain_with(&chain::factor, 1.0f), nullptr,
                                             ZUN_NN_SUCCESS, false},
                      // Constants of shape [1] are not single values in the sense of the
                      // scalar test.
                      zun_test_transform_row{"rank_1_constants_stay", kGelu,
                                             chain_with(&chain::constant_shape, zun_nn_tensor_shape{1}), nullptr,
                                             ZUN_NN_SUCCESS, false},
                      zun_test_transform_row{"subtraction_after_erf_stays", kGelu,
                                             chain_with(&chain::after_erf, ELEMENTWISE_SUB), nullptr, ZUN_NN_SUCCESS,
                                             false},
                      zun_test_transform_row{"erf_with_two_consumers_ends_the_pass", kGelu, erf_with_two_consumers,
                                             nullptr, ZUN_NN_ERR_INVALID, false},
                      zun_test_transform_row{"no_erf", kGelu, no_erf, nullptr, ZUN_NN_SUCCESS, false}),
    zun_test_row_name());

// The numbers the graph computes stay the same: the exact chain becomes GELU,
// chains that compute something else stay as they are. x = 1.5 and y = -2
// in the first element: erf(1.5 / sqrt 2) = 0.8663856, so the chain with y
// gives 0.5 * -2 * 1.8663856 = -1.8663856 and GELU(1.5) = 1.3997892.
using zun_test_fold_numbers::numbers_row;

const zun_test_fold_numbers::feed kXY = {{"in", {{1, 4}, {1.5f, -1.0f, 0.5f, 2.0f}}},
                                         {"y", {{1, 4}, {-2.0f, 3.0f, 1.0f, 0.5f}}}};

// erf(-1 / sqrt 2) = -0.6826895, erf(0.5 / sqrt 2) = 0.3829249,
// erf(2 / sqrt 2) = 0.9544997; with the divisor first, erf(sqrt 2 / 1.5) =
// 0.8175775, erf(sqrt 2 / -1) = -0.9544997, erf(sqrt 2 / 0.5) = 0.9999367
// and erf(sqrt 2 / 2) = 0.6826895.
INSTANTIATE_TEST_SUITE_P(
    Rows, GeluNumbersTest,
    ::testing::Values(numbers_row{"chain_is_gelu", plain_chain, kXY,
                                  {1.3997892f, -0.1586552f, 0.3457312f, 1.9544997f}, true},
                      numbers_row{"factor_y_is_no_gelu", chain_with(&chain::factor_y, true), kXY,
                                  {-1.8663856f, 0.4759657f, 0.6914625f, 0.4886249f}, false},
                      numbers_row{"divisor_on_input_0_is_no_gelu", chain_with(&chain::divisor_first, true), kXY,
                                  {1.3631832f, -0.0227501f, 0.4999842f, 1.6826895f}, false}),
    zun_test_row_name());

// Two chains: the one listed first ends the pass with 5 before the second is
// looked at, and a chain folded before a failure stays folded.
TEST(GeluFoldCallTest, FailureKeepsEarlierFolds) {
    builder b;
    add_chain(b, chain());
    zun_test_graph g = b.input("in2", 20)
                           .output("out2", 29)
                           .op("erf2", 25, ERF)
                           .op("r", 26, RELU)
                           .edge("in2", "erf2")
                           .edge("erf2", "r")
                           .edge("r", "out2")
                           .done();
    ASSERT_TRUE(g);
    zun_nn_graph_transform_activation_gelu transform(*zun_nn_factory::get());
    bool changed = false;
    // erf2's producer is no division and its child has no constant: 5.
    EXPECT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(changed);
    EXPECT_EQ(g.graph->get_node_count(OP_NODE, GELU), 1u);
    EXPECT_EQ(g.graph->get_node_count(OP_NODE, ERF), 1u);
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

}  // namespace
