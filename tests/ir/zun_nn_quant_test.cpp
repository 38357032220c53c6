/*
 * Pins down in exact float32 numbers how zun_nn_quant turns constructor arguments into a grid
 * [qmin, qmax], a scale and an offset, and how quantize, the type look-ups and operator== use the
 * resulting record. A grid value q stands for (q + offset) * scale, and quantize goes the other
 * way with value / scale - offset, then clamps. The constructor tables all end in one checker,
 * expect_record, while the quantize and equality tables share a few constant records and helpers
 * that change copies of them. Expected values repeat the float operations by hand, so a different
 * order of rounding can fail a row.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_param_names.h"

namespace {

const float NaN = std::numeric_limits<float>::quiet_NaN();
const float INF = std::numeric_limits<float>::infinity();

// Powers of two and the ends of 64-bit grids as floats.
const float TWO_M61 = 4.3368086899420177e-19f;   // 2^-61
const float TWO_M63 = 1.0842021724855044e-19f;   // 2^-63
const float TWO_M64 = 5.4210108624275222e-20f;   // 2^-64
const float TWO_M31 = 4.656612873077393e-10f;    // 2^-31
const float TWO_M32 = 2.3283064365386963e-10f;   // 2^-32
// INT64_MAX is 2^63 - 1, which needs 63 significant bits; a float holds 24, so the nearest float
// is 2^63 itself. The 64-bit rows therefore expect this power of two as their upper end.
const float TWO_P63 = 9223372036854775808.0f;    // 2^63
const float TWO_P64 = 18446744073709551616.0f;   // 2^64

// Copies the bytes because reading a float through a uint32_t pointer would break the aliasing
// rules. The bits separate values that look alike when printed, such as two different NaNs or two
// neighbouring floats.
uint32_t bits_of(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof(u));
    return u;
}

// Same value, or NaN on both sides (zero signs are not told apart).
::testing::AssertionResult same_float(float expected, float actual) {
    // NaN is unequal to itself, so a plain comparison would fail each row that expects NaN.
    // Anything else must match exactly, without a tolerance: a result one float step away fails,
    // and an infinity matches only an infinity of the same sign.
    if ((std::isnan(expected) && std::isnan(actual)) || expected == actual) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "expected " << expected << " (0x" << std::hex << bits_of(expected) << "), got "
           << actual << " (0x" << bits_of(actual) << ")";
}

// For the constructors that compute a range, fmin and fmax here are the real values of the two
// grid ends and not the range that was asked for. The w8_symmetric row asks for [-3, 1] but
// expects 127 * 0.0234375 = 2.9765625 as its upper end.
struct expected_record {
    zun_nn_quant_type type;
    bool is_signed;
    int64_t qmin;
    // The unsigned 64-bit maximum does not fit in int64_t, so rows for that grid write -1, which
    // has the same 64 bits set.
    int64_t qmax;
    float scale;
    int32_t offset;
    float fmin;
    float fmax;
};

// The checks are non-fatal, so one wrong row reports all its wrong fields at once. That helps here
// because a wrong scale usually drags the offset and both range ends with it.
void expect_record(const zun_nn_quant& q, const expected_record& e) {
    EXPECT_EQ(q.type, e.type);
    EXPECT_EQ(q.is_signed, e.is_signed);
    EXPECT_EQ(q.encoding.qmin, e.qmin);
    EXPECT_EQ(q.encoding.qmax, e.qmax);
    EXPECT_TRUE(same_float(e.scale, q.encoding.scale)) << "scale";
    EXPECT_EQ(q.encoding.offset, e.offset);
    EXPECT_TRUE(same_float(e.fmin, q.encoding.fmin)) << "fmin";
    EXPECT_TRUE(same_float(e.fmax, q.encoding.fmax)) << "fmax";
    // Every constructor leaves the record per-tensor.
    EXPECT_FALSE(q.per_channel);
    EXPECT_TRUE(q.channel_encodings.empty());
    EXPECT_EQ(q.axis, -1);
}

// ---------------------------------------------------------------- defaults

TEST(QuantTest, DefaultRecord) {
    const zun_nn_quant q;
    EXPECT_EQ(q.type, ZUN_NN_QUANT_NONE);
    EXPECT_TRUE(q.is_signed);
    EXPECT_FALSE(q.per_channel);
    EXPECT_TRUE(q.channel_encodings.empty());
    EXPECT_EQ(q.axis, -1);
    EXPECT_EQ(q.encoding.offset, 0);
    EXPECT_EQ(q.encoding.qmin, 0);
    EXPECT_EQ(q.encoding.qmax, 0);
    // same_float would accept any NaN, so the default is compared by its bits: 0x7FC00000 is the
    // positive quiet NaN with an empty payload. The unset scale thus cannot be mistaken for a
    // usable one.
    EXPECT_EQ(bits_of(q.encoding.scale), 0x7FC00000u);
    EXPECT_EQ(bits_of(q.encoding.fmin), 0x7FC00000u);
    EXPECT_EQ(bits_of(q.encoding.fmax), 0x7FC00000u);
    EXPECT_EQ(q.num_bits(), 0);
    EXPECT_EQ(q.get_data_type(), ZUN_NN_FLOAT32);
}

// ------------------------------------------------- from bit width and range

struct bitwidth_case {
    std::string name;
    int bitwidth;
    // The requested range need not contain 0. The row asking for [0.5, 2] is widened to [0, 2] and
    // gets scale 2 / 255, whereas the constructor that takes a type keeps [0.5, 2] and divides 1.5
    // instead.
    float min;
    float max;
    bool is_signed;
    // Takes effect only together with is_signed. The scale becomes the larger of max / (N - 1) and
    // |min| / N, with N = 2^(bitwidth - 1), so that both requested ends fit on the grid while the
    // offset stays 0.
    bool symmetric;
    // Used in the table only with symmetric set. Both ends move out to the larger magnitude m, and
    // 2 * m is divided into 2 * N - 2 steps, one fewer than the full grid has.
    bool strict;
    expected_record expected;
};

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to live in the same namespace
// as the row type. Without it, a failing row would be shown as a dump of its bytes.
void PrintTo(const bitwidth_case& c, std::ostream* os) {
    *os << c.name;
}

class QuantBitwidthTest : public ::testing::TestWithParam<bitwidth_case> {};

// The record is built from the row and checked at once, so a new case needs only a new table
// entry. The argument order matters: the three flags are all bool, and swapping them would still
// compile.
TEST_P(QuantBitwidthTest, BuildsGridScaleAndOffset) {
    const bitwidth_case& c = GetParam();
    expect_record(zun_nn_quant(c.bitwidth, c.min, c.max, c.is_signed, c.symmetric, c.strict),
                  c.expected);
}

// Golden values follow the float32 steps by hand: the expected scale is
// written as the same single division, the ends as (q + offset) * scale.
const float S_M1_2 = 3.0f / 255.0f;    // range [-1, 2] over 255 steps
const float S_0_2 = 2.0f / 255.0f;
const float S_STRICT8 = 4.0f / 254.0f;  // 2 * 2 / (2 * 128 - 2)
// Narrow widths divide the range by their own step count, here 2^6 - 1 = 63, although the record
// then stores 8-bit limits. The scale is about 0.1, so the stored upper end is about 25.5 and not
// the requested 6.3.
const float S_W6_U = 6.3f / 63.0f;
const float S_W6_S = 4.0f / 63.0f;
const float S_W7_STRICT = 2.0f / 126.0f;
// With N = 16, dividing by 15 gives the larger scale, and it is needed: at 1 / 16 the highest
// step, 15, would reach only 0.9375 and miss the requested 1.
const float S_W5_SYM = 1.0f / 15.0f;
const float S_W16 = 1.0f / 65535.0f;
const float S_W12 = 1.0f / 4095.0f;

// The offset is roundf(min / scale) minus the lower grid end, and each range end is then (limit +
// offset) * scale. For w8_signed_asym, (-128 + 43) * 3 / 255 = -1 and (127 + 43) * 3 / 255 = 2,
// which is the requested range. For w6_signed the offset comes from the 6-bit grid but the ends
// from the 8-bit limits, so [-1, 3] turns into roughly [-7.1, 9.1].
INSTANTIATE_TEST_SUITE_P(
    Cases, QuantBitwidthTest,
    ::testing::Values(
        // 0 already inside: roundf(-1 / scale) = -85, offset -85 + 128 = 43.
        bitwidth_case{"w8_signed_asym", 8, -1.0f, 2.0f, true, false, false,
                      {ZUN_NN_QUANT_TF8, true, -128, 127, S_M1_2, 43, -85.0f * S_M1_2,
                       170.0f * S_M1_2}},
        // Widened to [0, 2].
        bitwidth_case{"w8_unsigned_widened", 8, 0.5f, 2.0f, false, false, false,
                      {ZUN_NN_QUANT_TF8, false, 0, 255, S_0_2, 0, 0.0f, 255.0f * S_0_2}},
        // Symmetric has no effect on unsigned records: asymmetric path, offset -85.
        bitwidth_case{"w8_unsigned_symmetric", 8, -1.0f, 2.0f, false, true, false,
                      {ZUN_NN_QUANT_TF8, false, 0, 255, S_M1_2, -85, -85.0f * S_M1_2,
                       170.0f * S_M1_2}},
        // max(1/127, 3/128) = 3/128 = 0.0234375, offset 0, qmin stays -128.
        bitwidth_case{"w8_symmetric", 8, -3.0f, 1.0f, true, true, false,
                      {ZUN_NN_QUANT_TF8, true, -128, 127, 0.0234375f, 0, -3.0f, 2.9765625f}},
        // Strict: m = 2, scale = 4 / 254, offset roundf(-127) + 127 = 0, qmin -128.
        bitwidth_case{"w8_strict", 8, -2.0f, 1.0f, true, true, true,
                      {ZUN_NN_QUANT_TF8, true, -128, 127, S_STRICT8, 0, -128.0f * S_STRICT8,
                       127.0f * S_STRICT8}},
        // Width 6 unsigned: scale from 63 steps, 8-bit limits.
        bitwidth_case{"w6_unsigned", 6, 0.0f, 6.3f, false, false, false,
                      {ZUN_NN_QUANT_TF8, false, 0, 255, S_W6_U, 0, 0.0f, 255.0f * S_W6_U}},
        // Width 6 signed: own grid [-32, 31], roundf(-15.75) = -16, offset 16; limits -128..127.
        bitwidth_case{"w6_signed", 6, -1.0f, 3.0f, true, false, false,
                      {ZUN_NN_QUANT_TF8, true, -128, 127, S_W6_S, 16, -112.0f * S_W6_S,
                       143.0f * S_W6_S}},
        // Strict narrow width keeps its own strict lower end 1 - N = -63.
        bitwidth_case{"w7_strict", 7, -1.0f, 1.0f, true, true, true,
                      {ZUN_NN_QUANT_TF8, true, -63, 127, S_W7_STRICT, 0, -63.0f * S_W7_STRICT,
                       127.0f * S_W7_STRICT}},
        // Non-strict narrow symmetric: max(1/15, 1/16), 8-bit limits.
        bitwidth_case{"w5_symmetric", 5, -1.0f, 1.0f, true, true, false,
                      {ZUN_NN_QUANT_TF8, true, -128, 127, S_W5_SYM, 0, -128.0f * S_W5_SYM,
                       127.0f * S_W5_SYM}},
        bitwidth_case{"w4_signed", 4, -8.0f, 7.0f, true, false, false,
                      {ZUN_NN_QUANT_TF4, true, -8, 7, 1.0f, 0, -8.0f, 7.0f}},
        bitwidth_case{"w16_unsigned", 16, 0.0f, 1.0f, false, false, false,
                      {ZUN_NN_QUANT_TF16, false, 0, 65535, S_W16, 0, 0.0f, 65535.0f * S_W16}},
        // 2^32 - 1 steps round to 2^32: scale 2^-31; qmax 2^31 - 1 rounds to 2^31.
        bitwidth_case{"w32_signed", 32, -1.0f, 1.0f, true, false, false,
                      {ZUN_NN_QUANT_TF32, true, INT32_MIN, INT32_MAX, TWO_M31, 0, -1.0f, 1.0f}},
        // Offset -2^32 does not fit int32: it saturates.
        bitwidth_case{"w32_unsigned_offset_saturates", 32, -1.0f, 0.0f, false, false, false,
                      {ZUN_NN_QUANT_TF32, false, 0, 4294967295LL, TWO_M32, INT32_MIN, -0.5f,
                       0.5f}},
        // Width 64 gives the 64-bit limits without overflowing on the way.
        bitwidth_case{"w64_signed", 64, -1.0f, 1.0f, true, false, false,
                      {ZUN_NN_QUANT_TF64, true, INT64_MIN, INT64_MAX, TWO_M63, 0, -1.0f, 1.0f}},
        bitwidth_case{"w64_unsigned", 64, 0.0f, 1.0f, false, false, false,
                      {ZUN_NN_QUANT_TF64, false, 0, -1, TWO_M64, 0, 0.0f, 1.0f}},
        // 8 / (2^64 - 2) = 2^-61; offset roundf(-2^63) - (1 - 2^63) = 0 in float.
        bitwidth_case{"w64_strict", 64, -4.0f, 4.0f, true, true, true,
                      {ZUN_NN_QUANT_TF64, true, INT64_MIN, INT64_MAX, TWO_M61, 0, -4.0f, 4.0f}},
        // A width without a type still gets its own grid.
        bitwidth_case{"w12_invalid_type", 12, 0.0f, 1.0f, true, false, false,
                      {ZUN_NN_QUANT_INVALID, true, -2048, 2047, S_W12, 2048, 0.0f,
                       4095.0f * S_W12}},
        // Zero-width ranges: scale 0, and the NaN quotient gives offset 0.
        bitwidth_case{"zero_width", 8, 0.0f, 0.0f, true, false, false,
                      {ZUN_NN_QUANT_TF8, true, -128, 127, 0.0f, 0, 0.0f, 0.0f}},
        bitwidth_case{"zero_width_strict", 8, 0.0f, 0.0f, true, true, true,
                      {ZUN_NN_QUANT_TF8, true, -128, 127, 0.0f, 0, 0.0f, 0.0f}},
        bitwidth_case{"zero_width_symmetric", 8, 0.0f, 0.0f, true, true, false,
                      {ZUN_NN_QUANT_TF8, true, -128, 127, 0.0f, 0, 0.0f, 0.0f}},
        // Infinite ends: scale inf, inf / inf quotient is NaN, offset 0.
        bitwidth_case{"infinite_min", 8, -INF, 1.0f, true, false, false,
                      {ZUN_NN_QUANT_TF8, true, -128, 127, INF, 0, -INF, INF}},
        bitwidth_case{"infinite_strict", 8, -INF, 1.0f, true, true, true,
                      {ZUN_NN_QUANT_TF8, true, -128, 127, INF, 0, -INF, INF}},
        // Width 1 strict: 2N - 2 = 0, scale inf; -1 / inf = -0, offset 0.
        bitwidth_case{"w1_strict", 1, -1.0f, 1.0f, true, true, true,
                      {ZUN_NN_QUANT_INVALID, true, -1, 0, INF, 0, -INF, NaN}}),
    zun_test_row_name());

// Widths far outside the table: N truncates to 0, so the grid is [0, -1].
struct odd_width_case {
    int bitwidth;
    bool is_signed;
};

class QuantOddWidthTest : public ::testing::TestWithParam<odd_width_case> {};
// The sign suffix is needed to tell rows apart: INT_MIN, 65 and INT_MAX each occur once signed and
// once unsigned.
void PrintTo(const odd_width_case& c, std::ostream* os) {
    *os << "width_" << zun_test_number(c.bitwidth) << (c.is_signed ? "_signed" : "_unsigned");
}

TEST_P(QuantOddWidthTest, GivesDefinedEmptyGrid) {
    const odd_width_case& c = GetParam();
    // Runs all four flag combinations, since each can take another path to the scale and none may
    // change the grid. Scale and offset are left unchecked for these widths.
    for (bool symmetric : {false, true}) {
        for (bool strict : {false, true}) {
            const zun_nn_quant q(c.bitwidth, -1.0f, 1.0f, c.is_signed, symmetric, strict);
            EXPECT_EQ(q.type, ZUN_NN_QUANT_INVALID);
            EXPECT_EQ(q.encoding.qmin, 0);
            // The pair 0 and -1 also stands for the full unsigned 64-bit grid, as in the
            // w64_unsigned row. Only the type, INVALID here and TF64 there, tells the empty grid
            // from the full one, so code must not judge by the limits alone.
            EXPECT_EQ(q.encoding.qmax, -1);
        }
    }
}

// The widths sit just outside the supported span and at the ends of int. INT_MIN matters because
// bitwidth - 1 would overflow there if it were computed in int.
INSTANTIATE_TEST_SUITE_P(Cases, QuantOddWidthTest,
                         ::testing::Values(odd_width_case{0, true}, odd_width_case{-3, false},
                                           odd_width_case{INT_MIN, true},
                                           odd_width_case{INT_MIN, false},
                                           odd_width_case{65, false}, odd_width_case{65, true},
                                           odd_width_case{100, true},
                                           odd_width_case{INT_MAX, false},
                                           odd_width_case{INT_MAX, true}),
                         zun_test_printed_name());

// ------------------------------------------------------- from type and range

struct range_case {
    std::string name;
    zun_nn_quant_type type;
    float fmin;
    float fmax;
    bool is_signed;
    // Works differently from the flag of the bit width constructor. Here it raises qmin by one, to
    // -127 for 8 bits, and the range is still divided as given, so an uneven range keeps a
    // non-zero offset.
    bool symmetric;
    expected_record expected;
};

void PrintTo(const range_case& c, std::ostream* os) {
    *os << c.name;
}

class QuantRangeTest : public ::testing::TestWithParam<range_case> {};

TEST_P(QuantRangeTest, BuildsFromTypeLimits) {
    const range_case& c = GetParam();
    // The third argument selects the constructor: a float is a range end, while an int in the same
    // place would be taken as an offset.
    expect_record(zun_nn_quant(c.type, c.fmin, c.fmax, c.is_signed, c.symmetric), c.expected);
}

// The range [0.5, 2] is 1.5 wide and is used without being widened to 0.
const float S_HALF_2 = 1.5f / 255.0f;
// The symmetric 8-bit grid [-127, 127] has 254 steps instead of 255, because -128 is dropped.
const float S_SYM_1 = 2.0f / 254.0f;
const float S_SYM_M1_2 = 3.0f / 254.0f;

// In tf8_symmetric_uneven the rounded offset shifts the range slightly: the ends are -85 * 3 /
// 254, about -1.004, and 169 * 3 / 254, about 1.996, so the requested 2 is just missed. The
// zero-width rows show that an infinite quotient saturates the int32 offset instead of being
// converted, and that multiplying the finite sum by scale 0 still gives ends of 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, QuantRangeTest,
    ::testing::Values(
        range_case{"tf8_signed", ZUN_NN_QUANT_TF8, -1.0f, 2.0f, true, false,
                   {ZUN_NN_QUANT_TF8, true, -128, 127, S_M1_2, 43, -85.0f * S_M1_2,
                    170.0f * S_M1_2}},
        // Not widened to 0: roundf(0.5 / scale) = 85.
        range_case{"tf8_unsigned_not_widened", ZUN_NN_QUANT_TF8, 0.5f, 2.0f, false, false,
                   {ZUN_NN_QUANT_TF8, false, 0, 255, S_HALF_2, 85, 85.0f * S_HALF_2,
                    340.0f * S_HALF_2}},
        range_case{"tf8_symmetric", ZUN_NN_QUANT_TF8, -1.0f, 1.0f, true, true,
                   {ZUN_NN_QUANT_TF8, true, -127, 127, S_SYM_1, 0, -127.0f * S_SYM_1,
                    127.0f * S_SYM_1}},
        // roundf(-84.67) = -85, offset -85 + 127 = 42.
        range_case{"tf8_symmetric_uneven", ZUN_NN_QUANT_TF8, -1.0f, 2.0f, true, true,
                   {ZUN_NN_QUANT_TF8, true, -127, 127, S_SYM_M1_2, 42, -85.0f * S_SYM_M1_2,
                    169.0f * S_SYM_M1_2}},
        range_case{"tf4_signed", ZUN_NN_QUANT_TF4, -8.0f, 7.0f, true, false,
                   {ZUN_NN_QUANT_TF4, true, -8, 7, 1.0f, 0, -8.0f, 7.0f}},
        range_case{"tf32_unsigned", ZUN_NN_QUANT_TF32, 0.0f, 1.0f, false, false,
                   {ZUN_NN_QUANT_TF32, false, 0, 4294967295LL, TWO_M32, 0, 0.0f, 1.0f}},
        range_case{"tf64_signed", ZUN_NN_QUANT_TF64, -1.0f, 1.0f, true, false,
                   {ZUN_NN_QUANT_TF64, true, INT64_MIN, INT64_MAX, TWO_M63, 0, -1.0f, 1.0f}},
        range_case{"tf64_unsigned", ZUN_NN_QUANT_TF64, 0.0f, 1.0f, false, false,
                   {ZUN_NN_QUANT_TF64, false, 0, -1, TWO_M64, 0, 0.0f, 1.0f}},
        // Zero width: scale 0; the quotient is +inf, -inf or NaN.
        range_case{"zero_width_positive", ZUN_NN_QUANT_TF8, 1.0f, 1.0f, true, false,
                   {ZUN_NN_QUANT_TF8, true, -128, 127, 0.0f, INT32_MAX, 0.0f, 0.0f}},
        range_case{"zero_width_negative", ZUN_NN_QUANT_TF8, -1.0f, -1.0f, true, false,
                   {ZUN_NN_QUANT_TF8, true, -128, 127, 0.0f, INT32_MIN, 0.0f, 0.0f}},
        range_case{"zero_width_at_zero", ZUN_NN_QUANT_TF8, 0.0f, 0.0f, true, false,
                   {ZUN_NN_QUANT_TF8, true, -128, 127, 0.0f, 0, 0.0f, 0.0f}},
        // No grid at all: scale 1 / 0 = inf, 0 * inf = NaN ends.
        range_case{"none", ZUN_NN_QUANT_NONE, 0.0f, 1.0f, true, false,
                   {ZUN_NN_QUANT_NONE, true, 0, 0, INF, 0, NaN, NaN}}),
    zun_test_row_name());

// ---------------------------------------------------- from scale and offset

struct scale_case {
    std::string name;
    zun_nn_quant_type type;
    float scale;
    // Has to stay an integer. If this were a float, the call in the test would choose the
    // constructor that takes a range and read the scale as its lower end.
    int offset;
    bool is_signed;
    bool symmetric;
    expected_record expected;
};

void PrintTo(const scale_case& c, std::ostream* os) {
    *os << c.name;
}

class QuantScaleTest : public ::testing::TestWithParam<scale_case> {};

// Scale and offset must come back unchanged, while the limits follow from the type and flags, and
// the range follows from all of these.
TEST_P(QuantScaleTest, DerivesLimitsAndRange) {
    const scale_case& c = GetParam();
    expect_record(zun_nn_quant(c.type, c.scale, c.offset, c.is_signed, c.symmetric), c.expected);
}

// For the tf8 row the ends are (-128 + 3) * 0.5 = -62.5 and (127 + 3) * 0.5 = 65. For
// tf64_unsigned the stored qmax of -1 must be read as unsigned before it is scaled, or the upper
// end would be -1 instead of 2^64. Types without a grid have both limits at 0, so both ends
// collapse to (0 + 1) * 2 = 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, QuantScaleTest,
    ::testing::Values(
        scale_case{"tf8", ZUN_NN_QUANT_TF8, 0.5f, 3, true, false,
                   {ZUN_NN_QUANT_TF8, true, -128, 127, 0.5f, 3, -62.5f, 65.0f}},
        scale_case{"tf8_symmetric", ZUN_NN_QUANT_TF8, 0.5f, 0, true, true,
                   {ZUN_NN_QUANT_TF8, true, -127, 127, 0.5f, 0, -63.5f, 63.5f}},
        scale_case{"tf8_unsigned_symmetric_ignored", ZUN_NN_QUANT_TF8, 0.25f, -10, false, true,
                   {ZUN_NN_QUANT_TF8, false, 0, 255, 0.25f, -10, -2.5f, 61.25f}},
        scale_case{"tf4_signed", ZUN_NN_QUANT_TF4, 1.0f, 0, true, false,
                   {ZUN_NN_QUANT_TF4, true, -8, 7, 1.0f, 0, -8.0f, 7.0f}},
        scale_case{"tf4_unsigned", ZUN_NN_QUANT_TF4, 1.0f, 0, false, true,
                   {ZUN_NN_QUANT_TF4, false, 0, 15, 1.0f, 0, 0.0f, 15.0f}},
        scale_case{"tf16_symmetric", ZUN_NN_QUANT_TF16, 1.0f, 0, true, true,
                   {ZUN_NN_QUANT_TF16, true, -32767, 32767, 1.0f, 0, -32767.0f, 32767.0f}},
        // -2147483647 rounds to -2^31 in float.
        scale_case{"tf32_symmetric", ZUN_NN_QUANT_TF32, 1.0f, 0, true, true,
                   {ZUN_NN_QUANT_TF32, true, -2147483647, 2147483647, 1.0f, 0, -2147483648.0f,
                    2147483648.0f}},
        // qmax + offset = 6442450942, nearest float 6442450944.
        scale_case{"tf32_unsigned_big_offset", ZUN_NN_QUANT_TF32, 1.0f, INT32_MAX, false, false,
                   {ZUN_NN_QUANT_TF32, false, 0, 4294967295LL, 1.0f, INT32_MAX, 2147483648.0f,
                    6442450944.0f}},
        // qmax + offset and qmin + offset leave int64: summed exactly, rounded once.
        scale_case{"tf64_positive_offset", ZUN_NN_QUANT_TF64, 1.0f, 5, true, false,
                   {ZUN_NN_QUANT_TF64, true, INT64_MIN, INT64_MAX, 1.0f, 5, -TWO_P63, TWO_P63}},
        scale_case{"tf64_negative_offset", ZUN_NN_QUANT_TF64, 1.0f, -5, true, false,
                   {ZUN_NN_QUANT_TF64, true, INT64_MIN, INT64_MAX, 1.0f, -5, -TWO_P63, TWO_P63}},
        scale_case{"tf64_unsigned", ZUN_NN_QUANT_TF64, 1.0f, 0, false, false,
                   {ZUN_NN_QUANT_TF64, false, 0, -1, 1.0f, 0, 0.0f, TWO_P64}},
        scale_case{"none", ZUN_NN_QUANT_NONE, 2.0f, 1, true, false,
                   {ZUN_NN_QUANT_NONE, true, 0, 0, 2.0f, 1, 2.0f, 2.0f}},
        scale_case{"invalid", ZUN_NN_QUANT_INVALID, 2.0f, 1, false, false,
                   {ZUN_NN_QUANT_INVALID, false, 0, 0, 2.0f, 1, 2.0f, 2.0f}},
        scale_case{"out_of_table", static_cast<zun_nn_quant_type>(42), 2.0f, 1, true, true,
                   {static_cast<zun_nn_quant_type>(42), true, 0, 0, 2.0f, 1, 2.0f, 2.0f}}),
    zun_test_row_name());

// ------------------------------------------------------------ all fields

TEST(QuantTest, AllFieldsConstructorRecomputesNothing) {
    // The range deliberately does not match the grid.
    expect_record(zun_nn_quant(ZUN_NN_QUANT_TF8, -1.5f, 2.5f, true, 7, 0.25f, true),
                  {ZUN_NN_QUANT_TF8, true, -127, 127, 0.25f, 7, -1.5f, 2.5f});
    // The constructor takes no limits, so qmin and qmax still come from the type and flags; the
    // other fields are stored as passed, even when they are NaN. In the record checked just above,
    // deriving the range from scale 0.25 and offset 7 would have given [-30, 33.5] in place of
    // [-1.5, 2.5]. Here the symmetric flag is ignored because the record is unsigned.
    expect_record(zun_nn_quant(ZUN_NN_QUANT_TF16, NaN, NaN, false, -3, NaN, true),
                  {ZUN_NN_QUANT_TF16, false, 0, 65535, NaN, -3, NaN, NaN});
    expect_record(zun_nn_quant(ZUN_NN_QUANT_TF64, 0.0f, 1.0f, false, 0, 1.0f, false),
                  {ZUN_NN_QUANT_TF64, false, 0, -1, 1.0f, 0, 0.0f, 1.0f});
}

// ------------------------------------------------------------- look-ups

TEST(QuantTest, NumBitsByType) {
    // Types are written as plain numbers, so renumbering the enumerators makes this test fail.
    // Their order does not follow width: 5 is the 4-bit type. A result of 0 means not quantized,
    // and -1 means there is no such type.
    const struct {
        int type;
        int bits;
    } cases[] = {{0, 0}, {1, 8}, {2, 16}, {3, 32}, {4, 64}, {5, 4}, {6, -1}, {7, -1}, {-1, -1}};
    for (const auto& c : cases) {
        zun_nn_quant q;
        q.type = static_cast<zun_nn_quant_type>(c.type);
        EXPECT_EQ(q.num_bits(), c.bits) << "type " << c.type;
    }
}

TEST(QuantTest, QuantTypeByBitWidth) {
    // Widths 5 to 7 are held in the 8-bit type, which is why the narrow rows of the bit width
    // table expect TF8. No other width is rounded up: 3, 9 and 12 are INVALID, not the next larger
    // type.
    const struct {
        int bitwidth;
        zun_nn_quant_type type;
    } cases[] = {
        {4, ZUN_NN_QUANT_TF4},      {5, ZUN_NN_QUANT_TF8},      {6, ZUN_NN_QUANT_TF8},
        {7, ZUN_NN_QUANT_TF8},      {8, ZUN_NN_QUANT_TF8},      {16, ZUN_NN_QUANT_TF16},
        {32, ZUN_NN_QUANT_TF32},    {64, ZUN_NN_QUANT_TF64},    {12, ZUN_NN_QUANT_INVALID},
        {0, ZUN_NN_QUANT_INVALID},  {3, ZUN_NN_QUANT_INVALID},  {9, ZUN_NN_QUANT_INVALID},
        {-8, ZUN_NN_QUANT_INVALID}, {128, ZUN_NN_QUANT_INVALID},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(zun_nn_quant::get_quant_type(c.bitwidth), c.type) << "width " << c.bitwidth;
    }
    // Compares with numbers to fix the enumerator values too, in line with the types 5 and 6 in
    // NumBitsByType.
    EXPECT_EQ(zun_nn_quant::get_quant_type(4), 5);
    EXPECT_EQ(zun_nn_quant::get_quant_type(12), 6);
}

TEST(QuantTest, QuantTypeByDataType) {
    // Indexed by the numeric value of the data type, so the position of an entry is its meaning. A
    // data type added in the middle shifts the entries after it.
    const zun_nn_quant_type expected[] = {
        ZUN_NN_QUANT_NONE,    ZUN_NN_QUANT_INVALID, ZUN_NN_QUANT_INVALID, ZUN_NN_QUANT_TF8,
        ZUN_NN_QUANT_INVALID, ZUN_NN_QUANT_INVALID, ZUN_NN_QUANT_INVALID, ZUN_NN_QUANT_TF8,
        ZUN_NN_QUANT_TF16,    ZUN_NN_QUANT_TF32,    ZUN_NN_QUANT_TF64,    ZUN_NN_QUANT_INVALID,
        ZUN_NN_QUANT_INVALID, ZUN_NN_QUANT_INVALID,
    };
    // The bound has to match the 14 entries of expected; a larger one would read past the array.
    for (int dt = 0; dt <= 13; ++dt) {
        EXPECT_EQ(zun_nn_quant::get_quant_type(static_cast<zun_nn_data_type>(dt)), expected[dt])
            << "data type " << dt;
    }
    // The look-up is not the inverse of get_data_type. An unsigned TF16 record reports
    // ZUN_NN_UINT16, yet that data type maps to INVALID here.
    EXPECT_EQ(zun_nn_quant::get_quant_type(ZUN_NN_UINT16), 6);
    EXPECT_EQ(zun_nn_quant::get_quant_type(static_cast<zun_nn_data_type>(-1)),
              ZUN_NN_QUANT_INVALID);
    EXPECT_EQ(zun_nn_quant::get_quant_type(static_cast<zun_nn_data_type>(99)),
              ZUN_NN_QUANT_INVALID);
}

TEST(QuantTest, DataTypeByTypeAndSign) {
    const struct {
        int type;
        zun_nn_data_type signed_type;
        zun_nn_data_type unsigned_type;
    } cases[] = {
        {0, ZUN_NN_FLOAT32, ZUN_NN_FLOAT32},
        {1, ZUN_NN_INT8, ZUN_NN_UINT8},
        {2, ZUN_NN_INT16, ZUN_NN_UINT16},
        {3, ZUN_NN_INT32, ZUN_NN_UINT32},
        {4, ZUN_NN_INT64, ZUN_NN_UINT64},
        {5, ZUN_NN_INT4, ZUN_NN_UINT4},
        {6, ZUN_NN_DATA_TYPE_NOT_SET, ZUN_NN_DATA_TYPE_NOT_SET},
        {-2, ZUN_NN_DATA_TYPE_NOT_SET, ZUN_NN_DATA_TYPE_NOT_SET},
        {77, ZUN_NN_DATA_TYPE_NOT_SET, ZUN_NN_DATA_TYPE_NOT_SET},
    };
    for (const auto& c : cases) {
        // The record keeps its default NaN scale and zero limits, which shows that the answer
        // depends on type and is_signed alone.
        zun_nn_quant q;
        q.type = static_cast<zun_nn_quant_type>(c.type);
        q.is_signed = true;
        EXPECT_EQ(q.get_data_type(), c.signed_type) << "type " << c.type;
        q.is_signed = false;
        EXPECT_EQ(q.get_data_type(), c.unsigned_type) << "type " << c.type;
    }
}

TEST(QuantTest, QminQmaxFollowTheRecordsOwnSign) {
    using limits = std::pair<int64_t, int64_t>;
    // Both records keep the default type NONE, so the limits below are chosen by the type
    // argument, while the sign is taken from the record.
    zun_nn_quant signed_record;  // is_signed defaults to true
    zun_nn_quant unsigned_record;
    unsigned_record.is_signed = false;

    // The is_signed argument is not what decides.
    EXPECT_EQ(signed_record.get_quant_qmin_qmax(ZUN_NN_QUANT_TF8, false, false), limits(-128, 127));
    // Symmetric gives up the lowest value, so the grid has equal reach on both sides of 0. On the
    // unsigned record the same flag changes nothing.
    EXPECT_EQ(signed_record.get_quant_qmin_qmax(ZUN_NN_QUANT_TF8, false, true), limits(-127, 127));
    EXPECT_EQ(unsigned_record.get_quant_qmin_qmax(ZUN_NN_QUANT_TF8, true, false), limits(0, 255));
    EXPECT_EQ(unsigned_record.get_quant_qmin_qmax(ZUN_NN_QUANT_TF8, true, true), limits(0, 255));

    EXPECT_EQ(signed_record.get_quant_qmin_qmax(ZUN_NN_QUANT_TF4, true, false), limits(-8, 7));
    EXPECT_EQ(unsigned_record.get_quant_qmin_qmax(ZUN_NN_QUANT_TF4, false, false), limits(0, 15));
    EXPECT_EQ(signed_record.get_quant_qmin_qmax(ZUN_NN_QUANT_TF16, true, false),
              limits(-32768, 32767));
    EXPECT_EQ(unsigned_record.get_quant_qmin_qmax(ZUN_NN_QUANT_TF16, false, false),
              limits(0, 65535));
    EXPECT_EQ(signed_record.get_quant_qmin_qmax(ZUN_NN_QUANT_TF32, true, false),
              limits(INT32_MIN, INT32_MAX));
    EXPECT_EQ(unsigned_record.get_quant_qmin_qmax(ZUN_NN_QUANT_TF32, false, false),
              limits(0, 4294967295LL));
    EXPECT_EQ(signed_record.get_quant_qmin_qmax(ZUN_NN_QUANT_TF64, true, false),
              limits(INT64_MIN, INT64_MAX));
    // -INT64_MAX is INT64_MIN + 1, the same one-step rise as from -128 to -127.
    EXPECT_EQ(signed_record.get_quant_qmin_qmax(ZUN_NN_QUANT_TF64, true, true),
              limits(-INT64_MAX, INT64_MAX));
    // All 64 bits set, read by the signed field as -1.
    EXPECT_EQ(unsigned_record.get_quant_qmin_qmax(ZUN_NN_QUANT_TF64, false, false), limits(0, -1));
    // A type without a grid stays at (0, 0) even with symmetric set. Raising qmin by one here as
    // well would give the empty grid (1, 0).
    EXPECT_EQ(signed_record.get_quant_qmin_qmax(ZUN_NN_QUANT_NONE, true, true), limits(0, 0));
    EXPECT_EQ(signed_record.get_quant_qmin_qmax(ZUN_NN_QUANT_INVALID, true, true), limits(0, 0));
    EXPECT_EQ(signed_record.get_quant_qmin_qmax(static_cast<zun_nn_quant_type>(-1), true, false),
              limits(0, 0));
}

// ------------------------------------------------------------- quantize

struct quantize_case {
    std::string name;
    zun_nn_quant record;
    float value;
    int status;
    int q;  // expected result, or the untouched sentinel
};

void PrintTo(const quantize_case& c, std::ostream* os) {
    *os << c.name;
}

// No row expects this number as a real result, so finding it in q proves that quantize wrote
// nothing.
constexpr int SENTINEL = -12345;

// Has the per-channel flag but no channels yet, and its per-tensor encoding is still usable, with
// scale 0.5. Tests can therefore see whether that encoding is wrongly used as a fallback.
zun_nn_quant per_channel_tf8() {
    zun_nn_quant q(ZUN_NN_QUANT_TF8, 0.5f, 0, true, false);
    q.per_channel = true;
    return q;
}

class QuantQuantizeTest : public ::testing::TestWithParam<quantize_case> {};

TEST_P(QuantQuantizeTest, QuantizesOneValue) {
    const quantize_case& c = GetParam();
    // Preset so that the rows expecting an error can also check that q was left alone. A clamped
    // result is different: it returns an error status and still writes q.
    int q = SENTINEL;
    EXPECT_EQ(c.record.quantize(c.value, q), c.status);
    EXPECT_EQ(q, c.q);
}

const zun_nn_quant TF8_HALF(ZUN_NN_QUANT_TF8, 0.5f, 0, true, false);
const zun_nn_quant TF8_HALF_OFF3(ZUN_NN_QUANT_TF8, 0.5f, 3, true, false);  // fmin -62.5, fmax 65
const zun_nn_quant TF8_ZERO_SCALE(ZUN_NN_QUANT_TF8, 0.0f, 0, true, false);
const zun_nn_quant TF32_UNSIGNED(ZUN_NN_QUANT_TF32, 1.0f, 0, false, false);
const zun_nn_quant TF64_SIGNED(ZUN_NN_QUANT_TF64, 1.0f, 0, true, false);

// In at_fmax, 65 / 0.5 - 3 = 127 is the last value on the grid and succeeds; 65.5 gives 128, which
// is clamped to 127 and reported. Clamping uses the record's full limits, and only then is the
// result cut to 32 bits: 5e9 clamps to 4294967295, which reads as -1 in an int. NaN has to be
// caught before clamping, because it compares false with both limits.
INSTANTIATE_TEST_SUITE_P(
    Cases, QuantQuantizeTest,
    ::testing::Values(
        quantize_case{"exact", TF8_HALF, 1.0f, ZUN_NN_SUCCESS, 2},
        // rintf rounds halves to even.
        quantize_case{"half_up_to_even", TF8_HALF, 0.75f, ZUN_NN_SUCCESS, 2},
        quantize_case{"half_down_to_even", TF8_HALF, 1.25f, ZUN_NN_SUCCESS, 2},
        quantize_case{"negative_half_to_even", TF8_HALF, -1.25f, ZUN_NN_SUCCESS, -2},
        quantize_case{"half_to_zero", TF8_HALF, 0.25f, ZUN_NN_SUCCESS, 0},
        // value / scale - offset: 2 - 3.
        quantize_case{"offset_subtracted", TF8_HALF_OFF3, 1.0f, ZUN_NN_SUCCESS, -1},
        quantize_case{"at_fmax", TF8_HALF_OFF3, 65.0f, ZUN_NN_SUCCESS, 127},
        quantize_case{"at_fmin", TF8_HALF_OFF3, -62.5f, ZUN_NN_SUCCESS, -128},
        quantize_case{"step_above_fmax", TF8_HALF_OFF3, 65.5f, ZUN_NN_ERR_CLAMPED, 127},
        quantize_case{"step_below_fmin", TF8_HALF_OFF3, -63.0f, ZUN_NN_ERR_CLAMPED, -128},
        // Quotients beyond every integer type clamp instead of converting.
        quantize_case{"huge_positive", zun_nn_quant(ZUN_NN_QUANT_TF8, 1e-30f, 0, true, false),
                      1.0f, ZUN_NN_ERR_CLAMPED, 127},
        quantize_case{"huge_negative", zun_nn_quant(ZUN_NN_QUANT_TF8, 1e-30f, 0, true, false),
                      -1.0f, ZUN_NN_ERR_CLAMPED, -128},
        quantize_case{"positive_infinity", TF8_HALF, INF, ZUN_NN_ERR_CLAMPED, 127},
        quantize_case{"negative_infinity", TF8_HALF, -INF, ZUN_NN_ERR_CLAMPED, -128},
        quantize_case{"zero_scale_positive", TF8_ZERO_SCALE, 1.0f, ZUN_NN_ERR_CLAMPED, 127},
        quantize_case{"zero_scale_negative", TF8_ZERO_SCALE, -1.0f, ZUN_NN_ERR_CLAMPED, -128},
        // 0 / 0 and NaN inputs give no integer at all.
        quantize_case{"zero_scale_zero_value", TF8_ZERO_SCALE, 0.0f, ZUN_NN_ERR_NAN, SENTINEL},
        quantize_case{"nan_value", TF8_HALF, NaN, ZUN_NN_ERR_NAN, SENTINEL},
        quantize_case{"default_scale_nan", zun_nn_quant(ZUN_NN_QUANT_TF8, NaN, NaN, true, 0, NaN,
                                                        false),
                      1.0f, ZUN_NN_ERR_NAN, SENTINEL},
        // Grid values beyond int keep their low 32 bits: 3e9 is 0xB2D05E00.
        quantize_case{"tf32_unsigned_upper_half", TF32_UNSIGNED, 3e9f, ZUN_NN_SUCCESS,
                      static_cast<int>(0xB2D05E00u - 4294967296LL)},
        quantize_case{"tf32_unsigned_clamped", TF32_UNSIGNED, 5e9f, ZUN_NN_ERR_CLAMPED, -1},
        quantize_case{"tf32_unsigned_negative", TF32_UNSIGNED, -1.0f, ZUN_NN_ERR_CLAMPED, 0},
        // 1e10 = 2 * 2^32 + 1410065408.
        quantize_case{"tf64_beyond_int", TF64_SIGNED, 1e10f, ZUN_NN_SUCCESS, 1410065408},
        quantize_case{"tf64_in_range", TF64_SIGNED, -7.0f, ZUN_NN_SUCCESS, -7},
        // Records of the wrong kind leave q alone.
        quantize_case{"none_record", zun_nn_quant(), 1.0f, ZUN_NN_ERR_UNSUPPORTED, SENTINEL},
        quantize_case{"per_channel_record", per_channel_tf8(), 1.0f, ZUN_NN_ERR_UNSUPPORTED,
                      SENTINEL}),
    zun_test_row_name());

// Builds a whole per-tensor record and keeps only its encoding, so limits and range agree with the
// scale and offset. The integer offset selects the constructor from scale and offset.
zun_nn_quant_tf channel(float scale, int32_t offset) {
    return zun_nn_quant(ZUN_NN_QUANT_TF8, scale, offset, true, false).encoding;
}

zun_nn_quant three_channels() {
    zun_nn_quant q = per_channel_tf8();
    q.axis = 0;
    // For the value 1 these give 1 / 0.5 = 2, 1 / 1 - 1 = 0 and 1 / 0.01 = 100. The results
    // differ, so a swapped or repeated channel shows up.
    q.channel_encodings = {channel(0.5f, 0), channel(1.0f, 1), channel(0.01f, 0)};
    return q;
}

TEST(QuantTest, PerChannelAppendsOneValuePerChannel) {
    const zun_nn_quant q = three_channels();
    // The element already present shows that results are appended and the vector is not cleared. A
    // caller that reuses a vector has to clear it first.
    std::vector<int> out = {9};
    EXPECT_EQ(q.quantize(1.0f, out), ZUN_NN_SUCCESS);
    EXPECT_EQ(out, (std::vector<int>{9, 2, 0, 100}));
}

TEST(QuantTest, PerChannelReportsAnyClamp) {
    const zun_nn_quant q = three_channels();
    std::vector<int> out;
    // 2 / 0.01 = 200 does not fit the third channel.
    EXPECT_EQ(q.quantize(2.0f, out), ZUN_NN_ERR_CLAMPED);
    // A clamped channel still adds its limit, so the output has one value per channel. CLAMPED
    // therefore means usable but altered values, unlike the NaN and unsupported statuses, which
    // add nothing.
    EXPECT_EQ(out, (std::vector<int>{4, 1, 127}));
}

TEST(QuantTest, PerChannelWithoutChannelsGivesNothing) {
    const zun_nn_quant q = per_channel_tf8();
    std::vector<int> out = {1};
    // An empty channel list counts as success. The record's own encoding is not used in its place;
    // that would have appended 1 / 0.5 = 2.
    EXPECT_EQ(q.quantize(1.0f, out), ZUN_NN_SUCCESS);
    EXPECT_EQ(out, std::vector<int>{1});
}

TEST(QuantTest, PerChannelNaNAppendsNothing) {
    zun_nn_quant q = three_channels();
    // Scale 0 with value 0 gives 0 / 0, which is NaN. This channel comes last, after three that
    // quantize without trouble.
    q.channel_encodings.push_back(channel(0.0f, 0));
    std::vector<int> out = {5};
    // The result is all or nothing: the values of the first three channels must not stay in the
    // vector when a later one fails.
    EXPECT_EQ(q.quantize(0.0f, out), ZUN_NN_ERR_NAN);
    EXPECT_EQ(out, std::vector<int>{5});
}

TEST(QuantTest, PerChannelRefusesOtherRecords) {
    std::vector<int> out = {7};
    // The vector form refuses a per-tensor record, just as the single-value form refuses a
    // per-channel one. The caller has to choose the form by per_channel.
    EXPECT_EQ(TF8_HALF.quantize(1.0f, out), ZUN_NN_ERR_UNSUPPORTED);
    // A usable channel and the flag are not enough: the type NONE alone makes quantize refuse.
    zun_nn_quant none;
    none.per_channel = true;
    none.channel_encodings = {channel(1.0f, 0)};
    EXPECT_EQ(none.quantize(1.0f, out), ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_EQ(out, std::vector<int>{7});
}

// ------------------------------------------------------------- equality

struct record_equality_case {
    std::string name;
    zun_nn_quant a;
    zun_nn_quant b;
    bool equal;
};

void PrintTo(const record_equality_case& c, std::ostream* os) {
    *os << c.name;
}

class QuantEqualityTest : public ::testing::TestWithParam<record_equality_case> {};

TEST_P(QuantEqualityTest, ComparesRecords) {
    const record_equality_case& c = GetParam();
    // Both operators are tried in both orders, so a comparison that depends on which side it
    // starts from fails, and so does a != that is not the exact opposite of ==.
    EXPECT_EQ(c.a == c.b, c.equal);
    EXPECT_EQ(c.b == c.a, c.equal);
    EXPECT_EQ(c.a != c.b, !c.equal);
    EXPECT_EQ(c.b != c.a, !c.equal);
}

// Takes the record by value, so change works on a copy and shared constants such as TF8_HALF stay
// as they are. Nothing is recomputed: after a scale change, fmin and fmax keep their old values,
// so the row really differs in one field.
template <typename F>
zun_nn_quant with(zun_nn_quant q, F change) {
    change(q);
    return q;
}

// The scale is small so that adding 1e-8 makes a different float. Near 0.01 floats lie about
// 9.3e-10 apart, but just above 0.5 they lie about 6e-8 apart, so there the sum would round back
// to 0.5 and the row would compare identical records.
const zun_nn_quant TF8_SMALL(ZUN_NN_QUANT_TF8, 0.01f, 0, true, false);

// Type, sign flag, per-channel flag and channel count must agree, unless both types are NONE.
// After that a per-tensor pair compares its encoding and a per-channel pair its channels. Scales
// may differ slightly: 1e-8 passes and 1e-6 does not. The axis never counts, so code that cares
// about it has to compare it separately.
INSTANTIATE_TEST_SUITE_P(
    Cases, QuantEqualityTest,
    ::testing::Values(
        record_equality_case{"defaults", zun_nn_quant(), zun_nn_quant(), true},
        // Two NONE records are equal whatever else differs.
        record_equality_case{"none_any_fields", zun_nn_quant(),
                             zun_nn_quant(ZUN_NN_QUANT_NONE, 0.5f, 3, false, false), true},
        record_equality_case{"none_per_channel", zun_nn_quant(),
                             with(zun_nn_quant(), [](zun_nn_quant& q) {
                                 q.per_channel = true;
                                 q.channel_encodings.resize(2);
                             }),
                             true},
        record_equality_case{"none_vs_tf8", zun_nn_quant(), TF8_HALF, false},
        record_equality_case{"same_per_tensor", TF8_HALF, TF8_HALF, true},
        record_equality_case{"type_differs", TF8_HALF,
                             zun_nn_quant(ZUN_NN_QUANT_TF16, 0.5f, 0, true, false), false},
        record_equality_case{"sign_flag_only", TF8_HALF,
                             with(TF8_HALF, [](zun_nn_quant& q) { q.is_signed = false; }), false},
        record_equality_case{"per_channel_flag_only", TF8_HALF,
                             with(TF8_HALF, [](zun_nn_quant& q) { q.per_channel = true; }), false},
        record_equality_case{"encoding_offset", TF8_HALF, TF8_HALF_OFF3, false},
        record_equality_case{"scale_1e8", TF8_SMALL,
                             with(TF8_SMALL, [](zun_nn_quant& q) { q.encoding.scale += 1e-8f; }),
                             true},
        record_equality_case{"scale_1e6", TF8_SMALL,
                             with(TF8_SMALL, [](zun_nn_quant& q) { q.encoding.scale += 1e-6f; }),
                             false},
        record_equality_case{"axis_only", TF8_HALF,
                             with(TF8_HALF, [](zun_nn_quant& q) { q.axis = 2; }), true},
        // A per-tensor record does not look inside its channel list, only at its length.
        record_equality_case{"per_tensor_channel_contents",
                             with(TF8_HALF, [](zun_nn_quant& q) {
                                 q.channel_encodings = {channel(1.0f, 0)};
                             }),
                             with(TF8_HALF, [](zun_nn_quant& q) {
                                 q.channel_encodings = {channel(2.0f, 5)};
                             }),
                             true},
        record_equality_case{"per_tensor_channel_count", TF8_HALF,
                             with(TF8_HALF, [](zun_nn_quant& q) {
                                 // The other record has no channels, so the lengths are 1 and 0.
                                 // That alone makes the two unequal, although neither uses its
                                 // channels.
                                 q.channel_encodings = {channel(1.0f, 0)};
                             }),
                             false},
        record_equality_case{"per_channel_same", three_channels(), three_channels(), true},
        record_equality_case{"per_channel_axis_differs", three_channels(),
                             with(three_channels(), [](zun_nn_quant& q) { q.axis = 3; }), true},
        record_equality_case{"per_channel_one_scale_differs", three_channels(),
                             with(three_channels(),
                                  [](zun_nn_quant& q) { q.channel_encodings[1].scale = 1.5f; }),
                             false},
        record_equality_case{"per_channel_count_differs", three_channels(),
                             with(three_channels(),
                                  [](zun_nn_quant& q) { q.channel_encodings.pop_back(); }),
                             false},
        // The per-tensor encoding of a per-channel record is not read.
        record_equality_case{"per_channel_ignores_encoding", three_channels(),
                             with(three_channels(), [](zun_nn_quant& q) {
                                 q.encoding = zun_nn_quant_tf{};
                             }),
                             true}),
    zun_test_row_name());

}  // namespace
