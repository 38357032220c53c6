// A squeeze or unsqueeze that reaches an element-wise op on its single-value
// operand rather than its data, and an operand some op computes: the mover
// leaves both where they are, with status 0.

#include "transforms/generic/movement/zun_nn_graph_transform_move_squeeze_unsqueeze.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/transforms/generic/movement/zun_test_movement.h"

namespace {

using namespace zun_test_movement;
using mover = zun_nn_graph_transform_move_squeeze_unsqueeze;

// in [1, 1, 4] -> mul -> out, and k -> "q" (axis 0) -> mul input 1: the
// squeeze kind on the operand's way, the data of a higher rank.
zun_test_graph squeeze_kind_on_operand(zun_nn_op_type kind, const zun_nn_tensor_shape& k_shape,
                                       const zun_nn_tensor_shape& q_shape) {
    return with_axes(zun_test_kit_build({input(shaped({1, 1, 4})), {"k", 5, CONSTANT_NODE, NOP, shaped(k_shape)},
                                         op("q", 2, kind, shaped(q_shape)), op("mul", 1, ELEMENTWISE_MUL, shaped({1, 1, 4})),
                                         output(3)},
                                        {{"in", "mul", "out"}, {"k", "q"}}, {{"q", 0, "mul", 1}}),
                     "q", {0});
}
zun_test_graph unsqueeze_on_operand() { return squeeze_kind_on_operand(UNSQUEEZE, {1, 1}, {1, 1, 1}); }
zun_test_graph squeeze_on_operand() { return squeeze_kind_on_operand(SQUEEZE, {1, 1, 1}, {1, 1}); }

struct operand_row {
    const char* name;
    graph_builder before;
};
void PrintTo(const operand_row& row, std::ostream* os) { *os << row.name; }

class OperandSideTest : public ::testing::TestWithParam<operand_row> {};

// Swapped below the op, the node would sit on the op's output, whose rank
// is the data's, with axes meant for the operand's.
TEST_P(OperandSideTest, StaysOnTheOperandDown) {
    mover transform(*zun_nn_factory::get());
    ASSERT_EQ(transform.set_direction(mover::MOVE_DOWN), ZUN_NN_SUCCESS);
    expect_transformed(transform, GetParam().before, nullptr, ZUN_NN_SUCCESS, false);
}

INSTANTIATE_TEST_SUITE_P(Rows, OperandSideTest,
                         ::testing::Values(operand_row{"unsqueeze", unsqueeze_on_operand},
                                           operand_row{"squeeze", squeeze_on_operand}),
                         zun_test_row_name());

// An op whose single value comes from another op (or a graph input) has two
// producers; the swap would carry the squeeze on the data alone.
TEST(MoveSqueezeOperandTest, ComputedOperandIsNotMovable) {
    for (zun_nn_node_type producer : {OP_NODE, INPUT_NODE}) {
        const zun_test_kit_node k =
            producer == OP_NODE ? op("k", 5, RELU, shaped({1})) : input(shaped({1}), 5, "k");
        std::vector<std::vector<std::string>> paths = {{"in", "e", "out"}};
        if (producer == OP_NODE) {
            paths.push_back({"in", "k"});
        }
        zun_test_graph g = zun_test_kit_build(
            {input(shaped({1, 4})), k, op("e", 2, ELEMENTWISE_ADD, shaped({1, 4}), 2), output(3)}, paths,
            {{"k", 0, "e", 1}});
        ASSERT_TRUE(g);
        mover transform(*zun_nn_factory::get());
        EXPECT_FALSE(transform.is_movable(*g["e"])) << (producer == OP_NODE ? "op" : "graph input");
    }
}

}  // namespace
