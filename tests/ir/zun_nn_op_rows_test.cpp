/*
 * Checks tables of rows keyed by operator: distinctness is tested at compile time, and an index
 * built from one member of the rows is looked up by operator.
 */
#include "ir/zun_nn_op_rows.h"

#include <gtest/gtest.h>

namespace {

struct test_row {
    zun_nn_op_type op;
    int value;
};

constexpr test_row kRows[] = {{CONV2D, 7}, {RELU, 3}, {UNSQUEEZE_DYNAMIC, 5}};
constexpr test_row kRepeated[] = {{CONV2D, 7}, {RELU, 3}, {CONV2D, 1}};
// One operator below the enumeration and, in the next table, one just past its end.
constexpr test_row kBelow[] = {{static_cast<zun_nn_op_type>(-1), 1}};
constexpr test_row kAbove[] = {{ZUN_NN_OP_COUNT, 1}};

static_assert(zun_nn_op_rows_distinct(kRows), "distinct rows pass");
static_assert(!zun_nn_op_rows_distinct(kRepeated), "an operator named twice is caught");
static_assert(!zun_nn_op_rows_distinct(kBelow) && !zun_nn_op_rows_distinct(kAbove),
              "operators outside the enumeration are caught");

constexpr zun_nn_op_index<int> kIndex = zun_nn_op_rows_index(kRows, &test_row::value);

TEST(OpRows, IndexFindsRowsAndDefaultsElsewhere) {
    EXPECT_EQ(zun_nn_op_rows_find(kIndex, CONV2D), 7);
    EXPECT_EQ(zun_nn_op_rows_find(kIndex, RELU), 3);
    EXPECT_EQ(zun_nn_op_rows_find(kIndex, UNSQUEEZE_DYNAMIC), 5);
    // An operator without a row gives 0, as does one outside the enumeration, so a row holding 0
    // looks the same as no row.
    EXPECT_EQ(zun_nn_op_rows_find(kIndex, NOP), 0);
    EXPECT_EQ(zun_nn_op_rows_find(kIndex, static_cast<zun_nn_op_type>(-3)), 0);
    EXPECT_EQ(zun_nn_op_rows_find(kIndex, ZUN_NN_OP_COUNT), 0);
}

}  // namespace
