// Matrix multiply, initialisers and vector conversions of zun_nn_tensor_util.

#include "tensor_math/zun_nn_tensor_util_matmul.h"

#include <array>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_tensor.h"
#include "ir/zun_nn_tensor_accessor.h"
#include "ir/zun_nn_tensor_idx.h"
#include "tensor_math/zun_nn_tensor_util.h"
#include "tensor_math/zun_nn_tensor_util_elementwise_impl.h"

namespace {

// Tables of this length are indexed by the data type's own value, so their rows must stay in enum
// order. A row left out at the end is zero-filled, which leaves a null function pointer, and that
// type is then refused.
constexpr size_t kTypeCount = ZUN_NN_DATA_TYPE_NOT_SET;

// Must pass before a data type is used as a table index; it rejects negative values as well as
// NOT_SET and everything above it.
bool known_type(zun_nn_data_type type) { return type >= 0 && type < ZUN_NN_DATA_TYPE_NOT_SET; }

// The address of `count` elements of `width` bytes at the start of t's bytes,
// or null when the block does not hold them. Every direct reader and writer
// below goes through it, so none reaches past byte_size.
uint8_t* elements_of(const zun_nn_tensor& t, uint64_t count, size_t width) {
    // The product is taken in 64 bits and compared in bytes: three 2-byte elements need 6 bytes,
    // so a 5-byte block gives null. A count of 0 passes for any non-null block. The returned
    // pointer is writable even though t is const, because the vector writers use this helper too.
    const zun_nn_tensor_storage& s = t.storage();
    if (s.data == nullptr || count * width > s.byte_size) {
        return nullptr;
    }
    return s.data + s.byte_offset;
}

// The fill check after the storage step: the block must hold exactly the
// shape's elements, each `width` bytes wide. `empty` is set for a tensor
// without elements, which is filled by writing nothing.
int fill_check(const zun_nn_tensor& t, size_t width, bool& empty) {
    const zun_nn_tensor_storage& s = t.storage();
    // A zero element width has to be refused here because the next check divides by it.
    if (s.data == nullptr || s.element_bytes == 0) {
        return ZUN_NN_ERR_INVALID;
    }
    // For six FLOAT32 elements, 24 bytes / 4 gives 6 and the width is 4, so the fill may go ahead.
    // The division drops a remainder, so a block with a few spare bytes also passes;
    // initialize_data adds an exact byte test for that reason.
    if (t.num_elements() != s.byte_size / s.element_bytes || s.element_bytes != width) {
        return ZUN_NN_ERR_INVALID;
    }
    // The quotient is 0 exactly when the block is smaller than one element, and the check above
    // has by then tied that quotient to the shape.
    empty = s.byte_size < s.element_bytes;
    return ZUN_NN_SUCCESS;
}

// Writes through a typed pointer, so T must have the width of the tensor's elements; fill_check
// refuses any other T before the first write.
template <typename T>
int fill_with(zun_nn_tensor& t, T value) {
    bool empty = false;
    ZUN_RETURN_IF_ERROR(fill_check(t, sizeof(T), empty));
    if (!empty) {
        T* p = reinterpret_cast<T*>(t.storage().data + t.storage().byte_offset);
        const uint32_t count = t.num_elements();
        for (uint32_t i = 0; i < count; ++i) {
            p[i] = value;
        }
    }
    return ZUN_NN_SUCCESS;
}

// The int value converted to the element type: low bits for the narrower
// integers, sign extension for 64 bits, rounding to nearest for FLOAT32.
template <typename T>
int fill_int(zun_nn_tensor& t, int value) {
    // 300 stored as UINT8 becomes 44 (300 - 256), -1 stored as UINT64 sets all bits, and 16777217
    // stored as FLOAT32 becomes 16777216.
    return fill_with<T>(t, static_cast<T>(value));
}

// One row per data type, used by the int form of initialize_value. A null fill marks a type that
// cannot be filled from an int; its quant_type is then not applied.
struct int_fill {
    zun_nn_quant_type quant_type;
    bool is_unsigned;  // signed types leave is_signed as it was
    int (*fill)(zun_nn_tensor&, int);
};

// Looked up by position and not by a stored key, so moving a row silently gives its fill and
// quantization type to another data type.
constexpr std::array<int_fill, kTypeCount> kIntFills = {{
    {ZUN_NN_QUANT_NONE, false, &fill_int<float>},           // FLOAT32
    {ZUN_NN_QUANT_NONE, false, nullptr},                    // FLOAT16
    {ZUN_NN_QUANT_NONE, false, nullptr},                    // DOUBLE
    {ZUN_NN_QUANT_TF8, true, &fill_int<unsigned char>},     // UINT8
    {ZUN_NN_QUANT_TF16, true, &fill_int<unsigned short>},   // UINT16
    {ZUN_NN_QUANT_TF32, true, &fill_int<unsigned int>},     // UINT32
    {ZUN_NN_QUANT_TF64, true, &fill_int<unsigned long>},    // UINT64
    {ZUN_NN_QUANT_TF8, false, &fill_int<signed char>},      // INT8
    {ZUN_NN_QUANT_TF16, false, &fill_int<short>},           // INT16
    {ZUN_NN_QUANT_TF32, false, &fill_int<int>},             // INT32
    {ZUN_NN_QUANT_TF64, false, &fill_int<long>},            // INT64
    {ZUN_NN_QUANT_TF4, true, &fill_int<unsigned char>},     // UINT4, one per byte
    {ZUN_NN_QUANT_TF4, false, &fill_int<signed char>},      // INT4, one per byte
}};

// The function-local static holds the one source shared by the whole process; null selects
// std::rand. The pointer is read and written without synchronisation, so install a source before
// other threads start drawing.
zun_nn_tensor_util::rand_source& installed_rand_source() {
    static zun_nn_tensor_util::rand_source source = nullptr;
    return source;
}

// 1.0 up to 3.0: r scaled by 2^-31, doubled, plus one, each step in single
// precision.
int fill_random_float(zun_nn_tensor& t) {
    // A draw of 2^30 gives 0.5, then 1.0, then 2.0. A draw of 2^31 - 1 rounds up to 2^31 when
    // converted to float, so 3.0 itself can be reached.
    bool empty = false;
    ZUN_RETURN_IF_ERROR(fill_check(t, sizeof(float), empty));
    float* p = reinterpret_cast<float*>(t.storage().data + t.storage().byte_offset);
    const uint32_t count = empty ? 0 : t.num_elements();
    for (uint32_t i = 0; i < count; ++i) {
        float x = static_cast<float>(zun_nn_tensor_util::rand_value()) * 4.65661287e-10f;  // 2^-31
        x = x + x;
        x = x + 1.0f;
        p[i] = x;
    }
    return ZUN_NN_SUCCESS;
}

// The type's minimum plus the draw modulo (maximum - minimum), in 64 bits.
template <typename T>
int fill_random_int(zun_nn_tensor& t) {
    bool empty = false;
    ZUN_RETURN_IF_ERROR(fill_check(t, sizeof(T), empty));
    T* p = reinterpret_cast<T*>(t.storage().data + t.storage().byte_offset);
    const uint32_t count = empty ? 0 : t.num_elements();
    // For INT8, lo is -128 and span is 255, so the remainder runs from 0 to 254 and the result
    // from -128 to 126; the maximum is not produced. Both are 64-bit because the INT32 span,
    // 4294967295, does not fit an int.
    const int64_t lo = std::numeric_limits<T>::min();
    const int64_t span = static_cast<int64_t>(std::numeric_limits<T>::max()) - lo;
    for (uint32_t i = 0; i < count; ++i) {
        // A source is meant to give 0 .. RAND_MAX; reading the draw unsigned
        // keeps any other value inside the type as well.
        const int64_t draw = static_cast<uint32_t>(zun_nn_tensor_util::rand_value());
        // With INT8 a draw of 300 gives 300 % 255 = 45 and stores -83. A draw of -1 is read as
        // 4294967295, whose remainder is 0, and stores -128; kept signed, the remainder would be
        // -1 and the sum -129, outside the type.
        p[i] = static_cast<T>(lo + draw % span);
    }
    return ZUN_NN_SUCCESS;
}

// Unlike int_fill, each row carries its data type as a key and is found by a linear search, so the
// order of the rows does not matter.
struct random_fill {
    zun_nn_data_type data_type;
    zun_nn_quant_type quant_type;
    int (*fill)(zun_nn_tensor&);
};

constexpr std::array<random_fill, 4> kRandomFills = {{
    {ZUN_NN_FLOAT32, ZUN_NN_QUANT_NONE, &fill_random_float},
    {ZUN_NN_INT8, ZUN_NN_QUANT_TF8, &fill_random_int<signed char>},
    {ZUN_NN_INT16, ZUN_NN_QUANT_TF16, &fill_random_int<short>},
    {ZUN_NN_INT32, ZUN_NN_QUANT_TF32, &fill_random_int<int>},
}};

// A new tensor from the factory with the identity dimension order, filled by
// `fill`; null (and the tensor deleted) when any step fails.
template <typename Fill>
zun_nn_tensor* make_filled(const char* name, const std::vector<int>& shape, zun_nn_data_type type, Fill fill) {
    // The caller supplies only the fill step. That step also settles the storage, since the fills
    // used here begin with ensure_own_storage.
    zun_nn_factory* factory = zun_nn_factory::get();
    if (factory == nullptr) {
        return nullptr;
    }
    // Held by unique_ptr so that each early return below deletes the tensor.
    std::unique_ptr<zun_nn_tensor> tensor(factory->create_tensor(name, type, shape, zun_nn_quant()));
    if (!tensor) {
        return nullptr;
    }
    tensor->storage().layout.set_default(static_cast<int>(shape.size()));
    if (fill(*tensor) != ZUN_NN_SUCCESS) {
        return nullptr;
    }
    // Ownership passes to the caller here, after the fill has succeeded.
    return tensor.release();
}

}  // namespace

// ---- fills ----

int zun_nn_tensor_util::initialize_value(zun_nn_tensor& tensor, int value) {
    // Storage comes first because the fill checks and writes the tensor's current block. The
    // quantization is updated before the fill runs, so a call that fails in fill_check still
    // leaves the new quantization type behind.
    ZUN_RETURN_IF_ERROR(zun_nn_elementwise::ensure_own_storage(tensor));
    const zun_nn_data_type type = tensor.get_data_type();
    if (!known_type(type) || kIntFills[type].fill == nullptr) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    const int_fill& entry = kIntFills[type];
    zun_nn_quant& quant = tensor.quantization();
    if (entry.is_unsigned) {
        quant.is_signed = false;
    }
    quant.type = entry.quant_type;
    return entry.fill(tensor, value);
}

// Accepts FLOAT32 alone and does not convert. The argument's type picks the overload: a literal 1
// takes the int form, which covers the integer types too, while 1.0f comes here.
int zun_nn_tensor_util::initialize_value(zun_nn_tensor& tensor, float value) {
    ZUN_RETURN_IF_ERROR(zun_nn_elementwise::ensure_own_storage(tensor));
    if (tensor.get_data_type() != ZUN_NN_FLOAT32) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    tensor.quantization().type = ZUN_NN_QUANT_NONE;
    return fill_with<float>(tensor, value);
}

// The draws are taken in element order, one per element, so a source that repeats its sequence
// also repeats the tensor. A data type without a row is refused, but only after the storage step
// has run.
int zun_nn_tensor_util::rand(zun_nn_tensor& tensor) {
    ZUN_RETURN_IF_ERROR(zun_nn_elementwise::ensure_own_storage(tensor));
    for (const random_fill& entry : kRandomFills) {
        if (entry.data_type == tensor.get_data_type()) {
            tensor.quantization().type = entry.quant_type;
            return entry.fill(tensor);
        }
    }
    return ZUN_NN_ERR_UNSUPPORTED;
}

// Copies raw bytes without conversion. T is matched to the tensor by width alone, so signed char
// data can load a UINT8 tensor, and the caller must make sure the bit patterns mean what the data
// type says. The quantization type becomes NONE whatever the data type is.
template <typename T>
int zun_nn_tensor_util::initialize_data(zun_nn_tensor& tensor, const T* src) {
    if (src == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    ZUN_RETURN_IF_ERROR(zun_nn_elementwise::ensure_own_storage(tensor));
    tensor.quantization().type = ZUN_NN_QUANT_NONE;
    const zun_nn_tensor_storage& s = tensor.storage();
    bool empty = false;
    // The source holds one T per element: the block must be exactly that
    // many bytes, or the copy would read past the source.
    ZUN_RETURN_IF_ERROR(fill_check(tensor, sizeof(T), empty));
    // Catches the remainder that fill_check's division drops: three shorts in a 7-byte block pass
    // there, as 7 / 2 is 3, but 6 is not 7, and copying 7 bytes would read one past the source.
    if (static_cast<uint64_t>(tensor.num_elements()) * sizeof(T) != s.byte_size) {
        return ZUN_NN_ERR_INVALID;
    }
    if (!empty) {
        std::memcpy(s.data + s.byte_offset, src, s.byte_size);
    }
    return ZUN_NN_SUCCESS;
}

// The template body lives in this source file, so other sources can link only against the element
// types instantiated here. Supporting another T means adding a line to this group.
template int zun_nn_tensor_util::initialize_data<float>(zun_nn_tensor&, const float*);
template int zun_nn_tensor_util::initialize_data<long>(zun_nn_tensor&, const long*);
template int zun_nn_tensor_util::initialize_data<signed char>(zun_nn_tensor&, const signed char*);
template int zun_nn_tensor_util::initialize_data<unsigned char>(zun_nn_tensor&, const unsigned char*);
template int zun_nn_tensor_util::initialize_data<short>(zun_nn_tensor&, const short*);
template int zun_nn_tensor_util::initialize_data<unsigned short>(zun_nn_tensor&, const unsigned short*);
template int zun_nn_tensor_util::initialize_data<int>(zun_nn_tensor&, const int*);

// The literal 1 selects the int overload, so one lambda serves FLOAT32 and the integer types.
// FLOAT16 and DOUBLE have no int fill and yield null. The caller owns the returned tensor.
zun_nn_tensor* zun_nn_tensor_util::ones(const std::vector<int>& shape, zun_nn_data_type data_type) {
    return make_filled("ones", shape, data_type, [](zun_nn_tensor& t) { return initialize_value(t, 1); });
}

zun_nn_tensor* zun_nn_tensor_util::zeros(const std::vector<int>& shape, zun_nn_data_type data_type) {
    return make_filled("zeros", shape, data_type, [](zun_nn_tensor& t) { return initialize_value(t, 0); });
}

// Yields null for a data type without a row in kRandomFills, which includes all unsigned types.
// The caller owns the returned tensor.
zun_nn_tensor* zun_nn_tensor_util::rand(const std::vector<int>& shape, zun_nn_data_type data_type) {
    return make_filled("rand", shape, data_type, [](zun_nn_tensor& t) { return zun_nn_tensor_util::rand(t); });
}

// Passing null goes back to std::rand. The setting affects every later random fill, not just one
// tensor.
void zun_nn_tensor_util::set_rand_source(rand_source source) { installed_rand_source() = source; }

int zun_nn_tensor_util::rand_value() {
    if (rand_source source = installed_rand_source()) {
        return source();
    }
    return std::rand();
}

// ---- matrix product ----

namespace {

// Batch dimensions of a rank 2 to 4 operand as (d0, d1).
void batch_dims(const zun_nn_tensor_shape& s, int32_t& d0, int32_t& d1) {
    // Missing dimensions count as 1 and are filled in on the left: a rank 3 operand {5, m, n}
    // gives (1, 5), and a rank 2 operand gives (1, 1).
    d0 = s.size() == 4 ? s[0] : 1;
    d1 = s.size() == 4 ? s[1] : (s.size() == 3 ? s[0] : 1);
}

bool batch_agrees(int32_t x, int32_t y) { return x == 1 || y == 1 || x == y; }

// Coordinates of an operand's batch dimensions from the output position,
// aligned at the right; a dimension of 1 or one without output counterpart
// reads coordinate 0.
void set_batch_coords(zun_nn_tensor_idx& operand, const zun_nn_tensor_idx& out) {
    const size_t r = operand.shape().size();
    const size_t big_r = out.shape().size();
    for (size_t j = 0; j + 2 < r; ++j) {
        // An operand {3, 4, 6} against an output {2, 3, 4, 5} has r = 3 and big_r = 4, so its
        // dimension 0 reads output coordinate 0 + 4 - 3 = 1. Testing j + big_r >= r first keeps
        // the unsigned subtraction from wrapping when the operand has the higher rank, as with {1,
        // 1, m, k} against {m, n}.
        const bool mapped = j + big_r >= r && operand.shape()[j] != 1;
        operand.index()[j] = mapped ? out.index()[j + big_r - r] : 0u;
    }
}

// out + a x b with two roundings: the product, then the sum (never fused).
inline void accumulate(float& out, float a, float b) {
    const float product = a * b;
    out = out + product;
}

// The sum over k for one output element when a's row and b's column can be
// addressed at both ends: only the k coordinate changes, so the addresses in
// between follow at a fixed step. Adds in k order, as the element-by-element
// walk does; false (nothing added) when an end cannot be addressed.
bool dot_by_steps(const zun_nn_tensor_accessor<float>& acc_a, const zun_nn_tensor_accessor<float>& acc_b,
                  zun_nn_tensor_idx& ia, zun_nn_tensor_idx& ib, int32_t k_size, float& out) {
    // References into the two index objects, so writing ka and kb moves the positions that ptr
    // reads. The summed dimension is a's last and b's second to last. k_size must be at least 1,
    // or k_size - 1 would wrap to a huge coordinate.
    uint32_t& ka = ia.index()[ia.index().size() - 1];
    uint32_t& kb = ib.index()[ib.index().size() - 2];
    ka = 0;
    kb = 0;
    const float* pa = acc_a.ptr(ia);
    const float* pb = acc_b.ptr(ib);
    ka = static_cast<uint32_t>(k_size - 1);
    kb = static_cast<uint32_t>(k_size - 1);
    const float* pa_last = acc_a.ptr(ia);
    const float* pb_last = acc_b.ptr(ib);
    if (pa == nullptr || pb == nullptr || pa_last == nullptr || pb_last == nullptr) {
        return false;
    }
    // With a single k both ends are the same address; a divisor of 1 then gives a step of 0
    // instead of dividing by zero.
    const std::ptrdiff_t span = k_size > 1 ? k_size - 1 : 1;
    const std::ptrdiff_t step_a = (pa_last - pa) / span;
    // For a row-major b of shape {3, 4}, the first and last rows lie 8 floats apart, so the step
    // is 8 / 2 = 4, one whole row.
    const std::ptrdiff_t step_b = (pb_last - pb) / span;
    // The exit test sits between the addition and the advance, so neither pointer moves beyond the
    // last element it has to read.
    for (int32_t k = 1;; ++k) {
        accumulate(out, *pa, *pb);
        if (k == k_size) {
            break;
        }
        pa += step_a;
        pb += step_b;
    }
    return true;
}

}  // namespace

// Adds each sum onto what out already holds, so out must be zeroed, shaped and allocated
// beforehand. Only the ranks are checked here; agreement of the batch, row and column sizes is
// established by matmul, and a direct caller has to ensure it.
int matmul_impl(const zun_nn_tensor& a, const zun_nn_tensor& b, zun_nn_tensor& out) {
    if (a.rank() < 2 || b.rank() < 2 || out.rank() < 2) {
        return ZUN_NN_ERR_INVALID;
    }
    const int32_t k_size = a.shape().back();
    zun_nn_tensor_accessor<float> acc_a;
    zun_nn_tensor_accessor<float> acc_b;
    zun_nn_tensor_accessor<float> acc_out;
    // The bitwise OR runs all three calls even when an earlier one fails. If several fail, their
    // codes are merged, so compare the result with ZUN_NN_SUCCESS and not with one particular
    // error.
    const int status = acc_a.set_tensor(&a) | acc_b.set_tensor(&b) | acc_out.set_tensor(&out);
    if (status != ZUN_NN_SUCCESS) {
        return status;
    }
    zun_nn_tensor_idx ia(a.shape());
    zun_nn_tensor_idx ib(b.shape());
    zun_nn_tensor_idx io(out.shape());
    const size_t big_r = out.shape().size();
    const size_t ra = a.shape().size();
    const size_t rb = b.shape().size();
    const uint32_t count = out.num_elements();
    // io walks the output in step with e. Each pass fixes a's row, b's column and both sets of
    // batch coordinates from it, leaving only the k coordinates to be set by the summation.
    for (uint32_t e = 0; e < count; ++e, ++io) {
        ia.index()[ra - 2] = io.index()[big_r - 2];
        ib.index()[rb - 1] = io.index()[big_r - 1];
        set_batch_coords(ia, io);
        set_batch_coords(ib, io);
        float* po = acc_out.ptr(io);
        if (po == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        // The k_size test protects the k_size - 1 coordinate in dot_by_steps. When k_size is 0
        // both paths add nothing and the element keeps its starting value.
        if (k_size > 0 && dot_by_steps(acc_a, acc_b, ia, ib, k_size, *po)) {
            continue;
        }
        // dot_by_steps has added nothing if control gets here, so starting again from k = 0 counts
        // no product twice. It may have left the k coordinates at the far end, which is harmless
        // because both are rewritten on each pass.
        for (int32_t k = 0; k < k_size; ++k) {
            ia.index()[ra - 1] = static_cast<uint32_t>(k);
            ib.index()[rb - 2] = static_cast<uint32_t>(k);
            const float* pa = acc_a.ptr(ia);
            const float* pb = acc_b.ptr(ib);
            if (pa == nullptr || pb == nullptr) {
                return ZUN_NN_ERR_INVALID;
            }
            accumulate(*po, *pa, *pb);
        }
    }
    return ZUN_NN_SUCCESS;
}

// Settles shape, type, layout and storage of out before matmul_impl reads the inputs. out must
// therefore be a different tensor from a and b: its shape is reassigned and its block may be
// zeroed while they are still needed. Its earlier shape and data type are not consulted.
int zun_nn_tensor_util::matmul(const zun_nn_tensor& a, const zun_nn_tensor& b, zun_nn_tensor& out) {
    if (a.get_data_type() != ZUN_NN_FLOAT32 || b.get_data_type() != ZUN_NN_FLOAT32) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    const zun_nn_tensor_shape& sa = a.shape();
    const zun_nn_tensor_shape& sb = b.shape();
    if (sa.size() < 2 || sb.size() < 2) {
        return ZUN_NN_ERR_INVALID;
    }
    // The batch rule covers ranks up to 4 only.
    if (sa.size() > 4 || sb.size() > 4) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    int32_t a0 = 1, a1 = 1, b0 = 1, b1 = 1;
    batch_dims(sa, a0, a1);
    batch_dims(sb, b0, b1);
    // The sum runs over a's last dimension; b's rows must match it.
    if (!batch_agrees(a0, b0) || !batch_agrees(a1, b1) || sa[sa.size() - 1] != sb[sb.size() - 2]) {
        return ZUN_NN_ERR_INVALID;
    }
    const int32_t m = sa[sa.size() - 2];
    const int32_t n = sb[sb.size() - 1];
    // Agreeing sizes are equal or one of them is 1, so the larger is the broadcast size. The
    // example above gives c0 = 2 and c1 = 5, hence an output of {2, 5, 3, 6}.
    const int32_t c0 = a0 > b0 ? a0 : b0;
    const int32_t c1 = a1 > b1 ? a1 : b1;
    // Leading batch sizes of 1 are dropped, so {1, 1, 3, 4} times {1, 1, 4, 6} gives rank 2, {3,
    // 6}. A c1 of 1 is kept when c0 is above 1, or the rank 3 shape would lose the outer batch's
    // position.
    if (c0 > 1) {
        out.shape() = {c0, c1, m, n};
    } else if (c1 > 1) {
        out.shape() = {c1, m, n};
    } else {
        out.shape() = {m, n};
    }
    out.set_data_type(a.get_data_type());
    out.quantization() = a.quantization();
    zun_nn_data_layout& layout = out.storage().layout;
    // The output rank may differ from the one out had before, so the order is resized and
    // rewritten in full as the identity.
    layout.order.resize(out.shape().size());
    for (size_t i = 0; i < layout.order.size(); ++i) {
        layout.order[i] = static_cast<int32_t>(i);
    }
    // By this point out already has its new shape, type and layout, so a failure here or later
    // does not restore the old ones.
    if (a.storage().data == nullptr || b.storage().data == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    if (out.data_ownership() && out.storage().data != nullptr) {
        // The product replaces whatever the block held; the kernel sums onto it.
        zun_nn_tensor_storage& s = out.storage();
        std::memset(s.data + s.byte_offset, 0, s.byte_size);
    } else {
        ZUN_RETURN_IF_ERROR(out.alloc_storage());
    }
    return matmul_impl(a, b, out);
}

// ---- vector conversions ----

namespace {

// Used for element types no wider than int, so the conversion needs no range test. Values are
// appended; what the vector held before stays in front. Copying through memcpy puts no alignment
// demand on the tensor's bytes.
template <typename T>
int append_elements(const zun_nn_tensor& t, std::vector<int>& values) {
    const uint32_t count = t.num_elements();
    const uint8_t* p = elements_of(t, count, sizeof(T));
    if (p == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    for (uint32_t i = 0; i < count; ++i) {
        T v;
        std::memcpy(&v, p + i * sizeof(T), sizeof(T));
        values.push_back(static_cast<int>(v));
    }
    return ZUN_NN_SUCCESS;
}

using vector_reader = int (*)(const zun_nn_tensor&, std::vector<int>&);
using vector_writer = int (*)(zun_nn_tensor&, const std::vector<int>&);

// Runs before any writer touches the tensor, so a length mismatch leaves its contents unchanged.
int same_length(const zun_nn_tensor& t, const std::vector<int>& values) {
    if (values.size() != t.num_elements()) {
        zun_nn_logging::info("Vector (%d) and tensor (%d) must have the same number of elements.",
                             static_cast<int>(values.size()), static_cast<int>(t.num_elements()));
        return ZUN_NN_ERR_INVALID;
    }
    return ZUN_NN_SUCCESS;
}

// Every value fits an int32 or int64 element: stored as it is, sign-extended.
template <typename T>
int store_elements(zun_nn_tensor& t, const std::vector<int>& values) {
    ZUN_RETURN_IF_ERROR(same_length(t, values));
    uint8_t* p = elements_of(t, values.size(), sizeof(T));
    if (p == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    for (size_t i = 0; i < values.size(); ++i) {
        const T v = static_cast<T>(values[i]);
        std::memcpy(p + i * sizeof(T), &v, sizeof(T));
    }
    return ZUN_NN_SUCCESS;
}

// Readers and writers by data type; the types without one are refused.
constexpr std::array<vector_reader, kTypeCount> kReaders = {{
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // FLOAT32 .. UINT64
    &append_elements<signed char>,                                  // INT8
    &append_elements<short>,                                        // INT16
    &append_elements<int>,                                          // INT32
    &zun_nn_tensor_util::populate_vector_from_tensor<long>,         // INT64
    nullptr, nullptr,                                               // UINT4, INT4
}};

// INT8 and INT16 use the range-checking writer because an int may not fit them. INT32 and INT64
// store directly. Rows follow the data type's value, as in kReaders.
constexpr std::array<vector_writer, kTypeCount> kWriters = {{
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // FLOAT32 .. UINT64
    &zun_nn_tensor_util::populate_tensor_from_vector<signed char>,  // INT8
    &zun_nn_tensor_util::populate_tensor_from_vector<short>,        // INT16
    &store_elements<int>,                                           // INT32
    &store_elements<long>,                                          // INT64
    nullptr, nullptr,                                               // UINT4, INT4
}};

}  // namespace

// Appends to values without clearing it, so pass an empty vector to get only this tensor's
// elements. If an INT64 element is out of range, the elements before it have already been appended
// when the error is returned.
int zun_nn_tensor_util::get_vector_from_tensor(const zun_nn_tensor& tensor, std::vector<int>& values) {
    if (!tensor.is_const()) {
        zun_nn_logging::info("Can only get vector from a constant tensor, tensor not ready");
        return ZUN_NN_ERR_NOT_READY;
    }
    const zun_nn_data_type type = tensor.get_data_type();
    vector_reader reader = known_type(type) ? kReaders[type] : nullptr;
    if (reader == nullptr) {
        zun_nn_logging::info("Invalid data type for int vector");
        return ZUN_NN_ERR_INVALID;
    }
    return reader(tensor, values);
}

// The vector must have exactly as many elements as the tensor. INT8 and INT16 values are checked
// one at a time while storing, so an error can leave the tensor partly overwritten.
int zun_nn_tensor_util::set_tensor_from_vector(zun_nn_tensor& tensor, const std::vector<int>& values) {
    if (!tensor.is_const()) {
        zun_nn_logging::info("Can only set vector for a constant tensor, tensor not ready");
        return ZUN_NN_ERR_NOT_READY;
    }
    const zun_nn_data_type type = tensor.get_data_type();
    vector_writer writer = known_type(type) ? kWriters[type] : nullptr;
    if (writer == nullptr) {
        zun_nn_logging::info("Invalid data type for int vector");
        return ZUN_NN_ERR_INVALID;
    }
    return writer(tensor, values);
}

// T must be at least as wide as int, because the int limits are cast to T for the comparison. With
// short, the upper limit would turn into -1 and every value from 0 up would be refused.
template <typename T>
int zun_nn_tensor_util::populate_vector_from_tensor(const zun_nn_tensor& tensor, std::vector<int>& values) {
    const uint32_t count = tensor.num_elements();
    const uint8_t* p = elements_of(tensor, count, sizeof(T));
    if (p == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    for (uint32_t i = 0; i < count; ++i) {
        T v;
        std::memcpy(&v, p + i * sizeof(T), sizeof(T));
        // With a 64-bit long, 2147483647 is accepted and 2147483648 is refused instead of wrapping
        // to a negative int.
        if (v > static_cast<T>(std::numeric_limits<int>::max())) {
            zun_nn_logging::info("Tensor element value too large for int vector");
            return ZUN_NN_ERR_INVALID;
        }
        if (v < static_cast<T>(std::numeric_limits<int>::min())) {
            zun_nn_logging::info("Tensor element value too small for int vector");
            return ZUN_NN_ERR_INVALID;
        }
        values.push_back(static_cast<int>(v));
    }
    return ZUN_NN_SUCCESS;
}

template <typename T>
int zun_nn_tensor_util::populate_tensor_from_vector(zun_nn_tensor& tensor, const std::vector<int>& values) {
    ZUN_RETURN_IF_ERROR(same_length(tensor, values));
    uint8_t* p = elements_of(tensor, values.size(), sizeof(T));
    if (p == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    for (size_t i = 0; i < values.size(); ++i) {
        // For INT8, 127 is stored and 200 is refused. Values ahead of the refused one are already
        // in the tensor.
        if (values[i] > std::numeric_limits<T>::max()) {
            zun_nn_logging::info("Vector element value too large for tensor data type");
            return ZUN_NN_ERR_INVALID;
        }
        if (values[i] < std::numeric_limits<T>::min()) {
            zun_nn_logging::info("Tensor element value too small for tensor data type");
            return ZUN_NN_ERR_INVALID;
        }
        const T v = static_cast<T>(values[i]);
        std::memcpy(p + i * sizeof(T), &v, sizeof(T));
    }
    return ZUN_NN_SUCCESS;
}

template int zun_nn_tensor_util::populate_vector_from_tensor<long>(const zun_nn_tensor&, std::vector<int>&);
template int zun_nn_tensor_util::populate_tensor_from_vector<signed char>(zun_nn_tensor&, const std::vector<int>&);
template int zun_nn_tensor_util::populate_tensor_from_vector<short>(zun_nn_tensor&, const std::vector<int>&);

// ---- content tests ----

namespace {

using content_test = bool (*)(const zun_nn_tensor&);

// For the signed 8-bit types "below 0" is exactly "sign bit set".
template <typename T>
bool none_negative(const zun_nn_tensor& t) {
    // A tensor without elements passes before its storage is looked at, so it needs no block. With
    // elements but too small or missing a block, the answer is false, since nothing could be
    // verified.
    const uint32_t count = t.num_elements();
    if (count == 0) {
        return true;
    }
    const uint8_t* p = elements_of(t, count, sizeof(T));
    if (p == nullptr) {
        return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        T v;
        std::memcpy(&v, p + i * sizeof(T), sizeof(T));
        if (v < 0) {  // false for NaN and -0.0
            return false;
        }
    }
    return true;
}

// Unsigned values cannot be below zero, so the storage is not examined and the answer is true even
// when no data is present.
bool always_true(const zun_nn_tensor&) { return true; }

// A null row makes is_non_negative answer false, meaning that the property was not established,
// not that a negative element was found.
constexpr std::array<content_test, kTypeCount> kNonNegative = {{
    &none_negative<float>,        // FLOAT32
    nullptr,                      // FLOAT16
    &none_negative<double>,       // DOUBLE
    &always_true,                 // UINT8
    &always_true,                 // UINT16
    &always_true,                 // UINT32
    &always_true,                 // UINT64
    &none_negative<signed char>,  // INT8
    &none_negative<short>,        // INT16
    &none_negative<int>,          // INT32
    nullptr,                      // INT64
    nullptr,                      // UINT4
    &none_negative<signed char>,  // INT4, one per byte
}};

using min_test = bool (*)(const zun_nn_tensor&, int, int);

// start and count must already be known to be non-negative, as has_min_integer ensures; a negative
// int would become a huge unsigned value. The 64-bit sum also keeps two large ints from
// overflowing.
template <typename T>
bool holds_minimum(const zun_nn_tensor& t, int start, int count) {
    const uint64_t end = static_cast<uint64_t>(start) + static_cast<uint64_t>(count);
    // The block must hold everything up to end, not just the tested range: start 2 with count 3
    // reads elements 2, 3 and 4 and needs room for 5.
    const uint8_t* base = elements_of(t, end, sizeof(T));
    if (base == nullptr) {
        return false;
    }
    for (uint64_t i = static_cast<uint64_t>(start); i < end; ++i) {
        T v;
        std::memcpy(&v, base + i * sizeof(T), sizeof(T));
        if (v == std::numeric_limits<T>::min()) {
            return true;
        }
    }
    return false;
}

constexpr std::array<min_test, kTypeCount> kMinTests = {{
    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,  // FLOAT32 .. UINT64
    &holds_minimum<signed char>,                                    // INT8
    &holds_minimum<short>,                                          // INT16
    &holds_minimum<int>,                                            // INT32
    &holds_minimum<long>,                                           // INT64
    nullptr,                                                        // UINT4
    &holds_minimum<signed char>,                                    // INT4: -128, one per byte
}};

}  // namespace

// The conditions are evaluated left to right, so the table is indexed only with a known type and
// called only through a non-null row.
bool zun_nn_tensor_util::is_non_negative(const zun_nn_tensor& tensor) {
    const zun_nn_data_type type = tensor.get_data_type();
    return known_type(type) && kNonNegative[type] != nullptr && kNonNegative[type](tensor);
}

// Tests count elements from start and stops at the first minimum, such as -128 for INT8 or -32768
// for INT16. False also covers an empty or negative range, a data type without a test, and a range
// the block cannot hold, so it does not prove that the minimum is absent.
bool zun_nn_tensor_util::has_min_integer(zun_nn_tensor& tensor, int start, int count) {
    const zun_nn_data_type type = tensor.get_data_type();
    if (count <= 0 || start < 0 || !known_type(type) || kMinTests[type] == nullptr) {
        return false;
    }
    return kMinTests[type](tensor, start, count);
}
