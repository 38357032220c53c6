/*
 * Folds a batch norm into the weight and bias constants of a GEMM. The GEMM still applies alpha to
 * its product and beta to its bias, so the shift's contribution is divided by beta before it
 * enters the bias and, for a batch norm in front, multiplied by alpha too. transB decides which
 * weight dimension takes the scale.
 */
#include "transforms/generic/folding/zun_nn_graph_transform_merge_gemm_batchnorm.h"

#include "ir/nodes/properties/zun_nn_gemm_properties.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tensor_math/zun_nn_tensor_util.h"

zun_nn_graph_transform_merge_gemm_batchnorm::zun_nn_graph_transform_merge_gemm_batchnorm(zun_nn_factory& factory)
    : zun_nn_graph_transform_merge_batchnorm(factory) {}

int zun_nn_graph_transform_merge_gemm_batchnorm::fold(zun_nn_node& op, zun_nn_node& bn, bool bn_first) {
    operands t;
    ZUN_RETURN_IF_ERROR(get_operands(op, bn, bias_input(op), t));
    const auto* record = dynamic_cast<const zun_nn_gemm_properties*>(op.properties());
    if (record == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const int rows = t.weight->rank() - 2;
    const int columns = t.weight->rank() - 1;
    const bool transposed_b = record->transB();
    if (!bn_first) {
        // The division below writes onto its own input, so a copy keeps the batch norm's shift
        // intact.
        math::tensor_ptr part = math::copy(*t.shift);
        if (!part) {
            return ZUN_NN_ERR_FAILED;
        }
        int status = math::scale_along(*t.weight, *t.scale, transposed_b ? rows : columns);
        // The bias is scaled before the shift joins it, since s must not multiply t. With t = 6
        // and beta = 2 the bias then gains 3, which beta turns back into 6.
        status |= math::multiply_in_place(*t.bias, *t.scale);
        status |= zun_nn_tensor_util::divide(*part, record->beta(), *part);
        status |= math::add_in_place(*t.bias, *part);
        return status;
    }
    math::tensor_ptr before = math::copy(*t.weight);
    if (!before) {
        return ZUN_NN_ERR_FAILED;
    }
    int status = zun_nn_tensor_util::multiply(*before, record->alpha(), *before);
    status |= zun_nn_tensor_util::divide(*before, record->beta(), *before);
    status |= math::scale_along(*t.weight, *t.scale, transposed_b ? columns : rows);
    status |= math::as_row(*t.bias);
    math::tensor_ptr turned;
    // The row product needs one weight row per shift value, so a weight stored as [N, K] is turned
    // to [K, N].
    if (transposed_b) {
        status |= math::transposed(*before, turned);
    }
    const zun_nn_tensor* product_weight = transposed_b ? turned.get() : before.get();
    status |= product_weight != nullptr ? math::add_row_product(*t.bias, *t.shift, *product_weight)
                                        : static_cast<int>(ZUN_NN_ERR_FAILED);
    return status;
}
