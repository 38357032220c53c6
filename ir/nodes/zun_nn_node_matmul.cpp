/*
 * Infers the shape of a batched matrix product with an optional bias and folds it when asked.
 * infer_shape waits until both operand shapes are known, lets check_operands refuse a mismatch
 * before Y is touched, and then takes one of three routes: vector A, vector B, or two operands of
 * rank 2 or more. Only the last route places M and N through the port annotations. forward leaves
 * the arithmetic to the tensor kernels.
 */
#include "ir/nodes/zun_nn_node_matmul.h"

#include <algorithm>
#include <memory>
#include <string>

#include "ir/nodes/zun_nn_node_op_util.h"
#include "ir/zun_nn_refusal.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tensor_math/zun_nn_tensor_util.h"

using op_util = zun_nn_node_op_util;
using tu = zun_nn_tensor_util;

namespace {

// Operator port 2 is the bias, which is why Y is 3.
constexpr int kOpPortA = 0;
constexpr int kOpPortB = 1;
constexpr int kOpPortY = 3;

}  // namespace

zun_nn_node_matmul::zun_nn_node_matmul() : zun_nn_node_weighted(MATMUL) {}

zun_nn_node_matmul::~zun_nn_node_matmul() = default;

int zun_nn_node_matmul::infer_shape(bool& changed) {
    changed = false;
    const zun_nn_tensor* a = nullptr;
    const zun_nn_tensor* b = nullptr;
    zun_nn_tensor* y = nullptr;
    ZUN_RETURN_IF_ERROR(op_util::require_output_inputs(*this, y, a, b));
    if (y->valid_shape()) {
        return ZUN_NN_SUCCESS;
    }
    if (!a->valid_shape() || !b->valid_shape()) {
        return ZUN_NN_ERR_NOT_READY;
    }
    const zun_nn_tensor_shape& sa = a->shape();
    const zun_nn_tensor_shape& sb = b->shape();
    const size_t ra = sa.size();
    const size_t rb = sb.size();
    if (ra == 0 || rb == 0) {
        return ZUN_NN_ERR_INVALID;
    }
    ZUN_RETURN_IF_ERROR(check_operands(*a, *b));
    int status = ZUN_NN_SUCCESS;
    if (ra == 1) {
        // A vector times B: B's second-to-last dimension is summed away.
        zun_nn_tensor_shape out;
        // [4] times [2, 4, 6] keeps the batch 2 and the columns 6, giving [2, 6]. Two vectors skip
        // this block and leave an empty shape, a scalar.
        if (rb >= 2) {
            out.assign(sb.begin(), sb.end() - 2);
            out.push_back(sb.back());
        }
        y->shape() = out;
    } else if (rb == 1) {
        // A vector B sums away the last dimension of A, so [2, 3, 4] times [4] gives [2, 3].
        y->shape().assign(sa.begin(), sa.end() - 1);
    } else {
        const int m = get_dim(kOpPortA, 0);
        const int n = get_dim(kOpPortB, 1);
        // An extent the annotations cannot locate would otherwise be written as -1.
        if (m < 0 || n < 0) {
            return ZUN_NN_ERR_INVALID;
        }
        zun_nn_tensor_shape& out = y->shape();
        // The batch part is two shorter than the larger rank, which leaves room for M and N. A =
        // [2, 1, 3, 4] and B = [5, 4, 6] have batches [2, 1] and [5], which broadcast to [2, 5],
        // and Y becomes [2, 5, 3, 6] with the default annotation.
        out.resize(std::max(ra, rb));
        // Batch extents that do not agree still give the larger one.
        const zun_nn_tensor_shape batch_a(sa.begin(), sa.end() - 2);
        const zun_nn_tensor_shape batch_b(sb.begin(), sb.end() - 2);
        zun_nn_tensor_shape batch;
        tu::broadcast_shape(batch_a, batch_b, batch);
        std::copy(batch.begin(), batch.end(), out.begin());
        status = set_dim(kOpPortY, 0, m) | set_dim(kOpPortY, 1, n);
    }
    y->valid_shape() = true;
    changed = true;
    return status;
}

int zun_nn_node_matmul::check_operands(const zun_nn_tensor& a, const zun_nn_tensor& b) const {
    const zun_nn_tensor_shape& sa = a.shape();
    const zun_nn_tensor_shape& sb = b.shape();
    // The extent A's rows run along and the one B's columns run down.
    const int k_a = sa.size() == 1 ? sa[0] : get_dim(kOpPortA, 1);
    const int k_b = sb.size() == 1 ? sb[0] : (sa.size() == 1 ? sb[sb.size() - 2] : get_dim(kOpPortB, 0));
    // An extent that cannot be located is negative and is not compared, so the refusal is raised
    // only for two known lengths that differ, such as 4 against 5.
    if (k_a >= 0 && k_b >= 0 && k_a != k_b) {
        return zun_nn_refusal::invalid(*this, "input " + zun_nn_refusal::named(a.name()) + " " + zun_nn_refusal::shape_text(sa) + " gives " +
                                                  std::to_string(k_a) + " input channels; " + zun_nn_refusal::named(b.name()) + " " +
                                                  zun_nn_refusal::shape_text(sb) + " reads " + std::to_string(k_b));
    }
    // A one-dimensional bias (the host's form) holds one value per column. The
    // zero bias the accelerator rewrites give a product has the output's
    // shape and is added element by element: it is not the host's to check.
    const zun_nn_tensor* bias = get_tensor(ZUN_NN_PORT_INPUT, 2);
    const int n = sb.size() == 1 ? 1 : get_dim(kOpPortB, 1);
    // With B = [4, 6] a one-dimensional bias must hold 6 values. The test waits for a known bias
    // shape and does not apply to a vector B, which has no column dimension.
    if (bias != nullptr && bias->valid_shape() && bias->rank() == 1 && sb.size() >= 2 && n >= 0 &&
        static_cast<int64_t>(bias->num_elements()) != n) {
        return zun_nn_refusal::invalid(*this, "bias " + bias->name() + " " +
                                                  zun_nn_refusal::shape_text(bias->shape()) +
                                                  " given; it holds one value per output channel (" +
                                                  std::to_string(n) + ")");
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_node_matmul::forward(bool& done) {
    done = false;
    const zun_nn_tensor* a = nullptr;
    const zun_nn_tensor* b = nullptr;
    zun_nn_tensor* y = nullptr;
    ZUN_RETURN_IF_ERROR(op_util::require_output_inputs(*this, y, a, b));
    const zun_nn_tensor* c = get_tensor(ZUN_NN_PORT_INPUT, 2);
    if (c == nullptr) {
        ZUN_RETURN_IF_ERROR(tu::matmul(*a, *b, *y));
    } else {
        // The product goes to a scratch tensor of its own, so that the addition reads a finished
        // product and writes Y separately.
        std::unique_ptr<zun_nn_tensor> product(y->clone(false));
        if (product == nullptr) {
            return ZUN_NN_ERR_FAILED;
        }
        ZUN_RETURN_IF_ERROR(tu::matmul(*a, *b, *product));
        ZUN_RETURN_IF_ERROR(tu::add(*product, *c, *y));
    }
    // Reached only when every kernel has succeeded; an earlier return leaves done false.
    return op_util::finish_fold(*y, done);
}
