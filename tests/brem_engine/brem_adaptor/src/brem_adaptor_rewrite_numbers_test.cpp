// Networks whose numbers a rewrite once changed: each compiles through the C
// API, its model binary reads back cleanly, and the graph after the graph
// stages gives the outputs of the graph as generated within one output step.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "brem_engine/brem_adaptor/src/brem_adaptor_to_zun.h"
#include "brem_engine/brem_adaptor/src/brem_zun_to_ixo.h"
#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_tensor.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"
#include "tests/common/zun_test_graph_evaluator.h"
#include "tests/common/zun_test_graph_stage_compiler.h"

namespace {

using brem_test::host_op;
using brem_test::host_tensor;
using brem_test::corrections::activation;
using brem_test::corrections::kInt32;
using brem_test::corrections::kInt8;
using evaluator = zun_test_graph_evaluator;

// Every input element on its tensor's grid: fixed-point inputs walk their
// whole range (-128 .. 127 steps, in a scrambled order), float inputs
// [-1, 1]; or every element `level` where that is a number.
evaluator::tensor_values spread_inputs(const zun_nn_graph& graph, double level) {
    evaluator::tensor_values inputs;
    zun_nn_node_list nodes;
    graph.get_input_nodes(nodes);
    for (zun_nn_node* node : nodes) {
        const zun_nn_tensor* t = node->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
        if (t == nullptr) {
            continue;
        }
        evaluator::values v(t->num_elements());
        const double step = evaluator::step(*t);
        for (size_t i = 0; i < v.size(); ++i) {
            const double unit = static_cast<double>((i * 97) % 256) / 128.0 - 1.0;
            const double real = std::isnan(level) ? (step > 0.0 ? unit * 128.0 * step : unit) : level;
            v[i] = evaluator::on_grid(*t, 0, real);
        }
        inputs[t->name()] = std::move(v);
    }
    return inputs;
}

class RewriteNumbersTest : public brem_test::networks::refusal_test {
protected:
    // Builds `ops` on a graph of its own, generated at version 4, and
    // returns the largest difference between its outputs as generated and
    // after the graph stages, in output steps (-1 with `failure` set when
    // either evaluation or the stages fail).
    double oracle_steps(std::vector<host_op> ops, double level, std::string& failure) {
        BremAdaptor_GraphHandle_t handle = nullptr;
        EXPECT_EQ(BremAdaptor_init("oracle", &handle), BREM_ADAPTOR_SUCCESS);
        double worst = -1.0;
        failure = run_oracle(handle, ops, level, worst);
        if (handle != nullptr) {
            release(handle);
        }
        return worst;
    }

    // The outputs hold within one output step (inputs as spread_inputs
    // gives them for `level`).
    void expect_oracle_holds(const std::vector<host_op>& ops, double level = std::nan("")) {
        std::string failure;
        const double steps = oracle_steps(ops, level, failure);
        EXPECT_EQ(failure, "");
        EXPECT_GE(steps, 0.0);
        EXPECT_LE(steps, 1.0 + 1e-6) << "outputs moved by " << steps << " steps";
    }

    // The network compiles at version 4, its binary reads back without
    // faults, and its outputs hold within one output step.
    void expect_numbers_hold(const std::vector<host_op>& ops) {
        expect_oracle_holds(ops);
        expect_compiles(ops);
    }

private:
    static std::string run_oracle(BremAdaptor_GraphHandle_t handle, std::vector<host_op>& ops, double level,
                                  double& worst) {
        for (size_t i = 0; i < ops.size(); ++i) {
            if (BremAdaptor_add_node(handle, ops[i].config()) != BREM_ADAPTOR_SUCCESS) {
                return "operation " + std::to_string(i) + " not added";
            }
        }
        if (BremAdaptor_graph_generate(handle) != BREM_ADAPTOR_SUCCESS) {
            return "not generated";
        }
        const BremAdaptor_Config_t version{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4};
        if (BremAdaptor_set_config(handle, 1, &version) != BREM_ADAPTOR_SUCCESS) {
            return "not configured";
        }
        zun_nn_graph* graph = brem_adaptor_to_zun::find_graph(handle);
        const zun_nn_compiler_ixo* compiler = graph != nullptr ? brem_zun_to_ixo::get_compiler(graph) : nullptr;
        if (compiler == nullptr) {
            return "no graph or compiler behind the handle";
        }
        const evaluator::tensor_values inputs = spread_inputs(*graph, level);
        evaluator::result before;
        std::string failure = evaluator::evaluate(*graph, inputs, before);
        if (!failure.empty()) {
            return "as generated: " + failure;
        }
        zun_test_graph_stage_compiler stages(*compiler);
        if (stages.run_graph_stages(*graph) != 0) {
            return "graph stages failed";
        }
        evaluator::result after;
        failure = evaluator::evaluate(*graph, inputs, after);
        if (!failure.empty()) {
            return "after the stages: " + failure + "\n" + evaluator::listing(*graph);
        }
        worst = 0.0;
        for (const auto& [name, was] : before.outputs) {
            auto now = after.outputs.find(name);
            auto step = after.output_step.find(name);
            if (now == after.outputs.end() || now->second.size() != was.size() || step == after.output_step.end() ||
                step->second <= 0.0) {
                return "output " + name + " gone, resized or not fixed-point";
            }
            for (size_t i = 0; i < was.size(); ++i) {
                worst = std::max(worst, std::fabs(now->second[i] - was[i]) / step->second);
            }
        }
        return "";
    }
};

// ---- A convolution that pools its own output ----------------------------------

// input [1, 4, 4, 4] (INT8 at 0.05) -> 3 x 3 convolution (padding 1, 4
// channels, step 0.1) -> `pool` 2 x 2, stride 2 -> `act` -> output.
std::vector<host_op> conv_pool_act(BremAdaptor_OpType_t pool, BremAdaptor_OpType_t act) {
    using namespace brem_test::corrections;
    const host_tensor input = activation(1, "input", {1, 4, 4, 4});
    const host_tensor conv_out = activation(4, "conv_out", {1, 4, 4, 4}, kInt8, 0.1f);
    const host_tensor pooled = activation(5, "pool_out", {1, 2, 2, 4}, kInt8, 0.1f);
    const host_tensor out = activation(6, "act_out", {1, 2, 2, 4}, kInt8, 0.1f);
    host_op conv(BREM_ADAPTOR_OP_CONV2D, "conv");
    conv.input(input).input(conv_weight(2, "weight", 4, 4, false)).input(conv_bias(3, "bias", 4, false));
    conv.output(conv_out);
    same_conv(conv);
    host_op pooling = brem_test::unary(pool, "pool", conv_out, pooled);
    pooling.property(brem_test::int_property(0, {2, 2}))
        .property(brem_test::int_property(1, {2, 2}))
        .property(brem_test::int_property(2, {0, 0, 0, 0}));
    return {brem_test::graph_input(input), conv, pooling, brem_test::unary(act, "act", pooled, out),
            brem_test::graph_output(out)};
}

TEST_F(RewriteNumbersTest, ReluAfterAnAveragePoolTheConvolutionTookOver) {
    expect_numbers_hold(conv_pool_act(BREM_ADAPTOR_OP_AVG_POOL, BREM_ADAPTOR_OP_RELU));
}

TEST_F(RewriteNumbersTest, ReluAfterAMaxPoolTheConvolutionTookOver) {
    expect_numbers_hold(conv_pool_act(BREM_ADAPTOR_OP_MAX_POOL, BREM_ADAPTOR_OP_RELU));
}

// ---- Per-channel records -------------------------------------------------------

// Per-channel INT8 (or UINT8 at offset -128) encodings for `count`
// channels, steps `first` x (c + 1).
std::vector<BremAdaptor_ScaleOffset_t> channel_steps(uint32_t count, float first, int32_t offset, int32_t bits) {
    std::vector<BremAdaptor_ScaleOffset_t> out;
    for (uint32_t c = 0; c < count; ++c) {
        out.push_back({first * static_cast<float>(c + 1), offset, bits});
    }
    return out;
}

// input [1, 4, 4, 4] (step 0.05) times a constant [4] whose channels are
// 1, 2, 3, 4: stored 10 each at steps 0.1 .. 0.4 along its only axis ->
// output (step 0.2).
std::vector<host_op> times_channel_constant() {
    const host_tensor input = activation(1, "input", {1, 4, 4, 4});
    host_tensor k(2, "k", kInt8, {4});
    k.per_channel(0, channel_steps(4, 0.1f, 0, 8)).constant(std::vector<int8_t>(4, 10));
    const host_tensor out = activation(3, "scaled", {1, 4, 4, 4}, kInt8, 0.2f);
    return {brem_test::graph_input(input), host_op(BREM_ADAPTOR_OP_ADD, "shift").input(input).input(k).output(out),
            brem_test::graph_output(out)};
}

TEST_F(RewriteNumbersTest, PerChannelConstantOfRankOne) { expect_numbers_hold(times_channel_constant()); }

// input [1, 4, 4, 4] -> 3 x 3 convolution whose UINT8 weights carry one
// encoding per output channel (steps 0.01 .. 0.04, offset -128: stored 128
// is 0) and an INT32 bias on the matching steps -> output (step 0.1).
std::vector<host_op> unsigned_per_channel_conv() {
    using namespace brem_test::corrections;
    std::vector<uint8_t> stored(size_t{9} * 4 * 4);
    for (size_t i = 0; i < stored.size(); ++i) {
        stored[i] = static_cast<uint8_t>(128 + static_cast<int>(i % 7) - 3);
    }
    host_tensor weight(2, "weight", BREM_ADAPTOR_DATATYPE_UINT_8, {3, 3, 4, 4});
    weight.per_channel(3, channel_steps(4, 0.01f, -128, 8)).constant(stored);
    host_tensor bias(3, "bias", kInt32, {4});
    bias.per_channel(0, channel_steps(4, 0.05f * 0.01f, 0, 32)).constant(std::vector<int32_t>{10, -10, 10, -10});
    const host_tensor input = activation(1, "input", {1, 4, 4, 4});
    const host_tensor out = activation(4, "conv_out", {1, 4, 4, 4}, kInt8, 0.1f);
    host_op conv(BREM_ADAPTOR_OP_CONV2D, "conv");
    conv.input(input).input(weight).input(bias).output(out);
    same_conv(conv);
    return {brem_test::graph_input(input), conv, brem_test::graph_output(out)};
}

TEST_F(RewriteNumbersTest, UnsignedPerChannelWeights) { expect_numbers_hold(unsigned_per_channel_conv()); }

// ---- Software operators on power-of-two grids -------------------------------

// input [1, 4, 4, 4] (step 0.1) -> mean over height and width -> [1, 4]
// at step 0.01. An input of 0.3 everywhere has the mean 0.3; on a grid
// of 0.125 it would read 0.25, five output steps off.
std::vector<host_op> fine_mean() {
    const host_tensor input = activation(1, "input", {1, 4, 4, 4}, kInt8, 0.1f);
    const host_tensor out = activation(2, "mean_out", {1, 4}, kInt8, 0.01f);
    host_op mean = brem_test::unary(BREM_ADAPTOR_OP_REDUCE_0, "mean", input, out);
    mean.property(brem_test::int_property(0, {1, 2})).property(brem_test::int_property(1, {0}));
    return {brem_test::graph_input(input), mean, brem_test::graph_output(out)};
}

TEST_F(RewriteNumbersTest, MeanFinerThanItsInput) {
    expect_numbers_hold(fine_mean());
    expect_oracle_holds(fine_mean(), 0.3);
}

}  // namespace
