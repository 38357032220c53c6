// Host records and their conversion: the C record layout, the conversions of
// data types, shapes, quantization, layouts, data and property values, the
// default annotations, and the soundness checks every host record passes
// before it reaches a graph.

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "brem_engine/brem_adaptor/src/brem_adaptor_helper.h"
#include "include/BremAdaptor.h"
#include "ir/zun_nn_data_layout.h"
#include "ir/zun_nn_padding.h"
#include "ir/zun_nn_quant.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_host.h"

namespace {

using helper = brem_adaptor_helper;
using namespace brem_test;
using ints = std::vector<int32_t>;

// One refusal status serves all the failure cases here, so a test can tell refusals apart only by
// the record it feeds in and by what the call leaves in its output.
constexpr int32_t kOk = BREM_ADAPTOR_SUCCESS;
constexpr int32_t kInvalid = BREM_ADAPTOR_ERROR_INVALID_ARGUMENT;

// The binary interface, checked here too so that a change to the header
// cannot pass unnoticed.
static_assert(sizeof(BremAdaptor_OpConfig_t) == 56, "");
static_assert(offsetof(BremAdaptor_OpConfig_t, outputs) == 48, "");
static_assert(sizeof(BremAdaptor_Tensor_t) == 88, "");
// The offsets pin the order of the fields, which the size alone would not: two fields of equal
// size could trade places and still give 88. They chain together: 16 plus the 24 bytes of the
// quantization record is 40, 48 plus the 16 bytes of the shape is 64, and 64 plus the 24 bytes of
// the data is 88.
static_assert(offsetof(BremAdaptor_Tensor_t, quantizeParams) == 16, "");
static_assert(offsetof(BremAdaptor_Tensor_t, dataType) == 40, "");
static_assert(offsetof(BremAdaptor_Tensor_t, shape) == 48, "");
static_assert(offsetof(BremAdaptor_Tensor_t, data) == 64, "");
static_assert(sizeof(BremAdaptor_Property_t) == 96, "");
static_assert(sizeof(BremAdaptor_QuantizeParams_t) == 24, "");
static_assert(sizeof(BremAdaptor_Shape_t) == 16, "");
static_assert(sizeof(BremAdaptor_Data_t) == 24, "");
static_assert(sizeof(BremAdaptor_Config_t) == 8, "");
static_assert(sizeof(BremAdaptor_Version_t) == 12, "");

// Addresses are measured in a live object. Both encodings begin at byte 8, so scale and axis share
// the same bytes, as do offset and numScaleOffsets: a record filled in one form and read in the
// other gives nonsense without an error.
TEST(BremAdaptorRecords, FieldOffsetsInsideTheQuantizationRecord) {
    BremAdaptor_QuantizeParams_t q{};
    const auto* base = reinterpret_cast<const uint8_t*>(&q);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(&q.u.scaleOffsetEncoding.scale) - base, 8);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(&q.u.scaleOffsetEncoding.offset) - base, 12);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(&q.u.scaleOffsetEncoding.bitwidth) - base, 16);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(&q.u.axisScaleOffsetEncoding.axis) - base, 8);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(&q.u.axisScaleOffsetEncoding.numScaleOffsets) - base, 12);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(&q.u.axisScaleOffsetEncoding.scaleOffset) - base, 16);
    // This is also the stride of the per-channel array: the entry of channel 2 starts at byte 24.
    EXPECT_EQ(sizeof(BremAdaptor_ScaleOffset_t), 12u);
}

// ---------------------------------------------------------------------------
// Data types

struct dt_case {
    // Raw numbers, not enumerators, so the table pins the values that cross the binary interface.
    int32_t code;
    zun_nn_data_type type;
    // Bytes per element, 0 when the code has no type.
    uint32_t width;
    bool is_signed;
};

TEST(BremAdaptorRecords, HostDataTypeTable) {
    // The last two hex digits of the codes that have a type read as the width in bits: 0x116 gives
    // UINT16, 16 bits, two bytes. 0x108 and 0x508 both give UINT8, so the host code cannot be
    // recovered from the converted type. A code without a type is not an error but NOT_SET, with
    // width 0 and counted as signed, so callers have to test for it.
    const dt_case cases[] = {
        {0x008, ZUN_NN_INT8, 1, true},      {0x016, ZUN_NN_INT16, 2, true},
        {0x032, ZUN_NN_INT32, 4, true},     {0x064, ZUN_NN_INT64, 8, true},
        {0x108, ZUN_NN_UINT8, 1, false},    {0x116, ZUN_NN_UINT16, 2, false},
        {0x132, ZUN_NN_UINT32, 4, false},   {0x164, ZUN_NN_UINT64, 8, false},
        {0x216, ZUN_NN_FLOAT16, 2, true},   {0x232, ZUN_NN_FLOAT32, 4, true},
        {0x508, ZUN_NN_UINT8, 1, false},    {0, ZUN_NN_DATA_TYPE_NOT_SET, 0, true},
        {0x100, ZUN_NN_DATA_TYPE_NOT_SET, 0, true}, {0x332, ZUN_NN_DATA_TYPE_NOT_SET, 0, true},
        {-1, ZUN_NN_DATA_TYPE_NOT_SET, 0, true},
    };
    for (const dt_case& c : cases) {
        // The trace prints the code in decimal: a failure in the 0x108 row shows 264.
        SCOPED_TRACE(c.code);
        EXPECT_EQ(helper::to_zun_dt(c.code), c.type);
        // Width and sign are asked of the expected type, not of the converted one, so a wrong
        // conversion fails only the check above.
        EXPECT_EQ(helper::get_byte_width(c.type), c.width);
        EXPECT_EQ(helper::get_signed(c.type), c.is_signed);
    }
}

TEST(BremAdaptorRecords, ByteWidthOfEveryIrType) {
    EXPECT_EQ(helper::get_byte_width(ZUN_NN_DOUBLE), 8u);
    // A four-bit element counts as a whole byte, so a size computed from this width is that of
    // unpacked data.
    EXPECT_EQ(helper::get_byte_width(ZUN_NN_UINT4), 1u);
    EXPECT_EQ(helper::get_byte_width(ZUN_NN_INT4), 1u);
    // Values without a type give 0 and no error; a caller that divides by the width has to rule
    // out 0 first.
    EXPECT_EQ(helper::get_byte_width(static_cast<zun_nn_data_type>(14)), 0u);
    EXPECT_EQ(helper::get_byte_width(static_cast<zun_nn_data_type>(-1)), 0u);
    EXPECT_FALSE(helper::get_signed(ZUN_NN_UINT4));
    EXPECT_TRUE(helper::get_signed(ZUN_NN_INT4));
    EXPECT_TRUE(helper::get_signed(ZUN_NN_DOUBLE));
}

// The kinds follow no order (33 to 37 give 2, 0, 4, 1, 3), so they cannot be computed from the
// code by an offset. Codes 38 and 0 fall to 8, which none of those five gives; there is no
// separate error status.
TEST(BremAdaptorRecords, ReduceKindByOpCode) {
    EXPECT_EQ(helper::get_reduce_type(33), 2);
    EXPECT_EQ(helper::get_reduce_type(34), 0);
    EXPECT_EQ(helper::get_reduce_type(35), 4);
    EXPECT_EQ(helper::get_reduce_type(36), 1);
    EXPECT_EQ(helper::get_reduce_type(37), 3);
    EXPECT_EQ(helper::get_reduce_type(38), 8);
    EXPECT_EQ(helper::get_reduce_type(0), 8);
}

TEST(BremAdaptorRecords, ConstantMeansRawStorageWithBytes) {
    host_tensor t(1, "t", BREM_ADAPTOR_DATATYPE_INT_8, {2});
    t.constant(std::vector<int8_t>{1, 2});
    EXPECT_TRUE(helper::is_constant(t.record()));
    t.null_data = true;  // the pointer itself is not tested
    // Storage kind and size alone decide, so a true result does not mean the bytes can be read. It
    // is check_tensor that refuses a constant without a pointer.
    EXPECT_TRUE(helper::is_constant(t.record()));
    t.bytes.clear();
    EXPECT_FALSE(helper::is_constant(t.record()));
    t.storage = BREM_ADAPTOR_STORAGE_TYPE_VALUE;
    // Bytes are present again, so the storage kind alone makes the answer false: an inline value
    // is not a constant in this sense.
    t.bytes = {1};
    EXPECT_FALSE(helper::is_constant(t.record()));
}

// ---------------------------------------------------------------------------
// Shapes

TEST(BremAdaptorRecords, ShapeConversion) {
    host_tensor t(1, "t", BREM_ADAPTOR_DATATYPE_FLOAT_32, {2, 3, 4});
    zun_nn_tensor_shape shape;
    EXPECT_EQ(helper::to_zun_shape(t.record().shape, shape), kOk);
    EXPECT_EQ(shape, (ints{2, 3, 4}));

    t.dims = {2, 0, 3};
    shape.clear();
    // A failed call can leave part of the shape behind, so the output means nothing until the
    // status has been looked at.
    EXPECT_EQ(helper::to_zun_shape(t.record().shape, shape), kInvalid);
    EXPECT_EQ(shape, (ints{2}));  // the dimensions before the zero stay

    // The rank is set apart from the dimensions, which still hold {2, 0, 3}. Success here shows
    // that with rank 0 the zero among them is not looked at.
    t.rank = 0;  // a scalar
    shape.clear();
    EXPECT_EQ(helper::to_zun_shape(t.record().shape, shape), kOk);
    EXPECT_TRUE(shape.empty());
    // A negative rank counts no dimensions: read as none, it would make a
    // scalar of a tensor of many elements.
    for (int32_t rank : {-1, -7, INT32_MIN}) {
        SCOPED_TRACE(rank);
        // The empty output shows that the refusal comes before the first dimension, 2, is stored.
        t.rank = rank;
        shape.clear();
        EXPECT_EQ(helper::to_zun_shape(t.record().shape, shape), kInvalid);
        EXPECT_TRUE(shape.empty());
    }
}

TEST(BremAdaptorRecords, ShapeRefusesWhatCannotBeRead) {
    zun_nn_tensor_shape shape;
    // Every dimension is 1, so the element count is harmless and the rank alone causes the
    // refusal.
    host_tensor deep(1, "t", BREM_ADAPTOR_DATATYPE_FLOAT_32, dims_t(17, 1));
    EXPECT_EQ(helper::to_zun_shape(deep.record().shape, shape), kInvalid);
    host_tensor no_dims(1, "t", BREM_ADAPTOR_DATATYPE_FLOAT_32, {2, 2});
    // The rank stays 2 while the pointer is null. With rank 0 a null pointer is accepted, as the
    // tensor checks further down show.
    no_dims.null_dims = true;
    EXPECT_EQ(helper::to_zun_shape(no_dims.record().shape, shape), kInvalid);
    // 0x80000000 is 2147483648, one more than int32 can hold; in the signed shape list it would
    // turn negative.
    host_tensor huge(1, "t", BREM_ADAPTOR_DATATYPE_FLOAT_32, {0x80000000u});
    EXPECT_EQ(helper::to_zun_shape(huge.record().shape, shape), kInvalid);
    // The model binary's tensor record holds five dimensions at most.
    host_tensor six(1, "t", BREM_ADAPTOR_DATATYPE_FLOAT_32, dims_t(6, 1));
    shape.clear();
    EXPECT_EQ(helper::to_zun_shape(six.record().shape, shape), kInvalid);
    host_tensor five(1, "t", BREM_ADAPTOR_DATATYPE_FLOAT_32, dims_t(5, 1));
    shape.clear();
    EXPECT_EQ(helper::to_zun_shape(five.record().shape, shape), kOk);
    EXPECT_EQ(shape.size(), 5u);
}

// ---------------------------------------------------------------------------
// Quantization

TEST(BremAdaptorRecords, ScaleOffsetQuantization) {
    host_tensor t(1, "t", BREM_ADAPTOR_DATATYPE_INT_8, {4});
    // The record gives scale, offset and width only; the range of the grid is derived from the
    // width and the sign of the data type passed in.
    t.per_tensor(0.5f, -3, 8);
    zun_nn_quant q;
    ASSERT_EQ(helper::to_zun_quant(ZUN_NN_INT8, t.record().quantizeParams, q), kOk);
    // The fields are checked one by one as well, since this comparison alone would still pass if
    // the constructor and the conversion shared a mistake.
    EXPECT_EQ(q, zun_nn_quant(ZUN_NN_QUANT_TF8, 0.5f, -3, true, false));
    EXPECT_EQ(q.type, ZUN_NN_QUANT_TF8);
    EXPECT_TRUE(q.is_signed);
    EXPECT_FALSE(q.per_channel);
    EXPECT_FLOAT_EQ(q.encoding.scale, 0.5f);
    EXPECT_EQ(q.encoding.offset, -3);
    // Eight signed bits give -2^7 = -128 to 2^7 - 1 = 127; unsigned, as below, the top is 2^8 - 1
    // = 255.
    EXPECT_EQ(q.encoding.qmin, -128);
    EXPECT_EQ(q.encoding.qmax, 127);

    // Unsigned data gives an unsigned grid; an unknown type counts as signed.
    ASSERT_EQ(helper::to_zun_quant(ZUN_NN_UINT8, t.record().quantizeParams, q), kOk);
    EXPECT_FALSE(q.is_signed);
    EXPECT_EQ(q.encoding.qmax, 255);
    ASSERT_EQ(helper::to_zun_quant(ZUN_NN_DATA_TYPE_NOT_SET, t.record().quantizeParams, q), kOk);
    EXPECT_TRUE(q.is_signed);

    // A zero scale is accepted at conversion.
    t.per_tensor(0.0f, 0, 8);
    // In a per-channel record the same zero is refused by this conversion, as the last test shows.
    EXPECT_EQ(helper::to_zun_quant(ZUN_NN_INT8, t.record().quantizeParams, q), kOk);
}

TEST(BremAdaptorRecords, ScaleOffsetBitwidths) {
    struct bw_case {
        int32_t bitwidth;
        int32_t status;
        // Type expected after the call; the refused rows end with NONE.
        zun_nn_quant_type type;
    };
    // Widths 5 and 6 are rounded up to the 8-bit type, but 12 is not rounded up to 16: it is
    // refused. A width between two types is therefore not always usable.
    const bw_case cases[] = {
        {4, kOk, ZUN_NN_QUANT_TF4},       {5, kOk, ZUN_NN_QUANT_TF8},   {6, kOk, ZUN_NN_QUANT_TF8},
        {8, kOk, ZUN_NN_QUANT_TF8},       {16, kOk, ZUN_NN_QUANT_TF16}, {32, kOk, ZUN_NN_QUANT_TF32},
        {64, kOk, ZUN_NN_QUANT_TF64},     {12, kInvalid, ZUN_NN_QUANT_NONE}, {1, kInvalid, ZUN_NN_QUANT_NONE},
        {0, kInvalid, ZUN_NN_QUANT_NONE}, {65, kInvalid, ZUN_NN_QUANT_NONE}, {-8, kInvalid, ZUN_NN_QUANT_NONE},
    };
    // A 64-bit weight may take every width up to its own, so the rows show
    // the width-to-type mapping alone (what a type holds has its own test).
    for (const bw_case& c : cases) {
        SCOPED_TRACE(c.bitwidth);
        host_tensor t(1, "t", BREM_ADAPTOR_DATATYPE_INT_64, {4});
        t.per_tensor(1.0f, 0, c.bitwidth);
        // A new object for each row, so a refused row cannot show the type left by the row before
        // it.
        zun_nn_quant q;
        // The extra true marks the tensor as a weight; most calls in these tests leave the
        // argument out.
        EXPECT_EQ(helper::to_zun_quant(ZUN_NN_INT64, t.record().quantizeParams, q, true), c.status);
        EXPECT_EQ(q.type, c.type);
    }
}

TEST(BremAdaptorRecords, PerChannelQuantization) {
    host_tensor t(1, "w", BREM_ADAPTOR_DATATYPE_INT_8, {3, 2});
    // Two entries match dimension 1, which is 2. The conversion gets only the quantization record
    // and cannot see the shape, so it is check_tensor that compares the two.
    t.per_channel(1, {{0.25f, 0, 8}, {0.5f, 1, 8}});
    zun_nn_quant q;
    ASSERT_EQ(helper::to_zun_quant(ZUN_NN_INT8, t.record().quantizeParams, q), kOk);
    EXPECT_EQ(q.type, ZUN_NN_QUANT_TF8);
    EXPECT_TRUE(q.per_channel);
    EXPECT_TRUE(q.is_signed);
    EXPECT_EQ(q.axis, 1);
    // This has to stop the test on failure, because the next lines index the list.
    ASSERT_EQ(q.channel_encodings.size(), 2u);
    // A channel's encoding equals that of a per-tensor quantization with the same scale, offset,
    // width and sign, so the per-tensor constructor supplies the expected value.
    EXPECT_EQ(q.channel_encodings[0], zun_nn_quant(ZUN_NN_QUANT_TF8, 0.25f, 0, true, false).encoding);
    EXPECT_EQ(q.channel_encodings[1], zun_nn_quant(ZUN_NN_QUANT_TF8, 0.5f, 1, true, false).encoding);
    // The per-tensor encoding keeps its default (NaN scale).
    EXPECT_TRUE(std::isnan(q.encoding.scale));
}

TEST(BremAdaptorRecords, PerChannelRefusals) {
    struct pc_case {
        const char* what;
        std::vector<BremAdaptor_ScaleOffset_t> entries;
        // Type left in the output after the refusal, which shows how far the conversion got.
        zun_nn_quant_type type_after;
    };
    // All the channels share one type, so their widths have to agree, and a single channel is not
    // enough. Width 12 gets past the range check and fails only when no type is found for it,
    // which leaves INVALID instead of NONE. A per-tensor record with width 12 leaves NONE.
    const pc_case cases[] = {
        {"one channel", {{1.0f, 0, 8}}, ZUN_NN_QUANT_NONE},
        {"mixed widths", {{1.0f, 0, 8}, {1.0f, 0, 4}}, ZUN_NN_QUANT_NONE},
        {"first width out of range", {{1.0f, 0, 0}, {1.0f, 0, 0}}, ZUN_NN_QUANT_NONE},
        {"width without type", {{1.0f, 0, 12}, {1.0f, 0, 12}}, ZUN_NN_QUANT_INVALID},
    };
    for (const pc_case& c : cases) {
        SCOPED_TRACE(c.what);
        host_tensor t(1, "w", BREM_ADAPTOR_DATATYPE_INT_8, {static_cast<uint32_t>(c.entries.size())});
        t.per_channel(0, c.entries);
        zun_nn_quant q;
        EXPECT_EQ(helper::to_zun_quant(ZUN_NN_INT8, t.record().quantizeParams, q), kInvalid);
        EXPECT_EQ(q.type, c.type_after);
    }
}

TEST(BremAdaptorRecords, OtherEncodingKindsLeaveTheRecord) {
    host_tensor t(1, "t", BREM_ADAPTOR_DATATYPE_INT_8, {4});
    // 7 is neither of the two encoding kinds. The conversion reports success and writes nothing,
    // so a caller that reuses an output object keeps its old quantization.
    t.quant.encoding = 7;
    // Filled with values other than the defaults; with a default object, a reset would look the
    // same as being left alone.
    zun_nn_quant q(ZUN_NN_QUANT_TF16, 2.0f, 3, true, false);
    const zun_nn_quant before = q;
    EXPECT_EQ(helper::to_zun_quant(ZUN_NN_INT8, t.record().quantizeParams, q), kOk);
    EXPECT_EQ(q, before);
}

// ---------------------------------------------------------------------------
// Layout and data

TEST(BremAdaptorRecords, LayoutConversion) {
    zun_nn_data_layout layout;
    // Stale entries, to show that the order is replaced and not extended.
    layout.order = {9, 9};
    layout.channel_block = 16;
    layout.element_bits = 8;
    // Layout code 1 with rank 4 gives the identity order, and the stale channel block goes back to
    // 0. Codes 0 and 2 are refused below.
    EXPECT_EQ(helper::to_zun_layout(1, 4, layout), kOk);
    EXPECT_EQ(layout.order, (ints{0, 1, 2, 3}));
    EXPECT_EQ(layout.channel_block, 0);
    EXPECT_EQ(layout.element_bits, 8);  // not touched
    // Rank 0 is a scalar: an empty order with success, not an error.
    EXPECT_EQ(helper::to_zun_layout(1, 0, layout), kOk);
    EXPECT_TRUE(layout.order.empty());
    EXPECT_EQ(helper::to_zun_layout(0, 4, layout), kInvalid);
    EXPECT_EQ(helper::to_zun_layout(2, 4, layout), kInvalid);
}

TEST(BremAdaptorRecords, DataByStorageKind) {
    BremAdaptor_Data_t data{};
    uint8_t bytes[6] = {1, 2, 3, 4, 5, 6};
    // 99 differs from the counts the calls write (4, 6 and 0), so an untouched count can be
    // recognised.
    uint32_t count = 99;

    data.storageType = BREM_ADAPTOR_STORAGE_TYPE_VALUE;
    data.value.i32 = 7;
    // The pointer leads into the record itself, so it is good only while the record lives and
    // keeps its value. The count is the element width passed as the first argument.
    EXPECT_EQ(helper::to_zun_data(4, data, count), static_cast<const void*>(&data.value));
    EXPECT_EQ(count, 4u);

    data.storageType = BREM_ADAPTOR_STORAGE_TYPE_RAW;
    data.value.ptr = bytes;
    data.dataSize = 6;
    // Raw storage hands back the host's own pointer without a copy, and the count is the record's
    // size. The width 4 plays no part: 6 bytes pass although they are one and a half elements.
    EXPECT_EQ(helper::to_zun_data(4, data, count), static_cast<const void*>(bytes));
    EXPECT_EQ(count, 6u);

    for (int32_t kind : {BREM_ADAPTOR_STORAGE_TYPE_MEMHANDLE, BREM_ADAPTOR_STORAGE_TYPE_NONE}) {
        count = 99;
        data.storageType = kind;
        EXPECT_EQ(helper::to_zun_data(4, data, count), nullptr);
        EXPECT_EQ(count, 0u);
    }
    count = 99;
    data.storageType = 5;
    // An unknown kind returns null but leaves the count alone, so a caller has to test the pointer
    // and not the count.
    EXPECT_EQ(helper::to_zun_data(4, data, count), nullptr);
    EXPECT_EQ(count, 99u);  // left as the caller set it
}

// ---------------------------------------------------------------------------
// Property values

template <typename T>
host_property typed_property(int32_t type, std::vector<T> values) {
    // The type code and T are passed separately and nothing ties them together, so each caller has
    // to pair them, as INT_8 with int8_t.
    return {0, property_value(type, bytes_of(values))};
}

// A raw value is reached through a pointer, so the property has to outlive the record returned.
// The non-const reference helps with that, as it does not bind to a temporary.
BremAdaptor_Property_t record_of(host_property& p) {
    BremAdaptor_Property_t rec{};
    rec.key = p.key;
    rec.value = p.value.record();
    return rec;
}

TEST(BremAdaptorRecords, IntListsByElementType) {
    struct list_case {
        const char* what;
        host_property property;
        ints expected;
    };
    // Narrow elements are widened by their own sign, so the byte 0xFF is -1 as INT8 and 255 as
    // UINT8. Wider ones keep their low 32 bits: 5000000000 - 4294967296 = 705032704, and
    // 0x100000002 becomes 2. UINT32 keeps its bits, so 0xFFFFFFFF reads as -1. None of these
    // losses is reported.
    list_case cases[] = {
        {"INT8 sign-extends", typed_property<int8_t>(BREM_ADAPTOR_DATATYPE_INT_8, {-1, 2, -128}), {-1, 2, -128}},
        {"UINT8 zero-extends", typed_property<uint8_t>(BREM_ADAPTOR_DATATYPE_UINT_8, {255, 0}), {255, 0}},
        {"BOOL as UINT8", typed_property<uint8_t>(BREM_ADAPTOR_DATATYPE_BOOL_8, {1, 0}), {1, 0}},
        {"INT16 sign-extends", typed_property<int16_t>(BREM_ADAPTOR_DATATYPE_INT_16, {-2, 300}), {-2, 300}},
        {"UINT16 zero-extends", typed_property<uint16_t>(BREM_ADAPTOR_DATATYPE_UINT_16, {65535}), {65535}},
        {"INT32 as is", typed_property<int32_t>(BREM_ADAPTOR_DATATYPE_INT_32, {-5, 1 << 30}), {-5, 1 << 30}},
        {"UINT32 as is", typed_property<uint32_t>(BREM_ADAPTOR_DATATYPE_UINT_32, {0xFFFFFFFFu}), {-1}},
        {"INT64 low bits", typed_property<int64_t>(BREM_ADAPTOR_DATATYPE_INT_64, {5000000000LL, -3}),
         {705032704, -3}},
        {"UINT64 low bits", typed_property<uint64_t>(BREM_ADAPTOR_DATATYPE_UINT_64, {0x100000002ull}), {2}},
        {"FLOAT32 gives nothing", typed_property<float>(BREM_ADAPTOR_DATATYPE_FLOAT_32, {1.0f}), {}},
        {"FLOAT16 gives nothing", typed_property<uint16_t>(BREM_ADAPTOR_DATATYPE_FLOAT_16, {0x3C00}), {}},
    };
    for (list_case& c : cases) {
        SCOPED_TRACE(c.what);
        // Longer than any expected list, so leftover entries would show.
        ints out{42, 43, 44, 45};
        // The float rows succeed too, with an empty list: the status alone does not tell a caller
        // that values were read.
        EXPECT_EQ(helper::to_zun_property(record_of(c.property), out), kOk);
        EXPECT_EQ(out, c.expected);  // replaces the list
    }
}

TEST(BremAdaptorRecords, FloatListsOnlyFromFloat32) {
    host_property f = typed_property<float>(BREM_ADAPTOR_DATATYPE_FLOAT_32, {1.5f, -2.25f});
    std::vector<float> out{9.0f};
    EXPECT_EQ(helper::to_zun_property(record_of(f), out), kOk);
    EXPECT_EQ(out, (std::vector<float>{1.5f, -2.25f}));
    host_property i = typed_property<int32_t>(BREM_ADAPTOR_DATATYPE_INT_32, {3});
    // The list still holds two floats from the call above. An integer property empties it and
    // reports success.
    EXPECT_EQ(helper::to_zun_property(record_of(i), out), kOk);
    EXPECT_TRUE(out.empty());
}

TEST(BremAdaptorRecords, PropertyDataThatCannotBeRead) {
    struct bad_case {
        const char* what;
        host_property property;
    };
    // Each row fails before its elements are read: no bytes are reachable, the size is 0, or the
    // size is not a whole number of elements. Six bytes of INT32 are one element and two bytes
    // over. The unknown code has no type at all.
    bad_case cases[] = {
        {"memory handle", {0, property_value(BREM_ADAPTOR_DATATYPE_INT_32, bytes_of(ints{1}),
                                             BREM_ADAPTOR_STORAGE_TYPE_MEMHANDLE)}},
        {"no storage", {0, property_value(BREM_ADAPTOR_DATATYPE_INT_32, {}, BREM_ADAPTOR_STORAGE_TYPE_NONE)}},
        {"unknown storage", {0, property_value(BREM_ADAPTOR_DATATYPE_INT_32, bytes_of(ints{1}), 9)}},
        {"empty data", {0, property_value(BREM_ADAPTOR_DATATYPE_INT_32, {})}},
        {"partial element", {0, property_value(BREM_ADAPTOR_DATATYPE_INT_32, {1, 2, 3, 4, 5, 6})}},
        {"unknown type", {0, property_value(0x777, bytes_of(ints{1}))}},
    };
    for (bad_case& c : cases) {
        SCOPED_TRACE(c.what);
        ints list;
        std::vector<float> floats;
        int32_t one = 0;
        float f = 0.0f;
        bool b = false;
        zun_nn_padding pad;
        const BremAdaptor_Property_t rec = record_of(c.property);
        EXPECT_EQ(helper::to_zun_property(rec, list), kInvalid);
        // An INT32 property with readable data would give an empty list and success here, so the
        // refusal shows that the data is checked before the element type.
        EXPECT_EQ(helper::to_zun_property(rec, floats), kInvalid);
        EXPECT_EQ(helper::to_zun_property(rec, one), kInvalid);
        EXPECT_EQ(helper::to_zun_property(rec, f), kInvalid);
        EXPECT_EQ(helper::to_zun_property(rec, b), kInvalid);
        EXPECT_EQ(helper::to_zun_property(rec, pad), kInvalid);
    }
}

TEST(BremAdaptorRecords, SingleValues) {
    host_property seven = typed_property<int32_t>(BREM_ADAPTOR_DATATYPE_INT_32, {7});
    int32_t i = 0;
    EXPECT_EQ(helper::to_zun_property(record_of(seven), i), kOk);
    EXPECT_EQ(i, 7);

    // Inline storage carries exactly one element.
    host_property inline_value{0, property_value(BREM_ADAPTOR_DATATYPE_INT_16, bytes_of(std::vector<int16_t>{-9}),
                                                 BREM_ADAPTOR_STORAGE_TYPE_VALUE)};
    EXPECT_EQ(helper::to_zun_property(record_of(inline_value), i), kOk);
    // The element is read at its own width and sign-extended: 0xFFF7 as INT16 is -9.
    EXPECT_EQ(i, -9);

    host_property two = typed_property<int32_t>(BREM_ADAPTOR_DATATYPE_INT_32, {1, 2});
    // Two elements are refused; the first is not taken in their place.
    EXPECT_EQ(helper::to_zun_property(record_of(two), i), kInvalid);

    // FLOAT32 read as an int, INT32 read as a float: empty list, not one element.
    host_property as_float = typed_property<float>(BREM_ADAPTOR_DATATYPE_FLOAT_32, {1.0f});
    // The list form of this call succeeds with no elements, and the single form turns that into a
    // refusal because it needs exactly one.
    EXPECT_EQ(helper::to_zun_property(record_of(as_float), i), kInvalid);
    float f = 0.0f;
    EXPECT_EQ(helper::to_zun_property(record_of(seven), f), kInvalid);
    EXPECT_EQ(helper::to_zun_property(record_of(as_float), f), kOk);
    EXPECT_EQ(f, 1.0f);

    // Starts true, so the false read below has to come from the call.
    bool b = true;
    host_property zero = typed_property<uint8_t>(BREM_ADAPTOR_DATATYPE_BOOL_8, {0});
    EXPECT_EQ(helper::to_zun_property(record_of(zero), b), kOk);
    EXPECT_FALSE(b);
    host_property three = typed_property<int8_t>(BREM_ADAPTOR_DATATYPE_INT_8, {3});
    // Any integer type will do for a bool, and a value other than 0 and 1 is not refused: 3 reads
    // as true.
    EXPECT_EQ(helper::to_zun_property(record_of(three), b), kOk);
    EXPECT_TRUE(b);
}

TEST(BremAdaptorRecords, PaddingPairsAreAppended) {
    host_property six = typed_property<int32_t>(BREM_ADAPTOR_DATATYPE_INT_32, {1, 2, 3, 4, 5, 6});
    zun_nn_padding pad;
    // Value and mode get stale contents to show that the call resets them, while the pairs already
    // in the list stay.
    pad.value = 2.5f;
    pad.mode = 3;
    ASSERT_EQ(helper::to_zun_property(record_of(six), pad), kOk);
    EXPECT_EQ(pad.type, ZUN_NN_PADDING_CUSTOM);
    EXPECT_EQ(pad.value, 0.0f);
    EXPECT_EQ(pad.mode, 0);
    using pairs = std::vector<std::pair<int32_t, int32_t>>;
    EXPECT_EQ(pad.pads, (pairs{{1, 2}, {3, 4}, {5, 6}}));
    // The second call on the same object doubles the list from three pairs to six, so a caller
    // that wants only the new pairs has to start from an empty one.
    ASSERT_EQ(helper::to_zun_property(record_of(six), pad), kOk);
    EXPECT_EQ(pad.pads, (pairs{{1, 2}, {3, 4}, {5, 6}, {1, 2}, {3, 4}, {5, 6}}));

    // 1 and 2 form a pair and 3 has no partner, so the whole list is refused.
    host_property odd = typed_property<int32_t>(BREM_ADAPTOR_DATATYPE_INT_32, {1, 2, 3});
    zun_nn_padding other;
    EXPECT_EQ(helper::to_zun_property(record_of(odd), other), kInvalid);
}

// ---------------------------------------------------------------------------
// Annotations

TEST(BremAdaptorRecords, DefaultAnnotations) {
    // For rank r the pattern is 0, then r - 1, then 1 to r - 2: rank 4 gives 0, 3, 1, 2. Rank 1
    // still gets the two leading entries, 0 and r - 1 = 0, so the list is longer than the rank.
    EXPECT_EQ(helper::default_shape_annotation(4), (ints{0, 3, 1, 2}));
    EXPECT_EQ(helper::default_shape_annotation(5), (ints{0, 4, 1, 2, 3}));
    EXPECT_EQ(helper::default_shape_annotation(3), (ints{0, 2, 1}));
    EXPECT_EQ(helper::default_shape_annotation(2), (ints{0, 1}));
    EXPECT_EQ(helper::default_shape_annotation(1), (ints{0, 0}));
    // For rank r the last two dimensions come first in reverse, then 0 to r - 3: rank 5 gives 4,
    // 3, 0, 1, 2.
    EXPECT_EQ(helper::get_conv_weight_annotation(4), (ints{3, 2, 0, 1}));
    EXPECT_EQ(helper::get_conv_weight_annotation(5), (ints{4, 3, 0, 1, 2}));
    EXPECT_EQ(helper::get_conv_weight_annotation(2), (ints{1, 0}));
    EXPECT_EQ(helper::to_zun_activation("relu"), kOk);
}

// ---------------------------------------------------------------------------
// Soundness checks of host records

TEST(BremAdaptorRecords, GraphNames) {
    // Single dots, hyphens and underscores are fine; two dots in a row are refused below even
    // inside a name.
    for (const char* good : {"model", "my_model-1.0", "a.b"}) {
        EXPECT_EQ(helper::check_graph_name(good), kOk) << good;
    }
    // The empty name would name hidden files (".ixo", "_parsed.zun").
    for (const char* bad : {"", "a/b", "/abs", "a\\b", "..", "x..y", "tab\there", "line\n", "bell\x07", "del\x7f"}) {
        // Both kinds of slash are refused on every platform, and so are control characters,
        // including 0x7F, which lies above the printable range.
        EXPECT_EQ(helper::check_graph_name(bad), kInvalid) << bad;
    }
    // Null stands outside the loop because the loop streams the name into its failure message.
    EXPECT_EQ(helper::check_graph_name(nullptr), kInvalid);
}

TEST(BremAdaptorRecords, TensorChecks) {
    struct tensor_case {
        const char* what;
        host_tensor tensor;
        int32_t status;
    };
    // Six INT8 elements, with three channels along axis 1 and two along axis 0; the per-channel
    // cases below rely on these numbers.
    auto base = [] { return host_tensor(3, "t", BREM_ADAPTOR_DATATYPE_INT_8, {2, 3}); };
    std::vector<tensor_case> cases;
    cases.push_back({"plain", base(), kOk});
    {
        host_tensor t = base();
        t.null_name = true;
        // The case takes a copy, so the blocks below can go on changing one tensor without
        // altering the cases already stored.
        cases.push_back({"null name", t, kInvalid});
    }
    {
        host_tensor t = base();
        t.dims = dims_t(17, 1);
        cases.push_back({"rank 17", t, kInvalid});
        t.dims = dims_t(6, 1);
        cases.push_back({"rank 6", t, kInvalid});
        t.dims = dims_t(5, 1);
        cases.push_back({"rank 5", t, kOk});
    }
    {
        host_tensor t = base();
        t.rank = 0;
        // A null pointer is accepted only because rank 0 reads no dimensions; with rank 2 the same
        // pointer is refused below.
        t.null_dims = true;
        cases.push_back({"rank 0 is a scalar", t, kOk});
        t.null_dims = false;
        t.rank = -1;
        cases.push_back({"rank -1", t, kInvalid});
        t.rank = INT32_MIN;
        cases.push_back({"rank INT32_MIN", t, kInvalid});
    }
    {
        host_tensor t = base();
        t.null_dims = true;
        cases.push_back({"null dimensions", t, kInvalid});
    }
    {
        // 65536 * 65536 is 2^32, one more than 32 unsigned bits can hold; a wrapped product would
        // be 0.
        host_tensor t(3, "t", BREM_ADAPTOR_DATATYPE_FLOAT_32, {65536, 65536});
        cases.push_back({"element count overflows", t, kInvalid});
        t.dims = {65536, 16384};  // 2^30 elements of 4 bytes: 2^32 bytes
        cases.push_back({"byte count overflows", t, kInvalid});
        // 65536 * 16383 elements of 4 bytes are 4294705152 bytes, 262144 below 2^32. The size
        // passes although it is above the int32 maximum.
        t.dims = {65536, 16383};
        cases.push_back({"byte count fits", t, kOk});
        t.dims = {0x80000000u};
        cases.push_back({"dimension above int32", t, kInvalid});
    }
    {
        host_tensor t = base();
        t.per_channel(1, {{1.0f, 0, 8}, {1.0f, 0, 8}, {1.0f, 0, 8}});
        cases.push_back({"per channel matching", t, kOk});
        // Three entries against dimension 0, which is 2.
        t.per_channel(0, {{1.0f, 0, 8}, {1.0f, 0, 8}, {1.0f, 0, 8}});
        cases.push_back({"per channel count differs", t, kInvalid});
        // Valid axes are 0 and 1 for rank 2, so 2 is the first one past the end.
        t.per_channel(2, {{1.0f, 0, 8}, {1.0f, 0, 8}});
        cases.push_back({"axis at rank", t, kInvalid});
        // -1 is not read as the last axis, although that axis does have three channels.
        t.per_channel(-1, {{1.0f, 0, 8}, {1.0f, 0, 8}, {1.0f, 0, 8}});
        cases.push_back({"negative axis", t, kInvalid});
        t.per_channel(1, {{1.0f, 0, 8}, {NAN, 0, 8}, {1.0f, 0, 8}});
        cases.push_back({"NaN channel scale", t, kInvalid});
        t.per_channel(1, {{1.0f, 0, 8}, {INFINITY, 0, 8}, {1.0f, 0, 8}});
        cases.push_back({"infinite channel scale", t, kInvalid});
        t.per_channel(1, {});
        cases.push_back({"no channels for three", t, kInvalid});
    }
    {
        host_tensor scalar(3, "s", BREM_ADAPTOR_DATATYPE_INT_8, {});
        // A scalar has no axis, so even axis 0 is out of range.
        scalar.per_channel(0, {{1.0f, 0, 8}, {1.0f, 0, 8}});
        cases.push_back({"per channel on a scalar", scalar, kInvalid});
    }
    {
        host_tensor t = base();
        t.per_tensor(NAN, 0, 8);
        cases.push_back({"NaN scale", t, kInvalid});
        t.per_tensor(-INFINITY, 0, 8);
        cases.push_back({"infinite scale", t, kInvalid});
        t.per_tensor(0.0f, 0, 8);
        cases.push_back({"zero scale", t, kOk});
    }
    {
        host_tensor t = base();
        // Six bytes, exactly the 2 by 3 elements of one byte each.
        t.constant(std::vector<int8_t>{1, 2, 3, 4, 5, 6});
        cases.push_back({"constant", t, kOk});
        t.null_data = true;
        cases.push_back({"constant without pointer", t, kInvalid});
    }
    for (tensor_case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(helper::check_tensor(c.tensor.record()), c.status);
    }
}

// Four-bit values are packed by their low four bits: a constant whose
// record gives four bits is held to -8 .. 7 (0 .. 15 unsigned), the first
// element outside named with its value.
TEST(BremAdaptorRecords, FourBitValueFault) {
    struct four_bit_case {
        const char* what;
        host_tensor tensor;
        // Start of the expected message; empty when no fault is expected.
        const char* fault;
    };
    auto weight = [](int32_t type, std::vector<uint8_t> bytes, int32_t bits) {
        // The dimension is worked out from the bytes: four bytes of INT16 make two elements. It
        // has to be read before the bytes are moved from two lines below.
        host_tensor t(2, "w", type, {static_cast<uint32_t>(bytes.size() / (type == BREM_ADAPTOR_DATATYPE_INT_16 ? 2 : 1))});
        t.storage = BREM_ADAPTOR_STORAGE_TYPE_RAW;
        t.bytes = std::move(bytes);
        t.per_tensor(0.5f, 0, bits);
        return t;
    };
    constexpr int32_t kI8 = BREM_ADAPTOR_DATATYPE_INT_8;
    constexpr int32_t kU8 = BREM_ADAPTOR_DATATYPE_UINT_8;
    constexpr int32_t kI16 = BREM_ADAPTOR_DATATYPE_INT_16;
    // Elements are read at the width of their type and counted as elements, not bytes. The INT16
    // value 256 has a low byte of 0, so a check by bytes or by the low four bits would let it
    // through. With five bits the limit no longer applies: 0x7F passes although it is outside -16
    // .. 15.
    std::vector<four_bit_case> cases = {
        // 0xF8 is -8, 0x07 is 7, 0x08 is 8, 0xF7 is -9.
        {"INT8 -8 .. 7", weight(kI8, {0xF8, 0x07, 0x00}, 4), ""},
        {"INT8 8", weight(kI8, {0x07, 0x08}, 4),
         "holds 8 at element 1, outside -8 .. 7, the values of its bitwidth 4 on INT8"},
        {"INT8 -9", weight(kI8, {0xF7}, 4), "holds -9 at element 0, outside -8 .. 7"},
        {"UINT8 0 .. 15", weight(kU8, {0x00, 0x0F}, 4), ""},
        {"UINT8 16", weight(kU8, {0x0F, 0x10}, 4), "holds 16 at element 1, outside 0 .. 15"},
        {"UINT8 255", weight(kU8, {0xFF}, 4), "holds 255 at element 0, outside 0 .. 15"},
        // 0x0100 = 256 (little-endian 00 01).
        {"INT16 256", weight(kI16, {0x03, 0x00, 0x00, 0x01}, 4), "holds 256 at element 1, outside -8 .. 7"},
        {"five bits keep 8-bit values", weight(kI8, {0x10, 0x7F}, 5), ""},
        {"eight bits", weight(kI8, {0x7F}, 8), ""},
    };
    {
        host_tensor t = weight(kI8, {0x01, 0x09}, 4);
        t.dims = {2};
        // Replaces the per-tensor encoding set by the helper; the width now comes from the channel
        // entries.
        t.per_channel(0, {{0.5f, 0, 4}, {0.5f, 0, 4}});
        cases.push_back({"per channel 9", t, "holds 9 at element 1, outside -8 .. 7"});
        host_tensor computed = weight(kI8, {0x09}, 4);
        // The 9 is still in the tensor's bytes, but without raw storage the record offers no
        // values to check.
        computed.storage = BREM_ADAPTOR_STORAGE_TYPE_NONE;
        cases.push_back({"no data", computed, ""});
    }
    for (four_bit_case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string fault = helper::four_bit_value_fault(c.tensor.record());
        // Every string starts with the empty string, so the prefix test below would accept any
        // fault in these rows.
        if (*c.fault == '\0') {
            EXPECT_EQ(fault, "");
        } else {
            // With start position 0, rfind matches only at the beginning, which makes this a
            // prefix test; the rest of the message may differ.
            EXPECT_EQ(fault.rfind(c.fault, 0), 0u) << fault;
        }
    }
}

TEST(BremAdaptorRecords, OperationChecks) {
    // Each block starts from a fresh, sound operation and breaks one thing, so a refusal can be
    // traced to that change.
    auto op = [] {
        return host_op(BREM_ADAPTOR_OP_RELU, "relu")
            .input(act(1, "a"))
            .output(act(2, "b"))
            .property(int_property(0, {1}));
    };
    {
        host_op ok = op();
        EXPECT_EQ(helper::check_op(*ok.config()), kOk);
    }
    {
        host_op o = op();
        o.null_name = true;
        EXPECT_EQ(helper::check_op(*o.config()), kInvalid);
    }
    {
        host_op o = op();
        o.properties.clear();
        // The count is set apart from the array: one property announced, none supplied.
        o.property_count = 1;
        EXPECT_EQ(helper::check_op(*o.config()), kInvalid);
        o.property_count = 0;  // a null array with count 0 is fine
        EXPECT_EQ(helper::check_op(*o.config()), kOk);
    }
    {
        // A count with the top bit set is no count: refused, with or without
        // an array, whatever the entries hold.
        host_op o = op();
        // The array still holds its one sound property here, so the count alone causes the
        // refusal. Read as int32 these counts are negative: 0xFFFFFFFF is -1.
        for (long long count : {0x80000000ll, 0x80000001ll, 0xFFFFFFFFll}) {
            SCOPED_TRACE(count);
            o.property_count = count;
            EXPECT_EQ(helper::check_op(*o.config()), kInvalid);
        }
        o.properties.clear();
        o.property_count = 0x80000000ll;
        EXPECT_EQ(helper::check_op(*o.config()), kInvalid);
        o.property_count = 0x7FFFFFFFll;  // the largest count needs an array
        EXPECT_EQ(helper::check_op(*o.config()), kInvalid);
    }
    {
        host_op o = op();
        o.inputs.clear();
        o.input_count = 1;
        EXPECT_EQ(helper::check_op(*o.config()), kInvalid);
        // Inputs differ from properties here: a negative input count is taken as none, while a
        // property count with the top bit set is refused.
        o.input_count = -2;  // a negative count names nothing
        EXPECT_EQ(helper::check_op(*o.config()), kOk);
    }
    {
        host_op o = op();
        o.outputs.clear();
        o.output_count = 2;
        EXPECT_EQ(helper::check_op(*o.config()), kInvalid);
    }
    {
        host_op o = op();
        // The tensors of an operation are checked with it: rank 20 in one output refuses the whole
        // operation.
        o.outputs[0].dims = dims_t(20, 1);
        EXPECT_EQ(helper::check_op(*o.config()), kInvalid);
    }
    {
        host_op o = op();
        // The property still announces bytes but gives no pointer to them.
        o.properties[0].value.null_data = true;
        EXPECT_EQ(helper::check_op(*o.config()), kInvalid);
    }
}

// A channel scale that is zero, denormal, negative or not finite has no
// multiplier pair: the first such channel is named and the encoding refused,
// as a per-tensor one would be. The smallest normal scale is usable.
TEST(BremAdaptorRecords, PerChannelScalesThatAreNotPositiveNormal) {
    struct scale_case {
        // Scale of channel 1. Channel 0 stays at the usable 0.25, so a fault is expected to name
        // channel 1.
        float second;
        int32_t unusable;  // the channel named, -1 for none
    };
    // 1e-45f rounds to the smallest denormal float, while min() is the smallest positive normal
    // one, so these two rows stand on either side of the limit.
    const scale_case cases[] = {
        {0.0f, 1},
        {1e-45f, 1},
        {-0.5f, 1},
        {std::numeric_limits<float>::infinity(), 1},
        {std::numeric_limits<float>::quiet_NaN(), 1},
        {std::numeric_limits<float>::min(), -1},
        {0.5f, -1},
    };
    for (const scale_case& c : cases) {
        SCOPED_TRACE(c.second);
        host_tensor t(1, "w", BREM_ADAPTOR_DATATYPE_INT_8, {2});
        t.per_channel(0, {{0.25f, 0, 8}, {c.second, 0, 8}});
        const BremAdaptor_Tensor_t record = t.record();
        EXPECT_EQ(helper::unusable_channel_scale(record.quantizeParams.u.axisScaleOffsetEncoding), c.unusable);
        zun_nn_quant q;
        // The conversion refuses exactly the rows in which a channel was named, so the two calls
        // have to keep the same limit.
        EXPECT_EQ(helper::to_zun_quant(ZUN_NN_INT8, record.quantizeParams, q), c.unusable < 0 ? kOk : kInvalid);
    }
}

} // namespace
