// Sums and differences whose operands the graph stages bring onto one grid
// both agree on, where an operand repeats one value over many elements: a
// per-channel constant (stored again on the agreed grid, one rounding per
// channel), or a layer behind a ReLU (its output where the ReLU gives 0 is
// its bias, one value per channel). On a grid coarser than the output's each
// repeated value would miss the host's by one fixed amount and the outputs
// would lean one way; an 8-bit pair whose agreed grid could move the output
// by more than a step meets on the 16-bit grid instead. Through the C API each network compiles
// to a model binary that reads back cleanly, and the numeric check passes on
// twenty random inputs; the hand-worked rows show the numbers.

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "ir/zun_nn_node.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_tensor.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_network_rows.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"
#include "tests/common/zun_test_graph_evaluator.h"
#include "tests/common/zun_test_numeric_oracle.h"
#include "tests/common/zun_test_param_names.h"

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

// x [1, 1, 1, 4] INT8 on 0.04 -> RELU -> r on 0.1 -> s = x + r on
// `sum_step`. The operands' ranges, [-5.12, 5.08] and [-12.8, 12.7], merge
// to r's 8-bit grid.
std::vector<host_op> relu_sum(float sum_step) {
    const dims_t dims{1, 1, 1, 4};
    const host_tensor x = activation(1, "x", kInt8, dims, 0.04f);
    const host_tensor r = activation(2, "r", kInt8, dims, 0.1f);
    const host_tensor s = activation(3, "s", kInt8, dims, sum_step);
    return {brem_test::graph_input(x), brem_test::unary(BREM_ADAPTOR_OP_RELU, "relu", x, r),
            host_op(BREM_ADAPTOR_OP_ADD, "add").input(x).input(r).output(s), brem_test::graph_output(s)};
}

class RequantLeanTest : public brem_test::rows::network_rows_test {};

TEST_P(RequantLeanTest, CompilesAndReadsBack) { expect_row_compiles(); }

TEST_P(RequantLeanTest, KeepsItsNumbersOnTwentyInputs) { expect_row_numbers_hold(); }

INSTANTIATE_TEST_SUITE_P(Networks, RequantLeanTest,
                         ::testing::Values(network_row{"DepthwiseSum", [] { return relu_depthwise_sum(false); }},
                                           network_row{"ChannelDifference", channel_difference},
                                           network_row{"SumOnTheMergedGrid", [] { return relu_sum(0.1f); }},
                                           network_row{"SumOffTheMergedGrid", [] { return relu_sum(0.05f); }},
                                           network_row{"SumBeyondAStepOffTheMergedGrid",
                                                       [] { return relu_sum(0.025f); }}),
                         brem_test::rows::row_name);

class RequantLeanTwoSumsTest : public brem_test::networks::refusal_test {};

// d enters t twice, through both sums; on x's 8-bit grid its lean would
// move the whole network's t by up to 4 steps. Both sums meet on 16-bit
// grids, and the numeric check, the whole network's outputs included, holds.
TEST_F(RequantLeanTwoSumsTest, KeepsItsNumbersOnTwentyInputs) {
    expect_compiles(relu_depthwise_sum(true));
    for (uint32_t seed = 1; seed <= 20; ++seed) {
        release(mGraph);
        mGraph = nullptr;
        ASSERT_EQ(BremAdaptor_init(graph_name().c_str(), &mGraph), brem_test::networks::kOk);
        const std::string report = oracle(relu_depthwise_sum(true), seed);
        EXPECT_EQ(report, "") << "seed " << seed;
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
// 0.0570413, -0.114083) on every position of channels 0, 1, 2. The union
// of x's range, -135 .. 120 steps of 0.157178, and d's, -136 .. 119 steps of
// 0.0570413, is x's, [-21.2190, 18.8614]. On x's 8-bit grid d would be
// 1.452 -> 1, 0.363 -> 0, -0.726 -> -1 steps of 0.157178, and s 6.295 -> 6,
// 0, -6.295 -> -6 steps of 0.0249709 where the host's s = d is 9.137 -> 9,
// 2.284 -> 2, -4.569 -> -5: the 8-bit grid is not s's, so the operands meet
// on the 16-bit grid of that range, step 40.0804 / 65535 = 0.000611588:
// d = 373.07 -> 373, 93.27 -> 93, -186.54 -> -187 steps, that is 0.228122,
// 0.0568777, -0.114367, and s = 9.136 -> 9, 2.278 -> 2, -4.580 -> -5, the
// host's. Where the ReLU gives 0 no channel leans; on random x the sum's
// mean stays within the 0.125 steps that roundings either way give.
TEST_F(RequantLeanValuesTest, BiasBehindAReluMeetsXOnTheWiderGrid) {
    ASSERT_NO_FATAL_FAILURE(stage(relu_depthwise_sum(false)));
    std::vector<double> before, after;
    ASSERT_NO_FATAL_FAILURE(channels_at_zero("s", 3, kSumStep, before, after));
    EXPECT_EQ(before, (std::vector<double>{9, 2, -5}));
    EXPECT_EQ(after, before);
    const double lean = mean_leans(5)["s by add_supernode"];
    EXPECT_LE(std::fabs(lean), 0.125);
}

// The union of s's range (-128 .. 127 steps of 0.0249709 from zero point 6)
// and d's is d's, [-7.75762, 6.78791]; on d's 8-bit grid s would be
// re-stored in steps of 0.0570413, not t's 0.0249709, so the second sum's
// operands meet on the 16-bit grid, step 14.5455 / 65535 = 0.000221951.
// With x = 0 (s as the first sum leaves it, 9, 2, -5 steps), in steps of
// 0.0249709:
//   host t = s + d: 9 + 9.137 = 18.137 -> 18; 2 + 2.284 -> 4; -5 - 4.569 =
//     -9.569 -> -10;
//   staged: s = 0.224738 -> 1012.6 -> 1013 steps of 0.000221951 =
//     0.224836, d = 0.228165 -> 1028.0 -> 1028 = 0.228166, 18.141 -> 18;
//     0.0499418 -> 225.0 -> 225 = 0.0499390, 0.0570413 -> 257.0 -> 257 =
//     0.0570414, 4.284 -> 4; -0.124855 -> -562.5 -> -563 = -0.124958,
//     -0.114083 -> -514.0 -> -514 = -0.114083, -9.573 -> -10.
// On x's and d's 8-bit grids the first sum's lean would be carried on (16,
// 2, -11).
TEST_F(RequantLeanValuesTest, SecondSumKeepsTheHostsValues) {
    ASSERT_NO_FATAL_FAILURE(stage(relu_depthwise_sum(true)));
    std::vector<double> before, after;
    ASSERT_NO_FATAL_FAILURE(channels_at_zero("t", 3, kSumStep, before, after));
    EXPECT_EQ(before, (std::vector<double>{18, 4, -10}));
    EXPECT_EQ(after, before);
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

// relu_sum() with x = 0.04, 0.16, -0.04, 0.08 (1, 4, -1, 2 steps): r =
// 0.4 -> 0, 1.6 -> 2, 0, 0.8 -> 1 steps of 0.1, and x + r = 0.04, 0.36,
// -0.04, 0.18. The operands agree on r's range, 8-bit step 0.1, where x (a
// multiple k of 0.04, 0.4 k steps) moves by at most 0.4 steps = 0.04.
//  - s on 0.1, the merged grid: x re-stored on it is 0.4 -> 0, 1.6 -> 2,
//    -0.4 -> 0, 0.8 -> 1 steps, added to r's whole steps: 0, 4, 0, 2 steps,
//    as the host's 0.4 -> 0, 3.6 -> 4, -0.4 -> 0, 1.8 -> 2. The operands
//    stay 8-bit.
//  - s on 0.05: x's 0.04 is 0.8 of s's steps, within one, so the operands
//    stay 8-bit: the re-stored x gives 0, 8, 0, 4 where the host's are 0.8
//    -> 1, 7.2 -> 7, -1, 3.6 -> 4, each a step off at most.
//  - s on 0.025: 0.04 is 1.6 of s's steps, and 8 bits would give 0, 16, 0,
//    8 where the host's are 1.6 -> 2, 14.4 -> 14, -1.6 -> -2, 7.2 -> 7. The
//    operands meet on the 16-bit grid of [-12.8, 12.7], step 25.5 / 65535 =
//    0.000389105, where x moves by at most 0.000195 (0.008 steps of s) and
//    s is the host's.
struct relu_sum_row {
    const char* name;
    float sum_step;
    zun_nn_quant_type operands;
    std::vector<double> host;    // s in its steps, as generated
    std::vector<double> staged;  // and after the stages
};
void PrintTo(const relu_sum_row& row, std::ostream* os) { *os << row.name; }

class RequantLeanSumTest : public brem_test::rows::staged_network_test,
                           public ::testing::WithParamInterface<relu_sum_row> {};

TEST_P(RequantLeanSumTest, KeepsTheSumWithinAStep) {
    const relu_sum_row& row = GetParam();
    ASSERT_NO_FATAL_FAILURE(stage(relu_sum(row.sum_step)));
    const evaluator::values x = {0.04, 0.16, -0.04, 0.08};
    for (zun_nn_graph* g : {mGenerated.get(), graph()}) {
        const std::vector<double>& steps = g == graph() ? row.staged : row.host;
        evaluator::result r;
        ASSERT_EQ(evaluate_on_inputs(*g, x, r), "");
        ASSERT_EQ(r.outputs["s"].size(), steps.size());
        for (size_t i = 0; i < steps.size(); ++i) {
            EXPECT_NEAR(r.outputs["s"][i], steps[i] * row.sum_step, 1e-6) << "element " << i;
        }
    }
    // The sum's operands (its requantizations are element-wise nodes too).
    const zun_nn_node* sum = graph()->get_node_by_name("add_supernode");
    ASSERT_NE(sum, nullptr) << evaluator::listing(*graph());
    for (int i = 0; i < 2; ++i) {
        const zun_nn_tensor* operand = sum->get_tensor(ZUN_NN_PORT_INPUT, i);
        ASSERT_NE(operand, nullptr);
        EXPECT_EQ(operand->quantization().type, row.operands) << "operand " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RequantLeanSumTest,
    ::testing::Values(relu_sum_row{"OnTheMergedGrid", 0.1f, ZUN_NN_QUANT_TF8, {0, 4, 0, 2}, {0, 4, 0, 2}},
                      relu_sum_row{"OffTheMergedGridWithinAStep", 0.05f, ZUN_NN_QUANT_TF8, {1, 7, -1, 4}, {0, 8, 0, 4}},
                      relu_sum_row{"OffTheMergedGridBeyondAStep", 0.025f, ZUN_NN_QUANT_TF16, {2, 14, -2, 7},
                                   {2, 14, -2, 7}}),
    zun_test_row_name());

}  // namespace
