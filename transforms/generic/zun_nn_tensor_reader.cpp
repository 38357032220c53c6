/*
 * Turns raw tensor storage into integers, floats and real value ranges, checking type and size
 * before any byte is read. Single reads find the type's layout, copy the element out and decode
 * it, while integer_block does the checks once for a whole-block visit. Range queries use only the
 * quantization record and never touch the stored data.
 */
#include "transforms/generic/zun_nn_tensor_reader.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"

namespace {

// How the integer types lie in storage.
struct integer_layout {
    zun_nn_data_type type;
    uint32_t bytes;
    bool is_signed;
};

// A type missing from this table counts as not an integer for both the single and the block reads.
// The widest row sets the buffer size in read_integer_at.
constexpr integer_layout kIntegerLayouts[] = {
    {ZUN_NN_INT4, 1, true},  {ZUN_NN_UINT4, 1, false},  {ZUN_NN_INT8, 1, true},  {ZUN_NN_UINT8, 1, false},
    {ZUN_NN_INT16, 2, true}, {ZUN_NN_UINT16, 2, false}, {ZUN_NN_INT32, 4, true}, {ZUN_NN_UINT32, 4, false},
};

// The `bytes` stored bytes of element `index`, when the block holds them.
bool element_bytes(const zun_nn_tensor& tensor, size_t index, uint32_t bytes, uint8_t* out) {
    const zun_nn_tensor_storage& storage = tensor.storage();
    // Dividing avoids the overflow that index * bytes could hit, and drops a partial element at
    // the end: 10 bytes of a 4-byte type hold 2 elements, so index 2 is refused.
    if (storage.data == nullptr || storage.byte_size / bytes <= index) {
        return false;
    }
    // Copied rather than read through a cast pointer, because the offset may leave the element
    // unaligned.
    std::memcpy(out, storage.data + storage.byte_offset + index * bytes, bytes);
    return true;
}

// Sign-extends the `layout.bytes` little-endian bytes at `at` from the
// element's top bit.
int64_t decode(const uint8_t* at, const integer_layout& layout) {
    uint64_t bits = 0;
    // Starts at the last byte, the most significant one: the stored bytes 0x34 0x12 give 0x1234.
    for (uint32_t i = layout.bytes; i > 0; --i) {
        bits = (bits << 8) | at[i - 1];
    }
    const uint32_t width = layout.bytes * 8;
    const bool negative = layout.is_signed && ((bits >> (width - 1)) & 1u) != 0;
    // Subtracting 2^width gives the two's complement value: the INT8 byte 0xFE is 254 with its top
    // bit set, so 254 - 256 = -2. The width is at most 32, so the shift fits in 64 bits.
    return negative ? static_cast<int64_t>(bits) - (int64_t{1} << width) : static_cast<int64_t>(bits);
}

const integer_layout* layout_of(zun_nn_data_type type) {
    for (const integer_layout& layout : kIntegerLayouts) {
        if (layout.type == type) {
            return &layout;
        }
    }
    return nullptr;
}

}  // namespace

bool zun_nn_tensor_reader::integer_block(const zun_nn_tensor& tensor, uint32_t& bytes, bool& is_signed,
                                         const uint8_t*& at, size_t& count) {
    const integer_layout* layout = layout_of(tensor.get_data_type());
    const zun_nn_tensor_storage& storage = tensor.storage();
    count = tensor.num_elements();
    // An empty tensor with a non-null block passes with a count of 0, so a visit succeeds without
    // a call. On failure `count` has already been written, but the other outputs have not.
    if (layout == nullptr || storage.data == nullptr || storage.byte_size / layout->bytes < count) {
        return false;
    }
    bytes = layout->bytes;
    is_signed = layout->is_signed;
    at = storage.data + storage.byte_offset;
    return true;
}

int zun_nn_tensor_reader::read_integer_at(const zun_nn_tensor& tensor, size_t index, int64_t& value) {
    const integer_layout* layout = layout_of(tensor.get_data_type());
    if (layout == nullptr) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    uint8_t bytes[4] = {};
    if (!element_bytes(tensor, index, layout->bytes, bytes)) {
        return ZUN_NN_ERR_INVALID;
    }
    value = decode(bytes, *layout);
    return ZUN_NN_SUCCESS;
}

int zun_nn_tensor_reader::read_float_at(const zun_nn_tensor& tensor, size_t index, float& value) {
    if (tensor.get_data_type() != ZUN_NN_FLOAT32) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    uint8_t bytes[sizeof(float)] = {};
    if (!element_bytes(tensor, index, sizeof(float), bytes)) {
        return ZUN_NN_ERR_INVALID;
    }
    std::memcpy(&value, bytes, sizeof(float));
    return ZUN_NN_SUCCESS;
}

bool zun_nn_tensor_reader::tensor_range(const zun_nn_tensor& tensor, double& low, double& high) {
    // Handled before record_range, which refuses an unquantized record: here the missing record
    // means no bound, not an unreadable range.
    if (tensor.quantization().type == ZUN_NN_QUANT_NONE) {
        low = -std::numeric_limits<double>::infinity();
        high = std::numeric_limits<double>::infinity();
        return true;
    }
    return record_range(tensor.quantization(), low, high);
}

bool zun_nn_tensor_reader::record_range(const zun_nn_quant& quant, double& low, double& high) {
    const zun_nn_quant_tf& e = quant.encoding;
    // The finiteness test also catches NaN, which would slip past the `<= 0.0f` comparison. Equal
    // qmin and qmax are accepted and give a single-point range.
    if (quant.type == ZUN_NN_QUANT_NONE || quant.per_channel || !std::isfinite(e.scale) || e.scale <= 0.0f ||
        e.qmin > e.qmax) {
        return false;
    }
    const double scale = e.scale;
    // The offset is added, not subtracted: qmin 0, qmax 255, offset -128 and scale 0.5 give -64 to
    // 63.5. The positive scale keeps low from exceeding high.
    low = (static_cast<double>(e.qmin) + e.offset) * scale;
    high = (static_cast<double>(e.qmax) + e.offset) * scale;
    return true;
}
