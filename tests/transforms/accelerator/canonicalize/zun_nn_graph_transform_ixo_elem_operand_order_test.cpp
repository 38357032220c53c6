// The operands of an element-wise node that commutes put with the one of the
// output's shape first; the operations that do not commute, and operands
// neither or both of which have the output's shape, left as they are.

#include "transforms/accelerator/canonicalize/zun_nn_graph_transform_ixo_elem_operand_order.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/transforms/accelerator/canonicalize/zun_test_canonicalize.h"

namespace {

using namespace zun_test_canonicalize;
using transform_t = zun_nn_graph_transform_ixo_elem_operand_order;

const zun_nn_tensor_shape kMap = {1, 8, 8, 4};

struct order_row {
    const char* name;
    zun_nn_op_type kind;
    elementwise_operand x, y;  // inputs 0 and 1 as built
    zun_nn_tensor_shape out;
    bool swapped;
};
void PrintTo(const order_row& row, std::ostream* os) { *os << row.name; }

class ElemOperandOrderTest : public ::testing::TestWithParam<order_row> {};

// After the pass input 0 holds y's tensor and is fed by y where the row
// swaps (input 1 then x's), and both stay where they were otherwise.
TEST_P(ElemOperandOrderTest, PutsTheOutputShapedOperandFirst) {
    const order_row& row = GetParam();
    zun_test_graph g = elementwise(row.x, row.y, row.out, row.kind);
    ASSERT_TRUE(g);
    transform_t transform(*zun_nn_factory::get());
    bool changed = false;
    ASSERT_EQ(run_keeping_changed(transform, g, changed), ZUN_NN_SUCCESS);
    EXPECT_EQ(changed, row.swapped);
    const zun_nn_node* a = g["a"];
    const std::string first = row.swapped ? "y" : "x";
    const std::string second = row.swapped ? "x" : "y";
    ASSERT_NE(producer_of(a, 0), nullptr);
    ASSERT_NE(producer_of(a, 1), nullptr);
    EXPECT_EQ(producer_of(a, 0)->name(), first);
    EXPECT_EQ(producer_of(a, 1)->name(), second);
    EXPECT_EQ(a->get_tensor(ZUN_NN_PORT_INPUT, 0), g[first]->get_tensor(ZUN_NN_PORT_OUTPUT, 0));
    EXPECT_EQ(a->get_tensor(ZUN_NN_PORT_INPUT, 1), g[second]->get_tensor(ZUN_NN_PORT_OUTPUT, 0));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ElemOperandOrderTest,
    ::testing::Values(
        order_row{"mul_gate_first", ELEMENTWISE_MUL, {{1, 1, 1, 4}, false}, {kMap, false}, kMap, true},
        order_row{"add_one_value_first", ELEMENTWISE_ADD, {{1}, true}, {kMap, false}, kMap, true},
        order_row{"max_lower_rank_first", MAX, {{4}, true}, {kMap, false}, kMap, true},
        order_row{"min_pixel_first", MIN, {{1, 8, 8, 1}, false}, {kMap, false}, kMap, true},
        order_row{"sub_keeps_the_hosts_order", ELEMENTWISE_SUB, {{1, 1, 1, 4}, false}, {kMap, false}, kMap, false},
        order_row{"div_keeps_the_hosts_order", ELEMENTWISE_DIV, {{1}, true}, {kMap, false}, kMap, false},
        order_row{"map_already_first", ELEMENTWISE_MUL, {kMap, false}, {{1, 1, 1, 4}, false}, kMap, false},
        order_row{"same_shapes", ELEMENTWISE_ADD, {kMap, true}, {kMap, false}, kMap, false},
        // [1, 8, 1, 4] and [1, 1, 8, 4] broadcast to [1, 8, 8, 4]: neither
        // operand has the output's shape.
        order_row{"neither_has_the_output_shape", ELEMENTWISE_MUL, {{1, 8, 1, 4}, false}, {{1, 1, 8, 4}, false}, kMap,
                  false}),
    zun_test_row_name());

TEST(ElemOperandOrderCallTest, NamesItself) {
    transform_t transform(*zun_nn_factory::get());
    EXPECT_EQ(transform.name(), "elem_operand_order");
}

}  // namespace
