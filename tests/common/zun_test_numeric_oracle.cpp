#include "tests/common/zun_test_numeric_oracle.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <sstream>

#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_test_graph_evaluator.h"
#include "tests/common/zun_test_graph_stage_compiler.h"

namespace {

using evaluator = zun_test_graph_evaluator;

// Random values for every graph input tensor: grid points of a fixed-point
// tensor (first channel's grid), uniform reals in [-1, 1] for a float one.
evaluator::tensor_values draw_inputs(const zun_nn_graph& graph, uint32_t seed) {
    std::mt19937 random(seed);
    evaluator::tensor_values inputs;
    zun_nn_node_list nodes;
    graph.get_input_nodes(nodes);
    for (zun_nn_node* node : nodes) {
        for (int i = 0; i < node->port_count(ZUN_NN_PORT_OUTPUT); ++i) {
            const zun_nn_tensor* t = node->get_tensor(ZUN_NN_PORT_OUTPUT, i);
            if (t == nullptr) {
                continue;
            }
            evaluator::values v(t->num_elements());
            const double step = evaluator::step(*t);
            for (double& x : v) {
                // Mapped by hand: the standard distributions differ between
                // library implementations, the engine's numbers do not.
                const double unit = static_cast<double>(random()) / static_cast<double>(std::mt19937::max());
                x = evaluator::on_grid(*t, 0, step > 0.0 ? (unit * 2.0 - 1.0) * 128.0 * step : unit * 2.0 - 1.0);
            }
            inputs[t->name()] = std::move(v);
        }
    }
    return inputs;
}

double step_of(const evaluator::result& r, const std::string& name) {
    auto found = r.step.find(name);
    return found == r.step.end() ? 0.0 : found->second;
}

bool close(double a, double b, double step) {
    // Equal values agree, infinities among them (a logarithm of 0), and so do
    // two not-a-numbers (a PReLU's zero slope times that infinity), which
    // compare unequal to everything.
    if (a == b || (std::isnan(a) && std::isnan(b))) {
        return true;
    }
    if (step > 0.0) {
        return std::fabs(a - b) <= zun_test_numeric_oracle::kGridSteps * step * (1.0 + 1e-9);
    }
    return std::fabs(a - b) <= zun_test_numeric_oracle::kFloatTolerance * std::max({std::fabs(a), std::fabs(b), 1.0});
}

// First position where the two value lists differ beyond `step`'s
// tolerance; the size when none does.
size_t first_difference(const evaluator::values& a, const evaluator::values& b, double step) {
    for (size_t i = 0; i < a.size(); ++i) {
        if (!close(a[i], b[i], step)) {
            return i;
        }
    }
    return a.size();
}

std::string describe(const std::string& what, const evaluator::values& before, const evaluator::values& after,
                     size_t at) {
    std::ostringstream text;
    text << what << " differs at element " << at << ": " << before[at] << " before the graph stages, " << after[at]
         << " after";
    return text.str();
}

// Whether a tensor kept its shape: one the stages gave another layout (a
// [1, 4, 2, 3] map now [1, 3, 4, 2]) holds its values in another order,
// which position by position would read as a difference.
bool same_shape(const evaluator::result& before, const evaluator::result& after, const std::string& name) {
    auto was = before.shape.find(name);
    auto now = after.shape.find(name);
    return was == before.shape.end() || now == after.shape.end() || was->second == now->second;
}

// The first tensor, in the first graph's evaluation order, that both
// evaluations hold with the same element count and shape and that differs.
std::string first_shared_difference(const evaluator::result& before, const evaluator::result& after) {
    for (const std::string& name : before.order) {
        auto was = before.tensors.find(name);
        auto now = after.tensors.find(name);
        if (was == before.tensors.end() || now == after.tensors.end() || was->second.size() != now->second.size() ||
            !same_shape(before, after, name)) {
            continue;
        }
        const size_t at = first_difference(was->second, now->second, step_of(after, name));
        if (at < was->second.size()) {
            auto producer = after.producer.find(name);
            return describe("first differing shared tensor \"" + name + "\" (made by " +
                                (producer == after.producer.end() ? std::string("?") : producer->second) + ")",
                            was->second, now->second, at);
        }
    }
    return "no shared intermediate tensor differs";
}

} // namespace

std::string zun_test_numeric_oracle::check(zun_nn_graph& graph, const zun_nn_compiler_ixo& configured,
                                           uint32_t seed) {
    const evaluator::tensor_values inputs = draw_inputs(graph, seed);
    evaluator::result before;
    std::string failure = evaluator::evaluate(graph, inputs, before);
    if (!failure.empty()) {
        return "graph as generated: " + failure;
    }
    // The graph as generated, to evaluate again should the stages round a
    // tie the other way (see below).
    const std::unique_ptr<zun_nn_graph> generated(graph.clone());
    zun_test_graph_stage_compiler compiler(configured);
    const int status = compiler.run_graph_stages(graph);
    if (status != 0) {
        return "graph stages failed with status " + std::to_string(status);
    }
    evaluator::result after;
    failure = evaluator::evaluate(graph, inputs, after);
    if (!failure.empty()) {
        return "graph after the graph stages: " + failure + "\n" + evaluator::listing(graph);
    }
    failure = compare(before, after);
    if (!failure.empty() && generated != nullptr) {
        // An exact tie of the host's numbers (a mean of six values half way
        // between two grid points) is the host's to round either way, a
        // near tie goes either way where a layer rounds onto a finer grid
        // first, and an arg max/min between values a step apart turns on the
        // rounding a rewrite may move by that step. Where the stages took the other
        // side, the graph as generated takes it too, and whatever differs
        // after that is the stages' doing.
        evaluator::result settled;
        if (evaluator::evaluate(*generated, inputs, settled, after.latest).empty()) {
            failure = compare(settled, after);
        }
    }
    return failure.empty() ? failure : failure + "\n" + evaluator::listing(graph);
}

std::string zun_test_numeric_oracle::compare(const evaluator::result& before, const evaluator::result& after) {
    for (const auto& [node, was] : before.outputs) {
        auto now = after.outputs.find(node);
        if (now == after.outputs.end() || now->second.size() != was.size()) {
            return "output " + node + " is gone or changed its element count after the graph stages";
        }
        auto step = after.output_step.find(node);
        const size_t at = first_difference(was, now->second, step == after.output_step.end() ? 0.0 : step->second);
        if (at < was.size()) {
            return describe("output " + node, was, now->second, at) + "; " + first_shared_difference(before, after);
        }
    }
    return "";
}

bool zun_test_numeric_oracle::unevaluable(const std::string& report) {
    return report.find(evaluator::kNoEvaluator) != std::string::npos;
}
