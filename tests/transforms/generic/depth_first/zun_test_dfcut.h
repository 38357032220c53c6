#ifndef ZUN_TEST_DFCUT_H
#define ZUN_TEST_DFCUT_H

// Shared pieces of the depth-first cutting tests: zones written H first (as
// init takes them) and printed readably, and the small network the cutting
// tests cut.

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "ir/nodes/properties/zun_nn_conv_properties.h"
#include "ir/nodes/properties/zun_nn_window_properties.h"
#include "ir/zun_nn_enums.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_graph_kit.h"
#include "transforms/generic/depth_first/dfcut_zone.h"

// For gtest's messages; in the zone's own (global) namespace so that gtest
// finds it.
inline void PrintTo(const dfcut_zone& zone, std::ostream* os) {
    *os << "h [" << zone.h_start << ", " << zone.h_end << ") w [" << zone.w_start << ", " << zone.w_end << ")";
}

namespace zun_test_dfcut {

inline dfcut_zone zone(int h_start, int w_start, int h_end, int w_end) {
    dfcut_zone z;
    z.init(h_start, w_start, h_end, w_end);
    return z;
}

inline zun_test_tensor_desc shaped(const zun_nn_tensor_shape& shape) {
    zun_test_tensor_desc desc;
    desc.shape = shape;
    return desc;
}

// The weight and bias values of net().
inline const std::vector<float>& net_weights() {
    static const std::vector<float> values = {1, 2, 3, 4, 5, 6, 7, 8};
    return values;
}
inline const std::vector<float>& net_bias() {
    static const std::vector<float> values = {0.5f, -0.5f};
    return values;
}

// Graph "net" of `graph_source`, shapes as source 1 reads them (N, C, H, W):
//   in(0) [1,4,8,8] -> conv(3) [1,2,8,8] -> relu(4) [1,2,8,8] -> out(5)
//   w(1) [2,4,1,1] -> conv input 1, b(2) [2] -> conv input 2
// The constants hold net_weights() and net_bias(). A null graph when
// anything cannot be made.
inline zun_test_graph net(int graph_source) {
    zun_test_graph g = zun_test_kit_graph("net", graph_source);
    const bool built = zun_test_add_input(g, "in", 0, shaped({1, 4, 8, 8})) != nullptr &&
                       zun_test_add_constant<float>(g, "w", 1, shaped({2, 4, 1, 1}), net_weights()) != nullptr &&
                       zun_test_add_constant<float>(g, "b", 2, shaped({2}), net_bias()) != nullptr &&
                       zun_test_add_op(g, "conv", 3, CONV2D, shaped({1, 2, 8, 8})) != nullptr &&
                       zun_test_add_op(g, "relu", 4, RELU, shaped({1, 2, 8, 8})) != nullptr &&
                       zun_test_add_output(g, "out", 5) != nullptr &&
                       zun_test_link(g, {"in", "conv", "relu", "out"}) == ZUN_NN_SUCCESS &&
                       zun_test_connect(g, "w", 0, "conv", 1) == ZUN_NN_SUCCESS &&
                       zun_test_connect(g, "b", 0, "conv", 2) == ZUN_NN_SUCCESS;
    if (!built) {
        g.graph.reset();
    }
    return g;
}

// ---- windowed nodes for the cutting tests ---------------------------------

// Sources 2 and 4 keep channels last.
inline bool channels_last(int graph_source) { return graph_source == 2 || graph_source == 4; }

// A rank-4 shape of logical sizes N, C, H, W as the source lays it out.
inline zun_nn_tensor_shape nchw(int graph_source, int32_t n, int32_t c, int32_t h, int32_t w) {
    return channels_last(graph_source) ? zun_nn_tensor_shape{n, h, w, c} : zun_nn_tensor_shape{n, c, h, w};
}

// Gives operator ports [0, ports) of the node the rank-4 annotation of the
// source (logical N, C, H, W to tensor axes).
inline void annotate(zun_nn_node& node, int ports, int graph_source) {
    zun_nn_shape_annotation annotation;
    annotation.order = channels_last(graph_source) ? std::vector<int32_t>{0, 3, 1, 2} : std::vector<int32_t>{0, 1, 2, 3};
    for (int i = 0; i < ports; ++i) {
        node.set_shape_annotation(i, annotation);
    }
}

// The window lists of a convolution or pooling record, H first; explicit
// pads.
struct window_desc {
    std::vector<int> kernel;
    std::vector<int> stride;
    std::vector<int> dilation;
    std::vector<std::pair<int32_t, int32_t>> pads;
};

inline void set_window(zun_nn_window_properties& record, const window_desc& window) {
    record.kernel() = window.kernel;
    record.stride() = window.stride;
    record.dilation() = window.dilation;
    record.padding().pads = window.pads;
    record.padding().type = ZUN_NN_PADDING_CUSTOM;
}

// 3 x 3, stride 1, dilation 1, pads 1 on every side.
inline window_desc same_3x3() { return {{3, 3}, {1, 1}, {1, 1}, {{1, 1}, {1, 1}}}; }

// `count` values 0, 0.5, 1, ...: constants that differ from each other.
inline std::vector<float> ramp(size_t count) {
    std::vector<float> values(count);
    for (size_t i = 0; i < count; ++i) {
        values[i] = 0.5f * static_cast<float>(i);
    }
    return values;
}

inline size_t elements(const zun_nn_tensor_shape& shape) {
    size_t count = 1;
    for (int32_t d : shape) {
        count *= static_cast<size_t>(d);
    }
    return count;
}

// A CONV2D `name` (id) of `channels` outputs on `input_channels` inputs with
// the window, output shape of logical H x W, annotated for the source, fed by
// a weight constant `weight` (id weight_id, ramp values) at input 1 and, when
// `bias` is not empty, a bias constant (id weight_id + 1) at input 2. Null
// when anything cannot be made.
struct conv_desc {
    std::string name;
    int32_t id;
    int32_t channels;
    int32_t input_channels;
    int32_t out_h;
    int32_t out_w;
    window_desc window;
    std::string weight;
    int32_t weight_id;
    std::string bias;
};

inline zun_nn_node* add_conv(zun_test_graph& g, const conv_desc& conv, int graph_source) {
    const zun_nn_tensor_shape weight_shape =
        nchw(graph_source, conv.channels, conv.input_channels, conv.window.kernel.front(), conv.window.kernel.back());
    zun_nn_node* node = zun_test_add_op(g, conv.name, conv.id, CONV2D,
                                        shaped(nchw(graph_source, 1, conv.channels, conv.out_h, conv.out_w)));
    auto* record = node != nullptr ? dynamic_cast<zun_nn_conv_properties*>(node->properties()) : nullptr;
    if (record == nullptr ||
        zun_test_add_constant<float>(g, conv.weight, conv.weight_id, shaped(weight_shape),
                                     ramp(elements(weight_shape))) == nullptr ||
        zun_test_connect(g, conv.weight, 0, conv.name, 1) != ZUN_NN_SUCCESS) {
        return nullptr;
    }
    if (!conv.bias.empty() &&
        (zun_test_add_constant<float>(g, conv.bias, conv.weight_id + 1, shaped({conv.channels}),
                                      ramp(static_cast<size_t>(conv.channels))) == nullptr ||
         zun_test_connect(g, conv.bias, 0, conv.name, 2) != ZUN_NN_SUCCESS)) {
        return nullptr;
    }
    set_window(*record, conv.window);
    annotate(*node, 4, graph_source);
    return node;
}

// Graph "cnn" of the source, 8 x 8 planes:
//   in(0) [1,4,8,8] -> conv(3) [1,2,8,8] -> relu(4) -> out(5)
//   w(1) [2,4,3,3] -> conv input 1, b(2) [2] -> conv input 2
// conv: 3 x 3, stride 1, pads 1. Null graph when anything cannot be made.
inline zun_test_graph cnn(int graph_source) {
    zun_test_graph g = zun_test_kit_graph("cnn", graph_source);
    const bool built =
        zun_test_add_input(g, "in", 0, shaped(nchw(graph_source, 1, 4, 8, 8))) != nullptr &&
        add_conv(g, {"conv", 3, 2, 4, 8, 8, same_3x3(), "w", 1, "b"}, graph_source) != nullptr &&
        zun_test_add_op(g, "relu", 4, RELU, shaped(nchw(graph_source, 1, 2, 8, 8))) != nullptr &&
        zun_test_add_output(g, "out", 5) != nullptr && zun_test_link(g, {"in", "conv", "relu", "out"}) == ZUN_NN_SUCCESS;
    if (!built) {
        g.graph.reset();
    }
    return g;
}

}  // namespace zun_test_dfcut

#endif
