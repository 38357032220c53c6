#ifndef ZUN_TEST_EVALUATOR_TENSORS_H
#define ZUN_TEST_EVALUATOR_TENSORS_H

// What the graph evaluator reads of a tensor itself: where an element lies
// (row-major strides, a broadcast operand's element, an axis), which
// channel's encoding it takes, and the grid a value is put on. Shared by the
// kernels, the copy readings and the bookkeeping of what a copy holds.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_test_graph_evaluator.h"

namespace zun_test::evaluation {

using values = zun_test_graph_evaluator::values;
using tensor_values = zun_test_graph_evaluator::tensor_values;
using view = zun_test_graph_evaluator::view;
using result = zun_test_graph_evaluator::result;

std::vector<size_t> row_major_strides(const zun_nn_tensor_shape& shape);

// Channel of flat position i along the tensor's quantization axis (0 for a
// per-tensor encoding).
size_t quant_channel(const zun_nn_tensor& t, const std::vector<size_t>& strides, size_t i);

// The encoding of a channel; null for a float tensor or a channel beyond
// the record.
const zun_nn_quant_tf* encoding(const zun_nn_tensor& t, size_t channel);

bool is_float(const zun_nn_tensor& t);

// v on the tensor's grid (channel's encoding), a tie going toward `side`
// (a real value) where one is given (see the source for what a tie is).
double on_grid_toward(const zun_nn_tensor& tensor, size_t channel, double v, const double* side);

// Flat index into a tensor of `shape` of the output position `pos`
// (right-aligned broadcasting).
size_t broadcast_index(const zun_nn_tensor_shape& shape, const std::vector<size_t>& pos);

// An axis counted from the end where negative; `rank` where it lies before
// the first dimension.
size_t normal_axis(int32_t axis, size_t rank);

}  // namespace zun_test::evaluation

#endif
