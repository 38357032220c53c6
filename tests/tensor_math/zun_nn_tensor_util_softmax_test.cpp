/*
 * Checks softmax and the n-ary min/max of zun_nn_tensor_util on small tensors whose results can be
 * worked out by hand. A typical test builds inputs with values and an output without storage,
 * makes the call, then compares the returned status, the values read back and, for refusals, the
 * logged text. Whether the output has storage afterwards shows how far a refused call got. The
 * logging level, the captured stdout and the factory's id counter are shared by the whole process,
 * so the logging helper restores the level and the id test reads the counter just before the calls
 * it measures.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "common/zun_test_tensors.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tensor_math/zun_nn_tensor_util.h"
#include "tests/common/zun_test_param_names.h"

using zun_test::make_empty_tensor;
using zun_test::make_tensor;
using zun_test::read_values;

namespace {

// Runs f and returns what it printed to stdout, where the log lines compared below arrive. A
// status has to leave f through a variable captured by reference, since f's own return value is
// dropped.
template <typename F>
std::string logged(F f) {
    const unsigned saved = zun_nn_logging::level();
    // Set explicitly so that the expected ERROR lines do not depend on the level an earlier test
    // left behind.
    zun_nn_logging::set_level(zun_nn_logging::LEVEL_WARNING);
    ::testing::internal::CaptureStdout();
    f();
    // Also ends the capture. gtest allows one stdout capture at a time, so calls to this helper
    // must not be nested.
    std::string out = ::testing::internal::GetCapturedStdout();
    zun_nn_logging::set_level(saved);
    return out;
}

// The id the factory would hand to the next tensor.
uint32_t next_tensor_id() {
    // Making this tensor takes an id too, so two calls with nothing in between differ by 1. The
    // tensor is freed on return, but the id test relies on its id not being handed out again.
    std::unique_ptr<zun_nn_tensor> t(zun_nn_factory::get()->create_tensor());
    return t->id();
}

void expect_near_all(const std::vector<float>& actual, const std::vector<float>& expected, float tolerance) {
    // A size mismatch leaves this helper before the loop can index past the shorter vector; the
    // calling test itself carries on.
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); ++i) {
        // NaN fails EXPECT_NEAR even against NaN, which is why the NaN tests use std::isnan
        // instead.
        EXPECT_NEAR(actual[i], expected[i], tolerance) << "element " << i;
    }
}

constexpr float kTolerance = 1e-6f;
const float kNaN = std::numeric_limits<float>::quiet_NaN();

}  // namespace

// ---- softmax ----

// Expected values: e^(x - max) / sum, worked out by hand from e^-1 =
// 0.36787944 and e^-2 = 0.13533528.
struct softmax_case {
    const char* what;
    zun_nn_tensor_shape shape;
    std::vector<float> values;
    // Negative values count back from the rank: on shape {2, 3}, -1 is axis 1 and -2 is axis 0.
    int32_t axis;
    // One entry per element, in the same order as values.
    std::vector<float> expected;
};

class Softmax : public ::testing::TestWithParam<softmax_case> {};
// gtest finds this overload by argument-dependent lookup and prints the row's name; without it a
// failure would show the parameter as raw bytes.
void PrintTo(const softmax_case& c, std::ostream* os) { *os << c.what; }

TEST_P(Softmax, NormalisesAlongTheAxis) {
    const softmax_case& c = GetParam();
    auto in = make_tensor<float>(ZUN_NN_FLOAT32, c.shape, c.values);
    // Starts without storage, so softmax has to allocate the output before it can write a result.
    auto out = make_empty_tensor(ZUN_NN_FLOAT32, c.shape);
    EXPECT_EQ(zun_nn_tensor_util::softmax(*in, *out, c.axis), ZUN_NN_SUCCESS);
    expect_near_all(read_values<float>(*out), c.expected, kTolerance);
}

// Equal inputs all shift to 0, so each of three gets e^0 / 3 whatever the common value was.
const float kThird = 1.0f / 3.0f;

// Row {1, 2, 3} shifts to {-2, -1, 0}; the exponentials 0.13533528, 0.36787944 and 1 add up to
// 1.50321472, so the last share is 1 / 1.50321472 = 0.66524096. Along axis 0 the same data forms
// the pairs (1, 0), (2, 0) and (3, 0), and the first gives 1 / 1.36787944 = 0.73105858. In the
// rank 4 row, axis 1 pairs entries two apart, (0, 2) and (1, 3); both differ by 2 and so share the
// same two results.
INSTANTIATE_TEST_SUITE_P(
    Cases, Softmax,
    ::testing::Values(
        softmax_case{"rows", {2, 3}, {1, 2, 3, 0, 0, 0}, -1,
                     {0.09003057f, 0.24472847f, 0.66524096f, kThird, kThird, kThird}},
        softmax_case{"rows_axis_1", {2, 3}, {1, 2, 3, 0, 0, 0}, 1,
                     {0.09003057f, 0.24472847f, 0.66524096f, kThird, kThird, kThird}},
        softmax_case{"columns", {2, 3}, {1, 2, 3, 0, 0, 0}, 0,
                     {0.73105858f, 0.88079708f, 0.95257413f, 0.26894142f, 0.11920292f, 0.04742587f}},
        softmax_case{"columns_axis_minus_2", {2, 3}, {1, 2, 3, 0, 0, 0}, -2,
                     {0.73105858f, 0.88079708f, 0.95257413f, 0.26894142f, 0.11920292f, 0.04742587f}},
        softmax_case{"equal_values", {3}, {5, 5, 5}, 0, {kThird, kThird, kThird}},
        // Large inputs: no exponential overflows once the row maximum is
        // taken off, and rows that would all underflow still normalise.
        softmax_case{"large_equal", {3}, {1000, 1000, 1000}, 0, {kThird, kThird, kThird}},
        softmax_case{"large_and_zero", {2}, {1000, 0}, 0, {1, 0}},
        softmax_case{"above_88_72", {2}, {100, 99}, 0, {0.73105858f, 0.26894142f}},
        softmax_case{"all_underflow", {2}, {-1000, -1000}, 0, {0.5f, 0.5f}},
        softmax_case{"rank_4_middle_axis", {1, 2, 2, 1}, {0, 1, 2, 3}, 1, {0.11920292f, 0.11920292f, 0.88079708f, 0.88079708f}}),
    zun_test_row_name());

TEST(TensorUtilSoftmax, InfiniteAndNaNRowsGiveNaNWhereUnshiftedSoftmaxDoes) {
    const float inf = std::numeric_limits<float>::infinity();
    // By the unshifted formula, row 0 gives inf / inf = NaN and e / inf = 0, the NaN in row 1
    // reaches both entries through the sum, and row 2 is 0 / 0.
    auto in = make_tensor<float>(ZUN_NN_FLOAT32, {3, 2}, {inf, 1, kNaN, 1, -inf, -inf});
    auto out = make_empty_tensor(ZUN_NN_FLOAT32, {3, 2});
    EXPECT_EQ(zun_nn_tensor_util::softmax(*in, *out, 1), ZUN_NN_SUCCESS);
    const std::vector<float> v = read_values<float>(*out);
    ASSERT_EQ(v.size(), 6u);
    EXPECT_TRUE(std::isnan(v[0]));
    // The telling value: merely subtracting the maximum would put inf - inf = NaN into the sum and
    // turn this entry into NaN as well.
    EXPECT_EQ(v[1], 0.0f);
    EXPECT_TRUE(std::isnan(v[2]));
    EXPECT_TRUE(std::isnan(v[3]));
    EXPECT_TRUE(std::isnan(v[4]));
    EXPECT_TRUE(std::isnan(v[5]));
}

TEST(TensorUtilSoftmax, OutputMayBeTheInputItself) {
    auto t = make_tensor<float>(ZUN_NN_FLOAT32, {2, 3}, {1, 2, 3, 0, 0, 0});
    // With one tensor in both roles, a row's maximum and sum must come from its original values,
    // not from results already written over them. The expected values are those of the "rows"
    // case.
    EXPECT_EQ(zun_nn_tensor_util::softmax(*t, *t, -1), ZUN_NN_SUCCESS);
    expect_near_all(read_values<float>(*t), {0.09003057f, 0.24472847f, 0.66524096f, kThird, kThird, kThird},
                    kTolerance);
}

TEST(TensorUtilSoftmax, ReadsAndWritesByLogicalPosition) {
    // [[1, 2, 3], [0, 0, 0]] stored column-major.
    auto in = make_tensor<float>(ZUN_NN_FLOAT32, {2, 3}, {1, 0, 2, 0, 3, 0});
    // Logical (r, c) now sits at storage index c x 2 + r, so row 0 reads indices 0, 2, 4 = {1, 2,
    // 3}. A kernel that ignored the order would normalise {1, 0, 2} and {0, 3, 0}. The output
    // keeps its default order.
    in->storage().layout.order = {1, 0};
    auto out = make_empty_tensor(ZUN_NN_FLOAT32, {2, 3});
    EXPECT_EQ(zun_nn_tensor_util::softmax(*in, *out, 1), ZUN_NN_SUCCESS);
    expect_near_all(read_values<float>(*out), {0.09003057f, 0.24472847f, 0.66524096f, kThird, kThird, kThird},
                    kTolerance);
}

TEST(TensorUtilSoftmax, DrawsExactlyTwoTensorIdsPerKernelCall) {
    auto in = make_tensor<float>(ZUN_NN_FLOAT32, {3}, {1, 2, 3});
    auto out = make_empty_tensor(ZUN_NN_FLOAT32, {3});
    uint32_t before = next_tensor_id();
    EXPECT_EQ(zun_nn_tensor_util::softmax(*in, *out, 0), ZUN_NN_SUCCESS);
    // One id for the tensor made by the first next_tensor_id() and two for softmax put the next
    // one at before + 3. A change in how many temporaries the kernel creates shows up here.
    EXPECT_EQ(next_tensor_id(), before + 3);

    // Also when a later step refuses.
    auto i32 = make_tensor<int32_t>(ZUN_NN_INT32, {3}, {1, 2, 3});
    auto i32_out = make_empty_tensor(ZUN_NN_INT32, {3});
    // Read again after the two new tensors exist, so that ids taken for them are not charged to
    // softmax.
    before = next_tensor_id();
    // INT32 is refused only at the division, after both ids are drawn. The helper serves here just
    // to keep the error line out of the test output.
    logged([&] { zun_nn_tensor_util::softmax(*i32, *i32_out, 0); });
    EXPECT_EQ(next_tensor_id(), before + 3);

    // A refusal before the kernel draws none.
    before = next_tensor_id();
    logged([&] { zun_nn_tensor_util::softmax(*in, *out, 1); });
    // The single step is the id next_tensor_id() took itself; axis 1 on a rank 1 tensor is turned
    // down earlier.
    EXPECT_EQ(next_tensor_id(), before + 1);
}

TEST(TensorUtilSoftmax, AxisOutsideTheRankIsRefused) {
    // Rank 2 accepts -2 to 1, so these are the nearest values outside on either side.
    for (int32_t axis : {2, -3}) {
        auto in = make_tensor<float>(ZUN_NN_FLOAT32, {2, 3}, {1, 2, 3, 4, 5, 6});
        auto out = make_empty_tensor(ZUN_NN_FLOAT32, {2, 3});
        int status = -1;
        const std::string log = logged([&] { status = zun_nn_tensor_util::softmax(*in, *out, axis); });
        EXPECT_EQ(status, ZUN_NN_ERR_INVALID);
        EXPECT_EQ(log, "ERROR: rectify_axis : invalid axis (" + std::to_string(axis) + ")!\n");
        // The axis is checked before the output gets storage, unlike the FLOAT16 refusal further
        // down.
        EXPECT_EQ(out->storage().data, nullptr);
    }
    auto scalar = zun_test::make_scalar(ZUN_NN_FLOAT32);
    auto scalar_out = zun_test::make_scalar(ZUN_NN_FLOAT32);
    // Rank 0 has no axis at all, so even 0 and -1, valid for every other rank, are refused.
    for (int32_t axis : {0, -1}) {
        int status = -1;
        logged([&] { status = zun_nn_tensor_util::softmax(*scalar, *scalar_out, axis); });
        EXPECT_EQ(status, ZUN_NN_ERR_INVALID);
    }
}

TEST(TensorUtilSoftmax, InputAndOutputMustAgree) {
    auto in = make_tensor<float>(ZUN_NN_FLOAT32, {2, 3}, {1, 2, 3, 4, 5, 6});
    // Six elements like the input, so comparing element counts alone would not catch the mismatch.
    auto other_shape = make_empty_tensor(ZUN_NN_FLOAT32, {3, 2});
    std::string log =
        logged([&] { EXPECT_EQ(zun_nn_tensor_util::softmax(*in, *other_shape, 0), ZUN_NN_ERR_UNSUPPORTED); });
    EXPECT_NE(log.find("unary_op_check : Shape mismatch"), std::string::npos) << log;
    EXPECT_EQ(other_shape->storage().data, nullptr);
    // The shape agrees this time, which leaves the data type as the only reason to refuse.
    auto other_type = make_empty_tensor(ZUN_NN_INT8, {2, 3});
    log = logged([&] { EXPECT_EQ(zun_nn_tensor_util::softmax(*in, *other_type, 0), ZUN_NN_ERR_UNSUPPORTED); });
    EXPECT_NE(log.find("unary_op_check : Data type mismatch"), std::string::npos) << log;
    EXPECT_EQ(other_type->storage().data, nullptr);
}

TEST(TensorUtilSoftmax, RankFiveEndsInTwoWithOutputUnwritten) {
    const zun_nn_tensor_shape shape = {1, 1, 1, 1, 2};
    auto in = make_tensor<float>(ZUN_NN_FLOAT32, shape, {1, 2});
    // Filled with 7, a value softmax cannot produce, so that any write to the output would be
    // noticed.
    auto out = make_tensor<float>(ZUN_NN_FLOAT32, shape, {7, 7});
    int status = -1;
    const std::string log = logged([&] { status = zun_nn_tensor_util::softmax(*in, *out, -1); });
    EXPECT_EQ(status, ZUN_NN_ERR_UNSUPPORTED);
    // The log is compared whole: the steps before the division accept rank 5 without an error
    // line.
    EXPECT_EQ(log, "ERROR: divide : data type mismatch between tensors!\n");
    EXPECT_EQ(read_values<float>(*out), (std::vector<float>{7, 7}));
}

// All four types end in the same status but stop in different ways. INT32 reaches the division and
// is refused there for its type, INT8 fails the division's check that its tensors agree, and
// DOUBLE already fails in the sum.
TEST(TensorUtilSoftmax, IntegerAndDoubleInputsRunTheStepsAndEndInTwo) {
    {
        auto in = make_tensor<int32_t>(ZUN_NN_INT32, {3}, {1, 2, 3});
        auto out = make_empty_tensor(ZUN_NN_INT32, {3});
        int status = -1;
        const std::string log = logged([&] { status = zun_nn_tensor_util::softmax(*in, *out, 0); });
        EXPECT_EQ(status, ZUN_NN_ERR_UNSUPPORTED);
        EXPECT_NE(log.find("Divide data type not supported"), std::string::npos) << log;
        // The refused division leaves zeros in the output, not partial results.
        EXPECT_EQ(read_values<int32_t>(*out), (std::vector<int32_t>{0, 0, 0}));
    }
    {
        auto in = make_tensor<int8_t>(ZUN_NN_INT8, {3}, {1, 2, 3});
        auto out = make_empty_tensor(ZUN_NN_INT8, {3});
        int status = -1;
        const std::string log = logged([&] { status = zun_nn_tensor_util::softmax(*in, *out, 0); });
        EXPECT_EQ(status, ZUN_NN_ERR_UNSUPPORTED);
        EXPECT_EQ(log, "ERROR: divide : data type mismatch between tensors!\n");
    }
    {
        auto in = make_tensor<double>(ZUN_NN_DOUBLE, {3}, {1, 2, 3});
        auto out = make_empty_tensor(ZUN_NN_DOUBLE, {3});
        int status = -1;
        const std::string log = logged([&] { status = zun_nn_tensor_util::softmax(*in, *out, 0); });
        EXPECT_EQ(status, ZUN_NN_ERR_UNSUPPORTED);
        // Two lines in this order show that a failed reduce_sum does not end the call: the
        // division still runs and reports its own error.
        EXPECT_EQ(log,
                  "ERROR: reduce_sum : unsupported data type!\n"
                  "ERROR: divide : data type mismatch between tensors!\n");
    }
    {
        // An integer whose exponential does not fit its type saturates
        // instead of overflowing.
        auto in = make_tensor<int64_t>(ZUN_NN_INT64, {2}, {1000, 3});
        auto out = make_empty_tensor(ZUN_NN_INT64, {2});
        int status = -1;
        // e^1000 is far above the largest int64_t, about 9.2e18, and converting such a
        // floating-point value to an integer is undefined behaviour in C++.
        logged([&] { status = zun_nn_tensor_util::softmax(*in, *out, 0); });
        EXPECT_EQ(status, ZUN_NN_ERR_UNSUPPORTED);
    }
}

TEST(TensorUtilSoftmax, Float16IsRefusedAfterTheOutputGotStorage) {
    auto in = make_tensor(ZUN_NN_FLOAT16, {2});
    auto out = make_empty_tensor(ZUN_NN_FLOAT16, {2});
    int status = -1;
    const std::string log = logged([&] { status = zun_nn_tensor_util::softmax(*in, *out, 0); });
    EXPECT_EQ(status, ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_EQ(log, "ERROR: softmax : input data type not supported!\n");
    // The element type is looked at only after allocation, so this refusal leaves storage behind
    // where a wrong axis leaves none.
    EXPECT_NE(out->storage().data, nullptr);
}

TEST(TensorUtilSoftmax, StorageSizeNotMatchingTheShapeIsReported) {
    auto in = make_tensor<float>(ZUN_NN_FLOAT32, {3}, {1, 2, 3});
    // Room for two floats, while shape {3} needs 12 bytes.
    in->storage().byte_size = 8;
    auto out = make_empty_tensor(ZUN_NN_FLOAT32, {3});
    int status = 0;
    logged([&] { status = zun_nn_tensor_util::softmax(*in, *out, 0); });
    // Tests the one bit, so other error bits in the status do not matter. Starting from 0 makes
    // the check fail if no status was stored.
    EXPECT_NE(status & ZUN_NN_ERR_SIZE, 0);
}

// ---- n-ary min/max ----

TEST(TensorUtilMinMax, InputsBroadcastOntoTheOutput) {
    auto a = make_tensor<float>(ZUN_NN_FLOAT32, {2, 3}, {1, 5, 3, 4, 2, 6});
    auto row = make_tensor<float>(ZUN_NN_FLOAT32, {3}, {2, 2, 2});
    auto column = make_tensor<float>(ZUN_NN_FLOAT32, {2, 1}, {0, 5});
    auto scalar = zun_test::make_scalar(ZUN_NN_FLOAT32);
    *reinterpret_cast<float*>(scalar->storage().data) = 4.5f;
    // Reused by all the calls below, so each must overwrite what the previous one left.
    auto out = make_empty_tensor(ZUN_NN_FLOAT32, {2, 3});

    EXPECT_EQ(zun_nn_tensor_util::min_max({a.get(), row.get()}, *out, MAX), ZUN_NN_SUCCESS);
    EXPECT_EQ(read_values<float>(*out), (std::vector<float>{2, 5, 3, 4, 2, 6}));
    EXPECT_EQ(zun_nn_tensor_util::min_max({a.get(), column.get()}, *out, MIN), ZUN_NN_SUCCESS);
    // The column stretches along each row: 0 wins throughout row 0, and 5 in row 1 replaces only
    // the 6.
    EXPECT_EQ(read_values<float>(*out), (std::vector<float>{0, 0, 0, 4, 2, 5}));
    EXPECT_EQ(zun_nn_tensor_util::min_max({a.get(), scalar.get(), row.get()}, *out, MIN), ZUN_NN_SUCCESS);
    // The inputs are combined in turn; the second element goes from 5 to 4.5 to 2.
    EXPECT_EQ(read_values<float>(*out), (std::vector<float>{1, 2, 2, 2, 2, 2}));
    // One input: a copy broadcast onto the output.
    EXPECT_EQ(zun_nn_tensor_util::min_max({row.get()}, *out, MAX), ZUN_NN_SUCCESS);
    EXPECT_EQ(read_values<float>(*out), (std::vector<float>{2, 2, 2, 2, 2, 2}));
}

// 0.0f and -0.0f compare equal, so neither is smaller or larger and the value already held stays.
// The sign bit is the only trace of which input was kept.
TEST(TensorUtilMinMax, TiesKeepTheEarlierInput) {
    auto pos = make_tensor<float>(ZUN_NN_FLOAT32, {1}, {0.0f});
    auto neg = make_tensor<float>(ZUN_NN_FLOAT32, {1}, {-0.0f});
    auto out = make_empty_tensor(ZUN_NN_FLOAT32, {1});
    EXPECT_EQ(zun_nn_tensor_util::min_max({pos.get(), neg.get()}, *out, MIN), ZUN_NN_SUCCESS);
    EXPECT_FALSE(std::signbit(read_values<float>(*out).at(0)));
    EXPECT_EQ(zun_nn_tensor_util::min_max({neg.get(), pos.get()}, *out, MIN), ZUN_NN_SUCCESS);
    EXPECT_TRUE(std::signbit(read_values<float>(*out).at(0)));
    EXPECT_EQ(zun_nn_tensor_util::min_max({neg.get(), pos.get()}, *out, MAX), ZUN_NN_SUCCESS);
    EXPECT_TRUE(std::signbit(read_values<float>(*out).at(0)));
}

// Comparisons with NaN are false, so a later input never replaces a NaN and a later NaN never
// replaces a number: position 0 keeps NaN against 3, position 1 keeps 1 against NaN.
TEST(TensorUtilMinMax, NaNOnlyWinsFromTheFirstInput) {
    auto a = make_tensor<float>(ZUN_NN_FLOAT32, {2}, {kNaN, 1});
    auto b = make_tensor<float>(ZUN_NN_FLOAT32, {2}, {3, kNaN});
    auto out = make_empty_tensor(ZUN_NN_FLOAT32, {2});
    EXPECT_EQ(zun_nn_tensor_util::min_max({a.get(), b.get()}, *out, MAX), ZUN_NN_SUCCESS);
    const std::vector<float> v = read_values<float>(*out);
    EXPECT_TRUE(std::isnan(v.at(0)));
    EXPECT_EQ(v.at(1), 1.0f);
}

// Each pair gives a different answer if compared in the wrong type. 255 read as a signed byte is
// -1 and would lose to 1, and -1 read as unsigned is 255 and would win.
TEST(TensorUtilMinMax, ComparisonFollowsTheElementType) {
    auto out_u = make_empty_tensor(ZUN_NN_UINT8, {1});
    auto u1 = make_tensor<uint8_t>(ZUN_NN_UINT8, {1}, {255});
    auto u2 = make_tensor<uint8_t>(ZUN_NN_UINT8, {1}, {1});
    EXPECT_EQ(zun_nn_tensor_util::min_max({u1.get(), u2.get()}, *out_u, MAX), ZUN_NN_SUCCESS);
    EXPECT_EQ(read_values<uint8_t>(*out_u), (std::vector<uint8_t>{255}));

    auto out_s = make_empty_tensor(ZUN_NN_INT8, {1});
    auto s1 = make_tensor<int8_t>(ZUN_NN_INT8, {1}, {-1});
    auto s2 = make_tensor<int8_t>(ZUN_NN_INT8, {1}, {1});
    EXPECT_EQ(zun_nn_tensor_util::min_max({s1.get(), s2.get()}, *out_s, MAX), ZUN_NN_SUCCESS);
    EXPECT_EQ(read_values<int8_t>(*out_s), (std::vector<int8_t>{1}));

    auto out_l = make_empty_tensor(ZUN_NN_INT64, {2});
    auto l1 = make_tensor<int64_t>(ZUN_NN_INT64, {2}, {INT64_MIN, 5});
    // Cut to 32 bits, INT64_MAX becomes -1 and would wrongly beat 5 as the minimum.
    auto l2 = make_tensor<int64_t>(ZUN_NN_INT64, {2}, {0, INT64_MAX});
    EXPECT_EQ(zun_nn_tensor_util::min_max({l1.get(), l2.get()}, *out_l, MIN), ZUN_NN_SUCCESS);
    EXPECT_EQ(read_values<int64_t>(*out_l), (std::vector<int64_t>{INT64_MIN, 5}));

    auto out_d = make_empty_tensor(ZUN_NN_DOUBLE, {1});
    // Beyond the float range, so a detour through float would return an infinity.
    auto d1 = make_tensor<double>(ZUN_NN_DOUBLE, {1}, {1e300});
    auto d2 = make_tensor<double>(ZUN_NN_DOUBLE, {1}, {-1e300});
    EXPECT_EQ(zun_nn_tensor_util::min_max({d1.get(), d2.get()}, *out_d, MIN), ZUN_NN_SUCCESS);
    EXPECT_EQ(read_values<double>(*out_d), (std::vector<double>{-1e300}));
}

TEST(TensorUtilMinMax, RefusedArguments) {
    auto a = make_tensor<float>(ZUN_NN_FLOAT32, {2}, {1, 2});
    auto i = make_tensor<int32_t>(ZUN_NN_INT32, {2}, {1, 2});
    auto out = make_empty_tensor(ZUN_NN_FLOAT32, {2});

    // Both inputs are valid, so the operation, neither MIN nor MAX, is the only ground for
    // refusal.
    EXPECT_EQ(zun_nn_tensor_util::min_max({a.get(), a.get()}, *out, RELU), ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_EQ(out->storage().data, nullptr);
    EXPECT_EQ(zun_nn_tensor_util::min_max({}, *out, MAX), ZUN_NN_ERR_INVALID);
    // A null is refused after a valid input as well as in first place.
    EXPECT_EQ(zun_nn_tensor_util::min_max({a.get(), nullptr}, *out, MAX), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(zun_nn_tensor_util::min_max({nullptr}, *out, MAX), ZUN_NN_ERR_INVALID);

    int status = -1;
    std::string log = logged([&] { status = zun_nn_tensor_util::min_max({a.get(), i.get()}, *out, MAX); });
    EXPECT_EQ(status, ZUN_NN_ERR_INVALID);
    EXPECT_EQ(log, "ERROR: min_max : Data type mismatch between input tensors!\n");

    auto int_out = make_empty_tensor(ZUN_NN_INT32, {2});
    log = logged([&] { status = zun_nn_tensor_util::min_max({a.get()}, *int_out, MAX); });
    EXPECT_EQ(status, ZUN_NN_ERR_INVALID);
    EXPECT_EQ(log, "ERROR: min_max : Output tensor does not match input data type!\n");
    // None of the refusals above that were given out allocated it.
    EXPECT_EQ(out->storage().data, nullptr);

    auto h = make_tensor(ZUN_NN_FLOAT16, {2});
    auto h_out = make_empty_tensor(ZUN_NN_FLOAT16, {2});
    log = logged([&] { status = zun_nn_tensor_util::min_max({h.get()}, *h_out, MIN); });
    EXPECT_EQ(status, ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_EQ(log, "ERROR: min_max : Data type not supported!\n");
    // FLOAT16 passes the type agreement checks and is refused only once the output has storage.
    EXPECT_NE(h_out->storage().data, nullptr);
}

TEST(TensorUtilMinMax, InputsThatDoNotMapOntoTheOutput) {
    auto out = make_empty_tensor(ZUN_NN_FLOAT32, {2, 3});
    auto a = make_tensor<float>(ZUN_NN_FLOAT32, {2, 3}, {1, 2, 3, 4, 5, 6});
    auto deeper = make_tensor(ZUN_NN_FLOAT32, {1, 2, 3});
    EXPECT_EQ(zun_nn_tensor_util::min_max({a.get(), deeper.get()}, *out, MAX), ZUN_NN_ERR_INVALID);
    // Rank 3 does not fit onto rank 2 even though the extra leading dimension is 1. The output has
    // storage by then but holds only zeros.
    EXPECT_EQ(read_values<float>(*out), std::vector<float>(6, 0.0f));

    // A last dimension of 2 against 3: the third position is outside it;
    // the two before it are written.
    auto narrow = make_tensor<float>(ZUN_NN_FLOAT32, {2}, {9, 9});
    EXPECT_EQ(zun_nn_tensor_util::min_max({a.get(), narrow.get()}, *out, MAX), ZUN_NN_ERR_INVALID);
    // The first two positions become max(1, 9) and max(2, 9); the error at the third stops the
    // rest, so a failed call can leave a partly written output.
    EXPECT_EQ(read_values<float>(*out), (std::vector<float>{9, 9, 0, 0, 0, 0}));

    // A larger dimension is read in its leading positions only.
    auto wide = make_tensor<float>(ZUN_NN_FLOAT32, {4}, {0, 10, 0, 10});
    EXPECT_EQ(zun_nn_tensor_util::min_max({a.get(), wide.get()}, *out, MAX), ZUN_NN_SUCCESS);
    // Only {0, 10, 0} of the wide input is used, for both rows; its fourth value is ignored
    // without an error.
    EXPECT_EQ(read_values<float>(*out), (std::vector<float>{1, 10, 3, 4, 10, 6}));
}

TEST(TensorUtilMinMax, EmptyOutputReadsNothing) {
    auto a = make_tensor(ZUN_NN_INT16, {0, 3});
    auto b = make_empty_tensor(ZUN_NN_INT16, {3});  // no data: never read
    auto out = make_empty_tensor(ZUN_NN_INT16, {0, 3});
    // With 0 x 3 = 0 output positions no input element is looked up, so b's lack of storage does
    // not matter.
    EXPECT_EQ(zun_nn_tensor_util::min_max({a.get(), b.get()}, *out, MIN), ZUN_NN_SUCCESS);
}

TEST(TensorUtilMinMax, StorageSizeNotMatchingTheShapeIsReported) {
    auto a = make_tensor<int32_t>(ZUN_NN_INT32, {2}, {1, 2});
    // One int32_t where the shape calls for two, 8 bytes.
    a->storage().byte_size = 4;
    auto out = make_empty_tensor(ZUN_NN_INT32, {2});
    EXPECT_EQ(zun_nn_tensor_util::min_max({a.get()}, *out, MIN), ZUN_NN_ERR_SIZE);
}
