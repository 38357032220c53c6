#include "tests/common/zun_test_numeric_oracle.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <set>
#include <memory>
#include <random>
#include <sstream>
#include <type_traits>

#include "ir/nodes/properties/zun_nn_reduce_properties.h"
#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/graph_evaluator/zun_test_copy_readings.h"
#include "tests/common/graph_evaluator/zun_test_evaluator_tensors.h"
#include "tests/common/zun_test_graph_evaluator.h"
#include "tests/common/zun_test_graph_stage_compiler.h"
#include "tests/common/zun_test_network_allowance.h"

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

// The steps of `step` by which the evaluation's float error may move a
// value of a or b (see kEvaluationError); 0 for a float tensor (step 0).
double float_error_steps(double a, double b, double step) {
    const double larger = std::max(std::fabs(a), std::fabs(b));
    return step > 0.0 && std::isfinite(larger) ? zun_test_numeric_oracle::kEvaluationError * larger / step : 0.0;
}

// Whether a and b agree: within `steps` steps of a fixed-point grid and the
// float error their values admit, or within the float tolerance.
bool close(double a, double b, double step, double steps) {
    const double allowed = step > 0.0 ? steps : zun_test_numeric_oracle::kFloatTolerance;
    return difference(a, b, step) <= allowed * (1.0 + 1e-9) + float_error_steps(a, b, step);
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

// How `now` lies from `was`, two views of one name: on the logical
// positions both hold.
zun_test_numeric_oracle::drift measure(const std::string& name, const evaluator::view& was,
                                       const evaluator::view& now) {
    zun_test_numeric_oracle::drift d;
    d.tensor = name;
    d.producer = now.producer;
    // A requantized copy on a coarser grid than its source holds the source
    // to that grid's steps; a fixed-point copy of a float tensor holds it
    // to its own grid.
    d.step = std::max(was.step, now.step);
    // Each value as the copy readings read it: on the part both hold, on
    // the host's grid, within the range either holds.
    evaluator::values a, b;
    zun_test_copy_readings::compared_values(was, now, a, b);
    d.lean = d.step > 0.0 ? zun_test_copy_readings::restoring_lean(was, now, a, b) : 0.0;
    d.elements = a.size();
    d.first_beyond = first_difference(a, b, d.step, zun_test_numeric_oracle::kDriftSteps);
    double sum = 0.0, squares = 0.0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double steps = difference(a[i], b[i], d.step);
        if (steps > d.steps) {
            d.steps = steps;
            d.largest_at = i;
        }
        d.excess = std::max(d.excess, steps - float_error_steps(a[i], b[i], d.step));
        if (d.step > 0.0 && steps > 0.0) {
            const double signed_steps = b[i] > a[i] ? steps : -steps;
            sum += signed_steps;
            squares += signed_steps * signed_steps;
        }
    }
    if (!a.empty()) {
        d.mean = sum / static_cast<double>(a.size());
        d.mean_square = squares / static_cast<double>(a.size());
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

// What a drift of `d` (its largest difference, or its mean signed one) lies
// beyond when its elements may lie `steps` off; empty when within.
// A whole step read through two grids whose float32 scales differ in their
// last bits lies a hundred-thousandth of a step over it, on a value of a
// few dozen steps; kStepSlack lets it count as the step it is.
constexpr double kStepSlack = 1e-4;

bool largest_beyond(const zun_test_numeric_oracle::drift& d, double steps) {
    return d.step > 0.0 ? d.excess > steps + kStepSlack : d.first_beyond < d.elements;
}

// `mean_slack`, the tensor's grid slack in its steps (see grid_slack()),
// widens the mean's bound as well: an operand the stages hold on a coarser
// grid than the host's misses the host's value by one fixed amount wherever
// it repeats a value (a constant stored again, one rounding per channel; a
// layer's output where a ReLU or a saturation holds it at one value per
// channel), so those misses lean one way as far as one element may, and no
// count of elements averages them out. The mean is taken from the lean of
// the host's values onto a coarser copy's own grid (drift::lean): that
// rounding leans alike, while one that floors or rounds up still shows.
// `drawn` says how an allowance of `steps` drawn from the network came
// about (see zun_test_network_allowance::how_drawn()).
std::string beyond(const zun_test_numeric_oracle::drift& d, double steps, double mean_slack,
                   const std::string& drawn = "") {
    std::ostringstream text;
    const bool largest = largest_beyond(d, steps);
    const double mean_allowed = zun_test_numeric_oracle::mean_bound(d) + mean_slack;
    const bool mean = std::fabs(d.mean - d.lean) > mean_allowed;
    if (!largest && !mean) {
        return "";
    }
    text << "by up to " << d.steps;
    if (d.step > 0.0) {
        text << " steps of " << d.step << " (" << steps << " allowed" << drawn << ")";
    } else {
        text << " relative";
    }
    if (d.first_beyond < d.elements) {
        text << ", first more than " << zun_test_numeric_oracle::kDriftSteps << " off at element " << d.first_beyond;
    } else {
        text << ", most at element " << d.largest_at;
    }
    text << ": " << d.before << " before the graph stages, " << d.after << " after";
    if (d.step > 0.0) {
        text << "; mean signed difference " << d.mean << " steps over " << d.elements << " elements ("
             << mean_allowed << " allowed";
        if (d.lean != 0.0) {
            text << " from the " << d.lean << " the host's values lean onto this grid";
        }
        text << (mean ? ", beyond it" : "") << ")";
    }
    return text.str();
}

// The output tensors of an evaluation: the graph outputs' by name.
std::set<std::string> output_tensors(const evaluator::result& r) {
    std::set<std::string> names;
    for (const auto& [node, tensor] : r.output_tensor) names.insert(tensor);
    return names;
}

// The step of graph output `node`: the coarser of the two evaluations'.
double output_step(const std::string& node, const evaluator::result& before, const evaluator::result& after) {
    double step = 0.0;
    for (const evaluator::result* r : {&before, &after}) {
        auto found = r->output_step.find(node);
        step = std::max(step, found == r->output_step.end() ? 0.0 : found->second);
    }
    return step;
}

// Values for the graph as generated to take the sides of ties from: of each
// tensor, the copy after the stages on its own grid (the last copy where
// none is) among those that hold all of it (see
// zun_test_copy_readings::covering_values()), laid out as the graph as
// generated lays it out.
evaluator::tensor_values sides_of(const evaluator::result& before, const evaluator::result& after) {
    evaluator::tensor_values sides;
    for (const auto& [name, was] : before.views) {
        auto now = after.views.find(name);
        if (now == after.views.end()) {
            continue;
        }
        const evaluator::view* side = nullptr;
        evaluator::values covered;
        for (const evaluator::view& copy : now->second) {
            evaluator::values held;
            if ((side == nullptr || side->step != was.front().step) &&
                zun_test_copy_readings::covering_values(was.front(), copy, held)) {
                side = &copy;
                covered = std::move(held);
            }
        }
        if (side != nullptr) {
            std::vector<int32_t> shape(was.front().dims.size());
            for (size_t l = 0; l < shape.size(); ++l) {
                shape[static_cast<size_t>(was.front().dims[l])] = was.front().extent[l];
            }
            sides[name] = evaluator::from_logical(covered, shape, was.front().dims);
        }
    }
    return sides;
}

// The step of a tensor's finest channel (its one step for a per-tensor
// record); 0 for float.
double finest_step(const zun_nn_tensor& t) {
    const zun_nn_quant& q = t.quantization();
    if (!(evaluator::step(t) > 0.0) || !q.per_channel || q.channel_encodings.empty()) {
        return evaluator::step(t);
    }
    double finest = HUGE_VAL;
    for (const zun_nn_quant_tf& e : q.channel_encodings) finest = std::min(finest, static_cast<double>(e.scale));
    return finest;
}

// The nodes whose result moves by no more than any one operand does, each
// operand counted once: a sum or difference, a mean, maximum or minimum, a
// requantization.
constexpr zun_nn_op_type kUnitGainOps[] = {ELEMENTWISE_ADD, ELEMENTWISE_SUB, FUSED_ELEM_ADD, FUSED_ELEM_SUB,
                                           REDUCE,          QUANTIZE,        REQUANTIZE,     DEQUANTIZE};
// The reduction kinds among them: mean, maximum, minimum.
constexpr int32_t kUnitGainReductions[] = {0, 1, 2};

bool unit_gain(const zun_nn_node& node) {
    if (node.type() != OP_NODE ||
        std::find(std::begin(kUnitGainOps), std::end(kUnitGainOps), node.op_type()) == std::end(kUnitGainOps)) {
        return false;
    }
    if (node.op_type() != REDUCE) {
        return true;
    }
    const auto* record = dynamic_cast<const zun_nn_reduce_properties*>(node.properties());
    return record != nullptr && std::find(std::begin(kUnitGainReductions), std::end(kUnitGainReductions),
                                          record->reduce_type()) != std::end(kUnitGainReductions);
}

// How far (a real value) the host's roundings that a fold of the stages
// drops may have moved the host's result of `host` (a node of the graph as
// generated): half the step of each tensor it is made from, back to those
// the staged graph holds (`staged_names`), that the staged graph no longer
// holds and that its maker rounds (anything but a copy onto its operand's
// grid). The stages fold a sum, a CLIP and a CONVERT into one layer that
// rounds once, onto the CONVERT's grid; the host rounds onto the sum's
// 0.0151304, then onto the CLIP's 0.0654874, 1.92 steps of the CONVERT's
// 0.0341438: the layer's result lay 2 steps off, within 1 + (0.0151304 +
// 0.0654874) / 2 / 0.0341438 = 2.18 (row
// OracleCheckReadingsFileTest/pad_mix_152358). It widens a tensor's largest
// difference only: a dropped rounding goes either way, and the mean stays
// bounded as it was.
double dropped_roundings(const zun_nn_node& host, const std::set<std::string>& staged_names) {
    double slack = 0.0;
    std::vector<const zun_nn_node*> next{&host};
    std::set<const zun_nn_node*> visited;
    while (!next.empty()) {
        const zun_nn_node* at = next.back();
        next.pop_back();
        if (at == nullptr || !visited.insert(at).second) {
            continue;
        }
        for (int k = 0; k < at->port_count(ZUN_NN_PORT_INPUT); ++k) {
            const zun_nn_tensor* operand = at->get_tensor(ZUN_NN_PORT_INPUT, k);
            if (operand == nullptr || operand->is_const() || staged_names.count(operand->name()) != 0) {
                continue;
            }
            for (const zun_nn_node* maker : at->parents(k)) {
                if (maker == nullptr || maker->type() != OP_NODE) {
                    continue;
                }
                const zun_nn_tensor* source = maker->get_tensor(ZUN_NN_PORT_INPUT, 0);
                const bool rounds = !zun_test_copy_readings::copies_its_operand(*maker) || source == nullptr ||
                                    evaluator::step(*source) != evaluator::step(*operand);
                slack += rounds ? 0.5 * evaluator::step(*operand) : 0.0;
                next.push_back(maker);
            }
        }
    }
    return slack;
}

// Records in `r`, an evaluation of `staged`, the grid slack of each tensor
// name (see grid_slack()): the sum over the nodes that make a tensor of the
// name, its copies on other grids among them. An operand a sum reads under
// a name of the stages' own stands for the host's tensor it copies: the one
// its copies trace back to (see zun_test_copy_readings::copied_operand()),
// or else the host's operand it pairs with (see
// zun_test_copy_readings::renamed_operand()), where the host makes the
// sum's result by a sum too.
void note_grid_slack(const zun_nn_graph& generated, const zun_nn_graph& staged, evaluator::result& r) {
    std::map<std::string, double> steps;
    std::map<std::string, const zun_nn_node*> made_by;
    zun_nn_node_list nodes;
    generated.get_all_nodes(nodes);
    for (const zun_nn_node* node : nodes) {
        for (int i = 0; i < node->port_count(ZUN_NN_PORT_OUTPUT); ++i) {
            if (const zun_nn_tensor* t = node->get_tensor(ZUN_NN_PORT_OUTPUT, i)) {
                steps.emplace(t->name(), finest_step(*t));
                made_by.emplace(t->name(), node);
            }
        }
    }
    nodes.clear();
    staged.get_all_nodes(nodes);
    std::map<std::string, double> renamed_steps;
    for (const zun_nn_node* node : nodes) {
        for (int i = 0; unit_gain(*node) && i < node->port_count(ZUN_NN_PORT_OUTPUT); ++i) {
            const zun_nn_tensor* t = node->get_tensor(ZUN_NN_PORT_OUTPUT, i);
            auto host = t != nullptr ? made_by.find(t->name()) : made_by.end();
            std::string renamed;
            const zun_nn_tensor* source =
                host != made_by.end() && unit_gain(*host->second)
                    ? zun_test_copy_readings::renamed_operand(*node, *host->second, steps, renamed)
                    : nullptr;
            if (source != nullptr) {
                renamed_steps.emplace(renamed, finest_step(*source));
            }
        }
        // An operand read under a name of the stages' own stands for the
        // host's tensor it copies.
        for (int k = 0; unit_gain(*node) && k < node->port_count(ZUN_NN_PORT_INPUT); ++k) {
            const zun_nn_tensor* operand = node->get_tensor(ZUN_NN_PORT_INPUT, k);
            const zun_nn_tensor* source =
                operand != nullptr && steps.count(operand->name()) == 0
                    ? zun_test_copy_readings::copied_operand(*node, k, steps)
                    : nullptr;
            if (source != nullptr) {
                renamed_steps.emplace(operand->name(), steps.at(source->name()));
            }
        }
    }
    steps.insert(renamed_steps.begin(), renamed_steps.end());
    std::set<std::string> staged_names;
    for (const zun_nn_node* node : nodes) {
        for (int i = 0; i < node->port_count(ZUN_NN_PORT_OUTPUT); ++i) {
            if (const zun_nn_tensor* t = node->get_tensor(ZUN_NN_PORT_OUTPUT, i)) staged_names.insert(t->name());
        }
    }
    for (const zun_nn_node* node : nodes) {
        const zun_nn_tensor* made = node->type() == OP_NODE ? node->get_tensor(ZUN_NN_PORT_OUTPUT, 0) : nullptr;
        auto host = made != nullptr ? made_by.find(made->name()) : made_by.end();
        const double dropped = host != made_by.end() ? dropped_roundings(*host->second, staged_names) : 0.0;
        if (dropped > 0.0) {
            r.dropped_roundings[made->name()] += dropped;
        }
        const double slack = zun_test_numeric_oracle::grid_slack(*node, steps);
        for (int i = 0; slack > 0.0 && i < node->port_count(ZUN_NN_PORT_OUTPUT); ++i) {
            if (const zun_nn_tensor* t = node->get_tensor(ZUN_NN_PORT_OUTPUT, i)) {
                r.grid_slack[t->name()] += slack;
            }
        }
    }
}

// The steps of its grid `d` may lie off beyond `steps`: its grid slack.
double slack_steps(const evaluator::result& r, const std::string& tensor, double step) {
    auto found = r.grid_slack.find(tensor);
    return found == r.grid_slack.end() || !(step > 0.0) ? 0.0 : found->second / step;
}

// The steps a tensor may lie off whose own share is `own` (kDriftSteps
// inside the network, kGridSteps at an output) and whose operands' grids
// let it lie `slack` steps off (see grid_slack()). Where the graph stores
// an operand again on a coarser grid, the bound is derived from its parts,
// replacing the own share: one step for the node's own rounding (the
// host's and the stage's may go opposite ways, half a step each) plus each
// such operand's half step.
double bound(double own, double slack) {
    return slack > 0.0 ? zun_test_numeric_oracle::kDriftSteps + slack : own;
}

// The copies `r` made up to the last copy of `tensor` that the comparison
// leaves uncompared (see zun_test_graph_evaluator::view::interim), for a
// report.
std::string uncompared_copies(const evaluator::result& r, const std::string& tensor) {
    const auto last = std::find(r.order.rbegin(), r.order.rend(), tensor);
    const size_t end = last == r.order.rend() ? r.order.size() : static_cast<size_t>(r.order.rend() - last);
    std::map<std::string, size_t> seen;
    std::string copies;
    for (size_t k = 0; k < end; ++k) {
        const std::string& name = r.order[k];
        const size_t index = seen[name]++;
        auto views = r.views.find(name);
        if (views != r.views.end() && index < views->second.size() &&
            (views->second[index].interim || !views->second[index].unplaced.empty())) {
            copies += std::string(copies.empty() ? "" : ", ") + "\"" + name + "\" (made by " +
                      views->second[index].producer + ")";
        }
    }
    return copies.empty() ? "no uncompared copy before it" : "uncompared copies before it: " + copies;
}

// The first output that `whole`, the evaluation of the whole graph after
// the stages, finds beyond kGridSteps and its grid slack in `stagewise` (its
// largest difference: a rounding a fold drops or moves leans the whole
// network's outputs by what each tensor stage by stage is allowed), or
// beyond the spread the host's own roundings give it where `stagewise`
// holds one (see zun_test_network_allowance) and that is the wider, and
// what the stage-by-stage comparison left uncompared before it; empty where
// none is.
std::string whole_network_finding(const evaluator::result& before, const evaluator::result& stagewise,
                                  const evaluator::result& whole) {
    for (const auto& [node, was] : before.outputs) {
        auto now = whole.outputs.find(node);
        if (now == whole.outputs.end() || now->second.size() != was.size()) {
            continue;
        }
        evaluator::view a{was, {static_cast<int32_t>(was.size())}, {0}, output_step(node, before, whole), ""};
        evaluator::view b = a;
        b.logical = now->second;
        auto tensor = stagewise.output_tensor.find(node);
        const std::string name = tensor != stagewise.output_tensor.end() ? tensor->second : std::string();
        const double slack = slack_steps(stagewise, name, a.step);
        auto spread = stagewise.output_spread.find(node);
        const bool drawn = spread != stagewise.output_spread.end() &&
                           spread->second > zun_test_numeric_oracle::kGridSteps + slack;
        const double allowed = drawn ? spread->second : zun_test_numeric_oracle::kGridSteps + slack;
        const zun_test_numeric_oracle::drift d = measure(node, a, b);
        if (largest_beyond(d, allowed)) {
            return "the graph stages move output " + node + " in the whole network's evaluation " +
                   beyond(d, allowed, slack, drawn ? zun_test_network_allowance::how_drawn() : "") +
                   "; the stage-by-stage comparison names nothing; " + uncompared_copies(stagewise, name);
        }
    }
    return "";
}

// How a graph output's elements lie in the bytes the model writes and the
// host reads: the element width, and the value of one element's bytes.
// Four-bit data is held one element a byte, as its eight-bit type.
template <typename T>
void put_element(std::vector<uint8_t>& bytes, size_t i, double v) {
    T x = static_cast<T>(0);
    if constexpr (std::is_integral_v<T>) {
        // An integer holds no not-a-number, and a value beyond its type
        // saturates (a value without a record, an evaluation's infinity).
        const double lowest = static_cast<double>(std::numeric_limits<T>::lowest());
        const double highest = static_cast<double>(std::numeric_limits<T>::max());
        x = std::isnan(v)    ? x
            : v <= lowest    ? std::numeric_limits<T>::lowest()
            : v >= highest   ? std::numeric_limits<T>::max()
                             : static_cast<T>(std::round(v));
    } else {
        x = static_cast<T>(v);
    }
    std::memcpy(bytes.data() + i * sizeof(T), &x, sizeof(T));
}
template <typename T>
double get_element(const std::vector<uint8_t>& bytes, size_t i) {
    T x{};
    std::memcpy(&x, bytes.data() + i * sizeof(T), sizeof(T));
    return static_cast<double>(x);
}
struct element_bytes {
    zun_nn_data_type type;
    size_t width;
    void (*put)(std::vector<uint8_t>&, size_t, double);
    double (*get)(const std::vector<uint8_t>&, size_t);
};
constexpr element_bytes kElementBytes[] = {
    {ZUN_NN_FLOAT32, 4, put_element<float>, get_element<float>},
    {ZUN_NN_UINT8, 1, put_element<uint8_t>, get_element<uint8_t>},
    {ZUN_NN_UINT16, 2, put_element<uint16_t>, get_element<uint16_t>},
    {ZUN_NN_UINT32, 4, put_element<uint32_t>, get_element<uint32_t>},
    {ZUN_NN_INT8, 1, put_element<int8_t>, get_element<int8_t>},
    {ZUN_NN_INT16, 2, put_element<int16_t>, get_element<int16_t>},
    {ZUN_NN_INT32, 4, put_element<int32_t>, get_element<int32_t>},
    {ZUN_NN_INT64, 8, put_element<int64_t>, get_element<int64_t>},
    {ZUN_NN_UINT4, 1, put_element<uint8_t>, get_element<uint8_t>},
    {ZUN_NN_INT4, 1, put_element<int8_t>, get_element<int8_t>},
};

const element_bytes* bytes_of(zun_nn_data_type type) {
    for (const element_bytes& e : kElementBytes) {
        if (e.type == type) return &e;
    }
    return nullptr;
}

// The element types that hold real values themselves, without a record.
constexpr zun_nn_data_type kRealTypes[] = {ZUN_NN_FLOAT32, ZUN_NN_FLOAT16, ZUN_NN_DOUBLE};

// Whether element i of `a`, as the graph after the stages writes it, and of
// `b`, as the host declared it, read their bytes alike: one type and, where
// fixed-point, the same scale (to its float32 last bits) and offset. An
// integer the host declared without a record takes the record the stages
// give it (a maximum, a pool or a concatenation gives its output its
// input's step): the host has no other to read it on.
bool read_alike(const zun_nn_tensor& a, const std::vector<size_t>& a_strides, const zun_nn_tensor& b,
                const std::vector<size_t>& b_strides, size_t i) {
    namespace ev = zun_test::evaluation;
    if (a.data_type() != b.data_type()) {
        return false;
    }
    if (b.quantization().type == ZUN_NN_QUANT_NONE &&
        std::find(std::begin(kRealTypes), std::end(kRealTypes), b.data_type()) == std::end(kRealTypes)) {
        return true;
    }
    if (ev::is_float(a) != ev::is_float(b)) {
        return false;
    }
    if (ev::is_float(a)) {
        return true;
    }
    const zun_nn_quant_tf* ea = ev::encoding(a, ev::quant_channel(a, a_strides, i));
    const zun_nn_quant_tf* eb = ev::encoding(b, ev::quant_channel(b, b_strides, i));
    return ea != nullptr && eb != nullptr && ea->offset == eb->offset && ea->is_same_scale(*eb);
}

// Whether every element of `a` reads its bytes as that of `b` does (see
// read_alike()), their element counts the same.
bool all_read_alike(const zun_nn_tensor& a, const zun_nn_tensor& b) {
    const std::vector<size_t> a_strides = zun_test::evaluation::row_major_strides(a.shape());
    const std::vector<size_t> b_strides = zun_test::evaluation::row_major_strides(b.shape());
    bool alike = a.num_elements() == b.num_elements();
    for (size_t i = 0; alike && i < a.num_elements(); ++i) {
        alike = read_alike(a, a_strides, b, b_strides, i);
    }
    return alike;
}

// Every graph output of `r`, an evaluation of `staged`, read as the host
// reads it (see zun_test_numeric_oracle::as_declared()): the host reads the
// output's bytes on the type and record it declared for the output in
// `generated`, whatever record the stages gave the tensor that writes them.
// Inside the network a tensor may lie on a record of the stages' own; a
// graph output may not.
void read_outputs_as_declared(const zun_nn_graph& generated, const zun_nn_graph& staged, evaluator::result& r) {
    std::map<std::string, const zun_nn_tensor*> declared;
    zun_nn_node_list nodes;
    generated.get_output_nodes(nodes);
    for (const zun_nn_node* node : nodes) {
        if (const zun_nn_tensor* t = node->get_tensor(ZUN_NN_PORT_INPUT, 0)) declared.emplace(node->name(), t);
    }
    nodes.clear();
    staged.get_output_nodes(nodes);
    for (const zun_nn_node* node : nodes) {
        const zun_nn_tensor* written = node->get_tensor(ZUN_NN_PORT_INPUT, 0);
        auto host = declared.find(node->name());
        auto taken = r.outputs.find(node->name());
        if (written == nullptr || host == declared.end() || taken == r.outputs.end()) {
            continue;
        }
        taken->second = zun_test_numeric_oracle::as_declared(*written, *host->second, taken->second);
        auto step = r.output_step.find(node->name());
        if (step != r.output_step.end()) {
            step->second = zun_test_numeric_oracle::declared_step(*written, *host->second, step->second);
        }
    }
}

} // namespace

evaluator::values zun_test_numeric_oracle::as_declared(const zun_nn_tensor& written, const zun_nn_tensor& declared,
                                                       const evaluator::values& staged) {
    namespace ev = zun_test::evaluation;
    const element_bytes* from = bytes_of(written.data_type());
    const element_bytes* to = bytes_of(declared.data_type());
    if (from == nullptr || to == nullptr || staged.size() != written.num_elements() ||
        staged.size() != declared.num_elements() || all_read_alike(written, declared)) {
        return staged;
    }
    const std::vector<size_t> written_strides = ev::row_major_strides(written.shape());
    const std::vector<size_t> declared_strides = ev::row_major_strides(declared.shape());
    // The bytes the graph writes: each value as the integer of its grid
    // (or the float) the written type stores.
    std::vector<uint8_t> bytes(staged.size() * from->width);
    for (size_t i = 0; i < staged.size(); ++i) {
        const zun_nn_quant_tf* e = ev::is_float(written)
                                       ? nullptr
                                       : ev::encoding(written, ev::quant_channel(written, written_strides, i));
        double stored = staged[i];
        if (e != nullptr && e->scale > 0.0f && std::isfinite(stored)) {
            stored = std::clamp(std::round(stored / static_cast<double>(e->scale)) - e->offset,
                                static_cast<double>(e->qmin), static_cast<double>(e->qmax));
        }
        from->put(bytes, i, stored);
    }
    evaluator::values read(staged.size());
    for (size_t i = 0; i < read.size(); ++i) {
        const size_t end = (i + 1) * to->width;
        if (end > bytes.size()) {
            read[i] = std::nan("");
            continue;
        }
        if (read_alike(written, written_strides, declared, declared_strides, i)) {
            read[i] = staged[i];
            continue;
        }
        const double stored = to->get(bytes, i);
        const zun_nn_quant_tf* e = ev::is_float(declared)
                                       ? nullptr
                                       : ev::encoding(declared, ev::quant_channel(declared, declared_strides, i));
        read[i] = e == nullptr ? stored : (stored + e->offset) * static_cast<double>(e->scale);
    }
    return read;
}

double zun_test_numeric_oracle::declared_step(const zun_nn_tensor& written, const zun_nn_tensor& declared,
                                              double carried) {
    if (all_read_alike(written, declared)) {
        return carried;
    }
    const double from = evaluator::step(written);
    const double to = evaluator::step(declared);
    return from > 0.0 && to > 0.0 ? carried * to / from : 0.0;
}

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
            // An integer tensor without a grid (gather indices, say) holds
            // whole numbers: a fraction is no value of its type, and each
            // graph would read it its own way.
            const bool whole = step == 0.0 && t->data_type() != ZUN_NN_FLOAT32 && t->data_type() != ZUN_NN_FLOAT16 &&
                               t->data_type() != ZUN_NN_DOUBLE;
            for (double& x : v) {
                // Mapped by hand: the standard distributions differ between
                // library implementations, the engine's numbers do not.
                const double unit = static_cast<double>(random()) / static_cast<double>(std::mt19937::max());
                x = evaluator::on_grid(*t, 0,
                                       step > 0.0 ? (unit * 2.0 - 1.0) * 128.0 * step + centre : unit * 2.0 - 1.0);
                x = whole ? std::trunc(x) : x;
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
    uint32_t seed;
    evaluator::tensor_values inputs;
    evaluator::result before;
    evaluator::result after;
    evaluator::result stagewise;

    std::string run_before() {
        const std::string failure = evaluator::evaluate(generated, inputs, before);
        return failure.empty() ? failure : "graph as generated: " + failure;
    }
    std::string run_after(const zun_nn_graph& staged) {
        const std::string failure = evaluator::evaluate(staged, inputs, after);
        read_outputs_as_declared(generated, staged, after);
        return failure.empty() ? failure
                               : "graph after the graph stages: " + failure + "\n" + evaluator::listing(staged);
    }
    // The graph after the stages stage by stage: continued from `before`
    // at every shared tensor.
    std::string run_stagewise(const zun_nn_graph& staged) {
        const std::string failure = evaluator::evaluate_alone(staged, inputs, stagewise, before);
        read_outputs_as_declared(generated, staged, stagewise);
        note_grid_slack(generated, staged, stagewise);
        return failure.empty() ? failure
                               : "graph after the graph stages: " + failure + "\n" + evaluator::listing(staged);
    }
    // Both evaluations of the graph after the stages, compared with
    // `before`; settled once where they differ. Empty, a failed evaluation
    // (`failed` set), or what differs.
    std::string run_and_compare(const zun_nn_graph& staged, bool& failed) {
        std::string failure = run_after(staged);
        if (failure.empty()) {
            failure = run_stagewise(staged);
        }
        failed = !failure.empty();
        if (failed) {
            return failure;
        }
        failure = zun_test_numeric_oracle::compare_stages(before, stagewise, &after);
        if (!failure.empty() && failure == whole_network_finding(before, stagewise, after)) {
            // Stage by stage every tensor agreed: the whole network's
            // outputs alone are judged again, the graph as generated taking
            // the sides the stages took (an arg max/min's index among
            // near-equal values); the evaluations compared stage by stage
            // stay as they agreed. An output beyond the fixed steps is
            // judged against the spread the host's own roundings give it
            // (see zun_test_network_allowance), drawn only then (it costs
            // kSamples evaluations) and kept with `stagewise` for a caller
            // that compares again.
            if (!zun_test_network_allowance::draw(generated, inputs, before, stagewise, seed, stagewise.output_spread)
                     .empty()) {
                return failure;
            }
            failure = whole_network_finding(before, stagewise, after);
            evaluator::result settled;
            return failure.empty() || !settle_into(settled) ? failure
                                                            : whole_network_finding(settled, stagewise, after);
        }
        if (!failure.empty() && settle()) {
            failure = run_stagewise(staged);
            failed = !failure.empty();
            if (!failed) {
                failure = zun_test_numeric_oracle::compare_stages(before, stagewise, &after);
            }
        }
        return failure;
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
        if (!settle_into(settled)) {
            return false;
        }
        before = std::move(settled);
        return true;
    }
    // The graph as generated evaluated so, into `settled`.
    bool settle_into(evaluator::result& settled) const {
        return evaluator::evaluate(generated, inputs, settled, sides_of(before, after)).empty();
    }
};

} // namespace

std::string zun_test_numeric_oracle::check(zun_nn_graph& graph, const zun_nn_compiler_ixo& configured,
                                           uint32_t seed, std::vector<std::string>* skipped) {
    // The graph as generated, kept to evaluate beside the graph the stages
    // leave behind.
    const std::unique_ptr<zun_nn_graph> generated(graph.clone());
    if (generated == nullptr) {
        return "graph as generated: no copy";
    }
    evaluations run{*generated, seed, inputs(graph, seed), {}, {}, {}};
    std::string failure = run.run_before();
    if (!failure.empty()) {
        return failure;
    }
    zun_test_graph_stage_compiler compiler(configured);
    const int status = compiler.run_graph_stages(graph);
    if (status != 0) {
        return "graph stages failed with status " + std::to_string(status);
    }
    bool failed = false;
    failure = run.run_and_compare(graph, failed);
    if (skipped != nullptr) {
        *skipped = run.stagewise.skipped;
    }
    if (failure.empty() || failed) {
        return failure;
    }
    return failure + "\n" + whole_network(run.before, run.after) + "\n" + evaluator::listing(graph);
}

std::string zun_test_numeric_oracle::evaluate(const zun_nn_graph& generated, const zun_nn_graph& staged,
                                              uint32_t seed, evaluator::result& before, evaluator::result& after) {
    evaluations run{generated, seed, inputs(generated, seed), {}, {}, {}};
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

std::string zun_test_numeric_oracle::evaluate_stagewise(const zun_nn_graph& generated, const zun_nn_graph& staged,
                                                        uint32_t seed, evaluator::result& before,
                                                        evaluator::result& stagewise, evaluator::result* whole) {
    evaluations run{generated, seed, inputs(generated, seed), {}, {}, {}};
    std::string failure = run.run_before();
    bool failed = !failure.empty();
    if (!failed) {
        const std::string compared = run.run_and_compare(staged, failed);
        if (failed) {
            return compared;
        }
    }
    if (failed) {
        return failure;
    }
    before = std::move(run.before);
    stagewise = std::move(run.stagewise);
    if (whole != nullptr) {
        *whole = std::move(run.after);
    }
    return "";
}

std::string zun_test_numeric_oracle::compare_stages(const evaluator::result& before,
                                                    const evaluator::result& stagewise,
                                                    const evaluator::result* whole) {
    // The grid slack of a graph output's tensor, in its steps: it widens
    // the output's bound stage by stage (see bound()) and in the evaluation
    // of the whole network, the mean's as well.
    const auto output_slack = [&](const std::string& node, double step) {
        auto tensor = stagewise.output_tensor.find(node);
        return tensor == stagewise.output_tensor.end() ? 0.0 : slack_steps(stagewise, tensor->second, step);
    };
    std::set<std::string> outputs = output_tensors(before);
    const std::set<std::string> staged_outputs = output_tensors(stagewise);
    outputs.insert(staged_outputs.begin(), staged_outputs.end());
    // The graph inputs as handed in hold the same values in both (read in
    // the order each graph holds them); a copy the stages make of one is
    // compared like any other.
    std::set<std::pair<std::string, std::string>> given;
    for (const auto& [name, views] : stagewise.views) {
        for (const evaluator::view& v : views) {
            if (v.given) given.emplace(name, v.producer);
        }
    }
    // The values each graph output takes, by the output's rule: a fault
    // there is named at the output. The copy it reads is compared below as
    // well, with the copies before it.
    for (const auto& [node, was] : before.outputs) {
        auto now = stagewise.outputs.find(node);
        if (now == stagewise.outputs.end() || now->second.size() != was.size()) {
            return "output " + node + " is gone or changed its element count after the graph stages";
        }
        evaluator::view a{was, {static_cast<int32_t>(was.size())}, {0}, output_step(node, before, stagewise), ""};
        evaluator::view b = a;
        b.logical = now->second;
        const double slack = output_slack(node, a.step);
        const std::string failure = beyond(measure(node, a, b), bound(kGridSteps, slack), slack);
        auto in_whole = whole != nullptr ? whole->outputs.find(node) : before.outputs.end();
        if (whole != nullptr && in_whole != whole->outputs.end() && in_whole->second.size() == was.size()) {
            b.logical = in_whole->second;
            if (beyond(measure(node, a, b), kGridSteps + slack, slack).empty()) {
                continue;
            }
        }
        if (!failure.empty()) {
            return "the graph stages move output " + node + " " + failure;
        }
    }
    // Every copy of a shared tensor, whoever made it, on the part the
    // host's shape holds: a stage's fault in a relayout or a channel slice
    // shows there and nowhere else, as every copy hands the values before
    // the stages on.
    // A copy of an output's tensor is held to the output's rule: the
    // output reads the last copy, which takes the values before the stages
    // from the one before it, and a fault in a layer that made an earlier
    // copy shows at that copy alone.
    for (const drift& d : drifts(before, stagewise)) {
        if (given.count({d.tensor, d.producer}) != 0) {
            continue;
        }
        const double slack = slack_steps(stagewise, d.tensor, d.step);
        auto dropped = stagewise.dropped_roundings.find(d.tensor);
        const double dropped_steps =
            dropped == stagewise.dropped_roundings.end() || !(d.step > 0.0) ? 0.0 : dropped->second / d.step;
        const double allowed =
            bound(outputs.count(d.tensor) != 0 ? kGridSteps : kDriftSteps, slack + dropped_steps);
        const std::string failure = beyond(d, allowed, slack);
        if (!failure.empty()) {
            return "the graph stages move shared tensor \"" + d.tensor + "\" (made by " + d.producer + ") " + failure;
        }
    }
    return whole != nullptr ? whole_network_finding(before, stagewise, *whole) : "";
}

std::string zun_test_numeric_oracle::whole_network(const evaluator::result& before, const evaluator::result& after) {
    std::ostringstream text;
    text << "whole network:";
    for (const auto& [node, was] : before.outputs) {
        auto now = after.outputs.find(node);
        if (now == after.outputs.end() || now->second.size() != was.size()) {
            text << " output " << node << " is gone or changed its element count;";
            continue;
        }
        evaluator::view a{was, {static_cast<int32_t>(was.size())}, {0}, output_step(node, before, after), ""};
        evaluator::view b = a;
        b.logical = now->second;
        const drift d = measure(node, a, b);
        text << " output " << node << " differs by up to " << d.steps << (d.step > 0.0 ? " steps" : " relative");
        if (d.largest_at < was.size()) {
            text << " (element " << d.largest_at << ": " << was[d.largest_at] << " before the graph stages, "
                 << now->second[d.largest_at] << " after)";
        }
        text << ";";
    }
    return text.str();
}

double zun_test_numeric_oracle::mean_bound(const drift& d) {
    if (!(d.step > 0.0) || d.elements == 0) {
        return HUGE_VAL;
    }
    return kMeanSteps + kMeanErrors * std::sqrt(d.mean_square / static_cast<double>(d.elements));
}

double zun_test_numeric_oracle::grid_slack(const zun_nn_node& node,
                                           const std::map<std::string, double>& generated_steps) {
    if (!unit_gain(node)) {
        return 0.0;
    }
    double slack = 0.0;
    for (int i = 0; i < node.port_count(ZUN_NN_PORT_INPUT); ++i) {
        const zun_nn_tensor* t = node.get_tensor(ZUN_NN_PORT_INPUT, i);
        auto host = t != nullptr ? generated_steps.find(t->name()) : generated_steps.end();
        if (host == generated_steps.end() || !(host->second > 0.0)) {
            continue;
        }
        // A step that differs from the host's in its float32 last bits is
        // the host's grid. A constant of per-channel steps stored again on
        // the agreed grid moves by half of it on the channels whose own
        // steps are finer, whatever its coarsest channel's step.
        if (finest_step(*t) > host->second * (1.0 + 1e-6)) {
            slack += 0.5 * evaluator::step(*t);
        }
    }
    return slack;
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
        const evaluator::view* host = evaluator::host_copy(was->second);
        for (const evaluator::view& copy : now->second) {
            if (host != nullptr && !copy.interim && copy.unplaced.empty() &&
                copy.extent.size() == host->extent.size()) {
                found.push_back(measure(name, *host, copy));
            }
        }
    }
    return found;
}

bool zun_test_numeric_oracle::unevaluable(const std::string& report) {
    return report.find(evaluator::kNoEvaluator) != std::string::npos;
}
