// The numeric check of the graph stages compares each tensor the graph
// holds before and after them, and continues after it from the value before
// them: a difference then measures the stages between two such tensors, not
// a rounding carried through a deep network's gain. It bounds each tensor's
// mean signed difference as well as its largest, and reads a host's 64-bit
// bias as the host's arithmetic does.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "brem_engine/brem_adaptor/src/brem_adaptor_to_zun.h"
#include "brem_engine/brem_adaptor/src/brem_zun_to_ixo.h"
#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_postprocess_properties.h"
#include "ir/zun_nn_properties.h"
#include "ir/zun_nn_tensor.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_staged_mobilenet.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"
#include "tests/common/zun_test_cpu_timer.h"
#include "tests/common/zun_test_graph_evaluator.h"
#include "tests/common/zun_test_graph_stage_compiler.h"
#include "tests/common/zun_test_host_mobilenet.h"
#include "tests/common/zun_test_numeric_oracle.h"
#include "tests/common/zun_test_scoped_dir.h"
#include "tests/common/zun_test_tensors.h"

namespace {

using brem_test::host_op;
using brem_test::host_tensor;
using evaluator = zun_test_graph_evaluator;
using oracle = zun_test_numeric_oracle;

// ---- The comparison of two evaluations, on values worked by hand.

// An evaluation of one tensor "t" (made by node_t) of `t` on step 0.1 and
// one graph output "out" reading tensor "y" of `out`, also on 0.1.
evaluator::result evaluation(std::vector<double> t, std::vector<double> out) {
    evaluator::result r;
    r.order = {"t", "y"};
    const auto count = static_cast<int32_t>(t.size());
    r.views["t"] = {{std::move(t), {count}, {0}, 0.1, "node_t"}};
    r.views["y"] = {{out, {static_cast<int32_t>(out.size())}, {0}, 0.1, "node_y"}};
    r.outputs["out"] = std::move(out);
    r.output_step["out"] = 0.1;
    r.output_tensor["out"] = "y";
    return r;
}

struct comparison_row {
    const char* name;
    std::vector<double> t;    // "t" after the stages (1.0 everywhere before)
    std::vector<double> out;  // the output after the stages (0.5 everywhere before)
    const char* report;       // a part of the report; empty when the evaluations agree
};

void PrintTo(const comparison_row& row, std::ostream* os) { *os << row.name; }

// 100 values of 1.0 with `up` of them one step (0.1) up from the first, and
// `down` one step down after those.
std::vector<double> stepped(size_t up, size_t down, size_t count = 100) {
    std::vector<double> v(count, 1.0);
    for (size_t i = 0; i < up + down; ++i) v[i] = i < up ? 1.1 : 0.9;
    return v;
}

// `report` holds `part`, or is empty where `part` is.
void expect_report(const std::string& report, const char* part) {
    if (std::string(part).empty()) {
        EXPECT_EQ(report, "");
    } else {
        EXPECT_NE(report.find(part), std::string::npos) << report;
    }
}

class StagewiseComparisonTest : public ::testing::TestWithParam<comparison_row> {};

// Before the stages "t" is 1.0 and the output 0.5 everywhere.
TEST_P(StagewiseComparisonTest, BoundsTheLargestAndTheMeanSignedDifference) {
    const comparison_row& row = GetParam();
    const evaluator::result before =
        evaluation(std::vector<double>(row.t.size(), 1.0), std::vector<double>(row.out.size(), 0.5));
    expect_report(oracle::compare_stages(before, evaluation(row.t, row.out)), row.report);
}

INSTANTIATE_TEST_SUITE_P(
    HandWorked, StagewiseComparisonTest,
    ::testing::Values(
        // Ten up, ten down: mean 0, largest one step.
        comparison_row{"RoundingsEitherWay", stepped(10, 10), {0.5, 0.5}, ""},
        // Element 5 two steps up: beyond the one step a tensor inside the
        // network may move.
        comparison_row{"OneElementTwoStepsOff",
                       [] {
                           std::vector<double> v(100, 1.0);
                           v[5] = 1.2;
                           return v;
                       }(),
                       {0.5, 0.5},
                       "the graph stages move shared tensor \"t\" (made by node_t) by up to 2 steps of 0.1 (1 "
                       "allowed), first more than 1 off at element 5: 1 before the graph stages, 1.2 after"},
        // Half of 100 one step up, none more: mean 0.5 steps, mean square
        // 0.5, allowed 0.125 + 4 x sqrt(0.5 / 100) = 0.407843.
        comparison_row{"HalfOfThemAStepUp", stepped(50, 0), {0.5, 0.5},
                       "mean signed difference 0.5 steps over 100 elements (0.407843 allowed, beyond it)"},
        // 40 of 100 up: mean 0.4, allowed 0.125 + 4 x sqrt(0.004) = 0.377982.
        comparison_row{"FortyOfAHundredAStepUp", stepped(40, 0), {0.5, 0.5}, "0.377982 allowed, beyond it"},
        // 30 of 100 up: mean 0.3, allowed 0.125 + 4 x sqrt(0.003) = 0.344089.
        comparison_row{"ThirtyOfAHundredAStepUp", stepped(30, 0), {0.5, 0.5}, ""},
        // One of four up: mean 0.25, allowed 0.125 + 4 x sqrt(0.25 / 4) = 1.125.
        comparison_row{"OneOfFourAStepUp", stepped(1, 0, 4), {0.5, 0.5}, ""},
        // The output may move two steps, not three.
        comparison_row{"OutputTwoStepsOff", stepped(0, 0), {0.7, 0.3}, ""},
        comparison_row{"OutputThreeStepsOff", stepped(0, 0), {0.5, 0.8},
                       "the graph stages move output out by up to 3 steps of 0.1 (2 allowed)"}),
    [](const ::testing::TestParamInfo<comparison_row>& info) { return std::string(info.param.name); });

// ---- Grids the stages hold a tensor on.

// "t" is 1.0 everywhere before the stages (100 values on 0.1).
evaluator::result one_everywhere() { return evaluation(std::vector<double>(100, 1.0), {0.5, 0.5}); }

// A copy on a finer grid than the host's (2^-20) is put on the host's grid
// first: 1.03 everywhere is 1.0 there, 0 steps (read as it is, 0.3 steps on
// every element: a mean beyond 0.125 + 4 x sqrt(0.09 / 100) = 0.245); 1.07
// is 1.1, a step up on every element, a mean of 1 beyond 0.125 + 4 x
// sqrt(1 / 100) = 0.525.
TEST(StagewiseGridTest, AFinerCopyIsComparedOnTheHostsGrid) {
    for (const auto& [value, report] :
         {std::make_pair(1.03, ""), std::make_pair(1.07, "mean signed difference 1 steps")}) {
        evaluator::result after = evaluation(std::vector<double>(100, value), {0.5, 0.5});
        after.views["t"].front().step = 1.0 / 1048576.0;
        const std::string compared = oracle::compare_stages(one_everywhere(), after);
        if (std::string(report).empty()) {
            EXPECT_EQ(compared, "") << value;
        } else {
            EXPECT_NE(compared.find(report), std::string::npos) << compared;
        }
    }
}

// A tensor's grid slack widens its bound: with 0.25 (half a step of 0.5,
// on which the stages hold an operand of it) "t" may lie 1 + 2.5 steps of
// 0.1 off: 3 steps at element 5 pass, 4 do not. The allowance replaces the
// output's own 2 steps: one step for the node's own rounding (the host's
// and the stage's half steps either way) plus the slack, so the output,
// with a slack of 0.15, may lie 1 + 1.5 steps off: 2 pass, 3 do not (2 +
// 1.5 let them pass).
TEST(StagewiseGridTest, GridSlackWidensTheBound) {
    for (const auto& [value, report] :
         {std::make_pair(1.3, ""), std::make_pair(1.4, "by up to 4 steps of 0.1 (3.5 allowed)")}) {
        std::vector<double> t(100, 1.0);
        t[5] = value;
        evaluator::result after = evaluation(t, {0.7, 0.5});
        after.grid_slack = {{"t", 0.25}, {"y", 0.15}};
        const std::string compared = oracle::compare_stages(one_everywhere(), after);
        if (std::string(report).empty()) {
            EXPECT_EQ(compared, "") << value;
        } else {
            EXPECT_NE(compared.find(report), std::string::npos) << compared;
        }
    }
    evaluator::result after = evaluation(std::vector<double>(100, 1.0), {0.8, 0.5});
    after.grid_slack = {{"y", 0.15}};
    EXPECT_NE(
        oracle::compare_stages(one_everywhere(), after).find("move output out by up to 3 steps of 0.1 (2.5 allowed)"),
        std::string::npos);
    // Without the slack, the same output three steps off is named.
    after.grid_slack.clear();
    EXPECT_NE(
        oracle::compare_stages(one_everywhere(), after).find("move output out by up to 3 steps of 0.1 (2 allowed)"),
        std::string::npos);
}

// Every element of "t" a step up (1.1 for 1.0): a mean of 1 step, beyond
// 0.125 + 4 x sqrt(1 / 100) = 0.525 alone. With a slack of 0.05 (half a
// step of 0.1, an operand held on a grid of 0.1 the host holds finer), each
// element may lie 1.5 steps off and the mean 0.525 + 0.5 = 1.025: an
// operand that repeats one value misses the host's by one amount on every
// element, and the mean goes as far as one element does.
TEST(StagewiseGridTest, GridSlackWidensTheMeanBound) {
    evaluator::result after = evaluation(std::vector<double>(100, 1.1), {0.5, 0.5});
    EXPECT_NE(oracle::compare_stages(one_everywhere(), after)
                  .find("mean signed difference 1 steps over 100 elements (0.525 allowed, beyond it)"),
              std::string::npos);
    after.grid_slack = {{"t", 0.05}};
    EXPECT_EQ(oracle::compare_stages(one_everywhere(), after), "");
}

// The host holds "t" on 0.01 (100 values of 1.04, or 1.06), the stages a
// copy on 0.1 (range -12.8 .. 12.7). Rounded there, 1.04 is 1.0: every
// element 0.4 steps of 0.1 down, a mean of -0.4 beyond 0.125 + 4 x
// sqrt(0.16 / 100) = 0.285, and exactly the lean of the host's values onto
// that grid, so the copy passes. 1.06 rounds to 1.1 (a lean of +0.4); a
// copy that floors it to 1.0 lies -0.6 off on average, 1.0 from the lean,
// beyond 0.125 + 4 x sqrt(0.36 / 100) = 0.365.
TEST(StagewiseGridTest, ACoarserCopyIsMeasuredFromTheLeanOfTheHostsValues) {
    for (const auto& [host, copy, report] :
         {std::make_tuple(1.04, 1.0, ""), std::make_tuple(1.06, 1.1, ""),
          std::make_tuple(1.06, 1.0,
                          "mean signed difference -0.6 steps over 100 elements (0.365 allowed from the 0.4 the "
                          "host's values lean onto this grid, beyond it)")}) {
        evaluator::result before = evaluation(std::vector<double>(100, host), {0.5, 0.5});
        before.views["t"].front().step = 0.01;
        evaluator::result after = evaluation(std::vector<double>(100, copy), {0.5, 0.5});
        after.views["t"].front().low.assign(100, -12.8);
        after.views["t"].front().high.assign(100, 12.7);
        expect_report(oracle::compare_stages(before, after), report);
    }
}

// ---- A copy on another grid than the host's tensor.

// A tensor "t" (made by node_t) of `v` on `step` (0: float), its grid's
// limits `low` and `high` at every element where given.
evaluator::result holding(std::vector<double> v, double step, double low = 0.0, double high = 0.0) {
    evaluator::view seen;
    seen.extent = {static_cast<int32_t>(v.size())};
    seen.dims = {0};
    seen.step = step;
    seen.producer = "node_t";
    if (low < high) {
        seen.low.assign(v.size(), low);
        seen.high.assign(v.size(), high);
    }
    seen.logical = std::move(v);
    evaluator::result r;
    r.order = {"t"};
    r.views["t"] = {std::move(seen)};
    return r;
}

struct grid_row {
    const char* name;
    std::vector<double> host;  // "t" before the stages
    double host_step;          // INT8 on it ([-128, 127] steps) where above 0, else float
    std::vector<double> copy;  // its copy after the stages
    double copy_step;          // on a grid wider than INT8
    const char* report;        // a part of the report; empty when they agree
};

void PrintTo(const grid_row& row, std::ostream* os) { *os << row.name; }

class CopyOnAnotherGridTest : public ::testing::TestWithParam<grid_row> {};

TEST_P(CopyOnAnotherGridTest, IsComparedAsTheHostHoldsIt) {
    const grid_row& row = GetParam();
    const evaluator::result before = row.host_step > 0.0
                                         ? holding(row.host, row.host_step, -128 * row.host_step, 127 * row.host_step)
                                         : holding(row.host, 0.0);
    expect_report(oracle::compare_stages(before, holding(row.copy, row.copy_step)), row.report);
}

INSTANTIATE_TEST_SUITE_P(
    HandWorked, CopyOnAnotherGridTest,
    ::testing::Values(
        // INT8 on 0.1 holds -12.8 to 12.7: an accumulator's -15 and 13 are
        // what the host saturates to -12.8 and 12.7.
        grid_row{"BothSidesSaturate", {-12.8, 12.7, 0.5}, 0.1, {-15.0, 13.0, 0.5}, 0.1, ""},
        // Element 2 three steps off inside the range.
        grid_row{"OffInsideTheRange", {-12.8, 12.7, 0.5}, 0.1, {-15.0, 12.7, 0.8}, 0.1,
                 "shared tensor \"t\" (made by node_t) by up to 3 steps of 0.1 (1 allowed)"},
        // The host holds -12 unsaturated; -15 saturates to -12.8, 8 steps
        // below it.
        grid_row{"OnlyTheCopySaturates", {-12.0}, 0.1, {-15.0}, 0.1,
                 "shared tensor \"t\" (made by node_t) by up to 8"},
        // A float tensor's fixed-point copy on 0.05 holds -0.975 as -1
        // (half a step) ...
        grid_row{"FloatOnTheCopysGrid", {1.0, -0.975}, 0.0, {1.0, -1.0}, 0.05, ""},
        // ... and -1.1 is 2.5 of its steps off.
        grid_row{"FloatOffTheCopysGrid", {1.0, -0.975}, 0.0, {1.0, -1.1}, 0.05,
                 "by up to 2.5 steps of 0.05 (1 allowed)"}),
    [](const ::testing::TestParamInfo<grid_row>& info) { return std::string(info.param.name); });

// ---- A 64-bit bias, read as the host's arithmetic reads it.

constexpr int32_t kInt16 = BREM_ADAPTOR_DATATYPE_INT_16;

// x [1, 2, 2, 1] INT16 on 2^-8 -> 1 x 1 convolution to two channels, weight
// INT16 on 2^-10 (512 and -1024: 0.5 and -1.0), bias INT64 on their product
// 2^-18 -> y INT16 on `y_step`.
std::vector<host_op> wide_bias_conv(std::vector<int64_t> bias, float y_step) {
    host_tensor x(1, "x", kInt16, {1, 2, 2, 1});
    x.per_tensor(1.0f / 256.0f, 0, 16);
    host_tensor w(2, "w", kInt16, {1, 1, 1, 2});
    w.constant(std::vector<int16_t>{512, -1024}).per_tensor(1.0f / 1024.0f, 0, 16);
    host_tensor b(3, "b", BREM_ADAPTOR_DATATYPE_INT_64, {2});
    b.constant(bias).per_tensor(1.0f / 262144.0f, 0, 64);
    host_tensor y(4, "y", kInt16, {1, 2, 2, 2});
    y.per_tensor(y_step, 0, 16);
    host_op conv(BREM_ADAPTOR_OP_CONV2D, "conv");
    conv.input(x).input(w).input(b).output(y);
    conv.property(brem_test::int_property(0, {1, 1})).property(brem_test::int_property(1, {0, 0, 0, 0}));
    return {brem_test::graph_input(x), conv, brem_test::graph_output(y)};
}

class WideBiasTest : public brem_test::networks::refusal_test {
protected:
    // Builds `ops` and configures them at version 4, keeps a copy of the
    // graph as generated, and runs the check on inputs of `seed` (graph()
    // is then the graph after the stages); the check's report, the log of
    // warnings and errors in mLog.
    std::string check(std::vector<host_op> ops, uint32_t seed) {
        const zun_nn_compiler_ixo* compiler = nullptr;
        const std::string failure = configure(std::move(ops), {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}}, compiler);
        if (!failure.empty()) {
            return failure;
        }
        mGenerated.reset(graph()->clone());
        zun_test_log_capture capture(zun_nn_logging::LEVEL_WARNING);
        const std::string report = oracle::check(*graph(), *compiler, seed);
        mLog = capture.take();
        return report;
    }
    // The output of `g` with x = 1.0 everywhere.
    static evaluator::values at_one(const zun_nn_graph& g) {
        evaluator::result r;
        EXPECT_EQ(evaluator::evaluate(g, {{"x", evaluator::values(4, 1.0)}}, r), "");
        return r.outputs.size() == 1 ? r.outputs.begin()->second : evaluator::values();
    }
    std::unique_ptr<zun_nn_graph> mGenerated;
};

// Bias 3 x 2^16 and -2^16 integers of 2^-18: 0.75 and -0.25. With x = 1.0
// everywhere, y = 1.0 x 0.5 + 0.75 = 1.25 in channel 0 and 1.0 x -1.0 -
// 0.25 = -1.25 in channel 1, on 2^-6 exactly (80 and -80 steps), before the
// graph stages and after; a bias dropped would give 0.5 and -1.0. The
// stages narrow the bias to INT32 without a change of value: the check
// passes on random inputs.
TEST_F(WideBiasTest, TheGraphAsGeneratedAddsTheSixtyFourBitBias) {
    EXPECT_EQ(check(wide_bias_conv({3 << 16, -(1 << 16)}, 1.0f / 64.0f), 11), "");
    const evaluator::values expected{1.25, -1.25, 1.25, -1.25, 1.25, -1.25, 1.25, -1.25};
    EXPECT_EQ(at_one(*mGenerated), expected);
    EXPECT_EQ(at_one(*graph()), expected);
    EXPECT_EQ(zun_test_lines_with(mLog, "saturation"), std::vector<std::string>{});
}

// Bias 3 x 2^30 integers of 2^-18 in channel 0 (12288.0, beyond the INT32
// range) and -2^17 (-0.5) in channel 1; y on 0.5. The compile saturates
// channel 0 to 2^31 - 1 integers (8191.999996) and warns. With x = 1.0:
// before the stages y = 12288.5 (24577 steps) and -1.0 - 0.5 = -1.5;
// after them 8191.999996 + 0.5 = 8192.499996 -> 8192.5 (16385 steps), and
// -1.5. The check reports the difference, 4096.0000038 or 8192 steps of
// 0.5 on every input of channel 0, at the layer's copy of the output
// (the output itself reads a relayout of that copy, handed the values
// before the stages).
TEST_F(WideBiasTest, ABiasBeyondThirtyTwoBitsIsSaturatedAndTheCheckSaysSo) {
    const std::string report = check(wide_bias_conv({int64_t{3} << 30, -(1 << 17)}, 0.5f), 11);
    EXPECT_EQ(report.rfind("the graph stages move shared tensor \"y\" (made by conv_supernode) by up to 8192 steps of "
                           "0.5 (2 allowed)",
                           0),
              0u)
        << report;
    EXPECT_NE(report.find("whole network: output y differs by up to 8192 steps"), std::string::npos) << report;
    EXPECT_EQ(zun_test_lines_with(mLog, "quantization saturation on constant tensor").size(), 1u) << mLog;
    EXPECT_EQ(at_one(*mGenerated), (evaluator::values{12288.5, -1.5, 12288.5, -1.5, 12288.5, -1.5, 12288.5, -1.5}));
    EXPECT_EQ(at_one(*graph()), (evaluator::values{8192.5, -1.5, 8192.5, -1.5, 8192.5, -1.5, 8192.5, -1.5}));
}

}  // namespace

namespace {

// The layer of `graph` that makes the tensor `name` from a constant weight
// (its input 1): a copy the stages store again elsewhere keeps the name.
zun_nn_tensor* weight_making(const zun_nn_graph& graph, const std::string& name) {
    zun_nn_node_list nodes;
    graph.get_all_nodes(nodes);
    for (zun_nn_node* node : nodes) {
        zun_nn_tensor* weight = node->type() == OP_NODE && node->port_count(ZUN_NN_PORT_INPUT) > 1
                                    ? node->get_tensor(ZUN_NN_PORT_INPUT, 1)
                                    : nullptr;
        for (int i = 0; weight != nullptr && weight->is_const() && i < node->port_count(ZUN_NN_PORT_OUTPUT); ++i) {
            const zun_nn_tensor* t = node->get_tensor(ZUN_NN_PORT_OUTPUT, i);
            if (t != nullptr && t->name() == name) {
                return weight;
            }
        }
    }
    return nullptr;
}

// A rescale off by `factor` planted in the layer that makes `tensor`: its
// weight's scales times `factor`, so that its accumulator, and the output
// it gives, is `factor` times what it should be.
bool plant_rescale(zun_nn_graph& graph, const std::string& tensor, float factor) {
    zun_nn_tensor* weight = weight_making(graph, tensor);
    if (weight == nullptr) {
        return false;
    }
    zun_nn_quant& q = weight->quantization();
    q.encoding.scale *= factor;
    for (zun_nn_quant_tf& channel : q.channel_encodings) channel.scale *= factor;
    return true;
}

// Half an output step added to every layer's result before its activation:
// each integer additive term of a layer's post-process (in steps of its
// post-bn accumulator scale) raised by half an output step. The count of
// layers planted.
int plant_half_step(zun_nn_graph& graph) {
    int planted = 0;
    zun_nn_node_list nodes;
    graph.get_all_nodes(nodes);
    for (zun_nn_node* node : nodes) {
        zun_nn_tensor* pp = node->type() == OP_NODE ? zun_nn_helper::get_pp_tensor(*node) : nullptr;
        const auto* record = dynamic_cast<const zun_nn_postprocess_properties*>(node->properties());
        const zun_nn_tensor* out = node->type() == OP_NODE ? node->get_tensor(ZUN_NN_PORT_OUTPUT, 0) : nullptr;
        if (pp == nullptr || record == nullptr || out == nullptr || !record->get_fused_bn() ||
            pp->data_type() != ZUN_NN_INT32) {
            continue;
        }
        std::vector<int32_t> values = zun_test::read_values<int32_t>(*pp);
        const double half = 0.5 * evaluator::step(*out) / static_cast<double>(record->get_post_bn_accum_scale());
        for (size_t c = 0; c < values.size() / 2; ++c) values[c] += static_cast<int32_t>(std::lround(half));
        if (zun_test::write_raw(*pp, values)) {
            ++planted;
        }
    }
    return planted;
}

// The deep chain: a MobileNet v2 of 32 x 32 input, width 0.35 and ten
// classes, weights from seed 5: 52 convolutions (17 of them depthwise) and a
// classifier, 10 residual ADDs, per-channel weights, each layer on its own
// grid. Each layer evaluated alone agrees within a step (each ADD's
// re-stored operands move its sum by at most a step, so they stay on 8
// bits), but a step of rounding grows through the network's gain: the
// outputs of the whole network differ by 3 steps on seeds 1 and 2 (where
// the check allows 2), and tensors inside it by up to 11.
zun_test_mobilenet_net deep_chain() {
    zun_test_mobilenet_net desc;
    desc.resolution = 32;
    desc.width = 0.35f;
    desc.classes = 10;
    desc.weight_seed = 5;
    return desc;
}

constexpr uint32_t kChainSeeds = 2;

class StagewiseDeepChainTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sNet = new staged_mobilenet(deep_chain()); }
    static void TearDownTestSuite() {
        delete sNet;
        sNet = nullptr;
    }
    void SetUp() override { ASSERT_EQ(sNet->failure(), ""); }

    // The report of the stage-by-stage comparison of `staged` on `seed`.
    static std::string compared(const zun_nn_graph& staged, uint32_t seed) {
        evaluator::result before, stagewise;
        const std::string failure = oracle::evaluate_stagewise(sNet->generated(), staged, seed, before, stagewise);
        return failure.empty() ? oracle::compare_stages(before, stagewise) : failure;
    }

    static staged_mobilenet* sNet;
};

staged_mobilenet* StagewiseDeepChainTest::sNet = nullptr;

TEST_F(StagewiseDeepChainTest, PassesWhereEveryLayerAgreesWithinAStep) {
    zun_nn_node_list nodes;
    sNet->staged().get_all_nodes(nodes);
    EXPECT_GE(std::count_if(nodes.begin(), nodes.end(),
                            [](const zun_nn_node* n) { return n->type() == OP_NODE && n->op_type() == FUSED_CONVOLUTION; }),
              40);
    double whole = 0.0;
    for (uint32_t seed = 1; seed <= kChainSeeds; ++seed) {
        evaluator::result before, stagewise, after;
        ASSERT_EQ(oracle::evaluate_stagewise(sNet->generated(), sNet->staged(), seed, before, stagewise), "");
        EXPECT_EQ(oracle::compare_stages(before, stagewise), "") << "seed " << seed;
        for (const oracle::drift& d : oracle::drifts(before, stagewise)) {
            EXPECT_LE(d.steps, oracle::kDriftSteps + 1e-6) << d.tensor << " seed " << seed;
        }
        ASSERT_EQ(evaluator::evaluate(sNet->staged(), oracle::inputs(sNet->generated(), seed), after), "");
        for (const auto& [node, was] : before.outputs) {
            const evaluator::values& now = after.outputs.at(node);
            for (size_t i = 0; i < was.size(); ++i) {
                whole = std::max(whole, std::fabs(now[i] - was[i]) / before.output_step.at(node));
            }
        }
    }
    // The gain: the whole network's outputs lie further apart than the
    // check allows an output.
    EXPECT_GT(whole, oracle::kGridSteps);
}

// block8_project_out (2 x 2 x 24, in the middle of the chain) made 8% too
// large: its values, spread over a few dozen steps, move by up to a few
// steps. The report names it, and the layers after it, reading its value
// before the stages, are not named.
TEST_F(StagewiseDeepChainTest, ARescaleOffInTheMiddleIsNamedAtItsTensor) {
    const std::unique_ptr<zun_nn_graph> planted(sNet->staged().clone());
    ASSERT_TRUE(plant_rescale(*planted, "block8_project_out", 1.08f));
    for (uint32_t seed = 1; seed <= kChainSeeds; ++seed) {
        const std::string report = compared(*planted, seed);
        EXPECT_EQ(report.rfind("the graph stages move shared tensor \"block8_project_out\" (made by "
                               "block8_project_supernode) by up to ",
                               0),
                  0u)
            << report;
    }
    EXPECT_EQ(compared(sNet->staged(), 1), "");
}

// Half an output step added before the activation of every layer: each
// value moves by at most a step (a rounding's either side), within the
// bound of the largest difference, but half of them move up: the mean
// signed difference of the first layer's output, 16 x 16 x 16 values (a
// quarter to a half of a step where a ReLU6 keeps some at 0), lies beyond
// 0.125 + 4 x sqrt(mean square / 4096) < 0.19 steps.
TEST_F(StagewiseDeepChainTest, AHalfStepUpOnEveryLayerIsNamed) {
    const std::unique_ptr<zun_nn_graph> planted(sNet->staged().clone());
    EXPECT_GE(plant_half_step(*planted), 40);
    for (uint32_t seed = 1; seed <= kChainSeeds; ++seed) {
        const std::string report = compared(*planted, seed);
        EXPECT_EQ(report.rfind("the graph stages move shared tensor \"stem_relu6_out\" (made by stem_supernode) by up "
                               "to 1 steps",
                               0),
                  0u)
            << report;
        EXPECT_NE(report.find("over 4096 elements"), std::string::npos) << report;
        EXPECT_NE(report.find("beyond it)"), std::string::npos) << report;
    }
    EXPECT_EQ(compared(sNet->staged(), 1), "");
}

// The MobileNet v2 of width 1 and 1,000 classes, weights from seed 7, on
// random inputs: every shared tensor within its bounds stage by stage. Of
// 224 x 224 input, one input takes about 210 s in a sanitizer build (300
// million products a pass, two passes; 6 s in a release build), so CI runs
// one input of 32 x 32 (the same layers on a fiftieth of the products);
// ZUN_MOBILENET_RESOLUTION=224 ZUN_MOBILENET_INPUTS=20 runs the full
// check.
uint32_t from_environment(const char* name, uint32_t otherwise) {
    const char* given = std::getenv(name);
    return given != nullptr ? static_cast<uint32_t>(std::strtoul(given, nullptr, 10)) : otherwise;
}

TEST(StagewiseMobilenetTest, PassesOnRandomInputs) {
    zun_test_mobilenet_net desc;
    desc.weight_seed = 7;
    desc.resolution = from_environment("ZUN_MOBILENET_RESOLUTION", 32);
    const staged_mobilenet net(desc);
    ASSERT_EQ(net.failure(), "");
    const uint32_t inputs = from_environment("ZUN_MOBILENET_INPUTS", 1);
    for (uint32_t seed = 1; seed <= inputs; ++seed) {
        zun_test_cpu_timer timer;
        evaluator::result before, stagewise;
        ASSERT_EQ(oracle::evaluate_stagewise(net.generated(), net.staged(), seed, before, stagewise), "");
        EXPECT_EQ(oracle::compare_stages(before, stagewise), "") << "seed " << seed;
        double most = 0.0, mean = 0.0;
        for (const oracle::drift& d : oracle::drifts(before, stagewise)) {
            most = std::max(most, d.steps);
            mean = std::max(mean, std::fabs(d.mean));
        }
        std::cout << "seed " << seed << ": largest " << most << " steps, mean " << mean << " steps, "
                  << timer.seconds() << " s\n";
    }
}

}  // namespace
