/*
 * Estimates, per graph output, how many output steps the host's graph can drift when its roundings
 * move. The stage-by-stage result is first reduced to one offset per element under each tensor
 * name; the generated graph is then evaluated repeatedly through a callback that supplies the move
 * for each value. The callback shares the sample counter and the random generator with the loop,
 * so the counter alone selects the kind of move.
 */
#include "tests/common/zun_test_network_allowance.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "ir/zun_nn_tensor.h"
#include "tests/common/graph_evaluator/zun_test_copy_readings.h"

std::string zun_test_network_allowance::how_drawn() {
    // Opens with a colon because the report appends this text straight after "allowed", inside its
    // parentheses.
    return ": the host graph's own spread, each node's rounding moved within its allowance as the stages move it, all "
           "up, all down and " +
           std::to_string(kSamples - 3) + " drawn samples";
}

namespace {

using evaluator = zun_test_graph_evaluator;

// How the stages move each tensor of `host` stage by stage, by name, in the
// host tensor's own row-major order: the copy in `stagewise` that holds all
// of it (one on the host's grid where there is one) less the host's values.
std::map<std::string, evaluator::values> stage_moves(const evaluator::result& host,
                                                     const evaluator::result& stagewise) {
    std::map<std::string, evaluator::values> moves;
    for (const auto& [name, views] : host.views) {
        const evaluator::view* was = evaluator::host_copy(views);
        auto copies = stagewise.views.find(name);
        if (was == nullptr || was->given || copies == stagewise.views.end()) {
            continue;
        }
        evaluator::values covered, held;
        const evaluator::view* chosen = nullptr;
        for (const evaluator::view& copy : copies->second) {
            // An off-grid choice is replaced by any later covering copy; once one on the host's
            // step is chosen, the search keeps it.
            if (!copy.interim && (chosen == nullptr || chosen->step != was->step) &&
                zun_test_copy_readings::covering_values(*was, copy, held)) {
                chosen = &copy;
                covered = std::move(held);
            }
        }
        if (chosen == nullptr || covered.size() != was->logical.size()) {
            continue;
        }
        for (size_t k = 0; k < covered.size(); ++k) covered[k] -= was->logical[k];
        std::vector<int32_t> shape(was->dims.size());
        // Position l of the view is axis dims[l] of the tensor: dims 0 2 3 1 with extents 1 8 8 16
        // give shape 1 16 8 8.
        for (size_t l = 0; l < shape.size(); ++l) shape[static_cast<size_t>(was->dims[l])] = was->extent[l];
        moves[name] = evaluator::from_logical(covered, shape, was->dims);
    }
    return moves;
}

} // namespace

std::string zun_test_network_allowance::draw(const zun_nn_graph& generated, const evaluator::tensor_values& inputs,
                                             const evaluator::result& host, const evaluator::result& stagewise,
                                             uint32_t seed, std::map<std::string, double>& spread) {
    const std::map<std::string, evaluator::values> staged = stage_moves(host, stagewise);
    // Advances only from sample 3 on, as earlier samples short-circuit before drawing, so the
    // signs depend on the seed and the evaluator's call order.
    std::mt19937 random(seed);
    int sample = 0;
    const evaluator::nudge moved = [&](const zun_nn_tensor& t, size_t element, double step) {
        auto found = stagewise.grid_slack.find(t.name());
        const double slack = found == stagewise.grid_slack.end() ? 0.0 : found->second;
        if (sample == 0) {
            auto move = staged.find(t.name());
            const double most = step + slack;
            // A tensor without a recorded move stays unmoved in this sample. With step 0.1 and
            // slack 0.05, a move of 0.3 is cut to 0.15.
            return move == staged.end() || element >= move->second.size()
                       ? 0.0
                       : std::clamp(move->second[element], -most, most);
        }
        const double most = kRoundingMove * step + slack;
        // One bit of the generator per value: the standard distributions
        // differ between library implementations.
        const bool up = sample == 1 || (sample > 2 && (random() & 1u) != 0);
        return up ? most : -most;
    };
    spread.clear();
    for (; sample < kSamples; ++sample) {
        evaluator::result run;
        const std::string failure = evaluator::evaluate_nudged(generated, inputs, run, moved);
        if (!failure.empty()) {
            // The spread is complete only on an empty return; here it holds just the samples
            // already finished.
            return "the network's allowance: " + failure;
        }
        for (const auto& [node, was] : host.outputs) {
            auto now = run.outputs.find(node);
            auto step = host.output_step.find(node);
            if (now == run.outputs.end() || now->second.size() != was.size() || step == host.output_step.end() ||
                !(step->second > 0.0)) {
                // The output gets no entry, so the caller keeps its fixed bound.
                continue;
            }
            // Starts at 0 and carries the maximum across samples.
            double& most = spread[node];
            for (size_t k = 0; k < was.size(); ++k) {
                most = std::max(most, std::fabs(now->second[k] - was[k]) / step->second);
            }
        }
    }
    return "";
}
