#ifndef ZUN_TEST_GEMM_GRAPHS_H
#define ZUN_TEST_GEMM_GRAPHS_H

// Matrix-product graphs of the GEMM transform tests, built with the graph
// kit: one product "mm"(3) reading operand A from "a"(1) and operand B from
// "b"(2), optionally a constant bias "bias"(4), and feeding the graph output
// "out"(5):
//
//   a -> mm:0    b -> mm:1    bias -> mm:2    mm -> out
//
// A constant operand holds zeros (so it is constant), any other operand is a
// graph input. Op ports 0 to 3 of mm carry the rank-2 identity annotation,
// as shape inference gives a matrix. Tensors are named after their
// producers ("a:0", "mm:0"). The default is an INT8 FUSED_GEMM with the
// weight B: A [4, 8] at scale 0.5, B [8, 16] at 0.25, output [4, 16] at 1,
// so M 16, N 4, K 8.

#include <cstdint>
#include <string>
#include <vector>

#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/nodes/properties/zun_nn_gemm_properties.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_shape_annotation.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_test_graph_kit.h"
#include "tests/common/zun_test_options_compiler.h"

inline zun_nn_quant zun_test_gemm_tf8(float scale) { return zun_nn_quant(ZUN_NN_QUANT_TF8, scale, 0, true, true); }
inline zun_nn_quant zun_test_gemm_tf32(float scale) { return zun_nn_quant(ZUN_NN_QUANT_TF32, scale, 0, true, false); }

struct zun_test_gemm_desc {
    zun_nn_op_type op = FUSED_GEMM;
    zun_test_tensor_desc a{{4, 8}, ZUN_NN_INT8, zun_test_gemm_tf8(0.5f)};
    bool a_constant = false;
    zun_test_tensor_desc b{{8, 16}, ZUN_NN_INT8, zun_test_gemm_tf8(0.25f)};
    bool b_constant = true;
    zun_test_tensor_desc output{{4, 16}, ZUN_NN_INT8, zun_test_gemm_tf8(1.0f)};
    bool has_bias = false;
    zun_test_tensor_desc bias{{16, 1}, ZUN_NN_INT32, zun_test_gemm_tf32(0.125f)};
    // The bias values in storage order (INT32, INT64 or FLOAT32 biases);
    // empty: zeros.
    std::vector<int32_t> bias_values;
    bool trans_a = false;
    bool trans_b = false;
    // The annotation of op ports 0, 1 and 3 (a matrix's rows and columns).
    std::vector<int32_t> annotation = {0, 1};
};

inline size_t zun_test_element_count(const zun_nn_tensor_shape& shape) {
    size_t count = 1;
    for (int32_t d : shape) {
        count *= static_cast<size_t>(d);
    }
    return count;
}

// A constant holding `values` (zeros when empty) converted to its type:
// INT32, INT64, FLOAT32, else one byte per element.
inline zun_nn_node* zun_test_gemm_constant(zun_test_graph& g, const std::string& name, int32_t id,
                                           const zun_test_tensor_desc& desc, std::vector<int32_t> values = {}) {
    if (values.empty()) {
        values.assign(zun_test_element_count(desc.shape), 0);
    }
    switch (desc.type) {
        case ZUN_NN_INT32:
            return zun_test_add_constant(g, name, id, desc, values);
        case ZUN_NN_INT64:
            return zun_test_add_constant(g, name, id, desc, std::vector<int64_t>(values.begin(), values.end()));
        case ZUN_NN_FLOAT32:
            return zun_test_add_constant(g, name, id, desc, std::vector<float>(values.begin(), values.end()));
        default:
            return zun_test_add_constant(g, name, id, desc, std::vector<int8_t>(values.begin(), values.end()));
    }
}

// The desc's graph; null when anything cannot be made. With `refusing`,
// the graph is a zun_test_refusing_graph (not refusing yet) named there.
inline zun_test_graph zun_test_gemm_graph(const zun_test_gemm_desc& s, zun_test_refusing_graph** refusing = nullptr) {
    zun_test_graph g =
        refusing != nullptr ? zun_test_refusing_kit_graph(*refusing, "gemm") : zun_test_kit_graph("gemm");
    auto operand = [&g](const char* name, int32_t id, const zun_test_tensor_desc& desc, bool constant) {
        return constant ? zun_test_gemm_constant(g, name, id, desc) != nullptr
                        : zun_test_add_input(g, name, id, desc) != nullptr;
    };
    auto bias = [&g, &s]() { return zun_test_gemm_constant(g, "bias", 4, s.bias, s.bias_values); };
    const bool made = g && operand("a", 1, s.a, s.a_constant) && operand("b", 2, s.b, s.b_constant) &&
                      zun_test_add_op(g, "mm", 3, s.op, s.output) != nullptr &&
                      zun_test_add_output(g, "out", 5) != nullptr && (!s.has_bias || bias() != nullptr) &&
                      zun_test_connect(g, "a", 0, "mm", 0) == 0 && zun_test_connect(g, "b", 0, "mm", 1) == 0 &&
                      zun_test_connect(g, "mm", 0, "out", 0) == 0 &&
                      (!s.has_bias || zun_test_connect(g, "bias", 0, "mm", 2) == 0);
    if (!made) {
        g.graph.reset();
        return g;
    }
    zun_nn_shape_annotation matrix;
    matrix.set_default(2);
    zun_nn_shape_annotation operands;
    operands.order = s.annotation;
    for (int port = 0; port < 4; ++port) {
        g["mm"]->set_shape_annotation(port, port == 2 ? matrix : operands);
    }
    if (s.trans_a || s.trans_b) {
        auto* record = dynamic_cast<zun_nn_gemm_properties*>(g["mm"]->properties());
        if (record == nullptr) {
            g.graph.reset();
            return g;
        }
        record->transA() = s.trans_a;
        record->transB() = s.trans_b;
    }
    return g;
}

// The tensor on output 0 of the named node.
inline zun_nn_tensor* zun_test_output_of(const zun_test_graph& g, const std::string& name) {
    zun_nn_node* node = g[name];
    return node != nullptr ? node->get_tensor(ZUN_NN_PORT_OUTPUT, 0) : nullptr;
}

// A compiler answering the options the GEMM transforms read: fixed-point
// model, accelerator version 4, offload not forced.
inline void zun_test_gemm_options(zun_test_options_compiler& compiler, uint32_t version = 4, uint32_t model_type = 1,
                                  uint32_t force_offload = 0) {
    compiler.set_internal_value(IXO_CONFIG_VORN_VERSION, version);
    compiler.set_internal_value(IXO_TARGET_MODEL_TYPE, model_type);
    compiler.set_internal_value(IXO_CONFIG_FORCE_OFFLOAD_ALL, force_offload);
}

#endif
