// A small INT8 residual network of the CIFAR-10 kind, built through the C
// API, run through the numeric check of the graph stages on seeded random
// inputs.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "brem_engine/brem_adaptor/src/brem_adaptor_to_zun.h"
#include "brem_engine/brem_adaptor/src/brem_zun_to_ixo.h"
#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/zun_nn_graph.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_random_layers.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_host.h"
#include "tests/common/zun_test_graph_evaluator.h"
#include "tests/common/zun_test_graph_stage_compiler.h"
#include "tests/common/zun_test_numeric_oracle.h"

namespace {

using brem_test::host_op;
using brem_test::host_tensor;

// Builds the residual network: INT8 [1, 16, 16, 3] image (offset 128) -> 3x3
// stem to 8 channels -> three stages of two 3x3 convolutions and a residual
// ADD followed by ReLU (stages 2 and 3 halve the map and double the
// channels, their skips a 1x1 stride-2 projection) -> 4x4 average pool ->
// fully connected 32 -> 10 -> softmax: the CIFAR-10 network's shape at a
// quarter of its channels and map, so that twenty inputs evaluate quickly. Convolution weights per channel,
// random from a fixed seed, sized so that each layer's output spreads over
// a few dozen steps of its grid.
class resnet_builder : public brem_test::random_layers {
public:
    explicit resnet_builder(uint32_t seed) : random_layers(seed) {}

    std::vector<host_op> build() {
        const host_tensor image = activation("image", {1, 16, 16, 3}, 1.0f / 255.0f, 128);
        mOps.push_back(brem_test::graph_input(image));
        // The first ADD's operands: the stem's output on 0.0394, the
        // stage's second convolution on 0.104.
        const host_tensor stem = conv_relu("stem", image, 8, 1, 3, 0.0394f);
        host_tensor x = stage("stage1", stem, 8, 1, 0.0394f, 0.104f, 0.12f);
        x = stage("stage2", x, 16, 2, 0.07f, 0.11f, 0.13f);
        x = stage("stage3", x, 32, 2, 0.08f, 0.12f, 0.15f);
        host_tensor pooled = activation("pool_out", {1, 1, 1, 32}, 0.05f);
        host_op pool(BREM_ADAPTOR_OP_AVG_POOL, "pool");
        pool.input(x).output(pooled);
        pool.property(brem_test::int_property(0, {4, 4}))
            .property(brem_test::int_property(1, {1, 1}))
            .property(brem_test::int_property(2, {0, 0, 0, 0}));
        mOps.push_back(pool);
        host_tensor flat = activation("flat", {1, 32}, 0.05f);
        mOps.push_back(brem_test::unary(BREM_ADAPTOR_OP_RESHAPE, "flatten", pooled, flat));
        host_tensor logits = activation("logits", {1, 10}, 0.1f);
        host_op fc(BREM_ADAPTOR_OP_FULLY_CONNECTED, "fc");
        const float fc_scale = weight_scale(32, 0.05f, 0.1f);
        fc.input(flat).input(weights("fc_weight", {10, 32}, {fc_scale}, -1)).input(bias("fc_bias", 10, 0.05f, {fc_scale}, false));
        fc.output(logits).property(brem_test::int_property(0, {0}));
        mOps.push_back(fc);
        host_tensor probabilities = activation("probabilities", {1, 10}, 1.0f / 256.0f, 128);
        mOps.push_back(host_op(BREM_ADAPTOR_OP_SOFTMAX, "softmax")
                           .input(logits)
                           .output(probabilities)
                           .property(brem_test::int_property(0, {1})));
        mOps.push_back(brem_test::graph_output(probabilities));
        return mOps;
    }

private:
    // A k x k convolution (padding k / 2).
    host_tensor conv(const std::string& name, const host_tensor& in, uint32_t channels, int32_t stride, uint32_t k,
                     float out_scale) {
        return random_layers::conv(name, in, channels, stride, k, out_scale, static_cast<int32_t>(k / 2));
    }

    // ReLU onto the same grid.
    host_tensor relu(const std::string& name, const host_tensor& in) {
        host_tensor out = activation(name + "_out", in.dims, in.quant.u.scaleOffsetEncoding.scale);
        mOps.push_back(brem_test::unary(BREM_ADAPTOR_OP_RELU, name, in, out));
        return out;
    }

    host_tensor conv_relu(const std::string& name, const host_tensor& in, uint32_t channels, int32_t stride,
                          uint32_t k, float out_scale) {
        return relu(name + "_relu", conv(name, in, channels, stride, k, out_scale));
    }

    // Two 3x3 convolutions (the first with ReLU, `mid_scale`; the second on
    // `conv_scale`) added to the skip (the input, or its 1x1 projection
    // on `skip_scale` where the stage changes the shape), then ReLU on
    // `sum_scale`.
    host_tensor stage(const std::string& name, const host_tensor& in, uint32_t channels, int32_t stride,
                      float skip_scale, float conv_scale, float sum_scale) {
        const host_tensor a = conv_relu(name + "_conv1", in, channels, stride, 3, conv_scale);
        const host_tensor b = conv(name + "_conv2", a, channels, 1, 3, conv_scale);
        const host_tensor skip = stride == 1 ? in : conv(name + "_project", in, channels, stride, 1, skip_scale);
        host_tensor sum = activation(name + "_add_out", b.dims, sum_scale);
        mOps.push_back(host_op(BREM_ADAPTOR_OP_ADD, name + "_add").input(skip).input(b).output(sum));
        return relu(name + "_add_relu", sum);
    }

};

// The largest drifts over the seeds: of each shared tensor after the
// stages (per copy, keyed by name and producer), accumulated through the
// network and of its node alone, and at the output.
struct drift_summary {
    std::map<std::string, double> accumulated;  // steps of the coarser grid
    std::map<std::string, double> alone;
    double skip_copy_own_steps = 0.0;  // the first ADD's requantized skip, in steps of the skip's own grid
    double output_steps = 0.0;
    int mismatches = 0;  // seeds on which the oracle's comparison fails
    std::vector<std::string> reports;
};

constexpr uint32_t kWeightSeed = 7;
constexpr uint32_t kSeeds = 20;
constexpr double kSkipStep = 0.0394;
constexpr double kSoftmaxStep = 1.0 / 256.0;

class ResnetDriftTest : public brem_test::graph_test {
protected:
    void SetUp() override {
        brem_test::graph_test::SetUp();
        std::vector<host_op> ops = resnet_builder(kWeightSeed).build();
        for (host_op& op : ops) {
            ASSERT_EQ(add(op), BREM_ADAPTOR_SUCCESS) << op.config()->name;
        }
        ASSERT_NO_FATAL_FAILURE(brem_test::generate_at_version_4(mGraph));
        mGenerated.reset(brem_adaptor_to_zun::find_graph(mGraph)->clone());
        ASSERT_NE(mGenerated, nullptr);
    }

    // Runs the graph stages on the graph (with `optimization` as the
    // compiler's optimization option) and measures the drifts on every
    // seed against the copy of it as generated.
    drift_summary measure(uint32_t optimization, bool alone_too) {
        drift_summary summary;
        // In place: a copy lacks the host graph's metadata, which some
        // rewrites read.
        zun_nn_graph* staged = brem_adaptor_to_zun::find_graph(mGraph);
        zun_test_graph_stage_compiler compiler(*brem_zun_to_ixo::get_compiler(staged));
        EXPECT_EQ(compiler.set_property(IXO_CONFIG_OPTIMIZATION, optimization), 0);
        EXPECT_EQ(compiler.run_graph_stages(*staged), 0);
        for (uint32_t seed = 1; seed <= kSeeds; ++seed) {
            zun_test_graph_evaluator::result before, after, alone;
            EXPECT_EQ(zun_test_numeric_oracle::evaluate(*mGenerated, *staged, seed, before, after), "");
            if (alone_too) {
                EXPECT_EQ(zun_test_graph_evaluator::evaluate_alone(
                              *staged, zun_test_numeric_oracle::inputs(*mGenerated, seed), alone, before),
                          "");
            }
            for (const auto& d : zun_test_numeric_oracle::drifts(before, after)) {
                double& most = summary.accumulated[d.tensor + " by " + d.producer];
                most = std::max(most, d.steps);
            }
            for (const auto& d : zun_test_numeric_oracle::drifts(before, alone)) {
                double& most = summary.alone[d.tensor + " by " + d.producer];
                most = std::max(most, d.steps);
                if (d.tensor == "stem_relu_out" && d.step > kSkipStep * 1.5) {
                    summary.skip_copy_own_steps = std::max(summary.skip_copy_own_steps, d.steps * d.step / kSkipStep);
                }
            }
            for (const auto& [name, was] : before.outputs) {
                for (size_t i = 0; i < was.size(); ++i) {
                    summary.output_steps =
                        std::max(summary.output_steps, std::fabs(was[i] - after.outputs[name][i]) / kSoftmaxStep);
                }
            }
            const std::string report = zun_test_numeric_oracle::compare(before, after);
            if (!report.empty()) {
                ++summary.mismatches;
                summary.reports.push_back(report);
            }
        }
        return summary;
    }

    // The measurements at the compiler's default options, taken once for
    // the tests that read them.
    const drift_summary& at_defaults() {
        static const drift_summary summary = measure(0, true);
        return summary;
    }

    std::unique_ptr<zun_nn_graph> mGenerated;
};

// Every tensor the stages make: within one step of its grid of the host's
// arithmetic when its node alone reads the host's operands. The one copy
// that loses more than a step of its source is the first ADD's skip
// operand, requantized from 0.0394 onto the 8-bit grid the ADD's operands
// agree on: the union of the two operands' ranges, -128 x 0.104 .. 127 x
// 0.104 (the second operand's own), so step 0.104. 0.104 is less than six
// times 0.0394, so the grid stays 8-bit; rounding onto it moves a value by
// up to 0.052 = 1.32 steps of 0.0394.
TEST_F(ResnetDriftTest, EachNodeAloneStaysWithinAStep) {
    const drift_summary& summary = at_defaults();
    for (const auto& [tensor, steps] : summary.alone) {
        EXPECT_LE(steps, 1.0 + 1e-6) << tensor;
    }
    EXPECT_GT(summary.skip_copy_own_steps, 1.0);
    EXPECT_LE(summary.skip_copy_own_steps, 0.052 / kSkipStep + 1e-6);
}

// Carried through the network the drift grows: each layer adds its own
// step to what it reads, up to two steps inside the network (the first to
// pass one step is stage 2's projection of the first ADD's output), while
// the logits stay within a step of their 0.1 grid. The softmax turns a
// logit moved by 0.1 into an output moved by up to 2 p (1 - p) x 0.1 <=
// 0.05 = 12.8 steps of 1/256, plus its own rounding: up to 13 steps where
// the oracle allows 2. So the oracle fails on some seeds, and names a
// tensor inside the network as the first that drifts, not the output.
TEST_F(ResnetDriftTest, TheDriftGrowsThroughTheNetworkUpToThirteenOutputSteps) {
    const drift_summary& summary = at_defaults();
    double inside = 0.0;
    for (const auto& [tensor, steps] : summary.accumulated) {
        if (tensor.rfind("logits", 0) == 0) {
            EXPECT_LE(steps, 1.0 + 1e-2) << tensor;
        } else if (tensor.rfind("probabilities", 0) != 0) {
            EXPECT_LE(steps, 2.0 + 1e-2) << tensor;
            inside = std::max(inside, steps);
        }
    }
    EXPECT_GT(inside, zun_test_numeric_oracle::kDriftSteps);
    EXPECT_GT(summary.output_steps, zun_test_numeric_oracle::kGridSteps);
    EXPECT_LE(summary.output_steps, 13.0 + 1e-6);
    EXPECT_GT(summary.mismatches, 0);
    for (const std::string& report : summary.reports) {
        EXPECT_NE(report.find("first differing shared tensor"), std::string::npos) << report;
        EXPECT_EQ(report.find("first differing shared tensor \"probabilities\""), std::string::npos) << report;
    }
}

// Stage by stage, the check passes on every seed: each shared tensor,
// computed from the values before the stages of the tensors it is made
// from, lies within a step of its grid (the first ADD's skip copy within
// half a step of its 0.104 grid), and its mean signed difference within
// bounds. The outputs of the whole network keep differing as above.
TEST_F(ResnetDriftTest, StageByStageEveryTensorStaysWithinItsBounds) {
    zun_nn_graph* staged = brem_adaptor_to_zun::find_graph(mGraph);
    zun_test_graph_stage_compiler compiler(*brem_zun_to_ixo::get_compiler(staged));
    ASSERT_EQ(compiler.run_graph_stages(*staged), 0);
    for (uint32_t seed = 1; seed <= kSeeds; ++seed) {
        zun_test_graph_evaluator::result before, stagewise;
        ASSERT_EQ(zun_test_numeric_oracle::evaluate_stagewise(*mGenerated, *staged, seed, before, stagewise), "");
        EXPECT_EQ(zun_test_numeric_oracle::compare_stages(before, stagewise), "") << "seed " << seed;
    }
}

// The cause: with the operands' agreed grid 16-bit (the compiler's
// optimization option 2), the skip keeps its values (0.104 over 2^8 steps
// instead of one), no tensor drifts by more than a step, and the outputs
// agree on every seed.
TEST_F(ResnetDriftTest, SixteenBitAgreedGridKeepsEveryTensorWithinAStep) {
    const drift_summary summary = measure(2, false);
    for (const auto& [tensor, steps] : summary.accumulated) {
        EXPECT_LE(steps, 1.0 + 1e-2) << tensor;
    }
    EXPECT_EQ(summary.mismatches, 0) << (summary.reports.empty() ? "" : summary.reports.front());
}

}  // namespace
