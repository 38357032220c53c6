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
        std::map<std::string, double> spread;
        ASSERT_EQ(allowance::draw(*mGenerated, inputs, host, {}, seed, spread), "");
        ASSERT_EQ(spread.size(), 1u);
        EXPECT_NEAR(spread.begin()->second, 10.0, 1e-6) << "seed " << seed;
        // A slack of a whole step of y's grid (0.1) moves y by just under
        // a step and a half: an odd k's n + 1/2 steps then lands at n - 1
        // going down, two steps below the host's n + 1 (an even k's moves
        // one step): 20 of z's steps.
        ASSERT_EQ(allowance::draw(*mGenerated, inputs, host, {{"y", 0.1}}, seed, spread), "");
        EXPECT_NEAR(spread.begin()->second, 20.0, 1e-6) << "seed " << seed;
    }
    expect_passes(5);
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
                                      stagewise.grid_slack, seed, spread),
                      "");
            std::cout << ", a draw alone " << drawing.seconds() << " s";
        }
        std::cout << "\n";
    }
    // The fixed 2 steps would have named the network.
    EXPECT_GT(farthest, oracle::kGridSteps);
}

}  // namespace
