/*
 * Pins how two quantization encodings compare, what a default-constructed one holds, and the types
 * and order of its fields. Most comparison rows start from a shared base encoding and alter one
 * field; some NaN rows spell out all six values instead. One parameterized body then checks
 * equality, inequality and the same-scale query from both sides. The remaining tests stand alone
 * and share no state.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>

#include "ir/zun_nn_quant_tf.h"
#include "tests/common/zun_test_param_names.h"

namespace {

// NaN is unequal even to itself, so two unset encodings can compare equal only through a rule made
// for that case, not through float comparison.
const float NaN = std::numeric_limits<float>::quiet_NaN();

// Copies the raw bits so a NaN can be checked exactly; EXPECT_EQ on two NaN floats would fail.
uint32_t bits_of(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof(u));
    return u;
}

zun_nn_quant_tf enc(int32_t offset, float scale, int64_t qmin, int64_t qmax, float fmin,
                    float fmax) {
    return zun_nn_quant_tf{offset, scale, qmin, qmax, fmin, fmax};
}

// A base encoding with small magnitudes, so that differences of 1e-8 are
// representable in every float field.
zun_nn_quant_tf base() {
    // Near 0.01 floats lie 2^-30 (about 9.3e-10) apart, so adding 1e-8 moves scale by about eleven
    // steps. Near 1.0 the step is about 1.2e-7 and the same addition would round away, leaving the
    // 1e-8 rows comparing identical values.
    return enc(3, 0.01f, -128, 127, -0.001f, 0.002f);
}

struct equality_case {
    std::string name;
    zun_nn_quant_tf a;
    zun_nn_quant_tf b;
    bool equal;
    // Separate from `equal` because the two can disagree either way: a changed fmin keeps the
    // scale, while two default encodings are equal yet have no common scale.
    bool same_scale;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// equality_case.
void PrintTo(const equality_case& c, std::ostream* os) {
    *os << c.name;
}

template <typename F>
zun_nn_quant_tf changed(F change) {
    zun_nn_quant_tf e = base();
    change(e);
    return e;
}

class QuantTfEqualityTest : public ::testing::TestWithParam<equality_case> {};

// Swapping the operands catches a rule that inspects one side, such as a NaN check on the left
// operand alone.
TEST_P(QuantTfEqualityTest, ComparesWithAbsoluteTolerance) {
    const equality_case& c = GetParam();
    EXPECT_EQ(c.a == c.b, c.equal);
    EXPECT_EQ(c.b == c.a, c.equal);
    EXPECT_EQ(c.a != c.b, !c.equal);
    EXPECT_EQ(c.b != c.a, !c.equal);
    EXPECT_EQ(c.a.is_same_scale(c.b), c.same_scale);
    EXPECT_EQ(c.b.is_same_scale(c.a), c.same_scale);
}

// The tolerance is 2^-23, about 1.19e-7: a shift of 1e-8 passes and 1e-6 does not, while integer
// fields must match exactly. Encodings whose three floats are all NaN are equal if their integers
// agree; one real fmin or fmax on either side breaks that.
INSTANTIATE_TEST_SUITE_P(
    Cases, QuantTfEqualityTest,
    ::testing::Values(
        equality_case{"identical", base(), base(), true, true},
        equality_case{"scale_1e8", base(), changed([](zun_nn_quant_tf& e) { e.scale += 1e-8f; }),
                      true, true},
        equality_case{"scale_1e6", base(), changed([](zun_nn_quant_tf& e) { e.scale += 1e-6f; }),
                      false, false},
        equality_case{"fmin_1e8", base(), changed([](zun_nn_quant_tf& e) { e.fmin += 1e-8f; }),
                      true, true},
        equality_case{"fmin_1e6", base(), changed([](zun_nn_quant_tf& e) { e.fmin += 1e-6f; }),
                      false, true},
        equality_case{"fmax_1e8", base(), changed([](zun_nn_quant_tf& e) { e.fmax -= 1e-8f; }),
                      true, true},
        equality_case{"fmax_1e6", base(), changed([](zun_nn_quant_tf& e) { e.fmax -= 1e-6f; }),
                      false, true},
        equality_case{"offset", base(), changed([](zun_nn_quant_tf& e) { e.offset = 4; }), false,
                      true},
        equality_case{"qmin", base(), changed([](zun_nn_quant_tf& e) { e.qmin = -127; }), false,
                      true},
        equality_case{"qmax", base(), changed([](zun_nn_quant_tf& e) { e.qmax = 255; }), false,
                      true},
        // 2^-23 itself is not below the tolerance; 2^-24 is.
        equality_case{"scale_exactly_2^-23", changed([](zun_nn_quant_tf& e) { e.scale = 1.0f; }),
                      changed([](zun_nn_quant_tf& e) { e.scale = 1.0f + 1.1920928955078125e-7f; }),
                      false, false},
        equality_case{"scale_2^-24", changed([](zun_nn_quant_tf& e) { e.scale = 0.5f; }),
                      changed([](zun_nn_quant_tf& e) { e.scale = 0.5f + 5.9604644775390625e-8f; }),
                      true, true},
        // The tolerance is absolute: one float step at 1000 is far beyond it.
        equality_case{"fmax_absolute", changed([](zun_nn_quant_tf& e) { e.fmax = 1000.0f; }),
                      changed([](zun_nn_quant_tf& e) {
                          // Between 512 and 1024 floats are 2^-14 apart, 512 times the tolerance,
                          // so even neighbouring values differ here.
                          e.fmax = std::nextafter(1000.0f, 2000.0f);
                      }),
                      false, true},
        equality_case{"both_default", zun_nn_quant_tf{}, zun_nn_quant_tf{}, true, false},
        equality_case{"all_nan_other_offset", zun_nn_quant_tf{},
                      enc(1, NaN, 0, 0, NaN, NaN), false, false},
        equality_case{"one_scale_nan", base(), changed([](zun_nn_quant_tf& e) { e.scale = NaN; }),
                      false, false},
        equality_case{"nan_but_one_fmax",
                      enc(0, NaN, 0, 0, NaN, NaN), enc(0, NaN, 0, 0, NaN, 1.0f), false, false},
        equality_case{"nan_but_one_fmin",
                      enc(0, NaN, 0, 0, NaN, NaN), enc(0, NaN, 0, 0, -1.0f, NaN), false, false}),
    zun_test_row_name());

TEST(QuantTfTest, DefaultIsUnsetEncodingWithQuietNaNs) {
    const zun_nn_quant_tf e;
    EXPECT_EQ(e.offset, 0);
    EXPECT_EQ(e.qmin, 0);
    EXPECT_EQ(e.qmax, 0);
    EXPECT_EQ(bits_of(e.scale), 0x7FC00000u);
    EXPECT_EQ(bits_of(e.fmin), 0x7FC00000u);
    EXPECT_EQ(bits_of(e.fmax), 0x7FC00000u);
}

// Guards against reordering or retyping the fields, which the 4+4+8+8+4+4 byte record depends on.
TEST(QuantTfTest, FieldOrderAndTypesMatchSavedRecord) {
    EXPECT_TRUE((std::is_same<decltype(zun_nn_quant_tf::offset), int32_t>::value));
    EXPECT_TRUE((std::is_same<decltype(zun_nn_quant_tf::scale), float>::value));
    EXPECT_TRUE((std::is_same<decltype(zun_nn_quant_tf::qmin), int64_t>::value));
    EXPECT_TRUE((std::is_same<decltype(zun_nn_quant_tf::qmax), int64_t>::value));
    EXPECT_TRUE((std::is_same<decltype(zun_nn_quant_tf::fmin), float>::value));
    EXPECT_TRUE((std::is_same<decltype(zun_nn_quant_tf::fmax), float>::value));
    EXPECT_LT(offsetof(zun_nn_quant_tf, offset), offsetof(zun_nn_quant_tf, scale));
    EXPECT_LT(offsetof(zun_nn_quant_tf, scale), offsetof(zun_nn_quant_tf, qmin));
    EXPECT_LT(offsetof(zun_nn_quant_tf, qmin), offsetof(zun_nn_quant_tf, qmax));
    EXPECT_LT(offsetof(zun_nn_quant_tf, qmax), offsetof(zun_nn_quant_tf, fmin));
    EXPECT_LT(offsetof(zun_nn_quant_tf, fmin), offsetof(zun_nn_quant_tf, fmax));
}

TEST(QuantTfTest, SameScaleIgnoresEverythingButScale) {
    const zun_nn_quant_tf a = enc(0, 0.25f, -128, 127, -32.0f, 31.75f);
    const zun_nn_quant_tf b = enc(-7, 0.25f, 0, 255, 1.75f, 65.5f);
    EXPECT_TRUE(a.is_same_scale(b));
    EXPECT_FALSE(a == b);
}

}  // namespace
