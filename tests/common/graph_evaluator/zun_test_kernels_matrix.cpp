#include "tests/common/graph_evaluator/zun_test_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ir/zun_nn_properties.h"
#include "ir/nodes/properties/zun_nn_gemm_properties.h"
#include "ir/zun_nn_helper.h"
#include "tests/common/graph_evaluator/zun_test_post_process.h"

// The kernels of the matrix products: fully connected, GEMM and MATMUL.

namespace zun_test::evaluation {

namespace {

// Element of the bias C added to Y (r, c). A fused GEMM's bias is one value
// per output feature whatever its shape (the accelerator's column [M, 1]):
// the columns of Y, or its rows where the weight is the constant first
// operand. Otherwise C is read by its own shape, so that [M, 1] adds per row
// and [1, N] or [N] per column; a bias whose shape does not broadcast (a
// fused node's channel list) per column.
size_t gemm_bias_index(const zun_test_node_context& e, const zun_nn_tensor* bias, size_t count, size_t r, size_t c,
                       size_t rows, size_t columns) {
    if (zun_nn_helper::is_super_op(e.node)) {
        const bool weight_first = e.in(0) != nullptr && e.in(0)->is_const();
        if (count == (weight_first ? rows : columns)) {
            return weight_first ? r : c;
        }
    }
    if (bias != nullptr && bias->rank() >= 1 && bias->rank() <= 2) {
        const size_t at = broadcast_index(bias->shape(), {r, c});
        if (at < count) {
            return at;
        }
    }
    return c % count;
}

// Row and column dimensions of a matrix product operand: the node's
// annotation of op port `port` where it has one, else the last two; -1 for
// a missing one (a vector operand).
std::pair<int, int> matrix_dims(const zun_nn_node& node, int port, int rank) {
    if (rank == 1) {
        return port == 0 ? std::pair<int, int>{-1, 0} : std::pair<int, int>{0, -1};
    }
    const int row = node.get_dim_index(port, 0), col = node.get_dim_index(port, 1);
    if (row >= 0 && col >= 0 && row < rank && col < rank && row != col) {
        return {row, col};
    }
    return {rank - 2, rank - 1};
}

}  // namespace

// GEMM (plain and fused): Y = A x B + C, the operands addressed through the
// node's annotations (which follow its transposition flags); fully
// connected: Y = X x W^T + b with X flattened to rows and W [outputs,
// inputs].
std::string eval_gemm(const zun_test_node_context& e) {
    const zun_nn_tensor* a = e.in(0);
    const zun_nn_tensor* bt = e.in(1);
    const zun_nn_tensor* bias = zun_nn_helper::is_super_op(e.node) ? zun_nn_helper::get_bias_tensor(e.node) : e.in(2);
    const zun_nn_tensor* output = zun_nn_helper::get_output_tensor(e.node);
    const values* x = e.value_of(a);
    const values* w0 = e.value_of(bt);
    const values* b0 = e.value_of(bias);
    if (x == nullptr || w0 == nullptr || output == nullptr || (bias != nullptr && b0 == nullptr)) {
        return "matrix product without operands or output";
    }
    values w = *w0;
    values b = accumulator_bias(bias, b0, a, bt);
    post_process post;
    std::string failure = read_post_process(e.node, e.value_of(zun_nn_helper::get_pp_tensor(e.node)), &w, &b, post);
    if (!failure.empty()) {
        return failure;
    }
    const bool fc = e.node.op_type() == FULLY_CONNECTED;
    size_t m = 0, k = 0, n = 0;
    size_t a_row = 0, a_col = 0, b_row = 0, b_col = 0;  // strides of A (m, k) and B (k, n)
    if (fc || a->rank() != 2 || bt->rank() != 2) {
        n = static_cast<size_t>(bt->shape()[0]);
        k = bt->num_elements() / std::max<size_t>(n, 1);
        m = x->size() / std::max<size_t>(k, 1);
        a_row = k, a_col = 1, b_row = 1, b_col = k;
    } else {
        const int am = e.node.get_dim_index(0, 0), ak = e.node.get_dim_index(0, 1);
        const int bk = e.node.get_dim_index(1, 0), bn = e.node.get_dim_index(1, 1);
        if (am < 0 || ak < 0 || bk < 0 || bn < 0 || am > 1 || ak > 1 || bk > 1 || bn > 1) {
            return "matrix product operand not addressable as rows and columns";
        }
        m = static_cast<size_t>(a->shape()[static_cast<size_t>(am)]);
        k = static_cast<size_t>(a->shape()[static_cast<size_t>(ak)]);
        n = static_cast<size_t>(bt->shape()[static_cast<size_t>(bn)]);
        a_row = am == 0 ? k : 1, a_col = am == 0 ? 1 : m;
        b_row = bk == 0 ? n : 1, b_col = bk == 0 ? 1 : k;
    }
    if (m * k != x->size() || k * n != w.size() || m * n != output->num_elements()) {
        return "matrix product shapes do not fit";
    }
    double alpha = 1.0, beta = 1.0;
    if (const auto* record = dynamic_cast<const zun_nn_gemm_properties*>(e.node.properties())) {
        alpha = static_cast<double>(record->alpha());
        beta = static_cast<double>(record->beta());
    }
    values result(m * n, 0.0);
    for (size_t r = 0; r < m; ++r) {
        for (size_t c = 0; c < n; ++c) {
            double sum = 0.0;
            for (size_t i = 0; i < k; ++i) {
                sum += (*x)[r * a_row + i * a_col] * w[i * b_row + c * b_col];
            }
            sum = alpha * sum + (b.empty() ? 0.0 : beta * b[gemm_bias_index(e, bias, b.size(), r, c, m, n)]);
            result[r * n + c] = post.apply(c, sum);
        }
    }
    return e.store(0, std::move(result));
}

// Matrix product over the last two dimensions (numpy's matmul): leading
// dimensions broadcast, a vector operand is a row (A) or a column (B); the
// optional third input is added by its shape.
std::string eval_matmul(const zun_test_node_context& e) {
    const zun_nn_tensor* a = e.in(0);
    const zun_nn_tensor* b = e.in(1);
    const zun_nn_tensor* bias = e.node.port_count(ZUN_NN_PORT_INPUT) > 2 ? e.in(2) : nullptr;
    const zun_nn_tensor* output = e.out(0);
    const values* x = e.value_of(a);
    const values* w = e.value_of(b);
    const values* read_bias = e.value_of(bias);
    if (x == nullptr || w == nullptr || output == nullptr || (bias != nullptr && read_bias == nullptr) ||
        a->rank() < 1 || b->rank() < 1) {
        return "matrix product without operands or output";
    }
    const values host_bias = accumulator_bias(bias, read_bias, a, b);
    const values* c = bias != nullptr ? &host_bias : nullptr;
    const auto [ar, ac] = matrix_dims(e.node, 0, a->rank());
    const auto [br, bc] = matrix_dims(e.node, 1, b->rank());
    const size_t k = static_cast<size_t>(a->shape()[static_cast<size_t>(ac)]);
    if (k != static_cast<size_t>(b->shape()[static_cast<size_t>(br)])) {
        return "matrix product inner extents differ";
    }
    // The output's row and column: dropped for a vector operand.
    const int orank = output->rank();
    const int yr = ar < 0 ? -1 : (bc < 0 ? orank - 1 : orank - 2);
    const int yc = bc < 0 ? -1 : orank - 1;
    const std::vector<size_t> as = row_major_strides(a->shape()), bs = row_major_strides(b->shape());
    // Flat offset of an operand's batch position: its leading dimensions
    // right-aligned under the output's, extent 1 broadcasting.
    auto batch_offset = [&](const zun_nn_tensor& t, const std::vector<size_t>& strides, int row, int col,
                            const std::vector<size_t>& out_batch) {
        std::vector<size_t> dims;
        for (int d = 0; d < t.rank(); ++d) {
            if (d != row && d != col) dims.push_back(static_cast<size_t>(d));
        }
        size_t flat = 0;
        const size_t shift = out_batch.size() - std::min(out_batch.size(), dims.size());
        for (size_t j = 0; j < dims.size() && j + shift < out_batch.size(); ++j) {
            if (t.shape()[dims[j]] != 1) flat += out_batch[j + shift] * strides[dims[j]];
        }
        return flat;
    };
    const zun_nn_tensor_shape& shape = output->shape();
    values y(output->num_elements());
    std::vector<size_t> pos(shape.size(), 0);
    for (size_t flat = 0; flat < y.size(); ++flat) {
        std::vector<size_t> batch;
        for (int d = 0; d < orank; ++d) {
            if (d != yr && d != yc) batch.push_back(pos[static_cast<size_t>(d)]);
        }
        const size_t r = yr < 0 ? 0 : pos[static_cast<size_t>(yr)];
        const size_t col = yc < 0 ? 0 : pos[static_cast<size_t>(yc)];
        const size_t a0 = batch_offset(*a, as, ar, ac, batch) + (ar < 0 ? 0 : r * as[static_cast<size_t>(ar)]);
        const size_t b0 = batch_offset(*b, bs, br, bc, batch) + (bc < 0 ? 0 : col * bs[static_cast<size_t>(bc)]);
        double sum = 0.0;
        for (size_t i = 0; i < k; ++i) {
            const size_t ai = a0 + i * as[static_cast<size_t>(ac)], bi = b0 + i * bs[static_cast<size_t>(br)];
            if (ai >= x->size() || bi >= w->size()) {
                return "matrix product operand smaller than its shape";
            }
            sum += (*x)[ai] * (*w)[bi];
        }
        if (c != nullptr && !c->empty()) {
            sum += (*c)[std::min(broadcast_index(bias->shape(), pos), c->size() - 1)];
        }
        y[flat] = sum;
        for (size_t d = shape.size(); d-- > 0;) {
            if (++pos[d] < static_cast<size_t>(shape[d])) break;
            pos[d] = 0;
        }
    }
    return e.store(0, std::move(y));
}

}  // namespace zun_test::evaluation
