#include "tests/common/zun_test_numeric_oracle.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <memory>
#include <random>
#include <sstream>

#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_test_graph_evaluator.h"
#include "tests/common/zun_test_graph_stage_compiler.h"

namespace {

using evaluator = zun_test_graph_evaluator;

// The real value half way along a fixed-point tensor's grid (its first
// channel's): 0 for a signed grid of offset 0, 128 steps for an image stored
// as INT8 with offset 128 (or as UINT8 with offset 0), whose values 128
// steps either side of 0 would be half of them the grid's lowest.
double grid_middle(const zun_nn_tensor& t) {
    const zun_nn_quant& q = t.quantization();
    const zun_nn_quant_tf& e = q.per_channel && !q.channel_encodings.empty() ? q.channel_encodings[0] : q.encoding;
    return static_cast<double>((e.qmin + e.qmax + 1) / 2 + e.offset) * static_cast<double>(e.scale);
}

// The difference of a and b in steps of `step`, or relative to the larger
// magnitude (at least 1) for a float (step 0). Equal values lie 0 apart,
// infinities among them (a logarithm of 0), and so do two not-a-numbers (a
// PReLU's zero slope times that infinity), which compare unequal to
// everything.
double difference(double a, double b, double step) {
    if (a == b || (std::isnan(a) && std::isnan(b))) {
        return 0.0;
    }
    const double apart = std::fabs(a - b);
    const double steps = step > 0.0 ? apart / step : apart / std::max({std::fabs(a), std::fabs(b), 1.0});
    return std::isnan(steps) ? HUGE_VAL : steps;
}

// Whether a and b agree: within `steps` steps of a fixed-point grid, or
// within the float tolerance.
bool close(double a, double b, double step, double steps) {
    const double allowed = step > 0.0 ? steps : zun_test_numeric_oracle::kFloatTolerance;
    return difference(a, b, step) <= allowed * (1.0 + 1e-9);
}

// First position where the two value lists differ beyond `steps` of
// `step`; the size when none does.
size_t first_difference(const evaluator::values& a, const evaluator::values& b, double step, double steps) {
    for (size_t i = 0; i < a.size(); ++i) {
        if (!close(a[i], b[i], step, steps)) {
            return i;
        }
    }
    return a.size();
}

std::string describe(const std::string& what, double before, double after, size_t at) {
    std::ostringstream text;
    text << what << " differs at element " << at << ": " << before << " before the graph stages, " << after
         << " after";
    return text.str();
}

// How `now` lies from `was`, two views of one name of the same extents.
zun_test_numeric_oracle::drift measure(const std::string& name, const evaluator::view& was,
                                       const evaluator::view& now) {
    zun_test_numeric_oracle::drift d;
    d.tensor = name;
    d.producer = now.producer;
    // A requantized copy on a coarser grid than its source holds the source
    // to that grid's steps.
    d.step = was.step > 0.0 && now.step > 0.0 ? std::max(was.step, now.step) : 0.0;
    const evaluator::values& a = was.logical;
    const evaluator::values& b = now.logical;
    d.elements = a.size();
    d.first_beyond = first_difference(a, b, d.step, zun_test_numeric_oracle::kDriftSteps);
    for (size_t i = 0; i < a.size(); ++i) {
        const double steps = difference(a[i], b[i], d.step);
        if (steps > d.steps) {
            d.steps = steps;
            d.largest_at = i;
        }
    }
    const size_t at = d.first_beyond < a.size() ? d.first_beyond : d.largest_at;
    if (at < a.size()) {
        d.before = a[at];
        d.after = b[at];
    }
    return d;
}

// The first tensor, in the first graph's evaluation order, that both
// evaluations hold under one name and logical extents and that differs.
std::string first_shared_difference(const evaluator::result& before, const evaluator::result& after) {
    for (const zun_test_numeric_oracle::drift& d : zun_test_numeric_oracle::drifts(before, after)) {
        if (d.first_beyond < d.elements) {
            std::ostringstream steps;
            steps << " (by up to " << d.steps;
            if (d.step > 0.0) {
                steps << " steps of " << d.step;
            } else {
                steps << " relative";
            }
            steps << ")";
            return describe("first differing shared tensor \"" + d.tensor + "\" (made by " + d.producer + ")",
                            d.before, d.after, d.first_beyond) +
                   steps.str();
        }
    }
    return "no shared intermediate tensor differs";
}

// Values for the graph as generated to take the sides of ties from: of each
// tensor, the copy after the stages on its own grid (the last copy where
// none is), laid out as the graph as generated lays it out.
evaluator::tensor_values sides_of(const evaluator::result& before, const evaluator::result& after) {
    evaluator::tensor_values sides;
    for (const auto& [name, was] : before.views) {
        auto now = after.views.find(name);
        if (now == after.views.end()) {
            continue;
        }
        const evaluator::view* side = nullptr;
        for (const evaluator::view& copy : now->second) {
            if (copy.extent == was.front().extent && (side == nullptr || side->step != was.front().step)) {
                side = &copy;
            }
        }
        if (side != nullptr) {
            std::vector<int32_t> shape(was.front().dims.size());
            for (size_t l = 0; l < shape.size(); ++l) {
                shape[static_cast<size_t>(was.front().dims[l])] = was.front().extent[l];
            }
            sides[name] = evaluator::from_logical(side->logical, shape, was.front().dims);
        }
    }
    return sides;
}

} // namespace

evaluator::tensor_values zun_test_numeric_oracle::inputs(const zun_nn_graph& graph, uint32_t seed) {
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
            const double centre = step > 0.0 ? grid_middle(*t) : 0.0;
            for (double& x : v) {
                // Mapped by hand: the standard distributions differ between
                // library implementations, the engine's numbers do not.
                const double unit = static_cast<double>(random()) / static_cast<double>(std::mt19937::max());
                x = evaluator::on_grid(*t, 0,
                                       step > 0.0 ? (unit * 2.0 - 1.0) * 128.0 * step + centre : unit * 2.0 - 1.0);
            }
            inputs[t->name()] = std::move(v);
        }
    }
    return inputs;
}

namespace {

// The evaluations of one check: the graph as generated (`before`) and after
// the stages (`after`).
struct evaluations {
    const zun_nn_graph& generated;
    evaluator::tensor_values inputs;
    evaluator::result before;
    evaluator::result after;

    std::string run_before() {
        const std::string failure = evaluator::evaluate(generated, inputs, before);
        return failure.empty() ? failure : "graph as generated: " + failure;
    }
    std::string run_after(const zun_nn_graph& staged) {
        const std::string failure = evaluator::evaluate(staged, inputs, after);
        return failure.empty() ? failure
                               : "graph after the graph stages: " + failure + "\n" + evaluator::listing(staged);
    }
    // An exact tie of the host's numbers (a mean of six values half way
    // between two grid points) is the host's to round either way, a near
    // tie goes either way where a layer rounds onto a finer grid first, and
    // an arg max/min between values a step apart turns on the rounding a
    // rewrite may move by that step. Where the stages took the other side,
    // the graph as generated takes it too, and whatever differs after that
    // is the stages' doing. False where that evaluation fails.
    bool settle() {
        evaluator::result settled;
        if (!evaluator::evaluate(generated, inputs, settled, sides_of(before, after)).empty()) {
            return false;
        }
        before = std::move(settled);
        return true;
    }
};

} // namespace

std::string zun_test_numeric_oracle::check(zun_nn_graph& graph, const zun_nn_compiler_ixo& configured,
                                           uint32_t seed) {
    // The graph as generated, kept to evaluate beside the graph the stages
    // leave behind.
    const std::unique_ptr<zun_nn_graph> generated(graph.clone());
    if (generated == nullptr) {
        return "graph as generated: no copy";
    }
    evaluations run{*generated, inputs(graph, seed), {}, {}};
    std::string failure = run.run_before();
    if (!failure.empty()) {
        return failure;
    }
    zun_test_graph_stage_compiler compiler(configured);
    const int status = compiler.run_graph_stages(graph);
    if (status != 0) {
        return "graph stages failed with status " + std::to_string(status);
    }
    failure = run.run_after(graph);
    if (!failure.empty()) {
        return failure;
    }
    failure = compare(run.before, run.after);
    if (!failure.empty() && run.settle()) {
        failure = compare(run.before, run.after);
    }
    return failure.empty() ? failure : failure + "\n" + evaluator::listing(graph);
}

std::string zun_test_numeric_oracle::evaluate(const zun_nn_graph& generated, const zun_nn_graph& staged,
                                              uint32_t seed, evaluator::result& before, evaluator::result& after) {
    evaluations run{generated, inputs(generated, seed), {}, {}};
    std::string failure = run.run_before();
    if (failure.empty()) {
        failure = run.run_after(staged);
    }
    if (!failure.empty()) {
        return failure;
    }
    run.settle();
    before = std::move(run.before);
    after = std::move(run.after);
    return "";
}

std::string zun_test_numeric_oracle::compare(const evaluator::result& before, const evaluator::result& after) {
    for (const auto& [node, was] : before.outputs) {
        auto now = after.outputs.find(node);
        if (now == after.outputs.end() || now->second.size() != was.size()) {
            return "output " + node + " is gone or changed its element count after the graph stages";
        }
        // The host's graph says which conversions lead to the output; the
        // stages may have made them into other operations.
        double step = 0.0;
        for (const evaluator::result* r : {&before, &after}) {
            auto found = r->output_step.find(node);
            step = std::max(step, found == r->output_step.end() ? 0.0 : found->second);
        }
        const size_t at = first_difference(was, now->second, step, kGridSteps);
        if (at < was.size()) {
            return describe("output " + node, was[at], now->second[at], at) + "; " +
                   first_shared_difference(before, after);
        }
    }
    return "";
}

std::vector<zun_test_numeric_oracle::drift> zun_test_numeric_oracle::drifts(const evaluator::result& before,
                                                                          const evaluator::result& after) {
    std::vector<drift> found;
    std::set<std::string> done;
    for (const std::string& name : before.order) {
        auto was = before.views.find(name);
        auto now = after.views.find(name);
        if (was == before.views.end() || now == after.views.end() || !done.insert(name).second) {
            continue;
        }
        for (const evaluator::view& copy : now->second) {
            if (copy.extent == was->second.front().extent) {
                found.push_back(measure(name, was->second.front(), copy));
            }
        }
    }
    return found;
}

bool zun_test_numeric_oracle::unevaluable(const std::string& report) {
    return report.find(evaluator::kNoEvaluator) != std::string::npos;
}
