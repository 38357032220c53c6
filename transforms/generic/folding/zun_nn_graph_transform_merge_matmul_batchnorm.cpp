/*
 * Folds a batch norm's scale and shift into the weights and bias of the neighbouring matrix
 * product, in place and according to which node runs first.
 */
#include "transforms/generic/folding/zun_nn_graph_transform_merge_matmul_batchnorm.h"

#include "ir/zun_nn_node.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"

zun_nn_graph_transform_merge_matmul_batchnorm::zun_nn_graph_transform_merge_matmul_batchnorm(zun_nn_factory& factory)
    : zun_nn_graph_transform_merge_batchnorm(factory) {}

int zun_nn_graph_transform_merge_matmul_batchnorm::fold(zun_nn_node& op, zun_nn_node& bn, bool bn_first) {
    operands t;
    ZUN_RETURN_IF_ERROR(get_operands(op, bn, bias_input(op), t));
    if (!bn_first) {
        return scale_and_shift(t, t.weight->rank() - 1);
    }
    // (X * s + t) W = X (s * W) + t W, so the shift needs the weights as they were before the
    // scaling overwrites them.
    math::tensor_ptr before = math::copy(*t.weight);
    if (!before) {
        return ZUN_NN_ERR_FAILED;
    }
    int status = math::scale_along(*t.weight, *t.scale, t.weight->rank() - 2);
    status |= math::as_row(*t.bias);
    status |= math::add_row_product(*t.bias, *t.shift, *before);
    return status;
}
