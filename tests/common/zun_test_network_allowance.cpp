#include "tests/common/zun_test_network_allowance.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "ir/zun_nn_tensor.h"

std::string zun_test_network_allowance::how_drawn() {
    return ": the host graph's own spread, each node's rounding moved either way within its allowance, " +
           std::to_string(kSamples) + " samples";
}

std::string zun_test_network_allowance::draw(const zun_nn_graph& generated,
                                             const zun_test_graph_evaluator::tensor_values& inputs,
                                             const zun_test_graph_evaluator::result& host,
                                             const std::map<std::string, double>& slack, uint32_t seed,
                                             std::map<std::string, double>& spread) {
    std::mt19937 random(seed);
    const zun_test_graph_evaluator::nudge moved = [&](const zun_nn_tensor& t, double step) {
        auto extra = slack.find(t.name());
        const double most = kRoundingMove * step + (extra == slack.end() ? 0.0 : extra->second);
        // One bit of the generator per value: the standard distributions
        // differ between library implementations.
        return (random() & 1u) != 0 ? most : -most;
    };
    spread.clear();
    for (int s = 0; s < kSamples; ++s) {
        zun_test_graph_evaluator::result sample;
        const std::string failure = zun_test_graph_evaluator::evaluate_nudged(generated, inputs, sample, moved);
        if (!failure.empty()) {
            return "the network's allowance: " + failure;
        }
        for (const auto& [node, was] : host.outputs) {
            auto now = sample.outputs.find(node);
            auto step = host.output_step.find(node);
            if (now == sample.outputs.end() || now->second.size() != was.size() || step == host.output_step.end() ||
                !(step->second > 0.0)) {
                continue;
            }
            double& most = spread[node];
            for (size_t k = 0; k < was.size(); ++k) {
                most = std::max(most, std::fabs(now->second[k] - was[k]) / step->second);
            }
        }
    }
    return "";
}
