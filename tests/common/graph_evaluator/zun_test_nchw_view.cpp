/*
 * Maps logical N, C, H, W onto a tensor's dimensions, by annotation or channel-last default, and
 * keeps the extents and strides that at() turns into a flat index.
 */
#include "tests/common/graph_evaluator/zun_test_nchw_view.h"

#include "ir/zun_nn_node.h"

namespace zun_test::evaluation {

bool zun_test_nchw_view::bind(const zun_nn_node& node, int op_port, const zun_nn_tensor& t, const values& v,
                              bool lengths) {
    const int rank = t.rank();
    if (rank != 4 && !(lengths && rank == 3)) {
        return false;
    }
    data = &v;
    strides = row_major_strides(t.shape());
    // Without an annotation the host's channel-last order.
    constexpr int kChannelLast[2][4] = {{0, 2, 1, -1}, {0, 3, 1, 2}};
    // Logical dimension 0 decides for all: a partly filled annotation fails in the loop instead of
    // mixing with the default.
    const bool annotated = node.get_dim_index(op_port, 0) >= 0;
    extent[3] = 1;
    // For rank 3, stride 0 drops w out of at(); rank 4 overwrites it.
    stride[3] = 0;
    for (int l = 0; l < rank; ++l) {
        dim[l] = annotated ? node.get_dim_index(op_port, l) : kChannelLast[rank - 3][l];
        if (dim[l] < 0 || dim[l] >= rank) {
            return false;
        }
        extent[l] = t.shape()[static_cast<size_t>(dim[l])];
        // Unannotated [1, 8, 6, 3] gives C extent 3, stride 1 and H extent 8, stride 18.
        stride[l] = strides[static_cast<size_t>(dim[l])];
    }
    return v.size() == static_cast<size_t>(extent[0]) * extent[1] * extent[2] * extent[3];
}

}  // namespace zun_test::evaluation
