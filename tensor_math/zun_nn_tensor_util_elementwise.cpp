// Elementwise arithmetic and activations of zun_nn_tensor_util.

#include <array>
#include <cmath>
#include <limits>

#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_tensor.h"
#include "tensor_math/zun_nn_tensor_util.h"
#include "tensor_math/zun_nn_tensor_util_elementwise_impl.h"

using namespace zun_nn_elementwise;

// ---- element functions ----

template <typename T>
T zun_nn_tensor_util::mul_impl(T a, T b) {
    // The branch is settled at compile time, so the integer helper is not instantiated for float.
    // Integers avoid a plain product because signed overflow is undefined in C++; with wrapping,
    // signed char 100 * 2 = 200 is stored as 200 - 256 = -56.
    if constexpr (std::is_floating_point<T>::value) {
        return a * b;
    } else {
        return wrap_mul(a, b);
    }
}

template <typename T>
T zun_nn_tensor_util::add_impl(T a, T b) {
    if constexpr (std::is_floating_point<T>::value) {
        return a + b;
    } else {
        // Signed overflow of a plain + would be undefined; wrapped, the largest long plus 1
        // becomes the most negative long.
        return wrap_add(a, b);
    }
}

template <typename T>
T zun_nn_tensor_util::sub_impl(T a, T b) {
    if constexpr (std::is_floating_point<T>::value) {
        return a - b;
    } else {
        return wrap_sub(a, b);
    }
}

// A float quotient by zero is the IEEE one (an infinity in the sign of the
// operands, NaN for 0 / 0 or NaN / 0), given without dividing by zero.
template <typename T>
T zun_nn_tensor_util::div_impl(T a, T b) {
    if constexpr (std::is_floating_point<T>::value) {
        // A negative zero compares equal to 0 and takes the special path below; a NaN divisor
        // compares unequal, so the ordinary division handles it and gives NaN.
        if (b != 0) {
            return a / b;
        }
        // This has to come before the sign logic, which would otherwise turn 0 / 0 into an
        // infinity. An infinite a is not caught here and stays infinite.
        if (a == 0 || std::isnan(a)) {
            return std::numeric_limits<T>::quiet_NaN();
        }
        const T infinity = std::numeric_limits<T>::infinity();
        // signbit tells -0.0 from 0.0, which a comparison with 0 cannot: 1 / -0.0 gives minus
        // infinity, -2 / -0.0 plus infinity.
        return std::signbit(a) != std::signbit(b) ? -infinity : infinity;
    } else {
        // The raw operator is undefined for a zero divisor and for the most negative value divided
        // by -1, so integers go through the helper.
        return safe_div(a, b);
    }
}

// Both forms raise in double precision; floats are rounded back, integers
// truncated toward zero.
template <typename T>
T zun_nn_tensor_util::pow_impl(T a, T b) {
    // A double holds integers exactly only up to 2^53, so larger long operands are rounded before
    // the power is taken: 2^53 + 1 to the power 1 gives 2^53.
    const double r = std::pow(static_cast<double>(a), static_cast<double>(b));
    if constexpr (std::is_floating_point<T>::value) {
        return static_cast<T>(r);
    } else {
        // Truncation makes negative exponents collapse: 2 to the power -1 is 0.5 and is stored as
        // 0.
        return saturate_trunc<T>(r);
    }
}

// Floating types use the exponential of their own precision, integers the double one. For signed
// char, x = 1 gives 2.718 and stores 2, x = -1 gives 0.37 and stores 0, and x = 5 gives 148.4 and
// stores 127.
template <typename T>
T zun_nn_tensor_util::exp_impl(T x) {
    if constexpr (std::is_floating_point<T>::value) {
        return std::exp(x);
    } else {
        return saturate_trunc<T>(std::exp(static_cast<double>(x)));
    }
}

// A NaN fails the comparison and becomes 0, as does -0.0.
float zun_nn_tensor_util::relu_impl(float x) { return x > 0.0f ? x : 0.0f; }

// The exponential in single precision, the rest in double: exp(-x) may be
// infinite, which gives exactly 0.
float zun_nn_tensor_util::sigmoid_impl(float x) {
    // Single precision sets the cut-off: below about x = -88.7 this overflows to infinity and the
    // result is 0. At x = 0 it is 1, giving 1 / (1 + 1) = 0.5.
    const float e = std::exp(-x);
    return static_cast<float>(1.0 / (static_cast<double>(e) + 1.0));
}

// The std:: prefix is required: inside this class a bare tanh finds the tensor activation of the
// same name.
float zun_nn_tensor_util::tanh_impl(float x) { return std::tanh(x); }

// Inherits the cut-off of sigmoid_impl: for a finite x below about -88.7 the factor is 0 and the
// product is -0.0.
float zun_nn_tensor_util::swish_impl(float x) { return x * sigmoid_impl(x); }

// x * clamp(x + 3, 0, 6) / 6, multiplication first. The comparisons are
// "not below" and "not above", so a NaN x + 3 takes 6 and the product stays NaN.
float zun_nn_tensor_util::hswish_impl(float x) {
    // Worked values: x = 1 gives t = 4 and 4 / 6 = 0.667; x = 10 gives t = 6 and returns 10; x =
    // -5 gives t = -2, raised to 0, and returns -0.0.
    float t = x + 3.0f;
    if (!(t < 6.0f)) {
        t = 6.0f;
    }
    // The upper clamp has already replaced a NaN with 6, so this step sees ordinary numbers;
    // swapping the two would send a NaN to 0 first.
    if (!(t > 0.0f)) {
        t = 0.0f;
    }
    return (x * t) / 6.0f;
}

// Adds a negative part scaled by alpha to an unscaled positive part, at least one of them 0: with
// alpha 0.1, x = -2 gives -0.2 + 0 and x = 3 gives 0 + 3. The product is formed for positive x
// too, so alpha must be finite, since 0 times infinity is NaN. With a finite alpha, a NaN x fails
// both comparisons and gives 0.
float zun_nn_tensor_util::leakyrelu_impl(float x, float alpha) {
    return (x < 0.0f ? x : 0.0f) * alpha + (x > 0.0f ? x : 0.0f);
}

// No guard on the domain: 0 gives minus infinity and a negative x gives NaN. As with tanh, std::
// keeps the class's own log out of the lookup.
float zun_nn_tensor_util::log_impl(float x) { return std::log(x); }

// The template bodies live in this source file, so other sources can link only against the
// instances listed here. Calling an element function with a further type from elsewhere needs a
// line in this list.
template signed char zun_nn_tensor_util::mul_impl<signed char>(signed char, signed char);
template short zun_nn_tensor_util::mul_impl<short>(short, short);
template int zun_nn_tensor_util::mul_impl<int>(int, int);
template long zun_nn_tensor_util::mul_impl<long>(long, long);
template float zun_nn_tensor_util::mul_impl<float>(float, float);
template long zun_nn_tensor_util::add_impl<long>(long, long);
template float zun_nn_tensor_util::add_impl<float>(float, float);
template long zun_nn_tensor_util::sub_impl<long>(long, long);
template float zun_nn_tensor_util::sub_impl<float>(float, float);
template long zun_nn_tensor_util::div_impl<long>(long, long);
template float zun_nn_tensor_util::div_impl<float>(float, float);
template long zun_nn_tensor_util::pow_impl<long>(long, long);
template float zun_nn_tensor_util::pow_impl<float>(float, float);
template float zun_nn_tensor_util::exp_impl<float>(float);
template double zun_nn_tensor_util::exp_impl<double>(double);
template signed char zun_nn_tensor_util::exp_impl<signed char>(signed char);
template unsigned char zun_nn_tensor_util::exp_impl<unsigned char>(unsigned char);
template short zun_nn_tensor_util::exp_impl<short>(short);
template unsigned short zun_nn_tensor_util::exp_impl<unsigned short>(unsigned short);
template int zun_nn_tensor_util::exp_impl<int>(int);
template unsigned int zun_nn_tensor_util::exp_impl<unsigned int>(unsigned int);
template long zun_nn_tensor_util::exp_impl<long>(long);
template unsigned long zun_nn_tensor_util::exp_impl<unsigned long>(unsigned long);

// ---- kernels ----

template <typename T>
int zun_nn_tensor_util::binary_op_impl(const zun_nn_tensor& a, const zun_nn_tensor& b, zun_nn_tensor& out,
                                       T (*f)(T, T)) {
    // Here f is a plain function pointer, while run_binary hands the same kernel a function
    // object. T must match how the elements of all three tensors are stored, because
    // run_two_tensor's type checks are bypassed on this route.
    return binary_kernel<T>(a, b, out, f);
}

int zun_nn_tensor_util::binary_op_impl(const zun_nn_tensor& a, const float& scalar, zun_nn_tensor& out,
                                       float (*f)(float, float)) {
    // The element type is fixed to float without looking at the tensors; run_scalar makes that
    // check for the public scalar operations.
    return scalar_kernel<float>(a, scalar, out, f);
}

template <typename T>
int zun_nn_tensor_util::unary_op_impl(const zun_nn_tensor& in, zun_nn_tensor& out, const std::function<T(T)>& f) {
    // The std::function is passed on as it is, so the element call is type-erased, unlike the
    // lambdas that run_activation hands to the same kernel.
    return unary_kernel<T>(in, out, f);
}

// As with the element functions, these lists decide which kernel types other sources can link
// against.
template int zun_nn_tensor_util::binary_op_impl<signed char>(const zun_nn_tensor&, const zun_nn_tensor&,
                                                             zun_nn_tensor&, signed char (*)(signed char, signed char));
template int zun_nn_tensor_util::binary_op_impl<short>(const zun_nn_tensor&, const zun_nn_tensor&, zun_nn_tensor&,
                                                       short (*)(short, short));
template int zun_nn_tensor_util::binary_op_impl<int>(const zun_nn_tensor&, const zun_nn_tensor&, zun_nn_tensor&,
                                                     int (*)(int, int));
template int zun_nn_tensor_util::binary_op_impl<long>(const zun_nn_tensor&, const zun_nn_tensor&, zun_nn_tensor&,
                                                      long (*)(long, long));
template int zun_nn_tensor_util::binary_op_impl<float>(const zun_nn_tensor&, const zun_nn_tensor&, zun_nn_tensor&,
                                                       float (*)(float, float));
template int zun_nn_tensor_util::unary_op_impl<float>(const zun_nn_tensor&, zun_nn_tensor&,
                                                      const std::function<float(float)>&);
template int zun_nn_tensor_util::unary_op_impl<double>(const zun_nn_tensor&, zun_nn_tensor&,
                                                       const std::function<double(double)>&);
template int zun_nn_tensor_util::unary_op_impl<signed char>(const zun_nn_tensor&, zun_nn_tensor&,
                                                            const std::function<signed char(signed char)>&);
template int zun_nn_tensor_util::unary_op_impl<unsigned char>(const zun_nn_tensor&, zun_nn_tensor&,
                                                              const std::function<unsigned char(unsigned char)>&);
template int zun_nn_tensor_util::unary_op_impl<short>(const zun_nn_tensor&, zun_nn_tensor&,
                                                      const std::function<short(short)>&);
template int zun_nn_tensor_util::unary_op_impl<unsigned short>(const zun_nn_tensor&, zun_nn_tensor&,
                                                               const std::function<unsigned short(unsigned short)>&);
template int zun_nn_tensor_util::unary_op_impl<int>(const zun_nn_tensor&, zun_nn_tensor&,
                                                    const std::function<int(int)>&);
template int zun_nn_tensor_util::unary_op_impl<unsigned int>(const zun_nn_tensor&, zun_nn_tensor&,
                                                             const std::function<unsigned int(unsigned int)>&);
template int zun_nn_tensor_util::unary_op_impl<long>(const zun_nn_tensor&, zun_nn_tensor&,
                                                     const std::function<long(long)>&);
template int zun_nn_tensor_util::unary_op_impl<unsigned long>(const zun_nn_tensor&, zun_nn_tensor&,
                                                              const std::function<unsigned long(unsigned long)>&);

// ---- two-tensor and scalar operations ----

namespace {

using binary_kernel_fn = int (*)(const zun_nn_tensor&, const zun_nn_tensor&, zun_nn_tensor&);
using kernel_table = std::array<binary_kernel_fn, ZUN_NN_DATA_TYPE_NOT_SET>;

// The element functions as types, so that each kernel instance inlines its own.
struct mul_op {
    // The element type is deduced per call, so one operation struct serves every row of the kernel
    // table.
    template <typename T>
    T operator()(T a, T b) const { return zun_nn_tensor_util::mul_impl(a, b); }
};
struct add_op {
    template <typename T>
    T operator()(T a, T b) const { return zun_nn_tensor_util::add_impl(a, b); }
};
struct sub_op {
    template <typename T>
    T operator()(T a, T b) const { return zun_nn_tensor_util::sub_impl(a, b); }
};
struct div_op {
    template <typename T>
    T operator()(T a, T b) const { return zun_nn_tensor_util::div_impl(a, b); }
};
struct pow_op {
    template <typename T>
    T operator()(T a, T b) const { return zun_nn_tensor_util::pow_impl(a, b); }
};

template <typename T, typename Op>
int run_binary(const zun_nn_tensor& a, const zun_nn_tensor& b, zun_nn_tensor& out) {
    // Op has no state and is created on the spot. Having both choices as template parameters gives
    // each pair of type and operation its own function with the one signature the table stores.
    return binary_kernel<T>(a, b, out, Op());
}

// FLOAT32 and INT64 for every operation; the narrower integers (INT4 held one
// per byte) only where the operation supports them.
template <typename Op, bool NarrowIntegers>
constexpr kernel_table make_kernels() {
    // The braces set every entry to null, and null is what run_two_tensor reads as "type not
    // supported".
    kernel_table table{};
    table[ZUN_NN_FLOAT32] = &run_binary<float, Op>;
    // INT64 elements are handled as long, which relies on long being 64 bits wide on the target
    // platform.
    table[ZUN_NN_INT64] = &run_binary<long, Op>;
    if constexpr (NarrowIntegers) {
        table[ZUN_NN_INT8] = &run_binary<signed char, Op>;
        // Shares the INT8 instance, so mul_impl wraps at eight bits and not at four: 7 * 7 gives
        // 49.
        table[ZUN_NN_INT4] = &run_binary<signed char, Op>;
        table[ZUN_NN_INT16] = &run_binary<short, Op>;
        table[ZUN_NN_INT32] = &run_binary<int, Op>;
    }
    return table;
}

// Describes one arithmetic operation for both public forms. run_two_tensor uses the messages and
// the kernel table; run_scalar needs just allocates and scalar.
struct binary_operation {
    const char* unsupported_warning;
    const char* error_name;  // set when refusals are logged under this name
    bool allocates;          // pow writes into storage the caller prepared
    kernel_table kernels;
    // One float function is enough, since run_scalar refuses other data types.
    float (*scalar)(float, float);
};

// Multiply alone asks for the narrow integer kernels. Being constexpr, these descriptors are
// complete before any dynamic initialisation runs, so they can be used from other static
// initialisers.
constexpr binary_operation kMultiply = {"Multiply data type not supported", nullptr, true,
                                        make_kernels<mul_op, true>(), &zun_nn_tensor_util::mul_impl<float>};
constexpr binary_operation kSubtract = {"Subtract data type not supported", nullptr, true,
                                        make_kernels<sub_op, false>(), &zun_nn_tensor_util::sub_impl<float>};
constexpr binary_operation kAdd = {"Add data type not supported", nullptr, true, make_kernels<add_op, false>(),
                                   &zun_nn_tensor_util::add_impl<float>};
// The one descriptor with an error name, so a type or shape mismatch is logged for divide and
// returned silently for the others.
constexpr binary_operation kDivide = {"Divide data type not supported", "divide", true,
                                      make_kernels<div_op, false>(), &zun_nn_tensor_util::div_impl<float>};
constexpr binary_operation kPow = {"Power data type not supported", nullptr, false, make_kernels<pow_op, false>(),
                                   &zun_nn_tensor_util::pow_impl<float>};

// Checks types, then shapes, then prepares storage, and looks up the kernel last. A type without a
// kernel is therefore refused after out may have received storage.
int run_two_tensor(const binary_operation& op, const zun_nn_tensor& a, const zun_nn_tensor& b, zun_nn_tensor& out) {
    const zun_nn_data_type type = a.get_data_type();
    // All three types must agree because a single element type T is used for both operands and the
    // result.
    if (b.get_data_type() != type || out.get_data_type() != type) {
        if (op.error_name != nullptr) {
            zun_nn_logging::error("%s : data type mismatch between tensors!", op.error_name);
        }
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    // The two-way test also lets b be larger where a is 1; the comparison of out with a then pins
    // the result to a's shape. For a = [2,3], b = [3] passes and b = [2] fails (2 against 3). For
    // a = [2,1], b = [2,3] passes and out must be [2,1].
    if (!zun_nn_tensor_util::can_broadcast_shape(b.shape(), a.shape(), true) || out.shape() != a.shape()) {
        if (op.error_name != nullptr) {
            zun_nn_logging::error("%s : invalid shape!", op.error_name);
        }
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    if (op.allocates) {
        // Must precede the kernel call, which writes into out's storage. For pow this step is
        // skipped and the caller's storage is used as it stands.
        ZUN_RETURN_IF_ERROR(ensure_own_storage(out));
    }
    // The table has exactly ZUN_NN_DATA_TYPE_NOT_SET entries, so a type outside that range, the
    // not-set value included, must not be used as an index.
    const bool known = type >= 0 && type < ZUN_NN_DATA_TYPE_NOT_SET;
    binary_kernel_fn kernel = known ? op.kernels[type] : nullptr;
    if (kernel == nullptr) {
        zun_nn_logging::warn("%s", op.unsupported_warning);
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    return kernel(a, b, out);
}

int run_scalar(const binary_operation& op, const zun_nn_tensor& a, float scalar, zun_nn_tensor& out) {
    // Refuses all mismatches with one status and no message. The FLOAT32 test protects the kernel
    // call below, which treats the elements as float regardless.
    if (out.get_data_type() != a.get_data_type() || a.get_data_type() != ZUN_NN_FLOAT32 ||
        out.shape() != a.shape()) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    if (op.allocates) {
        ZUN_RETURN_IF_ERROR(ensure_own_storage(out));
    }
    return scalar_kernel<float>(a, scalar, out, op.scalar);
}

// The checks every activation makes before its float kernel runs.
template <typename F>
int run_activation(const zun_nn_tensor& in, zun_nn_tensor& out, F f) {
    ZUN_RETURN_IF_ERROR(zun_nn_tensor_util::unary_op_check(in, out));
    // unary_op_check has already established that in and out share a type, so testing one of them
    // covers both.
    if (in.get_data_type() != ZUN_NN_FLOAT32) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    // f keeps its own closure type, which lets the compiler inline it into the element loop. out
    // must already have storage, since nothing here provides it.
    return unary_kernel<float>(in, out, f);
}

}  // namespace

// The public operations differ only in the descriptor they pass; type, shape and storage rules
// live in the two run functions.
int zun_nn_tensor_util::multiply(const zun_nn_tensor& a, const zun_nn_tensor& b, zun_nn_tensor& out) {
    return run_two_tensor(kMultiply, a, b, out);
}
int zun_nn_tensor_util::subtract(const zun_nn_tensor& a, const zun_nn_tensor& b, zun_nn_tensor& out) {
    return run_two_tensor(kSubtract, a, b, out);
}
int zun_nn_tensor_util::add(const zun_nn_tensor& a, const zun_nn_tensor& b, zun_nn_tensor& out) {
    return run_two_tensor(kAdd, a, b, out);
}
int zun_nn_tensor_util::divide(const zun_nn_tensor& a, const zun_nn_tensor& b, zun_nn_tensor& out) {
    return run_two_tensor(kDivide, a, b, out);
}
// The kPow descriptor has allocates set to false, so out's storage has to exist before this call.
int zun_nn_tensor_util::pow(const zun_nn_tensor& a, const zun_nn_tensor& b, zun_nn_tensor& out) {
    return run_two_tensor(kPow, a, b, out);
}

int zun_nn_tensor_util::multiply(const zun_nn_tensor& a, const float& scalar, zun_nn_tensor& out) {
    return run_scalar(kMultiply, a, scalar, out);
}
int zun_nn_tensor_util::subtract(const zun_nn_tensor& a, const float& scalar, zun_nn_tensor& out) {
    return run_scalar(kSubtract, a, scalar, out);
}
int zun_nn_tensor_util::add(const zun_nn_tensor& a, const float& scalar, zun_nn_tensor& out) {
    return run_scalar(kAdd, a, scalar, out);
}
// A zero scalar is accepted and follows div_impl: with scalar 0.0, 3 gives infinity, -3 minus
// infinity and 0 NaN.
int zun_nn_tensor_util::divide(const zun_nn_tensor& a, const float& scalar, zun_nn_tensor& out) {
    return run_scalar(kDivide, a, scalar, out);
}
int zun_nn_tensor_util::pow(const zun_nn_tensor& a, const float& scalar, zun_nn_tensor& out) {
    return run_scalar(kPow, a, scalar, out);
}

// ---- activations ----

int zun_nn_tensor_util::relu(const zun_nn_tensor& in, zun_nn_tensor& out) {
    // The small lambda gives each activation a distinct type, where a function pointer would give
    // them all the same one. relu_impl is static, so nothing is captured.
    return run_activation(in, out, [](float x) { return relu_impl(x); });
}
int zun_nn_tensor_util::sigmoid(const zun_nn_tensor& in, zun_nn_tensor& out) {
    return run_activation(in, out, [](float x) { return sigmoid_impl(x); });
}
int zun_nn_tensor_util::tanh(const zun_nn_tensor& in, zun_nn_tensor& out) {
    return run_activation(in, out, [](float x) { return tanh_impl(x); });
}
int zun_nn_tensor_util::swish(const zun_nn_tensor& in, zun_nn_tensor& out) {
    return run_activation(in, out, [](float x) { return swish_impl(x); });
}
int zun_nn_tensor_util::hswish(const zun_nn_tensor& in, zun_nn_tensor& out) {
    return run_activation(in, out, [](float x) { return hswish_impl(x); });
}
int zun_nn_tensor_util::log(const zun_nn_tensor& in, zun_nn_tensor& out) {
    return run_activation(in, out, [](float x) { return log_impl(x); });
}

int zun_nn_tensor_util::relu_min_max(const zun_nn_tensor& in, zun_nn_tensor& out, int min, int max) {
    // The bounds are converted once, outside the loop. A float is exact for integers up to 2^24,
    // so a larger bound may be rounded: 16777217 becomes 16777216.
    const float lo = static_cast<float>(min);
    const float hi = static_cast<float>(max);
    return run_activation(in, out, [lo, hi](float x) {
        // With bounds 0 and 6, x = 8 gives 6 and x = -1 gives 0. A NaN fails this comparison and
        // takes the upper bound.
        const float y = x < hi ? x : hi;
        return y > lo ? y : lo;
    });
}

int zun_nn_tensor_util::leakyrelu(const zun_nn_tensor& in, zun_nn_tensor& out, const float& alpha) {
    // Copied so that the slope stays fixed during the run, even if the reference points into
    // memory the kernel writes.
    const float slope = alpha;
    return run_activation(in, out, [slope](float x) { return leakyrelu_impl(x, slope); });
}

int zun_nn_tensor_util::hardtanh(const zun_nn_tensor& in, zun_nn_tensor& out, const zun_nn_float_range& range) {
    const zun_nn_float_range r = range;
    return run_activation(in, out, [r](float x) {
        // With the range -1 to 1, x = -3 gives -1 and 0.5 is kept. The bounds stand on the left of
        // each choice, so a NaN fails both comparisons and passes through, unlike in relu_min_max.
        const float y = r.min > x ? r.min : x;
        return r.max < y ? r.max : y;
    });
}

int zun_nn_tensor_util::prelu(const zun_nn_tensor& in, const zun_nn_tensor& slope, zun_nn_tensor& out) {
    // Compares in and out only; slope's type is tested next, and its shape is left to the kernel's
    // mapping.
    ZUN_RETURN_IF_ERROR(unary_op_check(in, out));
    // The slope is read as floats; any other element type would be
    // reinterpreted (or read past its block).
    if (in.get_data_type() != ZUN_NN_FLOAT32 || slope.get_data_type() != ZUN_NN_FLOAT32) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    // The slope takes the place of operand b and follows its broadcasting: for an input of
    // [1,2,4,4], a slope of [2,1,1] supplies one alpha for each of the two entries of the second
    // dimension. An input of -4 with alpha 0.25 gives -1.
    return binary_kernel<float>(in, slope, out, [](float x, float alpha) { return leakyrelu_impl(x, alpha); });
}
