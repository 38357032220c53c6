/*
 * Exercises arg_min_max and reduce_sum of zun_nn_tensor_util on small tensors whose results can be
 * worked out by hand. A test builds an input, prepares an output that is empty, owned or
 * borrowing, makes the call, then compares the status and what the output holds. Refusals also
 * check how far the output had been changed, because the two functions set it up in different
 * steps. Log text is caught from stdout by logged(). The last part adds up its own expected sums,
 * to pin the order in which float terms are taken.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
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

// The return value is the captured text alone, so callers pass a lambda that stores the status in
// a variable captured by reference. They preset that variable to -1, so that a status left
// unassigned cannot pass for a real one.
template <typename F>
std::string logged(F f) {
    ::testing::internal::CaptureStdout();
    // Must run between the two capture calls. Text printed outside them is not returned, and
    // GoogleTest allows one stdout capture at a time, so f must not start another.
    f();
    return ::testing::internal::GetCapturedStdout();
}

// Every ordered comparison with NaN is false, so a search that replaces its best on "greater" or
// "less" neither picks a NaN up later nor drops one it started with.
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// [[1, 3, 3], [2, 0, 2]]
zun_test::tensor_ptr sample() { return make_tensor<float>(ZUN_NN_FLOAT32, {2, 3}, {1, 3, 3, 2, 0, 2}); }

}  // namespace

// ---- arg min/max ----

struct arg_case {
    // PrintTo writes this text when GoogleTest reports the parameter.
    const char* what;
    zun_nn_op_type op;
    int32_t axis;
    // Decides ties. In the sample row {1, 3, 3} the maximum 3 sits at 1 and 2: false gives 1, true
    // gives 2.
    bool select_last;
    // One index for each of the two sample rows, counted along the reduced axis and not into the
    // whole tensor.
    std::vector<int32_t> expected;
};

class ArgMinMax : public ::testing::TestWithParam<arg_case> {};
// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of arg_case. Without it a failing row would be shown as raw bytes.
void PrintTo(const arg_case& c, std::ostream* os) { *os << c.what; }

TEST_P(ArgMinMax, PicksTheIndexAlongTheAxis) {
    const arg_case& c = GetParam();
    auto in = sample();
    auto out = make_empty_tensor(ZUN_NN_INT32, {2, 1});
    // The fifth argument keeps the reduced axis with extent 1, which is why the output is declared
    // {2, 1}.
    EXPECT_EQ(zun_nn_tensor_util::arg_min_max(*in, *out, c.op, c.axis, true, c.select_last), ZUN_NN_SUCCESS);
    EXPECT_EQ(read_values<int32_t>(*out), c.expected);
}

// The second sample row {2, 0, 2} has its maximum at 0 and 2, so the first and last choices differ
// there too. Both minima are unique (1 at index 0, 0 at index 1), so select_last makes no
// difference to them. On a rank 2 input axis -1 means axis 1 and must repeat the results of axis
// 1.
INSTANTIATE_TEST_SUITE_P(Cases, ArgMinMax,
                         ::testing::Values(arg_case{"max_first", ARGMAX, 1, false, {1, 0}},
                                           arg_case{"max_last", ARGMAX, 1, true, {2, 2}},
                                           arg_case{"min_first", ARGMIN, 1, false, {0, 1}},
                                           arg_case{"min_last", ARGMIN, 1, true, {0, 1}},
                                           arg_case{"max_axis_minus_1", ARGMAX, -1, false, {1, 0}},
                                           arg_case{"max_last_axis_minus_1", ARGMAX, -1, true, {2, 2}}),
                         zun_test_row_name());

// Reducing axis 0 compares down the columns (1, 2), (3, 0) and (3, 2), whose maxima lie in rows 1,
// 0 and 0. An implementation that always walked neighbouring elements would fail here.
TEST(TensorUtilArgMinMax, AxisZeroWalksColumns) {
    auto in = sample();
    auto out = make_empty_tensor(ZUN_NN_INT64, {1, 3});
    EXPECT_EQ(zun_nn_tensor_util::arg_min_max(*in, *out, ARGMAX, 0, true, false), ZUN_NN_SUCCESS);
    EXPECT_EQ(read_values<int64_t>(*out), (std::vector<int64_t>{1, 0, 0}));
}

TEST(TensorUtilArgMinMax, AxisOutsideTheRankIsRefused) {
    // For rank 2 the accepted axes run from -2 to 1, so these are the nearest values outside on
    // either side.
    for (int32_t axis : {2, -3}) {
        auto in = sample();
        auto out = make_empty_tensor(ZUN_NN_INT32, {2, 1});
        int status = -1;
        const std::string log =
            logged([&] { status = zun_nn_tensor_util::arg_min_max(*in, *out, ARGMAX, axis, true, false); });
        // The status was preset to -1, so this also shows that the lambda ran and assigned it.
        EXPECT_EQ(status, ZUN_NN_ERR_INVALID);
        EXPECT_EQ(log, "ERROR: rectify_axis : invalid axis (" + std::to_string(axis) + ")!\n");
        // The axis is checked before the output gets storage, so a refusal at this point leaves it
        // without a block.
        EXPECT_EQ(out->storage().data, nullptr);
    }
}

TEST(TensorUtilArgMinMax, WithoutKeepdimsTheAxisIsRemoved) {
    auto in = sample();
    auto out = make_empty_tensor(ZUN_NN_INT32, {2});
    EXPECT_EQ(zun_nn_tensor_util::arg_min_max(*in, *out, ARGMAX, 1, false, false), ZUN_NN_SUCCESS);
    EXPECT_EQ(read_values<int32_t>(*out), (std::vector<int32_t>{1, 0}));

    // {2, 1} holds as many elements as {2}, yet it is refused when keepdims is false: the shape
    // itself has to match, not just the element count.
    auto kept = make_empty_tensor(ZUN_NN_INT32, {2, 1});
    int status = -1;
    const std::string log =
        logged([&] { status = zun_nn_tensor_util::arg_min_max(*in, *kept, ARGMAX, 1, false, false); });
    EXPECT_EQ(status, ZUN_NN_ERR_INVALID);
    EXPECT_EQ(log, "ERROR: arg_min_max : invalid output shape!\n");
    // The shape check also comes before allocation, so nothing was given to the output.
    EXPECT_EQ(kept->storage().data, nullptr);
}

// Removing the one axis of a rank 1 input leaves the empty shape {}, which still holds one
// element, as an empty product of extents is 1.
TEST(TensorUtilArgMinMax, RankOneInputGivesOneIndexInAScalar) {
    auto in = make_tensor<int16_t>(ZUN_NN_INT16, {4}, {5, -2, 9, 9});
    auto out = make_empty_tensor(ZUN_NN_INT64, {});
    EXPECT_EQ(zun_nn_tensor_util::arg_min_max(*in, *out, ARGMAX, 0, false, false), ZUN_NN_SUCCESS);
    // The maximum 9 occurs at 2 and 3, and with select_last false the lower index is reported.
    EXPECT_EQ(read_values<int64_t>(*out), (std::vector<int64_t>{2}));
    // Axis -1 is axis 0 here. The output already has storage from the call above, and its old
    // value 2 must be replaced by 1, the index of -2.
    EXPECT_EQ(zun_nn_tensor_util::arg_min_max(*in, *out, ARGMIN, -1, false, false), ZUN_NN_SUCCESS);
    EXPECT_EQ(read_values<int64_t>(*out), (std::vector<int64_t>{1}));
}

// The caller picks the index type through the output tensor: INT32 and INT64 are written, and
// INT16 is refused although the indices 0 and 1 would fit in it.
TEST(TensorUtilArgMinMax, IndexWidthFollowsTheOutputType) {
    auto in = sample();
    auto wide = make_empty_tensor(ZUN_NN_INT64, {2, 1});
    EXPECT_EQ(zun_nn_tensor_util::arg_min_max(*in, *wide, ARGMIN, 1, true, false), ZUN_NN_SUCCESS);
    // Two indices of 8 bytes each.
    EXPECT_EQ(wide->storage().byte_size, 16u);
    EXPECT_EQ(read_values<int64_t>(*wide), (std::vector<int64_t>{0, 1}));

    auto narrow = make_empty_tensor(ZUN_NN_INT16, {2, 1});
    int status = -1;
    const std::string log =
        logged([&] { status = zun_nn_tensor_util::arg_min_max(*in, *narrow, ARGMIN, 1, true, false); });
    EXPECT_EQ(status, ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_EQ(log, "ERROR: arg_min_max_helper : output data type must be int32 or int64!\n");
    // Unlike the axis and shape refusals, this one comes after allocation, so the output keeps a
    // block although the call failed.
    EXPECT_NE(narrow->storage().data, nullptr);
}

// The input type and the operation are refused with the same status, so the log text is what tells
// the two causes apart.
TEST(TensorUtilArgMinMax, UnsupportedInputTypesAndOps) {
    // The loop sends each of these types through an otherwise valid call, so the type alone can
    // cause the refusal.
    for (zun_nn_data_type type : {ZUN_NN_FLOAT16, ZUN_NN_UINT4, ZUN_NN_INT4}) {
        auto in = make_tensor(type, {2, 3});
        auto out = make_empty_tensor(ZUN_NN_INT32, {2, 1});
        int status = -1;
        const std::string log =
            logged([&] { status = zun_nn_tensor_util::arg_min_max(*in, *out, ARGMAX, 1, true, false); });
        EXPECT_EQ(status, ZUN_NN_ERR_UNSUPPORTED) << type;
        EXPECT_EQ(log, "ERROR: arg_min_max : input data type not supported!\n");
    }
    auto in = sample();
    auto out = make_empty_tensor(ZUN_NN_INT32, {2, 1});
    int status = -1;
    const std::string log = logged([&] { status = zun_nn_tensor_util::arg_min_max(*in, *out, RELU, 1, true, false); });
    EXPECT_EQ(status, ZUN_NN_ERR_UNSUPPORTED);
    // The message gives the operation as a number, so changing the enum value of RELU means
    // changing this text.
    EXPECT_EQ(log, "ERROR: arg_min_max : unsupported op (15)!\n");
    // An unknown operation is turned down before the output receives storage.
    EXPECT_EQ(out->storage().data, nullptr);
}

// The search starts from the first element scanned and replaces it only on a successful
// comparison. For ARGMAX, row {NaN, 1, 2} stays at its start 0, row {1, NaN, 2} passes over the
// NaN and ends at 2, and row {1, 2, NaN} ends at 1.
TEST(TensorUtilArgMinMax, NaNNeverReplacesTheBest) {
    auto in = make_tensor<float>(ZUN_NN_FLOAT32, {3, 3}, {kNaN, 1, 2, 1, kNaN, 2, 1, 2, kNaN});
    auto out = make_empty_tensor(ZUN_NN_INT32, {3});
    EXPECT_EQ(zun_nn_tensor_util::arg_min_max(*in, *out, ARGMAX, 1, false, false), ZUN_NN_SUCCESS);
    EXPECT_EQ(read_values<int32_t>(*out), (std::vector<int32_t>{0, 2, 1}));
    // For ARGMIN the first row again stays on its leading NaN, while the other two start at their
    // minimum 1, so all three give 0.
    EXPECT_EQ(zun_nn_tensor_util::arg_min_max(*in, *out, ARGMIN, 1, false, false), ZUN_NN_SUCCESS);
    EXPECT_EQ(read_values<int32_t>(*out), (std::vector<int32_t>{0, 0, 0}));
    // Scanning from the end, the NaN at the last position is the start.
    EXPECT_EQ(zun_nn_tensor_util::arg_min_max(*in, *out, ARGMAX, 1, false, true), ZUN_NN_SUCCESS);
    EXPECT_EQ(read_values<int32_t>(*out), (std::vector<int32_t>{2, 2, 2}));
}

// Index 0 wins for the unsigned tensor and index 1 for the signed one. If both types shared one
// comparison, one of the two checks would fail.
TEST(TensorUtilArgMinMax, ComparisonFollowsSignedness) {
    // The same bytes: 255 and 1 unsigned, -1 and 1 signed.
    auto u = make_tensor<uint8_t>(ZUN_NN_UINT8, {2}, {255, 1});
    auto s = make_tensor<int8_t>(ZUN_NN_INT8, {2}, {-1, 1});
    auto out = make_empty_tensor(ZUN_NN_INT32, {1});
    EXPECT_EQ(zun_nn_tensor_util::arg_min_max(*u, *out, ARGMAX, 0, true, false), ZUN_NN_SUCCESS);
    EXPECT_EQ(read_values<int32_t>(*out), (std::vector<int32_t>{0}));
    EXPECT_EQ(zun_nn_tensor_util::arg_min_max(*s, *out, ARGMAX, 0, true, false), ZUN_NN_SUCCESS);
    EXPECT_EQ(read_values<int32_t>(*out), (std::vector<int32_t>{1}));
}

// With extent 0 along the axis there is nothing to compare, but the output still has two positions
// to fill. The call succeeds and gives 0 for them, so a caller cannot take an index of 0 as proof
// that an element exists.
TEST(TensorUtilArgMinMax, EmptyAxisGivesZero) {
    auto in = make_tensor(ZUN_NN_FLOAT32, {2, 0});
    // Starting from 7 shows that the zeros are written by the call and are not just the contents
    // of a new block.
    auto out = make_tensor<int32_t>(ZUN_NN_INT32, {2, 1}, {7, 7});
    EXPECT_EQ(zun_nn_tensor_util::arg_min_max(*in, *out, ARGMAX, 1, true, false), ZUN_NN_SUCCESS);
    EXPECT_EQ(read_values<int32_t>(*out), (std::vector<int32_t>{0, 0}));
}

TEST(TensorUtilArgMinMax, OwnedOutputIsWrittenInPlace) {
    auto in = sample();
    auto out = make_tensor<int32_t>(ZUN_NN_INT32, {2, 1}, {7, 7});
    // Remembered to show that an owned block of the right size is reused, not replaced. Pointers
    // held by the caller therefore stay valid across the call.
    const uint8_t* block = out->storage().data;
    EXPECT_EQ(zun_nn_tensor_util::arg_min_max(*in, *out, ARGMAX, 1, true, false), ZUN_NN_SUCCESS);
    EXPECT_EQ(out->storage().data, block);
    EXPECT_EQ(read_values<int32_t>(*out), (std::vector<int32_t>{1, 0}));
}

// The output is allocated before the input's data is looked at. After this refusal it holds a
// zero-filled block, so the status has to be checked before the indices are used.
TEST(TensorUtilArgMinMax, InputWithoutDataIsRefusedAfterStorage) {
    auto in = make_empty_tensor(ZUN_NN_FLOAT32, {2, 3});
    auto out = make_empty_tensor(ZUN_NN_INT32, {2, 1});
    EXPECT_EQ(zun_nn_tensor_util::arg_min_max(*in, *out, ARGMAX, 1, true, false), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(read_values<int32_t>(*out), (std::vector<int32_t>{0, 0}));
}

// arg_min_max does not choose an index type for the caller: an output without one is refused.
// reduce_sum differs, as it sets the output type itself.
TEST(TensorUtilArgMinMax, OutputWithoutDataTypeFailsAtAllocation) {
    auto in = sample();
    auto out = make_empty_tensor(ZUN_NN_DATA_TYPE_NOT_SET, {2, 1});
    EXPECT_EQ(zun_nn_tensor_util::arg_min_max(*in, *out, ARGMAX, 1, true, false), ZUN_NN_ERR_INVALID);
}

TEST(TensorUtilArgMinMax, OwnedOutputOfTheWrongSizeFailsAtBinding) {
    auto in = sample();
    auto out = make_tensor(ZUN_NN_INT32, {2, 1});
    // The shape calls for two INT32 values, 8 bytes, while the storage now claims 4. The mismatch
    // must be reported, not written past.
    out->storage().byte_size = 4;
    EXPECT_EQ(zun_nn_tensor_util::arg_min_max(*in, *out, ARGMAX, 1, true, false), ZUN_NN_ERR_SIZE);
}

// The values sit at the edges of each type, so that comparing them through the wrong signedness
// would pick another index. The single output is allocated by the first call and rewritten by the
// later ones.
TEST(TensorUtilArgMinMax, EveryElementTypeIsCompared) {
    auto out = make_empty_tensor(ZUN_NN_INT32, {1});
    auto d = make_tensor<double>(ZUN_NN_DOUBLE, {3}, {0.5, -1e300, 1e300});
    EXPECT_EQ(zun_nn_tensor_util::arg_min_max(*d, *out, ARGMIN, 0, true, false), ZUN_NN_SUCCESS);
    EXPECT_EQ(read_values<int32_t>(*out), (std::vector<int32_t>{1}));
    // Read as signed, UINT64_MAX would be -1 and index 2 would win.
    auto u64 = make_tensor<uint64_t>(ZUN_NN_UINT64, {3}, {1, UINT64_MAX, 2});
    EXPECT_EQ(zun_nn_tensor_util::arg_min_max(*u64, *out, ARGMAX, 0, true, false), ZUN_NN_SUCCESS);
    EXPECT_EQ(read_values<int32_t>(*out), (std::vector<int32_t>{1}));
    // Read as unsigned, INT64_MIN would be the largest of the three and index 0 would win.
    auto i64 = make_tensor<int64_t>(ZUN_NN_INT64, {3}, {1, INT64_MIN, 2});
    EXPECT_EQ(zun_nn_tensor_util::arg_min_max(*i64, *out, ARGMIN, 0, true, false), ZUN_NN_SUCCESS);
    EXPECT_EQ(read_values<int32_t>(*out), (std::vector<int32_t>{1}));
    // 0x80000000 is the lowest value when read as int32, which would make index 2 the maximum.
    auto u32 = make_tensor<uint32_t>(ZUN_NN_UINT32, {3}, {1, 0x80000000u, 2});
    EXPECT_EQ(zun_nn_tensor_util::arg_min_max(*u32, *out, ARGMAX, 0, true, false), ZUN_NN_SUCCESS);
    EXPECT_EQ(read_values<int32_t>(*out), (std::vector<int32_t>{1}));
    auto u16 = make_tensor<uint16_t>(ZUN_NN_UINT16, {3}, {1, 2, 0xFFFF});
    EXPECT_EQ(zun_nn_tensor_util::arg_min_max(*u16, *out, ARGMAX, 0, true, false), ZUN_NN_SUCCESS);
    EXPECT_EQ(read_values<int32_t>(*out), (std::vector<int32_t>{2}));
    // Two negative values make the search go on to the lowest one and not stop at the first below
    // zero.
    auto i32 = make_tensor<int32_t>(ZUN_NN_INT32, {3}, {1, -2, INT32_MIN});
    EXPECT_EQ(zun_nn_tensor_util::arg_min_max(*i32, *out, ARGMIN, 0, true, false), ZUN_NN_SUCCESS);
    EXPECT_EQ(read_values<int32_t>(*out), (std::vector<int32_t>{2}));
}

TEST(TensorUtilArgMinMax, ReadsByLogicalPositionWhateverTheLayout) {
    // [[1, 3, 3], [2, 0, 2]] stored column-major.
    auto in = make_tensor<float>(ZUN_NN_FLOAT32, {2, 3}, {1, 2, 3, 0, 3, 2});
    // Only relabels the block; no bytes move. The order lists dimensions from outermost to
    // innermost, so {1, 0} stores whole columns one after another. Read as row-major, the block
    // would look like {1, 2, 3} and {0, 3, 2} and give 0 and 0 instead of 0 and 1.
    in->storage().layout.order = {1, 0};
    auto out = make_empty_tensor(ZUN_NN_INT32, {2, 1});
    EXPECT_EQ(zun_nn_tensor_util::arg_min_max(*in, *out, ARGMIN, 1, true, false), ZUN_NN_SUCCESS);
    EXPECT_EQ(read_values<int32_t>(*out), (std::vector<int32_t>{0, 1}));
}

// ---- reduce sum ----

// [[1, 2, 3], [4, 5, 6]]
zun_test::tensor_ptr int8_sample(const zun_nn_quant& q = zun_nn_quant(ZUN_NN_QUANT_TF8, 1.0f, 0, true, false)) {
    // Scale 1 and offset 0 make a stored integer equal to the real value it stands for, so
    // expected sums can be read straight off the table.
    return make_tensor<int8_t>(ZUN_NN_INT8, {2, 3}, {1, 2, 3, 4, 5, 6}, q);
}

struct sum_case {
    const char* what;
    // May be empty or name an axis twice; the rows below cover both.
    std::vector<int32_t> axes;
    // Summed axes stay in the shape with extent 1, as reduce_sum has no option to remove them.
    zun_nn_tensor_shape shape;
    std::vector<int32_t> expected;
};

class ReduceSum : public ::testing::TestWithParam<sum_case> {};
void PrintTo(const sum_case& c, std::ostream* os) { *os << c.what; }

TEST_P(ReduceSum, SumsInt8IntoInt32) {
    const sum_case& c = GetParam();
    auto in = int8_sample();
    // Without a type and with an empty shape, the output shows that reduce_sum sets shape, type
    // and storage by itself.
    auto out = make_empty_tensor(ZUN_NN_DATA_TYPE_NOT_SET, {});
    EXPECT_EQ(zun_nn_tensor_util::reduce_sum(*in, *out, c.axes), ZUN_NN_SUCCESS);
    EXPECT_EQ(out->shape(), c.shape);
    EXPECT_EQ(out->get_data_type(), ZUN_NN_INT32);
    EXPECT_EQ(read_values<int32_t>(*out), c.expected);
}

// Row sums are 1 + 2 + 3 = 6 and 4 + 5 + 6 = 15; column sums are 5, 7 and 9. Naming axis 1 twice
// must not count terms twice, so "repeated" equals "axis_1". With no axes each element is its own
// sum, which leaves a copy widened to INT32.
INSTANTIATE_TEST_SUITE_P(Cases, ReduceSum,
                         ::testing::Values(sum_case{"axis_1", {1}, {2, 1}, {6, 15}},
                                           sum_case{"axis_0", {0}, {1, 3}, {5, 7, 9}},
                                           sum_case{"both", {0, 1}, {1, 1}, {21}},
                                           sum_case{"repeated", {1, 1}, {2, 1}, {6, 15}},
                                           sum_case{"none", {}, {2, 3}, {1, 2, 3, 4, 5, 6}}),
                         zun_test_row_name());

// Axes are applied to the output shape one after another. Axis 0 has already turned {2, 3} into
// {1, 3} when 2 is refused, so the output is left with a changed shape but its former type and no
// storage.
TEST(TensorUtilReduceSum, AxisOutsideTheRankKeepsTheShapeBuiltSoFar) {
    auto in = int8_sample();
    auto out = make_empty_tensor(ZUN_NN_FLOAT32, {});
    EXPECT_EQ(zun_nn_tensor_util::reduce_sum(*in, *out, {0, 2}), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(out->shape(), (zun_nn_tensor_shape{1, 3}));
    EXPECT_EQ(out->get_data_type(), ZUN_NN_FLOAT32);
    EXPECT_EQ(out->storage().data, nullptr);
}

// Negative axes do not count from the end here, unlike in arg_min_max, so callers must convert
// them first. The input's shape has already been copied to the output by the time -1 is refused.
TEST(TensorUtilReduceSum, NegativeAxisIsRefused) {
    auto in = int8_sample();
    auto out = make_empty_tensor(ZUN_NN_FLOAT32, {});
    EXPECT_EQ(zun_nn_tensor_util::reduce_sum(*in, *out, {-1}), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(out->shape(), (zun_nn_tensor_shape{2, 3}));
    EXPECT_EQ(out->storage().data, nullptr);
}

// INT32 input is summed in 32 bits, so 2147483647 + 1 comes out as -2147483648 and the status is
// still success. The caller has to know that its sums fit.
TEST(TensorUtilReduceSum, Int32SumsWrapAround) {
    auto in = make_tensor<int32_t>(ZUN_NN_INT32, {2}, {2147483647, 1});
    auto out = make_empty_tensor(ZUN_NN_FLOAT32, {});
    EXPECT_EQ(zun_nn_tensor_util::reduce_sum(*in, *out, {0}), ZUN_NN_SUCCESS);
    EXPECT_EQ(read_values<int32_t>(*out), (std::vector<int32_t>{std::numeric_limits<int32_t>::min()}));
}

// Sums by logical position whatever the layout: [[1, 2, 3], [4, 5, 6]]
// stored column-major; the sums keep the input's order.
TEST(TensorUtilReduceSum, SumsByLogicalPositionWhateverTheLayout) {
    const sum_case rows[] = {
        {"axis_1", {1}, {2, 1}, {6, 15}},
        {"axis_0", {0}, {1, 3}, {5, 7, 9}},
        {"both", {0, 1}, {1, 1}, {21}},
    };
    for (const sum_case& c : rows) {
        // The columns (1, 4), (2, 5) and (3, 6) written one after another, so with the order set
        // below the logical tensor equals int8_sample().
        auto in = make_tensor<int8_t>(ZUN_NN_INT8, {2, 3}, {1, 4, 2, 5, 3, 6},
                                      zun_nn_quant(ZUN_NN_QUANT_TF8, 1.0f, 0, true, false));
        in->storage().layout.order = {1, 0};
        auto out = make_empty_tensor(ZUN_NN_DATA_TYPE_NOT_SET, {});
        // Stops the test on failure, since the output could then not be read as sums.
        ASSERT_EQ(zun_nn_tensor_util::reduce_sum(*in, *out, c.axes), ZUN_NN_SUCCESS) << c.what;
        EXPECT_EQ(out->shape(), c.shape) << c.what;
        // The output takes over the input's dimension order. read_values returns logical order, so
        // the expected sums are the same as for row-major input.
        EXPECT_EQ(out->storage().layout.order, (std::vector<int32_t>{1, 0})) << c.what;
        EXPECT_EQ(read_values<int32_t>(*out), c.expected) << c.what;
    }
}

// A middle axis summed: 0 .. 11 in a [2, 3, 2] tensor.
TEST(TensorUtilReduceSum, MiddleAxisOfThreeDimensions) {
    // With shape {2, 3, 2} the value at (i, j, k) is i * 6 + j * 2 + k, which makes each sum easy
    // to trace.
    std::vector<int8_t> values(12);
    for (size_t i = 0; i < values.size(); ++i) {
        values[i] = static_cast<int8_t>(i);
    }
    auto in = make_tensor<int8_t>(ZUN_NN_INT8, {2, 3, 2}, values, zun_nn_quant(ZUN_NN_QUANT_TF8, 1.0f, 0, true, false));
    auto out = make_empty_tensor(ZUN_NN_DATA_TYPE_NOT_SET, {});
    ASSERT_EQ(zun_nn_tensor_util::reduce_sum(*in, *out, {1}), ZUN_NN_SUCCESS);
    EXPECT_EQ(out->shape(), (zun_nn_tensor_shape{2, 1, 2}));
    // The terms of one sum lie 2 apart: 0 + 2 + 4 = 6, 1 + 3 + 5 = 9, 6 + 8 + 10 = 24 and 7 + 9 +
    // 11 = 27.
    EXPECT_EQ(read_values<int32_t>(*out), (std::vector<int32_t>{6, 9, 24, 27}));
}

// Float sums take their terms in row-major order of the logical shape, not
// in storage order: [[1e8, 1], [-1e8, 1]] stored column-major sums to
// ((1e8 + 1) - 1e8) + 1 = 1 in float (storage order would give 2).
TEST(TensorUtilReduceSum, FloatTermsComeInLogicalOrder) {
    // Near 1e8 neighbouring float values are 8 apart, so adding 1 there changes nothing, while a 1
    // added after the large terms cancel is kept. That makes the result depend on the order of the
    // terms.
    auto in = make_tensor<float>(ZUN_NN_FLOAT32, {2, 2}, {1e8f, -1e8f, 1.0f, 1.0f});
    in->storage().layout.order = {1, 0};
    auto out = make_empty_tensor(ZUN_NN_DATA_TYPE_NOT_SET, {});
    ASSERT_EQ(zun_nn_tensor_util::reduce_sum(*in, *out, {0, 1}), ZUN_NN_SUCCESS);
    EXPECT_EQ(read_values<float>(*out), (std::vector<float>{1.0f}));
}

// Axis 4 is valid for five dimensions, so the rank alone causes the refusal. It is checked first,
// and unlike after a refused axis the output keeps even its shape.
TEST(TensorUtilReduceSum, RankFiveIsRefusedBeforeTheOutputIsTouched) {
    auto in = make_tensor(ZUN_NN_FLOAT32, {1, 1, 1, 1, 2});
    auto out = make_empty_tensor(ZUN_NN_INT8, {7});
    EXPECT_EQ(zun_nn_tensor_util::reduce_sum(*in, *out, {4}), ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_EQ(out->shape(), (zun_nn_tensor_shape{7}));
    EXPECT_EQ(out->get_data_type(), ZUN_NN_INT8);
}

TEST(TensorUtilReduceSum, BorrowingOutputGetsFreshZeroFilledStorage) {
    auto in = int8_sample();
    // A shallow clone: the input's bytes, not owned.
    auto out = make_empty_tensor(ZUN_NN_INT8, {2, 3});
    // Both tensors now point at the same bytes. Zeroing or writing sums through this pointer would
    // destroy the input before it had been read.
    out->storage() = in->storage();
    // Leaves the input as the one owner of the block and marks the output as borrowing, which is
    // what makes reduce_sum allocate instead of reusing the block.
    out->data_ownership() = false;
    EXPECT_EQ(zun_nn_tensor_util::reduce_sum(*in, *out, {1}), ZUN_NN_SUCCESS);
    EXPECT_NE(out->storage().data, in->storage().data);
    EXPECT_EQ(read_values<int32_t>(*out), (std::vector<int32_t>{6, 15}));
    EXPECT_EQ(read_values<int8_t>(*in), (std::vector<int8_t>{1, 2, 3, 4, 5, 6}));
}

// The sums are added onto whatever the block holds, so it has to be cleared first. Left alone, 100
// and -100 would turn the results into 106 and -85.
TEST(TensorUtilReduceSum, OwnedOutputIsZeroedBeforeTheSums) {
    auto in = int8_sample();
    auto out = make_tensor<int32_t>(ZUN_NN_INT32, {2, 1}, {100, -100});
    const uint8_t* block = out->storage().data;
    EXPECT_EQ(zun_nn_tensor_util::reduce_sum(*in, *out, {1}), ZUN_NN_SUCCESS);
    EXPECT_EQ(out->storage().data, block);
    EXPECT_EQ(read_values<int32_t>(*out), (std::vector<int32_t>{6, 15}));
}

// The block has 20 bytes and the sums need 8. An owned block is not resized even when it is larger
// than needed; the mismatch is an error.
TEST(TensorUtilReduceSum, OwnedOutputOfAnotherSizeFailsAtBinding) {
    auto in = int8_sample();
    auto out = make_tensor(ZUN_NN_INT32, {5});
    EXPECT_EQ(zun_nn_tensor_util::reduce_sum(*in, *out, {1}), ZUN_NN_ERR_SIZE);
}

TEST(TensorUtilReduceSum, FloatKeepsFloatWithANoneRecord) {
    auto in = make_tensor<float>(ZUN_NN_FLOAT32, {2, 2}, {0.5f, 0.25f, -1.0f, 3.0f},
                                 zun_nn_quant(ZUN_NN_QUANT_TF8, 1.0f, 0, true, false));
    // Starts with a type and a record that both have to be replaced, so leftovers would show.
    auto out = make_empty_tensor(ZUN_NN_INT8, {}, zun_nn_quant(ZUN_NN_QUANT_TF8, 2.0f, 1, true, false));
    EXPECT_EQ(zun_nn_tensor_util::reduce_sum(*in, *out, {0}), ZUN_NN_SUCCESS);
    EXPECT_EQ(out->get_data_type(), ZUN_NN_FLOAT32);
    EXPECT_EQ(out->quantization().type, ZUN_NN_QUANT_NONE);
    // 0.5 - 1 and 0.25 + 3 are exact in binary, so comparing floats for equality is sound here.
    EXPECT_EQ(read_values<float>(*out), (std::vector<float>{-0.5f, 3.25f}));
}

// Sums leave the 16-bit type but keep the scale and offset of their terms, so the record becomes
// TF32 with scale 0.5 and offset -3. The stored integers are added as they are: -1 + 2 + 30000 =
// 30001.
TEST(TensorUtilReduceSum, PerTensorRecordBecomesTf32OnTheSameGrid) {
    auto in = make_tensor<int16_t>(ZUN_NN_INT16, {3}, {-1, 2, 30000},
                                   zun_nn_quant(ZUN_NN_QUANT_TF16, 0.5f, -3, true, false));
    auto out = make_empty_tensor(ZUN_NN_FLOAT32, {});
    EXPECT_EQ(zun_nn_tensor_util::reduce_sum(*in, *out, {0}), ZUN_NN_SUCCESS);
    const zun_nn_quant& q = out->quantization();
    EXPECT_EQ(q.type, ZUN_NN_QUANT_TF32);
    EXPECT_TRUE(q.is_signed);
    EXPECT_FALSE(q.per_channel);
    EXPECT_EQ(q.axis, -1);
    EXPECT_EQ(q.encoding.scale, 0.5f);
    EXPECT_EQ(q.encoding.offset, -3);
    EXPECT_EQ(read_values<int32_t>(*out), (std::vector<int32_t>{30001}));
}

TEST(TensorUtilReduceSum, PerChannelRecordKeepsItsChannels) {
    zun_nn_quant q(ZUN_NN_QUANT_TF8, 1.0f, 0, true, false);
    q.per_channel = true;
    // The channels lie along axis 0 and the sum runs over axis 1, so the channel axis keeps its
    // extent of 3 and the three encodings still match it.
    q.axis = 0;
    const float scales[] = {0.5f, 0.25f, 2.0f};
    const int offsets[] = {1, -2, 0};
    for (int c = 0; c < 3; ++c) {
        // The encoding is taken from a temporary record, so the constructor derives it from scale
        // and offset.
        q.channel_encodings.push_back(zun_nn_quant(ZUN_NN_QUANT_TF8, scales[c], offsets[c], true, false).encoding);
    }
    auto in = make_tensor<int8_t>(ZUN_NN_INT8, {3, 2}, {1, 2, 3, 4, 5, 6}, q);
    auto out = make_empty_tensor(ZUN_NN_FLOAT32, {});
    EXPECT_EQ(zun_nn_tensor_util::reduce_sum(*in, *out, {1}), ZUN_NN_SUCCESS);
    const zun_nn_quant& r = out->quantization();
    EXPECT_TRUE(r.per_channel);
    EXPECT_EQ(r.axis, 0);
    ASSERT_EQ(r.channel_encodings.size(), 3u);
    // Scale and offset carry over per channel, while the limits widen from the 8-bit to the 32-bit
    // range. Limits left at the old range would not cover the sums.
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(r.channel_encodings[c].scale, scales[c]);
        EXPECT_EQ(r.channel_encodings[c].offset, offsets[c]);
        // TF32 signed limits.
        EXPECT_EQ(r.channel_encodings[c].qmin, std::numeric_limits<int32_t>::min());
        EXPECT_EQ(r.channel_encodings[c].qmax, std::numeric_limits<int32_t>::max());
    }
    EXPECT_EQ(read_values<int32_t>(*out), (std::vector<int32_t>{3, 7, 11}));
}

// INT4 values take a whole byte each here, not half of one, so they are built and summed like
// INT8: -8 + 7 - 1 + 3 = 1.
TEST(TensorUtilReduceSum, Int4InputSumsItsBytes) {
    auto in = make_tensor<int8_t>(ZUN_NN_INT4, {4}, {-8, 7, -1, 3});
    auto out = make_empty_tensor(ZUN_NN_FLOAT32, {});
    EXPECT_EQ(zun_nn_tensor_util::reduce_sum(*in, *out, {0}), ZUN_NN_SUCCESS);
    EXPECT_EQ(read_values<int32_t>(*out), (std::vector<int32_t>{1}));
}

// The input type is checked last, after the output has its shape, type, record and zero-filled
// storage. A failed call therefore leaves something that looks like a valid sum of 0, and only the
// status tells the difference.
TEST(TensorUtilReduceSum, UnsupportedInputStillLeavesAnInt32Output) {
    auto in = make_tensor<uint8_t>(ZUN_NN_UINT8, {2}, {1, 2});
    auto out = make_empty_tensor(ZUN_NN_FLOAT32, {});
    int status = -1;
    const std::string log = logged([&] { status = zun_nn_tensor_util::reduce_sum(*in, *out, {0}); });
    EXPECT_EQ(status, ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_EQ(log, "ERROR: reduce_sum : unsupported data type!\n");
    EXPECT_EQ(out->get_data_type(), ZUN_NN_INT32);
    EXPECT_EQ(out->quantization().type, ZUN_NN_QUANT_TF32);
    EXPECT_EQ(read_values<int32_t>(*out), (std::vector<int32_t>{0}));
}

// The shape, type and layout are set before the input's data is checked, and storage comes after
// it. That is why the output is fully described here but has no block.
TEST(TensorUtilReduceSum, InputWithoutDataIsRefusedAfterTheOutputIsDescribed) {
    auto in = make_empty_tensor(ZUN_NN_INT8, {2, 3});
    in->storage().layout.order = {1, 0};
    auto out = make_empty_tensor(ZUN_NN_FLOAT32, {});
    EXPECT_EQ(zun_nn_tensor_util::reduce_sum(*in, *out, {1}), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(out->shape(), (zun_nn_tensor_shape{2, 1}));
    EXPECT_EQ(out->get_data_type(), ZUN_NN_INT32);
    EXPECT_EQ(out->storage().layout.order, (std::vector<int32_t>{1, 0}));
    EXPECT_EQ(out->storage().data, nullptr);
}

// ---- reduce sum over stored orders ----
//
// Each row is summed by hand in the input's row-major order (the order the
// sums take their terms in, which fixes the bits of a float sum) from an input
// stored in the row's dimension order, in INT8 and FLOAT32.

namespace {

struct stored_sum_case {
    const char* name;
    zun_nn_tensor_shape shape;
    std::vector<int32_t> order;  // empty: row-major
    std::vector<int32_t> axes;
};

// An empty shape gives 1, the element count of a scalar, and an extent of 0 gives 0.
size_t elements_of(const zun_nn_tensor_shape& shape) {
    size_t n = 1;
    for (int32_t d : shape) {
        n *= static_cast<size_t>(d);
    }
    return n;
}

// Values of very different sizes, so that a float sum taken in another order
// loses other bits; INT8 values across the whole range.
float float_term(size_t i) { return (i % 3 == 0 ? 1.0e7f : 0.37f) * static_cast<float>(static_cast<int>(i % 7) - 3); }
// 37 and 256 share no factor, so 256 consecutive indices reach each INT8 value once. For example,
// 0 gives -128, 1 gives -91, and 7 gives 259 % 256 - 128 = -125.
int8_t int8_term(size_t i) { return static_cast<int8_t>(static_cast<int>(i * 37 % 256) - 128); }

// Builds the values in row-major order, stores them in the order of the row, and compares
// reduce_sum with a plain loop over the row-major values. T is the stored type and Tsum the type
// of the sums: INT8 is widened to INT32 while FLOAT32 stays as it is.
template <typename T, typename Tsum>
void expect_sums_by_hand(const stored_sum_case& c, zun_nn_data_type type, T (*term)(size_t)) {
    const size_t n = elements_of(c.shape);
    std::vector<T> values(n);
    for (size_t i = 0; i < n; ++i) {
        values[i] = term(i);
    }
    auto row_major = make_tensor<T>(type, c.shape, values);
    ASSERT_TRUE(row_major);
    // A placeholder: it is either replaced by the row-major tensor or filled by relayout.
    auto in = make_empty_tensor(type, {1});
    if (c.order.empty()) {
        in = std::move(row_major);
    } else {
        zun_nn_data_layout layout;
        layout.order = c.order;
        // relayout moves the bytes into the new order while the logical values stay the same, so
        // `values` remains the reference for both branches.
        ASSERT_EQ(zun_nn_tensor_util::relayout(*row_major, *in, layout), 0);
    }
    auto out = make_empty_tensor(ZUN_NN_DATA_TYPE_NOT_SET, {});
    ASSERT_EQ(zun_nn_tensor_util::reduce_sum(*in, *out, c.axes), ZUN_NN_SUCCESS) << c.name;

    zun_nn_tensor_shape sum_shape = c.shape;
    for (int32_t axis : c.axes) {
        sum_shape[static_cast<size_t>(axis)] = 1;
    }
    // Starts at zero like the storage reduce_sum fills, so that both sides do the same additions.
    std::vector<Tsum> expected(elements_of(sum_shape), Tsum(0));
    // Going up in i is the row-major order of the terms. Another loop order would round float sums
    // differently and break the exact comparison below.
    for (size_t i = 0; i < n; ++i) {
        // Position of i, then its sum's row-major index.
        size_t rest = i;
        std::vector<size_t> at(c.shape.size());
        // Peels off dimensions from the innermost outwards; the test-then-decrement form lets an
        // unsigned d stop at 0. For shape {3, 4, 5} and i = 37 it finds 2, then 3, then 1, and 1 *
        // 20 + 3 * 5 + 2 is 37 again.
        for (size_t d = c.shape.size(); d-- > 0;) {
            at[d] = rest % static_cast<size_t>(c.shape[d]);
            rest /= static_cast<size_t>(c.shape[d]);
        }
        size_t target = 0;
        for (size_t d = 0; d < c.shape.size(); ++d) {
            // A summed axis multiplies by 1 and adds 0, so all its positions land on the same
            // target. With {8, 3, 3, 5} summed over axes 1, 2 and 3, target is simply at[0].
            target = target * static_cast<size_t>(sum_shape[d]) + (sum_shape[d] == 1 ? 0 : at[d]);
        }
        // The cast back rounds to Tsum after each addition, so that a wider intermediate type
        // cannot hide a difference in order.
        expected[target] = static_cast<Tsum>(expected[target] + static_cast<Tsum>(values[i]));
    }
    EXPECT_EQ(out->shape(), sum_shape) << c.name;
    // Floats are compared exactly on purpose: a tolerance would also accept sums taken in storage
    // order.
    EXPECT_EQ(read_values<Tsum>(*out), expected) << c.name;
}

class StoredReduceSum : public ::testing::TestWithParam<stored_sum_case> {};
void PrintTo(const stored_sum_case& c, std::ostream* os) { *os << c.name; }

}  // namespace

TEST_P(StoredReduceSum, SumsTakeTheirTermsInRowMajorOrder) {
    // A failed ASSERT returns from the helper only, so the float check below still runs after an
    // INT8 failure.
    expect_sums_by_hand<int8_t, int32_t>(GetParam(), ZUN_NN_INT8, &int8_term);
    expect_sums_by_hand<float, float>(GetParam(), ZUN_NN_FLOAT32, &float_term);
}

// The rows vary where the summed axes lie in storage. {2, 3, 1, 0} puts dimension 0, of extent 8,
// innermost, so neighbouring elements belong to different sums; {0, 2, 3, 1} does the same for a
// summed middle axis. Other rows cover extents of 1, no axes at all, and runs of 300 terms.
INSTANTIATE_TEST_SUITE_P(
    Cases, StoredReduceSum,
    ::testing::Values(stored_sum_case{"weights_per_output_channel", {8, 3, 3, 5}, {}, {1, 2, 3}},
                      stored_sum_case{"weights_stored_hwio", {8, 3, 3, 5}, {2, 3, 1, 0}, {1, 2, 3}},
                      stored_sum_case{"outer_axis_only", {6, 4, 5}, {}, {0}},
                      stored_sum_case{"middle_axis_channels_innermost", {2, 6, 5, 3}, {0, 2, 3, 1}, {1}},
                      stored_sum_case{"every_axis", {3, 4, 5}, {1, 2, 0}, {0, 1, 2}},
                      stored_sum_case{"no_axis", {3, 4}, {1, 0}, {}},
                      stored_sum_case{"extent_one_dimensions", {1, 7, 1, 3}, {3, 1, 0, 2}, {1, 2}},
                      stored_sum_case{"long_runs", {2, 300}, {}, {1}}),
    zun_test_row_name());

TEST(TensorUtilReduceSum, FloatTermsAreAddedInRowMajorOrderWhateverTheStorage) {
    // Row-major: ((1e8 + 1) - 1e8) + 1 = 1 in float (1e8 + 1 rounds to 1e8);
    // in storage order (1e8, -1e8, 1, 1) the sum would be 2.
    auto row_major = make_tensor<float>(ZUN_NN_FLOAT32, {2, 2}, {1.0e8f, 1.0f, -1.0e8f, 1.0f});
    auto in = make_empty_tensor(ZUN_NN_FLOAT32, {1});
    zun_nn_data_layout transposed;
    transposed.order = {1, 0};
    // Here relayout writes the column-major block, whereas FloatTermsComeInLogicalOrder lays the
    // bytes out itself and only sets the order.
    ASSERT_EQ(zun_nn_tensor_util::relayout(*row_major, *in, transposed), 0);
    auto out = make_empty_tensor(ZUN_NN_DATA_TYPE_NOT_SET, {});
    ASSERT_EQ(zun_nn_tensor_util::reduce_sum(*in, *out, {0, 1}), ZUN_NN_SUCCESS);
    EXPECT_EQ(read_values<float>(*out), (std::vector<float>{1.0f}));
}

// Summing axis 0 turns {0, 3} into {1, 3}, so an input without elements still yields three sums,
// which have to be zero-filled as no term is ever added to them.
TEST(TensorUtilReduceSum, AnEmptyInputGivesZeroSums) {
    auto in = make_tensor(ZUN_NN_INT8, {0, 3});
    ASSERT_TRUE(in);
    auto out = make_empty_tensor(ZUN_NN_DATA_TYPE_NOT_SET, {});
    ASSERT_EQ(zun_nn_tensor_util::reduce_sum(*in, *out, {0}), ZUN_NN_SUCCESS);
    EXPECT_EQ(read_values<int32_t>(*out), (std::vector<int32_t>{0, 0, 0}));
}
