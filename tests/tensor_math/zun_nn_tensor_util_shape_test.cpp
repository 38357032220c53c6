/*
 * Pins down the shape and range helpers of zun_nn_tensor_util: broadcasting, axis wrapping, unary
 * operand checks, float ranges and the shapes accepted for gemm. The pure shape rules run as
 * tables, where a row holds the inputs with the expected result and a parameterized test feeds it
 * to one helper. Output arguments are mostly filled with marker values before the call, so a test
 * can tell an untouched output from a written one. Several helpers return the same status for
 * different reasons, so some tests also capture stdout and look for the logged message. Capture
 * and read-back must stay paired around the call, since googletest allows one stdout capture at a
 * time.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "common/zun_test_tensors.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tensor_math/zun_nn_tensor_util.h"
#include "tests/common/zun_test_param_names.h"

namespace {

using util = zun_nn_tensor_util;
using shape_t = zun_nn_tensor_shape;

// one_way is the answer when only a may stretch to b, both_ways when either side may. A row with
// one_way true must have both_ways true as well, because the second mode only permits more.
struct broadcast_case {
    shape_t a;
    shape_t b;
    bool one_way;
    bool both_ways;
};

class can_broadcast_shape_cases : public ::testing::TestWithParam<broadcast_case> {};
// googletest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// broadcast_case.
void PrintTo(const broadcast_case& c, std::ostream* os) {
    *os << zun_test_list(c.a, "x") << "_to_" << zun_test_list(c.b, "x");
}

TEST_P(can_broadcast_shape_cases, answers_both_modes) {
    const broadcast_case& c = GetParam();
    EXPECT_EQ(util::can_broadcast_shape(c.a, c.b, false), c.one_way);
    EXPECT_EQ(util::can_broadcast_shape(c.a, c.b, true), c.both_ways);
}

// Shapes are matched from the last dimension backwards. For {2, 1} onto {1, 3}, 1 against 3
// stretches a, but 2 against 1 would need b to stretch, so the one-way answer is false.
INSTANTIATE_TEST_SUITE_P(
    shape_rules, can_broadcast_shape_cases,
    ::testing::Values(broadcast_case{{3}, {2, 3}, true, true},          // shorter a stretches
                      broadcast_case{{2, 3}, {3}, false, true},         // one way: a longer than b
                      broadcast_case{{2, 1}, {1, 3}, false, true},      // 2 onto 1 only both ways
                      broadcast_case{{}, {4, 5}, true, true},           // empty a stretches anywhere
                      broadcast_case{{}, {}, true, true},               // two empty shapes
                      broadcast_case{{2, 3}, {3, 3}, false, false},     // 2 against 3
                      broadcast_case{{1, 3}, {4, 3}, true, true},       //
                      broadcast_case{{4, 3}, {1, 3}, false, true},      // b's 1 only both ways
                      broadcast_case{{0}, {1}, false, true},            // 0 against 1
                      broadcast_case{{2, 3, 4}, {2, 3, 4}, true, true}  // equal
                      ),
    zun_test_printed_name());

// The tensors differ in data type on purpose: only their shapes decide the answer. {3} stretches
// onto {2, 3}, so swapping the arguments fails until both directions are allowed.
TEST(zun_nn_tensor_util_shape, can_broadcast_uses_the_tensor_shapes_in_order) {
    auto a = zun_test::make_empty_tensor(ZUN_NN_FLOAT32, {3});
    auto b = zun_test::make_empty_tensor(ZUN_NN_INT8, {2, 3});
    EXPECT_TRUE(util::can_broadcast(*a, *b, false));
    EXPECT_FALSE(util::can_broadcast(*b, *a, false));
    EXPECT_TRUE(util::can_broadcast(*b, *a, true));
}

// dest is what the output holds after the call, so a refused row lists the marker {9, 9} rather
// than a result.
struct dest_case {
    shape_t a;
    shape_t b;
    int status;
    shape_t dest;
};

class broadcast_dest_cases : public ::testing::TestWithParam<dest_case> {};
void PrintTo(const dest_case& c, std::ostream* os) {
    *os << zun_test_list(c.a, "x") << "_and_" << zun_test_list(c.b, "x");
}

TEST_P(broadcast_dest_cases, gives_the_stretched_shape_or_leaves_dest) {
    const dest_case& c = GetParam();
    // The marker also proves that success replaces old contents: two empty shapes must leave dest
    // empty, not {9, 9}.
    shape_t dest = {9, 9};
    EXPECT_EQ(util::get_broadcast_dest(c.a, c.b, dest), c.status);
    EXPECT_EQ(dest, c.dest);
}

// For {2, 1, 5} and {4, 1}, working from the right: 5 against 1 gives 5, 1 against 4 gives 4, and
// the unmatched 2 is kept, giving {2, 4, 5}.
INSTANTIATE_TEST_SUITE_P(shape_rules, broadcast_dest_cases,
                         ::testing::Values(dest_case{{2, 1, 5}, {4, 1}, 0, {2, 4, 5}},
                                           dest_case{{0}, {1}, 0, {0}},  // a 1 stretches to 0 as to any size
                                           dest_case{{2, 3}, {3, 3}, 5, {9, 9}},
                                           dest_case{{}, {}, 0, {}},
                                           dest_case{{3}, {}, 0, {3}},
                                           dest_case{{1, 4}, {3, 1}, 0, {3, 4}}),
                         zun_test_printed_name());

TEST(zun_nn_tensor_util_shape, broadcast_dest_logs_not_broadcastable) {
    shape_t dest;
    ::testing::internal::CaptureStdout();
    // These are the operands of the table row that expects 5, so that literal and
    // ZUN_NN_ERR_INVALID are the same status.
    EXPECT_EQ(util::get_broadcast_dest({2, 3}, {3, 3}, dest), ZUN_NN_ERR_INVALID);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Not broadcastable!"), std::string::npos) << out;
}

// Unlike dest_case, extent is a real result even when fits is false, because broadcast_shape
// writes its output either way.
struct extent_case {
    const char* name;
    shape_t a;
    shape_t b;
    bool fits;
    shape_t extent;
};

class broadcast_shape_cases : public ::testing::TestWithParam<extent_case> {};
void PrintTo(const extent_case& c, std::ostream* os) { *os << c.name; }

TEST_P(broadcast_shape_cases, gives_the_larger_extent_at_every_place) {
    const extent_case& c = GetParam();
    shape_t dest = {9, 9};
    EXPECT_EQ(util::broadcast_shape(c.a, c.b, dest), c.fits);
    EXPECT_EQ(dest, c.extent);
}

// In mismatch_inside, 3 against 1 gives 3, 2 against 7 does not fit but still gives 7, and the
// leading 5 is kept. zero_against_one shows that this is no plain maximum: a 1 gives way to 0.
INSTANTIATE_TEST_SUITE_P(shape_rules, broadcast_shape_cases,
                         ::testing::Values(extent_case{"ones_stretch", {2, 1, 5}, {4, 1}, true, {2, 4, 5}},
                                           extent_case{"shorter_first", {3}, {2, 1}, true, {2, 3}},
                                           extent_case{"scalar", {3}, {}, true, {3}},
                                           extent_case{"both_empty", {}, {}, true, {}},
                                           extent_case{"zero_against_one", {0}, {1}, true, {0}},
                                           extent_case{"mismatch_keeps_larger", {2, 3}, {3, 3}, false, {3, 3}},
                                           extent_case{"mismatch_inside", {5, 2, 3}, {7, 1}, false, {5, 7, 3}}),
                         zun_test_row_name());

// The destination may be the same object as either operand, so broadcast_shape must not lose
// operand values it still needs when it resizes or writes dest.
TEST(zun_nn_tensor_util_shape, broadcast_shape_may_write_over_an_operand_and_logs_nothing) {
    shape_t a = {2, 1};
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(util::broadcast_shape(a, {3, 4}, a));
    // A misfit is reported through the return value alone, unlike get_broadcast_dest, which logs
    // it.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    // The parentheses keep the preprocessor from splitting the braced list at its comma into extra
    // macro arguments.
    EXPECT_EQ(a, (shape_t{3, 4}));
    shape_t b = {4};
    // Here the aliased operand also changes rank, growing from {4} to {2, 4}.
    EXPECT_TRUE(util::broadcast_shape({2, 1}, b, b));
    EXPECT_EQ(b, (shape_t{2, 4}));
}

// result is the value of axis after the call: the wrapped index on success, the original value on
// refusal.
struct axis_case {
    int axis;
    int rank;
    int status;
    int result;
};

class rectify_axis_cases : public ::testing::TestWithParam<axis_case> {};
void PrintTo(const axis_case& c, std::ostream* os) {
    *os << "axis_" << zun_test_number(c.axis) << "_rank_" << c.rank;
}

TEST_P(rectify_axis_cases, wraps_negative_axes_and_refuses_the_rest) {
    const axis_case& c = GetParam();
    int axis = c.axis;
    EXPECT_EQ(util::rectify_axis(axis, c.rank), c.status);
    EXPECT_EQ(axis, c.result);
}

// Valid axes run from -rank to rank - 1. With rank 4, -1 becomes 3 and -4 becomes 0, while 4 and
// -5 are refused; rank 0 has no valid axis. The minimum int guards the range check against
// negating the axis, which would overflow.
INSTANTIATE_TEST_SUITE_P(shape_rules, rectify_axis_cases,
                         ::testing::Values(axis_case{-1, 4, 0, 3}, axis_case{-4, 4, 0, 0}, axis_case{3, 4, 0, 3},
                                           axis_case{0, 4, 0, 0}, axis_case{4, 4, 5, 4}, axis_case{-5, 4, 5, -5},
                                           axis_case{0, 0, 5, 0}, axis_case{-1, 0, 5, -1},
                                           axis_case{std::numeric_limits<int>::min(), 4, 5,
                                                     std::numeric_limits<int>::min()}),
                         zun_test_printed_name());

// The message must show the axis as passed in, -5, and not the value -1 that adding the rank would
// give.
TEST(zun_nn_tensor_util_shape, rectify_axis_message_names_the_axis) {
    int axis = -5;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(util::rectify_axis(axis, 4), ZUN_NN_ERR_INVALID);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("rectify_axis : invalid axis (-5)!"), std::string::npos) << out;
}

// Both mismatches return ZUN_NN_ERR_UNSUPPORTED, so only the logged text tells which check fired.
// The names are set so that the order of the tensors in the message is checked too.
TEST(zun_nn_tensor_util_shape, unary_op_check_checks_type_then_shape) {
    auto f13 = zun_test::make_empty_tensor(ZUN_NN_FLOAT32, {1, 3});
    auto f3 = zun_test::make_empty_tensor(ZUN_NN_FLOAT32, {3});
    auto i13 = zun_test::make_empty_tensor(ZUN_NN_INT8, {1, 3});
    auto i3 = zun_test::make_empty_tensor(ZUN_NN_INT8, {3});
    f13->name() = "in";
    f3->name() = "out";
    i3->name() = "other";

    ::testing::internal::CaptureStdout();
    // {1, 3} and {3} hold the same number of elements and would broadcast, yet the check demands
    // equal shapes.
    EXPECT_EQ(util::unary_op_check(*f13, *f3), ZUN_NN_ERR_UNSUPPORTED);
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("unary_op_check : Shape mismatch between tensors in and out!"), std::string::npos) << out;

    // Type and shape both differ: the type is reported.
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(util::unary_op_check(*f13, *i3), ZUN_NN_ERR_UNSUPPORTED);
    out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("unary_op_check : Data type mismatch between tensors in and other!"), std::string::npos)
        << out;

    EXPECT_EQ(util::unary_op_check(*f13, *f13), 0);
    // Equal shapes with different types are still refused, so the type check stands on its own.
    EXPECT_EQ(util::unary_op_check(*i13, *f13), ZUN_NN_ERR_UNSUPPORTED);
}

// Builds a one-dimensional tensor flagged constant, which get_fmin_fmax requires. The cast is
// needed because a size_t inside braces would be a narrowing conversion.
zun_test::tensor_ptr const_floats(const std::vector<float>& values) {
    auto t = zun_test::make_tensor(ZUN_NN_FLOAT32, {static_cast<int32_t>(values.size())}, values);
    t->flag() |= ZUN_NN_TENSOR_FLAG_CONSTANT;
    return t;
}

TEST(zun_nn_tensor_util_shape, fmin_fmax_ranges_include_zero) {
    struct range_case {
        std::vector<float> values;
        float fmin;
        float fmax;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // NaN elements are skipped, so {nan, 5, nan} gives 5 for both ends. fmax does not drop below
    // 1.17549435e-38 even when the values are all negative or zero, whereas fmin is not pulled
    // down to zero: {2, 7} keeps 2. With nothing but NaN, fmin ends up above fmax.
    const std::vector<range_case> cases = {
        {{-3.0f, -1.0f}, -3.0f, 1.17549435e-38f},
        {{2.0f, 7.0f}, 2.0f, 7.0f},
        {{0.0f}, 0.0f, 1.17549435e-38f},
        {{nan, 5.0f, nan}, 5.0f, 5.0f},
        {{nan}, 3.40282347e+38f, 1.17549435e-38f},
    };
    for (const range_case& c : cases) {
        auto t = const_floats(c.values);
        float fmin = 0.0f;
        float fmax = 0.0f;
        EXPECT_EQ(util::get_fmin_fmax(*t, fmin, fmax), 0);
        EXPECT_EQ(fmin, c.fmin);
        EXPECT_EQ(fmax, c.fmax);
    }
}

TEST(zun_nn_tensor_util_shape, fmin_fmax_reads_from_the_byte_offset) {
    std::vector<float> words = {100.0f, -2.0f, 4.0f};
    std::vector<uint8_t> bytes(sizeof(float) * words.size());
    std::memcpy(bytes.data(), words.data(), bytes.size());
    auto t = zun_test::make_empty_tensor(ZUN_NN_FLOAT32, {2});
    t->flag() |= ZUN_NN_TENSOR_FLAG_CONSTANT;
    // Offset 4 skips the leading 100 and the 8 bytes after it hold -2 and 4. Reading from the
    // start of the block would report 100 as the maximum.
    zun_test::borrow_storage(*t, bytes, 4, 8);
    float fmin = 0.0f;
    float fmax = 0.0f;
    EXPECT_EQ(util::get_fmin_fmax(*t, fmin, fmax), 0);
    EXPECT_EQ(fmin, -2.0f);
    EXPECT_EQ(fmax, 4.0f);
}

// Each tensor breaks one requirement while meeting those tested before it, so the status can be
// tied to a single cause. The outputs are compared once at the end, which catches a write by any
// of the four calls.
TEST(zun_nn_tensor_util_shape, fmin_fmax_refusals_leave_the_outputs) {
    float fmin = 11.0f;
    float fmax = 12.0f;
    auto i8 = zun_test::make_tensor(ZUN_NN_INT8, {2}, std::vector<signed char>{1, 2});
    i8->flag() |= ZUN_NN_TENSOR_FLAG_CONSTANT;
    EXPECT_EQ(util::get_fmin_fmax(*i8, fmin, fmax), ZUN_NN_ERR_UNSUPPORTED);

    auto not_const = zun_test::make_tensor(ZUN_NN_FLOAT32, {2}, std::vector<float>{1, 2});
    EXPECT_EQ(util::get_fmin_fmax(*not_const, fmin, fmax), ZUN_NN_ERR_INVALID);

    auto no_data = zun_test::make_empty_tensor(ZUN_NN_FLOAT32, {2});
    no_data->flag() |= ZUN_NN_TENSOR_FLAG_CONSTANT;
    EXPECT_EQ(util::get_fmin_fmax(*no_data, fmin, fmax), ZUN_NN_ERR_INVALID);

    // A block smaller than the shape says is not read past its end.
    std::vector<uint8_t> bytes(8, 0);
    // Four floats need 16 bytes but the block has 8, so the call must be refused.
    auto short_block = zun_test::make_empty_tensor(ZUN_NN_FLOAT32, {4});
    short_block->flag() |= ZUN_NN_TENSOR_FLAG_CONSTANT;
    zun_test::borrow_storage(*short_block, bytes, 0, 8);
    EXPECT_EQ(util::get_fmin_fmax(*short_block, fmin, fmax), ZUN_NN_ERR_INVALID);

    EXPECT_EQ(fmin, 11.0f);
    EXPECT_EQ(fmax, 12.0f);
}

// Only shapes matter here, as the tensors carry no data. Beyond the last two dimensions everything
// must be 1: {1, 1, 4, 5} passes while {1, 2, 4, 5} does not. Shapes with fewer than two
// dimensions, even the empty one, are accepted.
TEST(zun_nn_tensor_util_shape, gemm_takes_plain_matrices) {
    const std::vector<std::pair<shape_t, bool>> cases = {
        {{}, true},          {{7}, true},           {{4, 5}, true}, {{1, 1, 4, 5}, true},
        {{2, 4, 5}, false},  {{1, 2, 4, 5}, false}, {{1, 4, 5}, true},
    };
    for (const auto& c : cases) {
        auto t = zun_test::make_empty_tensor(ZUN_NN_FLOAT32, c.first);
        EXPECT_EQ(util::check_valid_tensor_for_gemm(*t), c.second) << ::testing::PrintToString(c.first);
    }
}

}  // namespace
