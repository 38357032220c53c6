// Sums and differences whose graph stages requantize one operand onto the
// grid both operands agree on, a coarser grid than that operand's own, where
// the operand repeats one value over many elements: a per-channel constant
// (stored again on the agreed grid, one rounding per channel), or a layer
// behind a ReLU (its output where the ReLU gives 0 is its bias, one value
// per channel). Each repeated value misses the host's by one fixed amount,
// so the outputs lean one way on average while every element stays within
// half a step of the coarser grid. Through the C API each network compiles
// to a model binary that reads back cleanly, and the numeric check passes on
// twenty random inputs; the hand-worked rows show where the lean comes from.

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_network_rows.h"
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
constexpr int32_t kInt16 = BREM_ADAPTOR_DATATYPE_INT_16;
constexpr int32_t kInt32 = BREM_ADAPTOR_DATATYPE_INT_32;

constexpr float kXStep = 0.157178f;
constexpr float kDStep = 0.0570413f;
constexpr float kSumStep = 0.0249709f;
constexpr float kDifferenceInputStep = 0.00932f;
constexpr float kDifferenceStep = 0.00249f;

// x [1, 64, 64, 3] INT8 on 0.157178 (zero point 7) -> RELU -> r on
// 0.0523419 (zero point -20) -> 1x1 DEPTHWISE_CONV2D, INT8 weights 97, 113,
// 71 on 0.012642, 0.013606, 0.018657 per channel, INT32 biases 345, 80, -117
// on 0.0523419 times those -> d on 0.0570413 (zero point 8) -> s = x + d on
// 0.0249709 (zero point 6); with `second_add`, t = s + d on s's grid too.
// The biases put d, where r is 0, on 4, 1 and -2 of its steps: 345 x
// 0.0523419 x 0.012642 = 0.228289 = 4.002 steps, 80 x 0.000712164 =
// 0.0569731 = 0.999, -117 x 0.000976545 = -0.114256 = -2.003.
std::vector<host_op> relu_depthwise_sum(bool second_add) {
    const dims_t dims{1, 64, 64, 3};
    const host_tensor x = activation(1, "x", kInt8, dims, kXStep, -7);
    const host_tensor r = activation(2, "r", kInt8, dims, 0.0523419f, 20);
    std::vector<BremAdaptor_ScaleOffset_t> weight_steps, bias_steps;
    for (float s : {0.012642f, 0.013606f, 0.018657f}) {
        weight_steps.push_back({s, 0, 8});
        bias_steps.push_back({0.0523419f * s, 0, 32});
    }
    host_tensor w(3, "w", kInt8, {1, 1, 1, 3});
    w.constant(std::vector<int8_t>{97, 113, 71}).per_channel(3, weight_steps);
    host_tensor b(4, "b", kInt32, {3});
    b.constant(std::vector<int32_t>{345, 80, -117}).per_channel(0, bias_steps);
    const host_tensor d = activation(5, "d", kInt8, dims, kDStep, -8);
    const host_tensor s = activation(6, "s", kInt8, dims, kSumStep, -6);
    host_op depthwise(BREM_ADAPTOR_OP_DEPTHWISE_CONV2D, "depthwise");
    depthwise.input(r).input(w).input(b).output(d);
    depthwise.property(brem_test::int_property(0, {1, 1}))
        .property(brem_test::int_property(1, {0, 0, 0, 0}))
        .property(brem_test::int_property(3, {1, 1}));
    std::vector<host_op> ops{brem_test::graph_input(x), brem_test::unary(BREM_ADAPTOR_OP_RELU, "relu", x, r),
                             depthwise, host_op(BREM_ADAPTOR_OP_ADD, "add").input(x).input(d).output(s)};
    if (!second_add) {
        ops.push_back(brem_test::graph_output(s));
        return ops;
    }
    const host_tensor t = activation(7, "t", kInt8, dims, kSumStep, -6);
    ops.push_back(host_op(BREM_ADAPTOR_OP_ADD, "add_again").input(s).input(d).output(t));
    ops.push_back(brem_test::graph_output(t));
    return ops;
}

// The stored values of k: ((7919 c) mod 20001) - 10000 on channel c.
int16_t channel_value(int c) { return static_cast<int16_t>(((c * 7919) % 20001) - 10000); }

// k, a per-channel INT16 constant [32] (see channel_value(), steps 0.00011
// (c mod 7 + 1)), minus x [1, 16, 16, 32] INT16 on 0.00932 -> s INT16 on
// 0.00249.
std::vector<host_op> channel_difference() {
    const dims_t dims{1, 16, 16, 32};
    const host_tensor x = activation(1, "x", kInt16, dims, kDifferenceInputStep);
    host_tensor k(2, "k", kInt16, {32});
    std::vector<int16_t> values;
    std::vector<BremAdaptor_ScaleOffset_t> steps;
    for (int c = 0; c < 32; ++c) {
        values.push_back(channel_value(c));
        steps.push_back({0.00011f * static_cast<float>(c % 7 + 1), 0, 16});
    }
    k.constant(values).per_channel(0, steps);
    const host_tensor s = activation(3, "s", kInt16, dims, kDifferenceStep);
    return {brem_test::graph_input(x), host_op(BREM_ADAPTOR_OP_SUBTRACT, "subtract").input(k).input(x).output(s),
            brem_test::graph_output(s)};
}

class RequantLeanTest : public brem_test::rows::network_rows_test {};

TEST_P(RequantLeanTest, CompilesAndReadsBack) { expect_row_compiles(); }

TEST_P(RequantLeanTest, KeepsItsNumbersOnTwentyInputs) { expect_row_numbers_hold(); }

INSTANTIATE_TEST_SUITE_P(Networks, RequantLeanTest,
                         ::testing::Values(network_row{"DepthwiseSum", [] { return relu_depthwise_sum(false); }},
                                           network_row{"ChannelDifference", channel_difference}),
                         brem_test::rows::row_name);

class RequantLeanTwoSumsTest : public brem_test::networks::refusal_test {};

// Behind the second sum every tensor keeps its numbers stage by stage, but
// d's lean onto x's grid enters t twice, and the whole network's t moves up
// to 4 steps where 2 and its grid slack (3.14) are allowed: still open, the
// agreed grid's rounding being the library's. A fault stage by stage, or a
// finding of another kind, fails the row.
TEST_F(RequantLeanTwoSumsTest, HoldsStageByStageOnTwentyInputs) {
    expect_compiles(relu_depthwise_sum(true));
    for (uint32_t seed = 1; seed <= 20; ++seed) {
        release(mGraph);
        mGraph = nullptr;
        ASSERT_EQ(BremAdaptor_init(graph_name().c_str(), &mGraph), brem_test::networks::kOk);
        const std::string report = oracle(relu_depthwise_sum(true), seed);
        EXPECT_TRUE(brem_test::rows::stagewise_holds(report, "t")) << "seed " << seed << ": " << report;
    }
}

// ---- Where the lean comes from, worked by hand.

class RequantLeanValuesTest : public brem_test::rows::staged_network_test {
protected:
    // Output `name` of the graph as generated and after the stages with x =
    // 0 everywhere, channel by channel (the first `channels` elements: the
    // same on every position), in steps of `step`.
    void channels_at_zero(const std::string& name, size_t channels, double step, std::vector<double>& before,
                          std::vector<double>& after) {
        for (auto [g, out] : {std::make_pair(mGenerated.get(), &before), std::make_pair(graph(), &after)}) {
            evaluator::result r;
            ASSERT_EQ(evaluate_on_inputs(*g, {0.0}, r), "");
            ASSERT_EQ(r.outputs.count(name), 1u);
            const evaluator::values& v = r.outputs[name];
            ASSERT_GE(v.size(), channels);
            for (size_t i = 0; i < v.size(); ++i) {
                ASSERT_DOUBLE_EQ(v[i], v[i % channels]) << name << " element " << i;
            }
            for (size_t c = 0; c < channels; ++c) out->push_back(std::round(v[c] / step));
        }
    }
    // The mean signed difference of every tensor after the stages over
    // seeds 1 .. `seeds`, in its steps, as the numeric check measures it
    // stage by stage; keyed by name and producer ("d by node").
    std::map<std::string, double> mean_leans(uint32_t seeds) {
        std::map<std::string, double> sums;
        for (uint32_t seed = 1; seed <= seeds; ++seed) {
            evaluator::result before, stagewise;
            EXPECT_EQ(oracle::evaluate_stagewise(*mGenerated, *graph(), seed, before, stagewise), "");
            for (const oracle::drift& d : oracle::drifts(before, stagewise)) {
                sums[d.tensor + " by " + d.producer] += d.mean / static_cast<double>(seeds);
            }
        }
        return sums;
    }
};

// x = 0: r = 0 and d is its bias, 4, 1 and -2 steps of 0.0570413 (0.228165,
// 0.0570413, -0.114083) on every position of channels 0, 1, 2. The ADD's
// operands agree on x's grid (the union of x's range, -135 .. 120 steps of
// 0.157178, and d's, -136 .. 119 steps of 0.0570413, is x's), so the stages
// requantize d onto 0.157178: 1.452 -> 1, 0.363 -> 0, -0.726 -> -1, that is
// 0.157178, 0, -0.157178, each below the host's d. In steps of 0.0249709:
//   host s = d: 9.137 -> 9, 2.284 -> 2, -4.569 -> -5;
//   staged: 6.295 -> 6, 0, -6.295 -> -6.
// Every position of a channel misses by the same -3, -2, -1 steps: where
// the ReLU gives 0 each channel leans one way.
// On random x (136 of the 256 values drawn are <= 0, and 73 at least 49
// steps, 7.70, where r saturates at 147 steps, 7.694, and d at its top, 119
// steps = 6.788 = 43.186 steps of 0.157178 -> 43) the copy of d on x's grid
// misses the host's d, in steps of 0.157178, by -0.452, -0.363, -0.274 (a
// mean of -0.363) on 53% of the positions and -0.186 on 28.5%, and either
// way on the rest: a lean of -0.363 x 0.53 - 0.186 x 0.285 = -0.245 steps.
// The sum leans with it, beyond the 0.125 steps that roundings either way
// give.
TEST_F(RequantLeanValuesTest, BiasBehindAReluRequantizedOntoTheSumsGrid) {
    ASSERT_NO_FATAL_FAILURE(stage(relu_depthwise_sum(false)));
    std::vector<double> before, after;
    ASSERT_NO_FATAL_FAILURE(channels_at_zero("s", 3, kSumStep, before, after));
    EXPECT_EQ(before, (std::vector<double>{9, 2, -5}));
    EXPECT_EQ(after, (std::vector<double>{6, 0, -6}));
    std::map<std::string, double> leans = mean_leans(5);
    EXPECT_NEAR(leans["d by super_add_add_supernoderequant_before"], -0.245, 0.03);
    EXPECT_LT(leans["s by add_supernode"], -0.125);
}

// The second ADD's operands agree on d's grid (the union of s's range,
// -128 .. 127 steps of 0.0249709 from zero point 6, and d's is d's), so the
// stages requantize s onto 0.0570413 and leave d. With x = 0, in steps of
// 0.0249709:
//   host t = s + d: 9 + 9.137 = 18.137 -> 18; 2 + 2.284 -> 4; -5 - 4.569 =
//     -9.569 -> -10;
//   staged: s = 6 steps = 0.149825 -> 2.627 -> 3 of 0.0570413 = 0.171124,
//     + 0.228165 = 15.990 -> 16; 0 + 2.284 -> 2; -0.171124 - 0.114083 =
//     -11.422 -> -11.
// The first sum's lean is carried on: -2, -2, -1 steps.
TEST_F(RequantLeanValuesTest, SecondSumCarriesTheLean) {
    ASSERT_NO_FATAL_FAILURE(stage(relu_depthwise_sum(true)));
    std::vector<double> before, after;
    ASSERT_NO_FATAL_FAILURE(channels_at_zero("t", 3, kSumStep, before, after));
    EXPECT_EQ(before, (std::vector<double>{18, 4, -10}));
    EXPECT_EQ(after, (std::vector<double>{16, 2, -11}));
}

// x = 0: s = k. The operands agree on x's grid (the union of the ranges is
// x's, +-32768 steps of 0.00932), so the stages store k again on 0.00932,
// one rounding per channel. Channel 1: k = -2081 x 0.00022 = -0.457820;
// host -183.863 -> -184 steps of 0.00249; on 0.00932 -49.122 -> -49 =
// -0.45668, -183.406 -> -183. Channel 5: (39595 mod 20001) - 10000 = 9594
// on 0.00066 = 6.33204; host 2542.99 -> 2543; on 0.00932 679.40 -> 679 =
// 6.32828, 2541.48 -> 2541. Over the 32 channels (each worked the same way)
// the staged values miss the host's by
//   0, 1, 1, -1, 1, -2, -2, 0, 0, 0, 1, -1, 0, 1, -1, -1,
//   0, 0, -2, 0, 1, -1, -1, -1, -1, -1, 2, -1, -1, 2, 1, -2
// steps: a mean of -8 / 32 = -0.25. On random x the output's own rounding
// falls either way, and the lean is what k loses on the coarser grid: the
// mean over the channels of (k on 0.00932 - k) / 0.00249 = -0.196 steps,
// beyond the 0.125 + 4 x sqrt(1 / 8192) = 0.169 a rounding either way
// gives, within the 0.00466 / 0.00249 = 1.87 steps every element may lie
// off through the coarser grid.
TEST_F(RequantLeanValuesTest, ConstantStoredAgainOnTheAgreedGrid) {
    ASSERT_NO_FATAL_FAILURE(stage(channel_difference()));
    std::vector<double> before, after;
    ASSERT_NO_FATAL_FAILURE(channels_at_zero("s", 32, kDifferenceStep, before, after));
    const std::vector<double> host = {-442, -184, 774, -1103, 370, 2543, -769, 240, -588, 168, 1623,
                                      -639, 1332, -2183, 38,   776,  -438, 816,  -1649, 120, 2589, -164,
                                      372,  -1043, 8,    1760, -1091, 1176, -366, -32,  1002, -799};
    const std::vector<double> miss = {0, 1, 1, -1, 1, -2, -2, 0, 0, 0, 1, -1, 0, 1, -1, -1,
                                      0, 0, -2, 0, 1, -1, -1, -1, -1, -1, 2, -1, -1, 2, 1, -2};
    EXPECT_EQ(before, host);
    ASSERT_EQ(after.size(), host.size());
    for (size_t c = 0; c < host.size(); ++c) {
        EXPECT_EQ(after[c] - host[c], miss[c]) << "channel " << c;
    }
    const double lean = mean_leans(20)["s by subtract_supernode"];
    EXPECT_NEAR(lean, -0.196, 0.03);
    EXPECT_GT(std::fabs(lean), 0.169);
}

}  // namespace
