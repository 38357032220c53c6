#ifndef ZUN_TEST_BIAS_GRAPHS_H
#define ZUN_TEST_BIAS_GRAPHS_H

// Graphs and records of the bias compensation tests, built with the graph
// kit. One layer "<p>layer" reads the graph input "<p>in" and feeds
// "<p>out"; a constant weight "<p>w" sits on input 1 (weighted kinds) and a
// constant bias "<p>b" on input 2 (a fused pool's: input 1):
//
//   <p>in -> <p>layer -> <p>out     <p>w -> <p>layer:1     <p>b -> <p>layer:2
//
// Ids start at `first_id` (in, layer, out, w, b). Several layers can share
// one graph under different prefixes.

#include <cstdint>
#include <string>
#include <vector>

#include "ir/zun_nn_quant.h"
#include "tests/common/zun_test_graph_kit.h"

namespace zun_test_bias {

// Signed, not symmetric records from scale and offset.
inline zun_nn_quant tf8(float scale, int offset = 0) { return zun_nn_quant(ZUN_NN_QUANT_TF8, scale, offset, true, false); }
inline zun_nn_quant tf32(float scale, int offset = 0) {
    return zun_nn_quant(ZUN_NN_QUANT_TF32, scale, offset, true, false);
}

// A per-channel record of `type`, one encoding per (scale, offset); the
// per-tensor encoding is the first channel's.
inline zun_nn_quant per_channel(const std::vector<float>& scales, const std::vector<int>& offsets,
                                zun_nn_quant_type type = ZUN_NN_QUANT_TF8) {
    zun_nn_quant quant(type, scales.front(), offsets.front(), true, false);
    quant.per_channel = true;
    quant.axis = 0;
    for (size_t c = 0; c < scales.size(); ++c) {
        quant.channel_encodings.push_back(zun_nn_quant(type, scales[c], offsets[c], true, false).encoding);
    }
    return quant;
}

struct layer_desc {
    zun_nn_op_type op = CONV2D;
    zun_nn_quant input_quant = tf8(0.5f, -128);
    // No weight values: no weight (the pools).
    zun_nn_tensor_shape weight_shape = {2, 3, 1, 1};
    zun_nn_quant weight_quant = tf8(0.25f);
    std::vector<int8_t> weights = {1, 2, 3, -4, 5, 10};
    // INT32 values, or FLOAT32 ones when `float_bias` is given; neither: no
    // bias.
    zun_nn_tensor_shape bias_shape = {2};
    zun_nn_quant bias_quant = tf32(0.125f);
    std::vector<int32_t> bias = {100, -50};
    std::vector<float> float_bias;
    // The fused pools take their bias on input 1.
    int bias_input = 2;
};

// Adds the layer to `g` (false when anything cannot be made).
inline bool add_layer(zun_test_graph& g, const layer_desc& s, const std::string& p = "", int32_t first_id = 0) {
    const zun_test_tensor_desc data{{1, 3, 2, 2}, ZUN_NN_INT8, s.input_quant};
    const zun_test_tensor_desc result{{1, 2, 2, 2}, ZUN_NN_INT8, tf8(1.0f)};
    bool made = zun_test_add_input(g, p + "in", first_id, data) != nullptr &&
                zun_test_add_op(g, p + "layer", first_id + 1, s.op, result) != nullptr &&
                zun_test_add_output(g, p + "out", first_id + 2) != nullptr &&
                zun_test_link(g, {p + "in", p + "layer", p + "out"}) == 0;
    if (made && !s.weights.empty()) {
        made = zun_test_add_constant(g, p + "w", first_id + 3, {s.weight_shape, ZUN_NN_INT8, s.weight_quant},
                                     s.weights) != nullptr &&
               zun_test_connect(g, p + "w", 0, p + "layer", 1) == 0;
    }
    const bool float_bias = !s.float_bias.empty();
    if (made && (float_bias || !s.bias.empty())) {
        const zun_test_tensor_desc bias{s.bias_shape, float_bias ? ZUN_NN_FLOAT32 : ZUN_NN_INT32,
                                        float_bias ? zun_nn_quant() : s.bias_quant};
        const zun_nn_node* constant = float_bias ? zun_test_add_constant(g, p + "b", first_id + 4, bias, s.float_bias)
                                                 : zun_test_add_constant(g, p + "b", first_id + 4, bias, s.bias);
        made = constant != nullptr && zun_test_connect(g, p + "b", 0, p + "layer", s.bias_input) == 0;
    }
    return made;
}

inline zun_test_graph layer_graph(const layer_desc& s) {
    zun_test_graph g = zun_test_kit_graph("bias");
    if (!add_layer(g, s)) {
        g.graph.reset();
    }
    return g;
}

}  // namespace zun_test_bias

#endif
