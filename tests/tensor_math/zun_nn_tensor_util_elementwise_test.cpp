/*
 * Checks elementwise tensor arithmetic, its scalar forms, the activations and prelu through small
 * tensors with hand-computed results. A typical test builds operands, runs one operation, and
 * compares the status, the values read back by position and, where it matters, the raw storage or
 * the printed log. Operations differ in whether they allocate a missing output: tensor add,
 * subtract, multiply and divide do, while pow and the activations need one that already has data.
 * Refusals are told apart by status: unsupported types or shapes, a size that does not fit, or an
 * operand that cannot be addressed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "ir/zun_nn_logging.h"
#include "tensor_math/zun_nn_tensor_util.h"
#include "tests/common/zun_test_tensors.h"

namespace {

using zun_test::make_empty_tensor;
using zun_test::make_scalar;
using zun_test::make_tensor;
using zun_test::read_values;
using zun_test::tensor_ptr;
using util = zun_nn_tensor_util;

constexpr float kInf = std::numeric_limits<float>::infinity();
// INT64 elements are handled as long throughout these tests, so these limits stand for the INT64
// limits only where long has 64 bits.
constexpr long kLongMin = std::numeric_limits<long>::min();
constexpr long kLongMax = std::numeric_limits<long>::max();

// Sets the log level to INFO for each test, so that the expected WARNING and ERROR lines are
// printed, and puts the previous level back afterwards so that other tests in the same program are
// not affected.
class ElementwiseTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_level_ = zun_nn_logging::level();
        zun_nn_logging::set_level(zun_nn_logging::LEVEL_INFO);
    }
    void TearDown() override { zun_nn_logging::set_level(saved_level_); }

    // Runs f and returns what it printed.
    template <typename F>
    std::string capture(F f) {
        ::testing::internal::CaptureStdout();
        // GoogleTest allows one stdout capture at a time, so f must not start another. Whatever f
        // prints becomes part of the returned text, which is why callers keep their assertions
        // outside f.
        f();
        return ::testing::internal::GetCapturedStdout();
    }

    unsigned saved_level_ = zun_nn_logging::LEVEL_ERROR;
};

using binary_fn = int (*)(const zun_nn_tensor&, const zun_nn_tensor&, zun_nn_tensor&);

// ---- integer arithmetic ----

struct int_case {
    const char* what;
    // The operations are overloaded for a tensor or a float on the right. The type of this member
    // picks the tensor form when a row names &util::add.
    binary_fn op;
    zun_nn_data_type type;
    // Operands and result are long for every row; run_int_case narrows the operands to the row's
    // element type and widens the result again, so a wrapped INT8 -128 is compared as -128.
    long a;
    long b;
    long expected;
};

// Builds [1] tensors of `type` holding a and b, runs op, returns out's value.
template <typename T>
int run_int_case(const int_case& c, long& result) {
    tensor_ptr a = make_tensor<T>(c.type, {1}, {static_cast<T>(c.a)});
    tensor_ptr b = make_tensor<T>(c.type, {1}, {static_cast<T>(c.b)});
    tensor_ptr out = make_tensor(c.type, {1});  // pow does not allocate
    int status = c.op(*a, *b, *out);
    std::vector<T> values = read_values<T>(*out);
    // If nothing can be read back, the result becomes -12345, a value no row expects, so the row
    // fails instead of indexing an empty vector.
    result = values.empty() ? -12345 : static_cast<long>(values[0]);
    return status;
}

TEST_F(ElementwiseTest, IntegerResultsWrapTruncateAndNeverTrap) {
    // Wrapping keeps the low bits: 100 x 3 = 300, and 300 - 256 = 44 in INT8. In plain C++ a
    // signed overflow, a division by zero and min / -1 are undefined, and integer division may
    // trap on the last two, so each needs a defined result here. Powers saturate instead of
    // wrapping: 10 ^ 30 lies above the INT64 maximum of about 9.22e18, and -10 ^ 19 lies below the
    // minimum.
    const int_case cases[] = {
        {"INT8 100 x 3 wraps to 44", &util::multiply, ZUN_NN_INT8, 100, 3, 44},
        {"INT8 -128 x -1 wraps to -128", &util::multiply, ZUN_NN_INT8, -128, -1, -128},
        {"INT4 held per byte: 3 x 5", &util::multiply, ZUN_NN_INT4, 3, 5, 15},
        {"INT16 256 x 256 wraps to 0", &util::multiply, ZUN_NN_INT16, 256, 256, 0},
        {"INT32 65536 x 65536 wraps to 0", &util::multiply, ZUN_NN_INT32, 65536, 65536, 0},
        {"INT64 max x 2 wraps to -2", &util::multiply, ZUN_NN_INT64, kLongMax, 2, -2},
        {"INT64 max + 1 wraps to min", &util::add, ZUN_NN_INT64, kLongMax, 1, kLongMin},
        {"INT64 min - 1 wraps to max", &util::subtract, ZUN_NN_INT64, kLongMin, 1, kLongMax},
        {"INT64 7 / -2 truncates to -3", &util::divide, ZUN_NN_INT64, 7, -2, -3},
        {"INT64 -7 / 2 truncates to -3", &util::divide, ZUN_NN_INT64, -7, 2, -3},
        {"INT64 division by zero gives 0", &util::divide, ZUN_NN_INT64, 5, 0, 0},
        {"INT64 min / -1 wraps to min", &util::divide, ZUN_NN_INT64, kLongMin, -1, kLongMin},
        {"INT64 min / 1", &util::divide, ZUN_NN_INT64, kLongMin, 1, kLongMin},
        {"INT64 2 ^ 10", &util::pow, ZUN_NN_INT64, 2, 10, 1024},
        {"INT64 2 ^ -1 truncates to 0", &util::pow, ZUN_NN_INT64, 2, -1, 0},
        {"INT64 10 ^ 30 saturates", &util::pow, ZUN_NN_INT64, 10, 30, kLongMax},
        {"INT64 -10 ^ 19 saturates low", &util::pow, ZUN_NN_INT64, -10, 19, kLongMin},
        {"INT64 0 ^ -1 (infinite) saturates", &util::pow, ZUN_NN_INT64, 0, -1, kLongMax},
        {"INT64 2 ^ 63 saturates", &util::pow, ZUN_NN_INT64, 2, 63, kLongMax},
        {"INT64 -2 ^ 63 is exactly min", &util::pow, ZUN_NN_INT64, -2, 63, kLongMin},
    };
    for (const int_case& c : cases) {
        long result = 0;
        int status = 0;
        switch (c.type) {
            case ZUN_NN_INT8:
            // INT4 shares the signed char path because each element takes a whole byte; 3 x 5 = 15
            // therefore comes back as 15 and is not cut to four bits.
            case ZUN_NN_INT4: status = run_int_case<signed char>(c, result); break;
            case ZUN_NN_INT16: status = run_int_case<short>(c, result); break;
            case ZUN_NN_INT32: status = run_int_case<int>(c, result); break;
            // Takes the INT64 rows. A new row of another type needs its own case, or it would be
            // built with 8-byte elements.
            default: status = run_int_case<long>(c, result); break;
        }
        EXPECT_EQ(status, ZUN_NN_SUCCESS) << c.what;
        EXPECT_EQ(result, c.expected) << c.what;
    }
}

// ---- data types without a kernel ----

struct unsupported_case {
    binary_fn op;
    zun_nn_data_type type;
    const char* warning;
    // Whether the output has data after the refusal. It is true for the operations that allocate
    // before they look for a kernel, and false for pow, which leaves the output as it found it.
    bool allocates;
};

TEST_F(ElementwiseTest, UnsupportedTypesWarnAndReturn2AfterAllocating) {
    // Support differs by operation: INT8 and INT32 multiply have kernels in the table above, while
    // subtract refuses INT8 and add refuses INT32 here. Both operands and the output share the
    // row's type, so the refusal comes from the missing kernel and not from a mismatch.
    const unsupported_case cases[] = {
        {&util::add, ZUN_NN_INT32, "Add data type not supported", true},
        {&util::add, ZUN_NN_UINT8, "Add data type not supported", true},
        {&util::subtract, ZUN_NN_INT8, "Subtract data type not supported", true},
        {&util::divide, ZUN_NN_INT16, "Divide data type not supported", true},
        {&util::pow, ZUN_NN_INT32, "Power data type not supported", false},
        {&util::multiply, ZUN_NN_UINT8, "Multiply data type not supported", true},
        {&util::multiply, ZUN_NN_DOUBLE, "Multiply data type not supported", true},
        {&util::multiply, ZUN_NN_FLOAT16, "Multiply data type not supported", true},
    };
    for (const unsupported_case& c : cases) {
        tensor_ptr a = make_tensor(c.type, {2});
        tensor_ptr b = make_tensor(c.type, {2});
        // Starts without data, so that a non-null pointer afterwards shows that the operation
        // allocated it.
        tensor_ptr out = make_empty_tensor(c.type, {2});
        int status = 0;
        std::string log = capture([&] { status = c.op(*a, *b, *out); });
        EXPECT_EQ(status, ZUN_NN_ERR_UNSUPPORTED) << c.warning;
        // Compares the whole captured text, so a second message or a changed prefix fails the row
        // as well.
        EXPECT_EQ(log, std::string("WARNING: ") + c.warning + "\n");
        EXPECT_EQ(out->storage().data != nullptr, c.allocates) << c.warning;
    }
}

TEST_F(ElementwiseTest, MismatchedTypesReturn2AndOnlyDivideLogs) {
    // All three tensors have shape [2], which leaves the data type as the only thing that can be
    // refused.
    tensor_ptr f = make_tensor(ZUN_NN_FLOAT32, {2});
    tensor_ptr i = make_tensor(ZUN_NN_INT64, {2});
    tensor_ptr out = make_tensor(ZUN_NN_FLOAT32, {2});
    int status = 0;
    EXPECT_EQ(capture([&] { status = util::divide(*f, *i, *out); }),
              "ERROR: divide : data type mismatch between tensors!\n");
    EXPECT_EQ(status, ZUN_NN_ERR_UNSUPPORTED);
    // These four report the mismatch through the status alone; a message added to one of them
    // would break the empty-log check below.
    const binary_fn silent[] = {&util::multiply, &util::add, &util::subtract, &util::pow};
    for (binary_fn op : silent) {
        EXPECT_EQ(capture([&] { status = op(*f, *i, *out); }), "");
        EXPECT_EQ(status, ZUN_NN_ERR_UNSUPPORTED);
    }
    // The output's type counts too.
    tensor_ptr out_i = make_tensor(ZUN_NN_INT64, {2});
    // Both operands are FLOAT32 here, so the INT64 output alone causes the refusal.
    EXPECT_EQ(util::add(*f, *f, *out_i), ZUN_NN_ERR_UNSUPPORTED);
}

TEST_F(ElementwiseTest, ShapesThatCannotCombineReturn2AndOnlyDivideLogs) {
    tensor_ptr a = make_tensor(ZUN_NN_FLOAT32, {2, 3});
    tensor_ptr b = make_tensor(ZUN_NN_FLOAT32, {2, 3});
    // Four elements cannot line up with a's last dimension of 3, and 4 is not 1, so b_bad cannot
    // be broadcast onto [2, 3].
    tensor_ptr b_bad = make_tensor(ZUN_NN_FLOAT32, {4});
    tensor_ptr out_bad = make_tensor(ZUN_NN_FLOAT32, {3, 2});
    int status = 0;
    // The operands agree with each other; only the output shape [3, 2] is wrong, although it holds
    // six elements like a.
    EXPECT_EQ(capture([&] { status = util::divide(*a, *b, *out_bad); }), "ERROR: divide : invalid shape!\n");
    EXPECT_EQ(status, ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_EQ(capture([&] { status = util::divide(*a, *b_bad, *out_bad); }), "ERROR: divide : invalid shape!\n");
    EXPECT_EQ(capture([&] { status = util::add(*a, *b_bad, *out_bad); }), "");
    EXPECT_EQ(status, ZUN_NN_ERR_UNSUPPORTED);
    tensor_ptr out = make_tensor(ZUN_NN_FLOAT32, {2, 3});
    // The output has a's shape this time, so b_bad alone is the reason for the refusal.
    EXPECT_EQ(util::multiply(*a, *b_bad, *out), ZUN_NN_ERR_UNSUPPORTED);
}

// ---- broadcasting: b onto a ----

TEST_F(ElementwiseTest, MultiplyByRankZeroScalesEveryElement) {
    tensor_ptr a = make_tensor<float>(ZUN_NN_FLOAT32, {2, 3}, {1, 2, 3, 4, 5, 6});
    tensor_ptr b = make_scalar(ZUN_NN_FLOAT32);
    // A rank-zero tensor holds one element, filled here through its raw storage. The test stops if
    // the write fails, since the product would mean nothing.
    ASSERT_TRUE(zun_test::write_raw<float>(*b, {2.0f}));
    tensor_ptr out = make_empty_tensor(ZUN_NN_FLOAT32, {2, 3});
    ASSERT_EQ(util::multiply(*a, *b, *out), ZUN_NN_SUCCESS);
    EXPECT_EQ(read_values<float>(*out), (std::vector<float>{2, 4, 6, 8, 10, 12}));
}

TEST_F(ElementwiseTest, MultiplyByRowScalesEachRow) {
    tensor_ptr a = make_tensor<float>(ZUN_NN_FLOAT32, {2, 3}, {1, 1, 1, 2, 2, 2});
    // A [3] operand lines up with the last dimension of [2, 3] and is used again for each row: the
    // second row gives 2 x 1, 2 x 2 and 2 x 3, that is 2, 4, 6.
    tensor_ptr b = make_tensor<float>(ZUN_NN_FLOAT32, {3}, {1, 2, 3});
    tensor_ptr out = make_empty_tensor(ZUN_NN_FLOAT32, {2, 3});
    ASSERT_EQ(util::multiply(*a, *b, *out), ZUN_NN_SUCCESS);
    EXPECT_EQ(read_values<float>(*out), (std::vector<float>{1, 2, 3, 2, 4, 6}));
}

TEST_F(ElementwiseTest, SubtractBroadcastsAColumn) {
    tensor_ptr a = make_tensor<float>(ZUN_NN_FLOAT32, {2, 3}, {10, 20, 30, 40, 50, 60});
    // The size-one last dimension repeats within a row while the first dimension advances: row 0
    // subtracts 1 from 10, 20, 30 and row 1 subtracts 2 from 40, 50, 60.
    tensor_ptr b = make_tensor<float>(ZUN_NN_FLOAT32, {2, 1}, {1, 2});
    tensor_ptr out = make_empty_tensor(ZUN_NN_FLOAT32, {2, 3});
    ASSERT_EQ(util::subtract(*a, *b, *out), ZUN_NN_SUCCESS);
    EXPECT_EQ(read_values<float>(*out), (std::vector<float>{9, 19, 29, 38, 48, 58}));
}

TEST_F(ElementwiseTest, HigherRankBReturns5WithoutMessageBeforeWriting) {
    tensor_ptr a = make_tensor<float>(ZUN_NN_FLOAT32, {3}, {1, 2, 3});
    tensor_ptr b = make_tensor<float>(ZUN_NN_FLOAT32, {2, 3}, {1, 1, 1, 1, 1, 1});
    // Filled with 7 so that any write before the refusal would show. Only b may be broadcast onto
    // a; a rank of 2 against a's 1 has no place to go.
    tensor_ptr out = make_tensor<float>(ZUN_NN_FLOAT32, {3}, {7, 7, 7});
    int status = 0;
    EXPECT_EQ(capture([&] { status = util::multiply(*a, *b, *out); }), "");
    EXPECT_EQ(status, ZUN_NN_ERR_INVALID);
    EXPECT_EQ(read_values<float>(*out), (std::vector<float>{7, 7, 7}));
}

TEST_F(ElementwiseTest, SizeOneAAgainstLargerBReadsOnlyBsFirstPosition) {
    // The result keeps a's shape; b's other positions on that dimension are
    // not read.
    tensor_ptr a = make_tensor<float>(ZUN_NN_FLOAT32, {1}, {5});
    tensor_ptr b = make_tensor<float>(ZUN_NN_FLOAT32, {3}, {2, 3, 4});
    tensor_ptr out = make_empty_tensor(ZUN_NN_FLOAT32, {1});
    ASSERT_EQ(util::multiply(*a, *b, *out), ZUN_NN_SUCCESS);
    // 5 x 2 = 10; the 3 and 4 in b play no part.
    EXPECT_EQ(read_values<float>(*out), (std::vector<float>{10}));

    // The same rule with a dimension that does advance: b2 is repeated over the two rows of a2 but
    // stays at its first column, giving 1 + 10 = 11 and 2 + 10 = 12.
    tensor_ptr a2 = make_tensor<float>(ZUN_NN_FLOAT32, {2, 1}, {1, 2});
    tensor_ptr b2 = make_tensor<float>(ZUN_NN_FLOAT32, {1, 3}, {10, 20, 30});
    tensor_ptr out2 = make_empty_tensor(ZUN_NN_FLOAT32, {2, 1});
    ASSERT_EQ(util::add(*a2, *b2, *out2), ZUN_NN_SUCCESS);
    EXPECT_EQ(read_values<float>(*out2), (std::vector<float>{11, 12}));
}

TEST_F(ElementwiseTest, OperandsStoredInAnotherOrderAreReadByPosition) {
    // a is [2, 3] stored column-major: storage holds 1, 4, 2, 5, 3, 6.
    tensor_ptr a = make_tensor(ZUN_NN_FLOAT32, {2, 3});
    // The last entry of the order is the dimension that moves fastest in storage. With {1, 0} the
    // element at (row, column) sits at column x 2 + row, so (0, 1) is storage element 2, which
    // holds 2.
    a->storage().layout.order = {1, 0};
    ASSERT_TRUE(zun_test::write_raw<float>(*a, {1, 4, 2, 5, 3, 6}));
    tensor_ptr b = make_tensor<float>(ZUN_NN_FLOAT32, {2, 3}, {10, 20, 30, 40, 50, 60});
    tensor_ptr out = make_empty_tensor(ZUN_NN_FLOAT32, {2, 3});
    ASSERT_EQ(util::add(*a, *b, *out), ZUN_NN_SUCCESS);
    // Position (1, 0) reads storage element 1, which is 4, and gives 4 + 40 = 44. Walking both
    // storages side by side would pair that 4 with 20 instead.
    EXPECT_EQ(read_values<float>(*out), (std::vector<float>{11, 22, 33, 44, 55, 66}));
}

TEST_F(ElementwiseTest, OperandsAreReadFromTheirByteOffset) {
    // a views the last two floats of a borrowed block of four.
    std::vector<uint8_t> block(16);
    // The two leading 100s are bait: a kernel that ignored the byte offset would return 101, 101
    // instead of 4, 5.
    const float raw[4] = {100, 100, 3, 4};
    std::memcpy(block.data(), raw, sizeof(raw));
    tensor_ptr a = make_empty_tensor(ZUN_NN_FLOAT32, {2});
    // The view covers 8 bytes from byte 8. It borrows the memory, so block must stay alive and
    // keep its size while a is in use.
    zun_test::borrow_storage(*a, block, 8, 8);
    tensor_ptr b = make_tensor<float>(ZUN_NN_FLOAT32, {2}, {1, 1});
    tensor_ptr out = make_empty_tensor(ZUN_NN_FLOAT32, {2});
    ASSERT_EQ(util::add(*a, *b, *out), ZUN_NN_SUCCESS);
    EXPECT_EQ(read_values<float>(*out), (std::vector<float>{4, 5}));
}

TEST_F(ElementwiseTest, OutputStoredInAnotherOrderIsWrittenByPosition) {
    tensor_ptr a = make_tensor<float>(ZUN_NN_FLOAT32, {2, 3}, {1, 2, 3, 4, 5, 6});
    tensor_ptr b = make_tensor<float>(ZUN_NN_FLOAT32, {3}, {10, 20, 30});
    tensor_ptr out = make_empty_tensor(ZUN_NN_FLOAT32, {2, 3});
    // The order is set before the output has any data, and the allocation made by add must keep
    // it.
    out->storage().layout.order = {1, 0};
    ASSERT_EQ(util::add(*a, *b, *out), ZUN_NN_SUCCESS);
    EXPECT_EQ(read_values<float>(*out), (std::vector<float>{11, 22, 33, 14, 25, 36}));
    // The raw storage runs column by column: 11, 14, then 22, 25, then 33, 36. Reading both views
    // separates a wrong write position from a wrong read position.
    EXPECT_EQ(zun_test::read_raw<float>(*out), (std::vector<float>{11, 14, 22, 25, 33, 36}));

    // A column stored in its own order, broadcast along the rows.
    tensor_ptr col = make_tensor(ZUN_NN_FLOAT32, {2, 1});
    // With a single column the two values follow each other as 100, 200 in either order; what
    // changes is how the kernel must step through them when it broadcasts.
    col->storage().layout.order = {1, 0};
    ASSERT_TRUE(zun_test::write_raw<float>(*col, {100, 200}));
    // Reuses out with the storage and order it already has. Row 0 adds 100 to 1, 2, 3 and row 1
    // adds 200 to 4, 5, 6.
    ASSERT_EQ(util::add(*a, *col, *out), ZUN_NN_SUCCESS);
    EXPECT_EQ(read_values<float>(*out), (std::vector<float>{101, 102, 103, 204, 205, 206}));
}

TEST_F(ElementwiseTest, RowsOfOneElement) {
    // The last dimension is 1, so each row is a single element and b's only value serves all
    // three: 1 - 5, 2 - 5, 3 - 5.
    tensor_ptr a = make_tensor<long>(ZUN_NN_INT64, {3, 1}, {1, 2, 3});
    tensor_ptr b = make_tensor<long>(ZUN_NN_INT64, {1}, {5});
    tensor_ptr out = make_empty_tensor(ZUN_NN_INT64, {3, 1});
    ASSERT_EQ(util::subtract(*a, *b, *out), ZUN_NN_SUCCESS);
    EXPECT_EQ(read_values<long>(*out), (std::vector<long>{-4, -3, -2}));
    tensor_ptr s = make_scalar(ZUN_NN_INT64);
    ASSERT_TRUE(zun_test::write_raw<long>(*s, {9}));
    tensor_ptr s_out = make_empty_tensor(ZUN_NN_INT64, {});
    // Marks the empty dimension list as a real shape, that of a rank-zero tensor with one element.
    // The sum 9 + 9 = 18 is read back from it.
    s_out->valid_shape() = true;
    ASSERT_EQ(util::add(*s, *s, *s_out), ZUN_NN_SUCCESS);
    EXPECT_EQ(read_values<long>(*s_out), (std::vector<long>{18}));
}

TEST_F(ElementwiseTest, KernelStopsAtTheFirstElementItCannotAddress) {
    // The kernel itself checks no shapes: b's last dimension (2) is shorter
    // than out's (3), so position (0, 2) has no element of b. Everything
    // before it is written, nothing after it.
    tensor_ptr a = make_tensor<float>(ZUN_NN_FLOAT32, {2, 3}, {1, 2, 3, 4, 5, 6});
    tensor_ptr b = make_tensor<float>(ZUN_NN_FLOAT32, {2}, {10, 20});
    tensor_ptr out = make_tensor<float>(ZUN_NN_FLOAT32, {2, 3}, {-1, -1, -1, -1, -1, -1});
    // Calls the kernel directly, since the public add refuses such shapes before it gets this far.
    // Positions (0, 0) and (0, 1) give 11 and 22; the -1 fill shows that (0, 2) and the whole
    // second row were left alone.
    EXPECT_EQ(util::binary_op_impl<float>(*a, *b, *out, util::add_impl<float>), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(read_values<float>(*out), (std::vector<float>{11, 22, -1, -1, -1, -1}));
}

TEST_F(ElementwiseTest, AddInPlaceKeepsTheOutputsOwnStorage) {
    tensor_ptr a = make_tensor<long>(ZUN_NN_INT64, {3}, {1, 2, 3});
    tensor_ptr b = make_tensor<long>(ZUN_NN_INT64, {3}, {10, 20, 30});
    uint8_t* before = a->storage().data;
    // The first operand is also the output. Its storage must be kept, because a fresh allocation
    // would discard the values that are still to be read.
    ASSERT_EQ(util::add(*a, *b, *a), ZUN_NN_SUCCESS);
    EXPECT_EQ(a->storage().data, before);
    EXPECT_EQ(read_values<long>(*a), (std::vector<long>{11, 22, 33}));
}

TEST_F(ElementwiseTest, OutputThatIsAViewGetsStorageOfItsOwn) {
    std::vector<uint8_t> block(8, 0xAB);
    tensor_ptr a = make_tensor<float>(ZUN_NN_FLOAT32, {2}, {1, 2});
    tensor_ptr out = make_empty_tensor(ZUN_NN_FLOAT32, {2});
    // The output borrows block, which is large enough for the result. Even so, add must give it
    // memory of its own rather than write into bytes that belong to someone else.
    zun_test::borrow_storage(*out, block, 0, 8);
    ASSERT_EQ(util::add(*a, *a, *out), ZUN_NN_SUCCESS);
    EXPECT_TRUE(out->data_ownership());
    EXPECT_NE(out->storage().data, block.data());
    EXPECT_EQ(read_values<float>(*out), (std::vector<float>{2, 4}));
    // The 0xAB fill is intact, so nothing was written through the old view.
    EXPECT_EQ(block, std::vector<uint8_t>(8, 0xAB));
}

TEST_F(ElementwiseTest, BindingFailuresArePassedUp) {
    // b and out stay valid for all three calls below, so each status is caused by the first
    // operand alone.
    tensor_ptr b = make_tensor<float>(ZUN_NN_FLOAT32, {3}, {1, 2, 3});
    tensor_ptr out = make_empty_tensor(ZUN_NN_FLOAT32, {3});
    // Ten bytes cannot hold three floats.
    std::vector<uint8_t> ten(10);
    tensor_ptr short_a = make_empty_tensor(ZUN_NN_FLOAT32, {3});
    zun_test::borrow_storage(*short_a, ten, 0, 10);
    // Three floats need 12 bytes, so the size check must refuse the 10-byte view before any
    // element is read.
    EXPECT_EQ(util::add(*short_a, *b, *out), ZUN_NN_ERR_SIZE);
    // No dimension order: 5.
    tensor_ptr no_order = make_tensor<float>(ZUN_NN_FLOAT32, {3}, {1, 2, 3});
    no_order->storage().layout.order.clear();
    EXPECT_EQ(util::add(*no_order, *b, *out), ZUN_NN_ERR_INVALID);
    // An operand without data binds but cannot be read.
    tensor_ptr no_data = make_empty_tensor(ZUN_NN_FLOAT32, {3});
    EXPECT_EQ(util::add(*no_data, *b, *out), ZUN_NN_ERR_INVALID);
}

// ---- float arithmetic ----

TEST_F(ElementwiseTest, FloatDivideAndPow) {
    tensor_ptr one = make_tensor<float>(ZUN_NN_FLOAT32, {1}, {1});
    tensor_ptr zero = make_tensor<float>(ZUN_NN_FLOAT32, {1}, {0});
    tensor_ptr out = make_empty_tensor(ZUN_NN_FLOAT32, {1});
    ASSERT_EQ(util::divide(*one, *zero, *out), ZUN_NN_SUCCESS);
    EXPECT_EQ(read_values<float>(*out)[0], kInf);

    tensor_ptr base = make_tensor<float>(ZUN_NN_FLOAT32, {2}, {-8, 2});
    tensor_ptr exponent = make_tensor<float>(ZUN_NN_FLOAT32, {2}, {0.5f, 10});
    // Created with data because pow does not allocate its output, unlike divide above.
    tensor_ptr pow_out = make_tensor(ZUN_NN_FLOAT32, {2});
    ASSERT_EQ(util::pow(*base, *exponent, *pow_out), ZUN_NN_SUCCESS);
    std::vector<float> values = read_values<float>(*pow_out);
    // -8 ^ 0.5 has no real value, so the result is NaN; it does not raise an error status. 2 ^ 10
    // = 1024 is exact in float.
    EXPECT_TRUE(std::isnan(values[0]));
    EXPECT_EQ(values[1], 1024.0f);
}

// A division by zero gives the IEEE quotient without dividing by zero:
// 1 / 0 = +inf, -1 / 0 = -inf, 1 / -0 = -inf, -1 / -0 = +inf, 0 / 0 and
// NaN / 0 = NaN; 6 / 4 = 1.5 beside them.
TEST_F(ElementwiseTest, FloatDivisionByZeroIsTheIeeeQuotient) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    tensor_ptr a = make_tensor<float>(ZUN_NN_FLOAT32, {7}, {1, -1, 1, -1, 0, nan, 6});
    // 0 and -0 compare equal, so a test for a zero divisor cannot tell them apart; the sign bit
    // has to be taken into account to get -inf for 1 / -0.
    tensor_ptr b = make_tensor<float>(ZUN_NN_FLOAT32, {7}, {0, 0, -0.0f, -0.0f, 0, 0, 4});
    tensor_ptr out = make_empty_tensor(ZUN_NN_FLOAT32, {7});
    ASSERT_EQ(util::divide(*a, *b, *out), ZUN_NN_SUCCESS);
    const std::vector<float> values = read_values<float>(*out);
    ASSERT_EQ(values.size(), 7u);
    EXPECT_EQ(values[0], kInf);
    EXPECT_EQ(values[1], -kInf);
    EXPECT_EQ(values[2], -kInf);
    EXPECT_EQ(values[3], kInf);
    // NaN is unequal to everything, itself included, so it needs isnan where the other results use
    // an exact comparison.
    EXPECT_TRUE(std::isnan(values[4]));
    EXPECT_TRUE(std::isnan(values[5]));
    EXPECT_EQ(values[6], 1.5f);
}

TEST_F(ElementwiseTest, PowNeverAllocates) {
    tensor_ptr a = make_tensor<float>(ZUN_NN_FLOAT32, {2}, {2, 3});
    tensor_ptr out = make_empty_tensor(ZUN_NN_FLOAT32, {2});
    // An output without data can be bound but not written, so pow fails here, and the pointer
    // stays null. The scalar form below must behave the same way.
    EXPECT_EQ(util::pow(*a, *a, *out), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(out->storage().data, nullptr);
    const float two = 2.0f;
    EXPECT_EQ(util::pow(*a, two, *out), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(out->storage().data, nullptr);
}

// ---- scalar forms ----

using scalar_fn = int (*)(const zun_nn_tensor&, const float&, zun_nn_tensor&);

struct scalar_case {
    const char* what;
    // Selects the overload with a float on the right, as binary_fn does for tensors.
    scalar_fn op;
    float scalar;
    std::vector<float> a;
    std::vector<float> expected;
};

TEST_F(ElementwiseTest, ScalarFormsTakeTheScalarAsRightOperand) {
    // Subtract, divide and pow show the operand order: 5 - 2 = 3 and not -3, 5 / 4 = 1.25 and not
    // 0.8, 5 ^ 2 = 25 and not 32. The expected values are exact in binary, so plain equality is
    // enough.
    const scalar_case cases[] = {
        {"subtract", &util::subtract, 2.0f, {5, 1}, {3, -1}},
        {"add", &util::add, 0.5f, {5, 1}, {5.5f, 1.5f}},
        {"multiply", &util::multiply, -2.0f, {5, 1}, {-10, -2}},
        {"divide", &util::divide, 4.0f, {5, 1}, {1.25f, 0.25f}},
        {"pow", &util::pow, 2.0f, {5, -3}, {25, 9}},
    };
    for (const scalar_case& c : cases) {
        tensor_ptr a = make_tensor<float>(ZUN_NN_FLOAT32, {2}, c.a);
        // The output gets its data here because the table includes pow, which does not allocate.
        tensor_ptr out = make_tensor(ZUN_NN_FLOAT32, {2});
        ASSERT_EQ(c.op(*a, c.scalar, *out), ZUN_NN_SUCCESS) << c.what;
        EXPECT_EQ(read_values<float>(*out), c.expected) << c.what;
    }
}

TEST_F(ElementwiseTest, ScalarFormsRefuseOtherTypesAndShapes) {
    const float s = 2.0f;
    tensor_ptr i8 = make_tensor(ZUN_NN_INT8, {2});
    tensor_ptr i8_out = make_empty_tensor(ZUN_NN_INT8, {2});
    EXPECT_EQ(util::multiply(*i8, s, *i8_out), ZUN_NN_ERR_UNSUPPORTED);
    // The scalar form refuses before it allocates, whereas the tensor form of multiply allocates
    // first and then refuses the type.
    EXPECT_EQ(i8_out->storage().data, nullptr);
    tensor_ptr f = make_tensor(ZUN_NN_FLOAT32, {2});
    EXPECT_EQ(util::add(*f, s, *i8_out), ZUN_NN_ERR_UNSUPPORTED);
    // The type is right but [3] does not match the input's [2]; again nothing may be allocated.
    tensor_ptr f_other = make_empty_tensor(ZUN_NN_FLOAT32, {3});
    EXPECT_EQ(util::divide(*f, s, *f_other), ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_EQ(f_other->storage().data, nullptr);
}

TEST_F(ElementwiseTest, ScalarFormsAllocateTheOutput) {
    tensor_ptr a = make_tensor<float>(ZUN_NN_FLOAT32, {2, 2}, {1, 2, 3, 4});
    tensor_ptr out = make_empty_tensor(ZUN_NN_FLOAT32, {2, 2});
    const float s = 3.0f;
    // Starting from an output without data, the call has to allocate four floats before it can
    // write 3, 6, 9, 12.
    ASSERT_EQ(util::multiply(*a, s, *out), ZUN_NN_SUCCESS);
    EXPECT_EQ(read_values<float>(*out), (std::vector<float>{3, 6, 9, 12}));
}

// ---- activations ----

using unary_fn = std::function<int(const zun_nn_tensor&, zun_nn_tensor&)>;

struct activation_case {
    const char* what;
    // A std::function, because the rows mix plain functions with lambdas, one of which carries
    // alpha.
    unary_fn op;
    float x;
    float expected;
};

TEST_F(ElementwiseTest, ActivationValues) {
    const float alpha = 0.1f;
    auto relu_0_6 = [](const zun_nn_tensor& in, zun_nn_tensor& out) { return util::relu_min_max(in, out, 0, 6); };
    // With the bounds reversed, the order of the two clamps shows. Applying the upper bound first
    // and the lower bound last turns 9 into 1 and then 2, so relu_min_max(2, 1) gives 2 for every
    // input.
    auto relu_2_1 = [](const zun_nn_tensor& in, zun_nn_tensor& out) { return util::relu_min_max(in, out, 2, 1); };
    // The opposite order to relu_min_max: the lower bound comes first and the upper bound last, so
    // -5 becomes 2 and then 1. Swapping the clamps in either function changes these results.
    auto hardtanh_2_1 = [](const zun_nn_tensor& in, zun_nn_tensor& out) {
        return util::hardtanh(in, out, zun_nn_float_range{2.0f, 1.0f});
    };
    auto hardtanh_m1_1 = [](const zun_nn_tensor& in, zun_nn_tensor& out) {
        return util::hardtanh(in, out, zun_nn_float_range{-1.0f, 1.0f});
    };
    auto leaky = [&alpha](const zun_nn_tensor& in, zun_nn_tensor& out) { return util::leakyrelu(in, out, alpha); };
    // For hswish, t is x + 3 clamped to [0, 6] and the result is x * t / 6: x = 1 gives 1 * 4 / 6
    // = 0.6666667, and x = 10 gives 10 * 6 / 6 = 10. For sigmoid at -100, exp(100) exceeds the
    // float range and becomes infinity, and 1 / (1 + infinity) is 0, not NaN.
    const activation_case cases[] = {
        {"relu -0.5", &util::relu, -0.5f, 0.0f},
        {"relu 2", &util::relu, 2.0f, 2.0f},
        {"relu_min_max(0, 6) 7", relu_0_6, 7.0f, 6.0f},
        {"relu_min_max(0, 6) -1", relu_0_6, -1.0f, 0.0f},
        {"relu_min_max(0, 6) 3.5", relu_0_6, 3.5f, 3.5f},
        {"relu_min_max(2, 1) -5", relu_2_1, -5.0f, 2.0f},
        {"relu_min_max(2, 1) 9", relu_2_1, 9.0f, 2.0f},
        {"hardtanh(2, 1) -5", hardtanh_2_1, -5.0f, 1.0f},
        {"hardtanh(2, 1) 9", hardtanh_2_1, 9.0f, 1.0f},
        {"hardtanh(-1, 1) 0.25", hardtanh_m1_1, 0.25f, 0.25f},
        {"hardtanh(-1, 1) -3", hardtanh_m1_1, -3.0f, -1.0f},
        {"sigmoid 0", &util::sigmoid, 0.0f, 0.5f},
        {"sigmoid -100 (exp overflows)", &util::sigmoid, -100.0f, 0.0f},
        {"sigmoid 100", &util::sigmoid, 100.0f, 1.0f},
        {"swish 0", &util::swish, 0.0f, 0.0f},
        {"hswish -3", &util::hswish, -3.0f, 0.0f},
        {"hswish 3", &util::hswish, 3.0f, 3.0f},
        {"hswish 1", &util::hswish, 1.0f, 0.6666667f},
        {"hswish -4 (t clamped to 0)", &util::hswish, -4.0f, 0.0f},
        {"hswish 10 (t clamped to 6)", &util::hswish, 10.0f, 10.0f},
        {"leakyrelu -2", leaky, -2.0f, -0.2f},
        {"leakyrelu 2", leaky, 2.0f, 2.0f},
        {"log 0", &util::log, 0.0f, -kInf},
        {"log 1", &util::log, 1.0f, 0.0f},
        {"tanh 0", &util::tanh, 0.0f, 0.0f},
    };
    for (const activation_case& c : cases) {
        tensor_ptr in = make_tensor<float>(ZUN_NN_FLOAT32, {1}, {c.x});
        tensor_ptr out = make_tensor(ZUN_NN_FLOAT32, {1});
        ASSERT_EQ(c.op(*in, *out), ZUN_NN_SUCCESS) << c.what;
        // An exact comparison, in which -0 equals 0, so a negative input multiplied by a zero
        // factor still matches the expected 0.
        EXPECT_EQ(read_values<float>(*out)[0], c.expected) << c.what;
    }
}

TEST_F(ElementwiseTest, TranscendentalActivations) {
    tensor_ptr in = make_tensor<float>(ZUN_NN_FLOAT32, {3}, {1.0f, -1.0f, 2.0f});
    tensor_ptr out = make_tensor(ZUN_NN_FLOAT32, {3});
    // out is reused by all four functions, so v must be read again after each call. Results here
    // are rounded, hence the tolerance in place of equality.
    ASSERT_EQ(util::tanh(*in, *out), ZUN_NN_SUCCESS);
    std::vector<float> v = read_values<float>(*out);
    EXPECT_NEAR(v[0], 0.7615942f, 1e-6f);
    EXPECT_NEAR(v[1], -0.7615942f, 1e-6f);
    ASSERT_EQ(util::sigmoid(*in, *out), ZUN_NN_SUCCESS);
    v = read_values<float>(*out);
    EXPECT_NEAR(v[0], 0.7310586f, 1e-6f);
    EXPECT_NEAR(v[1], 0.2689414f, 1e-6f);
    ASSERT_EQ(util::swish(*in, *out), ZUN_NN_SUCCESS);
    v = read_values<float>(*out);
    // swish is x times sigmoid(x), so the input 2 gives 2 * 0.8807971.
    EXPECT_NEAR(v[2], 2.0f * 0.8807971f, 1e-6f);
    ASSERT_EQ(util::log(*in, *out), ZUN_NN_SUCCESS);
    v = read_values<float>(*out);
    // The logarithm of -1 is NaN, and the call still succeeds.
    EXPECT_TRUE(std::isnan(v[1]));
    EXPECT_NEAR(v[2], 0.6931472f, 1e-6f);
}

TEST_F(ElementwiseTest, ActivationsRefuseNonFloatAndMismatchedOutputs) {
    tensor_ptr i8 = make_tensor(ZUN_NN_INT8, {3});
    tensor_ptr i8_out = make_tensor(ZUN_NN_INT8, {3});
    int status = 0;
    // Input and output agree in type and shape, so the checks that log have nothing to report; the
    // missing INT8 kernel is signalled by the status alone.
    EXPECT_EQ(capture([&] { status = util::relu(*i8, *i8_out); }), "");
    EXPECT_EQ(status, ZUN_NN_ERR_UNSUPPORTED);

    tensor_ptr in = make_tensor(ZUN_NN_FLOAT32, {3});
    in->name() = "in";
    // Holds three elements like the input, but with rank 2. Equal element counts are not enough,
    // the shapes themselves must match.
    tensor_ptr out = make_tensor(ZUN_NN_FLOAT32, {1, 3});
    out->name() = "out";
    EXPECT_EQ(capture([&] { status = util::relu(*in, *out); }),
              "ERROR: unary_op_check : Shape mismatch between tensors in and out!\n");
    EXPECT_EQ(status, ZUN_NN_ERR_UNSUPPORTED);
    i8_out->name() = "i8";
    // Both tensors have shape [3], so this reaches the type message rather than the shape message.
    EXPECT_EQ(capture([&] { status = util::hardtanh(*in, *i8_out, zun_nn_float_range{0, 1}); }),
              "ERROR: unary_op_check : Data type mismatch between tensors in and i8!\n");
    EXPECT_EQ(status, ZUN_NN_ERR_UNSUPPORTED);
}

TEST_F(ElementwiseTest, ActivationsNeverAllocate) {
    tensor_ptr in = make_tensor<float>(ZUN_NN_FLOAT32, {2}, {1, 2});
    tensor_ptr out = make_empty_tensor(ZUN_NN_FLOAT32, {2});
    // relu cannot write to an output without data and must leave the pointer null, so callers have
    // to allocate before they apply an activation.
    EXPECT_EQ(util::relu(*in, *out), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(out->storage().data, nullptr);
}

// ---- prelu ----

TEST_F(ElementwiseTest, PreluUsesTheSlopePerLastDimensionPosition) {
    tensor_ptr in = make_tensor<float>(ZUN_NN_FLOAT32, {2, 3}, {-1, -1, -1, 2, -2, 4});
    // One slope per column, applied only to negative inputs: the first row becomes -1 * 0.5, -1 *
    // 0.25, -1 * 2, while in the second row 2 and 4 pass through and -2 * 0.25 = -0.5.
    tensor_ptr slope = make_tensor<float>(ZUN_NN_FLOAT32, {3}, {0.5f, 0.25f, 2.0f});
    tensor_ptr out = make_tensor(ZUN_NN_FLOAT32, {2, 3});
    ASSERT_EQ(util::prelu(*in, *slope, *out), ZUN_NN_SUCCESS);
    EXPECT_EQ(read_values<float>(*out), (std::vector<float>{-0.5f, -0.25f, -2.0f, 2.0f, -0.5f, 4.0f}));
}

TEST_F(ElementwiseTest, PreluRefusesNonFloatSlopesAndHigherRanks) {
    tensor_ptr in = make_tensor<float>(ZUN_NN_FLOAT32, {2, 3}, {-1, -1, -1, 2, -2, 4});
    tensor_ptr out = make_tensor(ZUN_NN_FLOAT32, {2, 3});
    // Three INT8 slopes are three bytes; read as floats they would reach past them.
    tensor_ptr i8_slope = make_tensor<signed char>(ZUN_NN_INT8, {3}, {1, 2, 3});
    EXPECT_EQ(util::prelu(*in, *i8_slope, *out), ZUN_NN_ERR_UNSUPPORTED);
    // INT32 is as wide as float, so a check of the byte size alone would let these slopes through
    // and read integer bits as floats. The type itself has to be compared.
    tensor_ptr i32_slope = make_tensor<int>(ZUN_NN_INT32, {3}, {1, 2, 3});
    EXPECT_EQ(util::prelu(*in, *i32_slope, *out), ZUN_NN_ERR_UNSUPPORTED);
    // Rank 3 against the input's rank 2: the slope is broadcast onto the input and may not have
    // more dimensions, even when the extra one is 1.
    tensor_ptr big_slope = make_tensor(ZUN_NN_FLOAT32, {1, 2, 3});
    EXPECT_EQ(util::prelu(*in, *big_slope, *out), ZUN_NN_ERR_INVALID);
    tensor_ptr other_out = make_tensor(ZUN_NN_FLOAT32, {3, 2});
    tensor_ptr slope = make_tensor(ZUN_NN_FLOAT32, {3});
    in->name() = "in";
    other_out->name() = "out";
    int status = 0;
    EXPECT_EQ(capture([&] { status = util::prelu(*in, *slope, *other_out); }),
              "ERROR: unary_op_check : Shape mismatch between tensors in and out!\n");
    EXPECT_EQ(status, ZUN_NN_ERR_UNSUPPORTED);
}

// ---- element functions and kernels ----

TEST_F(ElementwiseTest, ExpImplTruncatesAndSaturatesIntegers) {
    // exp(3) is about 20.09 and truncates to 20; exp(-5) is about 0.007 and becomes 0.
    EXPECT_EQ(util::exp_impl<int>(3), 20);
    EXPECT_EQ(util::exp_impl<int>(0), 1);
    EXPECT_EQ(util::exp_impl<int>(-5), 0);
    EXPECT_EQ(util::exp_impl<float>(0.0f), 1.0f);
    EXPECT_EQ(util::exp_impl<double>(0.0), 1.0);
    EXPECT_EQ(util::exp_impl<signed char>(4), 54);
    // exp(10) is about 22026, beyond what a signed char can hold, so the result is the type's
    // maximum. Converting an out-of-range floating-point value straight to an integer is undefined
    // in C++, so the limit has to be applied before the cast.
    EXPECT_EQ(util::exp_impl<signed char>(10), 127);
    EXPECT_EQ(util::exp_impl<unsigned char>(6), 255);
    EXPECT_EQ(util::exp_impl<short>(11), 32767);
    // exp(11) is about 59874.1: it fits an unsigned short but not a short, which is why the line
    // above expects 32767 for the same input.
    EXPECT_EQ(util::exp_impl<unsigned short>(11), 59874);
    EXPECT_EQ(util::exp_impl<int>(100), std::numeric_limits<int>::max());
    EXPECT_EQ(util::exp_impl<unsigned int>(30), std::numeric_limits<unsigned int>::max());
    // exp(50) is about 5.2e21, above the largest values of both 64-bit types, about 9.2e18 signed
    // and 1.8e19 unsigned.
    EXPECT_EQ(util::exp_impl<long>(50), kLongMax);
    EXPECT_EQ(util::exp_impl<unsigned long>(50), std::numeric_limits<unsigned long>::max());
    EXPECT_EQ(util::exp_impl<unsigned long>(1), 2ul);
}

TEST_F(ElementwiseTest, UnaryOpImplAppliesATypeErasedCallable) {
    tensor_ptr in = make_tensor<int>(ZUN_NN_INT32, {3}, {0, 1, 3});
    tensor_ptr out = make_tensor(ZUN_NN_INT32, {3});
    ASSERT_EQ(util::unary_op_impl<int>(*in, *out, util::exp_impl<int>), ZUN_NN_SUCCESS);
    EXPECT_EQ(read_values<int>(*out), (std::vector<int>{1, 2, 20}));

    int offset = 7;  // not const, so the callable really carries state
    ASSERT_EQ(util::unary_op_impl<int>(*in, *out, [offset](int x) { return x + offset; }), ZUN_NN_SUCCESS);
    EXPECT_EQ(read_values<int>(*out), (std::vector<int>{7, 8, 10}));

    // Element width other than the instance's: 4.
    tensor_ptr i8 = make_tensor(ZUN_NN_INT8, {3});
    // An INT8 element takes one byte and an int takes four, so the kernel refuses the input
    // instead of reading past its three bytes.
    EXPECT_EQ(util::unary_op_impl<int>(*i8, *out, util::exp_impl<int>), ZUN_NN_ERR_SIZE);
}

TEST_F(ElementwiseTest, BinaryOpImplTakesAPlainFunction) {
    tensor_ptr a = make_tensor<short>(ZUN_NN_INT16, {2}, {300, -4});
    tensor_ptr b = make_tensor<short>(ZUN_NN_INT16, {2}, {300, 5});
    tensor_ptr out = make_tensor(ZUN_NN_INT16, {2});
    ASSERT_EQ(util::binary_op_impl<short>(*a, *b, *out, util::mul_impl<short>), ZUN_NN_SUCCESS);
    // 90000 mod 65536 = 24464.
    EXPECT_EQ(read_values<short>(*out), (std::vector<short>{24464, -20}));

    tensor_ptr f = make_tensor<float>(ZUN_NN_FLOAT32, {2}, {1, 2});
    tensor_ptr f_out = make_tensor(ZUN_NN_FLOAT32, {2});
    const float s = 10.0f;
    // No element type is spelled out here; it is deduced from the arguments. The scalar is the
    // right operand in the kernel too: 1 - 10 = -9.
    ASSERT_EQ(util::binary_op_impl(*f, s, *f_out, util::sub_impl<float>), ZUN_NN_SUCCESS);
    EXPECT_EQ(read_values<float>(*f_out), (std::vector<float>{-9, -8}));
}

TEST_F(ElementwiseTest, EmptyTensorsComputeNothing) {
    // A zero dimension means no elements, so success is expected although the output was created
    // without data. The test makes no claim about whether storage is allocated.
    tensor_ptr a = make_tensor(ZUN_NN_FLOAT32, {0, 3});
    tensor_ptr out = make_empty_tensor(ZUN_NN_FLOAT32, {0, 3});
    EXPECT_EQ(util::add(*a, *a, *out), ZUN_NN_SUCCESS);
}

}  // namespace
