/*
 * Works out the shape and the constant value of alpha * A * B + beta * C. get_dim_index finds
 * where a logical row or column lies in an operand and applies the transposition flags of the
 * property record, get_dim turns that place into an extent, and infer_shape builds Y from those
 * extents. forward computes the values through scratch tensors without this mapping, so it accepts
 * untransposed operands only. Both paths need the record that init attaches.
 */
#include "ir/nodes/zun_nn_node_gemm.h"

#include <cstring>
#include <memory>

#include "ir/nodes/properties/zun_nn_gemm_properties.h"
#include "ir/nodes/zun_nn_node_op_util.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_shape_annotation.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tensor_math/zun_nn_tensor_util.h"

using op_util = zun_nn_node_op_util;
using tu = zun_nn_tensor_util;

namespace {

constexpr int kOpPortA = 0;
constexpr int kOpPortB = 1;
constexpr int kOpPortC = 2;
constexpr int kOpPortY = 3;

using tensor_owner = std::unique_ptr<zun_nn_tensor>;

// The logical matrix dimension of a transposed operand: rows and columns
// trade places.
int transposed_index(int logical_dim, int index) {
    // The swap assumes that the matrix lies in tensor dimensions 0 and 1. With transA and A stored
    // as [5, 3], logical dimension 0 moves from index 0 to 1 and reads M = 3, and logical
    // dimension 1 moves from 1 to 0 and reads K = 5.
    switch (logical_dim) {
        case 0:
            return index == 0 ? 1 : 0;
        case 1:
            return index == 1 ? 0 : 1;
        default:
            return index;
    }
}

// Copies the bytes of `from` into `to`'s block, which must be exactly as large.
int copy_data(const zun_nn_tensor& from, zun_nn_tensor& to) {
    const zun_nn_tensor_storage& src = from.storage();
    zun_nn_tensor_storage& dst = to.storage();
    // The copy length comes from the source alone, so the sizes must match first. A null block is
    // refused even when both sizes are 0.
    if (src.data == nullptr || dst.data == nullptr || src.byte_size != dst.byte_size) {
        return ZUN_NN_ERR_SIZE;
    }
    if (src.byte_size != 0) {
        std::memcpy(dst.data + dst.byte_offset, src.data + src.byte_offset, src.byte_size);
    }
    return ZUN_NN_SUCCESS;
}

}  // namespace

zun_nn_node_gemm::zun_nn_node_gemm() : zun_nn_node_weighted(GEMM) {}

zun_nn_node_gemm::~zun_nn_node_gemm() = default;

int zun_nn_node_gemm::init() {
    ZUN_RETURN_IF_ERROR(zun_nn_node_weighted::init());
    return attach_default_record<zun_nn_gemm_properties>();
}

int zun_nn_node_gemm::get_dim_index(int op_port, int logical_dim) const {
    const int index = zun_nn_node_base::get_dim_index(op_port, logical_dim);
    // A failed lookup has to leave here, because the swap below would turn -1 into the
    // valid-looking index 0 or 1.
    if (index < 0) {
        return -1;
    }
    const auto* record = op_util::record_of<zun_nn_gemm_properties>(*this);
    if (record == nullptr) {
        return -1;
    }
    if ((op_port == kOpPortA && record->transA()) || (op_port == kOpPortB && record->transB())) {
        return transposed_index(logical_dim, index);
    }
    return index;
}

int zun_nn_node_gemm::get_dim(int op_port, int logical_dim) const {
    if (op_port < 0) {
        return -1;
    }
    const zun_nn_tensor* tensor = get_op_tensor(static_cast<unsigned>(op_port));
    if (tensor == nullptr) {
        return -1;
    }
    // C and Y use the plain lookup directly, so their dimensions can be located without a GEMM
    // record.
    const int index = op_port <= kOpPortB ? get_dim_index(op_port, logical_dim)
                                          : zun_nn_node_base::get_dim_index(op_port, logical_dim);
    if (index < 0 || index >= tensor->rank()) {
        return -1;
    }
    return tensor->shape()[index];
}

int zun_nn_node_gemm::infer_shape(bool& changed) {
    changed = false;
    const zun_nn_tensor* a = nullptr;
    const zun_nn_tensor* b = nullptr;
    zun_nn_tensor* y = nullptr;
    ZUN_RETURN_IF_ERROR(op_util::require_output_inputs(*this, y, a, b));
    const zun_nn_tensor* c = get_tensor(ZUN_NN_PORT_INPUT, 2);
    // A matrix bias is read row by column whatever its producer annotated.
    if (c != nullptr && c->rank() == 2) {
        zun_nn_shape_annotation matrix;
        matrix.set_default(2);
        if (get_shape_annotation(kOpPortC) != matrix) {
            set_shape_annotation(kOpPortC, matrix);
        }
    }
    if (y->valid_shape()) {
        return ZUN_NN_SUCCESS;
    }
    if (!a->valid_shape() || !b->valid_shape()) {
        return ZUN_NN_ERR_NOT_READY;
    }
    const int m = get_dim(kOpPortA, 0);
    const int k = get_dim(kOpPortA, 1);
    // Two extents that cannot be located are both -1 and compare equal here; the sign test below
    // catches them. A = [2, 3] and B = [3, 4] agree on K = 3 and give Y = [2, 4].
    if (get_dim(kOpPortB, 0) != k) {
        return ZUN_NN_ERR_INVALID;
    }
    const int n = get_dim(kOpPortB, 1);
    // An extent the annotations cannot locate would otherwise be written as -1.
    if (m < 0 || k < 0 || n < 0) {
        return ZUN_NN_ERR_INVALID;
    }
    y->shape().resize(2, 0);
    // The bitwise or evaluates both calls, so N is still written when M cannot be placed.
    const int status = set_dim(kOpPortY, 0, m) | set_dim(kOpPortY, 1, n);
    y->valid_shape() = true;
    changed = true;
    return status;
}

int zun_nn_node_gemm::forward(bool& done) {
    done = false;
    const zun_nn_tensor* a = nullptr;
    const zun_nn_tensor* b = nullptr;
    zun_nn_tensor* y = nullptr;
    const zun_nn_gemm_properties* record = nullptr;
    ZUN_RETURN_IF_ERROR(op_util::require_record(*this, record));
    ZUN_RETURN_IF_ERROR(op_util::require_output_inputs(*this, y, a, b));
    const zun_nn_tensor* c = get_tensor(ZUN_NN_PORT_INPUT, 2);
    // The matrix product below receives only the tensors, not the flags, so a transposed operand
    // would be multiplied as if it were stored plainly.
    if (record->transA() || record->transB()) {
        zun_nn_logging::error("%s : transA and transB have not yet been implemented!", "forward");
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    tensor_owner product(y->clone(false));
    tensor_owner scaled(y->clone(false));
    if (product == nullptr || scaled == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    ZUN_RETURN_IF_ERROR(tu::matmul(*a, *b, *product));
    ZUN_RETURN_IF_ERROR(tu::multiply(*product, record->alpha(), *scaled));
    if (c != nullptr) {
        // The unscaled product is finished with, and releasing it before the addend is made keeps
        // at most two scratch tensors alive.
        product.reset();
        tensor_owner addend(c->clone(false));
        if (addend == nullptr) {
            return ZUN_NN_ERR_FAILED;
        }
        ZUN_RETURN_IF_ERROR(tu::multiply(*c, record->beta(), *addend));
        ZUN_RETURN_IF_ERROR(tu::add(*scaled, *addend, *y));
    } else {
        // Y needs its block, in the type of the scaled product, before copy_data can compare the
        // sizes.
        ZUN_RETURN_IF_ERROR(op_util::alloc_output(*y, scaled->get_data_type()));
        ZUN_RETURN_IF_ERROR(copy_data(*scaled, *y));
    }
    return op_util::finish_fold(*y, done);
}
