// The numeric check judges a network's outputs against the spread the
// host's own graph shows when each node's rounding moves within what the
// stage-by-stage comparison allows a node: a later layer's gain turns one
// step of an earlier layer into many of its own, so a deep network whose
// every layer holds passes, while an output that only the whole network
// moves beyond that spread is still named.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_tensor.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_host_records.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_staged_graph_test.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_staged_mobilenet.h"
#include "tests/common/zun_test_cpu_timer.h"
#include "tests/common/zun_test_graph_evaluator.h"
#include "tests/common/zun_test_network_allowance.h"
#include "tests/common/zun_test_numeric_oracle.h"
#include "tests/common/zun_test_scoped_dir.h"

namespace {

using brem_test::host_op;
using brem_test::host_tensor;
using evaluator = zun_test_graph_evaluator;
using oracle = zun_test_numeric_oracle;
using allowance = zun_test_network_allowance;

// A 1 x 1 depthwise convolution of `in` ([1, 4, 4, 4]) by one weight,
// `weight` hundredths, no bias, onto `out`.
host_op scaled(const std::string& name, const host_tensor& in, int8_t weight, const host_tensor& out,
               uint32_t first_id) {
    host_tensor w(first_id, name + "_weight", BREM_ADAPTOR_DATATYPE_INT_8, {1, 1, 1, 4});
    w.constant(std::vector<int8_t>(4, weight)).per_tensor(0.01f, 0, 8);
    host_tensor b(first_id + 1, name + "_bias", BREM_ADAPTOR_DATATYPE_INT_32, {4});
    b.constant(std::vector<int32_t>(4, 0)).per_tensor(in.quant.u.scaleOffsetEncoding.scale * 0.01f, 0, 32);
    host_op op(BREM_ADAPTOR_OP_DEPTHWISE_CONV2D, name);
    op.input(in).input(w).input(b).output(out);
    op.property(brem_test::int_property(0, {1, 1}))
        .property(brem_test::int_property(1, {0, 0, 0, 0}))
        .property(brem_test::int_property(3, {1, 1}));
    return op;
}

// x [1, 4, 4, 4] (INT8, 0.1) -> halved onto y (0.1) -> taken whole onto z
// (INT16, 0.01: ten steps to each of y's) -> out.
std::vector<host_op> halved_then_finer() {
    host_tensor x(1, "x", BREM_ADAPTOR_DATATYPE_INT_8, {1, 4, 4, 4});
    x.per_tensor(0.1f, 0, 8);
    host_tensor y(2, "y", BREM_ADAPTOR_DATATYPE_INT_8, {1, 4, 4, 4});
    y.per_tensor(0.1f, 0, 8);
    host_tensor z(3, "z", BREM_ADAPTOR_DATATYPE_INT_16, {1, 4, 4, 4});
    z.per_tensor(0.01f, 0, 16);
    return {brem_test::graph_input(x), scaled("half", x, 50, y, 10), scaled("whole", y, 100, z, 20),
            brem_test::graph_output(z)};
}

class NetworkAllowanceTest : public brem_test::staged_graph_test {};

// x holds k tenths (k within 128 of 0). Halved, an odd k lies exactly half
// way between two of y's points: the host rounds it away from 0, a rounding
// moved by just under half a step takes the point nearer 0, one step (0.1)
// off, and an even k stays on its point (nothing to round). z reads y
// whole onto a grid ten times finer, exactly (no rounding of its own to
// move, and no saturation: z holds +-327), so a moved y moves z by 10 of its
// steps, never more. Of 64 elements about half are odd and each sample
// moves each one its own way: the spread is 10 steps.
TEST_F(NetworkAllowanceTest, TheSpreadOfTheHostsOwnRoundingsThroughAGain) {
    ASSERT_NO_FATAL_FAILURE(stage(halved_then_finer()));
    for (uint32_t seed = 1; seed <= 3; ++seed) {
        const evaluator::tensor_values inputs = oracle::inputs(*mGenerated, seed);
        evaluator::result host;
        ASSERT_EQ(evaluator::evaluate(*mGenerated, inputs, host), "");
        // No stage-by-stage evaluation: the stages move nothing.
        evaluator::result stagewise;
        std::map<std::string, double> spread;
        ASSERT_EQ(allowance::draw(*mGenerated, inputs, host, stagewise, seed, spread), "");
        ASSERT_EQ(spread.size(), 1u);
        EXPECT_NEAR(spread.begin()->second, 10.0, 1e-6) << "seed " << seed;
        // A slack of a whole step of y's grid (0.1) moves y by just under
        // a step and a half: an odd k's n + 1/2 steps then lands at n - 1
        // going down, two steps below the host's n + 1 (an even k's moves
        // one step): 20 of z's steps.
        stagewise.grid_slack["y"] = 0.1;
        ASSERT_EQ(allowance::draw(*mGenerated, inputs, host, stagewise, seed, spread), "");
        EXPECT_NEAR(spread.begin()->second, 20.0, 1e-6) << "seed " << seed;
    }
    expect_passes(5);
}

// ---- The whole network's outputs judged against a drawn spread.

struct judged_row {
    const char* name;
    double spread;       // the output's drawn spread in steps; none where negative
    double moved;        // how far the whole network moves element 0, in steps of 0.1
    const char* report;  // a part of the report; empty where the output holds
};
void PrintTo(const judged_row& row, std::ostream* os) { *os << row.name; }

class NetworkAllowanceJudgedTest : public ::testing::TestWithParam<judged_row> {};

// One output "out" reading tensor "y" (0.1), 0.5 everywhere; stage by
// stage nothing moves, so only the whole network's evaluation judges.
TEST_P(NetworkAllowanceJudgedTest, TheWiderOfTwoStepsAndTheSpread) {
    const judged_row& row = GetParam();
    evaluator::result before;
    const evaluator::values v(4, 0.5);
    before.order = {"y"};
    before.views["y"] = {{v, {4}, {0}, 0.1, "node_y"}};
    before.outputs["out"] = v;
    before.output_step["out"] = 0.1;
    before.output_tensor["out"] = "y";
    evaluator::result stagewise = before;
    if (row.spread >= 0.0) {
        stagewise.output_spread["out"] = row.spread;
    }
    evaluator::result whole = before;
    whole.outputs["out"][0] += row.moved * 0.1;
    const std::string report = oracle::compare_stages(before, stagewise, &whole);
    if (std::string(row.report).empty()) {
        EXPECT_EQ(report, "");
    } else {
        EXPECT_NE(report.find(row.report), std::string::npos) << report;
        EXPECT_NE(report.find("the stage-by-stage comparison names nothing"), std::string::npos) << report;
    }
}

INSTANTIATE_TEST_SUITE_P(
    HandWorked, NetworkAllowanceJudgedTest,
    ::testing::Values(
        judged_row{"NoSpreadThreeSteps", -1.0, 3.0,
                   "in the whole network's evaluation by up to 3 steps of 0.1 (2 allowed)"},
        judged_row{"SpreadSevenSevenSteps", 7.0, 7.0, ""},
        judged_row{"SpreadSevenEightSteps", 7.0, 8.0,
                   "by up to 8 steps of 0.1 (7 allowed: the host graph's own spread, each node's rounding moved within "
                   "its allowance as the stages move it, all up, all down and 3 drawn samples)"},
        // A spread narrower than the fixed steps leaves them.
        judged_row{"SpreadOneTwoSteps", 1.0, 2.0, ""},
        judged_row{"SpreadOneThreeSteps", 1.0, 3.0, "by up to 3 steps of 0.1 (2 allowed)"}),
    ::testing::PrintToStringParamName());

// ---- Gain networks: an operand stored again on the agreed grid moves a sum
// by a step, and a layer of large gain after it turns that into many steps.

// An INT8 record on `scale`, or INT16 where `wide`.
host_tensor on_grid(uint32_t id, const std::string& name, brem_test::dims_t dims, float scale, bool wide = false) {
    host_tensor t(id, name, wide ? BREM_ADAPTOR_DATATYPE_INT_16 : BREM_ADAPTOR_DATATYPE_INT_8, std::move(dims));
    t.per_tensor(scale, 0, wide ? 16 : 8);
    return t;
}

// A constant of `count` elements on 0.01: 0.03 on every fifth of the
// first 250 (50 elements), 0 elsewhere.
host_tensor fifths(uint32_t id, brem_test::dims_t dims, uint32_t count) {
    std::vector<int8_t> k(count, 0);
    for (uint32_t i = 0; i < 250 && i < count; i += 5) k[i] = 3;
    host_tensor t(id, "k", BREM_ADAPTOR_DATATYPE_INT_8, std::move(dims));
    t.constant(k).per_tensor(0.01f, 0, 8);
    return t;
}

// Weights of 1 (100 on 0.01) on the operand channels k moves (every fifth
// of the first 250) and alternately -1 and 1 on the others, `taps` a
// channel pair, in the order (taps..., in channel, out channel) with one
// output channel.
host_tensor gains(uint32_t id, brem_test::dims_t dims, uint32_t taps, uint32_t channels) {
    std::vector<int8_t> w;
    for (uint32_t tap = 0; tap < taps; ++tap) {
        for (uint32_t c = 0; c < channels; ++c) w.push_back(c < 250 && c % 5 == 0 ? 100 : (c % 2 == 0 ? -100 : 100));
    }
    host_tensor t(id, "w", BREM_ADAPTOR_DATATYPE_INT_8, std::move(dims));
    t.constant(w).per_tensor(0.01f, 0, 8);
    return t;
}

// (a) x [1, 2, 2, 256] (0.05) -> 2 x 2 MAX_POOL -> m [1, 1, 1, 256] (0.05)
// -> m + k (fifths()) -> s (0.1) -> 3 x 3 convolution over the 256 channels
// (padding 1: the centre tap reads s) to one channel onto out, INT16 on
// 0.01, ten of its steps to each of s's.
std::vector<host_op> pooled_sum_into_conv() {
    const host_tensor x = on_grid(1, "x", {1, 2, 2, 256}, 0.05f);
    const host_tensor m = on_grid(2, "m", {1, 1, 1, 256}, 0.05f);
    host_op pool = brem_test::unary(BREM_ADAPTOR_OP_MAX_POOL, "pool", x, m);
    pool.property(brem_test::int_property(0, {2, 2}))
        .property(brem_test::int_property(1, {2, 2}))
        .property(brem_test::int_property(2, {0, 0, 0, 0}));
    const host_tensor s = on_grid(4, "s", {1, 1, 1, 256}, 0.1f);
    const host_tensor out = on_grid(7, "out", {1, 1, 1, 1}, 0.01f, true);
    host_tensor b(6, "b", BREM_ADAPTOR_DATATYPE_INT_32, {1});
    b.constant(std::vector<int32_t>{0}).per_tensor(0.1f * 0.01f, 0, 32);
    host_op conv(BREM_ADAPTOR_OP_CONV2D, "conv");
    conv.input(s).input(gains(5, {3, 3, 256, 1}, 9, 256)).input(b).output(out);
    conv.property(brem_test::int_property(0, {1, 1}))
        .property(brem_test::int_property(1, {1, 1, 1, 1}))
        .property(brem_test::int_property(3, {1, 1}));
    return {brem_test::graph_input(x), pool,
            host_op(BREM_ADAPTOR_OP_ADD, "add").input(m).input(fifths(3, {1, 1, 1, 256}, 256)).output(s), conv,
            brem_test::graph_output(out)};
}

// (b) x [1, 4, 4, 16] (0.05) - k (fifths()) -> d (0.1) -> 2 x 2 transposed
// convolution of stride 2 over the 16 channels to one onto out [1, 8, 8, 1],
// INT16 on 0.01.
std::vector<host_op> difference_into_transposed() {
    const host_tensor x = on_grid(1, "x", {1, 4, 4, 16}, 0.05f);
    const host_tensor d = on_grid(3, "d", {1, 4, 4, 16}, 0.1f);
    const host_tensor out = on_grid(5, "out", {1, 8, 8, 1}, 0.01f, true);
    host_op deconv(BREM_ADAPTOR_OP_TRANSPOSE_CONV2D, "deconv");
    deconv.input(d).input(gains(4, {2, 2, 16, 1}, 4, 16)).output(out);
    deconv.property(brem_test::int_property(0, {2, 2})).property(brem_test::int_property(1, {0, 0, 0, 0}));
    return {brem_test::graph_input(x),
            host_op(BREM_ADAPTOR_OP_SUBTRACT, "sub").input(x).input(fifths(2, {1, 4, 4, 16}, 256)).output(d),
            deconv, brem_test::graph_output(out)};
}

// The operand channels k moves and the weight gains() gives channel `c`.
bool moved_by_k(uint32_t flat) { return flat < 250 && flat % 5 == 0; }
double gain_of(uint32_t c) { return moved_by_k(c) ? 1.0 : (c % 2 == 0 ? -1.0 : 1.0); }
// Whether `v` is an even count of 0.05 steps and not below 0.
bool even_and_not_negative(double v) {
    const long steps = std::lround(v / 0.05);
    return steps >= 0 && steps % 2 == 0;
}

// (a): k's 0.03 is stored again on m's grid (0.05) as 0.05. Where m is an
// even count of 0.05 steps, 0.1 a with a >= 0, the host's sum on 0.1 rounds
// a + 0.3 to a and the stages' a + 0.5 to a + 1 (half away from 0): one
// step of s; for a < 0, a + 0.5 rounds to a as well, and an odd count
// (a + 0.5 with 0.03 -> a + 0.8, with 0.05 -> a + 1) rounds alike. The
// convolution reads s exactly (weights of 1 on those channels, s on 0.1,
// out on 0.01): every step of s is 10 of out. The whole network moves out
// by 10 steps per k channel whose pooled m is even and not negative.
double pooled_sum_move(const evaluator::values& x) {
    double move = 0.0;
    for (uint32_t c = 0; c < 256; ++c) {
        double m = x[c];
        for (uint32_t pixel = 1; pixel < 4; ++pixel) m = std::max(m, x[pixel * 256 + c]);
        move += moved_by_k(c) && even_and_not_negative(m) ? 10.0 : 0.0;
    }
    return move;
}

// (b): x - 0.03 against x - 0.05 on d's 0.1: x = 0.1 a gives a - 0.3 -> a
// and a - 0.5, which rounds to a - 1 for a <= 0 (half away from 0) and to a
// for a > 0; an odd count (a + 0.2 against a) rounds alike. Each output
// pixel of the stride-2 2 x 2 transposed convolution reads one input pixel
// through one tap (no overlap), its 16 channels by gain_of(): it moves by
// -10 times the sum of the gains of that pixel's moved elements. The
// largest over the pixels.
double difference_move(const evaluator::values& x) {
    double largest = 0.0;
    for (uint32_t pixel = 0; pixel < 16; ++pixel) {
        double move = 0.0;
        for (uint32_t c = 0; c < 16; ++c) {
            const uint32_t flat = pixel * 16 + c;
            const long steps = std::lround(x[flat] / 0.05);
            move += moved_by_k(flat) && steps <= 0 && steps % 2 == 0 ? -10.0 * gain_of(c) : 0.0;
        }
        largest = std::max(largest, std::fabs(move));
    }
    return largest;
}

struct gain_row {
    const char* name;
    std::vector<host_op> (*network)();
    double (*move)(const evaluator::values& x);  // the largest move of out, in its steps
};
void PrintTo(const gain_row& row, std::ostream* os) { *os << row.name; }

class NetworkAllowanceGainTest : public brem_test::staged_graph_test,
                                 public ::testing::WithParamInterface<gain_row> {};

// On 20 inputs the whole network moves out by the steps worked out above
// (many more than the fixed 2), every layer holds stage by stage, and the
// check passes: the host graph's own spread is at least the move.
TEST_P(NetworkAllowanceGainTest, PassesWhereEveryLayerHolds) {
    // The operands meet on 8 bits at optimization option 1.
    ASSERT_NO_FATAL_FAILURE(stage_at(GetParam().network(), {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}}, 1));
    double farthest = 0.0;
    for (uint32_t seed = 1; seed <= 20; ++seed) {
        evaluator::result before, stagewise, whole;
        ASSERT_EQ(oracle::evaluate_stagewise(*mGenerated, staged(), seed, before, stagewise, &whole), "");
        EXPECT_EQ(oracle::compare_stages(before, stagewise, &whole), "") << "seed " << seed;
        ASSERT_EQ(before.outputs.size(), 1u);
        const auto& [node, was] = *before.outputs.begin();
        double moved = 0.0;
        for (size_t k = 0; k < was.size(); ++k) {
            moved = std::max(moved, std::fabs(whole.outputs.at(node)[k] - was[k]) / 0.01);
        }
        // Within a thousandth of a step: the weight of 1 is 100 steps of
        // the float32 0.01, 0.99999998.
        EXPECT_NEAR(moved, GetParam().move(oracle::inputs(*mGenerated, seed).at("x")), 1e-3) << "seed " << seed;
        farthest = std::max(farthest, moved);
    }
    EXPECT_GE(farthest, 20.0);
}

INSTANTIATE_TEST_SUITE_P(Networks, NetworkAllowanceGainTest,
                         ::testing::Values(gain_row{"PooledSumIntoConv", pooled_sum_into_conv, pooled_sum_move},
                                           gain_row{"DifferenceIntoTransposed", difference_into_transposed,
                                                    difference_move}),
                         ::testing::PrintToStringParamName());

// (c) x [1, 4, 4, 16] (0.05) + k (fifths()) -> a (0.1) -> CONVERT onto c,
// INT16 on a grid 2.27 times finer -> c + c onto out, INT16 on a grid ten
// times finer than c's.
std::vector<host_op> sum_converted_and_doubled() {
    const float fine = 0.1f / 2.27f;
    const host_tensor x = on_grid(1, "x", {1, 4, 4, 16}, 0.05f);
    const host_tensor a = on_grid(3, "a", {1, 4, 4, 16}, 0.1f);
    const host_tensor c = on_grid(4, "c", {1, 4, 4, 16}, fine, true);
    const host_tensor out = on_grid(5, "out", {1, 4, 4, 16}, fine / 10.0f, true);
    return {brem_test::graph_input(x),
            host_op(BREM_ADAPTOR_OP_ADD, "add").input(x).input(fifths(2, {1, 4, 4, 16}, 256)).output(a),
            brem_test::unary(BREM_ADAPTOR_OP_CONVERT, "convert", a, c),
            host_op(BREM_ADAPTOR_OP_ADD, "twice").input(c).input(c).output(out), brem_test::graph_output(out)};
}

class NetworkAllowanceCarriedStepTest : public brem_test::staged_graph_test {};

// The sum one step off, carried through a conversion and a doubling: every
// layer exact on what it reads, the output 60 of its steps off, within the
// host graph's own spread. Worked at x = 0.1 everywhere: on a channel k
// moves, the host's a is 0.13 on 0.1, held as 0.1 (1 step), the stages'
// 0.15 held as 0.2 (1.5 steps, half away from 0); c holds 1 x 2.27 steps
// as 2 and 2 x 2.27 = 4.54 as 5; out = 2c on a grid ten times finer holds
// 40 and 100 steps: 60 apart. Elsewhere a is 0.1 in both. One step of a is
// 2.27 of c, which holds at most 3 of them: 60 is the most it can move.
TEST_F(NetworkAllowanceCarriedStepTest, ASumsStepCarriedThroughAConversionAndADoublingPasses) {
    ASSERT_NO_FATAL_FAILURE(stage_at(sum_converted_and_doubled(), {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}}, 1));
    const evaluator::tensor_values tenths{{"x", evaluator::values(256, 0.1)}};
    evaluator::result host, after;
    ASSERT_EQ(evaluator::evaluate(*mGenerated, tenths, host), "");
    ASSERT_EQ(evaluator::evaluate(staged(), tenths, after), "");
    const double step = static_cast<double>(0.1f / 2.27f / 10.0f);
    const evaluator::values& was = host.outputs.begin()->second;
    const evaluator::values& now = after.outputs.begin()->second;
    ASSERT_EQ(was.size(), 256u);
    ASSERT_EQ(now.size(), 256u);
    for (uint32_t k = 0; k < 256; ++k) {
        EXPECT_NEAR((now[k] - was[k]) / step, moved_by_k(k) ? 60.0 : 0.0, 1e-3) << k;
    }
    for (uint32_t seed = 1; seed <= 20; ++seed) {
        EXPECT_EQ(compared(staged(), seed), "") << "seed " << seed;
    }
}

// Its twin: k's copy planted two of its steps (0.05) higher moves a by a
// step more than its rounding can, and a is named.
TEST_F(NetworkAllowanceCarriedStepTest, ASumPlantedAStepFurtherIsNamed) {
    ASSERT_NO_FATAL_FAILURE(stage_at(sum_converted_and_doubled(), {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}}, 1));
    const zun_nn_node* sum = staged_node("add_supernode");
    ASSERT_NE(sum, nullptr);
    zun_nn_tensor* copy = brem_test::constant_operand(*sum);
    ASSERT_NE(copy, nullptr);
    ASSERT_EQ(copy->data_type(), ZUN_NN_INT8);
    ASSERT_TRUE(brem_test::raise_stored<int8_t>(*copy, 2));
    const std::string report = compared(staged(), 1);
    EXPECT_EQ(report.rfind("the graph stages move shared tensor \"a\" (made by add_supernode)", 0), 0u) << report;
}

// ---- MobileNet v2 with records calibrated from a float run.

uint32_t from_environment(const char* name, uint32_t otherwise) {
    const char* given = std::getenv(name);
    return given != nullptr ? static_cast<uint32_t>(std::strtoul(given, nullptr, 10)) : otherwise;
}

// `desc` with records calibrated from a float run of its network: the
// graph as generated evaluated with every computed tensor in float on
// `runs` inputs of its own, and each layer's step the largest magnitude its
// output took over 127 (symmetric INT8); a layer a ReLU6 follows takes the
// ReLU6's, which keeps the record's grid.
zun_test_mobilenet_net calibrated(zun_test_mobilenet_net desc, uint32_t runs) {
    const zun_test_scoped_dir scratch;
    const zun_test_mobilenet_graph host(desc, "calibration");
    const zun_nn_graph* generated =
        host.status() == BREM_ADAPTOR_SUCCESS ? brem_adaptor_to_zun::find_graph(host.handle()) : nullptr;
    EXPECT_NE(generated, nullptr);
    if (generated == nullptr) {
        return desc;
    }
    const std::unique_ptr<zun_nn_graph> in_float(generated->clone());
    zun_nn_node_list nodes;
    in_float->get_all_nodes(nodes);
    for (zun_nn_node* node : nodes) {
        for (int i = 0; node->type() == OP_NODE && i < node->port_count(ZUN_NN_PORT_OUTPUT); ++i) {
            if (zun_nn_tensor* t = node->get_tensor(ZUN_NN_PORT_OUTPUT, i)) t->quantization() = zun_nn_quant();
        }
    }
    std::map<std::string, double> largest;
    for (uint32_t run = 1; run <= runs; ++run) {
        evaluator::result r;
        EXPECT_EQ(evaluator::evaluate(*in_float, oracle::inputs(*generated, 1000 + run), r), "");
        for (const auto& [name, views] : r.views) {
            for (double v : views.front().logical) largest[name] = std::max(largest[name], std::fabs(v));
        }
    }
    const std::string relu6 = "_relu6_out";
    for (const auto& [name, most] : largest) {
        if (name.size() < 4 || name.compare(name.size() - 4, 4, "_out") != 0) {
            continue;
        }
        auto clipped = largest.find(name.substr(0, name.size() - 4) + relu6);
        const double range = clipped != largest.end() ? clipped->second : most;
        if (range > 0.0) {
            desc.records[name] = static_cast<float>(range / 127.0);
        }
    }
    return desc;
}

// MobileNet v2, weights from seed 7, its records calibrated from a float
// run on 4 inputs, on random inputs: every shared tensor within its bounds
// stage by stage and every output within the spread the host's own
// roundings give it, which is wider than the fixed 2 steps where the
// output moves further. CI runs width 0.35 with 10 classes at 32 x 32 on 2
// inputs; ZUN_MOBILENET_FULL=1 runs width 1 with 1,000 classes at 224 x 224
// on 20 inputs (ZUN_MOBILENET_RESOLUTION and ZUN_MOBILENET_INPUTS change
// either), printing what the check and a draw of the allowance alone cost
// (README's long run names them).
TEST(NetworkAllowanceMobilenetTest, CalibratedPassesOnRandomInputs) {
    const bool full = from_environment("ZUN_MOBILENET_FULL", 0) != 0;
    zun_test_mobilenet_net desc;
    desc.weight_seed = 7;
    desc.width = full ? 1.0f : 0.35f;
    desc.classes = full ? 1000 : 10;
    desc.resolution = from_environment("ZUN_MOBILENET_RESOLUTION", full ? 224 : 32);
    zun_test_cpu_timer calibration;
    desc = calibrated(desc, 4);
    // Ranges differ per layer: the 17 projections, the 10 ADDs and the
    // classifier each its own (the layers a ReLU6 follows mostly reach 6).
    std::set<float> steps;
    for (const auto& [name, step] : desc.records) steps.insert(step);
    EXPECT_GE(steps.size(), 28u);
    std::cout << "calibrated " << desc.records.size() << " records in " << calibration.seconds() << " s\n";
    const staged_mobilenet net(desc);
    ASSERT_EQ(net.failure(), "");
    const uint32_t inputs = from_environment("ZUN_MOBILENET_INPUTS", full ? 20 : 2);
    double farthest = 0.0;
    for (uint32_t seed = 1; seed <= inputs; ++seed) {
        zun_test_cpu_timer timer;
        evaluator::result before, stagewise, whole;
        ASSERT_EQ(oracle::evaluate_stagewise(net.generated(), net.staged(), seed, before, stagewise, &whole), "");
        const double checked = timer.seconds();
        EXPECT_EQ(oracle::compare_stages(before, stagewise, &whole), "") << "seed " << seed;
        double moved = 0.0;
        for (const auto& [node, was] : before.outputs) {
            for (size_t k = 0; k < was.size(); ++k) {
                moved = std::max(moved, std::fabs(whole.outputs.at(node)[k] - was[k]) / before.output_step.at(node));
            }
        }
        farthest = std::max(farthest, moved);
        std::cout << "seed " << seed << ": output moved " << moved << " steps, allowance "
                  << (stagewise.output_spread.empty() ? std::string("not drawn")
                                                      : std::to_string(stagewise.output_spread.begin()->second))
                  << "; check " << checked << " s";
        if (full) {
            zun_test_cpu_timer drawing;
            std::map<std::string, double> spread;
            EXPECT_EQ(allowance::draw(net.generated(), oracle::inputs(net.generated(), seed), before,
                                      stagewise, seed, spread),
                      "");
            std::cout << ", a draw alone " << drawing.seconds() << " s";
        }
        std::cout << "\n";
    }
    // The fixed 2 steps would have named the network.
    EXPECT_GT(farthest, oracle::kGridSteps);
}

}  // namespace

