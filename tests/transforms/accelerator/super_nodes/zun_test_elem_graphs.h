#ifndef ZUN_TEST_ELEM_GRAPHS_H
#define ZUN_TEST_ELEM_GRAPHS_H

// Super element-wise nodes for the operand-fitting tests, checked by the
// real version-4 offload checker:
//
//   p0 -> op:0, p1 -> op:1, op -> out      (zun_test_single_op)
//
// A constant operand's node is a constant holding zero-filled data (so its
// tensor is constant); the other operands come from graph inputs. Quantization
// is left unset, which the checker's requantization rule accepts. The version-4
// element-wise unit wants at least 16 elements per operand, 16 x 8 / (the
// narrowest width) in all, and operands of one shape unless one is a
// constant single element.

#include <string>
#include <vector>

#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_test_graphs.h"

inline zun_test_operand zun_test_activation(zun_nn_data_type type, zun_nn_tensor_shape shape = {1, 8, 4, 4}) {
    return {std::move(shape), false, type};
}

inline zun_test_operand zun_test_constant(zun_nn_data_type type, zun_nn_tensor_shape shape = {1, 8, 4, 4}) {
    return {std::move(shape), true, type};
}

// The tensor on input `input` of "op".
inline zun_nn_tensor* zun_test_operand_tensor(const zun_test_graph& g, int input) {
    return g["op"]->get_tensor(ZUN_NN_PORT_INPUT, input);
}

#endif
