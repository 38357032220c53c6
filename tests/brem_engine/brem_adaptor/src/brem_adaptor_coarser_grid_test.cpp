// Small networks whose graph stages hold a value on another grid than the
// host's arithmetic for a while: sums whose operands meet on one agreed
// grid, means of values on a coarse grid onto a finer one (held finer than
// their input's grid), a quotient held on a finer grid than its output's,
// and per-channel 16-bit constants added after a clip or subtracted after a
// strided slice. Through the C API each compiles to a
// model binary that reads back cleanly, and the numeric check passes on
// twenty random inputs.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_correction_networks.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_network_rows.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_random_layers.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"
#include "tests/common/zun_test_graph_evaluator.h"
#include "tests/common/zun_test_numeric_oracle.h"

namespace {

using brem_test::dims_t;
using brem_test::host_op;
using brem_test::host_tensor;
using brem_test::rows::activation;
using brem_test::rows::network_row;
using evaluator = zun_test_graph_evaluator;
using oracle = zun_test_numeric_oracle;

constexpr int32_t kInt8 = BREM_ADAPTOR_DATATYPE_INT_8;
constexpr int32_t kUint8 = BREM_ADAPTOR_DATATYPE_UINT_8;
constexpr int32_t kInt16 = BREM_ADAPTOR_DATATYPE_INT_16;

// x INT16 on `x_step` + y INT16 on `y_step` -> s INT16 on `s_step`, all of
// `dims`.
std::vector<host_op> sum16(dims_t dims, float x_step, float y_step, float s_step) {
    const host_tensor x = activation(1, "x", kInt16, dims, x_step);
    const host_tensor y = activation(2, "y", kInt16, dims, y_step);
    const host_tensor s = activation(3, "s", kInt16, dims, s_step);
    return {brem_test::graph_input(x), brem_test::graph_input(y),
            host_op(BREM_ADAPTOR_OP_ADD, "add").input(x).input(y).output(s), brem_test::graph_output(s)};
}

// x UINT8 [1, 7, 7, 32] on 0.147851 (zero point 124) -> 3 x 3 average pool,
// stride 3, padding 0, 0 on the height and 1, 1 on the width, padding not
// counted, ceil mode -> p [1, 3, 3, 32] on x's grid -> + c, a UINT8
// constant on 0.0255719 (zero point 124) holding 124 + (i mod 16) - 8 at
// element i -> s UINT8 on 0.00743192 (zero point 128).
std::vector<host_op> ceil_pool_sum8() {
    const host_tensor x = activation(1, "x", kUint8, {1, 7, 7, 32}, 0.147851f, -124);
    const host_tensor p = activation(2, "p", kUint8, {1, 3, 3, 32}, 0.147851f, -124);
    host_tensor c = activation(3, "c", kUint8, {1, 3, 3, 32}, 0.0255719f, -124);
    std::vector<uint8_t> values(3 * 3 * 32);
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<uint8_t>(124 + static_cast<int>(i % 16) - 8);
    c.constant(values);
    const host_tensor s = activation(4, "s", kUint8, {1, 3, 3, 32}, 0.00743192f, -128);
    host_op pool(BREM_ADAPTOR_OP_AVG_POOL, "pool");
    pool.input(x).output(p);
    pool.property(brem_test::int_property(0, {3, 3}))
        .property(brem_test::int_property(1, {3, 3}))
        .property(brem_test::int_property(2, {0, 0, 1, 1}))
        .property({3, brem_test::property_value(BREM_ADAPTOR_DATATYPE_BOOL_8, {0})})
        .property({4, brem_test::property_value(BREM_ADAPTOR_DATATYPE_BOOL_8, {1})});
    return {brem_test::graph_input(x), pool, host_op(BREM_ADAPTOR_OP_ADD, "add").input(p).input(c).output(s),
            brem_test::graph_output(s)};
}

// x of `type` and `dims` on `x_step` -> mean over `axis` (kept or not) ->
// m on `m_step` of `m_dims`.
std::vector<host_op> mean(int32_t type, dims_t dims, float x_step, int32_t axis, bool keep, dims_t m_dims,
                          float m_step) {
    const host_tensor x = activation(1, "x", type, dims, x_step);
    const host_tensor m = activation(2, "m", type, m_dims, m_step);
    host_op op = brem_test::unary(BREM_ADAPTOR_OP_REDUCE_0, "mean", x, m);
    op.property(brem_test::int_property(0, {axis})).property(brem_test::int_property(1, {keep ? 1 : 0}));
    return {brem_test::graph_input(x), op, brem_test::graph_output(m)};
}

// x INT8 [1, 4, 5, 3] on 0.0118171 (zero point 2) -> q = x / x on 0.0260882
// (zero point 16) -> y = x / q on x's grid.
std::vector<host_op> quotients() {
    const host_tensor x = activation(1, "x", kInt8, {1, 4, 5, 3}, 0.0118171f, -2);
    const host_tensor q = activation(2, "q", kInt8, {1, 4, 5, 3}, 0.0260882f, -16);
    const host_tensor y = activation(3, "y", kInt8, {1, 4, 5, 3}, 0.0118171f, -2);
    return {brem_test::graph_input(x), host_op(BREM_ADAPTOR_OP_DIVIDE, "ratio").input(x).input(x).output(q),
            host_op(BREM_ADAPTOR_OP_DIVIDE, "divide").input(x).input(q).output(y), brem_test::graph_output(y)};
}

// A per-channel INT16 constant of 8 channels: 1000 (c - 4) + 17 steps of
// 0.0001 (c + 1) on channel c.
host_tensor channel_constant(uint32_t id) {
    host_tensor k(id, "k", kInt16, {8});
    std::vector<int16_t> values;
    std::vector<float> steps;
    for (int c = 0; c < 8; ++c) {
        values.push_back(static_cast<int16_t>(1000 * (c - 4) + 17));
        steps.push_back(0.0001f * static_cast<float>(c + 1));
    }
    k.constant(values).per_channel(0, brem_test::corrections::scales(steps, 16));
    return k;
}

// x INT16 [1, 6, 6, 8] on 0.0007 -> CLIP to [-0.05, 0.06] -> c on x's grid
// -> + k (see channel_constant()) -> s on 0.0011.
std::vector<host_op> clip_channel_sum() {
    const host_tensor x = activation(1, "x", kInt16, {1, 6, 6, 8}, 0.0007f);
    const host_tensor c = activation(2, "c", kInt16, {1, 6, 6, 8}, 0.0007f);
    const host_tensor s = activation(4, "s", kInt16, {1, 6, 6, 8}, 0.0011f);
    host_op clip = brem_test::unary(BREM_ADAPTOR_OP_CLIP, "clip", x, c);
    clip.property(brem_test::float_property(0, {-0.05f})).property(brem_test::float_property(1, {0.06f}));
    return {brem_test::graph_input(x), clip,
            host_op(BREM_ADAPTOR_OP_ADD, "add").input(c).input(channel_constant(3)).output(s),
            brem_test::graph_output(s)};
}

// x INT16 [1, 9, 9, 8] on 0.0007 -> strided slice of rows and columns 1, 3,
// 5, 7 -> t [1, 4, 4, 8] on x's grid -> - k (see channel_constant()) -> s
// on 0.0011.
std::vector<host_op> slice_channel_difference() {
    const host_tensor x = activation(1, "x", kInt16, {1, 9, 9, 8}, 0.0007f);
    const host_tensor t = activation(2, "t", kInt16, {1, 4, 4, 8}, 0.0007f);
    const host_tensor s = activation(4, "s", kInt16, {1, 4, 4, 8}, 0.0011f);
    host_op slice = brem_test::unary(BREM_ADAPTOR_OP_STRIDED_SLICE, "slice", x, t);
    slice.property(brem_test::int_property(0, {0, 1, 1, 1, 9, 2, 1, 9, 2, 0, 8, 1}));
    return {brem_test::graph_input(x), slice,
            host_op(BREM_ADAPTOR_OP_SUBTRACT, "subtract").input(t).input(channel_constant(3)).output(s),
            brem_test::graph_output(s)};
}

// x INT8 [1, 4, 4, 8] on 0.05 -> 1 x 1 convolution to 8 channels -> c on
// 0.05 -> + k, an INT8 constant [1, 4, 4, 8] on 0.01 holding (37 i mod
// 201) - 100 at element i -> s on 0.05. The operands agree on c's grid,
// which is s's own with c on it, so it stays 8-bit and the stages store k
// again on 0.05; the sum stored on s is then the host's (c / 0.05 whole,
// round(c / 0.05 + k / 0.05) = c / 0.05 + round(k / 0.05)). On an s finer
// than k's move, half of 0.05, the operands would meet on 16 bits, finer
// than k.
std::vector<host_op> conv_constant_sum() {
    brem_test::random_layers layers(3);
    const host_tensor x = layers.activation("x", {1, 4, 4, 8}, 0.05f);
    layers.ops().push_back(brem_test::graph_input(x));
    const host_tensor c = layers.conv("conv", x, 8, 1, 1, 0.05f, 0);
    host_tensor k = activation(100, "k", kInt8, {1, 4, 4, 8}, 0.01f);
    std::vector<int8_t> values(4 * 4 * 8);
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int8_t>(static_cast<int>(37 * i % 201) - 100);
    k.constant(values);
    const host_tensor s = activation(101, "s", kInt8, {1, 4, 4, 8}, 0.05f);
    layers.ops().push_back(host_op(BREM_ADAPTOR_OP_ADD, "add").input(c).input(k).output(s));
    layers.ops().push_back(brem_test::graph_output(s));
    return layers.ops();
}

// x INT16 [1, 4, 4, 16] on 0.0459 + k, a per-channel INT8 constant [1, 1,
// 1, 16] (channel c on 0.004 (c + 1), holding (53 c mod 201) - 100) -> s
// INT16 on 0.00609.
std::vector<host_op> channel_constant_sum16() {
    const host_tensor x = activation(1, "x", kInt16, {1, 4, 4, 16}, 0.0459f);
    host_tensor k(2, "k", kInt8, {1, 1, 1, 16});
    std::vector<int8_t> values;
    std::vector<float> steps;
    for (int c = 0; c < 16; ++c) {
        values.push_back(static_cast<int8_t>(53 * c % 201 - 100));
        steps.push_back(0.004f * static_cast<float>(c + 1));
    }
    k.constant(values).per_channel(3, brem_test::corrections::scales(steps, 8));
    const host_tensor s = activation(3, "s", kInt16, {1, 4, 4, 16}, 0.00609f);
    return {brem_test::graph_input(x), host_op(BREM_ADAPTOR_OP_ADD, "add").input(x).input(k).output(s),
            brem_test::graph_output(s)};
}

class CoarserGridTest : public brem_test::rows::network_rows_test {};

TEST_P(CoarserGridTest, CompilesAndReadsBack) { expect_row_compiles(); }

TEST_P(CoarserGridTest, KeepsItsNumbersOnTwentyInputs) { expect_row_numbers_hold(); }

INSTANTIATE_TEST_SUITE_P(
    Networks, CoarserGridTest,
    ::testing::Values(network_row{"Sum16Vector",
                                  [] {
                                      return sum16({1, 1, 1, 8}, 0.0260702f, 0.00587031f, 0.00120181f);
                                  }},
                      network_row{"Sum16Map",
                                  [] {
                                      return sum16({1, 4, 4, 32}, 0.0302175f, 0.0043518f, 0.0016882f);
                                  }},
                      network_row{"CeilPoolSum8", ceil_pool_sum8},
                      network_row{"Mean16Kept",
                                  [] {
                                      return mean(kInt16, {1, 8, 9, 3}, 0.0609441f, 2, true, {1, 8, 1, 3}, 0.00720216f);
                                  }},
                      network_row{"Mean16Dropped",
                                  [] {
                                      return mean(kInt16, {1, 2, 9, 2}, 0.0639766f, 1, false, {1, 9, 2}, 0.00393086f);
                                  }},
                      network_row{"Mean8",
                                  [] {
                                      return mean(kInt8, {1, 3, 3, 6}, 0.16f, 3, true, {1, 3, 3, 1}, 0.0093f);
                                  }},
                      network_row{"Quotients", quotients}, network_row{"ClipChannelSum", clip_channel_sum},
                      network_row{"SliceChannelDifference", slice_channel_difference},
                      network_row{"ConvConstantSum", conv_constant_sum},
                      network_row{"ChannelConstantSum16", channel_constant_sum16}),
    brem_test::rows::row_name);

// ---- Values worked by hand.

class CoarserGridValuesTest : public brem_test::rows::staged_network_test {
protected:
    // Output `name` of the graph as generated and after the stages on
    // `inputs`, in steps of `step`.
    void outputs_in_steps(const evaluator::tensor_values& inputs, const std::string& name, double step,
                          std::vector<double>& before, std::vector<double>& after) {
        for (auto [g, out] : {std::make_pair(mGenerated.get(), &before), std::make_pair(graph(), &after)}) {
            evaluator::result r;
            ASSERT_EQ(evaluator::evaluate(*g, inputs, r), "");
            ASSERT_EQ(r.outputs.count(name), 1u);
            for (double v : r.outputs[name]) out->push_back(std::round(v / step));
        }
    }
};

// x + y, INT16 on 0.0260702 and 0.00587031 into 0.00120181: the operands
// agree on x's grid (the union of their ranges is x's), so y is requantized
// onto 0.0260702 and x is not. Per element (x, y in steps of their grids;
// s in output steps):
//   x 0, y -21 = -0.1232765: host -0.1232765 / 0.00120181 = -102.58 ->
//     -103; y on x's grid -4.729 -> -5 = -0.130351, / 0.00120181 = -108.46
//     -> -108.
//   x 0, y 7 = 0.0410922: host 34.19 -> 34; y -> 1.576 -> 2 = 0.0521404,
//     43.38 -> 43.
//   x 10 = 0.260702, y -21: host 0.1374255 / 0.00120181 = 114.35 -> 114;
//     staged 0.130351 -> 108.46 -> 108.
//   x 0, y 0: 0 and 0.
// Up to 9 output steps, within the check's slack of half x's step:
// 0.0130351 = 10.85 output steps, plus the 2 an output may move.
TEST_F(CoarserGridValuesTest, SixteenBitSumOnTheAgreedGrid) {
    ASSERT_NO_FATAL_FAILURE(stage(sum16({1, 1, 1, 4}, 0.0260702f, 0.00587031f, 0.00120181f)));
    const double x = 0.0260702, y = 0.00587031;
    std::vector<double> before, after;
    ASSERT_NO_FATAL_FAILURE(outputs_in_steps({{"x", {0.0, 0.0, 10 * x, 0.0}}, {"y", {-21 * y, 7 * y, -21 * y, 0.0}}},
                                             "s", 0.00120181, before, after));
    EXPECT_EQ(before, (std::vector<double>{-103, 34, 114, 0}));
    EXPECT_EQ(after, (std::vector<double>{-108, 43, 108, 0}));
    evaluator::result generated_steps;
    zun_nn_node_list nodes;
    graph()->get_all_nodes(nodes);
    const auto add =
        std::find_if(nodes.begin(), nodes.end(), [](const zun_nn_node* n) { return n->name() == "add_supernode"; });
    ASSERT_NE(add, nodes.end());
    EXPECT_NEAR(oracle::grid_slack(**add, {{"x", 0.0260702}, {"y", 0.00587031}, {"s", 0.00120181}}), 0.5 * x, 1e-8);
}

// c + k -> s (see conv_constant_sum()): the stages store k (on 0.01) again
// on c's grid, 0.05, which is s's, so the check lets s lie from the host's
// sum by half of 0.05 (0.5 of its steps) for k, plus a step for its own
// rounding (the host's and the stage's half steps either way): 1.5 steps,
// where none arise (the sum on s's own grid is exact). An output 2.5 steps
// off, one beyond, is named (the full output share of 2 plus 0.5 let it
// pass).
TEST_F(CoarserGridValuesTest, AConstantStoredOnTheAgreedGridIsBoundedByItsParts) {
    ASSERT_NO_FATAL_FAILURE(stage(conv_constant_sum()));
    evaluator::result before, stagewise;
    ASSERT_EQ(oracle::evaluate_stagewise(*mGenerated, *graph(), 1, before, stagewise), "");
    EXPECT_EQ(oracle::compare_stages(before, stagewise), "");
    ASSERT_EQ(before.outputs.size(), 1u);
    const std::string& node = before.outputs.begin()->first;
    const evaluator::values& was = before.outputs.begin()->second;
    const size_t inside = static_cast<size_t>(
        std::find_if(was.begin(), was.end(), [](double v) { return std::fabs(v) < 1.0; }) - was.begin());
    ASSERT_LT(inside, was.size());
    stagewise.outputs.at(node)[inside] = was[inside] + 2.5 * 0.05;
    const std::string report = oracle::compare_stages(before, stagewise);
    EXPECT_EQ(report.rfind("the graph stages move output " + node + " by up to 2.5 steps of 0.05 (1.5 allowed)", 0),
              0u)
        << report;
}

// The ceil-mode pool of an all-equal x (stored 124 + k, k steps of
// 0.147851) is k x 0.147851 on x's grid before and after the stages. The
// operands agree on the union of their ranges, the pool's: -124 x 0.147851
// .. 131 x 0.147851. That 8-bit grid is not s's (0.00743192), so the sum
// would move there (c re-stored on 0.147851 moves by up to 9.95 output
// steps): the grid is 16-bit, 255 x 0.147851 / 65535 = 0.147851 / 257,
// offset -124 x 257 (0 on the grid), and c (stored 124 + (i mod 16) - 8 at
// element i, steps of 0.0255719) is stored again there. With k = 0, per
// element i (s in steps of 0.00743192):
//   i 0: c -8 = -0.2045752; host -27.527 -> -28; on 0.147851 / 257
//     -355.60 -> -356 = -0.204805, -27.558 -> -28.
//   i 3: c -5 = -0.1278595; host -17.204 -> -17; -222.25 -> -222 =
//     -0.127716, -17.185 -> -17.
//   i 8: c 0: 0 and 0.
//   i 11: c 3 = 0.0767157; host 10.322 -> 10; 133.35 -> 133 = 0.0765150,
//     10.295 -> 10.
// The host's values on every element worked.
TEST_F(CoarserGridValuesTest, EightBitSumOfACeilModePoolAndAConstant) {
    ASSERT_NO_FATAL_FAILURE(stage(ceil_pool_sum8()));
    std::vector<double> before, after;
    ASSERT_NO_FATAL_FAILURE(
        outputs_in_steps({{"x", evaluator::values(7 * 7 * 32, 0.0)}}, "s", 0.00743192, before, after));
    ASSERT_EQ(before.size(), 288u);
    for (size_t i : {0u, 3u, 8u, 11u}) {
        const double expected_before[] = {-28, 0, 0, -17, 0, 0, 0, 0, 0, 0, 0, 10};
        const double expected_after[] = {-28, 0, 0, -17, 0, 0, 0, 0, 0, 0, 0, 10};
        EXPECT_EQ(before[i], expected_before[i]) << i;
        EXPECT_EQ(after[i], expected_after[i]) << i;
    }
}

// The mean over axis 1 of x [1, 2, 9, 2] (INT16 on 0.0639766) into
// 0.00393086 is a mean of two values: on x's grid where their sum is even in
// steps, else exactly half way between two of its points. The stages keep
// the mean in 32 bits on 2^-12 (x's step rounded up to 2^-4, with 8 guard
// bits; two values of up to 2096 stay far inside 32 bits), where such a
// half step is held, and requantize it onto the output's grid: every mean
// within a step of the host's, ties on x's grid included. On seed 1, 14 of
// the 18 sums are odd. Element 0: -21 + 10 = -11 steps, mean -5.5: the host
// -5.5 x 0.0639766 / 0.00393086 = -89.51 -> -90; the stages hold -21 and
// 10 steps as -5503 and 2620 on 2^-12 (-5502.96 and 2620.48), their mean
// -1441.5 as -1441 or -1442, which read -89.50 or -89.56 output steps: -89
// or -90.
TEST_F(CoarserGridValuesTest, TwoValueMeansKeepTheirHalfStepsOfTheInputGrid) {
    ASSERT_NO_FATAL_FAILURE(stage(mean(kInt16, {1, 2, 9, 2}, 0.0639766f, 1, false, {1, 9, 2}, 0.00393086f)));
    const evaluator::tensor_values inputs = oracle::inputs(*mGenerated, 1);
    const evaluator::values& x = inputs.at("x");
    ASSERT_EQ(x.size(), 36u);
    std::vector<double> before, after;
    ASSERT_NO_FATAL_FAILURE(outputs_in_steps(inputs, "m", 0.00393086, before, after));
    ASSERT_EQ(after.size(), 18u);
    EXPECT_EQ(before[0], -90.0);
    int ties = 0;
    for (size_t j = 0; j < 18; ++j) {
        const double sum = std::round(x[j] / 0.0639766) + std::round(x[18 + j] / 0.0639766);
        ties += std::fmod(std::fabs(sum), 2.0) == 1.0 ? 1 : 0;
        EXPECT_LE(std::fabs(after[j] - before[j]), 1.0) << j;
    }
    EXPECT_EQ(ties, 14);
    evaluator::result host, stagewise;
    ASSERT_EQ(oracle::evaluate_stagewise(*mGenerated, *graph(), 1, host, stagewise), "");
    ASSERT_EQ(host.outputs.size(), 1u);
    const evaluator::values& was = host.outputs.begin()->second;
    const evaluator::values& now = stagewise.outputs.at(host.outputs.begin()->first);
    ASSERT_EQ(now.size(), 18u);
    for (size_t j = 0; j < 18; ++j) {
        EXPECT_LE(std::fabs(std::round((now[j] - was[j]) / 0.00393086)), 1.0) << j;
    }
}

}  // namespace
