#ifndef ZUN_TEST_PADDING_KIT_H
#define ZUN_TEST_PADDING_KIT_H

// Graphs of the pad and slice fitting transform tests: one windowed operator
// "n" (id 7) between a producer and a graph output, with its constants, and
// chains of generated PAD and SLICE nodes.
//
//   in(0) -> p NOP(5) -> n(7) -> out(9)
//   w(6) -> n:1 (convolutions), b(8) -> n's bias input, pp(10) -> n's
//   post-processing input (fused operators)
//
// Every op port of n has the identity annotation of its tensor's rank.

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ir/nodes/properties/zun_nn_conv_properties.h"
#include "ir/nodes/properties/zun_nn_pad_properties.h"
#include "ir/nodes/properties/zun_nn_pool_properties.h"
#include "ir/nodes/properties/zun_nn_slice_properties.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_padding.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_test_graph_kit.h"
#include "tests/common/zun_test_tensors.h"

namespace zun_test_padding {

using pad_pairs = std::vector<std::pair<int32_t, int32_t>>;

struct window_desc {
    zun_nn_op_type op = CONV2D;
    int c_in = 6;
    int c_out = 10;  // pools: c_in
    zun_nn_data_type input_type = ZUN_NN_INT8;
    zun_nn_data_type weight_type = ZUN_NN_INT8;
    int group = 1;
    bool bias = true;  // INT32 1 .. C
    bool pp = false;   // FLOAT32 1 .. 2C (fused operators)
    int bias_count = -1;  // -1: one per output channel
    pad_pairs pads = {{0, 0}, {0, 0}};
    int extent = 4;
};

inline bool is_pool(zun_nn_op_type op) {
    return op == MAXPOOL || op == AVGPOOL || op == GLOBAL_AVERAGE_POOL || op == FUSED_MAXPOOL || op == FUSED_AVGPOOL;
}
inline bool is_conv(zun_nn_op_type op) {
    return op == CONV2D || op == DEPTHWISE_CONV2D || op == DECONV || op == FUSED_CONVOLUTION || op == FUSED_DECONV;
}
inline bool is_fused(zun_nn_op_type op) {
    return op == FUSED_CONVOLUTION || op == FUSED_DECONV || op == FUSED_MAXPOOL || op == FUSED_AVGPOOL;
}

// 1, 2, ... n as T.
template <typename T>
std::vector<T> counting(int n, int modulo = 1 << 30) {
    std::vector<T> values;
    for (int i = 0; i < n; ++i) {
        values.push_back(static_cast<T>(i % modulo + 1));
    }
    return values;
}

// A node description of that operator, channel counts and data types.
inline window_desc window_of(zun_nn_op_type op, int c_in, int c_out, zun_nn_data_type input = ZUN_NN_INT8,
                             zun_nn_data_type weight = ZUN_NN_INT8) {
    window_desc d;
    d.op = op;
    d.c_in = c_in;
    d.c_out = c_out;
    d.input_type = input;
    d.weight_type = weight;
    return d;
}

// The weight shape of the node: [c_out, c_in / group, 1, 1].
inline zun_nn_tensor_shape weight_shape(const window_desc& d) { return {d.c_out, d.c_in / d.group, 1, 1}; }

inline void annotate(zun_nn_node& node) {
    for (unsigned port = 0;; ++port) {
        const zun_nn_tensor* tensor = node.get_op_tensor(port);
        if (node.get_op_port(port) == nullptr) {
            return;
        }
        zun_nn_shape_annotation identity;
        identity.set_default(tensor != nullptr ? tensor->rank() : 4);
        node.set_shape_annotation(static_cast<int>(port), identity);
    }
}

inline void set_window(zun_nn_node& node, const window_desc& d) {
    auto* window = dynamic_cast<zun_nn_window_properties*>(node.properties());
    if (window != nullptr) {
        window->stride() = {1, 1};
        window->dilation() = {1, 1};
        window->kernel() = {1, 1};
        window->padding().type = ZUN_NN_PADDING_CUSTOM;
        window->padding().pads = d.pads;
    }
    if (auto* conv = dynamic_cast<zun_nn_conv_properties*>(node.properties())) {
        conv->group() = d.group;
    }
}

// The graph of the header comment; a null graph on failure.
inline zun_test_graph window_graph(const window_desc& d = window_desc()) {
    zun_test_graph g = zun_test_kit_graph();
    const bool pool = is_pool(d.op);
    const int c_out = pool ? d.c_in : d.c_out;
    const zun_test_tensor_desc act{{1, d.c_in, d.extent, d.extent}, d.input_type};
    const int bias_count = d.bias_count >= 0 ? d.bias_count : c_out;
    bool made = g && zun_test_add_input(g, "in", 0, act) != nullptr &&
                zun_test_add_op(g, "p", 5, NOP, act) != nullptr &&
                zun_test_add_op(g, "n", 7, d.op, {{1, c_out, d.extent, d.extent}, d.input_type}) != nullptr &&
                zun_test_add_output(g, "out", 9) != nullptr && zun_test_link(g, {"in", "p", "n", "out"}) == 0;
    if (made && is_conv(d.op)) {
        const zun_nn_tensor_shape shape = weight_shape(d);
        const int count = shape[0] * shape[1];
        made = zun_test_add_constant<int8_t>(g, "w", 6, {shape, ZUN_NN_INT8}, counting<int8_t>(count, 100)) !=
                   nullptr &&
               zun_test_connect(g, "w", 0, "n", 1) == 0;
        if (made && d.weight_type != ZUN_NN_INT8) {
            g["w"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->set_data_type(d.weight_type);
        }
    }
    const int bias_input = pool ? 1 : 2;
    if (made && d.bias && (is_conv(d.op) || (pool && is_fused(d.op)))) {
        made = zun_test_add_constant<int32_t>(g, "b", 8, {{bias_count}, ZUN_NN_INT32},
                                              counting<int32_t>(bias_count)) != nullptr &&
               zun_test_connect(g, "b", 0, "n", bias_input) == 0;
    }
    if (made && d.pp) {
        made = zun_test_add_constant<float>(g, "pp", 10, {{1, 2 * c_out, 1, 1}, ZUN_NN_FLOAT32},
                                            counting<float>(2 * c_out)) != nullptr &&
               zun_test_connect(g, "pp", 0, "n", bias_input + 1) == 0;
    }
    if (!made) {
        return zun_test_graph();
    }
    set_window(*g["n"], d);
    annotate(*g["n"]);
    g.graph->graph_type() = 0;
    return g;
}

inline zun_nn_padding* padding_of(const zun_nn_node* node) {
    auto* record = node != nullptr ? dynamic_cast<zun_nn_padding_interface*>(node->properties()) : nullptr;
    return record != nullptr ? &record->padding() : nullptr;
}

inline zun_nn_slice_vectors* slice_of(const zun_nn_node* node) {
    auto* record = node != nullptr ? dynamic_cast<zun_nn_slice_properties*>(node->properties()) : nullptr;
    return record != nullptr ? &record->slice_vectors() : nullptr;
}

inline zun_nn_padding custom(pad_pairs pairs, float fill = 0.0f) {
    zun_nn_padding padding;
    padding.type = ZUN_NN_PADDING_CUSTOM;
    padding.value = fill;
    padding.pads = std::move(pairs);
    return padding;
}

inline zun_nn_tensor_shape shape_of(const zun_nn_node* node, zun_nn_port_type type, int index) {
    const zun_nn_tensor* tensor = node != nullptr ? node->get_tensor(type, index) : nullptr;
    return tensor != nullptr ? tensor->shape() : zun_nn_tensor_shape{};
}

// A slice record taking every dimension whole but `axis`, cut to
// [begin, end).
inline zun_nn_slice_vectors cut(const zun_nn_tensor_shape& shape, int axis, int begin, int end) {
    zun_nn_slice_vectors v;
    for (size_t i = 0; i < shape.size(); ++i) {
        const bool cut_here = static_cast<int>(i) == axis;
        v.begins.push_back(cut_here ? begin : 0);
        v.ends.push_back(cut_here ? end : shape[i]);
        v.axes.push_back(static_cast<int32_t>(i));
        v.strides.push_back(1);
    }
    return v;
}

// A node `name` (`id`) of `op` whose output has `shape` and the type and
// quantization of `from`'s output, put between `from`'s output 0 and `to`'s
// input 0; null on failure.
inline zun_nn_node* put_between(zun_test_graph& g, const std::string& from, const std::string& to,
                                const std::string& name, int32_t id, zun_nn_op_type op,
                                const zun_nn_tensor_shape& shape, bool generated) {
    const zun_nn_tensor* source = g[from]->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    zun_nn_node* node = zun_test_add_op(g, name, id, op, {shape, source->get_data_type(), source->quantization()});
    if (node == nullptr || g.graph->remove_edge(*g[from], 0, *g[to], 0) != 0 ||
        zun_test_link(g, {from, name, to}) != 0) {
        return nullptr;
    }
    node->compiler_generated() = generated;
    return node;
}

inline const zun_nn_tensor* output_of(const zun_test_graph& g, const std::string& name) {
    return g[name] != nullptr ? g[name]->get_tensor(ZUN_NN_PORT_OUTPUT, 0) : nullptr;
}

// A PAD `name` (`id`) with `padding` between `from` and `to`; its output has
// `from`'s shape grown by the pairs. False on failure.
inline bool pad_between(zun_test_graph& g, const std::string& from, const std::string& to, const std::string& name,
                        int32_t id, const zun_nn_padding& padding, bool generated = false) {
    const zun_nn_tensor* source = output_of(g, from);
    if (source == nullptr || g[to] == nullptr) {
        return false;
    }
    zun_nn_tensor_shape shape = source->shape();
    for (size_t i = 0; i < shape.size() && i < padding.pads.size(); ++i) {
        // Extreme test pairs stay in range; the shape is not what is tested.
        const int64_t grown = static_cast<int64_t>(shape[i]) + padding.pads[i].first + padding.pads[i].second;
        shape[i] = static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(grown, 0), INT32_MAX));
    }
    zun_nn_node* pad = put_between(g, from, to, name, id, PAD, shape, generated);
    if (pad == nullptr) {
        return false;
    }
    *padding_of(pad) = padding;
    return true;
}

// The same for a SLICE with `vectors`; its output has the sliced shape (steps
// of 1).
inline bool slice_between(zun_test_graph& g, const std::string& from, const std::string& to, const std::string& name,
                          int32_t id, const zun_nn_slice_vectors& vectors, bool generated = false) {
    const zun_nn_tensor* source = output_of(g, from);
    if (source == nullptr || g[to] == nullptr) {
        return false;
    }
    zun_nn_tensor_shape shape = source->shape();
    for (size_t k = 0; k < vectors.axes.size() && k < vectors.ends.size() && k < vectors.begins.size(); ++k) {
        const size_t axis = static_cast<size_t>(vectors.axes[k]);
        if (axis < shape.size()) {
            shape[axis] = vectors.ends[k] - vectors.begins[k];
        }
    }
    zun_nn_node* slice = put_between(g, from, to, name, id, SLICE, shape, generated);
    if (slice == nullptr) {
        return false;
    }
    *slice_of(slice) = vectors;
    return true;
}

// in(0) -> a NOP(1) -> b NOP(2) -> out(3), activations {1, 8, 4, 4} INT8.
inline zun_test_graph nop_line(const zun_nn_tensor_shape& shape = {1, 8, 4, 4}) {
    return zun_test_kit_build({{"in", 0, INPUT_NODE, NOP, {shape, ZUN_NN_INT8}},
                               {"a", 1, OP_NODE, NOP, {shape, ZUN_NN_INT8}},
                               {"b", 2, OP_NODE, NOP, {shape, ZUN_NN_INT8}},
                               {"out", 3, OUTPUT_NODE}},
                              {{"in", "a", "b", "out"}});
}

// The node the graph holds under that name now (nodes made or removed by a
// transform included); null when none.
inline zun_nn_node* find(const zun_test_graph& g, const std::string& name) {
    return g.graph->get_node_by_name(name);
}

// The graph's edges (zun_test_edges) in sorted order.
inline std::vector<std::string> sorted_edges(const zun_test_graph& g) {
    std::vector<std::string> edges = zun_test_edges(*g.graph);
    std::sort(edges.begin(), edges.end());
    return edges;
}

// The list sorted, for comparing with sorted_edges.
inline std::vector<std::string> sorted(std::vector<std::string> list) {
    std::sort(list.begin(), list.end());
    return list;
}

}  // namespace zun_test_padding

#endif
