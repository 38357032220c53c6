#include <cstddef>
#include <cstdint>
#include <vector>

#include "ir/zun_nn_status.h"
#include "lowering/ixo_nn_helper.h"

namespace {

// The compensation wraps like 32-bit two's-complement arithmetic; unsigned
// arithmetic gives exactly that without signed overflow.
using wrap32 = uint32_t;

template <typename T>
wrap32 widen(T value) {
    return static_cast<wrap32>(static_cast<int32_t>(value));
}

// sums[r] = the sum of element (r, 0 .. inner-1) of a matrix with `outer`
// rows whose element (r, k) lies at r x inner + k (by_row) or at
// r + outer x k. Both loops run over contiguous memory.
template <typename T>
std::vector<wrap32> line_sums(const T* m, size_t outer, size_t inner, bool by_row) {
    std::vector<wrap32> sums(outer, 0);
    if (by_row) {
        for (size_t r = 0; r < outer; ++r) {
            const T* line = m + r * inner;
            wrap32 sum = 0;
            for (size_t k = 0; k < inner; ++k) {
                sum += widen(line[k]);
            }
            sums[r] = sum;
        }
    } else {
        for (size_t k = 0; k < inner; ++k) {
            const T* line = m + k * outer;
            for (size_t r = 0; r < outer; ++r) {
                sums[r] += widen(line[r]);
            }
        }
    }
    return sums;
}

}  // namespace

template <typename TA, typename TB, typename TC>
int ixo_nn_helper::compensate_matmul_bias(int M, int N, int K, const TA* a, const TB* b, TC* c, bool transpose_a,
                                          bool transpose_b, bool transpose_c, int a_offset, int b_offset) {
    static_assert(sizeof(TC) == sizeof(int32_t), "the compensated array holds 32-bit integers");
    if ((a_offset == 0 && b_offset == 0) || M <= 0 || N <= 0) {
        return ZUN_NN_SUCCESS;
    }
    if (c == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const size_t rows = static_cast<size_t>(M);
    const size_t columns = static_cast<size_t>(N);
    const size_t depth = K > 0 ? static_cast<size_t>(K) : 0;
    const wrap32 oa = static_cast<wrap32>(a_offset);
    const wrap32 ob = static_cast<wrap32>(b_offset);

    // Row i of A: b_offset x its sum; column j of B: a_offset x its sum. A
    // factor applied to a wrapped sum equals the wrapped sum of the products.
    std::vector<wrap32> row_terms(rows, 0);
    if (a != nullptr && ob != 0 && depth > 0) {
        row_terms = line_sums(a, rows, depth, !transpose_a);
        for (wrap32& term : row_terms) {
            term *= ob;
        }
    }
    std::vector<wrap32> column_terms(columns, 0);
    if (b != nullptr && oa != 0 && depth > 0) {
        column_terms = line_sums(b, columns, depth, transpose_b);
        for (wrap32& term : column_terms) {
            term *= oa;
        }
    }
    const wrap32 constant = static_cast<wrap32>(K) * oa * ob;

    // C(i, j) at i x N + j, or at i + M x j when stored transposed.
    const size_t outer = transpose_c ? columns : rows;
    const size_t inner = transpose_c ? rows : columns;
    const std::vector<wrap32>& outer_terms = transpose_c ? column_terms : row_terms;
    const std::vector<wrap32>& inner_terms = transpose_c ? row_terms : column_terms;
    for (size_t o = 0; o < outer; ++o) {
        TC* line = c + o * inner;
        const wrap32 line_term = outer_terms[o] + constant;
        for (size_t i = 0; i < inner; ++i) {
            line[i] = static_cast<TC>(static_cast<wrap32>(line[i]) + line_term + inner_terms[i]);
        }
    }
    return ZUN_NN_SUCCESS;
}

template int ixo_nn_helper::compensate_matmul_bias<signed char, signed char, int>(int, int, int, const signed char*,
                                                                                   const signed char*, int*, bool,
                                                                                   bool, bool, int, int);
template int ixo_nn_helper::compensate_matmul_bias<signed char, short, int>(int, int, int, const signed char*,
                                                                             const short*, int*, bool, bool, bool,
                                                                             int, int);
template int ixo_nn_helper::compensate_matmul_bias<short, signed char, int>(int, int, int, const short*,
                                                                             const signed char*, int*, bool, bool,
                                                                             bool, int, int);
template int ixo_nn_helper::compensate_matmul_bias<short, short, int>(int, int, int, const short*, const short*,
                                                                       int*, bool, bool, bool, int, int);
