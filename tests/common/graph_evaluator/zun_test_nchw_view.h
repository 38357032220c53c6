#ifndef ZUN_TEST_NCHW_VIEW_H
#define ZUN_TEST_NCHW_VIEW_H

// How a windowed kernel (a convolution, a pool, a resize) addresses an
// operand: by logical position (n, c, h, w) through its node's annotation
// of the operator port, so any layout the stages choose reads back the
// same.

#include <cstddef>
#include <vector>

#include "tests/common/graph_evaluator/zun_test_evaluator_tensors.h"

class zun_nn_node;

namespace zun_test::evaluation {

// Logical dimensions of the convolution family's annotations (N, C, H, W;
// for the weight O, I, H, W) and its operator ports.
enum logical_dim : int { DIM_N = 0, DIM_C = 1, DIM_H = 2, DIM_W = 3 };
enum conv_op_port : int { PORT_INPUT = 0, PORT_WEIGHT = 1, PORT_OUTPUT = 3 };

// Value of logical position (n, c, h, w) of a rank-4 tensor through a node's
// operator-port annotation.
struct zun_test_nchw_view {
    const values* data = nullptr;
    std::vector<size_t> strides;
    int dim[4] = {0, 0, 0, 0};     // tensor dimension of each logical one
    int extent[4] = {1, 1, 1, 1};  // size of each logical dimension
    size_t stride[4] = {0, 0, 0, 0};  // of each logical dimension (at() runs per product term)

    // Binds the view to tensor `t` (values `v`) on op port `op_port` of
    // `node`; false where it is not addressable so. `lengths`: a rank-3
    // tensor binds too, as N, C and a length in H with W of extent 1 (the
    // one-dimensional windows of a pool).
    bool bind(const zun_nn_node& node, int op_port, const zun_nn_tensor& t, const values& v, bool lengths = false);
    size_t at(int n, int c, int h, int w) const {
        return static_cast<size_t>(n) * stride[0] + static_cast<size_t>(c) * stride[1] +
               static_cast<size_t>(h) * stride[2] + static_cast<size_t>(w) * stride[3];
    }
};

}  // namespace zun_test::evaluation

#endif
