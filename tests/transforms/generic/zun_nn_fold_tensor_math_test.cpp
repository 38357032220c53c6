// The in-place arithmetic of the folds: per-channel scaling along one
// dimension, row-vector products, and the refusal of an operand that does
// not stretch onto the rewritten tensor.

#include "transforms/generic/zun_nn_fold_tensor_math.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <vector>

#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/transforms/generic/zun_test_rewrite_graphs.h"

namespace {

using math = zun_nn_fold_tensor_math;
using values = std::vector<float>;
using zun_test_rewrite::floats_of;

// A FLOAT32 tensor of that shape holding `data`, identity layout.
math::tensor_ptr floats(const zun_nn_tensor_shape& shape, const values& data) {
    // The caller must pass one float per element of the shape: the copy takes its length from the
    // storage, not from data. The size check reports a mismatch but does not stop the copy.
    math::tensor_ptr t(zun_nn_factory::get()->create_tensor("t", ZUN_NN_FLOAT32, shape, zun_nn_quant()));
    zun_nn_data_layout identity;
    identity.set_default(static_cast<int>(shape.size()));
    t->storage().layout.order = identity.order;
    EXPECT_EQ(t->alloc_storage(), ZUN_NN_SUCCESS);
    EXPECT_EQ(t->storage().byte_size, data.size() * sizeof(float));
    std::memcpy(t->storage().data, data.data(), t->storage().byte_size);
    return t;
}

// One call of scale_along on the fixed 2x3 matrix, with the status and the content expected
// afterwards. A refused row expects the matrix as it was.
struct scale_row {
    const char* name;
    zun_nn_tensor_shape vector_shape;
    values vector;
    int dim;
    int status;
    values result;  // of a = ((1, 2, 3), (4, 5, 6))
};
void PrintTo(const scale_row& row, std::ostream* os) { *os << row.name; }

class ScaleAlongTest : public ::testing::TestWithParam<scale_row> {};

TEST_P(ScaleAlongTest, ScalesOneDimension) {
    const scale_row& row = GetParam();
    math::tensor_ptr a = floats({2, 3}, {1, 2, 3, 4, 5, 6});
    math::tensor_ptr v = floats(row.vector_shape, row.vector);
    // The scaling writes into a itself, so the content is read back on refusal too; a refused call
    // must not have scaled part of it.
    EXPECT_EQ(math::scale_along(*a, *v, row.dim), row.status);
    EXPECT_EQ(floats_of(a.get()), row.result);
    EXPECT_EQ(a->shape(), (zun_nn_tensor_shape{2, 3}));
}

// The same six values that ScalesOneDimension puts into a; the two literals have to change
// together.
const values kUntouched = {1, 2, 3, 4, 5, 6};

// Along dimension 0 each value scales a row: (2, 10) turns (1, 2, 3) into (2, 4, 6) and (4, 5, 6)
// into (40, 50, 60). Along dimension 1 each value scales a column, and a single value stretches
// over the whole dimension. The 1x2 operand has the right count for two rows, so its refusal comes
// from its rank.
INSTANTIATE_TEST_SUITE_P(
    Rows, ScaleAlongTest,
    ::testing::Values(scale_row{"rows", {2}, {2, 10}, 0, ZUN_NN_SUCCESS, {2, 4, 6, 40, 50, 60}},
                      scale_row{"columns", {3}, {1, 0, -1}, 1, ZUN_NN_SUCCESS, {1, 0, -3, 4, 0, -6}},
                      scale_row{"one_value_for_all_rows", {1}, {3}, 0, ZUN_NN_SUCCESS, {3, 6, 9, 12, 15, 18}},
                      // Three values cannot run along two rows.
                      scale_row{"too_many_values", {3}, {1, 2, 3}, 0, ZUN_NN_ERR_INVALID, kUntouched},
                      scale_row{"matrix_of_values", {1, 2}, {1, 2}, 0, ZUN_NN_ERR_INVALID, kUntouched},
                      scale_row{"dimension_outside_the_rank", {2}, {1, 2}, 2, ZUN_NN_ERR_INVALID, kUntouched}),
    zun_test_row_name());

// The kernel would stretch a onto b's shape and read b[0] only: refused.
TEST(FoldTensorMathTest, InPlaceNeedsTheOperandToStretchOntoTheTarget) {
    math::tensor_ptr a = floats({1, 1}, {5});
    math::tensor_ptr b = floats({1, 3}, {1, 2, 3});
    EXPECT_EQ(math::add_in_place(*a, *b), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(math::multiply_in_place(*a, *b), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(floats_of(a.get()), values{5});
    // The other way round works: the single 5 stretches over three columns, giving 1 + 5, 2 + 5
    // and 3 + 5.
    EXPECT_EQ(math::add_in_place(*b, *a), ZUN_NN_SUCCESS);
    EXPECT_EQ(floats_of(b.get()), (values{6, 7, 8}));
}

// b + (1, 2) x ((1, 2), (3, 4)) = (1 + 7, 1 + 10).
TEST(FoldTensorMathTest, AddsRowProduct) {
    math::tensor_ptr b = floats({1, 2}, {1, 1});
    EXPECT_EQ(math::add_row_product(*b, *floats({2}, {1, 2}), *floats({2, 2}, {1, 2, 3, 4})), ZUN_NN_SUCCESS);
    EXPECT_EQ(floats_of(b.get()), (values{8, 11}));
    // The same two values shaped as a 1x2 matrix are refused: the vector has to be of rank 1.
    EXPECT_EQ(math::add_row_product(*b, *floats({1, 2}, {1, 2}), *floats({2, 2}, {1, 2, 3, 4})), ZUN_NN_ERR_INVALID);
}

TEST(FoldTensorMathTest, RowAndTranspose) {
    math::tensor_ptr v = floats({3}, {1, 2, 3});
    EXPECT_EQ(math::as_row(*v), ZUN_NN_SUCCESS);
    EXPECT_EQ(v->shape(), (zun_nn_tensor_shape{1, 3}));
    // A second call finds a row already and leaves the shape alone, so callers need not check
    // first.
    EXPECT_EQ(math::as_row(*v), ZUN_NN_SUCCESS);
    EXPECT_EQ(v->shape(), (zun_nn_tensor_shape{1, 3}));

    math::tensor_ptr turned;
    ASSERT_EQ(math::transposed(*floats({2, 3}, {1, 2, 3, 4, 5, 6}), turned), ZUN_NN_SUCCESS);
    EXPECT_EQ(turned->shape(), (zun_nn_tensor_shape{3, 2}));
    EXPECT_EQ(floats_of(turned.get()), (values{1, 4, 2, 5, 3, 6}));
    // turned still holds the 3x2 result here, so the null check below shows that a refusal clears
    // the output instead of leaving the old tensor in it.
    EXPECT_EQ(math::transposed(*floats({1, 2, 3}, {1, 2, 3, 4, 5, 6}), turned), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(turned, nullptr);
}

}  // namespace
