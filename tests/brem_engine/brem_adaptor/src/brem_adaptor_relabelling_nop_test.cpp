// A map of one row whose channels the stages move last through a NOP: the
// stages keep a 1 x 1 convolution's output [1, 64, 1, 2] in the storage
// order 0, 3, 2, 1 and hand it on as the host's [1, 1, 2, 64] under its own
// order, the same bytes. The numeric check reads the relabelled map with the
// host's channels, continues behind it from the host's values and passes;
// the outputs of the whole network move only where the second sum requantizes
// an operand onto a coarser grid, carried through the last product's gain.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "brem_engine/brem_adaptor/src/brem_adaptor_to_zun.h"
#include "brem_engine/brem_adaptor/src/brem_zun_to_ixo.h"
#include "ir/zun_nn_graph.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_network_rows.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_oracle.h"
#include "tests/common/zun_test_graph_evaluator.h"
#include "tests/common/zun_test_graph_stage_compiler.h"
#include "tests/common/zun_test_numeric_oracle.h"

namespace {

using namespace brem_test;
using namespace brem_test::networks;
using evaluator = zun_test_graph_evaluator;

constexpr uint32_t kSeeds = 20;
constexpr float kOutStep = 0.0138823f;

// x [1, 1, 2, 64] (INT8 on 0.05) -> 3 x 3 convolution to 1 channel -> c1
// [1, 1, 2, 1] (INT8 on `c1_step`) -> 1 x 1 convolution to 64 channels
// (per-channel INT8 weights) -> c2 [1, 1, 2, 64] (0.05) -> ADD of a constant
// [64] (0.01) -> a1 (0.05) -> ADD of c1 -> a2 (0.06) -> MUL of a constant
// [64] (stored -100 .. 99 on 0.06, so |m| <= 6) -> out (0.0138823).
std::vector<host_op> relabelled_network(float c1_step) {
    const dims_t map{1, 1, 2, 64};
    const host_tensor x = activation(1, "x", map, kInt8, 0.05f);
    const host_tensor c1 = activation(4, "c1", {1, 1, 2, 1}, kInt8, c1_step);
    host_op conv1(BREM_ADAPTOR_OP_CONV2D, "conv1");
    conv1.input(x).input(conv_weight(2, "w1", 64, 1, false)).input(conv_bias(3, "b1", 1, false)).output(c1);
    same_conv(conv1);
    std::vector<int8_t> w2(64), k(64), m(64);
    std::vector<int32_t> b2(64);
    std::vector<BremAdaptor_ScaleOffset_t> w2_steps, b2_steps;
    for (int c = 0; c < 64; ++c) {
        const float step = 0.01f + 0.0003f * static_cast<float>(c);
        w2[c] = static_cast<int8_t>((c * 37) % 255 - 127);
        w2_steps.push_back({step, 0, 8});
        b2[c] = (c * 13) % 50 - 25;
        b2_steps.push_back({c1_step * step, 0, 32});
        k[c] = static_cast<int8_t>((c * 29) % 200 - 100);
        m[c] = static_cast<int8_t>((c * 53) % 200 - 100);
    }
    host_tensor w2t(5, "w2", kInt8, {1, 1, 1, 64});
    w2t.per_channel(3, w2_steps).constant(w2);
    host_tensor b2t(6, "b2", kInt32, {64});
    b2t.per_channel(0, b2_steps).constant(b2);
    const host_tensor c2 = activation(7, "c2", map, kInt8, 0.05f);
    host_op conv2(BREM_ADAPTOR_OP_CONV2D, "conv2");
    conv2.input(c1).input(w2t).input(b2t).output(c2);
    conv2.property(int_property(kStrideKey, {1, 1}))
        .property(int_property(kPaddingKey, {0, 0, 0, 0}))
        .property(int_property(kDilationKey, {1, 1}));
    host_tensor kt(8, "k", kInt8, {64});
    kt.per_tensor(0.01f, 0, 8).constant(k);
    const host_tensor a1 = activation(9, "a1", map, kInt8, 0.05f);
    const host_tensor a2 = activation(10, "a2", map, kInt8, 0.06f);
    host_tensor mt(11, "m", kInt8, {64});
    mt.per_tensor(0.06f, 0, 8).constant(m);
    const host_tensor out = activation(12, "out", map, kInt8, kOutStep);
    return {graph_input(x),
            conv1,
            conv2,
            host_op(BREM_ADAPTOR_OP_ADD, "add1").input(c2).input(kt).output(a1),
            host_op(BREM_ADAPTOR_OP_ADD, "add2").input(a1).input(c1).output(a2),
            host_op(BREM_ADAPTOR_OP_MULTIPLY, "mul").input(a2).input(mt).output(out),
            graph_output(out)};
}

class RelabellingNopTest : public graph_test {
protected:
    // Builds the network on the fixture's graph, keeps a copy as generated
    // and runs the graph stages on it.
    void stage(float c1_step) {
        mOps = relabelled_network(c1_step);
        for (host_op& op : mOps) {
            ASSERT_EQ(add(op), BREM_ADAPTOR_SUCCESS) << op.config()->name;
        }
        ASSERT_NO_FATAL_FAILURE(generate_at_version_4(mGraph));
        zun_nn_graph* graph = brem_adaptor_to_zun::find_graph(mGraph);
        mGenerated.reset(graph->clone());
        ASSERT_NE(mGenerated, nullptr);
        zun_test_graph_stage_compiler stages(*brem_zun_to_ixo::get_compiler(graph));
        ASSERT_EQ(stages.run_graph_stages(*graph), 0);
    }
    zun_nn_graph& staged() const { return *brem_adaptor_to_zun::find_graph(mGraph); }
    // The largest difference of the whole network's outputs over the seeds,
    // in output steps.
    double whole_network_steps() const {
        double worst = 0.0;
        for (uint32_t seed = 1; seed <= kSeeds; ++seed) {
            evaluator::result before, after;
            EXPECT_EQ(zun_test_numeric_oracle::evaluate(*mGenerated, staged(), seed, before, after), "");
            EXPECT_EQ(before.outputs.size(), 1u);
            EXPECT_EQ(after.outputs.size(), 1u);
            if (before.outputs.empty() || after.outputs.empty()) {
                return -1.0;
            }
            const evaluator::values& was = before.outputs.begin()->second;
            const evaluator::values& now = after.outputs.begin()->second;
            EXPECT_EQ(was.size(), 128u);
            EXPECT_EQ(was.size(), now.size());
            for (size_t i = 0; i < std::min(was.size(), now.size()); ++i) {
                worst = std::max(worst, std::fabs(now[i] - was[i]) / kOutStep);
            }
        }
        return worst;
    }

    std::vector<host_op> mOps;
    std::unique_ptr<zun_nn_graph> mGenerated;
};

// The map the NOP hands on holds the channels of its operand: read by the
// host's channels it is c2 as generated, value for value.
TEST_F(RelabellingNopTest, TheRelabelledMapReadsAsTheHostsChannels) {
    ASSERT_NO_FATAL_FAILURE(stage(0.1f));
    evaluator::result before, after;
    ASSERT_EQ(zun_test_numeric_oracle::evaluate(*mGenerated, staged(), 1, before, after), "");
    const evaluator::view* host = evaluator::host_copy(before.views["c2"]);
    ASSERT_NE(host, nullptr);
    ASSERT_EQ(host->extent, (std::vector<int32_t>{1, 64, 1, 2}));
    const std::vector<evaluator::view>& copies = after.views["c2"];
    ASSERT_EQ(copies.size(), 2u) << evaluator::listing(staged());
    // The convolution's own [1, 64, 1, 2] and the NOP's [1, 1, 2, 64].
    for (const evaluator::view& copy : copies) {
        EXPECT_EQ(copy.extent, host->extent) << copy.producer;
        EXPECT_EQ(copy.logical, host->logical) << copy.producer;
    }
    EXPECT_EQ(copies.back().dims, (std::vector<int32_t>{0, 3, 1, 2}));
}

// The numeric check holds on every seed. The whole network's output moves
// beyond two steps where the second sum re-stores a1 on c1's coarser grid
// and the MUL's gain carries that rounding (see
// TheSumsCoarserOperandMovesTheWholeNetwork), but no further than the host
// graph's own spread with each node's rounding moved within its step: the
// allowance the check draws from the network.
TEST_F(RelabellingNopTest, TheNumericCheckHoldsOnTwentyInputs) {
    for (uint32_t seed = 1; seed <= kSeeds; ++seed) {
        BremAdaptor_GraphHandle_t handle = nullptr;
        ASSERT_EQ(BremAdaptor_init("oracle", &handle), BREM_ADAPTOR_SUCCESS);
        std::vector<host_op> ops = relabelled_network(0.1f);
        for (host_op& op : ops) {
            EXPECT_EQ(BremAdaptor_add_node(handle, op.config()), BREM_ADAPTOR_SUCCESS);
        }
        generate_at_version_4(handle);
        const std::string report = brem_test::oracle(handle, seed);
        EXPECT_EQ(report, "") << "seed " << seed;
        release(handle);
    }
}

// With c1 on a1's grid 0.05 the second sum reads both operands as they are,
// and the whole network keeps its outputs: the NOP moves no value.
TEST_F(RelabellingNopTest, OnOneGridTheWholeNetworkKeepsItsOutputs) {
    ASSERT_NO_FATAL_FAILURE(stage(0.05f));
    const double steps = whole_network_steps();
    EXPECT_GE(steps, 0.0);
    EXPECT_LE(steps, 1.0 + 1e-6);
}

// With c1 on 0.1 the stages requantize a1 onto 0.1 for the second sum: a1
// moves by up to 0.05, a2 (on 0.06, rounded after) by up to 0.05 + 0.06,
// and the product with |m| <= 6 by up to 6 x 0.11 + 0.0138823 = 0.674, 48.6
// output steps. The whole network's outputs move far beyond a step, while
// each tensor stage by stage stays within its bounds (the check above).
TEST_F(RelabellingNopTest, TheSumsCoarserOperandMovesTheWholeNetwork) {
    ASSERT_NO_FATAL_FAILURE(stage(0.1f));
    const double steps = whole_network_steps();
    EXPECT_GT(steps, zun_test_numeric_oracle::kGridSteps);
    EXPECT_LE(steps, (6.0 * 0.11 + kOutStep) / kOutStep + 1e-6);
}

}  // namespace
