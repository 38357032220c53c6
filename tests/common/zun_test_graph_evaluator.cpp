#include "tests/common/zun_test_graph_evaluator.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <memory>
#include <set>
#include <utility>

#include "ir/nodes/properties/zun_nn_arg_min_max_properties.h"
#include "ir/nodes/properties/zun_nn_batchnorm_properties.h"
#include "ir/nodes/properties/zun_nn_conv_properties.h"
#include "ir/nodes/properties/zun_nn_deconv_properties.h"
#include "ir/nodes/properties/zun_nn_gemm_properties.h"
#include "ir/nodes/properties/zun_nn_hard_tanh_properties.h"
#include "ir/nodes/properties/zun_nn_leakyrelu_properties.h"
#include "ir/nodes/properties/zun_nn_pad_properties.h"
#include "ir/nodes/properties/zun_nn_pool_properties.h"
#include "ir/nodes/properties/zun_nn_reduce_properties.h"
#include "ir/nodes/properties/zun_nn_resize_properties.h"
#include "ir/nodes/properties/zun_nn_slice_properties.h"
#include "ir/nodes/properties/zun_nn_transpose_properties.h"
#include "ir/zun_nn_axis_properties.h"
#include "ir/zun_nn_clip_properties.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_softmax_properties.h"
#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_graph_traverser_bftop.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_node_base.h"
#include "ir/zun_nn_postprocess_properties.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_test_tensors.h"

namespace {

using values = zun_test_graph_evaluator::values;
using tensor_values = zun_test_graph_evaluator::tensor_values;

// Logical dimensions of the convolution family's annotations (N, C, H, W;
// for the weight O, I, H, W) and its operator ports.
enum logical_dim : int { DIM_N = 0, DIM_C = 1, DIM_H = 2, DIM_W = 3 };
enum conv_op_port : int { PORT_INPUT = 0, PORT_WEIGHT = 1, PORT_OUTPUT = 3 };

std::vector<size_t> row_major_strides(const zun_nn_tensor_shape& shape) {
    std::vector<size_t> strides(shape.size(), 1);
    for (size_t d = shape.size(); d-- > 1;) {
        strides[d - 1] = strides[d] * static_cast<size_t>(shape[d]);
    }
    return strides;
}

// Channel of flat position i along the tensor's quantization axis (0 for a
// per-tensor encoding).
size_t quant_channel(const zun_nn_tensor& t, const std::vector<size_t>& strides, size_t i) {
    const zun_nn_quant& q = t.quantization();
    if (!q.per_channel || q.axis < 0 || static_cast<size_t>(q.axis) >= strides.size()) {
        return 0;
    }
    return (i / strides[static_cast<size_t>(q.axis)]) % static_cast<size_t>(t.shape()[static_cast<size_t>(q.axis)]);
}

const zun_nn_quant_tf* encoding(const zun_nn_tensor& t, size_t channel) {
    const zun_nn_quant& q = t.quantization();
    if (q.type == ZUN_NN_QUANT_NONE) {
        return nullptr;
    }
    if (q.per_channel) {
        return channel < q.channel_encodings.size() ? &q.channel_encodings[channel] : nullptr;
    }
    return &q.encoding;
}

bool is_float(const zun_nn_tensor& t) {
    return t.data_type() == ZUN_NN_FLOAT32 || t.quantization().type == ZUN_NN_QUANT_NONE;
}

template <typename T>
values dequantize(const zun_nn_tensor& t) {
    const std::vector<T> raw = zun_test::read_values<T>(t);
    const std::vector<size_t> strides = row_major_strides(t.shape());
    values out(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        const zun_nn_quant_tf* e = is_float(t) ? nullptr : encoding(t, quant_channel(t, strides, i));
        const double stored = static_cast<double>(raw[i]);
        out[i] = e == nullptr ? stored : (stored + e->offset) * static_cast<double>(e->scale);
    }
    return out;
}

// Value of logical position (n, c, h, w) of a rank-4 tensor through a node's
// operator-port annotation.
struct nchw_view {
    const values* data = nullptr;
    std::vector<size_t> strides;
    int dim[4] = {0, 0, 0, 0};     // tensor dimension of each logical one
    int extent[4] = {1, 1, 1, 1};  // size of each logical dimension
    size_t stride[4] = {0, 0, 0, 0};  // of each logical dimension (at() runs per product term)

    // `lengths`: a rank-3 tensor binds too, as N, C and a length in H with
    // W of extent 1 (the one-dimensional windows of a pool).
    bool bind(const zun_nn_node& node, int op_port, const zun_nn_tensor& t, const values& v, bool lengths = false) {
        const int rank = t.rank();
        if (rank != 4 && !(lengths && rank == 3)) {
            return false;
        }
        data = &v;
        strides = row_major_strides(t.shape());
        // Without an annotation the host's channel-last order.
        constexpr int kChannelLast[2][4] = {{0, 2, 1, -1}, {0, 3, 1, 2}};
        const bool annotated = node.get_dim_index(op_port, 0) >= 0;
        extent[3] = 1;
        stride[3] = 0;
        for (int l = 0; l < rank; ++l) {
            dim[l] = annotated ? node.get_dim_index(op_port, l) : kChannelLast[rank - 3][l];
            if (dim[l] < 0 || dim[l] >= rank) {
                return false;
            }
            extent[l] = t.shape()[static_cast<size_t>(dim[l])];
            stride[l] = strides[static_cast<size_t>(dim[l])];
        }
        return v.size() == static_cast<size_t>(extent[0]) * extent[1] * extent[2] * extent[3];
    }
    size_t at(int n, int c, int h, int w) const {
        return static_cast<size_t>(n) * stride[0] + static_cast<size_t>(c) * stride[1] +
               static_cast<size_t>(h) * stride[2] + static_cast<size_t>(w) * stride[3];
    }
};

// The activation a fused node (or a standalone activation) applies. PReLU
// and leaky ReLU take their slope from the caller.
double activate(zun_nn_fused_activation act, const zun_nn_float_range& clip, double v, double slope = 0.0) {
    switch (act) {
    case ZUN_NN_ACT_RELU:
        return std::max(v, 0.0);
    case ZUN_NN_ACT_RELU6:
        return std::clamp(v, 0.0, 6.0);
    case ZUN_NN_ACT_RELU1:
    case ZUN_NN_ACT_RELU_N1_TO_1:
        return std::clamp(v, -1.0, 1.0);
    case ZUN_NN_ACT_CLIP:
    case ZUN_NN_ACT_CLAMP:
        return std::clamp(v, static_cast<double>(clip.min), static_cast<double>(clip.max));
    case ZUN_NN_ACT_TANH:
        return std::tanh(v);
    case ZUN_NN_ACT_SIGMOID:
        return 1.0 / (1.0 + std::exp(-v));
    case ZUN_NN_ACT_PRELU:
    case ZUN_NN_ACT_CUSTOM_PRELU:
    case ZUN_NN_ACT_LEAKYRELU:
        return v >= 0.0 ? v : v * slope;
    case ZUN_NN_ACT_HSWISH:
        return v * std::clamp(v + 3.0, 0.0, 6.0) / 6.0;
    case ZUN_NN_ACT_SWISH:
        return v / (1.0 + std::exp(-v));
    case ZUN_NN_ACT_GELU:
        return 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0)));
    case ZUN_NN_ACT_EXP:
        return std::exp(v);
    default:
        return v;
    }
}

// Rounds a count of grid steps half away from zero, a count within float
// precision of a half taken as that half. The host's scales are float32,
// and so are a bias's step (their product, rounded) and the multipliers the
// accelerator's requantization stands for: an exact tie of the host's
// numbers lands a few float roundings to either side of it, one way in the
// graph as generated and the other after the graph stages, and the step
// between them reaches every tensor downstream, on a finer grid many steps.
// Where `side` is given, a count within kNearTie of a half goes to the side
// of it: a layer that rounds onto a grid at least eight times finer first
// (a Q format, say) and then onto this one decides such counts either way.
double round_steps(double steps, const double* side) {
    constexpr double kTieWidth = 1e-6;  // relative; a float32 rounding is 6e-8
    constexpr double kNearTie = 1.0 / 16;
    const double half = std::floor(steps) + 0.5;
    const double off = std::fabs(steps - half);
    if (side != nullptr && std::isfinite(*side) && off <= kNearTie) {
        return *side < half ? half - 0.5 : half + 0.5;
    }
    if (off > kTieWidth * std::max(1.0, std::fabs(steps))) {
        return std::round(steps);
    }
    return std::round(half);
}

// v on the tensor's grid (channel's encoding), a tie going toward `side`
// (a real value) where one is given.
double on_grid_toward(const zun_nn_tensor& tensor, size_t channel, double v, const double* side) {
    const zun_nn_quant_tf* e = is_float(tensor) ? nullptr : encoding(tensor, channel);
    if (e == nullptr || !(e->scale > 0.0f)) {
        return v;
    }
    const double scale = static_cast<double>(e->scale);
    const double side_steps = side != nullptr ? *side / scale : 0.0;
    const double q = std::clamp(round_steps(v / scale, side != nullptr ? &side_steps : nullptr) - e->offset,
                                static_cast<double>(e->qmin), static_cast<double>(e->qmax));
    return (q + e->offset) * scale;
}

// The steps of its operand by which a value may miss an arg max/min's
// extreme and still be the index another evaluation took (see eval_arg).
constexpr double kArgSideSteps = 2.0;

// Tensor dimension of each logical dimension of the tensor of `rank` on
// port (type, index) of `node`, by the node's annotation of that port (a
// negative entry counts from the end); empty where the annotation does not
// name every dimension once.
std::vector<int32_t> annotated_dims(const zun_nn_node& node, zun_nn_port_type type, int index, size_t rank) {
    const auto* base = dynamic_cast<const zun_nn_node_base*>(&node);
    if (base == nullptr) {
        return {};
    }
    const std::vector<zun_nn_op_port>& ports = base->op_ports();
    const std::vector<zun_nn_shape_annotation>& annotations = base->shape_annotations();
    for (size_t p = 0; p < ports.size() && p < annotations.size(); ++p) {
        if (ports[p].first != type || ports[p].second != index) {
            continue;
        }
        std::vector<int32_t> dims = annotations[p].order;
        std::vector<bool> seen(rank, false);
        if (dims.size() != rank) {
            return {};
        }
        for (int32_t& d : dims) {
            d = d < 0 ? d + static_cast<int32_t>(rank) : d;
            if (d < 0 || static_cast<size_t>(d) >= rank || seen[static_cast<size_t>(d)]) {
                return {};
            }
            seen[static_cast<size_t>(d)] = true;
        }
        return dims;
    }
    return {};
}

std::vector<int32_t> identity_dims(size_t rank) {
    std::vector<int32_t> dims(rank);
    for (size_t d = 0; d < rank; ++d) dims[d] = static_cast<int32_t>(d);
    return dims;
}

// The logical dimensions of a tensor that nothing around it annotates: a
// map of rank 4 in the host's channel-last order (N, H, W, C), as the
// operators read one (see nchw_view), anything else in its own order. The
// stages lay maps out channel-first through transposes, which carry these
// dimensions with them: a map whose H, W and C are equal reads the same
// before and after.
std::vector<int32_t> unannotated_dims(size_t rank) {
    return rank == 4 ? std::vector<int32_t>{0, 3, 1, 2} : identity_dims(rank);
}

// The node kinds that only copy their operand onto another shape, layout,
// storage order or grid (a requantization is an addition of zero), or pad
// or cut it: a tensor they make under their operand's name is a copy of it.
constexpr zun_nn_op_type kCopyKinds[] = {NOP,     RESHAPE,    SQUEEZE,  UNSQUEEZE,  FLATTEN,        TRANSPOSE,
                                         PERMUTE, LAYOUT_CONVERT, PAD, SLICE,    QUANTIZE,   REQUANTIZE,
                                         DEQUANTIZE, CAST, CONCAT, FUSED_ELEM_ADD};

// A node of those kinds that applies an activation (an addition of zero
// the stages fused an activation into) computes.
bool copies_its_operand(const zun_nn_node& node) {
    if (std::find(std::begin(kCopyKinds), std::end(kCopyKinds), node.op_type()) == std::end(kCopyKinds)) {
        return false;
    }
    const auto* record = dynamic_cast<const zun_nn_postprocess_properties*>(node.properties());
    return record == nullptr || record->get_fused_activation() == ZUN_NN_ACT_NONE;
}

// Whether the node applies an activation: an activation node, or a fused
// one in its record.
bool applies_activation(const zun_nn_node& node);

// Evaluation context of one node. Values are held per tensor object: the
// rewrites give several tensors one name (a layout copy keeps its source's).
struct node_eval {
    const zun_nn_node& node;
    zun_test_graph_evaluator::result& all;
    std::map<const zun_nn_tensor*, values>& known;
    // A node's own values of a tensor whose reference values are handed on
    // (a graph output reports what its producer made).
    std::map<const zun_nn_tensor*, values>& made;
    std::map<const zun_nn_tensor*, std::vector<int32_t>>& layouts;  // logical dimensions of computed tensors
    const zun_test_graph_evaluator::tensor_values* sides;  // of ties; may be null
    const zun_test_graph_evaluator::result* reference;     // values handed on instead; may be null

    const zun_nn_tensor* in(int i) const { return node.get_tensor(ZUN_NN_PORT_INPUT, i); }
    zun_nn_tensor* out(int i) const { return node.get_tensor(ZUN_NN_PORT_OUTPUT, i); }
    const values* value_of(const zun_nn_tensor* t) const {
        if (t == nullptr) {
            return nullptr;
        }
        auto found = known.find(t);
        return found == known.end() ? nullptr : &found->second;
    }
    // Stores v as output i's values, each on the output's grid.
    std::string store(int i, values v) const {
        const zun_nn_tensor* t = out(i);
        if (t == nullptr) {
            return "no output tensor";
        }
        if (v.size() != t->num_elements()) {
            return "result of " + std::to_string(v.size()) + " values for an output of " +
                   std::to_string(t->num_elements());
        }
        const std::vector<size_t> strides = row_major_strides(t->shape());
        const values* side = side_of(*t);
        for (size_t k = 0; k < v.size(); ++k) {
            v[k] = on_grid_toward(*t, quant_channel(*t, strides, k), v[k], side != nullptr ? &(*side)[k] : nullptr);
        }
        zun_test_graph_evaluator::view seen;
        seen.dims = logical_dims(i, *t);
        for (int32_t d : seen.dims) seen.extent.push_back(t->shape()[static_cast<size_t>(d)]);
        seen.logical = zun_test_graph_evaluator::to_logical(v, t->shape(), seen.dims);
        seen.step = zun_test_graph_evaluator::step(*t);
        seen.producer = node.name();
        if (!is_float(*t)) {
            values low(v.size()), high(v.size());
            for (size_t k = 0; k < v.size(); ++k) {
                const zun_nn_quant_tf* e = encoding(*t, quant_channel(*t, strides, k));
                const double scale = e != nullptr ? static_cast<double>(e->scale) : 0.0;
                low[k] = e != nullptr && scale > 0.0 ? (e->qmin + e->offset) * scale : -HUGE_VAL;
                high[k] = e != nullptr && scale > 0.0 ? (e->qmax + e->offset) * scale : HUGE_VAL;
            }
            seen.low = zun_test_graph_evaluator::to_logical(low, t->shape(), seen.dims);
            seen.high = zun_test_graph_evaluator::to_logical(high, t->shape(), seen.dims);
        }
        // A graph input holds what was handed in, in its own order, in
        // every evaluation. Every later copy of a name (a relayout, a
        // requantization, a channel padding or slice) is compared on its
        // own and hands the reference's values on: whatever made it, its
        // consumers read no rounding carried from upstream.
        seen.given = node.type() == INPUT_NODE;
        seen.interim = !seen.given && computed_in_place(i, *t);
        seen.activated = node.type() == OP_NODE && applies_activation(node);
        layouts[t] = seen.dims;
        if (const zun_test_graph_evaluator::view* given =
                seen.given || seen.interim ? nullptr : reference_of(t->name())) {
            seen.saturates_as_read = !seen.low.empty() && feeds_outputs_within(i, seen);
            // Every copy of the name takes the reference's values through
            // its own layout and grid (see hand_on()): a padded copy in its
            // first channels, a slice its part.
            zun_test_graph_evaluator::view activated;
            if (applies_moved_activation(*given, activated)) {
                // It holds the host's values after an activation the host
                // applies behind the name: the next node reads them so, and
                // the graph outputs show whether it was the stages' to move.
                seen.interim = true;
                given = &activated;
            }
            made[t] = std::exchange(v, hand_on(*given, *t, seen, v));
        }
        all.views[t->name()].push_back(std::move(seen));
        all.order.push_back(t->name());
        known[t] = std::move(v);
        return "";
    }
    // The reference's tensor of `name` (its first copy of the host's
    // tensor), if any.
    const zun_test_graph_evaluator::view* reference_of(const std::string& name) const {
        if (reference == nullptr) {
            return nullptr;
        }
        auto found = reference->views.find(name);
        return found == reference->views.end() ? nullptr : zun_test_graph_evaluator::host_copy(found->second);
    }
    // Whether a node after output i (`t`) makes a tensor of t's name from
    // values some node on the way computed, not only copied onto another
    // layout or grid: the stages run an activation they split off a layer
    // in place, or move a relayout that keeps its output's name ahead of the
    // activations that made that name, and t holds the values before them.
    bool computed_in_place(int i, const zun_nn_tensor& t) const {
        std::vector<std::pair<const zun_nn_node*, bool>> next;
        for (const zun_nn_node* child : node.children(i)) {
            next.emplace_back(child, false);
        }
        std::set<std::pair<const zun_nn_node*, bool>> seen_nodes;
        while (!next.empty()) {
            const auto [consumer, after_compute] = next.back();
            next.pop_back();
            if (consumer == nullptr || !seen_nodes.insert({consumer, after_compute}).second) {
                continue;
            }
            const bool computed = after_compute || !copies_its_operand(*consumer);
            for (int k = 0; k < consumer->port_count(ZUN_NN_PORT_OUTPUT); ++k) {
                const zun_nn_tensor* made = consumer->get_tensor(ZUN_NN_PORT_OUTPUT, k);
                if (made == nullptr) {
                    continue;
                }
                if (made->name() == t.name() && computed) {
                    return true;
                }
                for (const zun_nn_node* child : consumer->children(k)) {
                    next.emplace_back(child, computed);
                }
            }
        }
        return false;
    }
    // Whether this node applies an activation of its own to a name whose
    // host tensor (`given`) no activation made (a quantization of a float
    // input, a log-softmax): the stages folded the activation that reads
    // the name into the node that makes it, where a layer whose activation
    // they split off makes its host tensor with it. Then `activated` is
    // `given` after that activation. Activations of a slope are not moved
    // so.
    bool applies_moved_activation(const zun_test_graph_evaluator::view& given,
                                  zun_test_graph_evaluator::view& activated) const {
        if (!folds_activation(node, given)) {
            return false;
        }
        const auto* record = dynamic_cast<const zun_nn_postprocess_properties*>(node.properties());
        activated = given;
        for (double& x : activated.logical) {
            x = activate(record->get_fused_activation(), record->get_clip_range(), x);
        }
        return true;
    }
    // Whether `n` applies an activation without a slope in its record to a
    // name whose host tensor (`host`) no activation made.
    static bool folds_activation(const zun_nn_node& n, const zun_test_graph_evaluator::view& host) {
        const auto* record = dynamic_cast<const zun_nn_postprocess_properties*>(n.properties());
        if (record == nullptr || host.activated) {
            return false;
        }
        const zun_nn_fused_activation act = record->get_fused_activation();
        return act != ZUN_NN_ACT_NONE && act != ZUN_NN_ACT_LEAKYRELU && act != ZUN_NN_ACT_CUSTOM_PRELU;
    }
    // Whether every path from output i through copies ends at a graph output
    // whose host tensor's range (in `reference`) lies within `seen`'s, half
    // a step either side; false where a path meets another node first.
    bool feeds_outputs_within(int i, const zun_test_graph_evaluator::view& seen) const {
        const double low = *std::min_element(seen.low.begin(), seen.low.end()) - seen.step / 2;
        const double high = *std::max_element(seen.high.begin(), seen.high.end()) + seen.step / 2;
        const zun_nn_node_list children = node.children(i);
        std::vector<const zun_nn_node*> next(children.begin(), children.end());
        std::set<const zun_nn_node*> visited;
        bool reached = false;
        while (!next.empty()) {
            const zun_nn_node* consumer = next.back();
            next.pop_back();
            if (consumer == nullptr || !visited.insert(consumer).second) {
                continue;
            }
            if (consumer->type() == OUTPUT_NODE) {
                auto tensor = reference->output_tensor.find(consumer->name());
                const zun_test_graph_evaluator::view* host =
                    tensor == reference->output_tensor.end() ? nullptr : reference_of(tensor->second);
                if (host == nullptr || host->low.empty() ||
                    *std::min_element(host->low.begin(), host->low.end()) < low ||
                    *std::max_element(host->high.begin(), host->high.end()) > high) {
                    return false;
                }
                reached = true;
                continue;
            }
            if (consumer->type() != OP_NODE || !copies_its_operand(*consumer)) {
                return false;
            }
            for (int k = 0; k < consumer->port_count(ZUN_NN_PORT_OUTPUT); ++k) {
                for (const zun_nn_node* child : consumer->children(k)) next.push_back(child);
            }
        }
        return reached;
    }
    // The values of `t` (its own `v`, seen as `seen`) with every logical
    // position that `given` holds as well replaced by given's value there,
    // put on t's grid. A copy of more channels than the reference (the
    // padding of a layer to the accelerator's channel multiple) keeps its
    // own values beyond them; a copy of fewer (a slice) takes the leading
    // part. A copy of another rank keeps its own values.
    static values hand_on(const zun_test_graph_evaluator::view& given, const zun_nn_tensor& t,
                          const zun_test_graph_evaluator::view& seen, const values& v) {
        values logical = seen.logical;
        if (!zun_test_graph_evaluator::overlay(given, seen.extent, logical)) {
            return v;
        }
        values handed = zun_test_graph_evaluator::from_logical(logical, t.shape(), seen.dims);
        const std::vector<size_t> strides = row_major_strides(t.shape());
        for (size_t k = 0; k < handed.size(); ++k) {
            handed[k] = on_grid_toward(t, quant_channel(t, strides, k), handed[k], nullptr);
        }
        return handed;
    }
    // The logical dimensions of output i (see the header).
    std::vector<int32_t> logical_dims(int i, const zun_nn_tensor& t) const {
        const size_t rank = t.shape().size();
        // A node that keeps its operand's dimensions where they are (an
        // element-wise one, a pad, a slice, a copy onto another grid or
        // storage order) keeps its layout, whatever the extents; one that
        // reads its operand's elements under another shape does not. A
        // copy of its operand keeps it before its own annotation: the
        // stages annotate a pad they leave on a channel-last map as
        // channel-first, and pad it all the same by the tensor's
        // dimensions.
        const bool reshapes = node.op_type() == RESHAPE || node.op_type() == SQUEEZE ||
                              node.op_type() == UNSQUEEZE || node.op_type() == FLATTEN || node.op_type() == TRANSPOSE;
        const bool relabels = node.op_type() == NOP || node.op_type() == PERMUTE || node.op_type() == LAYOUT_CONVERT;
        std::vector<int32_t> dims;
        if (!reshapes && !relabels && copies_its_operand(node)) {
            dims = operand_dims(rank);
        }
        if (dims.empty()) {
            dims = annotated_dims(node, ZUN_NN_PORT_OUTPUT, i, rank);
        }
        if (dims.empty() && node.op_type() == TRANSPOSE) {
            dims = transposed_dims(rank);
        }
        if (dims.empty() && node.op_type() == NOP) {
            dims = restored_dims(t);
        }
        // Readers' annotations come after the operand's dimensions: behind a
        // transpose the host wrote, a reader takes the map as its own (N, H,
        // W, C), while the logical dimensions stay those the transpose
        // carried, as they do where the stages move that transpose below
        // the node. A reader that only copies says nothing by its
        // annotation (see above).
        if (dims.empty() && !reshapes) {
            dims = operand_dims(rank);
        }
        for (const zun_nn_node* consumer : node.children(i)) {
            for (int k = 0; dims.empty() && !copies_its_operand(*consumer) && k < consumer->port_count(ZUN_NN_PORT_INPUT);
                 ++k) {
                if (consumer->get_tensor(ZUN_NN_PORT_INPUT, k) == &t) {
                    dims = annotated_dims(*consumer, ZUN_NN_PORT_INPUT, k, rank);
                }
            }
        }
        return dims.empty() ? unannotated_dims(rank) : dims;
    }
    // The logical dimensions of the first operand of `rank` whose are known.
    std::vector<int32_t> operand_dims(size_t rank) const {
        for (int k = 0; k < node.port_count(ZUN_NN_PORT_INPUT); ++k) {
            const zun_nn_tensor* operand = in(k);
            auto known_dims = operand != nullptr ? layouts.find(operand) : layouts.end();
            if (known_dims != layouts.end() && known_dims->second.size() == rank) {
                return known_dims->second;
            }
        }
        return {};
    }
    // The logical dimensions of a NOP's output `t` that holds its operand's
    // bytes under another storage order (a transpose the stages turned into
    // a relabelling): the storage levels of extent above 1 hold the same
    // extents in the same nesting, and each logical dimension of such an
    // extent stays at its level. A dimension of extent 1 moves no byte, so
    // the two orders may nest those anywhere ([1, 64, 1, 2] under the order
    // 0, 3, 2, 1 holds the bytes of [1, 1, 2, 64]): one stays at its level
    // where the output's dimension there has extent 1 too, and the others
    // take the output's remaining dimensions of extent 1 in order. Empty
    // where the operand's are not known or the levels' extents differ (a NOP
    // that reshapes or cuts).
    std::vector<int32_t> restored_dims(const zun_nn_tensor& t) const {
        const zun_nn_tensor* operand = in(0);
        auto known_dims = operand != nullptr ? layouts.find(operand) : layouts.end();
        const size_t rank = t.shape().size();
        if (known_dims == layouts.end() || known_dims->second.size() != rank ||
            operand->shape().size() != rank || operand->num_elements() != t.num_elements()) {
            return {};
        }
        const auto order_of = [rank](const zun_nn_tensor& x) {
            std::vector<int32_t> order = x.storage().layout.order;
            std::vector<int32_t> sorted = order;
            std::sort(sorted.begin(), sorted.end());
            return sorted == identity_dims(rank) ? order : identity_dims(rank);
        };
        // The tensor dimensions of extent above 1, outermost level first.
        const auto wide_levels = [](const zun_nn_tensor& x, const std::vector<int32_t>& order) {
            std::vector<int32_t> wide;
            for (int32_t d : order) {
                if (x.shape()[static_cast<size_t>(d)] != 1) wide.push_back(d);
            }
            return wide;
        };
        const std::vector<int32_t> from = order_of(*operand);
        const std::vector<int32_t> to = order_of(t);
        const std::vector<int32_t> wide_from = wide_levels(*operand, from);
        const std::vector<int32_t> wide_to = wide_levels(t, to);
        if (wide_from.size() != wide_to.size()) {
            return {};
        }
        std::vector<int32_t> dims(rank, -1);
        std::vector<bool> taken(rank, false);
        for (size_t l = 0; l < rank; ++l) {
            const int32_t source = known_dims->second[l];
            const auto wide = std::find(wide_from.begin(), wide_from.end(), source);
            if (wide != wide_from.end()) {
                const int32_t d = wide_to[static_cast<size_t>(wide - wide_from.begin())];
                if (operand->shape()[static_cast<size_t>(source)] != t.shape()[static_cast<size_t>(d)]) {
                    return {};
                }
                dims[l] = d;
                taken[static_cast<size_t>(d)] = true;
            }
        }
        for (size_t l = 0; l < rank; ++l) {
            const int32_t source = known_dims->second[l];
            const auto level = std::find(from.begin(), from.end(), source) - from.begin();
            const int32_t d = to[static_cast<size_t>(level)];
            if (dims[l] < 0 && t.shape()[static_cast<size_t>(d)] == 1 && !taken[static_cast<size_t>(d)]) {
                dims[l] = d;
                taken[static_cast<size_t>(d)] = true;
            }
        }
        for (size_t l = 0; l < rank; ++l) {
            for (size_t d = 0; dims[l] < 0 && d < rank; ++d) {
                if (!taken[d] && t.shape()[d] == 1) {
                    dims[l] = static_cast<int32_t>(d);
                    taken[d] = true;
                }
            }
        }
        return dims;
    }
    // The logical dimensions of a TRANSPOSE's output: each where the
    // permutation moves its operand's (output dimension d is operand
    // dimension perm[d]); empty where the operand's are not known.
    std::vector<int32_t> transposed_dims(size_t rank) const {
        const auto* record = dynamic_cast<const zun_nn_transpose_properties*>(node.properties());
        auto known_dims = in(0) != nullptr ? layouts.find(in(0)) : layouts.end();
        if (record == nullptr || known_dims == layouts.end() || known_dims->second.size() != rank) {
            return {};
        }
        std::vector<int32_t> perm = record->permute_order();
        if (perm.empty()) {
            for (size_t d = rank; d-- > 0;) perm.push_back(static_cast<int32_t>(d));
        }
        if (perm.size() != rank) {
            return {};
        }
        std::vector<int32_t> dims;
        for (int32_t source : known_dims->second) {
            auto at = std::find(perm.begin(), perm.end(), source);
            if (at == perm.end()) {
                return {};
            }
            dims.push_back(static_cast<int32_t>(at - perm.begin()));
        }
        return dims;
    }
    // The values `sides` holds for t, when of t's element count.
    const values* side_of(const zun_nn_tensor& t) const {
        if (sides == nullptr) {
            return nullptr;
        }
        auto found = sides->find(t.name());
        return found != sides->end() && found->second.size() == t.num_elements() ? &found->second : nullptr;
    }
};

using evaluator_fn = std::string (*)(const node_eval&);

// ---- Post-processing of the fused nodes, read the way the accelerator
// reads it.
//
// The accelerator multiplies the stored integers of data and weights and
// adds the bias's stored integers to that accumulator, whose one scale
// (`zun_nn_helper::compute_accum_scale`) is the data scale times the weight
// scale, the largest channel's for per-channel weights. Everything per
// channel comes from the post-process (pp) tensor when the record says it
// is applied: C additive terms, then C multipliers; in float form the
// terms are real values and the multipliers factors of the accumulator's
// real value, in integer form (after the scale/shift approximation) the
// terms count post-bn accumulator steps and the multipliers are mantissas
// over 2^batch_norm_shift of the cu -> bn rescaling. With a PReLU
// activation the pp tensor holds the slopes instead.
struct post_process {
    const zun_nn_postprocess_properties* record = nullptr;
    zun_nn_fused_activation act = ZUN_NN_ACT_NONE;
    zun_nn_float_range clip;
    values terms, factors;  // per channel, real; empty: none
    values slopes;          // PReLU slopes per channel (or one)
    double weight_scale = 0.0;  // the one scale the weight's integers take
    double bias_scale = 0.0;    // the one scale the bias's integers take

    // v of output channel c after the pp tensor and the activation.
    double apply(size_t c, double v) const {
        if (!factors.empty()) {
            v = v * factors[c % factors.size()] + terms[c % terms.size()];
        }
        const double slope = slopes.empty() ? 0.0 : slopes[c % slopes.size()];
        return activate(act, clip, v, slope);
    }
};

bool is_fixed(const zun_nn_tensor* t) { return t != nullptr && !is_float(*t); }

// Stored integers of a fixed-point constant with its own offsets added, or
// its real values for a float one.
values integers_of(const zun_nn_tensor& t, const values& real) {
    if (is_float(t)) {
        return real;
    }
    const std::vector<size_t> strides = row_major_strides(t.shape());
    values q(real.size());
    for (size_t i = 0; i < real.size(); ++i) {
        const zun_nn_quant_tf* e = encoding(t, quant_channel(t, strides, i));
        q[i] = e == nullptr || !(e->scale > 0.0f) ? real[i] : std::round(real[i] / static_cast<double>(e->scale));
    }
    return q;
}

// Reads the post-processing of a node (fused or not). For a fused node with
// fixed-point data and weights, `w` and `b` become the stored integers
// scaled by the accumulator's one scale, and the pp tensor's channels are
// read.
std::string read_post_process(const node_eval& e, const values* pp_values, values* w, values* b, post_process& p) {
    const zun_nn_node& node = e.node;
    p.record = dynamic_cast<const zun_nn_postprocess_properties*>(node.properties());
    if (p.record == nullptr) {
        return "";
    }
    p.act = p.record->get_fused_activation();
    p.clip = p.record->get_clip_range();
    const zun_nn_tensor* pp = zun_nn_helper::get_pp_tensor(node);
    if (pp != nullptr && pp_values == nullptr) {
        return "post-process tensor without values";
    }
    const zun_nn_tensor* input = zun_nn_helper::get_input_tensor(node);
    const zun_nn_tensor* weight = zun_nn_helper::is_pool_op(node) ? nullptr : node.get_tensor(ZUN_NN_PORT_INPUT, 1);
    float accum = 0.0f;
    const bool fixed = is_fixed(input) && (weight == nullptr || is_fixed(weight)) &&
                       zun_nn_helper::compute_accum_scale(node, accum) == 0 && accum > 0.0f;
    if (fixed && weight != nullptr && w != nullptr) {
        const double in_scale = static_cast<double>(input->quantization().encoding.scale);
        p.weight_scale = static_cast<double>(accum) / in_scale;
        values q = integers_of(*weight, *w);
        for (double& v : q) v *= p.weight_scale;
        *w = std::move(q);
        const zun_nn_tensor* bias = zun_nn_helper::get_bias_tensor(node);
        if (bias != nullptr && b != nullptr && is_fixed(bias)) {
            p.bias_scale = static_cast<double>(accum);
            values qb = integers_of(*bias, *b);
            for (double& v : qb) v *= p.bias_scale;
            *b = std::move(qb);
        }
    }
    if (pp == nullptr) {
        return "";
    }
    const size_t n = pp_values->size();
    if (p.act == ZUN_NN_ACT_PRELU || p.act == ZUN_NN_ACT_CUSTOM_PRELU) {
        // Slopes first (one, or one per channel), then as many ones.
        p.slopes.assign(pp_values->begin(), pp_values->begin() + static_cast<long>(std::max<size_t>(n / 2, 1)));
        return "";
    }
    if (!p.record->get_fused_bn()) {
        return "";
    }
    if (n % 2 != 0 || n == 0) {
        return "post-process tensor of an odd element count";
    }
    const size_t channels = n / 2;
    p.terms.assign(pp_values->begin(), pp_values->begin() + static_cast<long>(channels));
    p.factors.assign(pp_values->begin() + static_cast<long>(channels), pp_values->end());
    if (pp->data_type() == ZUN_NN_INT32) {
        const double cu = static_cast<double>(p.record->get_post_cu_accum_scale());
        const double bn = static_cast<double>(p.record->get_post_bn_accum_scale());
        const double shift = std::ldexp(1.0, -static_cast<int>(p.record->get_batch_norm_shift()));
        if (!(cu > 0.0) || !(bn > 0.0)) {
            return "integer post-process tensor without accumulator scales";
        }
        // The accumulator, shifted right by the record's r, counts steps of
        // cu; its bn-domain value is that count x mantissa / 2^s.
        for (double& t : p.terms) t *= bn;
        for (double& f : p.factors) f *= shift * bn / cu;
    }
    return "";
}

// A host's INT32 bias that carries no usable record (none, or a scale that
// is not a positive normal number) is read the way the compile reads it:
// its integers go into the accumulator, so each is worth input scale x
// weight scale (the weight's channel scale where it has one per channel).
// Any other bias keeps the values read from its own record.
values accumulator_bias(const zun_nn_tensor* bias, const values* read, const zun_nn_tensor* input,
                        const zun_nn_tensor* weight) {
    if (read == nullptr) {
        return values();
    }
    if (bias == nullptr || input == nullptr || weight == nullptr || bias->data_type() != ZUN_NN_INT32 ||
        is_float(*input) || is_float(*weight) || input->quantization().per_channel) {
        return *read;
    }
    const zun_nn_quant& q = bias->quantization();
    bool usable = q.type != ZUN_NN_QUANT_NONE;
    if (usable && q.per_channel) {
        for (const zun_nn_quant_tf& c : q.channel_encodings) {
            usable = usable && std::isnormal(c.scale) && c.scale > 0.0f;
        }
    } else if (usable) {
        usable = std::isnormal(q.encoding.scale) && q.encoding.scale > 0.0f;
    }
    if (usable) {
        return *read;
    }
    const zun_nn_quant& wq = weight->quantization();
    const double in_scale = static_cast<double>(input->quantization().encoding.scale);
    const std::vector<int32_t> raw = zun_test::read_values<int32_t>(*bias);
    values out(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        const zun_nn_quant_tf& we = wq.per_channel && !wq.channel_encodings.empty()
                                        ? wq.channel_encodings[i % wq.channel_encodings.size()]
                                        : wq.encoding;
        out[i] = static_cast<double>(raw[i]) * in_scale * static_cast<double>(we.scale);
    }
    return out;
}

// ---- Windowed operators.

// Convolutions, plain, depthwise and fused: the groups follow from the input
// and weight channel counts; a fused node adds its post-processing.
std::string eval_conv(const node_eval& e) {
    const zun_nn_tensor* input = e.in(0);
    const zun_nn_tensor* weight = e.in(1);
    const zun_nn_tensor* bias = zun_nn_helper::get_bias_tensor(e.node);
    const zun_nn_tensor* output = zun_nn_helper::get_output_tensor(e.node);
    const values* x = e.value_of(input);
    const values* w0 = e.value_of(weight);
    const values* b0 = e.value_of(bias);
    const auto* record = dynamic_cast<const zun_nn_conv_properties*>(e.node.properties());
    if (x == nullptr || w0 == nullptr || output == nullptr || record == nullptr || (bias != nullptr && b0 == nullptr)) {
        return "convolution without input, weight, output or record";
    }
    values w = *w0;
    values b = accumulator_bias(bias, b0, input, weight);
    post_process post;
    post.act = record->fused_activation();
    std::string failure = read_post_process(e, e.value_of(zun_nn_helper::get_pp_tensor(e.node)), &w, &b, post);
    if (!failure.empty()) {
        return failure;
    }
    if (post.record != nullptr && post.act == ZUN_NN_ACT_NONE) {
        post.act = record->fused_activation();
    }
    const bool transposed = e.node.op_type() == DECONV || e.node.op_type() == FUSED_DECONV;
    values result(output->num_elements(), 0.0);
    // Rank-3 data [N, L, C] runs along one length: H, with W of extent 1.
    const bool lengths = input->rank() == 3;
    nchw_view vx, vw, vy;
    if (!vx.bind(e.node, PORT_INPUT, *input, *x, lengths) || !vw.bind(e.node, PORT_WEIGHT, *weight, w, lengths) ||
        !vy.bind(e.node, PORT_OUTPUT, *output, result, lengths)) {
        return "convolution operand not addressable as N, C, H, W";
    }
    std::vector<int> stride = record->stride();
    std::vector<int> dilation = record->dilation();
    if (dilation.empty()) {
        dilation = std::vector<int>(stride.size(), 1);
    }
    std::vector<int> pads = record->kernel_pads();
    if (lengths && stride.size() == 1 && dilation.size() == 1 && pads.size() == 2) {
        stride.push_back(1);
        dilation.push_back(1);
        pads.insert(pads.end(), {0, 0});
    }
    const int in_per_group = transposed ? vx.extent[DIM_C] : vw.extent[DIM_C];
    if (stride.size() != 2 || dilation.size() != 2 || pads.size() != 4 || in_per_group <= 0 ||
        vx.extent[DIM_C] % in_per_group != 0) {
        return "convolution record not two-dimensional";
    }
    const int groups = transposed ? 1 : vx.extent[DIM_C] / vw.extent[DIM_C];
    const int out_per_group = vy.extent[DIM_C] / std::max(groups, 1);
    // A fused pooling (f0 x f1, stride f) of the activated convolution
    // output: the output holds the pooled map.
    int fh = 1, fw = 1;
    bool pool_max = false;
    if (post.record != nullptr && post.record->get_fused_pooling_type() != NOP) {
        const zun_nn_tensor_shape& factors = post.record->get_fused_pooling_shape();
        if (factors.size() != 2 || factors[0] < 1 || factors[1] < 1) {
            return "fused pooling without two factors";
        }
        fh = static_cast<int>(factors[0]);
        fw = static_cast<int>(factors[1]);
        pool_max = post.record->get_fused_pooling_type() == MAXPOOL;
    }
    // The records' lists and the operands' strides read once: the loop
    // below runs once per product term, hundreds of millions of times for
    // a network of ImageNet's size.
    const int s0 = stride[0], s1 = stride[1], d0 = dilation[0], d1 = dilation[1], p0 = pads[0], p2 = pads[2];
    const int kh = vw.extent[DIM_H], kw = vw.extent[DIM_W], xh = vx.extent[DIM_H], xw = vx.extent[DIM_W];
    const size_t xs_h = vx.stride[DIM_H], xs_w = vx.stride[DIM_W], ws_h = vw.stride[DIM_H], ws_w = vw.stride[DIM_W];
    const double* xd = x->data();
    const double* wd = w.data();
    auto convolve = [&](int n, int oc, int oh, int ow) {
        const int g = oc / std::max(out_per_group, 1);
        double sum = b.empty() ? 0.0 : b[static_cast<size_t>(oc) % b.size()];
        for (int c = 0; c < in_per_group; ++c) {
            const double* xc = xd + vx.at(n, g * in_per_group + c, 0, 0);
            const double* wc = wd + vw.at(oc, c, 0, 0);
            for (int i = 0; i < kh; ++i) {
                for (int j = 0; j < kw; ++j) {
                    int ih = 0;
                    int iw = 0;
                    if (transposed) {
                        // Output (oh, ow) takes input (ih, iw) where
                        // ih * s - pad + i * d = oh.
                        const int th = oh + p0 - i * d0;
                        const int tw = ow + p2 - j * d1;
                        if (th % s0 != 0 || tw % s1 != 0) continue;
                        ih = th / s0;
                        iw = tw / s1;
                    } else {
                        ih = oh * s0 - p0 + i * d0;
                        iw = ow * s1 - p2 + j * d1;
                    }
                    if (ih < 0 || ih >= xh || iw < 0 || iw >= xw) continue;
                    sum += xc[static_cast<size_t>(ih) * xs_h + static_cast<size_t>(iw) * xs_w] *
                           wc[static_cast<size_t>(i) * ws_h + static_cast<size_t>(j) * ws_w];
                }
            }
        }
        return post.apply(static_cast<size_t>(oc), sum);
    };
    for (int n = 0; n < vy.extent[DIM_N]; ++n) {
        for (int oc = 0; oc < vy.extent[DIM_C]; ++oc) {
            for (int oh = 0; oh < vy.extent[DIM_H]; ++oh) {
                for (int ow = 0; ow < vy.extent[DIM_W]; ++ow) {
                    double pooled = pool_max ? -HUGE_VAL : 0.0;
                    for (int ph = 0; ph < fh; ++ph) {
                        for (int pw = 0; pw < fw; ++pw) {
                            const double v = convolve(n, oc, oh * fh + ph, ow * fw + pw);
                            pooled = pool_max ? std::max(pooled, v) : pooled + v;
                        }
                    }
                    result[vy.at(n, oc, oh, ow)] = pool_max ? pooled : pooled / (fh * fw);
                }
            }
        }
    }
    return e.store(0, std::move(result));
}

// Pooling, plain and fused. Windows are clipped to the input; a max takes
// the cells inside. An average divides by the whole window area where the
// record includes the padding (cells outside the input count as zeros), and
// by the cells inside otherwise, as the host means it. Output extents come
// from the output tensor, so the ceil rule needs no reading of its own.
std::string eval_pool(const node_eval& e) {
    const zun_nn_tensor* input = e.in(0);
    const zun_nn_tensor* output = e.out(0);
    const values* x = e.value_of(input);
    const auto* record = dynamic_cast<const zun_nn_pool_properties*>(e.node.properties());
    const zun_nn_op_type op = e.node.op_type();
    const bool global = op == GLOBAL_AVERAGE_POOL;
    if (x == nullptr || output == nullptr || (record == nullptr && !global)) {
        return "pooling without input, output or record";
    }
    post_process post;
    std::string failure = read_post_process(e, e.value_of(zun_nn_helper::get_pp_tensor(e.node)), nullptr, nullptr, post);
    if (!failure.empty()) {
        return failure;
    }
    if (post.record == nullptr && record != nullptr) {
        post.act = record->fused_activation();
    }
    values result(output->num_elements(), 0.0);
    nchw_view vx, vy;
    if (!vx.bind(e.node, 0, *input, *x, true) || !vy.bind(e.node, 1, *output, result, true)) {
        return "pooling operand not addressable as N, C, H, W";
    }
    std::vector<int> kernel = global ? std::vector<int>{vx.extent[DIM_H], vx.extent[DIM_W]} : record->kernel();
    std::vector<int> stride = global ? std::vector<int>{1, 1} : record->stride();
    std::vector<int> pads = global ? std::vector<int>{0, 0, 0, 0} : record->kernel_pads();
    // A window along one length is a window of width 1.
    if (input->rank() == 3 && kernel.size() == 1 && stride.size() == 1) {
        kernel.push_back(1);
        stride.push_back(1);
        if (pads.size() == 2) {
            pads.insert(pads.end(), {0, 0});
        }
    }
    if (kernel.size() != 2 || stride.size() != 2 || pads.size() != 4) {
        return "pooling record not two-dimensional";
    }
    const bool is_max = op == MAXPOOL || op == FUSED_MAXPOOL;
    const bool whole_window = record != nullptr && record->include_padding();
    // A max pool's padded taps hold its fill value (the layer pads with it):
    // the lowest value for a host's pool, zero where a PAD of zeros folded in.
    const bool fills = is_max && record != nullptr;
    const double fill = fills ? static_cast<double>(record->padding().value) : 0.0;
    for (int n = 0; n < vy.extent[DIM_N]; ++n) {
        for (int c = 0; c < vy.extent[DIM_C]; ++c) {
            for (int oh = 0; oh < vy.extent[DIM_H]; ++oh) {
                for (int ow = 0; ow < vy.extent[DIM_W]; ++ow) {
                    double acc = is_max ? -HUGE_VAL : 0.0;
                    int inside = 0;
                    bool padded = false;
                    for (int i = 0; i < kernel[0]; ++i) {
                        const int ih = oh * stride[0] - pads[0] + i;
                        if (ih < 0 || ih >= vx.extent[DIM_H]) {
                            padded = true;
                            continue;
                        }
                        for (int j = 0; j < kernel[1]; ++j) {
                            const int iw = ow * stride[1] - pads[2] + j;
                            if (iw < 0 || iw >= vx.extent[DIM_W]) {
                                padded = true;
                                continue;
                            }
                            const double v = (*x)[vx.at(n, c, ih, iw)];
                            acc = is_max ? std::max(acc, v) : acc + v;
                            ++inside;
                        }
                    }
                    if (!is_max) {
                        const double taps = whole_window ? static_cast<double>(kernel[0]) * kernel[1] : inside;
                        acc = taps > 0.0 ? acc / taps : 0.0;
                    } else if (acc == -HUGE_VAL) {
                        acc = 0.0;
                    } else if (fills && padded) {
                        acc = std::max(acc, fill);
                    }
                    result[vy.at(n, c, oh, ow)] = post.apply(static_cast<size_t>(c), acc);
                }
            }
        }
    }
    return e.store(0, std::move(result));
}

size_t broadcast_index(const zun_nn_tensor_shape& shape, const std::vector<size_t>& pos);

// Element of the bias C added to Y (r, c). A fused GEMM's bias is one value
// per output feature whatever its shape (the accelerator's column [M, 1]):
// the columns of Y, or its rows where the weight is the constant first
// operand. Otherwise C is read by its own shape, so that [M, 1] adds per row
// and [1, N] or [N] per column; a bias whose shape does not broadcast (a
// fused node's channel list) per column.
size_t gemm_bias_index(const node_eval& e, const zun_nn_tensor* bias, size_t count, size_t r, size_t c,
                       size_t rows, size_t columns) {
    if (zun_nn_helper::is_super_op(e.node)) {
        const bool weight_first = e.in(0) != nullptr && e.in(0)->is_const();
        if (count == (weight_first ? rows : columns)) {
            return weight_first ? r : c;
        }
    }
    if (bias != nullptr && bias->rank() >= 1 && bias->rank() <= 2) {
        const size_t at = broadcast_index(bias->shape(), {r, c});
        if (at < count) {
            return at;
        }
    }
    return c % count;
}

// GEMM (plain and fused): Y = A x B + C, the operands addressed through the
// node's annotations (which follow its transposition flags); fully
// connected: Y = X x W^T + b with X flattened to rows and W [outputs,
// inputs].
std::string eval_gemm(const node_eval& e) {
    const zun_nn_tensor* a = e.in(0);
    const zun_nn_tensor* bt = e.in(1);
    const zun_nn_tensor* bias = zun_nn_helper::is_super_op(e.node) ? zun_nn_helper::get_bias_tensor(e.node) : e.in(2);
    const zun_nn_tensor* output = zun_nn_helper::get_output_tensor(e.node);
    const values* x = e.value_of(a);
    const values* w0 = e.value_of(bt);
    const values* b0 = e.value_of(bias);
    if (x == nullptr || w0 == nullptr || output == nullptr || (bias != nullptr && b0 == nullptr)) {
        return "matrix product without operands or output";
    }
    values w = *w0;
    values b = accumulator_bias(bias, b0, a, bt);
    post_process post;
    std::string failure = read_post_process(e, e.value_of(zun_nn_helper::get_pp_tensor(e.node)), &w, &b, post);
    if (!failure.empty()) {
        return failure;
    }
    const bool fc = e.node.op_type() == FULLY_CONNECTED;
    size_t m = 0, k = 0, n = 0;
    size_t a_row = 0, a_col = 0, b_row = 0, b_col = 0;  // strides of A (m, k) and B (k, n)
    if (fc || a->rank() != 2 || bt->rank() != 2) {
        n = static_cast<size_t>(bt->shape()[0]);
        k = bt->num_elements() / std::max<size_t>(n, 1);
        m = x->size() / std::max<size_t>(k, 1);
        a_row = k, a_col = 1, b_row = 1, b_col = k;
    } else {
        const int am = e.node.get_dim_index(0, 0), ak = e.node.get_dim_index(0, 1);
        const int bk = e.node.get_dim_index(1, 0), bn = e.node.get_dim_index(1, 1);
        if (am < 0 || ak < 0 || bk < 0 || bn < 0 || am > 1 || ak > 1 || bk > 1 || bn > 1) {
            return "matrix product operand not addressable as rows and columns";
        }
        m = static_cast<size_t>(a->shape()[static_cast<size_t>(am)]);
        k = static_cast<size_t>(a->shape()[static_cast<size_t>(ak)]);
        n = static_cast<size_t>(bt->shape()[static_cast<size_t>(bn)]);
        a_row = am == 0 ? k : 1, a_col = am == 0 ? 1 : m;
        b_row = bk == 0 ? n : 1, b_col = bk == 0 ? 1 : k;
    }
    if (m * k != x->size() || k * n != w.size() || m * n != output->num_elements()) {
        return "matrix product shapes do not fit";
    }
    double alpha = 1.0, beta = 1.0;
    if (const auto* record = dynamic_cast<const zun_nn_gemm_properties*>(e.node.properties())) {
        alpha = static_cast<double>(record->alpha());
        beta = static_cast<double>(record->beta());
    }
    values result(m * n, 0.0);
    for (size_t r = 0; r < m; ++r) {
        for (size_t c = 0; c < n; ++c) {
            double sum = 0.0;
            for (size_t i = 0; i < k; ++i) {
                sum += (*x)[r * a_row + i * a_col] * w[i * b_row + c * b_col];
            }
            sum = alpha * sum + (b.empty() ? 0.0 : beta * b[gemm_bias_index(e, bias, b.size(), r, c, m, n)]);
            result[r * n + c] = post.apply(c, sum);
        }
    }
    return e.store(0, std::move(result));
}

// ---- Element-wise operators, with numpy broadcasting over the tensors' own
// shapes.

// Flat index into a tensor of `shape` of the output position `pos`
// (right-aligned broadcasting).
size_t broadcast_index(const zun_nn_tensor_shape& shape, const std::vector<size_t>& pos) {
    size_t flat = 0;
    const size_t offset = pos.size() - std::min(pos.size(), shape.size());
    for (size_t d = 0; d < shape.size(); ++d) {
        const size_t extent = static_cast<size_t>(shape[d]);
        const size_t p = d + offset < pos.size() ? pos[d + offset] : 0;
        flat = flat * extent + (extent == 1 ? 0 : p);
    }
    return flat;
}

// `ieee`: the operands are FLOAT32, where a host's division by zero gives
// +-inf or NaN. A fixed-point grid holds neither, so there x / 0 reads 0.
double apply_binary(zun_nn_op_type op, double a, double b, bool ieee) {
    switch (op) {
    case ELEMENTWISE_ADD:
    case FUSED_ELEM_ADD:
        return a + b;
    case ELEMENTWISE_SUB:
    case FUSED_ELEM_SUB:
        return a - b;
    case ELEMENTWISE_MUL:
    case FUSED_ELEM_MUL:
        return a * b;
    case ELEMENTWISE_DIV:
    case FUSED_ELEM_DIV:
        return b == 0.0 && !ieee ? 0.0 : a / b;
    case MAX:
        return std::max(a, b);
    case MIN:
        return std::min(a, b);
    default:
        return a;
    }
}

// Two (or, for MAX and MIN, more) operands; a fused node adds its
// activation. A one-element operand broadcasts whatever its rank.
std::string eval_binary(const node_eval& e) {
    const zun_nn_tensor* output = e.out(0);
    if (output == nullptr) {
        return "element-wise operation without output";
    }
    std::vector<std::pair<const zun_nn_tensor*, const values*>> operands;
    const int count = zun_nn_helper::is_super_op(e.node) ? 2 : e.node.port_count(ZUN_NN_PORT_INPUT);
    for (int i = 0; i < count; ++i) {
        const zun_nn_tensor* t = e.in(i);
        if (t == nullptr) continue;
        const values* v = e.value_of(t);
        if (v == nullptr) {
            return "element-wise operand without values";
        }
        operands.emplace_back(t, v);
    }
    if (operands.empty()) {
        return "element-wise operation without operands";
    }
    post_process post;
    if (const auto* record = dynamic_cast<const zun_nn_postprocess_properties*>(e.node.properties())) {
        post.act = record->get_fused_activation();
        post.clip = record->get_clip_range();
    }
    const bool ieee = is_float(*output);
    const zun_nn_tensor_shape& shape = output->shape();
    values y(output->num_elements());
    std::vector<size_t> pos(shape.size(), 0);
    for (size_t flat = 0; flat < y.size(); ++flat) {
        double acc = 0.0;
        for (size_t k = 0; k < operands.size(); ++k) {
            const values& v = *operands[k].second;
            const double a = v.size() == 1 ? v[0] : v[broadcast_index(operands[k].first->shape(), pos)];
            acc = k == 0 ? a : apply_binary(e.node.op_type(), acc, a, ieee);
        }
        y[flat] = post.apply(0, acc);
        for (size_t d = shape.size(); d-- > 0;) {
            if (++pos[d] < static_cast<size_t>(shape[d])) break;
            pos[d] = 0;
        }
    }
    return e.store(0, std::move(y));
}

// Channel dimension of a node's data for slopes: logical dimension 1 of op
// port 0 when annotated, else the last dimension (the host lays channels
// last).
size_t channel_dim(const zun_nn_node& node, const zun_nn_tensor& t) {
    const int d = node.get_dim_index(0, 1);
    if (d >= 0 && d < t.rank()) {
        return static_cast<size_t>(d);
    }
    return t.rank() > 0 ? static_cast<size_t>(t.rank() - 1) : 0;
}

// Whether every dimension of `slope` but the one aligned (trailing
// dimensions first, as a broadcast reads them) to dimension `cdim` of
// `data` has extent 1.
bool along_channels(const zun_nn_tensor& slope, const zun_nn_tensor& data, size_t cdim) {
    const zun_nn_tensor_shape& shape = slope.shape();
    const long lead = static_cast<long>(data.rank()) - static_cast<long>(shape.size());
    for (size_t j = 0; j < shape.size(); ++j) {
        if (shape[j] != 1 && lead + static_cast<long>(j) != static_cast<long>(cdim)) {
            return false;
        }
    }
    return true;
}

// The accelerator holds a fixed-point graph's PReLU slopes as 16-bit
// integers over 2^11, however the PReLU is lowered: a slope of -0.01 acts as
// -20 / 2048. The host's finer slope is out of its reach, so the evaluator
// reads a fixed-point PReLU's slopes on that grid (nearest, ties to even,
// clamped to the 16-bit range); slopes already on it stay as they are.
double on_slope_grid(double slope) {
    constexpr double kSlopeSteps = 2048.0;
    return std::clamp(std::nearbyint(slope * kSlopeSteps), -32768.0, 32767.0) / kSlopeSteps;
}

// One-input activations: ReLU, clip, sigmoid, tanh, leaky ReLU, hard tanh,
// and PReLU with its slope tensor (one slope, or one per channel; the
// accelerator's paired form "C slopes then C ones" reads the same way).
std::string eval_activation(const node_eval& e) {
    const zun_nn_tensor* input = e.in(0);
    const values* a = e.value_of(input);
    if (a == nullptr) {
        return "operand without values";
    }
    struct act_row {
        zun_nn_op_type op;
        zun_nn_fused_activation act;
    };
    // Plain functions of one value; the hard sigmoid as relu6(x + 3) / 6,
    // the spelling the rewrites fold into it. Outside its domain a function
    // gives on FLOAT32 data what the host's floats give (square root or log
    // of a negative: NaN, log 0: -inf); a fixed-point grid holds no NaN, so
    // there a square root of a negative reads 0 and a log of one -inf
    // (the grid's lowest value).
    struct function_row {
        zun_nn_op_type op;
        double (*f)(double);
        double (*on_float)(double);  // null: f
    };
    static constexpr function_row kFunctions[] = {
        {HARDSIGMOID, [](double v) { return std::clamp(v + 3.0, 0.0, 6.0) / 6.0; }, nullptr},
        {SQRT, [](double v) { return v > 0.0 ? std::sqrt(v) : 0.0; }, [](double v) { return std::sqrt(v); }},
        {LOG, [](double v) { return v > 0.0 ? std::log(v) : -HUGE_VAL; }, [](double v) { return std::log(v); }},
        {NEG, [](double v) { return -v; }, nullptr},
    };
    for (const function_row& row : kFunctions) {
        if (row.op == e.node.op_type()) {
            const zun_nn_tensor* output = e.out(0);
            const bool ieee = row.on_float != nullptr && output != nullptr && is_float(*output);
            values y(*a);
            for (double& v : y) v = ieee ? row.on_float(v) : row.f(v);
            return e.store(0, std::move(y));
        }
    }
    static constexpr act_row kActs[] = {
        {RELU, ZUN_NN_ACT_RELU},       {SIGMOID, ZUN_NN_ACT_SIGMOID},   {TANH, ZUN_NN_ACT_TANH},
        {CLIP, ZUN_NN_ACT_CLIP},       {CLAMP, ZUN_NN_ACT_CLIP},        {HARDTANH, ZUN_NN_ACT_CLIP},
        {PRELU, ZUN_NN_ACT_PRELU},     {CUSTOM_PRELU, ZUN_NN_ACT_PRELU}, {LEAKYRELU, ZUN_NN_ACT_LEAKYRELU},
        {HSWISH, ZUN_NN_ACT_HSWISH},   {SWISH, ZUN_NN_ACT_SWISH},       {GELU, ZUN_NN_ACT_GELU},
        {EXP, ZUN_NN_ACT_EXP},         {RELUX, ZUN_NN_ACT_RELU6},       {RELU_N1_TO_1, ZUN_NN_ACT_RELU_N1_TO_1},
    };
    zun_nn_fused_activation act = ZUN_NN_ACT_NONE;
    for (const act_row& row : kActs) {
        if (row.op == e.node.op_type()) act = row.act;
    }
    zun_nn_float_range clip;
    if (const auto* r = dynamic_cast<const zun_nn_clip_properties*>(e.node.properties())) {
        clip = r->clip_range();
    } else if (const auto* h = dynamic_cast<const zun_nn_hard_tanh_properties*>(e.node.properties())) {
        clip = h->hardtanh_range();
    } else if (e.node.op_type() == CLAMP) {
        return "clamp without a clip range";
    }
    values slopes;
    if (const auto* leaky = dynamic_cast<const zun_nn_leakyrelu_properties*>(e.node.properties())) {
        slopes = {static_cast<double>(leaky->leakyrelu_alpha())};
    }
    if (act == ZUN_NN_ACT_PRELU) {
        const values* s = e.value_of(e.in(1));
        if (s == nullptr || s->empty()) {
            return "PReLU without slopes";
        }
        slopes = *s;
        if (!is_float(*input)) {
            for (double& slope : slopes) slope = on_slope_grid(slope);
        }
    }
    const size_t cdim = channel_dim(e.node, *input);
    const std::vector<size_t> strides = row_major_strides(input->shape());
    const size_t channels = input->rank() > 0 ? static_cast<size_t>(input->shape()[cdim]) : 1;
    // A paired slope list (2C: C slopes then C ones) reads its first half.
    // With one channel, two slopes are paired only when they lie along the
    // channel dimension: two along another dimension are one per element.
    const bool paired_one = channels == 1 && e.in(1) != nullptr && along_channels(*e.in(1), *input, cdim);
    if (slopes.size() == 2 * channels && (channels > 1 || paired_one)) {
        slopes.resize(channels);
    }
    // A slope tensor of the data's own shape gives every element its slope.
    const bool per_element = slopes.size() == a->size() && slopes.size() != channels;
    values y(*a);
    for (size_t i = 0; i < y.size(); ++i) {
        const size_t c = input->rank() > 0 ? (i / strides[cdim]) % channels : 0;
        const double slope = slopes.empty()               ? 0.0
                             : slopes.size() == 1         ? slopes[0]
                             : per_element                ? slopes[i]
                                                          : slopes[c % slopes.size()];
        y[i] = activate(act, clip, y[i], slope);
    }
    return e.store(0, std::move(y));
}

// Batch normalisation per channel: scale x (x - mean) / sqrt(var + eps) +
// bias, or scale x x + bias without mean and variance.
std::string eval_batchnorm(const node_eval& e) {
    const zun_nn_tensor* input = e.in(0);
    const values* a = e.value_of(input);
    const values* scale = e.value_of(e.in(1));
    const values* bias = e.value_of(e.in(2));
    const values* mean = e.value_of(e.in(3));
    const values* var = e.value_of(e.in(4));
    const auto* record = dynamic_cast<const zun_nn_batchnorm_properties*>(e.node.properties());
    if (a == nullptr || scale == nullptr || bias == nullptr || scale->empty() || bias->empty() ||
        (mean == nullptr) != (var == nullptr) || (mean != nullptr && (mean->empty() || var->empty()))) {
        return "batch normalisation without operand, scale, bias or with half of mean and variance";
    }
    const double eps = record != nullptr ? static_cast<double>(record->epsilon()) : 0.0;
    const size_t cdim = channel_dim(e.node, *input);
    const std::vector<size_t> strides = row_major_strides(input->shape());
    const size_t channels = input->rank() > 0 ? static_cast<size_t>(input->shape()[cdim]) : 1;
    values y(*a);
    for (size_t i = 0; i < y.size(); ++i) {
        const size_t c = input->rank() > 0 ? (i / strides[cdim]) % channels : 0;
        double v = y[i];
        if (mean != nullptr) {
            v = (v - (*mean)[c % mean->size()]) / std::sqrt((*var)[c % var->size()] + eps);
        }
        y[i] = (*scale)[c % scale->size()] * v + (*bias)[c % bias->size()];
    }
    return e.store(0, std::move(y));
}

// Same values on the output's own grid: requantization, quantization,
// dequantization, and the element-order-keeping shape operators.
std::string eval_copy(const node_eval& e) {
    const values* a = e.value_of(e.in(0));
    if (a == nullptr) {
        return "operand without values";
    }
    return e.store(0, *a);
}

// Storage position of each element, in the tensor's row-major element
// order: its storage order (outermost first) read as a nesting of the
// dimensions. A tensor without a full order is stored row-major.
std::vector<size_t> storage_positions(const zun_nn_tensor& t) {
    const zun_nn_tensor_shape& shape = t.shape();
    const size_t rank = shape.size();
    const std::vector<int32_t>& order = t.storage().layout.order;
    std::vector<size_t> strides = row_major_strides(shape);
    std::vector<bool> seen(rank, false);
    bool full = order.size() == rank;
    for (size_t k = 0; full && k < rank; ++k) {
        full = order[k] >= 0 && static_cast<size_t>(order[k]) < rank && !seen[static_cast<size_t>(order[k])];
        if (full) seen[static_cast<size_t>(order[k])] = true;
    }
    if (full) {
        size_t running = 1;
        for (size_t k = rank; k-- > 0;) {
            strides[static_cast<size_t>(order[k])] = running;
            running *= static_cast<size_t>(shape[static_cast<size_t>(order[k])]);
        }
    }
    std::vector<size_t> positions(t.num_elements());
    std::vector<size_t> pos(rank, 0);
    for (size_t flat = 0; flat < positions.size(); ++flat) {
        size_t at = 0;
        for (size_t d = 0; d < rank; ++d) at += pos[d] * strides[d];
        positions[flat] = at;
        for (size_t d = rank; d-- > 0;) {
            if (++pos[d] < static_cast<size_t>(shape[d])) break;
            pos[d] = 0;
        }
    }
    return positions;
}

// A NOP of several inputs, each a region of its output (a concatenation
// whose parts were written in place): each input's values fill its region,
// and together they fill the output once.
std::string eval_nop_regions(const node_eval& e, const std::vector<const zun_nn_tensor*>& inputs) {
    const zun_nn_tensor* output = e.out(0);
    const size_t rank = output->shape().size();
    const std::vector<size_t> strides = row_major_strides(output->shape());
    values y(output->num_elements(), 0.0);
    std::vector<uint8_t> filled(y.size(), 0);
    for (const zun_nn_tensor* input : inputs) {
        const values* a = e.value_of(input);
        const zun_nn_data_roi& region = input->storage().regions;
        if (a == nullptr || region.size() != rank || input->shape().size() != rank) {
            return "input " + input->name() + " of a NOP of several inputs is no region of its output";
        }
        size_t base = 0;
        for (size_t d = 0; d < rank; ++d) {
            if (region[d].end < region[d].start ||
                region[d].end - region[d].start != static_cast<uint32_t>(input->shape()[d]) ||
                region[d].end > static_cast<uint32_t>(output->shape()[d])) {
                return "region of " + input->name() + " does not match its shape inside the output";
            }
            base += region[d].start * strides[d];
        }
        std::vector<size_t> pos(rank, 0);
        for (size_t i = 0; i < a->size(); ++i) {
            size_t at = base;
            for (size_t d = 0; d < rank; ++d) at += pos[d] * strides[d];
            if (filled[at]++ != 0) {
                return "regions of a NOP's inputs overlap at element " + std::to_string(at);
            }
            y[at] = (*a)[i];
            for (size_t d = rank; d-- > 0;) {
                if (++pos[d] < static_cast<size_t>(input->shape()[d])) break;
                pos[d] = 0;
            }
        }
    }
    if (std::find(filled.begin(), filled.end(), 0) != filled.end()) {
        return "regions of a NOP's inputs leave part of its output unwritten";
    }
    return e.store(0, std::move(y));
}

// A NOP moves no bytes: its output reads the input's storage under its own
// shape and storage order, so a NOP between two storage orders of the same
// bytes (a transpose that moves nothing) reorders the row-major values, and
// a NOP of fewer elements (a slice of a leading part, the channel slice after
// a padded layer, say [1, 1, 1, 8] -> [1, 1, 1, 1]) reads the start of that
// storage.
std::string eval_nop(const node_eval& e) {
    std::vector<const zun_nn_tensor*> viewed;
    for (int i = 0; i < e.node.port_count(ZUN_NN_PORT_INPUT); ++i) {
        if (e.in(i) != nullptr && !e.in(i)->is_const()) {
            viewed.push_back(e.in(i));
        }
    }
    if (viewed.size() > 1 && e.out(0) != nullptr) {
        return eval_nop_regions(e, viewed);
    }
    const zun_nn_tensor* input = e.in(0);
    const zun_nn_tensor* output = e.out(0);
    const values* a = e.value_of(input);
    if (a == nullptr || output == nullptr) {
        return "operand without values";
    }
    if (a->size() < output->num_elements()) {
        return "NOP output of " + std::to_string(output->num_elements()) + " elements reads beyond its input of " +
               std::to_string(a->size());
    }
    const std::vector<size_t> from = storage_positions(*input);
    const std::vector<size_t> to = storage_positions(*output);
    values stored(a->size());
    for (size_t i = 0; i < from.size(); ++i) stored[from[i]] = (*a)[i];
    values y(to.size());
    for (size_t i = 0; i < to.size(); ++i) y[i] = stored[to[i]];
    return e.store(0, std::move(y));
}

// Output dimension d is input dimension perm[d] (the reversed order for an
// empty permutation).
std::string eval_transpose(const node_eval& e) {
    const zun_nn_tensor* input = e.in(0);
    const zun_nn_tensor* output = e.out(0);
    const values* a = e.value_of(input);
    const auto* record = dynamic_cast<const zun_nn_transpose_properties*>(e.node.properties());
    if (a == nullptr || output == nullptr || record == nullptr) {
        return "transpose without operand, output or record";
    }
    const size_t rank = input->shape().size();
    std::vector<int32_t> perm = record->permute_order();
    if (perm.empty()) {
        for (size_t d = rank; d-- > 0;) perm.push_back(static_cast<int32_t>(d));
    }
    if (perm.size() != rank || output->shape().size() != rank || a->size() != output->num_elements()) {
        return "transpose permutation does not fit its tensors";
    }
    const std::vector<size_t> in_strides = row_major_strides(input->shape());
    const zun_nn_tensor_shape& out_shape = output->shape();
    values y(a->size());
    std::vector<size_t> pos(rank, 0);
    for (size_t flat = 0; flat < y.size(); ++flat) {
        size_t source = 0;
        for (size_t d = 0; d < rank; ++d) {
            source += pos[d] * in_strides[static_cast<size_t>(perm[d])];
        }
        y[flat] = (*a)[source];
        for (size_t d = rank; d-- > 0;) {
            if (++pos[d] < static_cast<size_t>(out_shape[d])) break;
            pos[d] = 0;
        }
    }
    return e.store(0, std::move(y));
}

// ---- Shape operators over the tensors' own dimension order.

size_t normal_axis(int32_t axis, size_t rank) {
    const int64_t a = axis < 0 ? static_cast<int64_t>(axis) + static_cast<int64_t>(rank) : axis;
    return a < 0 ? rank : static_cast<size_t>(a);
}

// Concatenation along the record's axis.
std::string eval_concat(const node_eval& e) {
    const zun_nn_tensor* output = e.out(0);
    const auto* record = dynamic_cast<const zun_nn_axis_properties*>(e.node.properties());
    if (output == nullptr || record == nullptr) {
        return "concatenation without output or record";
    }
    const size_t rank = output->shape().size();
    const size_t axis = normal_axis(record->axis(), rank);
    if (axis >= rank) {
        return "concatenation axis outside the output";
    }
    size_t outer = 1;
    for (size_t d = 0; d < axis; ++d) outer *= static_cast<size_t>(output->shape()[d]);
    values y;
    y.reserve(output->num_elements());
    std::vector<std::pair<const values*, size_t>> parts;  // values, block per outer index
    for (int i = 0; i < e.node.port_count(ZUN_NN_PORT_INPUT); ++i) {
        const values* v = e.value_of(e.in(i));
        if (v == nullptr) {
            return "concatenation operand without values";
        }
        parts.emplace_back(v, v->size() / std::max<size_t>(outer, 1));
    }
    for (size_t o = 0; o < outer; ++o) {
        for (const auto& [v, block] : parts) {
            y.insert(y.end(), v->begin() + static_cast<long>(o * block), v->begin() + static_cast<long>((o + 1) * block));
        }
    }
    return e.store(0, std::move(y));
}

// Strided slice: each output position walks its axis from the begin in
// steps of the stride.
std::string eval_slice(const node_eval& e) {
    const zun_nn_tensor* input = e.in(0);
    const zun_nn_tensor* output = e.out(0);
    const values* a = e.value_of(input);
    const auto* record = dynamic_cast<const zun_nn_slice_properties*>(e.node.properties());
    if (a == nullptr || output == nullptr || record == nullptr || output->rank() != input->rank()) {
        return "slice without operand, output or record";
    }
    const zun_nn_slice_vectors& box = record->slice_vectors();
    const size_t rank = input->shape().size();
    std::vector<int64_t> begin(rank, 0), step(rank, 1);
    for (size_t i = 0; i < box.begins.size(); ++i) {
        const size_t axis = i < box.axes.size() ? normal_axis(box.axes[i], rank) : i;
        if (axis >= rank) continue;
        const int64_t dim = input->shape()[axis];
        int64_t b = box.begins[i];
        if (b < 0) b += dim;
        begin[axis] = std::clamp<int64_t>(b, 0, dim - 1);
        step[axis] = i < box.strides.size() && box.strides[i] != 0 ? box.strides[i] : 1;
    }
    const std::vector<size_t> strides = row_major_strides(input->shape());
    const zun_nn_tensor_shape& shape = output->shape();
    values y(output->num_elements());
    std::vector<size_t> pos(rank, 0);
    for (size_t flat = 0; flat < y.size(); ++flat) {
        size_t source = 0;
        for (size_t d = 0; d < rank; ++d) {
            source += static_cast<size_t>(begin[d] + static_cast<int64_t>(pos[d]) * step[d]) * strides[d];
        }
        y[flat] = source < a->size() ? (*a)[source] : 0.0;
        for (size_t d = rank; d-- > 0;) {
            if (++pos[d] < static_cast<size_t>(shape[d])) break;
            pos[d] = 0;
        }
    }
    return e.store(0, std::move(y));
}

// Pad: the (before, after) pairs per dimension of the tensor's own order;
// the fill value for constant mode, the nearest edge value otherwise.
std::string eval_pad(const node_eval& e) {
    const zun_nn_tensor* input = e.in(0);
    const zun_nn_tensor* output = e.out(0);
    const values* a = e.value_of(input);
    const auto* record = dynamic_cast<const zun_nn_pad_properties*>(e.node.properties());
    if (a == nullptr || output == nullptr || record == nullptr || output->rank() != input->rank()) {
        return "pad without operand, output or record";
    }
    const zun_nn_padding& padding = record->padding();
    const size_t rank = input->shape().size();
    std::vector<int64_t> before(rank, 0);
    for (size_t d = 0; d < rank && d < padding.pads.size(); ++d) before[d] = padding.pads[d].first;
    const std::vector<size_t> strides = row_major_strides(input->shape());
    const zun_nn_tensor_shape& shape = output->shape();
    values y(output->num_elements());
    std::vector<size_t> pos(rank, 0);
    for (size_t flat = 0; flat < y.size(); ++flat) {
        size_t source = 0;
        bool outside = false;
        for (size_t d = 0; d < rank; ++d) {
            int64_t p = static_cast<int64_t>(pos[d]) - before[d];
            const int64_t dim = input->shape()[d];
            if (p < 0 || p >= dim) {
                outside = true;
                p = std::clamp<int64_t>(p, 0, dim - 1);
            }
            source += static_cast<size_t>(p) * strides[d];
        }
        y[flat] = outside && padding.mode == 0 ? static_cast<double>(padding.value) : (*a)[source];
        for (size_t d = rank; d-- > 0;) {
            if (++pos[d] < static_cast<size_t>(shape[d])) break;
            pos[d] = 0;
        }
    }
    return e.store(0, std::move(y));
}

// Source index of a nearest-neighbour resize at source position `s` on an
// input of `extent`, by the host's nearest mode: 0 rounds a half down, 1 a
// half up, 2 floors, 3 ceils (another value reads as 0).
int nearest_index(double s, uint32_t mode, int extent) {
    double r = std::ceil(s - 0.5);
    if (mode == 1) {
        r = std::floor(s + 0.5);
    } else if (mode == 2) {
        r = std::floor(s);
    } else if (mode == 3) {
        r = std::ceil(s);
    }
    return std::clamp(static_cast<int>(r), 0, extent - 1);
}

// Bilinear (or nearest) resize of height and width, addressed through the
// node's annotations; half-pixel, pytorch half-pixel (an output extent of 1
// reads source 0) or align-corners coordinates.
std::string eval_resize(const node_eval& e) {
    const zun_nn_tensor* input = e.in(0);
    const zun_nn_tensor* output = e.out(0);
    const values* a = e.value_of(input);
    const auto* record = dynamic_cast<const zun_nn_resize_properties*>(e.node.properties());
    if (a == nullptr || output == nullptr || record == nullptr) {
        return "resize without operand, output or record";
    }
    values y(output->num_elements(), 0.0);
    nchw_view vx, vy;
    if (!vx.bind(e.node, 0, *input, *a) || !vy.bind(e.node, 1, *output, y)) {
        return "resize operand not addressable as N, C, H, W";
    }
    const bool corners = record->get_coordinate_transformation_mode() == ZUN_NN_RESIZE_ALIGN_CORNERS;
    const bool pytorch = record->get_coordinate_transformation_mode() == ZUN_NN_RESIZE_PYTORCH_HALF_PIXEL;
    const bool nearest = record->get_mode() == ZUN_NN_RESIZE_MODE_NEAREST;
    const auto rounding = static_cast<uint32_t>(record->get_nearest_mode());
    auto source = [corners, pytorch](int o, int out_extent, int in_extent) {
        if (corners) {
            return out_extent > 1 ? static_cast<double>(o) * (in_extent - 1) / (out_extent - 1) : 0.0;
        }
        if (pytorch && out_extent == 1) {
            return 0.0;
        }
        return std::max((o + 0.5) * in_extent / out_extent - 0.5, 0.0);
    };
    for (int n = 0; n < vy.extent[DIM_N]; ++n) {
        for (int c = 0; c < vy.extent[DIM_C]; ++c) {
            for (int oh = 0; oh < vy.extent[DIM_H]; ++oh) {
                const double sh = source(oh, vy.extent[DIM_H], vx.extent[DIM_H]);
                const int h0 = std::min(static_cast<int>(sh), vx.extent[DIM_H] - 1);
                const int h1 = std::min(h0 + 1, vx.extent[DIM_H] - 1);
                const double fh = sh - h0;
                for (int ow = 0; ow < vy.extent[DIM_W]; ++ow) {
                    const double sw = source(ow, vy.extent[DIM_W], vx.extent[DIM_W]);
                    const int w0 = std::min(static_cast<int>(sw), vx.extent[DIM_W] - 1);
                    const int w1 = std::min(w0 + 1, vx.extent[DIM_W] - 1);
                    const double fw = sw - w0;
                    double v = 0.0;
                    if (nearest) {
                        v = (*a)[vx.at(n, c, nearest_index(sh, rounding, vx.extent[DIM_H]),
                                       nearest_index(sw, rounding, vx.extent[DIM_W]))];
                    } else {
                        v = (1 - fh) * ((1 - fw) * (*a)[vx.at(n, c, h0, w0)] + fw * (*a)[vx.at(n, c, h0, w1)]) +
                            fh * ((1 - fw) * (*a)[vx.at(n, c, h1, w0)] + fw * (*a)[vx.at(n, c, h1, w1)]);
                    }
                    y[vy.at(n, c, oh, ow)] = v;
                }
            }
        }
    }
    return e.store(0, std::move(y));
}

// Walks every line of `axis` of a tensor of `shape`: f(first index, stride,
// length).
template <typename F>
void for_each_line(const zun_nn_tensor_shape& shape, size_t axis, F f) {
    const std::vector<size_t> strides = row_major_strides(shape);
    const size_t length = static_cast<size_t>(shape[axis]);
    size_t total = 1;
    for (int64_t d : shape) total *= static_cast<size_t>(d);
    for (size_t flat = 0; flat < total; ++flat) {
        if ((flat / strides[axis]) % length == 0) {
            f(flat, strides[axis], length);
        }
    }
}

// Softmax (and log softmax) along the record's axis, with its beta, of the
// input times the record's fused multiplication scalar.
std::string eval_softmax(const node_eval& e) {
    const zun_nn_tensor* input = e.in(0);
    const values* a = e.value_of(input);
    const auto* record = dynamic_cast<const zun_nn_softmax_properties*>(e.node.properties());
    if (a == nullptr || record == nullptr || input->rank() < 1) {
        return "softmax without operand or record";
    }
    const size_t axis = normal_axis(record->axis(), static_cast<size_t>(input->rank()));
    if (axis >= static_cast<size_t>(input->rank())) {
        return "softmax axis outside the operand";
    }
    const double beta = (record->beta() != 0.0f ? static_cast<double>(record->beta()) : 1.0) *
                        static_cast<double>(record->fused_mul_scalar());
    const bool log = e.node.op_type() == LOGSOFTMAX;
    values y(*a);
    for_each_line(input->shape(), axis, [&](size_t first, size_t stride, size_t length) {
        double top = -HUGE_VAL;
        for (size_t i = 0; i < length; ++i) top = std::max(top, (*a)[first + i * stride]);
        double sum = 0.0;
        for (size_t i = 0; i < length; ++i) sum += std::exp(beta * ((*a)[first + i * stride] - top));
        for (size_t i = 0; i < length; ++i) {
            const double z = beta * ((*a)[first + i * stride] - top);
            y[first + i * stride] = log ? z - std::log(sum) : std::exp(z) / sum;
        }
    });
    return e.store(0, std::move(y));
}

// Reductions over the record's axes (all when none): 0 mean, 3 sum, and
// the maximum, minimum and product kinds.
std::string eval_reduce(const node_eval& e) {
    const zun_nn_tensor* input = e.in(0);
    const zun_nn_tensor* output = e.out(0);
    const values* a = e.value_of(input);
    const auto* record = dynamic_cast<const zun_nn_reduce_properties*>(e.node.properties());
    if (a == nullptr || output == nullptr || record == nullptr) {
        return "reduction without operand, output or record";
    }
    struct reduce_row {
        int32_t kind;
        double start;
        double (*step)(double, double);
        bool mean;
    };
    static constexpr reduce_row kKinds[] = {
        {0, 0.0, [](double s, double v) { return s + v; }, true},
        {1, -HUGE_VAL, [](double s, double v) { return std::max(s, v); }, false},
        {2, HUGE_VAL, [](double s, double v) { return std::min(s, v); }, false},
        {3, 0.0, [](double s, double v) { return s + v; }, false},
        {4, 1.0, [](double s, double v) { return s * v; }, false},
    };
    const reduce_row* kind = nullptr;
    for (const reduce_row& row : kKinds) {
        if (row.kind == record->reduce_type()) kind = &row;
    }
    if (kind == nullptr) {
        return std::string(zun_test_graph_evaluator::kNoEvaluator) + " reduction kind " +
               std::to_string(record->reduce_type());
    }
    const size_t rank = input->shape().size();
    std::vector<bool> reduced(rank, record->multi_axis().empty());
    for (int32_t axis : record->multi_axis()) {
        const size_t d = normal_axis(axis, rank);
        if (d < rank) reduced[d] = true;
    }
    zun_nn_tensor_shape kept;
    for (size_t d = 0; d < rank; ++d) kept.push_back(reduced[d] ? 1 : input->shape()[d]);
    const std::vector<size_t> kept_strides = row_major_strides(kept);
    const std::vector<size_t> strides = row_major_strides(input->shape());
    values sums(output->num_elements(), kind->start);
    std::vector<size_t> counts(sums.size(), 0);
    for (size_t flat = 0; flat < a->size(); ++flat) {
        size_t target = 0;
        for (size_t d = 0; d < rank; ++d) {
            if (!reduced[d]) target += ((flat / strides[d]) % static_cast<size_t>(input->shape()[d])) * kept_strides[d];
        }
        if (target >= sums.size()) {
            return "reduction output smaller than the kept dimensions";
        }
        sums[target] = kind->step(sums[target], (*a)[flat]);
        ++counts[target];
    }
    if (kind->mean) {
        for (size_t i = 0; i < sums.size(); ++i) sums[i] /= static_cast<double>(std::max<size_t>(counts[i], 1));
    }
    return e.store(0, std::move(sums));
}

// Arg max / arg min along the record's axis: the index of the first
// largest (smallest) value, the last one where the record selects it.
std::string eval_arg(const node_eval& e) {
    const zun_nn_tensor* input = e.in(0);
    const zun_nn_tensor* output = e.out(0);
    const values* a = e.value_of(input);
    const auto* record = dynamic_cast<const zun_nn_arg_min_max_properties*>(e.node.properties());
    if (a == nullptr || output == nullptr || record == nullptr || input->rank() < 1) {
        return "arg max/min without operand, output or record";
    }
    const size_t axis = normal_axis(record->axis(), static_cast<size_t>(input->rank()));
    if (axis >= static_cast<size_t>(input->rank())) {
        return "arg max/min axis outside the operand";
    }
    const bool max = e.node.op_type() == ARGMAX;
    const bool last = record->select_last_index();
    // Given the sides of another evaluation, a line takes that evaluation's
    // index where the operand holds a value there within two of its steps
    // of the extreme: a rewrite may move each of two values by a step, and
    // the index of the extreme moves with them.
    const values* side = e.side_of(*output);
    const double near = kArgSideSteps * zun_test_graph_evaluator::step(*input) * (1.0 + 1e-9);
    values y;
    y.reserve(output->num_elements());
    // Lines of the axis in row-major order of the other dimensions: the
    // order of the output (with or without the kept dimension of 1).
    for_each_line(input->shape(), axis, [&](size_t first, size_t stride, size_t length) {
        size_t best = 0;
        for (size_t i = 1; i < length; ++i) {
            const double v = (*a)[first + i * stride];
            const double b = (*a)[first + best * stride];
            const bool better = max ? (v > b || (last && v == b)) : (v < b || (last && v == b));
            if (better) best = i;
        }
        const double taken = side != nullptr ? (*side)[y.size()] : -1.0;
        if (taken >= 0.0 && taken < static_cast<double>(length) && taken == std::floor(taken) &&
            std::fabs((*a)[first + static_cast<size_t>(taken) * stride] - (*a)[first + best * stride]) <= near) {
            best = static_cast<size_t>(taken);
        }
        y.push_back(static_cast<double>(best));
    });
    return e.store(0, std::move(y));
}

// Gather along the record's axis: output (outer, j, inner) is input (outer,
// index j, inner); a negative index counts from the end.
std::string eval_gather(const node_eval& e) {
    const zun_nn_tensor* input = e.in(0);
    const zun_nn_tensor* output = e.out(0);
    const values* a = e.value_of(input);
    const values* indices = e.value_of(e.in(1));
    const auto* record = dynamic_cast<const zun_nn_axis_properties*>(e.node.properties());
    if (a == nullptr || indices == nullptr || output == nullptr || record == nullptr || input->rank() < 1) {
        return "gather without operand, indices, output or record";
    }
    const size_t rank = static_cast<size_t>(input->rank());
    const size_t axis = normal_axis(record->axis(), rank);
    if (axis >= rank) {
        return "gather axis outside the operand";
    }
    size_t outer = 1, inner = 1;
    for (size_t d = 0; d < axis; ++d) outer *= static_cast<size_t>(input->shape()[d]);
    for (size_t d = axis + 1; d < rank; ++d) inner *= static_cast<size_t>(input->shape()[d]);
    const int64_t extent = input->shape()[axis];
    values y;
    y.reserve(outer * indices->size() * inner);
    for (size_t o = 0; o < outer; ++o) {
        for (double index : *indices) {
            int64_t k = static_cast<int64_t>(index);
            if (k < 0) k += extent;
            if (k < 0 || k >= extent) {
                return "gather index outside the axis";
            }
            const size_t from = (o * static_cast<size_t>(extent) + static_cast<size_t>(k)) * inner;
            y.insert(y.end(), a->begin() + static_cast<long>(from), a->begin() + static_cast<long>(from + inner));
        }
    }
    return e.store(0, std::move(y));
}

// Cast: a float or fixed-point destination keeps the value (on its grid);
// an integer destination without a grid takes it rounded toward zero and
// saturated to the type.
std::string eval_cast(const node_eval& e) {
    const values* a = e.value_of(e.in(0));
    const zun_nn_tensor* output = e.out(0);
    if (a == nullptr || output == nullptr) {
        return "operand without values";
    }
    struct limits_row {
        zun_nn_data_type type;
        double low, high;
    };
    static constexpr limits_row kLimits[] = {
        {ZUN_NN_INT8, -128.0, 127.0},         {ZUN_NN_UINT8, 0.0, 255.0},
        {ZUN_NN_INT16, -32768.0, 32767.0},    {ZUN_NN_UINT16, 0.0, 65535.0},
        {ZUN_NN_INT32, -2147483648.0, 2147483647.0},
    };
    values y(*a);
    if (output->quantization().type == ZUN_NN_QUANT_NONE) {
        for (const limits_row& row : kLimits) {
            if (row.type != output->data_type()) continue;
            for (double& v : y) v = std::clamp(std::trunc(v), row.low, row.high);
        }
    }
    return e.store(0, std::move(y));
}

// Row and column dimensions of a matrix product operand: the node's
// annotation of op port `port` where it has one, else the last two; -1 for
// a missing one (a vector operand).
std::pair<int, int> matrix_dims(const zun_nn_node& node, int port, int rank) {
    if (rank == 1) {
        return port == 0 ? std::pair<int, int>{-1, 0} : std::pair<int, int>{0, -1};
    }
    const int row = node.get_dim_index(port, 0), col = node.get_dim_index(port, 1);
    if (row >= 0 && col >= 0 && row < rank && col < rank && row != col) {
        return {row, col};
    }
    return {rank - 2, rank - 1};
}

// Matrix product over the last two dimensions (numpy's matmul): leading
// dimensions broadcast, a vector operand is a row (A) or a column (B); the
// optional third input is added by its shape.
std::string eval_matmul(const node_eval& e) {
    const zun_nn_tensor* a = e.in(0);
    const zun_nn_tensor* b = e.in(1);
    const zun_nn_tensor* bias = e.node.port_count(ZUN_NN_PORT_INPUT) > 2 ? e.in(2) : nullptr;
    const zun_nn_tensor* output = e.out(0);
    const values* x = e.value_of(a);
    const values* w = e.value_of(b);
    const values* read_bias = e.value_of(bias);
    if (x == nullptr || w == nullptr || output == nullptr || (bias != nullptr && read_bias == nullptr) ||
        a->rank() < 1 || b->rank() < 1) {
        return "matrix product without operands or output";
    }
    const values host_bias = accumulator_bias(bias, read_bias, a, b);
    const values* c = bias != nullptr ? &host_bias : nullptr;
    const auto [ar, ac] = matrix_dims(e.node, 0, a->rank());
    const auto [br, bc] = matrix_dims(e.node, 1, b->rank());
    const size_t k = static_cast<size_t>(a->shape()[static_cast<size_t>(ac)]);
    if (k != static_cast<size_t>(b->shape()[static_cast<size_t>(br)])) {
        return "matrix product inner extents differ";
    }
    // The output's row and column: dropped for a vector operand.
    const int orank = output->rank();
    const int yr = ar < 0 ? -1 : (bc < 0 ? orank - 1 : orank - 2);
    const int yc = bc < 0 ? -1 : orank - 1;
    const std::vector<size_t> as = row_major_strides(a->shape()), bs = row_major_strides(b->shape());
    // Flat offset of an operand's batch position: its leading dimensions
    // right-aligned under the output's, extent 1 broadcasting.
    auto batch_offset = [&](const zun_nn_tensor& t, const std::vector<size_t>& strides, int row, int col,
                            const std::vector<size_t>& out_batch) {
        std::vector<size_t> dims;
        for (int d = 0; d < t.rank(); ++d) {
            if (d != row && d != col) dims.push_back(static_cast<size_t>(d));
        }
        size_t flat = 0;
        const size_t shift = out_batch.size() - std::min(out_batch.size(), dims.size());
        for (size_t j = 0; j < dims.size() && j + shift < out_batch.size(); ++j) {
            if (t.shape()[dims[j]] != 1) flat += out_batch[j + shift] * strides[dims[j]];
        }
        return flat;
    };
    const zun_nn_tensor_shape& shape = output->shape();
    values y(output->num_elements());
    std::vector<size_t> pos(shape.size(), 0);
    for (size_t flat = 0; flat < y.size(); ++flat) {
        std::vector<size_t> batch;
        for (int d = 0; d < orank; ++d) {
            if (d != yr && d != yc) batch.push_back(pos[static_cast<size_t>(d)]);
        }
        const size_t r = yr < 0 ? 0 : pos[static_cast<size_t>(yr)];
        const size_t col = yc < 0 ? 0 : pos[static_cast<size_t>(yc)];
        const size_t a0 = batch_offset(*a, as, ar, ac, batch) + (ar < 0 ? 0 : r * as[static_cast<size_t>(ar)]);
        const size_t b0 = batch_offset(*b, bs, br, bc, batch) + (bc < 0 ? 0 : col * bs[static_cast<size_t>(bc)]);
        double sum = 0.0;
        for (size_t i = 0; i < k; ++i) {
            const size_t ai = a0 + i * as[static_cast<size_t>(ac)], bi = b0 + i * bs[static_cast<size_t>(br)];
            if (ai >= x->size() || bi >= w->size()) {
                return "matrix product operand smaller than its shape";
            }
            sum += (*x)[ai] * (*w)[bi];
        }
        if (c != nullptr && !c->empty()) {
            sum += (*c)[std::min(broadcast_index(bias->shape(), pos), c->size() - 1)];
        }
        y[flat] = sum;
        for (size_t d = shape.size(); d-- > 0;) {
            if (++pos[d] < static_cast<size_t>(shape[d])) break;
            pos[d] = 0;
        }
    }
    return e.store(0, std::move(y));
}

struct evaluator_row {
    zun_nn_op_type op;
    evaluator_fn fn;
};

constexpr evaluator_row kEvaluators[] = {
    {CONV2D, eval_conv},
    {DEPTHWISE_CONV2D, eval_conv},
    {FUSED_CONVOLUTION, eval_conv},
    {DECONV, eval_conv},
    {FUSED_DECONV, eval_conv},
    {AVGPOOL, eval_pool},
    {MAXPOOL, eval_pool},
    {GLOBAL_AVERAGE_POOL, eval_pool},
    {FUSED_AVGPOOL, eval_pool},
    {FUSED_MAXPOOL, eval_pool},
    {FULLY_CONNECTED, eval_gemm},
    {GEMM, eval_gemm},
    {FUSED_GEMM, eval_gemm},
    {ELEMENTWISE_ADD, eval_binary},
    {ELEMENTWISE_SUB, eval_binary},
    {ELEMENTWISE_MUL, eval_binary},
    {ELEMENTWISE_DIV, eval_binary},
    {FUSED_ELEM_ADD, eval_binary},
    {FUSED_ELEM_SUB, eval_binary},
    {FUSED_ELEM_MUL, eval_binary},
    {FUSED_ELEM_DIV, eval_binary},
    {MAX, eval_binary},
    {MIN, eval_binary},
    {RELU, eval_activation},
    {RELUX, eval_activation},
    {RELU_N1_TO_1, eval_activation},
    {CLIP, eval_activation},
    {CLAMP, eval_activation},
    {HARDTANH, eval_activation},
    {SIGMOID, eval_activation},
    {TANH, eval_activation},
    {PRELU, eval_activation},
    {CUSTOM_PRELU, eval_activation},
    {LEAKYRELU, eval_activation},
    {HSWISH, eval_activation},
    {SWISH, eval_activation},
    {GELU, eval_activation},
    {EXP, eval_activation},
    {HARDSIGMOID, eval_activation},
    {SQRT, eval_activation},
    {LOG, eval_activation},
    {NEG, eval_activation},
    {BATCHNORM, eval_batchnorm},
    {SOFTMAX, eval_softmax},
    {LOGSOFTMAX, eval_softmax},
    {REDUCE, eval_reduce},
    {CONCAT, eval_concat},
    {SLICE, eval_slice},
    {PAD, eval_pad},
    {RESIZE_BILINEAR, eval_resize},
    {RESIZE_NEAREST_NEIGHBOR, eval_resize},
    {REQUANTIZE, eval_copy},
    {QUANTIZE, eval_copy},
    {DEQUANTIZE, eval_copy},
    {NOP, eval_nop},
    {RESHAPE, eval_copy},
    {SQUEEZE, eval_copy},
    {UNSQUEEZE, eval_copy},
    {FLATTEN, eval_copy},
    {TRANSPOSE, eval_transpose},
    {ARGMAX, eval_arg},
    {ARGMIN, eval_arg},
    {GATHER, eval_gather},
    {CAST, eval_cast},
    {MATMUL, eval_matmul},
};

evaluator_fn find_evaluator(zun_nn_op_type op) {
    for (const evaluator_row& row : kEvaluators) {
        if (row.op == op) {
            return row.fn;
        }
    }
    return nullptr;
}

bool applies_activation(const zun_nn_node& node) {
    const auto* record = dynamic_cast<const zun_nn_postprocess_properties*>(node.properties());
    return find_evaluator(node.op_type()) == eval_activation ||
           (record != nullptr && record->get_fused_activation() != ZUN_NN_ACT_NONE);
}

} // namespace

double zun_test_graph_evaluator::on_grid(const zun_nn_tensor& tensor, size_t channel, double v) {
    return on_grid_toward(tensor, channel, v, nullptr);
}

namespace {

// Conversions: their output holds what their input held, on its own grid.
constexpr zun_nn_op_type kConversions[] = {QUANTIZE, DEQUANTIZE, REQUANTIZE};

}  // namespace

double zun_test_graph_evaluator::carried_step(const zun_nn_node& output) {
    const zun_nn_node* reader = &output;
    double coarsest = 0.0;
    while (const zun_nn_tensor* t = reader->get_tensor(ZUN_NN_PORT_INPUT, 0)) {
        coarsest = std::max(coarsest, step(*t));
        const zun_nn_node_list producers = reader->parents(0);
        const zun_nn_node* producer = producers.empty() ? nullptr : producers.front();
        if (producer == nullptr || producer->type() != OP_NODE ||
            std::find(std::begin(kConversions), std::end(kConversions), producer->op_type()) ==
                std::end(kConversions)) {
            break;
        }
        reader = producer;
    }
    return coarsest;
}

double zun_test_graph_evaluator::step(const zun_nn_tensor& tensor) {
    if (is_float(tensor)) {
        return 0.0;
    }
    const zun_nn_quant& q = tensor.quantization();
    double largest = q.per_channel ? 0.0 : static_cast<double>(q.encoding.scale);
    if (q.per_channel) {
        for (const zun_nn_quant_tf& e : q.channel_encodings) {
            largest = std::max(largest, static_cast<double>(e.scale));
        }
    }
    return largest;
}

zun_test_graph_evaluator::values zun_test_graph_evaluator::read(const zun_nn_tensor& tensor) {
    if (tensor.storage().data == nullptr) {
        return {};
    }
    switch (tensor.data_type()) {
    case ZUN_NN_FLOAT32:
        return dequantize<float>(tensor);
    // Four-bit data is held one element a byte, as its eight-bit type.
    case ZUN_NN_INT8:
    case ZUN_NN_INT4:
        return dequantize<int8_t>(tensor);
    case ZUN_NN_UINT8:
    case ZUN_NN_UINT4:
        return dequantize<uint8_t>(tensor);
    case ZUN_NN_INT16:
        return dequantize<int16_t>(tensor);
    case ZUN_NN_UINT16:
        return dequantize<uint16_t>(tensor);
    case ZUN_NN_INT32:
        return dequantize<int32_t>(tensor);
    case ZUN_NN_INT64:
        return dequantize<int64_t>(tensor);
    default:
        return {};
    }
}

namespace {

void list_tensors(std::string& text, const zun_nn_node& node, zun_nn_port_type type) {
    for (int i = 0; i < node.port_count(type); ++i) {
        const zun_nn_tensor* t = node.get_tensor(type, i);
        text += " " + (t != nullptr ? t->name() : std::string("-")) + "[";
        if (t != nullptr) {
            for (size_t d = 0; d < t->shape().size(); ++d) {
                text += (d > 0 ? "," : "") + std::to_string(t->shape()[d]);
            }
        }
        text += "]";
        // A storage order other than the shape's own is part of what the
        // tensor means.
        const std::vector<int32_t>& stored = t != nullptr ? t->storage().layout.order : std::vector<int32_t>();
        if (!stored.empty() && stored != identity_dims(stored.size())) {
            text += "@";
            for (int32_t d : stored) text += std::to_string(d);
        }
    }
}

// What decides how a node reads and writes its tensors' dimensions: its
// ports' annotations (logical dimension -> tensor dimension), a transpose's
// permutation and an axis record; and its fused activation.
void list_layout_records(std::string& text, const zun_nn_node& node) {
    const auto digits = [](const std::vector<int32_t>& order) {
        std::string d;
        for (int32_t v : order) d += (d.empty() ? "" : ",") + std::to_string(v);
        return d;
    };
    if (const auto* record = dynamic_cast<const zun_nn_transpose_properties*>(node.properties())) {
        text += " perm(" + digits(record->permute_order()) + ")";
    }
    if (const auto* record = dynamic_cast<const zun_nn_axis_properties*>(node.properties())) {
        text += " axis " + std::to_string(record->axis());
    }
    if (const auto* record = dynamic_cast<const zun_nn_postprocess_properties*>(node.properties())) {
        if (record->get_fused_activation() != ZUN_NN_ACT_NONE) {
            text += " act " + std::to_string(static_cast<int>(record->get_fused_activation()));
        }
    }
    const auto* base = dynamic_cast<const zun_nn_node_base*>(&node);
    if (base == nullptr) {
        return;
    }
    const std::vector<zun_nn_op_port>& ports = base->op_ports();
    const std::vector<zun_nn_shape_annotation>& annotations = base->shape_annotations();
    for (size_t p = 0; p < ports.size() && p < annotations.size(); ++p) {
        if (!annotations[p].order.empty()) {
            text += std::string(ports[p].first == ZUN_NN_PORT_INPUT ? " in" : " out") +
                    std::to_string(ports[p].second) + "(" + digits(annotations[p].order) + ")";
        }
    }
}

} // namespace

std::string zun_test_graph_evaluator::listing(const zun_nn_graph& graph) {
    zun_nn_graph_traverser_bftop order(graph, ZUN_NN_TRAVERSE_OP | ZUN_NN_TRAVERSE_INPUT | ZUN_NN_TRAVERSE_OUTPUT);
    if (order.init() != 0) {
        return "graph has no topological order\n";
    }
    std::string text;
    for (zun_nn_node* node : order) {
        text += node->name() + " op " + std::to_string(node->op_type()) + ":";
        list_tensors(text, *node, ZUN_NN_PORT_INPUT);
        text += " ->";
        list_tensors(text, *node, ZUN_NN_PORT_OUTPUT);
        list_layout_records(text, *node);
        text += "\n";
    }
    return text;
}

std::string zun_test_graph_evaluator::evaluate(const zun_nn_graph& graph, const tensor_values& inputs,
                                               result& out) {
    return evaluate_with(graph, inputs, out, nullptr, nullptr);
}

std::string zun_test_graph_evaluator::evaluate_alone(const zun_nn_graph& graph, const tensor_values& inputs,
                                                     result& out, const result& reference) {
    return evaluate_with(graph, inputs, out, nullptr, &reference);
}

std::string zun_test_graph_evaluator::evaluate(const zun_nn_graph& graph, const tensor_values& inputs,
                                               result& out, const tensor_values& sides) {
    return evaluate_with(graph, inputs, out, &sides, nullptr);
}

std::string zun_test_graph_evaluator::evaluate_with(const zun_nn_graph& graph, const tensor_values& inputs,
                                                    result& out, const tensor_values* sides,
                                                    const result* reference) {
    out = result();
    std::map<const zun_nn_tensor*, values> known;
    std::map<const zun_nn_tensor*, values> made;
    std::map<const zun_nn_tensor*, std::vector<int32_t>> layouts;
    zun_nn_graph_traverser_bftop order(graph, ZUN_NN_TRAVERSE_OP | ZUN_NN_TRAVERSE_INPUT | ZUN_NN_TRAVERSE_OUTPUT |
                                                  ZUN_NN_TRAVERSE_CONSTANT | ZUN_NN_TRAVERSE_VARIABLE);
    if (order.init() != 0) {
        return "graph has no topological order";
    }
    for (zun_nn_node* node : order) {
        node_eval e{*node, out, known, made, layouts, sides, reference};
        if (node->type() == INPUT_NODE) {
            for (int i = 0; i < node->port_count(ZUN_NN_PORT_OUTPUT); ++i) {
                const zun_nn_tensor* t = e.out(i);
                auto given = t != nullptr ? inputs.find(t->name()) : inputs.end();
                if (given == inputs.end() || given->second.size() != t->num_elements()) {
                    return "input " + node->name() + ": no values of the right count given";
                }
                e.store(i, given->second);
            }
            continue;
        }
        if (node->type() == CONSTANT_NODE || node->type() == VARIABLE_NODE) {
            for (int i = 0; i < node->port_count(ZUN_NN_PORT_OUTPUT); ++i) {
                if (const zun_nn_tensor* t = e.out(i)) {
                    known[t] = read(*t);
                }
            }
            continue;
        }
        if (node->type() == OUTPUT_NODE) {
            const zun_nn_tensor* t = e.in(0);
            auto own = made.find(t);
            const values* v = own != made.end() ? &own->second : e.value_of(t);
            if (v == nullptr) {
                return "output " + node->name() + " takes no evaluated tensor";
            }
            out.outputs[node->name()] = *v;
            out.output_tensor[node->name()] = t->name();
            out.output_step[node->name()] = carried_step(*node);
            continue;
        }
        if (node->type() != OP_NODE) {
            continue;
        }
        const evaluator_fn fn = find_evaluator(node->op_type());
        if (fn == nullptr) {
            return "node " + node->name() + ": " + kNoEvaluator + " op type " + std::to_string(node->op_type());
        }
        const std::string failure = fn(e);
        if (!failure.empty()) {
            return "node " + node->name() + ": " + failure;
        }
    }
    return "";
}

namespace {

// Position in a tensor of `shape` of each element of its logical row-major
// order.
std::vector<size_t> logical_positions(const std::vector<int32_t>& shape, const std::vector<int32_t>& dims) {
    const std::vector<size_t> strides = row_major_strides(shape);
    size_t count = 1;
    for (int32_t extent : shape) count *= static_cast<size_t>(extent);
    std::vector<size_t> positions(count);
    std::vector<size_t> pos(dims.size(), 0);
    for (size_t flat = 0; flat < count; ++flat) {
        size_t at = 0;
        for (size_t l = 0; l < dims.size(); ++l) at += pos[l] * strides[static_cast<size_t>(dims[l])];
        positions[flat] = at;
        for (size_t l = dims.size(); l-- > 0;) {
            if (++pos[l] < static_cast<size_t>(shape[static_cast<size_t>(dims[l])])) break;
            pos[l] = 0;
        }
    }
    return positions;
}

} // namespace

zun_test_graph_evaluator::values zun_test_graph_evaluator::to_logical(const values& v,
                                                                      const std::vector<int32_t>& shape,
                                                                      const std::vector<int32_t>& dims) {
    const std::vector<size_t> positions = logical_positions(shape, dims);
    values out(positions.size());
    for (size_t k = 0; k < positions.size() && positions[k] < v.size(); ++k) out[k] = v[positions[k]];
    return out;
}

zun_test_graph_evaluator::values zun_test_graph_evaluator::from_logical(const values& v,
                                                                        const std::vector<int32_t>& shape,
                                                                        const std::vector<int32_t>& dims) {
    const std::vector<size_t> positions = logical_positions(shape, dims);
    values out(positions.size());
    for (size_t k = 0; k < positions.size() && k < v.size(); ++k) out[positions[k]] = v[k];
    return out;
}

bool zun_test_graph_evaluator::overlay(const view& given, const std::vector<int32_t>& extent, values& logical) {
    const size_t rank = extent.size();
    const auto count_of = [](const std::vector<int32_t>& e) {
        size_t n = 1;
        for (int32_t x : e) n *= static_cast<size_t>(std::max(x, 0));
        return n;
    };
    if (given.extent.size() != rank || rank == 0 || given.logical.size() != count_of(given.extent) ||
        logical.size() != count_of(extent)) {
        return false;
    }
    // A map padded or cut in its channels (logical dimension 1) holds the
    // leading ones; a copy of other extents elsewhere (a halo the stages
    // pad around a map, whose values begin inside it) is another tensor.
    for (size_t l = 0; l < rank; ++l) {
        if (given.extent[l] != extent[l] && (rank != 4 || l != 1)) {
            return false;
        }
    }
    std::vector<size_t> shared(rank);
    size_t count = 1;
    for (size_t l = 0; l < rank; ++l) {
        shared[l] = static_cast<size_t>(std::min(given.extent[l], extent[l]));
        count *= shared[l];
    }
    const auto strides_of = [rank](const std::vector<int32_t>& e) {
        std::vector<size_t> strides(rank, 1);
        for (size_t l = rank; l-- > 1;) strides[l - 1] = strides[l] * static_cast<size_t>(e[l]);
        return strides;
    };
    const std::vector<size_t> from = strides_of(given.extent);
    const std::vector<size_t> to = strides_of(extent);
    std::vector<size_t> pos(rank, 0);
    for (size_t n = 0; n < count; ++n) {
        size_t a = 0, b = 0;
        for (size_t l = 0; l < rank; ++l) {
            a += pos[l] * from[l];
            b += pos[l] * to[l];
        }
        logical[b] = given.logical[a];
        for (size_t l = rank; l-- > 0;) {
            if (++pos[l] < shared[l]) break;
            pos[l] = 0;
        }
    }
    return true;
}

const zun_test_graph_evaluator::view* zun_test_graph_evaluator::host_copy(const std::vector<view>& views) {
    for (const view& v : views) {
        if (!v.interim) return &v;
    }
    return nullptr;
}
