/*
 * Turns the fields of host records into IR values and checks the records before they are used. The
 * operation check goes through name, property count, property values, inputs and outputs, and each
 * tensor through name, shape, quantization and data; later steps index by what earlier ones have
 * bounded, so the order must stay. Property conversions share one routine that finds the bytes and
 * counts the elements, and the single-valued forms build on the list forms. Faults are worded as
 * strings, where empty means none, and turned into a message and a status by the caller. The first
 * fault ends a check.
 */
#include "brem_engine/brem_adaptor/src/brem_adaptor_helper.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <type_traits>

#include "brem_engine/brem_adaptor/src/brem_adaptor_axis_check.h"
#include "brem_engine/brem_adaptor/src/brem_adaptor_op_handler.h"
#include "ir/zun_nn_graph_name.h"
#include "ir/zun_nn_refusal.h"
#include "lowering/records/ixo_tensor.h"

namespace {

constexpr int32_t kInvalidArgument = BREM_ADAPTOR_ERROR_INVALID_ARGUMENT;
// Also the end of the scan that lists the allowed bitwidths, so the range test and the listed
// values cannot drift apart.
constexpr int32_t kMaxBitwidth = 64;
static_assert(brem_adaptor_helper::MAX_RANK == IXO_TENSOR_MAX_RANK,
              "a host tensor has no more dimensions than the model binary's tensor record");

struct host_data_type {
    int32_t code;
    zun_nn_data_type type;
};

// A bool becomes UINT8 and cannot be told from one afterwards. No row gives a 4-bit type: four-bit
// values come in wider elements, and the bitwidth of the quantization record marks them.
constexpr host_data_type kHostDataTypes[] = {
    {BREM_ADAPTOR_DATATYPE_INT_8, ZUN_NN_INT8},       {BREM_ADAPTOR_DATATYPE_INT_16, ZUN_NN_INT16},
    {BREM_ADAPTOR_DATATYPE_INT_32, ZUN_NN_INT32},     {BREM_ADAPTOR_DATATYPE_INT_64, ZUN_NN_INT64},
    {BREM_ADAPTOR_DATATYPE_UINT_8, ZUN_NN_UINT8},     {BREM_ADAPTOR_DATATYPE_UINT_16, ZUN_NN_UINT16},
    {BREM_ADAPTOR_DATATYPE_UINT_32, ZUN_NN_UINT32},   {BREM_ADAPTOR_DATATYPE_UINT_64, ZUN_NN_UINT64},
    {BREM_ADAPTOR_DATATYPE_FLOAT_16, ZUN_NN_FLOAT16}, {BREM_ADAPTOR_DATATYPE_FLOAT_32, ZUN_NN_FLOAT32},
    {BREM_ADAPTOR_DATATYPE_BOOL_8, ZUN_NN_UINT8},
};

// Element bytes by IR data type, indexed by the enumeration value.
constexpr uint32_t kByteWidth[] = {
    4, // FLOAT32
    2, // FLOAT16
    8, // DOUBLE
    1, // UINT8
    2, // UINT16
    4, // UINT32
    8, // UINT64
    1, // INT8
    2, // INT16
    4, // INT32
    8, // INT64
    1, // UINT4
    1, // INT4
};
// Catches a data type added without a width. It does not catch rows in the wrong order, so the
// table must follow the enumeration by hand.
static_assert(sizeof(kByteWidth) / sizeof(kByteWidth[0]) == ZUN_NN_DATA_TYPE_NOT_SET, "one width per data type");

struct reduce_kind {
    BremAdaptor_OpType_t op_type;
    int32_t kind;
};

// A reduce operation without a row here is answered with kNoReduceKind, which lies outside the
// kinds 0 .. 4 of this table.
constexpr reduce_kind kReduceKinds[] = {
    {BREM_ADAPTOR_OP_REDUCE_2, 2}, {BREM_ADAPTOR_OP_REDUCE_0, 0},   {BREM_ADAPTOR_OP_REDUCE_4, 4},
    {BREM_ADAPTOR_OP_REDUCE_1, 1}, {BREM_ADAPTOR_OP_REDUCE_SUM, 3},
};
constexpr int32_t kNoReduceKind = 8;

constexpr const char* kMemHandleMessage = brem_adaptor_helper::MEMHANDLE_MESSAGE;
// One message covers several conditions; property_data_fault() is the function that tells them
// apart.
constexpr const char* kPropertyDataMessage = "data size is 0 or byte width is 0 or data size % byte width is 0";

// Host data may sit at any address: every element is copied out byte-wise.
template <typename T>
T read_element(const uint8_t* bytes, size_t i) {
    T value;
    std::memcpy(&value, bytes + i * sizeof(T), sizeof(T));
    return value;
}

// Values that fit keep their meaning: a uint8 200 stays 200. A uint32 4294967295 becomes -1, and
// an int64 4294967298 becomes 2.
template <typename T>
std::vector<int32_t> read_ints(const void* bytes, size_t n) {
    std::vector<int32_t> out;
    out.reserve(n);
    const uint8_t* base = static_cast<const uint8_t*>(bytes);
    for (size_t i = 0; i < n; ++i) {
        // 64-bit values keep their low 32 bits (two's complement wrap).
        out.push_back(static_cast<int32_t>(static_cast<uint32_t>(read_element<T>(base, i))));
    }
    return out;
}

// Widens with the sign kept: the byte 0xFF becomes -1 here, where the uint8_t reading gives 255.
template <>
std::vector<int32_t> read_ints<int8_t>(const void* bytes, size_t n) {
    std::vector<int32_t> out;
    out.reserve(n);
    const uint8_t* base = static_cast<const uint8_t*>(bytes);
    for (size_t i = 0; i < n; ++i) {
        out.push_back(read_element<int8_t>(base, i));
    }
    return out;
}

// The two-byte counterpart: the bits 0xFFFE become -2, where the uint16_t reading gives 65534.
template <>
std::vector<int32_t> read_ints<int16_t>(const void* bytes, size_t n) {
    std::vector<int32_t> out;
    out.reserve(n);
    const uint8_t* base = static_cast<const uint8_t*>(bytes);
    for (size_t i = 0; i < n; ++i) {
        out.push_back(read_element<int16_t>(base, i));
    }
    return out;
}

// Bytes of a property value and their element type; 1002 when the value
// carries no whole number of elements.
int32_t property_bytes(const BremAdaptor_Property_t& property, const void*& bytes, zun_nn_data_type& type,
                       size_t& count) {
    const BremAdaptor_Tensor_t& value = property.value;
    type = brem_adaptor_helper::to_zun_dt(value.dataType);
    // Width 0 marks a type code the host table does not hold, and the test after the switch
    // refuses it.
    const uint32_t width = brem_adaptor_helper::get_byte_width(type);
    uint32_t size = 0;
    bytes = nullptr;
    switch (value.data.storageType) {
    case BREM_ADAPTOR_STORAGE_TYPE_MEMHANDLE:
        // `bytes` stays null on this path, so the general data message follows this one and the
        // value is refused.
        BREM_ADAPTOR_REPORT("%s", kMemHandleMessage);
        break;
    case BREM_ADAPTOR_STORAGE_TYPE_RAW:
        bytes = value.data.value.ptr;
        size = value.data.dataSize;
        break;
    case BREM_ADAPTOR_STORAGE_TYPE_VALUE:
        // The value sits inside the record itself, so it is exactly one element and the pointer is
        // good only as long as the host's property is.
        bytes = &value.data.value;
        size = width;
        break;
    default:
        break;
    }
    // The width is tested before the remainder is taken, as a remainder by 0 is undefined.
    if (bytes == nullptr || width == 0 || size == 0 || size % width != 0) {
        BREM_ADAPTOR_REPORT("%s", kPropertyDataMessage);
        return kInvalidArgument;
    }
    // Twelve bytes of INT32 make three elements; ten bytes were refused above.
    count = size / width;
    return BREM_ADAPTOR_SUCCESS;
}

}  // namespace

// Names the first reason a property's data cannot be read, by the same conditions as
// property_bytes() but without logging. The text has no subject, so the caller puts the name of
// the property before it.
std::string brem_adaptor_helper::property_data_fault(const BremAdaptor_Property_t& property) {
    const BremAdaptor_Tensor_t& value = property.value;
    const uint32_t width = get_byte_width(to_zun_dt(value.dataType));
    char code[16];
    std::snprintf(code, sizeof(code), "0x%x", static_cast<unsigned>(value.dataType));
    switch (value.data.storageType) {
    case BREM_ADAPTOR_STORAGE_TYPE_NONE:
        return "holds no data (storage NONE)";
    case BREM_ADAPTOR_STORAGE_TYPE_MEMHANDLE:
        return "is held by a memory handle, which the library cannot read";
    case BREM_ADAPTOR_STORAGE_TYPE_VALUE:
        // An inline value has no size or pointer to test; its data type is still checked below.
        break;
    case BREM_ADAPTOR_STORAGE_TYPE_RAW:
        if (value.data.dataSize == 0 || value.data.value.ptr == nullptr) {
            return "holds no data (" + std::to_string(value.data.dataSize) + " bytes)";
        }
        break;
    default:
        return "has storage kind " + std::to_string(value.data.storageType) + ", which the library does not know";
    }
    if (width == 0) {
        return "has data type " + std::string(code) + ", which is no BREM_ADAPTOR_DATATYPE_* code";
    }
    // The width is not 0 here, which the remainder needs. Ten bytes of a 4-byte type are refused,
    // twelve are not.
    if (value.data.storageType == BREM_ADAPTOR_STORAGE_TYPE_RAW && value.data.dataSize % width != 0) {
        return "holds " + std::to_string(value.data.dataSize) + " bytes, not a whole number of " +
               std::to_string(width) + "-byte values";
    }
    return "";
}

namespace {

// Refuses infinities and NaN alone. Zero and negative scales pass this test; for per-channel
// records unusable_channel_scale() refuses them at conversion.
bool finite_scale(float scale) { return std::isfinite(scale); }

// The integer data types a quantization record describes, by width in bits.
struct integer_width {
    zun_nn_data_type type;
    int32_t bits;
};

// Floating-point and 4-bit types have no row, so their width reads as 0 and the zero point and
// width comparisons are skipped for them.
constexpr integer_width kIntegerWidths[] = {
    {ZUN_NN_UINT8, 8},  {ZUN_NN_UINT16, 16}, {ZUN_NN_UINT32, 32}, {ZUN_NN_UINT64, 64},
    {ZUN_NN_INT8, 8},   {ZUN_NN_INT16, 16},  {ZUN_NN_INT32, 32},  {ZUN_NN_INT64, 64},
};

// 0 for a type that is not an integer one.
int32_t integer_bits(zun_nn_data_type type) {
    for (const integer_width& entry : kIntegerWidths) {
        if (entry.type == type) {
            return entry.bits;
        }
    }
    return 0;
}

// The message the conversion logs for a bitwidth no record holds (outside
// 1 .. 64, or no quantization type's); null for one a record holds.
// `per_channel` names the record's kind.
const char* unheld_bitwidth_message(int32_t bitwidth, bool per_channel) {
    // The range is settled first, so get_quant_type() is asked about 1 .. 64 alone.
    if (bitwidth < 1 || bitwidth > kMaxBitwidth) {
        return per_channel ? "Per channel bitwidth is out of range" : "Scale offset bitwidth is out of range";
    }
    if (zun_nn_quant::get_quant_type(bitwidth) == ZUN_NN_QUANT_INVALID) {
        return per_channel ? "Per channel quantization type is not supported"
                           : "Scale offset quantization type is not supported";
    }
    return nullptr;
}

// The bitwidths a record may carry, as a rule lists them ("4, 5, ... or 64").
std::string held_bitwidths() {
    // Asks the same test that refuses a bitwidth, once for each of 1 .. 64, so the list in the
    // message follows the quantization types without a second table.
    std::vector<std::string> held;
    for (int32_t bitwidth = 1; bitwidth <= kMaxBitwidth; ++bitwidth) {
        if (unheld_bitwidth_message(bitwidth, false) == nullptr) {
            held.push_back(std::to_string(bitwidth));
        }
    }
    std::string text;
    for (size_t i = 0; i < held.size(); ++i) {
        // The last entry is joined by "or" and the others by commas: 4, 8 and 16 become "4, 8 or
        // 16". A single entry stands alone, as the first test wins.
        text += (i == 0 ? "" : i + 1 == held.size() ? " or " : ", ") + held[i];
    }
    return text;
}

// The rule of a bitwidth no record holds; `what` names the encoding ("" or
// "channel 3 "). An integer type is told its own width.
std::string unheld_bitwidth_rule(zun_nn_data_type type, int32_t bits, int32_t bitwidth, const std::string& what) {
    std::string rule = what + "bitwidth " + std::to_string(bitwidth) + " is none a record may hold (" +
                       held_bitwidths() + ")";
    // A named channel means the record was read as per-channel, so the advice about a mistaken
    // encoding code 0 is left out.
    if (!what.empty()) {
        return rule + (bits != 0 ? ": give bitwidth " + std::to_string(bits) + " (" +
                                       zun_nn_refusal::data_type_name(type) + ")"
                                 : ": give one of them");
    }
    // One encoding's three fields share their bytes with the per-channel
    // record's axis, count and entry pointer: a bitwidth no record holds is
    // often that pointer read under the other code.
    rule += ", and the encoding code may not match the fields given: encoding 0 reads one scale, offset and "
            "bitwidth; give ";
    return rule + (bits != 0 ? "bitwidth " + std::to_string(bits) + " (" + zun_nn_refusal::data_type_name(type) +
                                   "), or encoding 1 for per-channel fields"
                             : "one of those bitwidths, encoding 1 for per-channel fields, or another encoding code "
                               "for a tensor that is not quantized");
}

// What one encoding says that the type cannot hold; `what` names the
// encoding in the rule ("" or "channel 3 ").
std::string encoding_fault(zun_nn_data_type type, int32_t bits, const BremAdaptor_ScaleOffset_t& encoding,
                           bool weight, const std::string& what) {
    // Precondition: `bits` is the width of an integer type and not 0, as the shifts below use bits
    // - 1. quant_fault() returns before the call for any other type.
    const char* name = zun_nn_refusal::data_type_name(type);
    if (encoding.bitwidth > bits) {
        return what + "bitwidth " + std::to_string(encoding.bitwidth) + " is wider than " + name + " (" +
               std::to_string(bits) + " bits)";
    }
    // With INT8 data, bitwidth 4 passes for a weight and is refused for any other tensor.
    if (encoding.bitwidth < bits && !weight) {
        return what + "bitwidth " + std::to_string(encoding.bitwidth) + " is narrower than " + name + " (" +
               std::to_string(bits) + " bits), which only a constant weight may be";
    }
    // The zero point of a 32-bit offset lies in -(2^31 - 1) .. 2^31.
    const int64_t zero_point = -static_cast<int64_t>(encoding.offset);
    // The negation above is done in 64 bits because the offset -2147483648 has no positive
    // counterpart in 32 bits.
    bool outside = false;
    std::string range;
    if (brem_adaptor_helper::get_signed(type)) {
        // 64 bits are taken from numeric_limits because the shifted value would not fit int64_t.
        // For INT8 the range is -128 .. 127, so offset 128 (zero point -128) fits and offset -128
        // (zero point 128) does not.
        const int64_t lowest = bits == 64 ? std::numeric_limits<int64_t>::min() : -(int64_t{1} << (bits - 1));
        const int64_t highest = bits == 64 ? std::numeric_limits<int64_t>::max() : (int64_t{1} << (bits - 1)) - 1;
        outside = zero_point < lowest || zero_point > highest;
        range = std::to_string(lowest) + " .. " + std::to_string(highest);
    } else {
        // Shifting a 64-bit value by 64 is undefined, hence the separate case. For UINT8 the
        // highest is 255: offset -255 fits, offset 1 puts the zero point at -1 and is refused.
        const uint64_t highest = bits == 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
        // The sign is tested before the cast, which would turn -1 into the largest unsigned value.
        outside = zero_point < 0 || static_cast<uint64_t>(zero_point) > highest;
        range = "0 .. " + std::to_string(highest);
    }
    if (outside) {
        return what + "offset " + std::to_string(encoding.offset) + " puts the zero point at " +
               std::to_string(zero_point) + ", outside " + name + " (" + range + ")";
    }
    return "";
}

// 1002 with the fault's message; 0 when there is none.
int32_t refuse_fault(const std::string& fault) {
    if (fault.empty()) {
        return BREM_ADAPTOR_SUCCESS;
    }
    BREM_ADAPTOR_REPORT(std::string("The quantization record cannot be held: ") + fault);
    return kInvalidArgument;
}

} // namespace

// Prints the last part of the path, so "a/b/c.cpp" becomes "c.cpp". A null file or function is
// printed as empty text, since printf must not be handed a null string.
void brem_adaptor_helper::report_location(const char* file, int line, const char* function) {
    const char* name = file != nullptr ? file : "";
    const char* slash = std::strrchr(name, '/');
    std::printf("%s: %d %s \n", slash != nullptr ? slash + 1 : name, line, function != nullptr ? function : "");
    // Flushed at once, so the line is out even if the process ends abnormally soon after.
    std::fflush(stdout);
}

// A code without a row gives ZUN_NN_DATA_TYPE_NOT_SET, whose byte width is 0. Callers rely on that
// pair to notice an unknown type.
zun_nn_data_type brem_adaptor_helper::to_zun_dt(int32_t code) {
    for (const host_data_type& entry : kHostDataTypes) {
        if (entry.code == code) {
            return entry.type;
        }
    }
    return ZUN_NN_DATA_TYPE_NOT_SET;
}

uint32_t brem_adaptor_helper::get_byte_width(zun_nn_data_type type) {
    // NOT_SET is one past the table's last entry and must not index it.
    return (type >= 0 && type < ZUN_NN_DATA_TYPE_NOT_SET) ? kByteWidth[type] : 0;
}

bool brem_adaptor_helper::get_signed(zun_nn_data_type type) {
    // The default takes in the signed integers, the floating-point types and NOT_SET as well, so
    // true does not mean that the type is an integer.
    switch (type) {
    case ZUN_NN_UINT8:
    case ZUN_NN_UINT16:
    case ZUN_NN_UINT32:
    case ZUN_NN_UINT64:
    case ZUN_NN_UINT4:
        return false;
    default:
        return true;
    }
}

// Data held inline in the record does not count as constant, nor does a raw record of size 0. The
// pointer is not tested here, so a caller that reads the data must do it.
bool brem_adaptor_helper::is_constant(const BremAdaptor_Tensor_t& tensor) {
    return tensor.data.storageType == BREM_ADAPTOR_STORAGE_TYPE_RAW && tensor.data.dataSize != 0;
}

std::string brem_adaptor_helper::float_text(float value) {
    char text[32];
    // %g keeps six significant digits, so the text is for messages and does not always read back
    // as the same float. The longest forms, such as -1.17549e-38, fit the buffer easily.
    std::snprintf(text, sizeof(text), "%g", static_cast<double>(value));
    return text;
}

int32_t brem_adaptor_helper::get_reduce_type(BremAdaptor_OpType_t op_type) {
    for (const reduce_kind& entry : kReduceKinds) {
        if (entry.op_type == op_type) {
            return entry.kind;
        }
    }
    return kNoReduceKind;
}

// Appends to `out` without clearing it, and a refusal midway leaves the dimensions already added.
// Callers should pass an empty shape and drop it on failure.
int32_t brem_adaptor_helper::to_zun_shape(const BremAdaptor_Shape_t& shape, zun_nn_tensor_shape& out) {
    if (shape.rank > MAX_RANK) {
        BREM_ADAPTOR_REPORT("The rank of adaptor shape %d is above %d", shape.rank, MAX_RANK);
        return kInvalidArgument;
    }
    // A negative rank is no count of dimensions: read as none, it would turn
    // every tensor of the host into a one-element scalar.
    if (shape.rank < 0) {
        BREM_ADAPTOR_REPORT("The rank of adaptor shape %d is below 0", shape.rank);
        return kInvalidArgument;
    }
    // Rank 0 is a scalar and needs no dimension array.
    if (shape.rank > 0 && shape.dimensions == nullptr) {
        BREM_ADAPTOR_REPORT("The dimensions of adaptor shape are empty");
        return kInvalidArgument;
    }
    for (int32_t i = 0; i < shape.rank; ++i) {
        const uint32_t dim = shape.dimensions[i];
        // A dimension of 0 is refused at this conversion, although check_shape() lets it pass.
        if (dim == 0) {
            BREM_ADAPTOR_REPORT("The dimension of adaptor shape is 0");
            return kInvalidArgument;
        }
        // The IR holds dimensions as int32_t; 2147483648 would come out negative after the cast
        // below.
        if (dim > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) {
            BREM_ADAPTOR_REPORT("The dimension of adaptor shape %u is too large", dim);
            return kInvalidArgument;
        }
        out.push_back(static_cast<int32_t>(dim));
    }
    return BREM_ADAPTOR_SUCCESS;
}

// Gives the index of the first channel whose scale cannot be used, or -1 when there is none. Null
// entries also give -1, so the caller must have tested the pointer to read that as a pass.
int32_t brem_adaptor_helper::unusable_channel_scale(const BremAdaptor_AxisScaleOffset_t& axis) {
    if (axis.scaleOffset == nullptr) {
        return -1;
    }
    // The second bound keeps the index within int32_t, so that it cannot be mistaken for the -1 of
    // success.
    for (uint32_t i = 0; i < axis.numScaleOffsets && i <= static_cast<uint32_t>(std::numeric_limits<int32_t>::max());
         ++i) {
        // Zero, denormal, negative, infinite or not a number: no multiplier
        // reproduces the channel, which would read as 0 in the model.
        if (!std::isnormal(axis.scaleOffset[i].scale) || axis.scaleOffset[i].scale < 0.0f) {
            return static_cast<int32_t>(i);
        }
    }
    return -1;
}

const char* brem_adaptor_helper::bitwidth_message(const BremAdaptor_QuantizeParams_t& params) {
    // Only the fields the encoding code defines are read.
    if (params.encoding == BREM_ADAPTOR_QUANTIZE_SCALE_OFFSET) {
        return unheld_bitwidth_message(params.u.scaleOffsetEncoding.bitwidth, false);
    }
    if (params.encoding != BREM_ADAPTOR_QUANTIZE_AXIS_SCALE_OFFSET) {
        return nullptr;
    }
    const BremAdaptor_AxisScaleOffset_t& axis = params.u.axisScaleOffsetEncoding;
    // The first channel with a bitwidth no record holds decides the message. Null entries end the
    // loop before anything is read.
    for (uint32_t i = 0; axis.scaleOffset != nullptr && i < axis.numScaleOffsets; ++i) {
        if (const char* message = unheld_bitwidth_message(axis.scaleOffset[i].bitwidth, true)) {
            return message;
        }
    }
    return nullptr;
}

std::string brem_adaptor_helper::quant_fault(zun_nn_data_type type, const BremAdaptor_QuantizeParams_t& params,
                                             bool weight) {
    // 0 for a type without an integer width: its bitwidth is still judged, but the zero point and
    // width comparisons are skipped.
    const int32_t bits = integer_bits(type);
    // A bitwidth no record holds is refused whatever the type, before
    // anything is read as that width.
    if (params.encoding == BREM_ADAPTOR_QUANTIZE_SCALE_OFFSET) {
        const int32_t bitwidth = params.u.scaleOffsetEncoding.bitwidth;
        if (unheld_bitwidth_message(bitwidth, false) != nullptr) {
            return unheld_bitwidth_rule(type, bits, bitwidth, "");
        }
        return bits == 0 ? "" : encoding_fault(type, bits, params.u.scaleOffsetEncoding, weight, "");
    }
    if (params.encoding != BREM_ADAPTOR_QUANTIZE_AXIS_SCALE_OFFSET) {
        return "";
    }
    const BremAdaptor_AxisScaleOffset_t& axis = params.u.axisScaleOffsetEncoding;
    // All bitwidths are looked at before any offset: a bad bitwidth in channel 5 is told ahead of
    // a misplaced zero point in channel 0.
    for (uint32_t i = 0; axis.scaleOffset != nullptr && i < axis.numScaleOffsets; ++i) {
        const int32_t bitwidth = axis.scaleOffset[i].bitwidth;
        if (unheld_bitwidth_message(bitwidth, true) != nullptr) {
            return unheld_bitwidth_rule(type, bits, bitwidth, "channel " + std::to_string(i) + " ");
        }
    }
    if (bits == 0) {
        return "";
    }
    // The second pass compares each channel with the type, now that every bitwidth is known to be
    // one a record holds.
    for (uint32_t i = 0; axis.scaleOffset != nullptr && i < axis.numScaleOffsets; ++i) {
        std::string fault =
            encoding_fault(type, bits, axis.scaleOffset[i], weight, "channel " + std::to_string(i) + " ");
        if (!fault.empty()) {
            return fault;
        }
    }
    return "";
}

namespace {

// The bitwidth a record gives every value: the per-tensor one, or the first
// channel's (the conversion refuses channels of differing bitwidths); 0 for
// a tensor not quantized.
int32_t record_bitwidth(const BremAdaptor_QuantizeParams_t& params) {
    if (params.encoding == BREM_ADAPTOR_QUANTIZE_SCALE_OFFSET) {
        return params.u.scaleOffsetEncoding.bitwidth;
    }
    // Binding the reference reads nothing; its fields are looked at only after the encoding code
    // has shown that they are the ones in use.
    const BremAdaptor_AxisScaleOffset_t& axis = params.u.axisScaleOffsetEncoding;
    if (params.encoding == BREM_ADAPTOR_QUANTIZE_AXIS_SCALE_OFFSET && axis.numScaleOffsets > 0 &&
        axis.scaleOffset != nullptr) {
        return axis.scaleOffset[0].bitwidth;
    }
    return 0;
}

// The first of `count` elements of type T outside low .. high, as
// "<value> at element <index>"; empty when all fit.
template <typename T>
std::string first_outside(const void* data, size_t count, int64_t low, int64_t high) {
    for (size_t i = 0; i < count; ++i) {
        T value;
        std::memcpy(&value, static_cast<const uint8_t*>(data) + i * sizeof(T), sizeof(T));
        // An unsigned element cannot lie below the range, since the lower bound its caller passes
        // is 0, and the signed test drops that comparison.
        const bool below = std::is_signed<T>::value && static_cast<int64_t>(value) < low;
        // Unsigned elements are compared as uint64_t, because a uint64 above the int64 maximum
        // would turn negative in a signed comparison and pass. `high` must not be negative for
        // this to hold.
        const bool above = std::is_signed<T>::value ? static_cast<int64_t>(value) > high
                                                    : static_cast<uint64_t>(value) > static_cast<uint64_t>(high);
        if (below || above) {
            // std::to_string takes one-byte elements as integers, so the message shows a number
            // and not a character.
            return std::to_string(value) + " at element " + std::to_string(i);
        }
    }
    return "";
}

using outside_reader = std::string (*)(const void*, size_t, int64_t, int64_t);

// The integer element types whose values can be read and checked.
struct element_reader {
    zun_nn_data_type type;
    outside_reader read;
};

// A constant of a type without a row is not looked at: four_bit_value_fault() returns no fault for
// it.
constexpr element_reader kElementReaders[] = {
    {ZUN_NN_INT8, first_outside<int8_t>},     {ZUN_NN_UINT8, first_outside<uint8_t>},
    {ZUN_NN_INT16, first_outside<int16_t>},   {ZUN_NN_UINT16, first_outside<uint16_t>},
    {ZUN_NN_INT32, first_outside<int32_t>},   {ZUN_NN_UINT32, first_outside<uint32_t>},
    {ZUN_NN_INT64, first_outside<int64_t>},   {ZUN_NN_UINT64, first_outside<uint64_t>},
};

constexpr int32_t kFourBits = 4;

} // namespace

std::string brem_adaptor_helper::four_bit_value_fault(const BremAdaptor_Tensor_t& tensor) {
    // A tensor without data in the record has no values to judge, and any bitwidth but 4 is left
    // alone.
    if (!is_constant(tensor) || tensor.data.value.ptr == nullptr || record_bitwidth(tensor.quantizeParams) != kFourBits) {
        return "";
    }
    const zun_nn_data_type type = to_zun_dt(tensor.dataType);
    const bool is_signed = get_signed(type);
    // Signed types give -8 .. 7 and unsigned ones 0 .. 15. The elements keep their full width, so
    // an INT8 constant can hold 9, which four bits cannot.
    const int64_t low = is_signed ? -(int64_t{1} << (kFourBits - 1)) : 0;
    const int64_t high = is_signed ? (int64_t{1} << (kFourBits - 1)) - 1 : (int64_t{1} << kFourBits) - 1;
    for (const element_reader& reader : kElementReaders) {
        if (reader.type != type) {
            continue;
        }
        // The matching row makes this an integer type, so the byte width is not 0. Bytes after the
        // last whole element are left out of the count.
        const size_t count = tensor.data.dataSize / get_byte_width(type);
        const std::string outside = reader.read(tensor.data.value.ptr, count, low, high);
        if (outside.empty()) {
            return "";
        }
        return "holds " + outside + ", outside " + std::to_string(low) + " .. " + std::to_string(high) +
               ", the values of its bitwidth 4 on " + zun_nn_refusal::data_type_name(type) +
               ": a four-bit weight keeps only its low four bits; give values in range, or bitwidth 5 to 8";
    }
    return "";
}

int32_t brem_adaptor_helper::to_zun_quant(zun_nn_data_type type, const BremAdaptor_QuantizeParams_t& params,
                                          zun_nn_quant& out, bool weight) {
    if (params.encoding == BREM_ADAPTOR_QUANTIZE_SCALE_OFFSET) {
        const BremAdaptor_ScaleOffset_t& so = params.u.scaleOffsetEncoding;
        // quant_fault() would refuse this bitwidth too; testing it first logs the shorter message
        // of its own and keeps the quantization type below valid.
        if (const char* message = unheld_bitwidth_message(so.bitwidth, false)) {
            BREM_ADAPTOR_REPORT("%s", message);
            return kInvalidArgument;
        }
        const zun_nn_quant_type qtype = zun_nn_quant::get_quant_type(so.bitwidth);
        ZUN_RETURN_IF_ERROR(refuse_fault(quant_fault(type, params, weight)));
        // Reached after every test of the per-tensor record, so a refused one leaves `out` as it
        // was.
        out = zun_nn_quant(qtype, so.scale, static_cast<int>(so.offset), get_signed(type), false);
        return BREM_ADAPTOR_SUCCESS;
    }
    if (params.encoding == BREM_ADAPTOR_QUANTIZE_AXIS_SCALE_OFFSET) {
        const BremAdaptor_AxisScaleOffset_t& axis = params.u.axisScaleOffsetEncoding;
        // A single entry is refused even where its dimension has size 1, a case check_quant() lets
        // pass.
        if (axis.numScaleOffsets < 2) {
            BREM_ADAPTOR_REPORT("Invalid quantization per channel number");
            return kInvalidArgument;
        }
        if (axis.scaleOffset == nullptr) {
            BREM_ADAPTOR_REPORT("The per channel encodings are empty");
            return kInvalidArgument;
        }
        // Entry 0 may be read only now that the count and the pointer have been tested.
        const int32_t bitwidth = axis.scaleOffset[0].bitwidth;
        if (bitwidth < 1 || bitwidth > kMaxBitwidth) {
            BREM_ADAPTOR_REPORT("Per channel bitwidth is out of range");
            return kInvalidArgument;
        }
        // The result has one type for all its channels, so a channel of another bitwidth could not
        // be represented. Widths 8, 8, 4 are refused at channel 2.
        for (uint32_t i = 1; i < axis.numScaleOffsets; ++i) {
            if (axis.scaleOffset[i].bitwidth != bitwidth) {
                BREM_ADAPTOR_REPORT("The bitwidth of encoding is invalid");
                return kInvalidArgument;
            }
        }
        const int32_t unusable = unusable_channel_scale(axis);
        if (unusable >= 0) {
            BREM_ADAPTOR_REPORT("Per channel scale %g of channel %d is not a positive normal number",
                                static_cast<double>(axis.scaleOffset[unusable].scale), unusable);
            return kInvalidArgument;
        }
        // Written before the remaining tests, so a record refused below leaves a changed `out`;
        // callers should not use it after a failure status.
        out.type = zun_nn_quant::get_quant_type(bitwidth);
        if (out.type == ZUN_NN_QUANT_INVALID) {
            BREM_ADAPTOR_REPORT("Per channel quantization type is not supported");
            return kInvalidArgument;
        }
        ZUN_RETURN_IF_ERROR(refuse_fault(quant_fault(type, params, weight)));
        out.is_signed = get_signed(type);
        out.per_channel = true;
        out.axis = axis.axis;
        // Room is asked for on top of what is already there, because the loop appends. Encodings
        // present in `out` before the call stay in front.
        out.channel_encodings.reserve(out.channel_encodings.size() + axis.numScaleOffsets);
        for (uint32_t i = 0; i < axis.numScaleOffsets; ++i) {
            const BremAdaptor_ScaleOffset_t& so = axis.scaleOffset[i];
            // Each channel goes through the same constructor as a per-tensor record, so both kinds
            // get their encoding values in the same way.
            const zun_nn_quant channel(out.type, so.scale, static_cast<int>(so.offset), out.is_signed, false);
            out.channel_encodings.push_back(channel.encoding);
        }
        return BREM_ADAPTOR_SUCCESS;
    }
    // Any other encoding code means not quantized here: the call succeeds and `out` keeps what the
    // caller put in it.
    return BREM_ADAPTOR_SUCCESS;
}

int32_t brem_adaptor_helper::to_zun_layout(int32_t layout, int rank, zun_nn_data_layout& out) {
    if (layout != BREM_ADAPTOR_LAYOUT_DEFAULT) {
        BREM_ADAPTOR_REPORT("Layout type is not supported");
        return kInvalidArgument;
    }
    // An order left from an earlier call is dropped, then the dimensions are listed as they are:
    // rank 4 gives 0, 1, 2, 3, and rank 0 an empty order.
    out.order.clear();
    for (int i = 0; i < rank; ++i) {
        out.order.push_back(i);
    }
    out.channel_block = 0;
    return BREM_ADAPTOR_SUCCESS;
}

// Gives a pointer into the host's record or memory and copies nothing, so the result must not
// outlive them. A null result means there is nothing to read.
const void* brem_adaptor_helper::to_zun_data(uint32_t byte_width, const BremAdaptor_Data_t& data,
                                             uint32_t& byte_count) {
    switch (data.storageType) {
    case BREM_ADAPTOR_STORAGE_TYPE_VALUE:
        byte_count = byte_width;
        // This points at the value inside `data` itself, so `data` must be the host's record and
        // not a temporary copy.
        return &data.value;
    case BREM_ADAPTOR_STORAGE_TYPE_RAW:
        byte_count = data.dataSize;
        return data.value.ptr;
    case BREM_ADAPTOR_STORAGE_TYPE_MEMHANDLE:
        BREM_ADAPTOR_REPORT("%s", kMemHandleMessage);
        byte_count = 0;
        return nullptr;
    case BREM_ADAPTOR_STORAGE_TYPE_NONE:
        byte_count = 0;
        return nullptr;
    default:
        // `byte_count` is left untouched for an unknown storage type, so the caller has to go by
        // the null pointer and not by the count.
        return nullptr;
    }
}

// `n` counts elements, not bytes, and the caller must have made sure that many are there.
std::vector<int32_t> brem_adaptor_helper::data_to_int_vector(const void* bytes, zun_nn_data_type type, size_t n) {
    if (bytes == nullptr) {
        return {};
    }
    switch (type) {
    case ZUN_NN_UINT8:
        return read_ints<uint8_t>(bytes, n);
    case ZUN_NN_UINT16:
        return read_ints<uint16_t>(bytes, n);
    case ZUN_NN_INT8:
        return read_ints<int8_t>(bytes, n);
    case ZUN_NN_INT16:
        return read_ints<int16_t>(bytes, n);
    case ZUN_NN_UINT32:
        return read_ints<uint32_t>(bytes, n);
    case ZUN_NN_INT32:
        return read_ints<int32_t>(bytes, n);
    case ZUN_NN_UINT64:
        return read_ints<uint64_t>(bytes, n);
    case ZUN_NN_INT64:
        return read_ints<int64_t>(bytes, n);
    // Floating-point data gives an empty list and is not rounded. A single-valued integer property
    // given as FLOAT32 is therefore refused for not having one element.
    default:
        return {};
    }
}

std::vector<float> brem_adaptor_helper::data_to_float_vector(const void* bytes, zun_nn_data_type type, size_t n) {
    std::vector<float> out;
    // FLOAT32 is the one type accepted: FLOAT16 and integers give an empty list, so an integer
    // written for a float property is not converted.
    if (bytes == nullptr || type != ZUN_NN_FLOAT32) {
        return out;
    }
    out.reserve(n);
    const uint8_t* base = static_cast<const uint8_t*>(bytes);
    for (size_t i = 0; i < n; ++i) {
        out.push_back(read_element<float>(base, i));
    }
    return out;
}

int32_t brem_adaptor_helper::to_zun_property(const BremAdaptor_Property_t& property, std::vector<int32_t>& out) {
    const void* bytes = nullptr;
    zun_nn_data_type type = ZUN_NN_DATA_TYPE_NOT_SET;
    size_t count = 0;
    // Leaves early on unreadable data, with `out` as it was. An empty list after success means the
    // element type was no integer, since property_bytes() does not accept a value without
    // elements.
    ZUN_RETURN_IF_ERROR(property_bytes(property, bytes, type, count));
    out = data_to_int_vector(bytes, type, count);
    return BREM_ADAPTOR_SUCCESS;
}

int32_t brem_adaptor_helper::to_zun_property(const BremAdaptor_Property_t& property, std::vector<float>& out) {
    const void* bytes = nullptr;
    zun_nn_data_type type = ZUN_NN_DATA_TYPE_NOT_SET;
    size_t count = 0;
    ZUN_RETURN_IF_ERROR(property_bytes(property, bytes, type, count));
    out = data_to_float_vector(bytes, type, count);
    return BREM_ADAPTOR_SUCCESS;
}

namespace {

// The one element of a single-valued property.
template <typename T>
int32_t single_value(const BremAdaptor_Property_t& property, T& out) {
    std::vector<T> list;
    if (brem_adaptor_helper::to_zun_property(property, list) != BREM_ADAPTOR_SUCCESS) {
        BREM_ADAPTOR_REPORT("to zun property failed");
        return kInvalidArgument;
    }
    // Exactly one element is wanted: eight bytes of INT32 make two and are refused, as is the
    // empty list of a type that could not be read.
    if (list.size() != 1) {
        BREM_ADAPTOR_REPORT("The size of property data is not 1");
        return kInvalidArgument;
    }
    // Written on success alone, so a default the caller has put in `out` survives a failed read.
    out = list[0];
    return BREM_ADAPTOR_SUCCESS;
}

} // namespace

int32_t brem_adaptor_helper::to_zun_property(const BremAdaptor_Property_t& property, int32_t& out) {
    return single_value(property, out);
}

int32_t brem_adaptor_helper::to_zun_property(const BremAdaptor_Property_t& property, float& out) {
    return single_value(property, out);
}

int32_t brem_adaptor_helper::to_zun_property(const BremAdaptor_Property_t& property, bool& out) {
    // Read through the integer form, so the host may give a bool in any integer type, and 2 counts
    // as true just as 1 does.
    int32_t value = 0;
    ZUN_RETURN_IF_ERROR(single_value(property, value));
    out = value != 0;
    return BREM_ADAPTOR_SUCCESS;
}

int32_t brem_adaptor_helper::to_zun_property(const BremAdaptor_Property_t& property, zun_nn_padding& out) {
    std::vector<int32_t> list;
    if (to_zun_property(property, list) != BREM_ADAPTOR_SUCCESS) {
        BREM_ADAPTOR_REPORT("to zun property failed");
        return kInvalidArgument;
    }
    // The loop below reads entries i and i + 1 together, so an odd count would take it past the
    // end of the list.
    if (list.size() % 2 != 0) {
        BREM_ADAPTOR_REPORT("The pad data are not in pair");
        return kInvalidArgument;
    }
    out.type = ZUN_NN_PADDING_CUSTOM;
    out.value = 0.0f;
    out.mode = 0;
    for (size_t i = 0; i < list.size(); i += 2) {
        // Four values a, b, c, d become the pairs (a, b) and (c, d). They are appended, so pads
        // already in `out` stay in front.
        out.pads.emplace_back(list[i], list[i + 1]);
    }
    return BREM_ADAPTOR_SUCCESS;
}

std::vector<int32_t> brem_adaptor_helper::default_shape_annotation(int n) {
    // The first dimension stays first, the last becomes second and the ones between follow: n = 4
    // gives 0, 3, 1, 2, and n = 2 gives 0, 1. Below 2 the result is no permutation.
    std::vector<int32_t> order{0, n - 1};
    for (int i = 1; i <= n - 2; ++i) {
        order.push_back(i);
    }
    return order;
}

std::vector<int32_t> brem_adaptor_helper::get_conv_weight_annotation(int n) {
    // The last two dimensions come first, in reverse: n = 4 gives 3, 2, 0, 1. For a [kh, kw, C_in,
    // C_out] weight the front entry is thus the output channels, the place the per-channel weight
    // check reads them from.
    std::vector<int32_t> order{n - 1, n - 2};
    for (int i = 0; i <= n - 3; ++i) {
        order.push_back(i);
    }
    return order;
}

int32_t brem_adaptor_helper::to_zun_activation(const std::string& /*name*/) { return BREM_ADAPTOR_SUCCESS; }

int32_t brem_adaptor_helper::check_graph_name(const char* name) {
    // Refused without a message; BremAdaptor_init() reports a null name itself before it calls
    // this.
    if (name == nullptr) {
        return kInvalidArgument;
    }
    // An empty name would write hidden files (".ixo", "_parsed.zun").
    if (*name == '\0') {
        BREM_ADAPTOR_REPORT("graph name is empty");
        return kInvalidArgument;
    }
    // Each fault falls through to the refusal after the switch, and so would a fault kind added
    // without a case, though with no message of its own.
    switch (zun_nn_graph_name::check(name)) {
        case zun_nn_graph_name_fault::none:
            return BREM_ADAPTOR_SUCCESS;
        case zun_nn_graph_name_fault::parent:
            BREM_ADAPTOR_REPORT("graph name must not contain \"..\": %s", name);
            break;
        case zun_nn_graph_name_fault::separator:
            BREM_ADAPTOR_REPORT("graph name must not contain a path separator: %s", name);
            break;
        case zun_nn_graph_name_fault::control:
            // The name itself is not echoed: it holds control characters.
            BREM_ADAPTOR_REPORT("graph name must not contain a control character");
            break;
    }
    return kInvalidArgument;
}

namespace {

// The refusal line of an operation whose tensor's record breaks `rule`;
// none for a tensor checked on its own.
void refuse_record(const BremAdaptor_OpConfig_t* op, const BremAdaptor_Tensor_t& tensor, const std::string& rule) {
    // A refusal line names the node, so without an operation there is nothing to write it for. The
    // tensor's name is not null here, as check_tensor_of() tests it before the checks that lead to
    // this call.
    if (op != nullptr) {
        brem_adaptor_op_handler::refuse(*op, "tensor " + zun_nn_refusal::named(tensor.name) + " " + rule);
    }
}

// After "has scale ": the value and why no step can be drawn from it.
std::string non_finite_scale_rule(float scale) {
    return zun_nn_refusal::value_text(scale) +
           "; a scale is the finite step between the integers' real values: give a finite number";
}

// MAX_RANK itself is allowed, and so is 0, the rank of a scalar.
bool rank_outside(int32_t rank) { return rank < 0 || rank > brem_adaptor_helper::MAX_RANK; }

// What a record of a rank outside 0 .. MAX_RANK is told.
std::string rank_rule(int32_t rank) {
    return "has rank " + std::to_string(rank) + ", and a rank is 0 (a scalar) .. " +
           std::to_string(brem_adaptor_helper::MAX_RANK) + ": give the number of its dimensions";
}

// `op` is the operation the tensor belongs to, or null.
int32_t check_shape(const BremAdaptor_Tensor_t& tensor, const BremAdaptor_OpConfig_t* op, uint64_t& elements) {
    const BremAdaptor_Shape_t& shape = tensor.shape;
    // The empty product, which is also the element count of a scalar.
    elements = 1;
    // A negative rank is no count of dimensions (read as none it would make
    // the tensor a one-element scalar), and the model binary holds no more
    // than MAX_RANK.
    if (rank_outside(shape.rank)) {
        if (shape.rank < 0) {
            BREM_ADAPTOR_REPORT("tensor rank %d is below 0, tensor name: %s!", shape.rank, tensor.name);
        } else {
            BREM_ADAPTOR_REPORT("tensor rank %d is above %d, tensor name: %s!", shape.rank,
                                brem_adaptor_helper::MAX_RANK, tensor.name);
        }
        refuse_record(op, tensor, rank_rule(shape.rank));
        return kInvalidArgument;
    }
    // Every later step that indexes the dimensions, the quantization check among them, depends on
    // this test.
    if (shape.rank > 0 && shape.dimensions == nullptr) {
        BREM_ADAPTOR_REPORT("tensor dimensions are empty, tensor name: %s!", tensor.name);
        return kInvalidArgument;
    }
    // Element and byte counts of the IR are 32-bit: the product must fit.
    const uint64_t width = std::max<uint64_t>(
        1, brem_adaptor_helper::get_byte_width(brem_adaptor_helper::to_zun_dt(tensor.dataType)));
    // The width was raised to at least 1, so an unknown type does not divide by 0 here. For
    // FLOAT32 the limit is 4294967295 / 4 = 1073741823 elements.
    const uint64_t limit = std::numeric_limits<uint32_t>::max() / width;
    for (int32_t i = 0; i < shape.rank; ++i) {
        const uint64_t dim = shape.dimensions[i];
        // Dividing the limit avoids forming a product that is too large. FLOAT32 with [65536,
        // 16384] is refused at the second dimension: the limit divided by 16384 is 65535, and
        // 65536 elements are more. A dimension of 0 is let through and must not reach the
        // division.
        if (dim > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()) ||
            (dim != 0 && elements > limit / dim)) {
            BREM_ADAPTOR_REPORT("tensor element count overflows, tensor name: %s!", tensor.name);
            return kInvalidArgument;
        }
        elements *= dim;
    }
    return BREM_ADAPTOR_SUCCESS;
}

// What a count of encodings that does not match its dimension should be: a
// weight read per output channel names that dimension (encodings along
// another one are refused next), any other tensor the dimension it gave.
std::string per_channel_fix(const BremAdaptor_OpConfig_t* op, const BremAdaptor_Tensor_t& tensor) {
    // Stays at -1 for a tensor checked on its own or one that is not a weight with a scale per
    // output channel; such a tensor gets the general advice.
    const int32_t wanted = op != nullptr ? brem_adaptor_axis_check::per_channel_dimension(*op, tensor) : -1;
    if (wanted < 0 || tensor.shape.dimensions == nullptr) {
        return "give one encoding per channel of the dimension";
    }
    const std::string count = std::to_string(tensor.shape.dimensions[wanted]);
    return "its " + count + " output channels lie along dimension " + std::to_string(wanted) +
           ": give one encoding, or " + count + " along dimension " + std::to_string(wanted);
}

// `op` is the operation the tensor belongs to, or null.
int32_t check_quant(const BremAdaptor_Tensor_t& tensor, const BremAdaptor_OpConfig_t* op) {
    const BremAdaptor_QuantizeParams_t& params = tensor.quantizeParams;
    if (params.encoding == BREM_ADAPTOR_QUANTIZE_SCALE_OFFSET) {
        if (!finite_scale(params.u.scaleOffsetEncoding.scale)) {
            BREM_ADAPTOR_REPORT("quantization scale is not finite, tensor name: %s!", tensor.name);
            refuse_record(op, tensor, "has scale " + non_finite_scale_rule(params.u.scaleOffsetEncoding.scale));
            return kInvalidArgument;
        }
        return BREM_ADAPTOR_SUCCESS;
    }
    // Other encoding codes carry no fields that are read here, so they pass.
    if (params.encoding != BREM_ADAPTOR_QUANTIZE_AXIS_SCALE_OFFSET) {
        return BREM_ADAPTOR_SUCCESS;
    }
    const BremAdaptor_AxisScaleOffset_t& axis = params.u.axisScaleOffsetEncoding;
    const int32_t rank = tensor.shape.rank;
    const std::string along = "along dimension " + std::to_string(axis.axis);
    // Must come before the count test, which uses the axis as an index into the dimensions.
    // check_shape() has already made sure these are present for a rank above 0, and a rank of 0
    // leaves no axis that passes.
    if (axis.axis < 0 || axis.axis >= rank) {
        BREM_ADAPTOR_REPORT("quantization axis %d is outside rank %d, tensor name: %s!", axis.axis, rank,
                            tensor.name);
        // The per-tensor record's scale shares its bytes with the axis: an
        // axis far outside any rank is often a scale read under this code.
        refuse_record(op, tensor,
                      "has its encodings " + along + ", which its rank " + std::to_string(rank) +
                          " does not have, and the encoding code may not match the fields given: encoding 1 reads "
                          "an axis, a count and a pointer to the entries; give the dimension the entries lie along, "
                          "or encoding 0 for one scale, offset and bitwidth");
        return kInvalidArgument;
    }
    // One encoding is needed for each channel of the named dimension: 16 encodings along a
    // dimension of size 32 are refused.
    if (axis.numScaleOffsets != tensor.shape.dimensions[axis.axis]) {
        // An operation's tensor gets the refusal line naming node and rule
        // alone; a tensor checked on its own, this line.
        if (op == nullptr) {
            BREM_ADAPTOR_REPORT("quantization channel count %u differs from dimension %u, tensor name: %s!",
                                axis.numScaleOffsets, tensor.shape.dimensions[axis.axis], tensor.name);
            return kInvalidArgument;
        }
        // A weight in another layout than its operation's is told so first:
        // its encodings fit once it is transposed.
        const std::string layout = brem_adaptor_axis_check::weight_layout_rule(*op, tensor);
        if (!layout.empty()) {
            brem_adaptor_op_handler::refuse(*op, layout);
            return kInvalidArgument;
        }
        refuse_record(op, tensor,
                      "has " + std::to_string(axis.numScaleOffsets) + " encodings " + along + ", which holds " +
                          std::to_string(tensor.shape.dimensions[axis.axis]) + " channels; " +
                          per_channel_fix(op, tensor));
        return kInvalidArgument;
    }
    // The count equals a dimension by now, so it can be 0 only when that dimension is 0, and then
    // no entries are needed.
    if (axis.numScaleOffsets > 0 && axis.scaleOffset == nullptr) {
        BREM_ADAPTOR_REPORT("quantization encodings are empty, tensor name: %s!", tensor.name);
        return kInvalidArgument;
    }
    // Only infinite and NaN scales are refused at this stage; a zero or negative channel scale is
    // caught by the conversion in to_zun_quant().
    for (uint32_t i = 0; i < axis.numScaleOffsets; ++i) {
        if (!finite_scale(axis.scaleOffset[i].scale)) {
            BREM_ADAPTOR_REPORT("quantization scale is not finite, tensor name: %s!", tensor.name);
            refuse_record(op, tensor,
                          "channel " + std::to_string(i) + " has scale " + non_finite_scale_rule(axis.scaleOffset[i].scale));
            return kInvalidArgument;
        }
    }
    return BREM_ADAPTOR_SUCCESS;
}

// A raw record of size 0 may have a null pointer: is_constant() does not count it as data. Other
// storage types pass without being looked at.
int32_t check_data(const BremAdaptor_Data_t& data, const char* owner) {
    if (data.storageType == BREM_ADAPTOR_STORAGE_TYPE_RAW && data.dataSize != 0 && data.value.ptr == nullptr) {
        BREM_ADAPTOR_REPORT("data pointer is empty, name: %s!", owner);
        return kInvalidArgument;
    }
    return BREM_ADAPTOR_SUCCESS;
}

int32_t check_tensor_of(const BremAdaptor_Tensor_t& tensor, const BremAdaptor_OpConfig_t* op) {
    // Comes first because the messages of the checks below print the name.
    if (tensor.name == nullptr) {
        BREM_ADAPTOR_REPORT("tensor name is empty, tensor id: %u!", tensor.id);
        return kInvalidArgument;
    }
    // The count is not used here; check_shape() is called for its tests.
    uint64_t elements = 0;
    // The shape must be checked before the quantization, which indexes the dimensions by the
    // record's axis.
    ZUN_RETURN_IF_ERROR(check_shape(tensor, op, elements));
    ZUN_RETURN_IF_ERROR(check_quant(tensor, op));
    return check_data(tensor.data, tensor.name);
}

int32_t check_tensors(const BremAdaptor_Tensor_t* tensors, int32_t count, const BremAdaptor_OpConfig_t& op) {
    // The counts are signed: a negative one is no count of tensors, and the
    // operation's count rules would take it for a large one or for none.
    if (count < 0) {
        BREM_ADAPTOR_REPORT("adaptor node tensor count %d is negative, node name: %s!", count, op.name);
        return kInvalidArgument;
    }
    if (count > 0 && tensors == nullptr) {
        BREM_ADAPTOR_REPORT("adaptor node tensors are empty, node name: %s!", op.name);
        return kInvalidArgument;
    }
    for (int32_t i = 0; i < count; ++i) {
        // Passing the operation along is what lets a fault produce a refusal line naming the node;
        // the first tensor at fault ends the loop.
        ZUN_RETURN_IF_ERROR(check_tensor_of(tensors[i], &op));
    }
    return BREM_ADAPTOR_SUCCESS;
}

} // namespace

int32_t brem_adaptor_helper::check_tensor(const BremAdaptor_Tensor_t& tensor) {
    // Without an operation the checks log their plain messages and write no refusal line, and the
    // weight rules are not asked.
    return check_tensor_of(tensor, nullptr);
}

int32_t brem_adaptor_helper::check_property(const BremAdaptor_Property_t& property) {
    // Looks at the data pointer alone. The rank of the value is tested in check_op(), which can
    // name the operation in its message.
    return check_data(property.value.data, "property value");
}

int32_t brem_adaptor_helper::check_op_name(const BremAdaptor_OpConfig_t& op) {
    if (op.name == nullptr) {
        BREM_ADAPTOR_REPORT("adaptor node name is empty, op type: %u!", op.opType);
        return kInvalidArgument;
    }
    return BREM_ADAPTOR_SUCCESS;
}

int32_t brem_adaptor_helper::check_op(const BremAdaptor_OpConfig_t& op) {
    // Tested again although the exported calls do it too, since every message below prints the
    // name and check_op() can be called on its own.
    ZUN_RETURN_IF_ERROR(check_op_name(op));
    const int32_t properties = property_count(op);
    // Compared as signed, a count with the top bit set would name no
    // property, and every property given would be dropped in silence.
    if (properties < 0) {
        // "0x", eight hex digits and the terminator take 11 characters, so the buffer holds any
        // 32-bit count.
        char hex[16];
        std::snprintf(hex, sizeof(hex), "0x%X", op.numOfProperties);
        BREM_ADAPTOR_REPORT("property count %u (%s) has the top bit set, node name: %s!", op.numOfProperties, hex,
                            op.name);
        brem_adaptor_op_handler::refuse(op, "property count " + std::to_string(op.numOfProperties) + " (" + hex +
                                                ") has the top bit set, which is no number of properties: give the "
                                                "number of entries in the property array");
        return kInvalidArgument;
    }
    if (properties > 0 && op.properties == nullptr) {
        BREM_ADAPTOR_REPORT("Invalid properties! node name: %s!", op.name);
        brem_adaptor_op_handler::refuse_missing_properties(op);
        return kInvalidArgument;
    }
    // Reads as many entries as the count says, and the length of the host's array cannot be seen
    // from here. Callers must bound the count first, as BremAdaptor_add_node() does with
    // check_property_count().
    for (int32_t i = 0; i < properties; ++i) {
        const BremAdaptor_Property_t& property = op.properties[i];
        if (check_property(property) != BREM_ADAPTOR_SUCCESS) {
            // check_property() has logged a general message already; this one adds the key and the
            // operation, which it does not know.
            BREM_ADAPTOR_REPORT("property key %u holds %u bytes behind a null pointer, node name: %s (op type %u)!",
                                property.key, property.value.data.dataSize, op.name, op.opType);
            return kInvalidArgument;
        }
        // A value record is a tensor record: its rank is a count of
        // dimensions too, and one no record holds is no value to honour.
        if (rank_outside(property.value.shape.rank)) {
            BREM_ADAPTOR_REPORT("property key %u value rank %d is outside 0 .. %d, node name: %s!", property.key,
                                property.value.shape.rank, MAX_RANK, op.name);
            brem_adaptor_op_handler::refuse(
                op, "property key " + std::to_string(property.key) + " value " + rank_rule(property.value.shape.rank));
            return kInvalidArgument;
        }
    }
    // Inputs go first, so a weight rule asked during this call may look at outputs that have not
    // been checked yet, and has to test their fields itself.
    ZUN_RETURN_IF_ERROR(check_tensors(op.inputs, op.numOfInputs, op));
    return check_tensors(op.outputs, op.numOfOutputs, op);
}

// A count such as 0xFFFFFFFF becomes -1. check_op() refuses it, and loops that run up to this
// value do not start.
int32_t brem_adaptor_helper::property_count(const BremAdaptor_OpConfig_t& op) {
    return static_cast<int32_t>(op.numOfProperties);  // two's complement: the top bit is the sign
}
