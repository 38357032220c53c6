/*
 * Carries out the arithmetic for folding constants into a weight or bias. Updates end in
 * multiply_in_place or add_in_place, which check the broadcast before the kernel writes;
 * scale_along and add_row_product first reshape a private copy of their vector, so the caller's
 * operand keeps its shape.
 */
#include "transforms/generic/zun_nn_fold_tensor_math.h"

#include <vector>

#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tensor_math/zun_nn_tensor_util.h"

namespace {

using tensor_ptr = zun_nn_fold_tensor_math::tensor_ptr;

// An empty FLOAT32 tensor for a kernel to fill.
tensor_ptr scratch(const char* name) {
    zun_nn_factory* factory = zun_nn_factory::get();
    return tensor_ptr(factory != nullptr ? factory->create_tensor(name, ZUN_NN_FLOAT32, {}, zun_nn_quant()) : nullptr);
}

// The one-way stretch every in-place update needs: the result keeps a's
// shape and reads every element of b.
bool stretches_onto(const zun_nn_tensor& b, const zun_nn_tensor& a) {
    // For example, [8] stretches onto [4, 8], but [4, 8] does not stretch onto [1, 8], as the
    // result would outgrow a.
    return zun_nn_tensor_util::can_broadcast_shape(b.shape(), a.shape(), false);
}

}  // namespace

tensor_ptr zun_nn_fold_tensor_math::copy(const zun_nn_tensor& tensor) {
    tensor_ptr result(tensor.clone(false));
    if (result) {
        // Set explicitly, so the copy has the source's valid shape whatever clone does with it.
        result->valid_shape() = tensor.valid_shape();
    }
    return result;
}

int zun_nn_fold_tensor_math::multiply_in_place(zun_nn_tensor& a, const zun_nn_tensor& b) {
    if (!stretches_onto(b, a)) {
        return ZUN_NN_ERR_INVALID;
    }
    return zun_nn_tensor_util::multiply(a, b, a);
}

int zun_nn_fold_tensor_math::add_in_place(zun_nn_tensor& a, const zun_nn_tensor& b) {
    if (!stretches_onto(b, a)) {
        return ZUN_NN_ERR_INVALID;
    }
    return zun_nn_tensor_util::add(a, b, a);
}

int zun_nn_fold_tensor_math::scale_along(zun_nn_tensor& a, const zun_nn_tensor& v, int dim) {
    if (v.rank() != 1 || dim < 0 || dim >= a.rank()) {
        return ZUN_NN_ERR_INVALID;
    }
    tensor_ptr shaped = copy(v);
    if (!shaped) {
        return ZUN_NN_ERR_FAILED;
    }
    // Trailing 1s put the vector's entries on dimension `dim` of a.
    std::vector<int> trailing;
    // For a of rank 4 and dim 1 the axes are 1 and 2, so v goes from [C] to [C, 1, 1] and lines up
    // with dimension 1. For the last dimension the list is empty.
    for (int axis = 1; axis < a.rank() - dim; ++axis) {
        trailing.push_back(axis);
    }
    ZUN_RETURN_IF_ERROR(zun_nn_tensor_util::unsqueeze(*shaped, trailing));
    return multiply_in_place(a, *shaped);
}

int zun_nn_fold_tensor_math::add_row_product(zun_nn_tensor& b, const zun_nn_tensor& v, const zun_nn_tensor& m) {
    if (v.rank() != 1) {
        return ZUN_NN_ERR_INVALID;
    }
    tensor_ptr row = copy(v);
    tensor_ptr product = scratch("product");
    if (!row || !product) {
        return ZUN_NN_ERR_FAILED;
    }
    ZUN_RETURN_IF_ERROR(as_row(*row));
    // [1, K] times [K, N] gives [1, N], which must then stretch onto b; if it does not, b stays
    // unchanged.
    ZUN_RETURN_IF_ERROR(zun_nn_tensor_util::matmul(*row, m, *product));
    return add_in_place(b, *product);
}

int zun_nn_fold_tensor_math::as_row(zun_nn_tensor& tensor) {
    return tensor.rank() == 1 ? zun_nn_tensor_util::unsqueeze(tensor, {0}) : ZUN_NN_SUCCESS;
}

int zun_nn_fold_tensor_math::transposed(const zun_nn_tensor& matrix, tensor_ptr& out) {
    out.reset();
    if (matrix.rank() != 2) {
        return ZUN_NN_ERR_INVALID;
    }
    tensor_ptr result = copy(matrix);
    if (!result) {
        return ZUN_NN_ERR_FAILED;
    }
    // The result starts as a copy of the matrix, so its shape must be swapped before permute fills
    // it: [2, 3] becomes [3, 2].
    result->shape() = {matrix.shape()[1], matrix.shape()[0]};
    result->storage().layout.order = {0, 1};
    ZUN_RETURN_IF_ERROR(zun_nn_tensor_util::permute(matrix, *result, {1, 0}));
    out = std::move(result);
    return ZUN_NN_SUCCESS;
}
