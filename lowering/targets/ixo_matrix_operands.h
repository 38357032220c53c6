#ifndef IXO_MATRIX_OPERANDS_H
#define IXO_MATRIX_OPERANDS_H

#include <cstdint>

#include "ir/zun_nn_enums.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/records/ixo_tensor.h"

// What the unfused matrix-product targets (GEMM, MATMUL) ask of their node
// alike: input ports 0 and 1 carry the operands, 2 the optional bias, output
// 0 the result.

constexpr int IXO_MATRIX_INPUT_PORTS = 3;

// Exactly three input ports, both operands and the output present.
inline bool ixo_matrix_operands_present(const zun_nn_node& node) {
    return node.port_count(ZUN_NN_PORT_INPUT) == IXO_MATRIX_INPUT_PORTS &&
           node.get_tensor(ZUN_NN_PORT_INPUT, 0) != nullptr && node.get_tensor(ZUN_NN_PORT_INPUT, 1) != nullptr &&
           node.get_tensor(ZUN_NN_PORT_OUTPUT, 0) != nullptr;
}

inline bool ixo_is_constant_tensor(const zun_nn_tensor& tensor) {
    return (tensor.flag() & ZUN_NN_TENSOR_FLAG_CONSTANT) != 0;
}

// The kind an operand is listed under: weights when constant, else input.
inline uint32_t ixo_operand_kind(const zun_nn_tensor& tensor) {
    return ixo_is_constant_tensor(tensor) ? IXO_TENSOR_KIND_WEIGHT : IXO_TENSOR_KIND_INPUT;
}

#endif
