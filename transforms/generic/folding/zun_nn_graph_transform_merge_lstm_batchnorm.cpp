/*
 * Folds a batch norm in front of an LSTM into its input weight and input bias, so that the scaled
 * and shifted features need no separate step.
 */
#include "transforms/generic/folding/zun_nn_graph_transform_merge_lstm_batchnorm.h"

#include "ir/zun_nn_node.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tensor_math/zun_nn_tensor_util.h"

zun_nn_graph_transform_merge_lstm_batchnorm::zun_nn_graph_transform_merge_lstm_batchnorm(zun_nn_factory& factory)
    : zun_nn_graph_transform_merge_batchnorm(factory) {}

int zun_nn_graph_transform_merge_lstm_batchnorm::fold(zun_nn_node& op, zun_nn_node& bn, bool bn_first) {
    if (!bn_first) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    operands t;
    ZUN_RETURN_IF_ERROR(get_operands(op, bn, bias_input(op), t));
    math::tensor_ptr before = math::copy(*t.weight);
    if (!before) {
        return ZUN_NN_ERR_FAILED;
    }
    // Only the copy loses its leading dimension; the LSTM's own weight keeps its rank of 3.
    int status = zun_nn_tensor_util::squeeze(*before, {0});
    status |= math::scale_along(*t.weight, *t.scale, t.weight->rank() - 1);
    math::tensor_ptr turned;
    // Turned to [features, gates x hidden], the copy gives one sum over the features per bias
    // value.
    status |= math::transposed(*before, turned);
    status |= turned ? math::add_row_product(*t.bias, *t.shift, *turned) : static_cast<int>(ZUN_NN_ERR_FAILED);
    return status;
}
