/*
 * Tests the matrix product, constant and random fills, raw copies, int-vector conversions and
 * content queries that work on tensors. Each test builds tensors with the zun_test helpers, makes
 * its calls, and compares status, shape, type, quantization or stored bytes with literals. Many
 * tests also pin what a failing call leaves behind, because allocation, reshaping, quantization
 * changes and checks happen in an order that callers can observe. Two pieces of process-wide state
 * are involved, the log level and the random source; the fixture puts both back after each test so
 * that neither leaks into the next one.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_tensor.h"
#include "tensor_math/zun_nn_tensor_util.h"
#include "tensor_math/zun_nn_tensor_util_matmul.h"
#include "tests/common/zun_test_tensors.h"

namespace {

using zun_test::make_empty_tensor;
using zun_test::make_tensor;
using zun_test::read_raw;
using zun_test::read_values;
using zun_test::tensor_ptr;
using util = zun_nn_tensor_util;

// Fixture shared by the whole suite, not just the product tests. The conversion tests compare
// printed INFO messages, so the log level has to be INFO while a test body runs.
class MatmulTest : public ::testing::Test {
protected:
    // The old level must be read before the new one is set; the other way round, TearDown would
    // restore INFO instead of the level the process started with.
    void SetUp() override {
        saved_level_ = zun_nn_logging::level();
        zun_nn_logging::set_level(zun_nn_logging::LEVEL_INFO);
    }
    // A null source returns random draws to the C library. Without the reset, a test that called
    // use_draws would leave its fixed sequence installed for later tests.
    void TearDown() override {
        zun_nn_logging::set_level(saved_level_);
        util::set_rand_source(nullptr);
    }

    // Runs f with stdout redirected and returns what it printed. GoogleTest allows one stdout
    // capture at a time, so f must not call capture itself. A result other than the text has to
    // leave through a reference, as the lambdas do with status.
    template <typename F>
    std::string capture(F f) {
        ::testing::internal::CaptureStdout();
        f();
        return ::testing::internal::GetCapturedStdout();
    }

    // The initial value is a placeholder: SetUp overwrites it before a test body runs.
    unsigned saved_level_ = zun_nn_logging::LEVEL_ERROR;
};

// A FLOAT32 tensor of `shape` holding 1, 2, 3, ... in row-major order.
tensor_ptr counting(const zun_nn_tensor_shape& shape) {
    // The value vector takes its length from the tensor, so the write covers the whole shape.
    // Shape {2, 3} gives 1 to 6, for example.
    tensor_ptr t = make_tensor(ZUN_NN_FLOAT32, shape);
    std::vector<float> values(t->num_elements());
    for (size_t i = 0; i < values.size(); ++i) {
        values[i] = static_cast<float>(i + 1);
    }
    zun_test::write_raw(*t, values);
    return t;
}

// ---- matrix product ----

struct shape_case {
    zun_nn_tensor_shape a;
    zun_nn_tensor_shape b;
    // For a status other than success, out is ignored and the output must still have the shape it
    // started with.
    int status;
    zun_nn_tensor_shape out;  // expected when status is 0
};

TEST_F(MatmulTest, OutputShapes) {
    // Batch dimensions broadcast: {2, 1} against {1, 5} gives {2, 5}, while 2 against 3 is
    // invalid. Leading batch dimensions of size one are dropped from the result, so {1, 3, 2, 3} x
    // {3, 4} gives {3, 2, 4}, but a one behind a larger dimension stays, as in {2, 1, 2, 4}.
    // Rank-one operands are refused even when their length fits the inner dimension.
    const shape_case cases[] = {
        {{2, 3}, {3, 4}, ZUN_NN_SUCCESS, {2, 4}},
        {{5, 2, 3}, {3, 4}, ZUN_NN_SUCCESS, {5, 2, 4}},
        {{2, 3}, {5, 3, 4}, ZUN_NN_SUCCESS, {5, 2, 4}},
        {{2, 1, 2, 3}, {1, 5, 3, 4}, ZUN_NN_SUCCESS, {2, 5, 2, 4}},
        {{1, 1, 2, 3}, {1, 1, 3, 4}, ZUN_NN_SUCCESS, {2, 4}},
        {{1, 3, 2, 3}, {3, 4}, ZUN_NN_SUCCESS, {3, 2, 4}},
        {{2, 1, 2, 3}, {3, 4}, ZUN_NN_SUCCESS, {2, 1, 2, 4}},
        {{2, 2, 3}, {3, 3, 4}, ZUN_NN_ERR_INVALID, {}},
        {{2, 1, 2, 3}, {3, 1, 3, 4}, ZUN_NN_ERR_INVALID, {}},
        {{3}, {3, 4}, ZUN_NN_ERR_INVALID, {}},
        {{2, 3}, {3}, ZUN_NN_ERR_INVALID, {}},
        // Inner dimensions that do not agree.
        {{2, 3}, {4, 2}, ZUN_NN_ERR_INVALID, {}},
        // Beyond the batch rule.
        {{1, 1, 1, 2, 3}, {3, 4}, ZUN_NN_ERR_UNSUPPORTED, {}},
    };
    for (const shape_case& c : cases) {
        tensor_ptr a = counting(c.a);
        tensor_ptr b = counting(c.b);
        // Shape {9} matches none of the expected products, so a refused call that reshaped its
        // output would be noticed.
        tensor_ptr out = make_empty_tensor(ZUN_NN_FLOAT32, {9});
        const int status = util::matmul(*a, *b, *out);
        EXPECT_EQ(status, c.status) << ::testing::PrintToString(c.a) << " x " << ::testing::PrintToString(c.b);
        EXPECT_EQ(out->shape(), status == ZUN_NN_SUCCESS ? c.out : zun_nn_tensor_shape{9})
            << ::testing::PrintToString(c.a) << " x " << ::testing::PrintToString(c.b);
    }
}

// First row: 1*7 + 2*9 + 3*11 = 58 and 1*8 + 2*10 + 3*12 = 64. Second row: 4*7 + 5*9 + 6*11 = 139
// and 4*8 + 5*10 + 6*12 = 154. The output starts as INT8 with shape {1}, so the type and shape
// checked below can come only from the call.
TEST_F(MatmulTest, PlainProduct) {
    tensor_ptr a = make_tensor<float>(ZUN_NN_FLOAT32, {2, 3}, {1, 2, 3, 4, 5, 6});
    tensor_ptr b = make_tensor<float>(ZUN_NN_FLOAT32, {3, 2}, {7, 8, 9, 10, 11, 12});
    tensor_ptr out = make_empty_tensor(ZUN_NN_INT8, {1});
    ASSERT_EQ(util::matmul(*a, *b, *out), ZUN_NN_SUCCESS);
    EXPECT_EQ(out->get_data_type(), ZUN_NN_FLOAT32);
    EXPECT_EQ(out->shape(), (zun_nn_tensor_shape{2, 2}));
    EXPECT_EQ(read_values<float>(*out), (std::vector<float>{58, 64, 139, 154}));
}

TEST_F(MatmulTest, SizeOneBatchDimensionsAreReadAtCoordinateZero) {
    // a: two batches of a 1x2 row; b: two batches of a 2x1 column. The output
    // pairs every a batch with every b batch.
    tensor_ptr a = make_tensor<float>(ZUN_NN_FLOAT32, {2, 1, 1, 2}, {1, 2, 3, 4});
    // The a rows are [1, 2] and [3, 4], the b columns [1, 1] and [2, 0]. With the b batch varying
    // fastest, the products are 1+2 = 3, 2+0 = 2, 3+4 = 7 and 6+0 = 6.
    tensor_ptr b = make_tensor<float>(ZUN_NN_FLOAT32, {1, 2, 2, 1}, {1, 1, 2, 0});
    tensor_ptr out = make_empty_tensor(ZUN_NN_FLOAT32, {1});
    ASSERT_EQ(util::matmul(*a, *b, *out), ZUN_NN_SUCCESS);
    EXPECT_EQ(out->shape(), (zun_nn_tensor_shape{2, 2, 1, 1}));
    EXPECT_EQ(read_values<float>(*out), (std::vector<float>{3, 2, 7, 6}));
}

// The same column multiplies both rows: 1*10 + 2*1 = 12 and 3*10 + 4*1 = 34. The batch dimension
// of a carries over, so the result has rank three.
TEST_F(MatmulTest, RankTwoOperandIsSharedByEveryBatch) {
    tensor_ptr a = make_tensor<float>(ZUN_NN_FLOAT32, {2, 1, 2}, {1, 2, 3, 4});
    tensor_ptr b = make_tensor<float>(ZUN_NN_FLOAT32, {2, 1}, {10, 1});
    tensor_ptr out = make_empty_tensor(ZUN_NN_FLOAT32, {1});
    ASSERT_EQ(util::matmul(*a, *b, *out), ZUN_NN_SUCCESS);
    EXPECT_EQ(out->shape(), (zun_nn_tensor_shape{2, 1, 1}));
    EXPECT_EQ(read_values<float>(*out), (std::vector<float>{12, 34}));
}

// Guards the exact rounding of the accumulation. The terms have to be added in index order, -1
// first, and a kernel built with multiply and add contracted into one operation fails this test.
TEST_F(MatmulTest, EachProductIsRoundedBeforeItIsAdded) {
    // -1 + (1 + 2^-12)^2: the exact square 1 + 2^-11 + 2^-24 rounds to
    // 1 + 2^-11 in single precision, so the sum is 2^-11. A fused
    // multiply-add would keep the 2^-24.
    const float x = 1.0f + std::ldexp(1.0f, -12);
    tensor_ptr a = make_tensor<float>(ZUN_NN_FLOAT32, {1, 2}, {-1.0f, x});
    tensor_ptr b = make_tensor<float>(ZUN_NN_FLOAT32, {2, 1}, {1.0f, x});
    tensor_ptr out = make_empty_tensor(ZUN_NN_FLOAT32, {1});
    ASSERT_EQ(util::matmul(*a, *b, *out), ZUN_NN_SUCCESS);
    // Exact equality is intended. The square lies halfway between two floats and ties go to the
    // even one, which is 1 + 2^-11; a tolerance would hide the 2^-24 difference under test.
    EXPECT_EQ(read_values<float>(*out)[0], std::ldexp(1.0f, -11));
}

// The output takes its quantization record from a; b is built without one. The stale three-entry
// storage order is replaced by the identity for the new rank, while channel_block is not part of
// that reset and keeps its 8.
TEST_F(MatmulTest, SetsTypeQuantizationAndIdentityOrder) {
    zun_nn_quant quant;
    quant.type = ZUN_NN_QUANT_TF8;
    quant.axis = 3;
    tensor_ptr a = make_tensor<float>(ZUN_NN_FLOAT32, {2, 2}, {1, 0, 0, 1}, quant);
    tensor_ptr b = make_tensor<float>(ZUN_NN_FLOAT32, {2, 2}, {1, 2, 3, 4});
    tensor_ptr out = make_empty_tensor(ZUN_NN_INT16, {4, 1, 1});
    out->storage().layout.order = {2, 0, 1};
    out->storage().layout.channel_block = 8;
    ASSERT_EQ(util::matmul(*a, *b, *out), ZUN_NN_SUCCESS);
    EXPECT_EQ(out->get_data_type(), ZUN_NN_FLOAT32);
    EXPECT_EQ(out->quantization().type, ZUN_NN_QUANT_TF8);
    EXPECT_EQ(out->quantization().axis, 3);
    EXPECT_EQ(out->storage().layout.order, (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(out->storage().layout.channel_block, 8);
    EXPECT_EQ(read_values<float>(*out), (std::vector<float>{1, 2, 3, 4}));
}

TEST_F(MatmulTest, OperandsInAnotherStorageOrderAreReadByPosition) {
    // a = [[1, 2, 3], [4, 5, 6]] stored column-major.
    tensor_ptr a = make_tensor(ZUN_NN_FLOAT32, {2, 3});
    // With order {1, 0} the raw block runs down the columns, hence 1, 4, 2, 5, 3, 6 below. A
    // kernel that walked the bytes linearly would multiply the wrong pairs; reading by position
    // gives the same result as PlainProduct.
    a->storage().layout.order = {1, 0};
    ASSERT_TRUE(zun_test::write_raw<float>(*a, {1, 4, 2, 5, 3, 6}));
    tensor_ptr b = make_tensor<float>(ZUN_NN_FLOAT32, {3, 2}, {7, 8, 9, 10, 11, 12});
    tensor_ptr out = make_empty_tensor(ZUN_NN_FLOAT32, {1});
    ASSERT_EQ(util::matmul(*a, *b, *out), ZUN_NN_SUCCESS);
    EXPECT_EQ(read_values<float>(*out), (std::vector<float>{58, 64, 139, 154}));
}

// The type of both operands is checked before the output is touched, so its shape, type and null
// data all survive. The operands are swapped in the second call to cover the check on either side.
TEST_F(MatmulTest, NonFloatOperandLeavesTheOutputUntouched) {
    tensor_ptr a = make_tensor(ZUN_NN_INT8, {2, 3});
    tensor_ptr b = counting({3, 4});
    tensor_ptr out = make_empty_tensor(ZUN_NN_INT16, {7});
    EXPECT_EQ(util::matmul(*a, *b, *out), ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_EQ(util::matmul(*b, *a, *out), ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_EQ(out->shape(), (zun_nn_tensor_shape{7}));
    EXPECT_EQ(out->get_data_type(), ZUN_NN_INT16);
    EXPECT_EQ(out->storage().data, nullptr);
}

// Unlike a wrong type, missing operand data is noticed only after the output has received its new
// shape and type. A caller therefore can't count on an unchanged output after ZUN_NN_ERR_INVALID,
// though no block has been attached to it.
TEST_F(MatmulTest, OperandWithoutDataReturns5AfterReshapingTheOutput) {
    tensor_ptr a = make_empty_tensor(ZUN_NN_FLOAT32, {2, 3});
    tensor_ptr b = counting({3, 4});
    tensor_ptr out = make_empty_tensor(ZUN_NN_INT16, {7});
    EXPECT_EQ(util::matmul(*a, *b, *out), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(out->shape(), (zun_nn_tensor_shape{2, 4}));
    EXPECT_EQ(out->get_data_type(), ZUN_NN_FLOAT32);
    EXPECT_EQ(out->storage().data, nullptr);
}

// An output that already owns a block of the right size keeps that block. Its old content must be
// zeroed first because the kernel accumulates: the result is 1*3 + 2*4 = 11, not 111.
TEST_F(MatmulTest, OwnedOutputStorageIsKeptAndCleared) {
    tensor_ptr a = make_tensor<float>(ZUN_NN_FLOAT32, {1, 2}, {1, 2});
    tensor_ptr b = make_tensor<float>(ZUN_NN_FLOAT32, {2, 1}, {3, 4});
    tensor_ptr out = make_tensor<float>(ZUN_NN_FLOAT32, {1, 1}, {100});
    uint8_t* block = out->storage().data;
    ASSERT_EQ(util::matmul(*a, *b, *out), ZUN_NN_SUCCESS);
    EXPECT_EQ(out->storage().data, block);
    EXPECT_EQ(read_values<float>(*out), (std::vector<float>{11}));
}

// The 2x4 product needs 8 * 4 = 32 bytes, but the block the output owns holds 3 * 4 = 12.
TEST_F(MatmulTest, OwnedOutputOfTheWrongSizeFailsTheBinding) {
    tensor_ptr a = counting({2, 3});
    tensor_ptr b = counting({3, 4});
    tensor_ptr out = make_tensor(ZUN_NN_FLOAT32, {3});
    EXPECT_EQ(util::matmul(*a, *b, *out), ZUN_NN_ERR_SIZE);
}

// Each of the six results is a sum over no terms, so it is zero. Operands without elements count
// as valid input, unlike operands that have elements but no data.
TEST_F(MatmulTest, EmptyInnerDimensionGivesZeros) {
    tensor_ptr a = make_tensor(ZUN_NN_FLOAT32, {2, 0});
    tensor_ptr b = make_tensor(ZUN_NN_FLOAT32, {0, 3});
    tensor_ptr out = make_empty_tensor(ZUN_NN_FLOAT32, {1});
    ASSERT_EQ(util::matmul(*a, *b, *out), ZUN_NN_SUCCESS);
    EXPECT_EQ(out->shape(), (zun_nn_tensor_shape{2, 3}));
    EXPECT_EQ(read_values<float>(*out), std::vector<float>(6, 0.0f));
}

// Called directly, the kernel adds to what the output holds: 100 + 1*3 + 2*4 = 111. Whoever calls
// it has to clear the output beforehand, as util::matmul does.
TEST_F(MatmulTest, KernelAddsOntoTheOutputsValues) {
    tensor_ptr a = make_tensor<float>(ZUN_NN_FLOAT32, {1, 2}, {1, 2});
    tensor_ptr b = make_tensor<float>(ZUN_NN_FLOAT32, {2, 1}, {3, 4});
    tensor_ptr out = make_tensor<float>(ZUN_NN_FLOAT32, {1, 1}, {100});
    ASSERT_EQ(matmul_impl(*a, *b, *out), ZUN_NN_SUCCESS);
    EXPECT_EQ(read_values<float>(*out), (std::vector<float>{111}));
}

// The kernel takes an output that is already shaped and checks its three tensors itself, so these
// refusals hold for callers that bypass util::matmul.
TEST_F(MatmulTest, KernelRefusals) {
    tensor_ptr a = counting({2, 3});
    tensor_ptr b = counting({3, 4});
    tensor_ptr vec = counting({3});
    tensor_ptr out = make_tensor(ZUN_NN_FLOAT32, {2, 4});
    EXPECT_EQ(matmul_impl(*vec, *b, *out), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(matmul_impl(*a, *vec, *out), ZUN_NN_ERR_INVALID);
    // Eight elements are exactly what the 2x4 product needs, so it is the rank of the output, not
    // its size, that is refused.
    tensor_ptr flat_out = make_tensor(ZUN_NN_FLOAT32, {8});
    EXPECT_EQ(matmul_impl(*a, *b, *flat_out), ZUN_NN_ERR_INVALID);
    // An INT32 operand has the float width but an INT8 one does not.
    tensor_ptr i8 = make_tensor(ZUN_NN_INT8, {3, 4});
    EXPECT_EQ(matmul_impl(*a, *i8, *out), ZUN_NN_ERR_SIZE);
    // Inner dimensions that disagree stop at the first position b lacks.
    tensor_ptr short_b = counting({2, 4});
    // Each row of a has columns 0 to 2 while b has rows 0 and 1, so position 2 has no partner.
    EXPECT_EQ(matmul_impl(*a, *short_b, *out), ZUN_NN_ERR_INVALID);
}

// ---- initialize_value ----

struct int_fill_case {
    zun_nn_data_type type;
    int value;
    // Bytes in memory order. The rows written out by hand assume a little-endian machine, such as
    // {0x70, 0x11} for 0x1170.
    std::vector<uint8_t> element;  // expected bytes of one element
    zun_nn_quant_type quant_type;
    // The unsigned integer types clear the flag; FLOAT32 and the signed types leave it as it was.
    bool is_signed_after;  // starting from a signed record
};

// Copies n bytes starting at p, which must point to at least that many readable bytes. Comparing
// copies checks values bit for bit, whatever their type.
std::vector<uint8_t> bytes_of(const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    return std::vector<uint8_t>(b, b + n);
}

// An int that does not fit is reduced to the element's width without an error: 263 mod 256 = 7 and
// 300 mod 256 = 44. This differs from set_tensor_from_vector, which refuses such values. For
// UINT64, -1 sets all eight bytes, so the int is sign-extended before it is stored. The four-bit
// types take a whole byte per element, which is why 300 gives 44 there too.
TEST_F(MatmulTest, InitializeValueIntByDataType) {
    const float three = 3.0f;
    const float big = 16777216.0f;  // 16777217 rounds to even
    const int64_t minus_one = -1;
    const int32_t minus_five = -5;
    const int_fill_case cases[] = {
        {ZUN_NN_FLOAT32, 3, bytes_of(&three, 4), ZUN_NN_QUANT_NONE, true},
        {ZUN_NN_FLOAT32, 16777217, bytes_of(&big, 4), ZUN_NN_QUANT_NONE, true},
        {ZUN_NN_UINT8, 263, {7}, ZUN_NN_QUANT_TF8, false},
        {ZUN_NN_INT8, 300, {44}, ZUN_NN_QUANT_TF8, true},
        {ZUN_NN_UINT16, -1, {0xFF, 0xFF}, ZUN_NN_QUANT_TF16, false},
        {ZUN_NN_INT16, 70000, {0x70, 0x11}, ZUN_NN_QUANT_TF16, true},  // 70000 mod 65536 = 0x1170
        {ZUN_NN_UINT32, -1, {0xFF, 0xFF, 0xFF, 0xFF}, ZUN_NN_QUANT_TF32, false},
        {ZUN_NN_INT32, -5, bytes_of(&minus_five, 4), ZUN_NN_QUANT_TF32, true},
        {ZUN_NN_UINT64, -1, bytes_of(&minus_one, 8), ZUN_NN_QUANT_TF64, false},
        {ZUN_NN_INT64, -1, bytes_of(&minus_one, 8), ZUN_NN_QUANT_TF64, true},
        {ZUN_NN_UINT4, -1, {0xFF}, ZUN_NN_QUANT_TF4, false},
        {ZUN_NN_INT4, 300, {44}, ZUN_NN_QUANT_TF4, true},
    };
    for (const int_fill_case& c : cases) {
        tensor_ptr t = make_empty_tensor(c.type, {3});
        ASSERT_EQ(util::initialize_value(*t, c.value), ZUN_NN_SUCCESS) << c.type;
        std::vector<uint8_t> expected;
        for (int i = 0; i < 3; ++i) {
            // Three elements in a row with no padding between them, so the raw block is the
            // element's bytes repeated.
            expected.insert(expected.end(), c.element.begin(), c.element.end());
        }
        EXPECT_EQ(read_raw<uint8_t>(*t), expected) << c.type;
        EXPECT_EQ(t->quantization().type, c.quant_type) << c.type;
        EXPECT_EQ(t->quantization().is_signed, c.is_signed_after) << c.type;
    }
}

// Complements the table above, which starts from a set flag: a signed type does not set the flag
// either, so one that was already cleared stays cleared.
TEST_F(MatmulTest, InitializeValueLeavesIsSignedOfSignedTypes) {
    tensor_ptr t = make_tensor(ZUN_NN_INT64, {2});
    t->quantization().is_signed = false;
    ASSERT_EQ(util::initialize_value(*t, -1), ZUN_NN_SUCCESS);
    EXPECT_FALSE(t->quantization().is_signed);
    EXPECT_EQ(read_values<long>(*t), (std::vector<long>{-1, -1}));
}

// The block is allocated before the type is found to have no fill, so a refused call still leaves
// data attached. The quantization type is not changed on this path.
TEST_F(MatmulTest, InitializeValueRefusesTypesWithoutFillAfterAllocating) {
    for (zun_nn_data_type type : {ZUN_NN_FLOAT16, ZUN_NN_DOUBLE}) {
        tensor_ptr t = make_empty_tensor(type, {2});
        t->quantization().type = ZUN_NN_QUANT_TF16;
        EXPECT_EQ(util::initialize_value(*t, 1), ZUN_NN_ERR_UNSUPPORTED);
        EXPECT_NE(t->storage().data, nullptr);
        EXPECT_EQ(t->quantization().type, ZUN_NN_QUANT_TF16);
    }
    tensor_ptr unset = make_empty_tensor(ZUN_NN_DATA_TYPE_NOT_SET, {2});
    // Without a data type there is no element width, so the failure comes from the allocation step
    // and has a different status from the types above.
    EXPECT_EQ(util::initialize_value(*unset, 1), ZUN_NN_ERR_INVALID);  // nothing to allocate by
}

// The float overload does not convert for an integer tensor. The refused INT32 tensor still has
// its fresh block, which reads as zeros.
TEST_F(MatmulTest, InitializeValueFloat) {
    tensor_ptr i32 = make_empty_tensor(ZUN_NN_INT32, {2});
    EXPECT_EQ(util::initialize_value(*i32, 2.5f), ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_NE(i32->storage().data, nullptr);
    EXPECT_EQ(read_values<int>(*i32), (std::vector<int>{0, 0}));

    tensor_ptr f = make_empty_tensor(ZUN_NN_FLOAT32, {2, 2});
    // Set to a value the fill has to overwrite, so that the NONE checked below is known to come
    // from the call.
    f->quantization().type = ZUN_NN_QUANT_TF8;
    ASSERT_EQ(util::initialize_value(*f, 2.5f), ZUN_NN_SUCCESS);
    EXPECT_EQ(read_values<float>(*f), std::vector<float>(4, 2.5f));
    EXPECT_EQ(f->quantization().type, ZUN_NN_QUANT_NONE);
}

// A fill does not write through a borrowed block. The tensor is given a block that it owns, and
// the lender's bytes stay at 0x11.
TEST_F(MatmulTest, FillsGiveAViewStorageOfItsOwn) {
    std::vector<uint8_t> other(4, 0x11);
    tensor_ptr t = make_empty_tensor(ZUN_NN_INT8, {4});
    zun_test::borrow_storage(*t, other, 0, 4);
    ASSERT_EQ(util::initialize_value(*t, 5), ZUN_NN_SUCCESS);
    EXPECT_TRUE(t->data_ownership());
    EXPECT_NE(t->storage().data, other.data());
    EXPECT_EQ(read_values<signed char>(*t), std::vector<signed char>(4, 5));
    EXPECT_EQ(other, std::vector<uint8_t>(4, 0x11));
}

// The data pointer stays at the start of the block and the offset is applied on top of it, so the
// 9s land in bytes 4 and 5 while the first four keep their zeros.
TEST_F(MatmulTest, FillsWriteFromTheByteOffsetOfOwnedStorage) {
    tensor_ptr t = make_tensor(ZUN_NN_INT8, {6});
    // Shrink the view to the last two bytes of the block.
    t->storage().byte_offset = 4;
    // The size counts the bytes of the view, not of the whole block. Shape and layout order are
    // cut down with it so that the three still agree.
    t->storage().byte_size = 2;
    t->shape() = {2};
    t->storage().layout.order = {0};
    ASSERT_EQ(util::initialize_value(*t, 9), ZUN_NN_SUCCESS);
    EXPECT_EQ(bytes_of(t->storage().data, 6), (std::vector<uint8_t>{0, 0, 0, 0, 9, 9}));
}

TEST_F(MatmulTest, FillCheckRefusesStorageThatDoesNotHoldTheShape) {
    // Ten bytes for three floats: 10 / 4 = 2 elements.
    std::vector<uint8_t> ten(10);
    tensor_ptr t = make_empty_tensor(ZUN_NN_FLOAT32, {3});
    zun_test::borrow_storage(*t, ten, 0, 10);
    // With the flag clear, the fill would allocate a matching block, as in
    // FillsGiveAViewStorageOfItsOwn, and the size check under test would never see the ten bytes.
    t->data_ownership() = true;  // as if owned: no fresh storage
    t->quantization().type = ZUN_NN_QUANT_TF8;
    EXPECT_EQ(util::initialize_value(*t, 1), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(t->quantization().type, ZUN_NN_QUANT_NONE);  // set before the check
    // Ownership and pointer are both cleared before the tensor is destroyed; otherwise it could
    // release memory that belongs to the vector.
    t->data_ownership() = false;  // the block is the test's
    t->storage().data = nullptr;

    // Three bytes counted as three one-byte elements of a FLOAT32 tensor: the
    // count agrees, but twelve bytes would be written.
    std::vector<uint8_t> three(3);
    tensor_ptr narrow = make_empty_tensor(ZUN_NN_FLOAT32, {3});
    zun_test::borrow_storage(*narrow, three, 0, 3);
    narrow->data_ownership() = true;
    // The count now comes out as 3 / 1 = 3, equal to the shape. Only a check of the bytes to be
    // written, 3 * 4 = 12 against 3, can refuse the fill.
    narrow->storage().element_bytes = 1;
    EXPECT_EQ(util::initialize_value(*narrow, 1), ZUN_NN_ERR_INVALID);
    // The int and float overloads both have to make this check.
    EXPECT_EQ(util::initialize_value(*narrow, 1.0f), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(three, std::vector<uint8_t>(3, 0));
    narrow->data_ownership() = false;
    narrow->storage().data = nullptr;
}

// The shape has 0 * 4 = 0 elements, which is success rather than an error. The second call repeats
// the fill on a tensor that has already been through one.
TEST_F(MatmulTest, FillOfATensorWithoutElementsWritesNothing) {
    tensor_ptr t = make_empty_tensor(ZUN_NN_INT32, {0, 4});
    EXPECT_EQ(util::initialize_value(*t, 7), ZUN_NN_SUCCESS);
    EXPECT_EQ(util::initialize_value(*t, 7), ZUN_NN_SUCCESS);
}

// ---- initialize_data ----

TEST_F(MatmulTest, InitializeDataCopiesTheBytes) {
    tensor_ptr t = make_empty_tensor(ZUN_NN_INT16, {3});
    // A raw copy resets the type to NONE. An integer fill of the same INT16 tensor would set TF16,
    // so the two calls differ in the quantization they leave.
    t->quantization().type = ZUN_NN_QUANT_TF16;
    const short values[] = {1, -2, 300};
    ASSERT_EQ(util::initialize_data<short>(*t, values), ZUN_NN_SUCCESS);
    EXPECT_EQ(read_values<short>(*t), (std::vector<short>{1, -2, 300}));
    EXPECT_EQ(t->quantization().type, ZUN_NN_QUANT_NONE);

    tensor_ptr f = make_empty_tensor(ZUN_NN_FLOAT32, {2});
    const float fv[] = {1.5f, -2.5f};
    ASSERT_EQ(util::initialize_data(*f, fv), ZUN_NN_SUCCESS);
    EXPECT_EQ(read_values<float>(*f), (std::vector<float>{1.5f, -2.5f}));

    // T is not compared with the data type, only its width with the
    // element's: an INT16 tensor takes unsigned shorts.
    tensor_ptr u16 = make_empty_tensor(ZUN_NN_UINT16, {2});
    const unsigned short uv[] = {65535, 1};
    ASSERT_EQ(util::initialize_data(*u16, uv), ZUN_NN_SUCCESS);
    tensor_ptr i16 = make_empty_tensor(ZUN_NN_INT16, {2});
    // The bits are copied unconverted: 65535 is 0xFFFF, which reads back as -1 in a signed short.
    ASSERT_EQ(util::initialize_data(*i16, uv), ZUN_NN_SUCCESS);
    EXPECT_EQ(read_values<short>(*i16), (std::vector<short>{-1, 1}));
}

// The source pointer is checked before the tensor is touched, so nothing is allocated and the
// quantization type stays. The type and size refusals come later and do leave changes.
TEST_F(MatmulTest, InitializeDataWithNullSourceChangesNothing) {
    tensor_ptr t = make_empty_tensor(ZUN_NN_INT16, {3});
    t->quantization().type = ZUN_NN_QUANT_TF16;
    EXPECT_EQ(util::initialize_data<short>(*t, nullptr), ZUN_NN_ERR_FAILED);
    EXPECT_EQ(t->storage().data, nullptr);
    EXPECT_EQ(t->quantization().type, ZUN_NN_QUANT_TF16);
}

TEST_F(MatmulTest, InitializeDataNeverReadsPastTheSource) {
    // Three bytes of source for a FLOAT32 tensor of three elements.
    const signed char narrow[] = {1, 2, 3};
    tensor_ptr f = make_empty_tensor(ZUN_NN_FLOAT32, {3});
    // The source is taken to hold as many values as the tensor has elements, 3 * 1 = 3 bytes here,
    // while the tensor needs 12. The copy is refused whole; the zeros read back below show that no
    // part of it was made.
    EXPECT_EQ(util::initialize_data(*f, narrow), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(read_values<float>(*f), std::vector<float>(3, 0.0f));

    // Thirteen bytes hold three floats, but the source holds only twelve.
    std::vector<uint8_t> thirteen(13);
    tensor_ptr g = make_empty_tensor(ZUN_NN_FLOAT32, {3});
    // 13 / 4 rounds down to 3, so the element count alone would accept this block. A copy sized by
    // the block would read one byte past the twelve in the source.
    zun_test::borrow_storage(*g, thirteen, 0, 13);
    g->data_ownership() = true;
    const float three[] = {1, 2, 3};
    EXPECT_EQ(util::initialize_data(*g, three), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(thirteen, std::vector<uint8_t>(13, 0));
    // Detached so that the tensor doesn't try to release the vector's bytes.
    g->data_ownership() = false;
    g->storage().data = nullptr;
}

// ---- rand ----

// A fixed sequence of draws for the random fills.
std::vector<int> g_draws;
// Grows by one per draw and is not wrapped, so besides picking the next value it tells a test how
// many draws were made.
size_t g_next_draw = 0;
// Starts over when the sequence is used up, so a fill may need more values than were given.
// g_draws must not be empty, since the index is taken modulo its size.
int next_draw() { return g_draws[g_next_draw++ % g_draws.size()]; }

// Restarts the sequence at its first value and installs it as the source. It stays in force until
// it is replaced or TearDown resets it.
void use_draws(std::vector<int> draws) {
    g_draws = std::move(draws);
    g_next_draw = 0;
    util::set_rand_source(&next_draw);
}

// The largest int, 2^31 - 1, used as the top of the range of draws.
constexpr int kRandMax = 2147483647;

// The expected values follow 1 + 2 * draw / 2^31: a draw of 0 gives 1, 2^30 gives 1 + 2 * 0.5 = 2,
// and the largest draw gives 3 because of the rounding noted below. The upper end can therefore be
// reached.
TEST_F(MatmulTest, RandFloatRunsFromOneUpToThree) {
    use_draws({0, 1 << 30, kRandMax});
    tensor_ptr t = make_empty_tensor(ZUN_NN_FLOAT32, {3});
    t->quantization().type = ZUN_NN_QUANT_TF8;
    ASSERT_EQ(util::rand(*t), ZUN_NN_SUCCESS);
    // 2^31 - 1 rounds to 2^31 in single precision.
    EXPECT_EQ(read_values<float>(*t), (std::vector<float>{1.0f, 2.0f, 3.0f}));
    EXPECT_EQ(t->quantization().type, ZUN_NN_QUANT_NONE);
}

struct rand_int_case {
    zun_nn_data_type type;
    std::vector<int> draws;
    // Held as long so that one table serves all three element widths.
    std::vector<long> expected;
    zun_nn_quant_type quant_type;
};

// The expected values follow minimum + draw mod (maximum - minimum), so the maximum itself does
// not occur. For INT8 the divisor is 255: 254 gives -128 + 254 = 126, 255 wraps to -128, and 2^31
// - 1 leaves 127, giving -1. For INT32 the divisor is larger than the draws, so they are simply
// added to the minimum and the largest one gives -1.
TEST_F(MatmulTest, RandIntegersRunFromTheMinimumToOneBelowTheMaximum) {
    const rand_int_case cases[] = {
        {ZUN_NN_INT8, {0, 254, 255, kRandMax}, {-128, 126, -128, -1}, ZUN_NN_QUANT_TF8},
        {ZUN_NN_INT16, {0, 65534, 65535, kRandMax}, {-32768, 32766, -32768, -32768 + 32767}, ZUN_NN_QUANT_TF16},
        {ZUN_NN_INT32, {0, 1, kRandMax, 5}, {-2147483648L, -2147483647L, -1, -2147483643L}, ZUN_NN_QUANT_TF32},
    };
    for (const rand_int_case& c : cases) {
        use_draws(c.draws);
        tensor_ptr t = make_empty_tensor(c.type, {4});
        ASSERT_EQ(util::rand(*t), ZUN_NN_SUCCESS) << c.type;
        std::vector<long> got;
        // The elements have to be read with the width they were stored in before they are widened
        // for the comparison.
        if (c.type == ZUN_NN_INT8) {
            for (signed char v : read_values<signed char>(*t)) got.push_back(v);
        } else if (c.type == ZUN_NN_INT16) {
            for (short v : read_values<short>(*t)) got.push_back(v);
        } else {
            for (int v : read_values<int>(*t)) got.push_back(v);
        }
        EXPECT_EQ(got, c.expected) << c.type;
        EXPECT_EQ(t->quantization().type, c.quant_type) << c.type;
    }
}

// As with the constant fills, the block is allocated before the type is refused. The counter still
// at zero shows that no draw was used up.
TEST_F(MatmulTest, RandRefusesOtherTypesAfterAllocating) {
    use_draws({1});
    tensor_ptr t = make_empty_tensor(ZUN_NN_UINT8, {3});
    EXPECT_EQ(util::rand(*t), ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_NE(t->storage().data, nullptr);
    EXPECT_EQ(g_next_draw, 0u);
}

// Seeding twice with the same value restarts the library's sequence, so both first draws must
// agree. Another call to std::rand between the second seed and rand_value would break the match.
TEST_F(MatmulTest, RandWithoutSourceUsesTheCLibrary) {
    util::set_rand_source(nullptr);
    std::srand(7);
    const int first = std::rand();
    std::srand(7);
    EXPECT_EQ(util::rand_value(), first);
}

// ---- ones, zeros, rand by shape ----

TEST_F(MatmulTest, ZerosAndOnes) {
    // The function returns a raw pointer that the caller owns, hence the unique_ptr around it.
    std::unique_ptr<zun_nn_tensor> z(util::zeros({2, 3}, ZUN_NN_FLOAT32));
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(z->name(), "zeros");
    EXPECT_EQ(z->storage().layout.order, (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(read_values<float>(*z), std::vector<float>(6, 0.0f));
    EXPECT_EQ(z->quantization().type, ZUN_NN_QUANT_NONE);

    std::unique_ptr<zun_nn_tensor> o(util::ones({4}, ZUN_NN_INT8));
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->name(), "ones");
    EXPECT_EQ(read_values<signed char>(*o), std::vector<signed char>(4, 1));
    // The same quantization type that initialize_value sets for INT8.
    EXPECT_EQ(o->quantization().type, ZUN_NN_QUANT_TF8);
    EXPECT_NE(o->id(), z->id());

    // There is no status to return, so a data type that the fills refuse shows up as a null
    // pointer.
    EXPECT_EQ(util::ones({4}, ZUN_NN_DOUBLE), nullptr);
    EXPECT_EQ(util::zeros({4}, ZUN_NN_FLOAT16), nullptr);
}

TEST_F(MatmulTest, RandByShape) {
    use_draws({0, 254, 100});
    // The refused type uses no draw, so the INT8 tensor below still starts with the 0 of the
    // sequence.
    EXPECT_EQ(util::rand({3}, ZUN_NN_UINT8), nullptr);
    std::unique_ptr<zun_nn_tensor> r(util::rand({3}, ZUN_NN_INT8));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->name(), "rand");
    // The last value is -128 + 100 = -28.
    EXPECT_EQ(read_values<signed char>(*r), (std::vector<signed char>{-128, 126, -28}));
}

// ---- vector conversions ----

void make_const(zun_nn_tensor& t) { t.flag() |= ZUN_NN_TENSOR_FLAG_CONSTANT; }

// Values are checked and written one at a time, so those before the offending one stay in the
// tensor: {1, 200, 3} leaves 1, 0, 0. A caller can't take a failed call to mean an unchanged
// tensor. Messages are compared whole, newline included, and the two range messages begin with
// different words.
TEST_F(MatmulTest, SetTensorFromVectorStopsAtTheFirstValueOutOfRange) {
    tensor_ptr t = make_tensor(ZUN_NN_INT8, {3});
    make_const(*t);
    int status = 0;
    EXPECT_EQ(capture([&] { status = util::set_tensor_from_vector(*t, {1, 200, 3}); }),
              "INFO: Vector element value too large for tensor data type\n");
    EXPECT_EQ(status, ZUN_NN_ERR_INVALID);
    EXPECT_EQ(read_values<signed char>(*t), (std::vector<signed char>{1, 0, 0}));

    EXPECT_EQ(capture([&] { status = util::set_tensor_from_vector(*t, {5, 6, -129}); }),
              "INFO: Tensor element value too small for tensor data type\n");
    EXPECT_EQ(status, ZUN_NN_ERR_INVALID);
    EXPECT_EQ(read_values<signed char>(*t), (std::vector<signed char>{5, 6, 0}));

    EXPECT_EQ(capture([&] { status = util::set_tensor_from_vector(*t, {1, 2}); }),
              "INFO: Vector (2) and tensor (3) must have the same number of elements.\n");
    EXPECT_EQ(status, ZUN_NN_ERR_INVALID);
}

// Both limits of INT8 and INT16 are accepted, and 32768 is the first value beyond INT16. An int
// always fits INT32 and INT64, so those two take the values as they are.
TEST_F(MatmulTest, SetTensorFromVectorByType) {
    tensor_ptr i8 = make_tensor(ZUN_NN_INT8, {2});
    tensor_ptr i16 = make_tensor(ZUN_NN_INT16, {2});
    tensor_ptr i32 = make_tensor(ZUN_NN_INT32, {2});
    tensor_ptr i64 = make_tensor(ZUN_NN_INT64, {2});
    for (zun_nn_tensor* t : {i8.get(), i16.get(), i32.get(), i64.get()}) {
        make_const(*t);
    }
    EXPECT_EQ(util::set_tensor_from_vector(*i8, {-128, 127}), ZUN_NN_SUCCESS);
    EXPECT_EQ(read_values<signed char>(*i8), (std::vector<signed char>{-128, 127}));
    EXPECT_EQ(util::set_tensor_from_vector(*i16, {-32768, 32767}), ZUN_NN_SUCCESS);
    EXPECT_EQ(read_values<short>(*i16), (std::vector<short>{-32768, 32767}));
    int status = 0;
    EXPECT_EQ(capture([&] { status = util::set_tensor_from_vector(*i16, {0, 32768}); }),
              "INFO: Vector element value too large for tensor data type\n");
    EXPECT_EQ(status, ZUN_NN_ERR_INVALID);
    // 2147483648 is not an int literal, so the smallest int is written as a difference.
    EXPECT_EQ(util::set_tensor_from_vector(*i32, {-2147483647 - 1, 5}), ZUN_NN_SUCCESS);
    EXPECT_EQ(read_values<int>(*i32), (std::vector<int>{-2147483647 - 1, 5}));
    EXPECT_EQ(util::set_tensor_from_vector(*i64, {-5, 7}), ZUN_NN_SUCCESS);
    EXPECT_EQ(read_values<long>(*i64), (std::vector<long>{-5, 7}));
    EXPECT_EQ(capture([&] { status = util::set_tensor_from_vector(*i32, {1}); }),
              "INFO: Vector (1) and tensor (2) must have the same number of elements.\n");
    EXPECT_EQ(status, ZUN_NN_ERR_INVALID);
}

// Neither direction accepts a tensor without the constant flag. The loop sets the flag so that its
// calls get as far as the type check, which refuses INT4 even though INT8 is supported.
TEST_F(MatmulTest, ConversionsRefuseTensorsNotConstantAndOtherTypes) {
    tensor_ptr t = make_tensor(ZUN_NN_INT32, {2});
    std::vector<int> values;
    int status = 0;
    EXPECT_EQ(capture([&] { status = util::set_tensor_from_vector(*t, {1, 2}); }),
              "INFO: Can only set vector for a constant tensor, tensor not ready\n");
    EXPECT_EQ(status, ZUN_NN_ERR_NOT_READY);
    EXPECT_EQ(capture([&] { status = util::get_vector_from_tensor(*t, values); }),
              "INFO: Can only get vector from a constant tensor, tensor not ready\n");
    EXPECT_EQ(status, ZUN_NN_ERR_NOT_READY);

    for (zun_nn_data_type type : {ZUN_NN_FLOAT32, ZUN_NN_UINT8, ZUN_NN_INT4}) {
        tensor_ptr other = make_tensor(type, {2});
        make_const(*other);
        EXPECT_EQ(capture([&] { status = util::set_tensor_from_vector(*other, {1, 2}); }),
                  "INFO: Invalid data type for int vector\n");
        EXPECT_EQ(status, ZUN_NN_ERR_INVALID);
        EXPECT_EQ(capture([&] { status = util::get_vector_from_tensor(*other, values); }),
                  "INFO: Invalid data type for int vector\n");
        EXPECT_EQ(status, ZUN_NN_ERR_INVALID);
    }
    // None of the refused reads added anything to the vector.
    EXPECT_TRUE(values.empty());
}

// Reading appends and does not clear the vector: the 42 stays in front and the four tensors follow
// in loop order. Narrow elements keep their sign, so the byte 0xFF arrives as -1 and not as 255.
TEST_F(MatmulTest, GetVectorFromTensorAppendsSignExtendedValues) {
    tensor_ptr i8 = make_tensor<signed char>(ZUN_NN_INT8, {2}, {-1, 7});
    tensor_ptr i16 = make_tensor<short>(ZUN_NN_INT16, {1}, {-300});
    tensor_ptr i32 = make_tensor<int>(ZUN_NN_INT32, {1}, {-70000});
    tensor_ptr i64 = make_tensor<long>(ZUN_NN_INT64, {2}, {-2147483648L, 2147483647L});
    std::vector<int> values{42};
    for (zun_nn_tensor* t : {i8.get(), i16.get(), i32.get(), i64.get()}) {
        make_const(*t);
        ASSERT_EQ(util::get_vector_from_tensor(*t, values), ZUN_NN_SUCCESS);
    }
    EXPECT_EQ(values, (std::vector<int>{42, -1, 7, -300, -70000, -2147483647 - 1, 2147483647}));
}

TEST_F(MatmulTest, GetVectorFromInt64StopsAtValuesBeyondInt) {
    // 2147483648 is one more than the largest int. It is given as a long, so this code needs a
    // platform where long has 64 bits.
    tensor_ptr big = make_tensor<long>(ZUN_NN_INT64, {3}, {5, 2147483648L, 6});
    make_const(*big);
    std::vector<int> values;
    int status = 0;
    EXPECT_EQ(capture([&] { status = util::get_vector_from_tensor(*big, values); }),
              "INFO: Tensor element value too large for int vector\n");
    EXPECT_EQ(status, ZUN_NN_ERR_INVALID);
    // The 5 was appended before the bad element stopped the loop, and the 6 behind it was never
    // reached.
    EXPECT_EQ(values, (std::vector<int>{5}));

    // One below the smallest int. This goes through the typed helper directly, with the element
    // type as its template argument, and gives the message for the other end of the range.
    tensor_ptr small = make_tensor<long>(ZUN_NN_INT64, {1}, {-2147483649L});
    make_const(*small);
    EXPECT_EQ(capture([&] { status = util::populate_vector_from_tensor<long>(*small, values); }),
              "INFO: Tensor element value too small for int vector\n");
    EXPECT_EQ(status, ZUN_NN_ERR_INVALID);
}

// A tensor may claim more elements than its storage holds: 3 * 4 = 12 bytes against 8 here. Such
// calls are refused before the first element, unlike range errors, which keep the values handled
// so far.
TEST_F(MatmulTest, ConversionsStayInsideTheStorage) {
    // Three INT32 elements claimed over an eight-byte block.
    std::vector<uint8_t> eight(8);
    tensor_ptr t = make_empty_tensor(ZUN_NN_INT32, {3});
    zun_test::borrow_storage(*t, eight, 0, 8);
    make_const(*t);
    std::vector<int> values;
    EXPECT_EQ(util::get_vector_from_tensor(*t, values), ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(values.empty());
    EXPECT_EQ(util::set_tensor_from_vector(*t, {1, 2, 3}), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(eight, std::vector<uint8_t>(8, 0));

    std::vector<uint8_t> two(2);
    tensor_ptr i8 = make_empty_tensor(ZUN_NN_INT8, {3});
    zun_test::borrow_storage(*i8, two, 0, 2);
    make_const(*i8);
    EXPECT_EQ(util::set_tensor_from_vector(*i8, {1, 2, 3}), ZUN_NN_ERR_INVALID);
    tensor_ptr i64 = make_empty_tensor(ZUN_NN_INT64, {1});
    // The vector has the eight bytes one INT64 needs, but the view covers only four of them; the
    // view's size is the limit that counts.
    zun_test::borrow_storage(*i64, eight, 0, 4);
    make_const(*i64);
    EXPECT_EQ(util::get_vector_from_tensor(*i64, values), ZUN_NN_ERR_INVALID);
}

// Both directions work in place on the borrowed block, starting at byte 4. That is unlike the
// fills, which give a view storage of its own; here the lender sees the new 3 and 4.
TEST_F(MatmulTest, ConversionsUseTheByteOffset) {
    std::vector<uint8_t> block(6, 0);
    block[4] = 0xFE;  // -2
    block[5] = 9;
    tensor_ptr t = make_empty_tensor(ZUN_NN_INT8, {2});
    zun_test::borrow_storage(*t, block, 4, 2);
    make_const(*t);
    std::vector<int> values;
    ASSERT_EQ(util::get_vector_from_tensor(*t, values), ZUN_NN_SUCCESS);
    EXPECT_EQ(values, (std::vector<int>{-2, 9}));
    ASSERT_EQ(util::set_tensor_from_vector(*t, {3, 4}), ZUN_NN_SUCCESS);
    EXPECT_EQ(block, (std::vector<uint8_t>{0, 0, 0, 0, 3, 4}));
}

// ---- content tests ----

struct non_negative_case {
    // Label printed when a case fails, since the index alone would say little.
    const char* what;
    tensor_ptr tensor;
    bool expected;
};

// For the types that are read, the answer is yes unless an element compares less than zero, so
// -0.0 and NaN both pass. FLOAT16, UINT4 and INT64 get no whatever they hold, so a false result
// does not prove that a negative value exists.
TEST_F(MatmulTest, IsNonNegative) {
    std::vector<non_negative_case> cases;
    cases.push_back({"FLOAT32 -0.0 and NaN", make_tensor<float>(ZUN_NN_FLOAT32, {2}, {-0.0f, std::nanf("")}), true});
    cases.push_back({"FLOAT32 1, -1", make_tensor<float>(ZUN_NN_FLOAT32, {2}, {1, -1}), false});
    cases.push_back({"DOUBLE tiny negative", make_tensor<double>(ZUN_NN_DOUBLE, {1}, {-1e-300}), false});
    cases.push_back({"DOUBLE 0, 2", make_tensor<double>(ZUN_NN_DOUBLE, {2}, {0, 2}), true});
    // Eight-bit unsigned values can't be negative, so the answer is yes even without data to read.
    cases.push_back({"UINT8 without data", make_empty_tensor(ZUN_NN_UINT8, {4}), true});
    cases.push_back({"UINT64", make_tensor(ZUN_NN_UINT64, {1}), true});
    cases.push_back({"INT8 -1", make_tensor<signed char>(ZUN_NN_INT8, {2}, {3, -1}), false});
    cases.push_back({"INT8 127", make_tensor<signed char>(ZUN_NN_INT8, {1}, {127}), true});
    // An INT4 element sits sign-extended in a byte of its own, so the sign is that of the byte.
    cases.push_back({"INT4 -8 (sign bit)", make_tensor<signed char>(ZUN_NN_INT4, {1}, {-8}), false});
    cases.push_back({"INT4 7", make_tensor<signed char>(ZUN_NN_INT4, {1}, {7}), true});
    cases.push_back({"INT16 5, -2", make_tensor<short>(ZUN_NN_INT16, {2}, {5, -2}), false});
    cases.push_back({"INT32 0, 7", make_tensor<int>(ZUN_NN_INT32, {2}, {0, 7}), true});
    cases.push_back({"INT64", make_tensor<long>(ZUN_NN_INT64, {1}, {3}), false});
    cases.push_back({"UINT4", make_tensor(ZUN_NN_UINT4, {1}), false});
    cases.push_back({"FLOAT16", make_tensor(ZUN_NN_FLOAT16, {1}), false});
    // A tensor without elements has nothing negative in it and gets yes, while one that has
    // elements but no data gets no.
    cases.push_back({"INT32 without elements", make_tensor(ZUN_NN_INT32, {0}), true});
    cases.push_back({"INT32 without data", make_empty_tensor(ZUN_NN_INT32, {2}), false});
    for (const non_negative_case& c : cases) {
        // Stops the test if the helper failed to build a tensor, before the next line dereferences
        // it.
        ASSERT_NE(c.tensor, nullptr) << c.what;
        EXPECT_EQ(util::is_non_negative(*c.tensor), c.expected) << c.what;
    }
}

TEST_F(MatmulTest, IsNonNegativeReadsOnlyTheStorage) {
    // Four INT32 elements claimed over eight bytes: not all of them can be
    // read, so the answer is no (the bytes beyond are zeros).
    std::vector<uint8_t> zeros(16, 0);
    tensor_ptr t = make_empty_tensor(ZUN_NN_INT32, {4});
    // The view covers eight of the sixteen bytes, enough for two of the four elements.
    zun_test::borrow_storage(*t, zeros, 0, 8);
    EXPECT_FALSE(util::is_non_negative(*t));
    // The elements start at the byte offset.
    std::vector<uint8_t> block(16, 0xFF);
    // The first eight bytes become two zeros; the remaining 0xFF bytes read as two INT32 values of
    // -1. A query that ignored the offset would wrongly accept the tail tensor below.
    std::memset(block.data(), 0, 8);
    tensor_ptr view = make_empty_tensor(ZUN_NN_INT32, {2});
    zun_test::borrow_storage(*view, block, 0, 8);
    EXPECT_TRUE(util::is_non_negative(*view));
    tensor_ptr tail = make_empty_tensor(ZUN_NN_INT32, {2});
    zun_test::borrow_storage(*tail, block, 8, 8);
    EXPECT_FALSE(util::is_non_negative(*tail));
}

// The two numbers are the first element and how many to look at. With -128 at index 1, (1, 1)
// finds it while (2, 1) and (0, 1) do not.
TEST_F(MatmulTest, HasMinInteger) {
    tensor_ptr i4 = make_tensor<signed char>(ZUN_NN_INT4, {2}, {-8, 7});
    // For INT4 the stored byte is compared with -128, not with -8, so the smallest four-bit value
    // does not count as a minimum.
    EXPECT_FALSE(util::has_min_integer(*i4, 0, 2));
    tensor_ptr i4_min = make_tensor<signed char>(ZUN_NN_INT4, {1}, {-128});
    EXPECT_TRUE(util::has_min_integer(*i4_min, 0, 1));
    tensor_ptr i8 = make_tensor<signed char>(ZUN_NN_INT8, {3}, {0, -128, 1});
    EXPECT_TRUE(util::has_min_integer(*i8, 0, 3));
    EXPECT_TRUE(util::has_min_integer(*i8, 1, 1));
    EXPECT_FALSE(util::has_min_integer(*i8, 2, 1));
    EXPECT_FALSE(util::has_min_integer(*i8, 0, 1));
    tensor_ptr i16 = make_tensor<short>(ZUN_NN_INT16, {4}, {1, 2, -32768, 3});
    EXPECT_TRUE(util::has_min_integer(*i16, 1, 2));
    EXPECT_FALSE(util::has_min_integer(*i16, 3, 1));
    tensor_ptr i32 = make_tensor<int>(ZUN_NN_INT32, {2}, {0, -2147483647 - 1});
    EXPECT_TRUE(util::has_min_integer(*i32, 0, 2));
    tensor_ptr i64 = make_tensor<long>(ZUN_NN_INT64, {1}, {std::numeric_limits<long>::min()});
    EXPECT_TRUE(util::has_min_integer(*i64, 0, 1));
    tensor_ptr u8 = make_tensor<unsigned char>(ZUN_NN_UINT8, {1}, {0});
    // Zero is the smallest UINT8 value, but unsigned types do not count.
    EXPECT_FALSE(util::has_min_integer(*u8, 0, 1));
    // A count of zero or less covers no elements, even when it starts on the minimum.
    EXPECT_FALSE(util::has_min_integer(*i8, 1, 0));
    EXPECT_FALSE(util::has_min_integer(*i8, 1, -1));
}

// Ranges that leave the tensor at either end must not lead to reads outside its storage. The last
// range has a start and count whose sum does not fit an int, so the bounds can't rest on a plain
// int addition.
TEST_F(MatmulTest, HasMinIntegerStaysInsideTheStorage) {
    tensor_ptr i8 = make_tensor<signed char>(ZUN_NN_INT8, {3}, {0, 1, 2});
    EXPECT_FALSE(util::has_min_integer(*i8, 2, 5));
    EXPECT_FALSE(util::has_min_integer(*i8, -1, 2));
    EXPECT_FALSE(util::has_min_integer(*i8, 2147483647, 2147483647));
    tensor_ptr no_data = make_empty_tensor(ZUN_NN_INT16, {3});
    // A tensor without data gives false, not an error, since the function has no status to return.
    EXPECT_FALSE(util::has_min_integer(*no_data, 0, 3));
}

}  // namespace
