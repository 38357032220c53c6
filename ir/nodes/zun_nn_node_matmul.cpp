#include "ir/nodes/zun_nn_node_matmul.h"

#include <algorithm>
#include <memory>

#include "ir/nodes/zun_nn_node_op_util.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tensor_math/zun_nn_tensor_util.h"

using op_util = zun_nn_node_op_util;
using tu = zun_nn_tensor_util;

namespace {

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
    int status = ZUN_NN_SUCCESS;
    if (ra == 1) {
        // A vector times B: B's second-to-last dimension is summed away.
        zun_nn_tensor_shape out;
        if (rb >= 2) {
            out.assign(sb.begin(), sb.end() - 2);
            out.push_back(sb.back());
        }
        y->shape() = out;
    } else if (rb == 1) {
        y->shape().assign(sa.begin(), sa.end() - 1);
    } else {
        const int m = get_dim(kOpPortA, 0);
        const int n = get_dim(kOpPortB, 1);
        // An extent the annotations cannot locate would otherwise be written as -1.
        if (m < 0 || n < 0) {
            return ZUN_NN_ERR_INVALID;
        }
        zun_nn_tensor_shape& out = y->shape();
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
        std::unique_ptr<zun_nn_tensor> product(y->clone(false));
        if (product == nullptr) {
            return ZUN_NN_ERR_FAILED;
        }
        ZUN_RETURN_IF_ERROR(tu::matmul(*a, *b, *product));
        ZUN_RETURN_IF_ERROR(tu::add(*product, *c, *y));
    }
    return op_util::finish_fold(*y, done);
}
