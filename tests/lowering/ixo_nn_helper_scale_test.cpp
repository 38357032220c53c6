#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/zun_test_helper_nodes.h"
#include "common/zun_test_tensors.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "lowering/ixo_nn_helper.h"
#include "lowering/limits/vorn_limits.h"

using namespace zun_test;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kQ20 = 1.0f / 1048576.0f;
constexpr int32_t kInt32Max = std::numeric_limits<int32_t>::max();

std::vector<int> shifts_from_to(int from, int to) {
    std::vector<int> shifts;
    for (int k = from; k <= to; ++k) {
        shifts.push_back(k);
    }
    return shifts;
}

// ---- approximate_scale ----

struct approximate_case {
    const char* name;
    float scale;
    uint32_t max_mantissa;
    std::vector<int> shifts;
    int status;
    uint32_t mantissa;  // result when the status is 0
    int shift;
    bool warns;
};

void PrintTo(const approximate_case& c, std::ostream* os) { *os << c.name; }

const std::pair<uint32_t, int> kUntouched(77, 66);

const approximate_case kApproximate[] = {
    {"half_first_exact_shift_wins", 0.5f, 255, shifts_from_to(0, 7), ZUN_NN_SUCCESS, 1, 1, false},
    {"ties_keep_the_earlier_shift", 0.5f, 255, {3, 1}, ZUN_NN_SUCCESS, 4, 3, false},
    // 77 / 2^8 is also 154 / 2^9: the earlier shift stays; 2^10 x 0.3 is above 255.
    {"finest_fit_within_the_maximum", 0.3f, 255, shifts_from_to(0, 10), ZUN_NN_SUCCESS, 77, 8, false},
    {"every_mantissa_above_the_maximum", 1000.0f, 255, shifts_from_to(0, 3), ZUN_NN_ERR_INVALID, 0, 0, false},
    {"best_mantissa_zero", 1e-9f, 255, shifts_from_to(0, 20), ZUN_NN_ERR_INVALID, 0, 0, false},
    {"no_shifts", 0.5f, 255, {}, ZUN_NN_ERR_INVALID, 0, 0, false},
    {"large_loss_warns", 1.3f, 255, {0}, ZUN_NN_SUCCESS, 1, 0, true},
    {"shift_kept_as_low_eight_bits", 4.0f, 255, {-1}, ZUN_NN_SUCCESS, 2, 255, false},
    {"whole_unsigned_range", 3e9f, 0xFFFFFFFFu, {1, 0}, ZUN_NN_SUCCESS, 3000000000u, 0, false},
    // A rounded 2^k x scale that no unsigned 32-bit mantissa holds is no candidate.
    {"negative_scale", -0.5f, 255, shifts_from_to(0, 7), ZUN_NN_ERR_INVALID, 0, 0, false},
    {"nan_scale", kNaN, 255, shifts_from_to(0, 7), ZUN_NN_ERR_INVALID, 0, 0, false},
    {"infinite_scale", kInf, 0xFFFFFFFFu, {0}, ZUN_NN_ERR_INVALID, 0, 0, false},
    {"beyond_32_bits", 1e10f, 0xFFFFFFFFu, {0, 1}, ZUN_NN_ERR_INVALID, 0, 0, false},
    {"shift_beyond_double_range", 0.0f, 0xFFFFFFFFu, {2000}, ZUN_NN_ERR_INVALID, 0, 0, false},
};

class IxoApproximateScale : public ::testing::TestWithParam<approximate_case> {};

TEST_P(IxoApproximateScale, BestMantissaAndShift) {
    const approximate_case& c = GetParam();
    std::pair<uint32_t, int> result = kUntouched;
    int status = -1;
    const std::string log = log_at(zun_nn_logging::LEVEL_WARNING, [&] {
        status = ixo_nn_helper::approximate_scale(result, c.scale, c.max_mantissa, c.shifts);
    });
    EXPECT_EQ(status, c.status);
    if (c.status == ZUN_NN_SUCCESS) {
        EXPECT_EQ(result, std::make_pair(c.mantissa, c.shift));
    } else {
        EXPECT_EQ(result, kUntouched);
    }
    EXPECT_EQ(has_text(log, "Potential large quantization loss"), c.warns) << log;
}

INSTANTIATE_TEST_SUITE_P(IxoScale, IxoApproximateScale, ::testing::ValuesIn(kApproximate),
                         [](const auto& info) { return std::string(info.param.name); });

// Given the node and tensor a scale is for, a large loss is followed by a
// line naming both, the factor, how it is held and its relative error; a
// close fit or no fit at all logs neither.
TEST(IxoApproximateScale, LargeLossNamesNodeAndTensor) {
    std::unique_ptr<zun_nn_node> node(zun_nn_factory::get()->create_node(OP_NODE, FUSED_CONVOLUTION, 1, 1));
    ASSERT_NE(node, nullptr);
    node->name() = "conv_supernode";
    tensor_ptr tensor = make_empty_tensor(ZUN_NN_INT8, {1, 4, 4, 2});
    ASSERT_NE(tensor, nullptr);
    tensor->name() = "y";
    struct loss_row {
        float scale;
        uint32_t max_mantissa;
        const char* log;
    };
    // 40000.4 is the float 40000.3984375 (a step of 2^-8 there); with
    // mantissas up to 65535 and shifts 0 .. 20 only shift 0 fits (2 x 40000.4
    // > 65535), m = 40000, error 0.398^2 = 0.16 > 0.01, relative error
    // 0.3984375 / 40000.3984375 = 9.96e-6, below 2^-16 = 1.53e-5.
    // 50.4 with mantissas up to 63: shift 0 only (100.8 > 63), m = 50,
    // error 0.4^2 = 0.16, relative error 0.4 / 50.4 = 0.0079, above 2^-16.
    // 0.75 is 3 / 2^2 exactly. 0.4 with a maximum of 0 has no mantissa.
    const loss_row rows[] = {
        {40000.4f, 0xFFFFu,
         "WARNING: Potential large quantization loss\nWARNING: node conv_supernode (FUSED_CONVOLUTION): the loss above "
         "is in its rescaling to tensor y by 40000.4, held as 40000 / 2^0: relative error 1e-05, below 2^-16, no "
         "action needed\n"},
        {50.4f, 63u,
         "WARNING: Potential large quantization loss\nWARNING: node conv_supernode (FUSED_CONVOLUTION): the loss above "
         "is in its rescaling to tensor y by 50.4, held as 50 / 2^0: relative error 0.0079, not below 2^-16: bring "
         "the scales it rescales between nearer each other\n"},
        {0.75f, 0xFFFFu, ""},
        {0.4f, 0u, ""},
    };
    for (const loss_row& row : rows) {
        std::pair<uint32_t, int> result = kUntouched;
        const std::string log = log_at(zun_nn_logging::LEVEL_WARNING, [&] {
            ixo_nn_helper::approximate_scale(result, row.scale, row.max_mantissa, shifts_from_to(0, 20), *node,
                                             *tensor);
        });
        EXPECT_EQ(log, row.log) << row.scale;
    }
}

// A node that stands for a host node is named as the host gave it; a
// rescaling onto no tensor of the graph is named by its step.
TEST(IxoApproximateScale, LargeLossNamesTheHostNodeAndTheStep) {
    std::unique_ptr<zun_nn_node> node(zun_nn_factory::get()->create_node(OP_NODE, SOFTMAX, 1, 1));
    ASSERT_NE(node, nullptr);
    node->name() = "sm";
    node->host_op() = "SOFTMAX";
    std::pair<uint32_t, int> result = kUntouched;
    const std::string log = log_at(zun_nn_logging::LEVEL_WARNING, [&] {
        ixo_nn_helper::approximate_scale(result, 40000.4f, 0xFFFFu, shifts_from_to(0, 20), *node,
                                         std::string("rescaling of its input onto the 2^-20 grid it computes on"));
    });
    EXPECT_EQ(log,
              "WARNING: Potential large quantization loss\nWARNING: node sm (SOFTMAX): the loss above is in its "
              "rescaling of its input onto the 2^-20 grid it computes on by 40000.4, held as 40000 / 2^0: relative "
              "error 1e-05, below 2^-16, no action needed\n");
}

// ---- approximate_scales ----

struct scales_case {
    const char* name;
    std::vector<float> scales;
    uint32_t max_mantissa;
    std::vector<int> shifts;
    std::vector<int> mantissas;  // appended after the list's 5
    int shift;
    bool warns;
};

void PrintTo(const scales_case& c, std::ostream* os) { *os << c.name; }

const scales_case kScales[] = {
    {"finest_common_shift", {0.5f, 0.25f}, 255, {0, 1, 2}, {2, 1}, 2, false},
    // Shift 2 overflows on 100 and is out; shift 1 has the least error left.
    {"overflowing_shift_is_out", {0.3f, 100.0f}, 255, {0, 1, 2}, {1, 200}, 1, true},
    // 40000 overflows at shifts 16 and 20 (2^16 x 40000 > 2^31 - 1); those
    // shifts are out for it, so 0.001 cannot pull the choice up to shift 20.
    // Shift 12 holds both: 163840000 / 2^12 and 4 / 2^12 (error 5.5e-10).
    {"overflow_scores_every_larger_shift", {40000.0f, 0.001f}, kInt32Max, {0, 8, 12, 16, 20}, {163840000, 4}, 12,
     false},
    // The order of the list does not matter for an overflow either.
    {"overflow_at_a_shift_listed_first", {1.0f, 200.4f}, 255, {1, 0}, {1, 200}, 0, true},
    {"same_scales_other_order_of_shifts", {1.0f, 200.4f}, 255, {0, 1}, {1, 200}, 0, true},
    {"no_shifts", {1.4f, 2.6f}, 255, {}, {1, 3}, 0, true},
    {"no_shifts_no_scales", {}, 255, {}, {}, 0, true},
    {"no_scales_takes_the_smallest_shift", {}, 255, {3, 1}, {}, 1, false},
    {"negative_scales_keep_their_sign", {-0.5f, 0.25f}, 255, {0, 1, 2}, {-2, 1}, 2, false},
    // Mantissas that no int32 holds, or NaN, count as above the maximum; the
    // appended mantissas saturate (NaN as 0).
    {"nan_scale", {kNaN}, 255, {0}, {0}, 0, true},
    // NaN fits no shift: every shift scores the largest float, so the
    // smallest stays and the loss is reported.
    {"nan_scale_fits_no_shift", {kNaN}, 255, {0, 1}, {0}, 0, true},
    {"beyond_int32", {1e12f}, 0xFFFFFFFFu, {0}, {kInt32Max}, 0, true},
};

class IxoApproximateScales : public ::testing::TestWithParam<scales_case> {};

TEST_P(IxoApproximateScales, OneShiftForAll) {
    const scales_case& c = GetParam();
    std::pair<std::vector<int>, int> result = {{5}, -9};
    int status = -1;
    const std::string log = log_at(zun_nn_logging::LEVEL_WARNING, [&] {
        status = ixo_nn_helper::approximate_scales(result, c.scales, c.max_mantissa, c.shifts);
    });
    EXPECT_EQ(status, ZUN_NN_SUCCESS);
    std::vector<int> expected = {5};
    expected.insert(expected.end(), c.mantissas.begin(), c.mantissas.end());
    EXPECT_EQ(result.first, expected);
    EXPECT_EQ(result.second, c.shift);
    EXPECT_EQ(has_text(log, "Large quantization loss"), c.warns) << log;
}

INSTANTIATE_TEST_SUITE_P(IxoScale, IxoApproximateScales, ::testing::ValuesIn(kScales),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- requires_requant ----

zun_nn_quant tf8(float scale, int offset) { return zun_nn_quant(ZUN_NN_QUANT_TF8, scale, offset, true, false); }

struct requant_case {
    const char* name;
    zun_nn_quant from;
    zun_nn_quant to;
    bool requant;
    bool warns;
};

void PrintTo(const requant_case& c, std::ostream* os) { *os << c.name; }

zun_nn_quant per_channel(zun_nn_quant q) {
    q.per_channel = true;
    return q;
}

zun_nn_quant unsigned_of(zun_nn_quant q) {
    q.is_signed = false;
    return q;
}

const requant_case kRequant[] = {
    {"same_scale", tf8(0.25f, 3), tf8(0.25f, 3), false, false},
    {"double_scale", tf8(0.5f, 0), tf8(0.25f, 0), true, false},
    {"half_scale", tf8(0.125f, 0), tf8(0.25f, 0), true, false},
    {"other_offset", tf8(0.25f, 1), tf8(0.25f, 0), true, false},
    {"other_type", zun_nn_quant(ZUN_NN_QUANT_TF16, 0.25f, 0, true, false), tf8(0.25f, 0), true, false},
    {"other_sign", unsigned_of(tf8(0.25f, 0)), tf8(0.25f, 0), true, false},
    {"other_per_channel_flag", per_channel(tf8(0.25f, 0)), tf8(0.25f, 0), true, false},
    {"ratio_the_requantizer_cannot_hold", tf8(65535.4f, 0), tf8(1.0f, 0), true, true},
    {"ratio_beyond_every_mantissa", tf8(1e6f, 0), tf8(1.0f, 0), true, false},
    {"nan_scales", tf8(kNaN, 0), tf8(kNaN, 0), true, false},
    {"zero_target_scale", tf8(0.25f, 0), tf8(0.0f, 0), true, false},
};

class IxoRequiresRequant : public ::testing::TestWithParam<requant_case> {};

TEST_P(IxoRequiresRequant, ByRecordsAndScaleRatio) {
    const requant_case& c = GetParam();
    for (vorn_version version : {4, 3, 99}) {
        bool requant = !c.requant;
        const std::string log = log_at(zun_nn_logging::LEVEL_WARNING,
                                       [&] { requant = ixo_nn_helper::requires_requant(c.from, c.to, version); });
        EXPECT_EQ(requant, c.requant) << "version " << version;
        EXPECT_EQ(has_text(log, "Potential large quantization loss"), c.warns) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(IxoScale, IxoRequiresRequant, ::testing::ValuesIn(kRequant),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(IxoRequiresRequantLimits, RebuildsTheLimitsAfterReset) {
    vorn_limits::reset();
    EXPECT_FALSE(ixo_nn_helper::requires_requant(tf8(0.25f, 0), tf8(0.25f, 0), 4));
    EXPECT_TRUE(ixo_nn_helper::requires_requant(tf8(0.5f, 0), tf8(0.25f, 0), 4));
}

// ---- convert_quant_to_q_factor ----

struct q_factor_case {
    const char* name;
    float scale;
    int offset;
    int status;
    unsigned char q;
};

void PrintTo(const q_factor_case& c, std::ostream* os) { *os << c.name; }

constexpr unsigned char kQUntouched = 201;

const q_factor_case kQFactors[] = {
    {"one_eighth", 0.125f, 0, ZUN_NN_SUCCESS, 3},
    {"one", 1.0f, 0, ZUN_NN_SUCCESS, 0},
    {"two_to_minus_126", std::ldexp(1.0f, -126), 0, ZUN_NN_SUCCESS, 126},
    {"not_a_power_of_two", 0.1f, 0, ZUN_NN_ERR_INVALID, kQUntouched},
    {"two", 2.0f, 0, ZUN_NN_ERR_INVALID, kQUntouched},
    {"offset", 0.125f, 3, ZUN_NN_ERR_INVALID, kQUntouched},
    {"negative", -0.125f, 0, ZUN_NN_ERR_INVALID, kQUntouched},
    // No finite logarithm: refused before any conversion to an integer.
    {"zero", 0.0f, 0, ZUN_NN_ERR_INVALID, kQUntouched},
    {"nan", kNaN, 0, ZUN_NN_ERR_INVALID, kQUntouched},
    {"infinite", kInf, 0, ZUN_NN_ERR_INVALID, kQUntouched},
    {"reciprocal_overflows", std::ldexp(1.0f, -140), 0, ZUN_NN_ERR_INVALID, kQUntouched},
};

class IxoQFactor : public ::testing::TestWithParam<q_factor_case> {};

TEST_P(IxoQFactor, PowerOfTwoScales) {
    const q_factor_case& c = GetParam();
    zun_nn_quant quant = tf8(1.0f, 0);
    quant.encoding.scale = c.scale;
    quant.encoding.offset = c.offset;
    unsigned char q = kQUntouched;
    EXPECT_EQ(ixo_nn_helper::convert_quant_to_q_factor(quant, q), c.status);
    EXPECT_EQ(q, c.q);
}

INSTANTIATE_TEST_SUITE_P(IxoScale, IxoQFactor, ::testing::ValuesIn(kQFactors),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- default 32-bit quantization ----

TEST(IxoDefaultQuantization, NullTensor) {
    EXPECT_EQ(ixo_nn_helper::set_default_ixo_output_quantization(nullptr), ZUN_NN_ERR_INVALID);
}

struct default_case {
    const char* name;
    bool is_signed;
    bool symmetric;
    int64_t qmin;
    int64_t qmax;
    float fmin;
};

void PrintTo(const default_case& c, std::ostream* os) { *os << c.name; }

const default_case kDefaults[] = {
    {"signed_symmetric", true, true, -2147483647LL, 2147483647LL, -2048.0f},
    {"signed_asymmetric", true, false, -2147483648LL, 2147483647LL, -2048.0f},
    {"unsigned", false, false, 0, 4294967295LL, 0.0f},
};

class IxoDefaultQuantizationOf : public ::testing::TestWithParam<default_case> {};

TEST_P(IxoDefaultQuantizationOf, KeepsSignAndSymmetry) {
    const default_case& c = GetParam();
    zun_nn_quant old(ZUN_NN_QUANT_TF8, 0.5f, 3, c.is_signed, c.symmetric);
    old.per_channel = true;
    old.channel_encodings.resize(2);
    old.axis = 1;
    tensor_ptr t = make_empty_tensor(ZUN_NN_INT8, {1, 4}, old);
    ASSERT_NE(t, nullptr);

    EXPECT_EQ(ixo_nn_helper::set_default_ixo_output_quantization(t.get()), ZUN_NN_SUCCESS);
    EXPECT_EQ(t->get_data_type(), ZUN_NN_INT32);
    const zun_nn_quant& q = t->quantization();
    EXPECT_EQ(q.type, ZUN_NN_QUANT_TF32);
    EXPECT_EQ(q.is_signed, c.is_signed);
    EXPECT_FALSE(q.per_channel);
    EXPECT_TRUE(q.channel_encodings.empty());
    EXPECT_EQ(q.axis, -1);
    EXPECT_EQ(q.encoding.scale, kQ20);
    EXPECT_EQ(q.encoding.offset, 0);
    EXPECT_EQ(q.encoding.qmin, c.qmin);
    EXPECT_EQ(q.encoding.qmax, c.qmax);
    EXPECT_EQ(q.encoding.fmin, c.fmin);
}

INSTANTIATE_TEST_SUITE_P(IxoScale, IxoDefaultQuantizationOf, ::testing::ValuesIn(kDefaults),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- adjust_scale_q20 ----

zun_nn_quant grid(float scale, int32_t offset, int64_t qmin, int64_t qmax) {
    zun_nn_quant q;
    q.type = ZUN_NN_QUANT_TF8;
    q.encoding.scale = scale;
    q.encoding.offset = offset;
    q.encoding.qmin = qmin;
    q.encoding.qmax = qmax;
    q.encoding.fmin = -1.0f;
    q.encoding.fmax = 1.0f;
    return q;
}

// The real range is kept and the offset found again for it, centred on the
// new grid: each value of the range reads back within half a step of 2^-20.
struct raise_case {
    const char* name;
    zun_nn_quant before;
    int32_t offset;  // after
    float fmin;      // after
    float fmax;
};

zun_nn_quant with_range(zun_nn_quant q, float fmin, float fmax) {
    q.encoding.fmin = fmin;
    q.encoding.fmax = fmax;
    return q;
}

const raise_case kRaises[] = {
    // Offset 0 stays 0: the range is centred on the grid's centre already.
    {"eight_bit_at_zero", with_range(grid(1e-7f, 0, -128, 127), -128e-7f, 127e-7f), 0, -128e-7f, 127e-7f},
    // An 8-bit input widened to 32 bits over [-128/127, 1]: offset about
    // -2^31/255 at scale 4.7e-10. Kept, the offset would put 0 at -8.03.
    {"thirty_two_bit_range", zun_nn_quant(ZUN_NN_QUANT_TF32, -128.0f / 127.0f, 1.0f, true, false), -4128,
     -128.0f / 127.0f, 1.0f},
    // Ends that are not numbers: the old grid's ends, [-123, 132] x 1e-7,
    // centred at 0.45e-6 = 0.47 steps, plus half a step for the grid.
    {"range_from_the_old_grid", with_range(grid(1e-7f, 5, -128, 127), kNaN, kNaN), 1, -123e-7f, 132e-7f},
    {"negative_scale", with_range(grid(-1e-7f, 0, -128, 127), -128e-7f, 127e-7f), 0, -128e-7f, 127e-7f},
};

class IxoAdjustScaleQ20Raise : public ::testing::TestWithParam<raise_case> {};

TEST_P(IxoAdjustScaleQ20Raise, KeepsTheRealRange) {
    const raise_case& c = GetParam();
    zun_nn_quant q = c.before;
    ASSERT_LT(std::fabs(q.encoding.scale), kQ20);
    EXPECT_TRUE(ixo_nn_helper::adjust_scale_q20(q));
    EXPECT_EQ(q.encoding.scale, kQ20);
    EXPECT_EQ(q.encoding.offset, c.offset);
    EXPECT_FLOAT_EQ(q.encoding.fmin, c.fmin);
    EXPECT_FLOAT_EQ(q.encoding.fmax, c.fmax);
    EXPECT_EQ(q.encoding.qmin, c.before.encoding.qmin);
    EXPECT_EQ(q.encoding.qmax, c.before.encoding.qmax);
    // Both ends and zero quantize onto the grid and read back within half a
    // step.
    for (float value : {c.fmin, 0.0f, c.fmax}) {
        int quantized = 0;
        EXPECT_EQ(q.quantize(value, quantized), ZUN_NN_SUCCESS) << value;
        const float back = static_cast<float>(static_cast<int64_t>(quantized) + q.encoding.offset) * kQ20;
        EXPECT_NEAR(back, value, kQ20 / 2) << value;
    }
}

INSTANTIATE_TEST_SUITE_P(IxoScale, IxoAdjustScaleQ20Raise, ::testing::ValuesIn(kRaises),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(IxoAdjustScaleQ20, LeavesOtherScalesAlone) {
    for (float scale : {kQ20, 0.5f, -kQ20, kNaN}) {
        zun_nn_quant q = grid(scale, 0, -128, 127);
        EXPECT_FALSE(ixo_nn_helper::adjust_scale_q20(q)) << scale;
        EXPECT_EQ(q.encoding.fmin, -1.0f);
        EXPECT_EQ(q.encoding.fmax, 1.0f);
    }
}

// The 64-bit grid ends plus the offset leave the int64 range: the sums are
// taken exactly, whether for the centre or for the old grid's ends.
TEST(IxoAdjustScaleQ20, SixtyFourBitGridEnds) {
    zun_nn_quant q = grid(0.0f, -1, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
    EXPECT_TRUE(ixo_nn_helper::adjust_scale_q20(q));
    EXPECT_EQ(q.encoding.offset, 0);
    EXPECT_EQ(q.encoding.fmin, -1.0f);
    EXPECT_EQ(q.encoding.fmax, 1.0f);

    zun_nn_quant up =
        with_range(grid(0.0f, 1, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()), kNaN,
                   kNaN);
    EXPECT_TRUE(ixo_nn_helper::adjust_scale_q20(up));
    EXPECT_EQ(up.encoding.offset, 0);
    EXPECT_EQ(up.encoding.fmin, 0.0f);
    EXPECT_EQ(up.encoding.fmax, 0.0f);
}

}  // namespace
