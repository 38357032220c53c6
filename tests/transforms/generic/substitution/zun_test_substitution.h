#ifndef ZUN_TEST_SUBSTITUTION_H
#define ZUN_TEST_SUBSTITUTION_H

// Convolution graphs for the depthwise rewrite tests: in -> conv (weight
// constant w, bias constant b) -> out, with identity annotations and a
// record whose every field differs from the default, so that a rewrite that
// drops a field shows up in the graph comparison.

#include <string>

#include "ir/nodes/properties/zun_nn_conv_properties.h"
#include "ir/zun_nn_enums.h"
#include "tests/common/zun_test_graph_kit.h"
#include "tests/transforms/generic/movement/zun_test_movement.h"

namespace zun_test_substitution {

struct conv_setup {
    zun_nn_op_type op = CONV2D;
    zun_nn_tensor_shape input = {1, 8, 8, 8};
    zun_nn_tensor_shape weight = {8, 1, 3, 3};
    zun_nn_tensor_shape output = {1, 8, 6, 6};
    int group = 8;
    int multiplier = 1;
    bool compiler_generated = false;
};

// in(0) -> conv(3) input 0, w(1) -> conv input 1, b(2) -> conv input 2,
// conv -> out(4), added to `g` (a kit graph unless given); annotations of op
// ports 0 to 3 the identity of their tensors' ranks. A null graph when
// anything cannot be made.
inline zun_test_graph conv_graph(const conv_setup& s, zun_test_graph g = zun_test_kit_graph()) {
    using zun_test_movement::shaped;
    const zun_nn_tensor_shape bias = {s.weight.empty() ? 1 : s.weight[0]};
    const bool built = g && zun_test_add_input(g, "in", 0, shaped(s.input)) != nullptr &&
                       zun_test_add_node(g, "w", 1, CONSTANT_NODE) != nullptr &&
                       zun_test_set_output(g, "w", 0, shaped(s.weight)) != nullptr &&
                       zun_test_add_node(g, "b", 2, CONSTANT_NODE) != nullptr &&
                       zun_test_set_output(g, "b", 0, shaped(bias)) != nullptr &&
                       zun_test_add_op(g, "conv", 3, s.op, shaped(s.output)) != nullptr &&
                       zun_test_add_output(g, "out", 4) != nullptr && zun_test_link(g, {"in", "conv", "out"}) == 0 &&
                       zun_test_connect(g, "w", 0, "conv", 1) == 0 && zun_test_connect(g, "b", 0, "conv", 2) == 0;
    if (!built) {
        g.graph.reset();
        return g;
    }
    auto* record = g ? zun_test_record<zun_nn_conv_properties>(g, "conv") : nullptr;
    if (record == nullptr) {
        g.graph.reset();
        return g;
    }
    zun_nn_node& conv = *g["conv"];
    conv.compiler_generated() = s.compiler_generated;
    const size_t ranks[] = {s.input.size(), s.weight.size(), 1, s.output.size()};
    for (int port = 0; port < 4; ++port) {
        conv.get_shape_annotation(port).set_default(static_cast<int>(ranks[port]));
    }
    record->stride() = {2, 1};
    record->dilation() = {1, 2};
    record->kernel() = {3, 3};
    record->padding().type = ZUN_NN_PADDING_CUSTOM;
    record->padding().value = 0.5f;
    record->padding().mode = 1;
    record->padding().pads = {{1, 0}, {0, 1}};
    record->fused_activation() = ZUN_NN_ACT_RELU6;
    record->group() = s.group;
    record->channel_multiplier() = s.multiplier;
    return g;
}

}  // namespace zun_test_substitution

#endif
