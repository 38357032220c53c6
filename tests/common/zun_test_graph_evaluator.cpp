#include "tests/common/zun_test_graph_evaluator.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>

#include "ir/nodes/properties/zun_nn_conv_properties.h"
#include "ir/nodes/properties/zun_nn_transpose_properties.h"
#include "ir/zun_nn_clip_properties.h"
#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_graph_traverser_bftop.h"
#include "ir/zun_nn_node.h"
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

    bool bind(const zun_nn_node& node, int op_port, const zun_nn_tensor& t, const values& v) {
        if (t.rank() != 4) {
            return false;
        }
        data = &v;
        strides = row_major_strides(t.shape());
        for (int l = 0; l < 4; ++l) {
            dim[l] = node.get_dim_index(op_port, l);
            if (dim[l] < 0 || dim[l] >= 4) {
                return false;
            }
            extent[l] = t.shape()[static_cast<size_t>(dim[l])];
        }
        return v.size() == static_cast<size_t>(extent[0]) * extent[1] * extent[2] * extent[3];
    }
    size_t at(int n, int c, int h, int w) const {
        const int pos[4] = {n, c, h, w};
        size_t flat = 0;
        for (int l = 0; l < 4; ++l) {
            flat += static_cast<size_t>(pos[l]) * strides[static_cast<size_t>(dim[l])];
        }
        return flat;
    }
};

double activate(zun_nn_fused_activation act, const zun_nn_float_range& clip, double v) {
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
    default:
        return v;
    }
}

// Evaluation context of one node. Values are held per tensor object: the
// rewrites give several tensors one name (a layout copy keeps its source's).
struct node_eval {
    const zun_nn_node& node;
    zun_test_graph_evaluator::result& all;
    std::map<const zun_nn_tensor*, values>& known;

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
        const std::vector<size_t> strides = row_major_strides(t->shape());
        for (size_t k = 0; k < v.size(); ++k) {
            v[k] = zun_test_graph_evaluator::on_grid(*t, quant_channel(*t, strides, k), v[k]);
        }
        known[t] = std::move(v);
        all.order.push_back(t->name());
        all.step[t->name()] = zun_test_graph_evaluator::step(*t);
        all.producer[t->name()] = node.name();
        return "";
    }
};

using evaluator_fn = std::string (*)(const node_eval&);

// Convolutions, plain, depthwise and fused: the groups follow from the input
// and weight channel counts; a fused node's record adds its activation and
// clip range.
std::string eval_conv(const node_eval& e) {
    const zun_nn_tensor* input = e.in(0);
    const zun_nn_tensor* weight = e.in(1);
    const zun_nn_tensor* bias = e.in(2);
    const zun_nn_tensor* output = e.out(0);
    const values* x = e.value_of(input);
    const values* w = e.value_of(weight);
    const values* b = e.value_of(bias);
    const auto* record = dynamic_cast<const zun_nn_conv_properties*>(e.node.properties());
    if (x == nullptr || w == nullptr || output == nullptr || record == nullptr || (bias != nullptr && b == nullptr)) {
        return "convolution without input, weight, output or record";
    }
    values result(output->num_elements(), 0.0);
    nchw_view vx, vw, vy;
    if (!vx.bind(e.node, PORT_INPUT, *input, *x) || !vw.bind(e.node, PORT_WEIGHT, *weight, *w) ||
        !vy.bind(e.node, PORT_OUTPUT, *output, result)) {
        return "convolution operand not addressable as N, C, H, W";
    }
    const std::vector<int>& stride = record->stride();
    std::vector<int> dilation = record->dilation();
    if (dilation.empty()) {
        dilation = {1, 1};
    }
    const std::vector<int> pads = record->kernel_pads();
    if (stride.size() != 2 || dilation.size() != 2 || pads.size() != 4 || vw.extent[DIM_C] <= 0 ||
        vx.extent[DIM_C] % vw.extent[DIM_C] != 0) {
        return "convolution record not two-dimensional";
    }
    const int groups = vx.extent[DIM_C] / vw.extent[DIM_C];
    const int out_per_group = vy.extent[DIM_C] / std::max(groups, 1);
    zun_nn_fused_activation act = record->fused_activation();
    zun_nn_float_range clip;
    if (const auto* post = dynamic_cast<const zun_nn_postprocess_properties*>(e.node.properties())) {
        if (post->get_fused_activation() != ZUN_NN_ACT_NONE) {
            act = post->get_fused_activation();
        }
        clip = post->get_clip_range();
    }
    for (int n = 0; n < vy.extent[DIM_N]; ++n) {
        for (int oc = 0; oc < vy.extent[DIM_C]; ++oc) {
            const int g = oc / std::max(out_per_group, 1);
            for (int oh = 0; oh < vy.extent[DIM_H]; ++oh) {
                for (int ow = 0; ow < vy.extent[DIM_W]; ++ow) {
                    double acc = b != nullptr ? (*b)[static_cast<size_t>(oc)] : 0.0;
                    for (int c = 0; c < vw.extent[DIM_C]; ++c) {
                        for (int i = 0; i < vw.extent[DIM_H]; ++i) {
                            const int ih = oh * stride[0] - pads[0] + i * dilation[0];
                            if (ih < 0 || ih >= vx.extent[DIM_H]) continue;
                            for (int j = 0; j < vw.extent[DIM_W]; ++j) {
                                const int iw = ow * stride[1] - pads[2] + j * dilation[1];
                                if (iw < 0 || iw >= vx.extent[DIM_W]) continue;
                                acc += (*x)[vx.at(n, g * vw.extent[DIM_C] + c, ih, iw)] * (*w)[vw.at(oc, c, i, j)];
                            }
                        }
                    }
                    result[vy.at(n, oc, oh, ow)] = activate(act, clip, acc);
                }
            }
        }
    }
    return e.store(0, std::move(result));
}

// Element-wise addition of equal shapes (a fused node adds its activation).
std::string eval_add(const node_eval& e) {
    const values* a = e.value_of(e.in(0));
    const values* b = e.value_of(e.in(1));
    if (a != nullptr && b != nullptr && a->size() == 1 && b->size() > 1) {
        std::swap(a, b);
    }
    if (a == nullptr || b == nullptr || (a->size() != b->size() && b->size() != 1)) {
        return "addition of operands without values or of different sizes";
    }
    zun_nn_fused_activation act = ZUN_NN_ACT_NONE;
    zun_nn_float_range clip;
    if (const auto* post = dynamic_cast<const zun_nn_postprocess_properties*>(e.node.properties())) {
        act = post->get_fused_activation();
        clip = post->get_clip_range();
    }
    values sum(a->size());
    for (size_t i = 0; i < sum.size(); ++i) {
        sum[i] = activate(act, clip, (*a)[i] + (*b)[b->size() == 1 ? 0 : i]);
    }
    return e.store(0, std::move(sum));
}

std::string eval_relu(const node_eval& e) {
    const values* a = e.value_of(e.in(0));
    if (a == nullptr) {
        return "operand without values";
    }
    values y(*a);
    for (double& v : y) {
        v = std::max(v, 0.0);
    }
    return e.store(0, std::move(y));
}

// The record's bounds.
std::string eval_clip(const node_eval& e) {
    const values* a = e.value_of(e.in(0));
    const auto* record = dynamic_cast<const zun_nn_clip_properties*>(e.node.properties());
    if (a == nullptr || record == nullptr) {
        return "clip without operand or record";
    }
    values y(*a);
    for (double& v : y) {
        v = activate(ZUN_NN_ACT_CLIP, record->clip_range(), v);
    }
    return e.store(0, std::move(y));
}

// A slope of one value for every element, or one per element.
std::string eval_prelu(const node_eval& e) {
    const values* a = e.value_of(e.in(0));
    const values* slope = e.value_of(e.in(1));
    if (a == nullptr || slope == nullptr || (slope->size() != 1 && slope->size() != a->size())) {
        return "prelu without operand or with a slope of another count";
    }
    values y(*a);
    for (size_t k = 0; k < y.size(); ++k) {
        const double alpha = (*slope)[slope->size() == 1 ? 0 : k];
        y[k] = y[k] < 0.0 ? alpha * y[k] : y[k];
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

struct evaluator_row {
    zun_nn_op_type op;
    evaluator_fn fn;
};

constexpr evaluator_row kEvaluators[] = {
    {CONV2D, eval_conv},         {DEPTHWISE_CONV2D, eval_conv}, {FUSED_CONVOLUTION, eval_conv},
    {ELEMENTWISE_ADD, eval_add}, {FUSED_ELEM_ADD, eval_add},    {RELU, eval_relu},
    {REQUANTIZE, eval_copy},     {QUANTIZE, eval_copy},         {DEQUANTIZE, eval_copy},
    {NOP, eval_copy},            {RESHAPE, eval_copy},          {SQUEEZE, eval_copy},
    {UNSQUEEZE, eval_copy},      {FLATTEN, eval_copy},          {TRANSPOSE, eval_transpose},
    {CLIP, eval_clip},           {PRELU, eval_prelu},
};

evaluator_fn find_evaluator(zun_nn_op_type op) {
    for (const evaluator_row& row : kEvaluators) {
        if (row.op == op) {
            return row.fn;
        }
    }
    return nullptr;
}

} // namespace

double zun_test_graph_evaluator::on_grid(const zun_nn_tensor& tensor, size_t channel, double v) {
    const zun_nn_quant_tf* e = is_float(tensor) ? nullptr : encoding(tensor, channel);
    if (e == nullptr || !(e->scale > 0.0f)) {
        return v;
    }
    const double scale = static_cast<double>(e->scale);
    const double q = std::clamp(std::round(v / scale) - e->offset, static_cast<double>(e->qmin),
                                static_cast<double>(e->qmax));
    return (q + e->offset) * scale;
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
    case ZUN_NN_INT8:
        return dequantize<int8_t>(tensor);
    case ZUN_NN_UINT8:
        return dequantize<uint8_t>(tensor);
    case ZUN_NN_INT16:
        return dequantize<int16_t>(tensor);
    case ZUN_NN_UINT16:
        return dequantize<uint16_t>(tensor);
    case ZUN_NN_INT32:
        return dequantize<int32_t>(tensor);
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
        text += "\n";
    }
    return text;
}

std::string zun_test_graph_evaluator::evaluate(const zun_nn_graph& graph, const tensor_values& inputs,
                                               result& out) {
    out = result();
    std::map<const zun_nn_tensor*, values> known;
    zun_nn_graph_traverser_bftop order(graph, ZUN_NN_TRAVERSE_OP | ZUN_NN_TRAVERSE_INPUT | ZUN_NN_TRAVERSE_OUTPUT |
                                                  ZUN_NN_TRAVERSE_CONSTANT | ZUN_NN_TRAVERSE_VARIABLE);
    if (order.init() != 0) {
        return "graph has no topological order";
    }
    for (zun_nn_node* node : order) {
        node_eval e{*node, out, known};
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
            const values* v = e.value_of(t);
            if (v == nullptr) {
                return "output " + node->name() + " takes no evaluated tensor";
            }
            out.outputs[node->name()] = *v;
            out.output_step[node->name()] = step(*t);
            continue;
        }
        if (node->type() != OP_NODE) {
            continue;
        }
        const evaluator_fn fn = find_evaluator(node->op_type());
        if (fn == nullptr) {
            return "node " + node->name() + ": no evaluator for op type " + std::to_string(node->op_type());
        }
        const std::string failure = fn(e);
        if (!failure.empty()) {
            return "node " + node->name() + ": " + failure;
        }
    }
    // By name only where one tensor carries the name.
    std::map<std::string, int> carriers;
    for (const auto& entry : known) {
        ++carriers[entry.first->name()];
    }
    for (auto& entry : known) {
        if (carriers[entry.first->name()] == 1) {
            out.tensors[entry.first->name()] = std::move(entry.second);
        }
    }
    return "";
}
