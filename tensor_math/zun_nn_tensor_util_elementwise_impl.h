#ifndef ZUN_NN_TENSOR_UTIL_ELEMENTWISE_IMPL_H
#define ZUN_NN_TENSOR_UTIL_ELEMENTWISE_IMPL_H

// The element loops behind the elementwise operations of zun_nn_tensor_util,
// templated on the element function so that it is inlined into the loop: per
// element there is no allocation and no indirect call, only the accessor's
// address computation and the index steps.
//
// Every loop is driven by the output: it visits out's positions in row-major
// order, maps each into the operands by trailing-aligned broadcasting (a
// dimension of size 1 reads coordinate 0) and stops with 5 at the first
// position that cannot be mapped or addressed. Elements written before a stop
// stay written.

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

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

// out[p] = f(a[pa], b[pb]) for every position p of out.
template <typename T, typename F>
int binary_kernel(const zun_nn_tensor& a, const zun_nn_tensor& b, zun_nn_tensor& out, F f) {
    zun_nn_tensor_accessor<T> acc_a;
    zun_nn_tensor_accessor<T> acc_b;
    zun_nn_tensor_accessor<T> acc_out;
    int status = acc_a.set_tensor(&a) | acc_b.set_tensor(&b) | acc_out.set_tensor(&out);
    if (status != ZUN_NN_SUCCESS) {
        return status;
    }
    zun_nn_tensor_idx out_idx(out.shape());
    operand_position pos_a(a.shape(), out.shape());
    operand_position pos_b(b.shape(), out.shape());
    const uint32_t count = out.num_elements();
    for (uint32_t i = 0; i < count; ++i, ++out_idx) {
        status = pos_a.map(out_idx) | pos_b.map(out_idx);
        if (status != ZUN_NN_SUCCESS) {
            return status;
        }
        const T* pa = acc_a.ptr(pos_a.at(out_idx));
        const T* pb = acc_b.ptr(pos_b.at(out_idx));
        T* po = acc_out.ptr(out_idx);
        if (pa == nullptr || pb == nullptr || po == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        *po = f(*pa, *pb);
    }
    return ZUN_NN_SUCCESS;
}

// out[p] = f(a[pa], s) for every position p of out.
template <typename T, typename F>
int scalar_kernel(const zun_nn_tensor& a, T s, zun_nn_tensor& out, F f) {
    zun_nn_tensor_accessor<T> acc_a;
    zun_nn_tensor_accessor<T> acc_out;
    int status = acc_a.set_tensor(&a) | acc_out.set_tensor(&out);
    if (status != ZUN_NN_SUCCESS) {
        return status;
    }
    zun_nn_tensor_idx out_idx(out.shape());
    operand_position pos_a(a.shape(), out.shape());
    const uint32_t count = out.num_elements();
    for (uint32_t i = 0; i < count; ++i, ++out_idx) {
        ZUN_RETURN_IF_ERROR(pos_a.map(out_idx));
        const T* pa = acc_a.ptr(pos_a.at(out_idx));
        T* po = acc_out.ptr(out_idx);
        if (pa == nullptr || po == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        *po = f(*pa, s);
    }
    return ZUN_NN_SUCCESS;
}

// out[p] = f(in[pi]) for every position p of out.
template <typename T, typename F>
int unary_kernel(const zun_nn_tensor& in, zun_nn_tensor& out, F f) {
    zun_nn_tensor_accessor<T> acc_in;
    zun_nn_tensor_accessor<T> acc_out;
    int status = acc_in.set_tensor(&in) | acc_out.set_tensor(&out);
    if (status != ZUN_NN_SUCCESS) {
        return status;
    }
    zun_nn_tensor_idx out_idx(out.shape());
    operand_position pos_in(in.shape(), out.shape());
    const uint32_t count = out.num_elements();
    for (uint32_t i = 0; i < count; ++i, ++out_idx) {
        ZUN_RETURN_IF_ERROR(pos_in.map(out_idx));
        const T* pi = acc_in.ptr(pos_in.at(out_idx));
        T* po = acc_out.ptr(out_idx);
        if (pi == nullptr || po == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        *po = f(*pi);
    }
    return ZUN_NN_SUCCESS;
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
