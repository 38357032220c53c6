// Matrix-product checks of vorn_offload_v4.

#include <algorithm>
#include <set>
#include <vector>

#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/ixo_nn_helper.h"
#include "lowering/limits/vorn_limits.h"
#include "lowering/offload/vorn_offload_v4.h"
#include "lowering/offload/vorn_offload_window.h"
#include "lowering/offload/zun_nn_graph_transform_ixo_gemm_offload_utils.h"

namespace {

using W = vorn_offload_window;

// Widened to 64 bits because the split checks multiply the result by 8 to get bits.
int64_t tcm_bytes(const vorn_limits& limits, vorn_limits::tcm_type type) {
    return static_cast<int64_t>(limits.get_tcm_size(type));
}

// Returns false in every case, so that gemm_actv_split can log and refuse in one expression. The
// values are narrowed to int to match the %d conversions.
bool log_actv_split(int64_t n_split, int64_t n_factor) {
    zun_nn_logging::info("gemm split actv: n_max_split %d should be at least n_factor %d", W::to_int(n_split),
                         W::to_int(n_factor));
    return false;
}

bool log_wgt_split(int64_t m_split, int64_t m_factor) {
    zun_nn_logging::info("gemm split wgt: m_max_split %d should be at least m_factor %d", W::to_int(m_split),
                         W::to_int(m_factor));
    return false;
}

}  // namespace

// Data types and activations are settled before any size is read; the sizes then go to
// gemm_offloadable, which gives the final answer. A refusal for type or size is still a success
// status with offloadable false.
int vorn_offload_v4::check_gemm(const zun_nn_node& node, bool& offloadable) const {
    offloadable = false;
    ZUN_RETURN_IF_ERROR(require_limits());
    zun_nn_tensor* input = nullptr;
    zun_nn_tensor* weight = nullptr;
    zun_nn_tensor* bias = nullptr;
    zun_nn_tensor* output = nullptr;
    ZUN_RETURN_IF_ERROR(
        zun_nn_graph_transform_ixo_gemm_offload_utils::get_gemm_tensors(node, input, weight, bias, output));
    std::set<std::vector<zun_nn_data_type>> pairs;
    ZUN_RETURN_IF_ERROR(ixo_nn_helper::get_supported_dt_combo(FUSED_GEMM, pairs));
    // The key is (weight, input), the reverse of the order in which get_gemm_tensors hands the
    // tensors over.
    if (pairs.count({weight->get_data_type(), input->get_data_type()}) == 0) {
        zun_nn_logging::info("Input/weight datatype to %s not supported.", node.name());
        return ZUN_NN_SUCCESS;
    }
    const int status = check_non_linear_activations(node, offloadable);
    if (status != ZUN_NN_SUCCESS || !offloadable) {
        return status;
    }
    // The activation check left offloadable true; without the reset, a failure of get_gemm_info
    // would return its error with the flag still set.
    offloadable = false;
    int M = 0;
    int K = 0;
    int N = 0;
    int in_bits = 0;
    int w_bits = 0;
    int out_bits = 0;
    ZUN_RETURN_IF_ERROR(get_gemm_info(node, M, K, N, in_bits, w_bits, out_bits));
    offloadable = gemm_offloadable(M, K, N, in_bits, w_bits, out_bits, ixo_nn_helper::get_output_transposed(node));
    return ZUN_NN_SUCCESS;
}

// Only the shape rules particular to a matmul are tested here. Types, activations and sizes are
// left to check_gemm, which also makes the require_limits call.
int vorn_offload_v4::check_matmul(const zun_nn_node& node, bool& offloadable) const {
    offloadable = false;
    const zun_nn_tensor* a = node.get_tensor(ZUN_NN_PORT_INPUT, 0);
    const zun_nn_tensor* b = node.get_tensor(ZUN_NN_PORT_INPUT, 1);
    if (a == nullptr || b == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    if (a->rank() <= 2 && b->rank() <= 2) {
        return check_gemm(node, offloadable);
    }
    // At least one rank is 3 or more at this point, so equal ranks mean that both are. The
    // comparison below depends on it, as it steps back two dimensions from the end of A's shape
    // and reads as many leading dimensions from B.
    if (a->rank() != b->rank() || a->is_const() || b->is_const()) {
        return refuse(
            "matmul_offload v4: cannot offload. inputs with rank 3 or more must both be dynamic, and not require "
            "broadcasting\n");
    }
    // The last two dimensions are left out, being those of the product itself. Shapes (2,4,8,16)
    // and (2,4,16,32) agree on (2,4) and pass; a leading 1 against a 2 is refused.
    if (!std::equal(a->shape().begin(), a->shape().end() - 2, b->shape().begin())) {
        return refuse("matmul_offload v4: cannot offload. no broadcasting support for 3+d tensors\n");
    }
    return check_gemm(node, offloadable);
}

// Tests run from the fixed limits on M and K, through the alignment of an output row, to the fit
// in memory, where a product that does not fit whole may still pass if it can be sliced along N, M
// or both. The recurrent checks use this method as well, with sizes of their own.
bool vorn_offload_v4::gemm_offloadable(int M, int K, int N, int in_bits, int w_bits, int out_bits,
                                       bool transposed) const {
    if (mLimits == nullptr) {
        return false;
    }
    const vorn_limits& limits = *mLimits;
    // A single column (N of 1) takes the matrix-vector limit, chosen by weight width; otherwise
    // the limit follows the input width.
    const int64_t k_limit = N == 1 ? limits.get_gemv_k_max(w_bits) : limits.get_gemm_k_max(in_bits);
    // Both factors serve as divisors in the condition below, where the test for a value under 1
    // has to stay ahead of its remainder.
    const int64_t m_factor = limits.get_gemm_m_factor(w_bits);
    const int64_t k_factor = limits.get_gemm_k_factor(w_bits);
    // M is not bounded above here: a large M is split.
    if (M < limits.get_gemm_m_min(w_bits) || m_factor < 1 || M % m_factor != 0 || K > k_limit ||
        K < limits.get_gemm_k_min(w_bits) || k_factor < 1 || K % k_factor != 0) {
        refuse("gemm offload : cannot offload. M or K dimension check failed.\n");
        return false;
    }
    const int64_t ra = limits.get_vorn_mem_row_alignment();
    // An output row runs along M, or along N when transposed. With an alignment of 16, a row of 24
    // samples at 32 bits is 96 bytes and passes, while 20 samples at 8 bits are 20 bytes and fail.
    const int64_t row_bytes = W::mul(transposed ? N : M, out_bits) / 8;
    if (ra < 1 || row_bytes % ra != 0) {
        refuse("gemm offload : cannot offload. output row bytes not aligned to 16B.\n");
        return false;
    }
    const int64_t m_max = limits.get_gemm_m_max(w_bits);
    // For K = 256, 8-bit inputs and N = 36 the activations take 256 x 8 x 36 / 8 = 9216 bytes,
    // which is held against the input TCM.
    if (N <= limits.get_gemm_n_max() && W::mul(K, in_bits, N) / 8 <= tcm_bytes(limits, vorn_limits::TCM_INPUT)) {
        // Every activation stays in the input TCM; the weights' size is not
        // tested then.
        if (M <= m_max) {
            return true;
        }
    } else {
        if (!gemm_actv_split(M, K, N, in_bits, w_bits, out_bits, transposed)) {
            refuse("gemm offload : cannot offload. activation split check failed.\n");
            return false;
        }
        // With sliced activations, the weights stay whole only if they meet both the M limit and
        // the size of the weight TCM; otherwise they have to pass the weight split too.
        if (M <= m_max && W::mul(K, w_bits, M) / 8 <= tcm_bytes(limits, vorn_limits::TCM_WEIGHT)) {
            return true;
        }
    }
    if (!gemm_wgt_split(M, K, N, in_bits, w_bits, out_bits, transposed)) {
        refuse("gemm offload : cannot offload. weight split check failed.\n");
        return false;
    }
    return true;
}

// Finds the largest slice of M whose weights fit the weight TCM, then requires it to reach the
// smallest slice allowed. With 4096 bytes, K = 64 and 8-bit weights, one unit of M takes 512 bits,
// so 64 units fit.
bool vorn_offload_v4::gemm_wgt_split(int M, int K, int, int, int w_bits, int out_bits, bool transposed) const {
    if (mLimits == nullptr) {
        return false;
    }
    const vorn_limits& limits = *mLimits;
    const int64_t m_max = limits.get_gemm_m_max(w_bits);
    int64_t m_factor = limits.get_gemm_m_factor(w_bits);
    const int64_t row_bits = W::mul(K, w_bits);
    // The row size is a divisor below, and a factor under 1 would let an empty slice pass.
    if (row_bits < 1 || m_factor < 1) {
        return log_wgt_split(0, m_factor);
    }
    int64_t m_split = std::min(8 * tcm_bytes(limits, vorn_limits::TCM_WEIGHT) / row_bits, std::min<int64_t>(m_max, M));
    // A slice that covers all of M needs no row rule here, as gemm_offloadable has already tested
    // the full output row.
    if (m_split < M) {
        // Slices of a row-major output must fill whole rows of the memory.
        if (!transposed) {
            if (out_bits < 1) {
                return log_wgt_split(m_split, m_factor);
            }
            // With a 16-byte alignment a slice needs at least 128 / 8 = 16 samples at 8 bits, or
            // 128 / 32 = 4 at 32 bits; the larger of this and the weight factor applies.
            m_factor = std::max<int64_t>(m_factor, 8 * static_cast<int64_t>(limits.get_vorn_mem_row_alignment()) /
                                                       out_bits);
        }
        // When the TCM holds less than the smallest slice, its bound is dropped and only M and its
        // maximum still count.
        if (m_split < m_factor) {
            m_split = std::min<int64_t>(m_max, M);
        }
    }
    return m_split >= m_factor ? true : log_wgt_split(m_split, m_factor);
}

bool vorn_offload_v4::gemm_actv_split(int, int K, int N, int in_bits, int, int out_bits, bool transposed) const {
    if (mLimits == nullptr) {
        return false;
    }
    const vorn_limits& limits = *mLimits;
    const int64_t row_bits = W::mul(K, in_bits);
    const int64_t ra = limits.get_vorn_mem_row_alignment();
    // A transposed output is written N-major: a slice must fill whole rows.
    const int64_t n_factor = !transposed ? 1 : out_bits >= 1 ? 8 * ra / out_bits : 0;
    // A factor of 0 comes from a transposed output whose width is below 1 bit or wider than a
    // whole memory row; a row size of 0 would be a divisor below.
    if (row_bits < 1 || n_factor < 1) {
        return log_actv_split(0, n_factor);
    }
    // With a 4096-byte input TCM, K = 256 and 8-bit inputs, 32768 / 2048 = 16 columns fit, before
    // N and its maximum are applied.
    const int64_t n_split = std::min({8 * tcm_bytes(limits, vorn_limits::TCM_INPUT) / row_bits, static_cast<int64_t>(N),
                                      static_cast<int64_t>(limits.get_gemm_n_max())});
    // If all of N fits there is no slicing and the factor does not matter. For a transposed 8-bit
    // output and an alignment of 16 the factor is 16, so a slice of 16 passes and one of 8 is
    // refused.
    return n_split >= N || n_split >= n_factor ? true : log_actv_split(n_split, n_factor);
}
