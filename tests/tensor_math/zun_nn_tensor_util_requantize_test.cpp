/*
 * Exercises requantize, which moves values from the grid of the input's record to that of a target
 * record, and saturating_cast, which converts between number types without using records.
 * Requantize tests compare the stored results, the type, shape and layout the output ends up with,
 * and the warning logged on saturation. Refusals check whether the output was left alone. Inputs
 * whose messages are examined are named "in", because the expected log texts contain that name.
 * Limits, ties and NaN are covered by tables of single values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "common/zun_test_tensors.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "tensor_math/zun_nn_tensor_util.h"
#include "tests/common/zun_test_param_names.h"

using zun_test::make_empty_tensor;
using zun_test::make_tensor;
using zun_test::read_values;

namespace {

// Runs f with warnings enabled and returns what was logged.
template <typename F>
std::string logged(F f) {
    // The level is shared by the whole program, so it is saved here and put back below, to keep it
    // from leaking into tests that run later.
    const unsigned saved = zun_nn_logging::level();
    // Saturation is reported as a warning. At a stricter level the tests that expect no warning
    // would pass without proving anything.
    zun_nn_logging::set_level(zun_nn_logging::LEVEL_WARNING);
    ::testing::internal::CaptureStdout();
    f();
    std::string out = ::testing::internal::GetCapturedStdout();
    zun_nn_logging::set_level(saved);
    return out;
}

size_t count_of(const std::string& text, const std::string& needle) {
    size_t n = 0;
    // The search resumes one character after the last hit, so overlapping matches count too: "aa"
    // is found twice in "aaa".
    for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) {
        ++n;
    }
    return n;
}

// Ends in the tensor name that input() assigns, so a tensor built in another way would not match
// this text.
const char* const kSaturation = "quantization saturation on constant tensor in!";

// Builds a record with one encoding for the whole tensor. A stored q stands for the real value
// scale * (q + offset): with scale 0.5 and offset 2, -3 stands for -0.5.
zun_nn_quant tf(zun_nn_quant_type type, float scale, int offset, bool is_signed = true) {
    return zun_nn_quant(type, scale, offset, is_signed, false);
}

// Gives each scale its own encoding with offset 0, along the given axis. The number of scales is
// not compared with any shape here, which lets the refusal tests build records that do not fit
// their tensor.
zun_nn_quant per_channel(zun_nn_quant_type type, const std::vector<float>& scales, int32_t axis) {
    zun_nn_quant q = tf(type, 1.0f, 0);
    q.per_channel = true;
    q.axis = axis;
    for (float s : scales) {
        q.channel_encodings.push_back(tf(type, s, 0).encoding);
    }
    return q;
}

template <typename T>
zun_test::tensor_ptr input(zun_nn_data_type type, const zun_nn_tensor_shape& shape, const std::vector<T>& values,
                           const zun_nn_quant& quant) {
    zun_test::tensor_ptr t = make_tensor<T>(type, shape, values, quant);
    // make_tensor can return null, and that is passed on, so callers can assert on the result.
    if (t) {
        t->name() = "in";
    }
    return t;
}

}  // namespace

// ---- integer grid to integer grid: the documented examples ----

TEST(TensorUtilRequantize, Int8HalfToQuarterDoublesValues) {
    // Going from scale 0.5 to 0.25 doubles the integers: 3 stands for 1.5, and 1.5 / 0.25 is 6.
    // The largest result, 126, stays just inside INT8, so no warning may appear.
    auto in = input<int8_t>(ZUN_NN_INT8, {4}, {3, -3, 0, 63}, tf(ZUN_NN_QUANT_TF8, 0.5f, 0));
    auto out = make_empty_tensor(ZUN_NN_FLOAT32, {});
    int status = -1;
    const std::string log = logged([&] { status = zun_nn_tensor_util::requantize(*in, *out, tf(ZUN_NN_QUANT_TF8, 0.25f, 0)); });
    EXPECT_EQ(status, ZUN_NN_SUCCESS);
    EXPECT_EQ(out->get_data_type(), ZUN_NN_INT8);
    // The output started as an empty FLOAT32 tensor, so its type and shape both come from the
    // call.
    EXPECT_EQ(out->shape(), (zun_nn_tensor_shape{4}));
    EXPECT_EQ(read_values<int8_t>(*out), (std::vector<int8_t>{6, -6, 0, 126}));
    EXPECT_EQ(log, "");
}

// 100 and 120 would become 200 and 240 and are cut to 127; -100 would become -200 and is cut to
// -128. Three elements saturate, but the tensor is warned about once, and saturation is not an
// error.
TEST(TensorUtilRequantize, SaturationClampsAndWarnsOnceWithStatusZero) {
    auto in = input<int8_t>(ZUN_NN_INT8, {4}, {100, 3, 120, -100}, tf(ZUN_NN_QUANT_TF8, 0.5f, 0));
    auto out = make_empty_tensor(ZUN_NN_FLOAT32, {});
    int status = -1;
    const std::string log = logged([&] { status = zun_nn_tensor_util::requantize(*in, *out, tf(ZUN_NN_QUANT_TF8, 0.25f, 0)); });
    EXPECT_EQ(status, ZUN_NN_SUCCESS);
    EXPECT_EQ(read_values<int8_t>(*out), (std::vector<int8_t>{127, 6, 127, -128}));
    EXPECT_EQ(count_of(log, kSaturation), 1u) << log;
    // Compares the whole log, including the two line breaks at its end, so other output from the
    // call would fail the test.
    EXPECT_EQ(log, std::string("WARNING: ") + kSaturation + "\n\n");
}

// One row: a value requantized from a FLOAT32 or integer input into the
// target record, and what is stored.
struct element_case {
    const char* what;
    zun_nn_data_type in_type;
    zun_nn_quant in_quant;
    // A double holds the fractional float inputs as well as the 32-bit integers exactly. For
    // integer types it is the stored integer, not the real value it stands for.
    double value;
    zun_nn_quant target;
    zun_nn_data_type out_type;
    // Wide enough for the stored value of each output type used, including the top of UINT32.
    int64_t expected;
    // Separate from `expected`, since a value at the bound can be stored as the largest integer
    // without counting as saturated.
    bool warns;
};

class RequantizeElement : public ::testing::TestWithParam<element_case> {};
void PrintTo(const element_case& c, std::ostream* os) { *os << c.what; }

// Makes a tensor of one element, converting v to the type of the input. A type missing here gives
// null, and the test stops at its ASSERT_TRUE.
zun_test::tensor_ptr one_value(zun_nn_data_type type, double v, const zun_nn_quant& q) {
    switch (type) {
        case ZUN_NN_FLOAT32: return input<float>(type, {1}, {static_cast<float>(v)}, q);
        case ZUN_NN_INT8: return input<int8_t>(type, {1}, {static_cast<int8_t>(v)}, q);
        case ZUN_NN_UINT8: return input<uint8_t>(type, {1}, {static_cast<uint8_t>(v)}, q);
        case ZUN_NN_INT16: return input<int16_t>(type, {1}, {static_cast<int16_t>(v)}, q);
        case ZUN_NN_UINT32: return input<uint32_t>(type, {1}, {static_cast<uint32_t>(v)}, q);
        case ZUN_NN_INT32: return input<int32_t>(type, {1}, {static_cast<int32_t>(v)}, q);
        default: return nullptr;
    }
}

// Widens the first element to int64_t so that a single comparison serves all output types. The
// 4-bit types are read as whole bytes, one per element.
int64_t stored_value(const zun_nn_tensor& t) {
    switch (t.get_data_type()) {
        case ZUN_NN_INT4:
        case ZUN_NN_INT8: return read_values<int8_t>(t).at(0);
        case ZUN_NN_UINT4:
        case ZUN_NN_UINT8: return read_values<uint8_t>(t).at(0);
        case ZUN_NN_INT16: return read_values<int16_t>(t).at(0);
        case ZUN_NN_UINT16: return read_values<uint16_t>(t).at(0);
        case ZUN_NN_INT32: return read_values<int32_t>(t).at(0);
        case ZUN_NN_UINT32: return read_values<uint32_t>(t).at(0);
        // No row expects this value, so an output of a type not listed fails the comparison
        // instead of matching by chance.
        default: return INT64_MIN;
    }
}

TEST_P(RequantizeElement, StoresTheRoundedClampedValue) {
    const element_case& c = GetParam();
    auto in = one_value(c.in_type, c.value, c.in_quant);
    ASSERT_TRUE(in);
    auto out = make_empty_tensor(ZUN_NN_FLOAT32, {});
    int status = -1;
    const std::string log = logged([&] { status = zun_nn_tensor_util::requantize(*in, *out, c.target); });
    EXPECT_EQ(status, ZUN_NN_SUCCESS);
    EXPECT_EQ(out->get_data_type(), c.out_type);
    // With one element the block has to be exactly one element long, so a block sized for the
    // earlier FLOAT32 type would show.
    EXPECT_EQ(out->storage().byte_size, out->storage().element_bytes);
    EXPECT_EQ(stored_value(*out), c.expected);
    // Rows without saturation require a count of 0, so a needless warning fails as well.
    EXPECT_EQ(count_of(log, kSaturation), c.warns ? 1u : 0u) << log;
}

// A default-built record has type NONE. FLOAT32 input under it is taken as plain real values, and
// as a target it asks for FLOAT32 output.
const zun_nn_quant kNone;
const zun_nn_quant kTf8One = tf(ZUN_NN_QUANT_TF8, 1.0f, 0);
const zun_nn_quant kTf8Half = tf(ZUN_NN_QUANT_TF8, 0.5f, 0);

// Ties go to the even neighbour, so 2.5 gives 2 but 3.5 gives 4, for float input and for integers
// on a half grid (5 * 0.5 = 2.5) alike. Bounds are tested before rounding. Offsets belong to the
// record on either side: UINT8 200 with offset -128 is 72, and INT16 30000 at scale 2 is 60000,
// which fits UINT16 but not INT16.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequantizeElement,
    ::testing::Values(
        // 127.3 would round to 127 anyway, but it is above the bound.
        element_case{"clamp_127_3", ZUN_NN_FLOAT32, kNone, 127.3, kTf8One, ZUN_NN_INT8, 127, true},
        element_case{"exact_127", ZUN_NN_FLOAT32, kNone, 127.0, kTf8One, ZUN_NN_INT8, 127, false},
        element_case{"half_2_5", ZUN_NN_FLOAT32, kNone, 2.5, kTf8One, ZUN_NN_INT8, 2, false},
        element_case{"half_3_5", ZUN_NN_FLOAT32, kNone, 3.5, kTf8One, ZUN_NN_INT8, 4, false},
        element_case{"half_neg_2_5", ZUN_NN_FLOAT32, kNone, -2.5, kTf8One, ZUN_NN_INT8, -2, false},
        element_case{"grid_half_2_5", ZUN_NN_INT8, kTf8Half, 5, kTf8One, ZUN_NN_INT8, 2, false},
        element_case{"grid_half_3_5", ZUN_NN_INT8, kTf8Half, 7, kTf8One, ZUN_NN_INT8, 4, false},
        element_case{"grid_half_neg_2_5", ZUN_NN_INT8, kTf8Half, -5, kTf8One, ZUN_NN_INT8, -2, false},
        // q = f / scale - offset: 1 / 0.5 - (-3) = 5.
        element_case{"float_offset", ZUN_NN_FLOAT32, kNone, 1.0, tf(ZUN_NN_QUANT_TF8, 0.5f, -3), ZUN_NN_INT8, 5, false},
        element_case{"int4_7_6", ZUN_NN_FLOAT32, kNone, 7.6, tf(ZUN_NN_QUANT_TF4, 1.0f, 0), ZUN_NN_INT4, 7, true},
        element_case{"int4_low", ZUN_NN_FLOAT32, kNone, -8.4, tf(ZUN_NN_QUANT_TF4, 1.0f, 0), ZUN_NN_INT4, -8, true},
        element_case{"int4_inside", ZUN_NN_FLOAT32, kNone, -7.0, tf(ZUN_NN_QUANT_TF4, 1.0f, 0), ZUN_NN_INT4, -7, false},
        element_case{"uint4_high", ZUN_NN_FLOAT32, kNone, 15.2, tf(ZUN_NN_QUANT_TF4, 1.0f, 0, false), ZUN_NN_UINT4, 15, true},
        element_case{"uint4_low", ZUN_NN_FLOAT32, kNone, -1.0, tf(ZUN_NN_QUANT_TF4, 1.0f, 0, false), ZUN_NN_UINT4, 0, true},
        element_case{"uint4_inside", ZUN_NN_FLOAT32, kNone, 9.0, tf(ZUN_NN_QUANT_TF4, 1.0f, 0, false), ZUN_NN_UINT4, 9, false},
        element_case{"int8_to_uint8", ZUN_NN_INT8, kTf8One, -3, tf(ZUN_NN_QUANT_TF8, 1.0f, 0, false), ZUN_NN_UINT8, 0, true},
        element_case{"uint8_zero_extended", ZUN_NN_UINT8, tf(ZUN_NN_QUANT_TF8, 1.0f, -128, false), 200, kTf8One, ZUN_NN_INT8, 72, false},
        element_case{"int16_to_uint16", ZUN_NN_INT16, tf(ZUN_NN_QUANT_TF16, 2.0f, 0), 30000, tf(ZUN_NN_QUANT_TF16, 1.0f, 0, false), ZUN_NN_UINT16, 60000, false},
        element_case{"int32_above_2_31", ZUN_NN_FLOAT32, kNone, 3e9, tf(ZUN_NN_QUANT_TF32, 1.0f, 0), ZUN_NN_INT32, 2147483647, true},
        element_case{"int32_below", ZUN_NN_FLOAT32, kNone, -3e9, tf(ZUN_NN_QUANT_TF32, 1.0f, 0), ZUN_NN_INT32, -2147483648LL, true},
        // 2^31 is the bound itself: not above it, so no warning, yet it does
        // not fit and stores the largest value.
        element_case{"int32_at_2_31", ZUN_NN_FLOAT32, kNone, 2147483648.0, tf(ZUN_NN_QUANT_TF32, 1.0f, 0), ZUN_NN_INT32, 2147483647, false},
        element_case{"uint32_above_2_32", ZUN_NN_FLOAT32, kNone, 5e9, tf(ZUN_NN_QUANT_TF32, 1.0f, 0, false), ZUN_NN_UINT32, 4294967295LL, true},
        element_case{"uint32_at_2_32", ZUN_NN_FLOAT32, kNone, 4294967296.0, tf(ZUN_NN_QUANT_TF32, 1.0f, 0, false), ZUN_NN_UINT32, 4294967295LL, false},
        // UINT32 5 with offset -10 sums to -5 exactly, not to a wrapped value.
        element_case{"uint32_negative_sum", ZUN_NN_UINT32, tf(ZUN_NN_QUANT_TF32, 1.0f, -10, false), 5, kTf8One, ZUN_NN_INT8, -5, false},
        element_case{"int32_to_int16", ZUN_NN_INT32, tf(ZUN_NN_QUANT_TF32, 0.25f, 0), 1000, tf(ZUN_NN_QUANT_TF16, 1.0f, 0), ZUN_NN_INT16, 250, false},
        // A zero output scale: the reciprocal is infinite and a non-zero
        // product saturates to the bound of its sign.
        element_case{"zero_scale_positive", ZUN_NN_INT8, kTf8One, 2, tf(ZUN_NN_QUANT_TF8, 0.0f, 0), ZUN_NN_INT8, 127, true},
        element_case{"zero_scale_negative", ZUN_NN_INT8, kTf8One, -3, tf(ZUN_NN_QUANT_TF8, 0.0f, 0), ZUN_NN_INT8, -128, true},
        // NaN never reaches an integer conversion: 0 x inf, a NaN input and a
        // NONE input record (NaN scale) all store 0.
        element_case{"zero_scale_zero", ZUN_NN_INT8, kTf8One, 0, tf(ZUN_NN_QUANT_TF8, 0.0f, 0), ZUN_NN_INT8, 0, false},
        element_case{"nan_float", ZUN_NN_FLOAT32, kNone, std::nan(""), kTf8One, ZUN_NN_INT8, 0, false},
        element_case{"nan_scale_none_record", ZUN_NN_INT8, kNone, 9, kTf8One, ZUN_NN_INT8, 0, false}),
    zun_test_row_name());

TEST(TensorUtilRequantize, Int8WithOffsetDequantizesToFloat) {
    auto in = input<int8_t>(ZUN_NN_INT8, {3}, {-3, 0, 127}, tf(ZUN_NN_QUANT_TF8, 0.5f, 2));
    auto out = make_empty_tensor(ZUN_NN_FLOAT32, {});
    // A default-built target record turns requantize into a conversion to real values.
    EXPECT_EQ(zun_nn_tensor_util::requantize(*in, *out, zun_nn_quant()), ZUN_NN_SUCCESS);
    EXPECT_EQ(out->get_data_type(), ZUN_NN_FLOAT32);
    EXPECT_EQ(read_values<float>(*out), (std::vector<float>{-0.5f, 1.0f, 64.5f}));
}

// Adding offset 10 to the largest int64_t does not fit in 64 bits. A wrapped sum would be negative
// and end at the lower INT32 bound, so the expected 2147483647 shows that the sum kept its sign.
TEST(TensorUtilRequantize, Int64ToInt32SumsCannotOverflow) {
    const int64_t max = std::numeric_limits<int64_t>::max();
    const int64_t min = std::numeric_limits<int64_t>::min();
    auto pos = input<int64_t>(ZUN_NN_INT64, {2}, {max, 7}, tf(ZUN_NN_QUANT_TF64, 1.0f, 10));
    auto out = make_empty_tensor(ZUN_NN_FLOAT32, {});
    int status = -1;
    std::string log = logged([&] { status = zun_nn_tensor_util::requantize(*pos, *out, tf(ZUN_NN_QUANT_TF32, 1.0f, 0)); });
    EXPECT_EQ(status, ZUN_NN_SUCCESS);
    // The second element, 7 + 10 = 17, shows that ordinary values in the same tensor are still
    // exact.
    EXPECT_EQ(read_values<int32_t>(*out), (std::vector<int32_t>{2147483647, 17}));
    EXPECT_EQ(count_of(log, kSaturation), 1u);

    // The mirror case: the smallest int64_t plus -10 must end at the lower bound. The output still
    // holds two elements from the first call and is cut down to one, so requantize replaces
    // storage that does not fit.
    auto neg = input<int64_t>(ZUN_NN_INT64, {1}, {min}, tf(ZUN_NN_QUANT_TF64, 1.0f, -10));
    log = logged([&] { status = zun_nn_tensor_util::requantize(*neg, *out, tf(ZUN_NN_QUANT_TF32, 1.0f, 0)); });
    EXPECT_EQ(status, ZUN_NN_SUCCESS);
    EXPECT_EQ(read_values<int32_t>(*out), (std::vector<int32_t>{std::numeric_limits<int32_t>::min()}));
}

// ---- what the output becomes ----

TEST(TensorUtilRequantize, OutputTakesShapeRecordAndLayoutOfInput) {
    // Column-major [2, 3]: logical (i, j) lies at j * 2 + i.
    auto in = input<int8_t>(ZUN_NN_INT8, {2, 3}, {0, 0, 0, 0, 0, 0}, kTf8Half);
    // Set before the bytes are copied in. The order does not move data; it only tells how the
    // block is to be read.
    in->storage().layout.order = {1, 0};
    const std::vector<int8_t> storage_order = {1, 4, 2, 5, 3, 6};
    std::memcpy(in->storage().data, storage_order.data(), 6);
    // Confirms the setup first: read_values returns logical order, so the shuffled block has to
    // read as 1 to 6.
    ASSERT_EQ(read_values<int8_t>(*in), (std::vector<int8_t>{1, 2, 3, 4, 5, 6}));

    // Owned, and of another shape and type. All of it has to give way to what the input and the
    // target ask for.
    auto out = make_tensor(ZUN_NN_FLOAT32, {7});
    const zun_nn_quant target = tf(ZUN_NN_QUANT_TF16, 0.25f, 0);
    EXPECT_EQ(zun_nn_tensor_util::requantize(*in, *out, target), ZUN_NN_SUCCESS);
    EXPECT_EQ(out->shape(), (zun_nn_tensor_shape{2, 3}));
    EXPECT_EQ(out->get_data_type(), ZUN_NN_INT16);
    // The record of the output is the target, while shape and dimension order come from the input.
    EXPECT_TRUE(out->quantization() == target);
    EXPECT_EQ(out->storage().layout.order, (std::vector<int32_t>{1, 0}));
    // The layout is not copied whole: the order is kept, but the element width follows the new
    // 16-bit type.
    EXPECT_EQ(out->storage().layout.element_bits, 16);
    EXPECT_EQ(out->storage().byte_size, 12u);
    // Scale 0.5 to 0.25 doubles each value. Reading them in logical order also proves that the
    // values were written in the order the layout claims.
    EXPECT_EQ(read_values<int16_t>(*out), (std::vector<int16_t>{2, 4, 6, 8, 10, 12}));
}

// Three scales along axis 1 mean that the column picks the encoding: 1, 1, 1 becomes 1, 2, 4 and
// 2, 2, 2 becomes 2, 4, 8. Picking by position in the block would run out of encodings in the
// second row.
TEST(TensorUtilRequantize, PerChannelAxisPicksEncodingByCoordinate) {
    auto in = input<int8_t>(ZUN_NN_INT8, {2, 3}, {1, 1, 1, 2, 2, 2}, per_channel(ZUN_NN_QUANT_TF8, {1.0f, 2.0f, 4.0f}, 1));
    auto out = make_empty_tensor(ZUN_NN_FLOAT32, {});
    EXPECT_EQ(zun_nn_tensor_util::requantize(*in, *out, zun_nn_quant()), ZUN_NN_SUCCESS);
    EXPECT_EQ(read_values<float>(*out), (std::vector<float>{1, 2, 4, 2, 4, 8}));

    // Per-channel on the output side, axis 0: row i uses encoding i.
    auto f = input<float>(ZUN_NN_FLOAT32, {2, 2}, {1, 1, 1, 1}, zun_nn_quant());
    // The real value 1 becomes 1 / 0.5 = 2 in row 0 and 1 / 0.25 = 4 in row 1.
    EXPECT_EQ(zun_nn_tensor_util::requantize(*f, *out, per_channel(ZUN_NN_QUANT_TF8, {0.5f, 0.25f}, 0)),
              ZUN_NN_SUCCESS);
    EXPECT_EQ(read_values<int8_t>(*out), (std::vector<int8_t>{2, 2, 4, 4}));
}

// A per-channel record that cannot give every element an encoding.
struct bad_record_case {
    const char* what;
    // Tells which side gets the faulty record; the other side gets a valid one, so that only one
    // thing can be refused.
    bool on_input;
    int32_t axis;
    // The length of the encoding list, which has to cover the extent of the chosen axis.
    size_t encodings;
};

class RequantizeBadPerChannel : public ::testing::TestWithParam<bad_record_case> {};
void PrintTo(const bad_record_case& c, std::ostream* os) { *os << c.what; }

// The output is the caller's tensor (a weight requantized from its copy): a
// refusal leaves its type, record and values as they were.
TEST_P(RequantizeBadPerChannel, RefusesWithFiveLeavingTheTargetUntouched) {
    const bad_record_case& c = GetParam();
    const zun_nn_quant bad = per_channel(ZUN_NN_QUANT_TF8, std::vector<float>(c.encodings, 1.0f), c.axis);
    auto in = input<int8_t>(ZUN_NN_INT8, {2, 3}, {1, 2, 3, 4, 5, 6}, c.on_input ? bad : kTf8Half);
    // Holds real values and a record of its own, so that a refusal that came too late would be
    // seen in its type, shape, record or contents.
    auto out = input<float>(ZUN_NN_FLOAT32, {2}, {1.5f, -2.0f}, kTf8One);
    EXPECT_EQ(zun_nn_tensor_util::requantize(*in, *out, c.on_input ? kTf8Half : bad), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(out->get_data_type(), ZUN_NN_FLOAT32);
    EXPECT_EQ(out->shape(), (zun_nn_tensor_shape{2}));
    EXPECT_TRUE(out->quantization() == kTf8One);
    EXPECT_EQ(read_values<float>(*out), (std::vector<float>{1.5f, -2.0f}));
}

// The input is {2, 3}. Axis 1 needs three encodings and gets two; axis 0 needs two and gets one.
// Axis 2 is the first beyond the rank. A negative axis does not count from the end in a record and
// is refused even with three encodings present.
INSTANTIATE_TEST_SUITE_P(Cases, RequantizeBadPerChannel,
                         ::testing::Values(bad_record_case{"input_negative_axis", true, -1, 3},
                                           bad_record_case{"output_negative_axis", false, -1, 3},
                                           bad_record_case{"input_axis_beyond_rank", true, 2, 3},
                                           bad_record_case{"output_axis_beyond_rank", false, 5, 3},
                                           bad_record_case{"input_short_list", true, 1, 2},
                                           bad_record_case{"output_short_list", false, 0, 1}),
                         zun_test_row_name());

// Using one tensor as input and output reports success but loses the values: the result is all
// zeros in the target type. A caller that wants to requantize in place has to read from a copy.
TEST(TensorUtilRequantize, SameTensorInAndOutEndsZeroFilledInTargetType) {
    auto t = input<int8_t>(ZUN_NN_INT8, {3}, {1, 2, 3}, kTf8Half);
    const zun_nn_quant target = tf(ZUN_NN_QUANT_TF16, 0.25f, 0);
    EXPECT_EQ(zun_nn_tensor_util::requantize(*t, *t, target), ZUN_NN_SUCCESS);
    EXPECT_EQ(t->get_data_type(), ZUN_NN_INT16);
    EXPECT_TRUE(t->quantization() == target);
    EXPECT_EQ(read_values<int16_t>(*t), (std::vector<int16_t>{0, 0, 0}));

    // With its own record as the target, too.
    auto u = input<float>(ZUN_NN_FLOAT32, {2}, {1.5f, -2.0f}, kTf8One);
    // The target is the record held by the tensor being changed. FLOAT32 data under a TF8 record
    // becomes INT8, again filled with zeros.
    EXPECT_EQ(zun_nn_tensor_util::requantize(*u, *u, u->quantization()), ZUN_NN_SUCCESS);
    EXPECT_EQ(u->get_data_type(), ZUN_NN_INT8);
    EXPECT_EQ(read_values<int8_t>(*u), (std::vector<int8_t>{0, 0}));
}

// ---- the plain copy ----

TEST(TensorUtilRequantize, EqualRecordsCopyBytesWithoutClampOrWarning) {
    auto in = input<int8_t>(ZUN_NN_INT8, {3}, {127, -128, 5}, kTf8Half);
    auto out = make_empty_tensor(ZUN_NN_FLOAT32, {});
    int status = -1;
    const std::string log = logged([&] { status = zun_nn_tensor_util::requantize(*in, *out, kTf8Half); });
    EXPECT_EQ(status, ZUN_NN_SUCCESS);
    EXPECT_EQ(read_values<int8_t>(*out), (std::vector<int8_t>{127, -128, 5}));
    EXPECT_EQ(log, "");

    auto f = input<float>(ZUN_NN_FLOAT32, {2}, {1.25f, -7.0f}, zun_nn_quant());
    // Two NONE records are equal as well, so floats are copied. The output changes from three INT8
    // elements to two FLOAT32 ones.
    EXPECT_EQ(zun_nn_tensor_util::requantize(*f, *out, zun_nn_quant()), ZUN_NN_SUCCESS);
    EXPECT_EQ(out->get_data_type(), ZUN_NN_FLOAT32);
    EXPECT_EQ(read_values<float>(*out), (std::vector<float>{1.25f, -7.0f}));
}

TEST(TensorUtilRequantize, PlainCopyStartsAtTheInputsOffset) {
    auto in = make_empty_tensor(ZUN_NN_INT8, {3}, kTf8Half);
    // The 9s lie before the tensor's data and must not turn up in the output. The vector owns the
    // bytes, so it has to outlive the tensor that borrows them.
    std::vector<uint8_t> bytes = {9, 9, 9, 9, 1, 2, 3};
    // The data starts at byte 4 and is 3 bytes long.
    zun_test::borrow_storage(*in, bytes, 4, 3);
    auto out = make_empty_tensor(ZUN_NN_FLOAT32, {});
    EXPECT_EQ(zun_nn_tensor_util::requantize(*in, *out, kTf8Half), ZUN_NN_SUCCESS);
    EXPECT_EQ(read_values<int8_t>(*out), (std::vector<int8_t>{1, 2, 3}));
}

TEST(TensorUtilRequantize, PlainCopyNeverExceedsTheOutputBlock) {
    // FLOAT32 data under a TF8 record: the target type is INT8, one byte per
    // element, so only the first two of the eight input bytes fit.
    auto in = input<float>(ZUN_NN_FLOAT32, {2}, {1.0f, 2.0f}, kTf8One);
    auto out = make_empty_tensor(ZUN_NN_FLOAT32, {});
    EXPECT_EQ(zun_nn_tensor_util::requantize(*in, *out, kTf8One), ZUN_NN_SUCCESS);
    EXPECT_EQ(out->get_data_type(), ZUN_NN_INT8);
    ASSERT_EQ(out->storage().byte_size, 2u);
    // The bytes are compared raw because this path does not convert: the output holds the first
    // two bytes of a float, not the values 1 and 2.
    EXPECT_EQ(std::memcmp(out->storage().data, in->storage().data, 2), 0);
}

// ---- refusals ----

TEST(TensorUtilRequantize, QuantizedFloatToNoneHasNoConversion) {
    // The records differ, TF8 against NONE, so the plain copy does not apply. Both sides are
    // FLOAT32, and there is no conversion for that pair.
    auto in = input<float>(ZUN_NN_FLOAT32, {2}, {1.0f, 2.0f}, kTf8One);
    auto out = make_empty_tensor(ZUN_NN_INT8, {});
    int status = -1;
    const std::string log = logged([&] { status = zun_nn_tensor_util::requantize(*in, *out, zun_nn_quant()); });
    EXPECT_EQ(status, ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_EQ(log, "ERROR: Cannot requantize tensor in from FLOAT32 to FLOAT32 (unsupported datatype conversion)\n");
    // Refused before the output is touched.
    EXPECT_EQ(out->get_data_type(), ZUN_NN_INT8);
    EXPECT_EQ(out->storage().data, nullptr);
}

// There is no conversion into INT64, not even from INT8. A TF64 target works just when the input
// carries an equal record, as in the second half, where the bytes are copied.
TEST(TensorUtilRequantize, Tf64TargetOnlyCopiesEqualRecords) {
    auto in = input<int8_t>(ZUN_NN_INT8, {1}, {4}, kTf8One);
    auto out = make_empty_tensor(ZUN_NN_FLOAT32, {});
    int status = -1;
    std::string log = logged([&] { status = zun_nn_tensor_util::requantize(*in, *out, tf(ZUN_NN_QUANT_TF64, 1.0f, 0)); });
    EXPECT_EQ(status, ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_EQ(log, "ERROR: Cannot requantize tensor in from INT8 to INT64 (unsupported datatype conversion)\n");
    // The pair of types is checked before the output changes, so the same tensor can be used for
    // the next call.
    EXPECT_EQ(out->get_data_type(), ZUN_NN_FLOAT32);

    const zun_nn_quant tf64 = tf(ZUN_NN_QUANT_TF64, 1.0f, 0);
    auto wide = input<int64_t>(ZUN_NN_INT64, {1}, {-5}, tf64);
    EXPECT_EQ(zun_nn_tensor_util::requantize(*wide, *out, tf64), ZUN_NN_SUCCESS);
    EXPECT_EQ(read_values<int64_t>(*out), (std::vector<int64_t>{-5}));
}

// Six dimensions are refused whatever the element count. The check comes early, so the output
// keeps its shape, its type and its 12 bytes for three floats.
TEST(TensorUtilRequantize, RankSixLeavesOutputUntouched) {
    auto in = input<int8_t>(ZUN_NN_INT8, {1, 1, 1, 1, 1, 2}, {1, 2}, kTf8One);
    auto out = make_tensor(ZUN_NN_FLOAT32, {3});
    EXPECT_EQ(zun_nn_tensor_util::requantize(*in, *out, kTf8Half), ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_EQ(out->shape(), (zun_nn_tensor_shape{3}));
    EXPECT_EQ(out->get_data_type(), ZUN_NN_FLOAT32);
    EXPECT_EQ(out->storage().byte_size, 12u);
}

TEST(TensorUtilRequantize, MissingInputDataIsReportedLeavingTheOutputUntouched) {
    auto in = make_empty_tensor(ZUN_NN_INT8, {2}, kTf8One);
    // Named by hand, as make_empty_tensor is used here in place of input(), and the expected
    // message contains the name.
    in->name() = "in";
    auto out = make_tensor(ZUN_NN_FLOAT32, {5});
    int status = -1;
    const std::string log = logged([&] { status = zun_nn_tensor_util::requantize(*in, *out, kTf8Half); });
    EXPECT_EQ(status, ZUN_NN_ERR_INVALID);
    EXPECT_EQ(log, "ERROR: requantize : Missing data for tensor in!\n");
    // Requantize checks for input data before it describes the output, whereas reduce_sum sets the
    // output's shape and type first.
    EXPECT_EQ(out->shape(), (zun_nn_tensor_shape{5}));
    EXPECT_EQ(out->get_data_type(), ZUN_NN_FLOAT32);
}

TEST(TensorUtilRequantize, TargetWithoutDataTypeIsRefusedLeavingTheOutputUntouched) {
    auto in = input<int8_t>(ZUN_NN_INT8, {2}, {1, 2}, kTf8One);
    auto out = make_empty_tensor(ZUN_NN_FLOAT32, {});
    zun_nn_quant invalid = kTf8One;
    // Only the type is spoiled; the encoding stays usable. The refusal is therefore due to the
    // target having no matching data type.
    invalid.type = ZUN_NN_QUANT_INVALID;
    EXPECT_EQ(zun_nn_tensor_util::requantize(*in, *out, invalid), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(out->get_data_type(), ZUN_NN_FLOAT32);
}

TEST(TensorUtilRequantize, InputWithoutLayoutFailsAtBinding) {
    auto in = input<int8_t>(ZUN_NN_INT8, {2}, {1, 2}, kTf8One);
    // An empty order no longer says how the dimensions are stored, so the input cannot be read by
    // position.
    in->storage().layout.order.clear();
    auto out = make_empty_tensor(ZUN_NN_FLOAT32, {});
    EXPECT_EQ(zun_nn_tensor_util::requantize(*in, *out, kTf8Half), ZUN_NN_ERR_INVALID);
    // This failure comes late: the output already has its new block, one INT8 byte for each of the
    // two elements. Not all refusals of requantize leave the output as it was.
    EXPECT_EQ(out->storage().byte_size, 2u);
}

// ---- saturating casts ----

struct cast_case {
    const char* what;
    zun_nn_data_type in_type;
    // Used for FLOAT32 rows alone; integer rows leave it at 0.
    double in_value;  // read as the input type
    // INT32 rows take their value from here too. An integer field is needed because a double
    // cannot hold all 64-bit values, such as 9007199254740993.
    int64_t in_int;   // used instead for INT64 inputs
    zun_nn_data_type out_type;
    double expected;      // FLOAT32 outputs
    int64_t expected_int; // integer outputs
};

class SaturatingCast : public ::testing::TestWithParam<cast_case> {};
void PrintTo(const cast_case& c, std::ostream* os) { *os << c.what; }

// Each row converts one element. Since the expected value is kept in two fields, the switch on the
// output type picks the one that applies.
TEST_P(SaturatingCast, ConvertsAtTheLimits) {
    const cast_case& c = GetParam();
    zun_test::tensor_ptr in;
    switch (c.in_type) {
        // The double is rounded to float first, so the row really tests the nearest float: 1e18
        // becomes 999999984306749440, which is the result expected for it.
        case ZUN_NN_FLOAT32: in = make_tensor<float>(c.in_type, {1}, {static_cast<float>(c.in_value)}); break;
        case ZUN_NN_INT32: in = make_tensor<int32_t>(c.in_type, {1}, {static_cast<int32_t>(c.in_int)}); break;
        default: in = make_tensor<int64_t>(c.in_type, {1}, {c.in_int}); break;
    }
    ASSERT_TRUE(in);
    // The caller chooses the conversion by giving the output its type and shape. saturating_cast
    // does not set them, unlike requantize.
    auto out = make_empty_tensor(c.out_type, {1});
    ASSERT_EQ(zun_nn_tensor_util::saturating_cast(*in, *out), ZUN_NN_SUCCESS);
    switch (c.out_type) {
        case ZUN_NN_FLOAT32: EXPECT_EQ(read_values<float>(*out), (std::vector<float>{static_cast<float>(c.expected)})); break;
        case ZUN_NN_INT32: EXPECT_EQ(read_values<int32_t>(*out), (std::vector<int32_t>{static_cast<int32_t>(c.expected_int)})); break;
        default: EXPECT_EQ(read_values<int64_t>(*out), (std::vector<int64_t>{c.expected_int})); break;
    }
}

constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
// The 32-bit limits are widened to int64_t so that they fit the integer fields of cast_case.
constexpr int64_t kI32Max = std::numeric_limits<int32_t>::max();
constexpr int64_t kI32Min = std::numeric_limits<int32_t>::min();

// Integers going to FLOAT32 take the nearest value, ties to even: 16777219 lies between 16777218
// and 16777220 and goes to the latter. INT64 going to INT32 is clamped; keeping just the low 32
// bits would turn 2^32 into 0. FLOAT32 going to INT64 drops the fraction, so -1.9 gives -1. 2^63
// is one more than the largest int64_t, so it is clamped, while -2^63 fits exactly.
INSTANTIATE_TEST_SUITE_P(
    Cases, SaturatingCast,
    ::testing::Values(
        cast_case{"i32_neg_to_f32", ZUN_NN_INT32, 0, -5, ZUN_NN_FLOAT32, -5.0, 0},
        cast_case{"i32_zero_to_f32", ZUN_NN_INT32, 0, 0, ZUN_NN_FLOAT32, 0.0, 0},
        // 2^24 + 1 lies halfway between 2^24 and 2^24 + 2: even wins.
        cast_case{"i32_2_24_plus_1", ZUN_NN_INT32, 0, 16777217, ZUN_NN_FLOAT32, 16777216.0, 0},
        cast_case{"i32_2_24_plus_3", ZUN_NN_INT32, 0, 16777219, ZUN_NN_FLOAT32, 16777220.0, 0},
        cast_case{"i32_max_to_f32", ZUN_NN_INT32, 0, kI32Max, ZUN_NN_FLOAT32, 2147483648.0, 0},
        cast_case{"i64_to_f32", ZUN_NN_INT64, 0, 9007199254740993LL, ZUN_NN_FLOAT32, 9007199254740992.0, 0},
        cast_case{"i64_max_to_f32", ZUN_NN_INT64, 0, kI64Max, ZUN_NN_FLOAT32, 9223372036854775808.0, 0},
        cast_case{"i64_2_32_to_i32", ZUN_NN_INT64, 0, 4294967296LL, ZUN_NN_INT32, 0, kI32Max},
        cast_case{"i64_neg_2_32_to_i32", ZUN_NN_INT64, 0, -4294967296LL, ZUN_NN_INT32, 0, kI32Min},
        cast_case{"i64_min_to_i32", ZUN_NN_INT64, 0, kI64Min, ZUN_NN_INT32, 0, kI32Min},
        cast_case{"i64_small_to_i32", ZUN_NN_INT64, 0, -7, ZUN_NN_INT32, 0, -7},
        cast_case{"i32_min_to_i64", ZUN_NN_INT32, 0, kI32Min, ZUN_NN_INT64, 0, kI32Min},
        cast_case{"f32_neg_1_9", ZUN_NN_FLOAT32, -1.9, 0, ZUN_NN_INT64, 0, -1},
        cast_case{"f32_1_9", ZUN_NN_FLOAT32, 1.9, 0, ZUN_NN_INT64, 0, 1},
        cast_case{"f32_2_63", ZUN_NN_FLOAT32, 9223372036854775808.0, 0, ZUN_NN_INT64, 0, kI64Max},
        cast_case{"f32_neg_2_63", ZUN_NN_FLOAT32, -9223372036854775808.0, 0, ZUN_NN_INT64, 0, kI64Min},
        cast_case{"f32_below_neg_2_63", ZUN_NN_FLOAT32, -1e19, 0, ZUN_NN_INT64, 0, kI64Min},
        cast_case{"f32_inf", ZUN_NN_FLOAT32, HUGE_VAL, 0, ZUN_NN_INT64, 0, kI64Max},
        cast_case{"f32_neg_inf", ZUN_NN_FLOAT32, -HUGE_VAL, 0, ZUN_NN_INT64, 0, kI64Min},
        cast_case{"f32_1e18", ZUN_NN_FLOAT32, 1e18, 0, ZUN_NN_INT64, 0, 999999984306749440LL},
        // NaN has no integer: 0.
        cast_case{"f32_nan", ZUN_NN_FLOAT32, std::nan(""), 0, ZUN_NN_INT64, 0, 0}),
    zun_test_row_name());

// Equal types are not treated as a copy. The output has been allocated and zero-filled by then, so
// a caller that ignores the status would read zeros instead of 5 and 6.
TEST(TensorUtilSaturatingCast, EqualTypesAreRefusedWithZeroFilledOutput) {
    auto in = make_tensor<int32_t>(ZUN_NN_INT32, {2}, {5, 6});
    auto out = make_empty_tensor(ZUN_NN_INT32, {2});
    EXPECT_EQ(zun_nn_tensor_util::saturating_cast(*in, *out), ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_EQ(read_values<int32_t>(*out), (std::vector<int32_t>{0, 0}));
}

// The shapes {2, 2} and {4} differ but hold four elements each, and that is enough. The output
// keeps its own shape and record, and the record's scale and offset do not take part in the
// conversion.
TEST(TensorUtilSaturatingCast, ConvertsEveryElementKeepingShapeAndRecord) {
    auto in = make_tensor<int32_t>(ZUN_NN_INT32, {2, 2}, {1, -2, 3, -4});
    const zun_nn_quant q = tf(ZUN_NN_QUANT_TF64, 1.0f, 0);
    auto out = make_empty_tensor(ZUN_NN_INT64, {4}, q);
    EXPECT_EQ(zun_nn_tensor_util::saturating_cast(*in, *out), ZUN_NN_SUCCESS);
    EXPECT_EQ(out->shape(), (zun_nn_tensor_shape{4}));
    EXPECT_TRUE(out->quantization() == q);
    EXPECT_EQ(read_values<int64_t>(*out), (std::vector<int64_t>{1, -2, 3, -4}));
}

// Zero elements count as a successful cast, not as missing data.
TEST(TensorUtilSaturatingCast, EmptyInputWritesNothing) {
    auto in = make_tensor(ZUN_NN_INT32, {0});
    auto out = make_empty_tensor(ZUN_NN_INT64, {0});
    EXPECT_EQ(zun_nn_tensor_util::saturating_cast(*in, *out), ZUN_NN_SUCCESS);
    EXPECT_EQ(out->storage().byte_size, 0u);
}

// Three elements do not fit into two. The sizes are compared before anything is written, so the
// output holds zeros and not the first two values.
TEST(TensorUtilSaturatingCast, OutputSmallerThanInputIsRefused) {
    auto in = make_tensor<int32_t>(ZUN_NN_INT32, {3}, {1, 2, 3});
    auto out = make_empty_tensor(ZUN_NN_INT64, {2});
    EXPECT_EQ(zun_nn_tensor_util::saturating_cast(*in, *out), ZUN_NN_ERR_SIZE);
    EXPECT_EQ(read_values<int64_t>(*out), (std::vector<int64_t>{0, 0}));
}

TEST(TensorUtilSaturatingCast, InputBlockSmallerThanItsShapeIsRefused) {
    auto in = make_empty_tensor(ZUN_NN_INT64, {3});
    // Three INT64 values need 24 bytes, but the borrowed block has 16. Trusting the shape would
    // read 8 bytes past its end.
    std::vector<uint8_t> bytes(16, 0);
    zun_test::borrow_storage(*in, bytes, 0, 16);
    auto out = make_empty_tensor(ZUN_NN_INT32, {3});
    EXPECT_EQ(zun_nn_tensor_util::saturating_cast(*in, *out), ZUN_NN_ERR_SIZE);
}

TEST(TensorUtilSaturatingCast, ReadsFromTheInputsOffset) {
    auto in = make_empty_tensor(ZUN_NN_INT32, {1});
    std::vector<uint8_t> bytes(8, 0);
    const int32_t v = -9;
    // Places the value in the second half of the block. Reading from the start would give 0
    // instead of -9.
    std::memcpy(bytes.data() + 4, &v, 4);
    zun_test::borrow_storage(*in, bytes, 4, 4);
    auto out = make_empty_tensor(ZUN_NN_INT64, {1});
    EXPECT_EQ(zun_nn_tensor_util::saturating_cast(*in, *out), ZUN_NN_SUCCESS);
    EXPECT_EQ(read_values<int64_t>(*out), (std::vector<int64_t>{-9}));
}

// Without an output type there is neither an element size nor a conversion to choose, so the call
// is refused.
TEST(TensorUtilSaturatingCast, OutputWithoutDataTypeFailsAtAllocation) {
    auto in = make_tensor<int32_t>(ZUN_NN_INT32, {1}, {1});
    auto out = make_empty_tensor(ZUN_NN_DATA_TYPE_NOT_SET, {1});
    EXPECT_EQ(zun_nn_tensor_util::saturating_cast(*in, *out), ZUN_NN_ERR_INVALID);
}
