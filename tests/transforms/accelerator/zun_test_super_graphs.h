#ifndef ZUN_TEST_SUPER_GRAPHS_H
#define ZUN_TEST_SUPER_GRAPHS_H

// One fused operator "sn" between a graph input and a graph output, with a
// constant weight "w" (convolutions) and, on request, a hand-set float
// post-process tensor "pp": the graphs of the post-process and requantization
// transform tests.
//
//   in {1, 4, 4, 4} -> sn -> out      w {K, 4, 1, 1} -> sn:1 (K channels)
//
// Every operator port the transforms read gets the identity annotation, so
// logical dimension 0 of the weight is its first dimension and logical
// dimension 1 of the output its second.

#include <string>
#include <vector>

#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_postprocess_properties.h"
#include "ir/zun_nn_quant.h"
#include "tests/common/zun_test_graph_kit.h"
#include "tests/common/zun_test_helper_nodes.h"

struct zun_test_super_desc {
    zun_nn_op_type op = FUSED_CONVOLUTION;
    float input_scale = 0.5f;
    // One entry: per-tensor weight; several: per-channel; none: no weight.
    std::vector<float> weight_scales = {0.25f};
    // Per-channel offsets (0 when missing).
    std::vector<int> weight_offsets = {};
    int channels = 2;  // output channels
    float output_scale = 1.0f;
    int output_offset = 0;
    zun_nn_fused_activation activation = ZUN_NN_ACT_NONE;
    int graph_type = 0;
};

inline zun_nn_quant zun_test_tf8(float scale, int offset = 0) {
    return zun_nn_quant(ZUN_NN_QUANT_TF8, scale, offset, true, offset == 0);
}

inline zun_nn_quant zun_test_weight_quant(const zun_test_super_desc& s) {
    if (s.weight_scales.size() == 1) {
        return zun_test_tf8(s.weight_scales[0]);
    }
    zun_nn_quant quant = zun_test_tf8(s.weight_scales[0]);
    quant.per_channel = true;
    quant.axis = 0;
    for (size_t i = 0; i < s.weight_scales.size(); ++i) {
        const int offset = i < s.weight_offsets.size() ? s.weight_offsets[i] : 0;
        quant.channel_encodings.push_back(zun_test_tf8(s.weight_scales[i], offset).encoding);
    }
    return quant;
}

inline zun_test_graph zun_test_super_graph(const zun_test_super_desc& s) {
    const bool weighted = !s.weight_scales.empty();
    std::vector<zun_test_kit_node> nodes = {
        {"in", 0, INPUT_NODE, NOP, {{1, 4, 4, 4}, ZUN_NN_INT8, zun_test_tf8(s.input_scale)}},
        {"sn", 2, OP_NODE, s.op, {{1, s.channels, 4, 4}, ZUN_NN_INT8, zun_test_tf8(s.output_scale, s.output_offset)}},
        {"out", 3, OUTPUT_NODE},
    };
    std::vector<zun_test_edge_desc> edges;
    if (weighted) {
        const int rows = s.weight_scales.size() == 1 ? s.channels : static_cast<int>(s.weight_scales.size());
        nodes.push_back({"w", 1, CONSTANT_NODE, NOP, {{rows, 4, 1, 1}, ZUN_NN_INT8, zun_test_weight_quant(s)}});
        edges.push_back({"w", 0, "sn", 1});
    }
    zun_test_graph g = zun_test_kit_build(nodes, {{"in", "sn", "out"}}, edges);
    if (!g) {
        return g;
    }
    g.graph->graph_type() = s.graph_type;
    zun_nn_node* sn = g["sn"];
    const bool pool = zun_nn_helper::is_pool_op(*sn);
    for (int port : pool ? std::vector<int>{0, 1} : std::vector<int>{0, 1, 3}) {
        sn->set_shape_annotation(port, zun_test::annotation({0, 1, 2, 3}));
    }
    auto* record = dynamic_cast<zun_nn_postprocess_properties*>(sn->properties());
    if (record != nullptr) {
        record->set_fused_activation(s.activation);
    }
    return g;
}

// A float constant "pp" {1, n, 1, 1} holding `values`, joined to the
// post-process port of "sn"; the input index of that port, -1 on failure.
inline int zun_test_put_pp(zun_test_graph& g, const std::vector<float>& values) {
    const zun_test_tensor_desc desc{{1, static_cast<int32_t>(values.size()), 1, 1}, ZUN_NN_FLOAT32};
    zun_nn_node* sn = g["sn"];
    if (zun_test_add_constant(g, "pp", 9, desc, values) == nullptr) {
        return -1;
    }
    const int input = sn->port_index(ZUN_NN_PORT_INPUT, zun_nn_helper::get_pp_port(*sn));
    if (input < 0 || zun_test_connect(g, "pp", 0, "sn", input) != 0) {
        return -1;
    }
    return input;
}

inline zun_nn_postprocess_properties* zun_test_pp_record(const zun_test_graph& g) {
    return zun_test_record<zun_nn_postprocess_properties>(g, "sn");
}

#endif
