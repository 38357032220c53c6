#ifndef ZUN_NN_TENSOR_UTIL_ELEMENTWISE_IMPL_H
#define ZUN_NN_TENSOR_UTIL_ELEMENTWISE_IMPL_H

// The element loops behind the elementwise operations of zun_nn_tensor_util,
// templated on the element function so that it is inlined into the loop: per
// element there is no allocation and no indirect call. Addresses come from the
// accessors, once per row of the output (see elementwise_walk).
//
// Every loop is driven by the output: it visits out's positions in row-major
// order, maps each into the operands by trailing-aligned broadcasting (a
// dimension of size 1 reads coordinate 0) and stops with 5 at the first
// position that cannot be mapped or addressed. Elements written before a stop
// stay written.

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "ir/zun_nn_tensor_accessor.h"
#include "ir/zun_nn_tensor_idx.h"

namespace zun_nn_elementwise {

// The common storage rule of the operations that prepare their output: a
// tensor that does not own a data block gets a fresh zero-filled one sized from
// its shape; a block it owns is kept as it is.
inline int ensure_own_storage(zun_nn_tensor& t) {
    if (t.data_ownership() && t.storage().data != nullptr) {
        return ZUN_NN_SUCCESS;
    }
    return t.alloc_storage();
}

// An operand whose shape equals the driving shape is read at the driving
// position itself; only a differing shape needs its own mapped index.
class operand_position {
public:
    operand_position(const zun_nn_tensor_shape& own, const zun_nn_tensor_shape& driving)
        : mSame(own == driving), mIndex(own) {}

    int map(const zun_nn_tensor_idx& driving) { return mSame ? ZUN_NN_SUCCESS : mIndex.map_to_src_idx(driving); }
    const zun_nn_tensor_idx& at(const zun_nn_tensor_idx& driving) const { return mSame ? driving : mIndex; }

private:
    bool mSame;
    zun_nn_tensor_idx mIndex;
};

// The walk shared by the kernels: out's positions in row-major order, each
// operand read at the position broadcasting maps it to, op(out_element,
// operand_elements) applied to each.
//
// A row (the positions along out's last dimension) is addressed through the
// accessors at its first and its last position; because only the last
// coordinate changes along a row, every operand's address moves by a fixed
// step between the two, and the elements in between are inside whenever both
// ends are. A row where a lookup fails is walked element by element, so the
// walk stops at exactly the element whose position cannot be mapped or
// addressed, with every earlier element written.
template <typename T, size_t N, typename Op>
int elementwise_walk(const std::array<const zun_nn_tensor*, N>& operands, zun_nn_tensor& out, Op op) {
    std::array<zun_nn_tensor_accessor<T>, N> acc;
    zun_nn_tensor_accessor<T> acc_out;
    int status = ZUN_NN_SUCCESS;
    for (size_t i = 0; i < N; ++i) {
        status |= acc[i].set_tensor(operands[i]);
    }
    status |= acc_out.set_tensor(&out);
    if (status != ZUN_NN_SUCCESS) {
        return status;
    }
    zun_nn_tensor_idx out_idx(out.shape());
    std::vector<operand_position> pos;
    pos.reserve(N);
    for (size_t i = 0; i < N; ++i) {
        pos.emplace_back(operands[i]->shape(), out.shape());
    }
    std::array<const T*, N> in{};
    T* o = nullptr;
    // The addresses at out_idx; 5 when a position cannot be mapped or looked up.
    auto lookup = [&](std::array<const T*, N>& in_at, T*& out_at) -> int {
        for (size_t i = 0; i < N; ++i) {
            ZUN_RETURN_IF_ERROR(pos[i].map(out_idx));
        }
        out_at = acc_out.ptr(out_idx);
        bool found = out_at != nullptr;
        for (size_t i = 0; i < N; ++i) {
            in_at[i] = acc[i].ptr(pos[i].at(out_idx));
            found = found && in_at[i] != nullptr;
        }
        return found ? ZUN_NN_SUCCESS : ZUN_NN_ERR_INVALID;
    };

    const uint32_t count = out.num_elements();
    const size_t rank = out.shape().size();
    const uint32_t row = rank == 0 ? 1u : static_cast<uint32_t>(out.shape()[rank - 1]);
    for (uint32_t done = 0; done < count;) {
        if (row > 1 && lookup(in, o) == ZUN_NN_SUCCESS) {
            std::array<const T*, N> in_last{};
            T* o_last = nullptr;
            out_idx.index()[rank - 1] = row - 1;
            if (lookup(in_last, o_last) == ZUN_NN_SUCCESS) {
                const std::ptrdiff_t span = row - 1;
                std::array<std::ptrdiff_t, N> step{};
                for (size_t i = 0; i < N; ++i) {
                    step[i] = (in_last[i] - in[i]) / span;
                }
                const std::ptrdiff_t out_step = (o_last - o) / span;
                // The addresses never step past the row's last element.
                for (uint32_t k = 1;; ++k) {
                    op(o, in);
                    if (k == row) {
                        break;
                    }
                    o += out_step;
                    for (size_t i = 0; i < N; ++i) {
                        in[i] += step[i];
                    }
                }
                ++out_idx;  // from the row's last position to the next row
                done += row;
                continue;
            }
            out_idx.index()[rank - 1] = 0;
        }
        // One element at a time, to the end of the row.
        const uint32_t row_end = done + row;
        for (; done < row_end && done < count; ++done, ++out_idx) {
            ZUN_RETURN_IF_ERROR(lookup(in, o));
            op(o, in);
        }
    }
    return ZUN_NN_SUCCESS;
}

// out[p] = f(a[pa], b[pb]) for every position p of out.
template <typename T, typename F>
int binary_kernel(const zun_nn_tensor& a, const zun_nn_tensor& b, zun_nn_tensor& out, F f) {
    return elementwise_walk<T, 2>({&a, &b}, out,
                                  [&f](T* o, const std::array<const T*, 2>& in) { *o = f(*in[0], *in[1]); });
}

// out[p] = f(a[pa], s) for every position p of out.
template <typename T, typename F>
int scalar_kernel(const zun_nn_tensor& a, T s, zun_nn_tensor& out, F f) {
    return elementwise_walk<T, 1>({&a}, out, [&f, s](T* o, const std::array<const T*, 1>& in) { *o = f(*in[0], s); });
}

// out[p] = f(in[pi]) for every position p of out.
template <typename T, typename F>
int unary_kernel(const zun_nn_tensor& in, zun_nn_tensor& out, F f) {
    return elementwise_walk<T, 1>({&in}, out, [&f](T* o, const std::array<const T*, 1>& x) { *o = f(*x[0]); });
}

// A double truncated toward zero into the integer type T. Values beyond T's
// range saturate to its nearest end and NaN gives 0, so no conversion is
// undefined.
template <typename T>
T saturate_trunc(double v) {
    static_assert(std::is_integral<T>::value, "integer targets only");
    if (std::isnan(v)) {
        return 0;
    }
    const double t = std::trunc(v);
    // 2^digits is the first value above the range; the minimum (0 or
    // -2^digits) is exact in double for every width.
    const double upper = std::ldexp(1.0, std::numeric_limits<T>::digits);
    const double lower = static_cast<double>(std::numeric_limits<T>::min());
    if (t >= upper) {
        return std::numeric_limits<T>::max();
    }
    if (t < lower) {
        return std::numeric_limits<T>::min();
    }
    return static_cast<T>(t);
}

// Two's-complement arithmetic that wraps modulo 2^width instead of
// overflowing: computed on 64-bit unsigned values, whose low bits are the
// result for every width.
template <typename T>
T wrap_mul(T a, T b) {
    return static_cast<T>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}
template <typename T>
T wrap_add(T a, T b) {
    return static_cast<T>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
template <typename T>
T wrap_sub(T a, T b) {
    return static_cast<T>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

// Quotient truncated toward zero. Division by zero gives 0, and the most
// negative value divided by -1 wraps to itself, like every other integer
// overflow here; neither traps.
template <typename T>
T safe_div(T a, T b) {
    if (b == 0) {
        return 0;
    }
    if (std::is_signed<T>::value && b == static_cast<T>(-1)) {
        return wrap_sub<T>(0, a);
    }
    return static_cast<T>(a / b);
}

}  // namespace zun_nn_elementwise

#endif
