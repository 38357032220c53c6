// Squeeze and unsqueeze movement across element-wise operators by a single
// value: the exchanges, the copies the consumers read afterwards, and the
// neighbours that are never crossed.

#include "transforms/generic/movement/zun_nn_graph_transform_move_squeeze_unsqueeze.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "ir/nodes/properties/zun_nn_squeeze_properties.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/transforms/generic/movement/zun_test_movement.h"

namespace {

using namespace zun_test_movement;
using mover = zun_nn_graph_transform_move_squeeze_unsqueeze;

// The operand node "k" feeding input 1 of "mul": a constant, or an op node.
struct operand {
    zun_nn_tensor_shape shape = {1};
    bool from_op = false;
};

// in -> first -> second -> out, with k -> mul input 1; the squeeze of axis 0
// is named "sq", the multiplication "mul".
zun_test_graph build(const zun_test_kit_node& first, const zun_test_kit_node& second, const operand& k = operand(),
                     const zun_test_tensor_desc& in = shaped({1, 4})) {
    const zun_test_kit_node k_node =
        k.from_op ? op("k", 5, RELU, shaped(k.shape)) : zun_test_kit_node{"k", 5, CONSTANT_NODE, NOP, shaped(k.shape)};
    std::vector<zun_test_kit_node> nodes = {input(in), k_node, first, second, output(3)};
    std::vector<std::vector<std::string>> paths = {{"in", first.name, second.name, "out"}};
    if (k.from_op) {
        paths.push_back({"in", "k"});
    }
    return with_axes(zun_test_kit_build(nodes, paths, {{"k", 0, "mul", 1}}), "sq", {0});
}

zun_test_kit_node mul(const zun_test_tensor_desc& desc, int32_t id = 1) { return op("mul", id, ELEMENTWISE_MUL, desc); }
zun_test_kit_node squeeze(const zun_test_tensor_desc& desc, int32_t id = 2) { return op("sq", id, SQUEEZE, desc); }

// ---------------------------------------------------------------------------
// Passes

struct squeeze_row {
    const char* name;
    int direction;
    graph_builder before;
    graph_builder after;  // null: unchanged
    int status;
    bool changed;
};
void PrintTo(const squeeze_row& row, std::ostream* os) { *os << row.name; }

class MoveSqueezeTest : public ::testing::TestWithParam<squeeze_row> {};

TEST_P(MoveSqueezeTest, MovesAcrossScalarElementwiseOps) {
    const squeeze_row& row = GetParam();
    mover transform(*zun_nn_factory::get());
    ASSERT_EQ(transform.set_direction(row.direction), ZUN_NN_SUCCESS);
    expect_transformed(transform, row.before, row.after, row.status, row.changed);
}

// Up: the consumers read a copy of the squeeze's former output (name "sq:0",
// shape [4]); the squeeze's own output keeps its shape and takes the input's
// quantization.
zun_test_graph mul_then_squeeze() { return build(mul(shaped({1, 4})), squeeze(shaped({4}))); }
zun_test_graph squeeze_then_mul() { return renamed(build(squeeze(shaped({4})), mul(shaped({4}))), "mul", "sq:0"); }
// A quantized graph: the squeeze's output takes the input's quantization,
// the consumers keep reading the one they read.
zun_test_tensor_desc quantized(const zun_nn_tensor_shape& shape, float scale) {
    zun_test_tensor_desc desc = shaped(shape);
    desc.type = ZUN_NN_INT8;
    desc.quant = zun_nn_quant(ZUN_NN_QUANT_TF8, scale, 0, true, true);
    return desc;
}
zun_test_graph quantized_mul_then_squeeze() {
    return build(mul(quantized({1, 4}, 0.5f)), squeeze(quantized({4}, 0.25f)), operand(), quantized({1, 4}, 0.125f));
}
zun_test_graph quantized_squeeze_then_mul() {
    return renamed(
        build(squeeze(quantized({4}, 0.125f)), mul(quantized({4}, 0.25f)), operand(), quantized({1, 4}, 0.125f)), "mul",
        "sq:0");
}
// Down: the consumers read a copy of the multiplication's former output; the
// multiplication's output takes its input's shape and layout.
zun_test_graph squeeze_before_mul() { return build(squeeze(shaped({4})), mul(shaped({4}))); }
zun_test_graph mul_before_squeeze() { return renamed(build(mul(shaped({1, 4})), squeeze(shaped({4}))), "sq", "mul:0"); }

zun_test_graph mul_by_two_values_then_squeeze() {
    return build(mul(shaped({1, 4})), squeeze(shaped({4})), operand{{2}});
}
// A single value [1, 1] of more dimensions than the squeezed data [4]:
// moved, the product would broadcast to [1, 4] where the squeeze gave [4]
// (up), or the squeeze would cut the [1, 4] product the value gave (down).
zun_test_graph mul_by_higher_rank_value_then_squeeze() {
    return build(mul(shaped({1, 4})), squeeze(shaped({4})), operand{{1, 1}});
}
zun_test_graph squeeze_before_mul_by_higher_rank_value() {
    return build(squeeze(shaped({4})), mul(shaped({1, 4})), operand{{1, 1}});
}
zun_test_graph blocked_mul_then_squeeze() { return build(mul(laid_out({1, 4}, ZUN_NN_INT8, 8)), squeeze(shaped({4}))); }
zun_test_graph squeeze_before_blocked_mul() { return build(squeeze(laid_out({4}, ZUN_NN_INT8, 8)), mul(shaped({4}))); }
zun_test_graph squeeze_with_two_consumers() { return with_second_output(squeeze_before_mul(), "sq", 6); }
// The multiplication also feeds another consumer, which must keep reading
// the product.
zun_test_graph mul_with_two_consumers() { return with_second_output(mul_then_squeeze(), "mul", 6); }
// The single value comes from another op node: the swap would carry the
// squeeze on the data alone, so the graph stays as it is.
zun_test_graph mul_by_computed_value_then_squeeze() {
    return build(mul(shaped({1, 4})), squeeze(shaped({4})), operand{{1}, true});
}
// in -> sq -> unsq -> out, no element-wise op anywhere.
zun_test_graph squeeze_and_unsqueeze_alone() {
    zun_test_graph g =
        line({input(shaped({1, 4})), squeeze(shaped({4})), op("unsq", 4, UNSQUEEZE, shaped({1, 4})), output(3)});
    return with_axes(with_axes(std::move(g), "sq", {0}), "unsq", {0});
}

constexpr int kUp = mover::MOVE_UP;
constexpr int kDown = mover::MOVE_DOWN;

INSTANTIATE_TEST_SUITE_P(
    Rows, MoveSqueezeTest,
    ::testing::Values(
        squeeze_row{"up_across_a_scalar_multiplication", kUp, mul_then_squeeze, squeeze_then_mul, ZUN_NN_SUCCESS, true},
        squeeze_row{"up_carries_the_quantization", kUp, quantized_mul_then_squeeze, quantized_squeeze_then_mul,
                    ZUN_NN_SUCCESS, true},
        squeeze_row{"down_across_a_scalar_multiplication", kDown, squeeze_before_mul, mul_before_squeeze,
                    ZUN_NN_SUCCESS, true},
        squeeze_row{"operand_of_two_values_stays", kUp, mul_by_two_values_then_squeeze, nullptr, ZUN_NN_SUCCESS, false},
        squeeze_row{"higher_rank_value_stays_up", kUp, mul_by_higher_rank_value_then_squeeze, nullptr, ZUN_NN_SUCCESS,
                    false},
        squeeze_row{"higher_rank_value_stays_down", kDown, squeeze_before_mul_by_higher_rank_value, nullptr,
                    ZUN_NN_SUCCESS, false},
        squeeze_row{"channel_blocked_data_stays_up", kUp, blocked_mul_then_squeeze, nullptr, ZUN_NN_SUCCESS, false},
        squeeze_row{"channel_blocked_data_stays_down", kDown, squeeze_before_blocked_mul, nullptr, ZUN_NN_SUCCESS,
                    false},
        squeeze_row{"squeeze_with_two_consumers_stays_down", kDown, squeeze_with_two_consumers, nullptr, ZUN_NN_SUCCESS,
                    false},
        squeeze_row{"multiplication_with_two_consumers_stays_up", kUp, mul_with_two_consumers, nullptr, ZUN_NN_SUCCESS,
                    false},
        squeeze_row{"computed_operand_stays", kUp, mul_by_computed_value_then_squeeze, nullptr, ZUN_NN_SUCCESS,
                    false},
        squeeze_row{"nothing_to_cross", kUp, squeeze_and_unsqueeze_alone, nullptr, ZUN_NN_SUCCESS, false}),
    zun_test_row_name());

// ---------------------------------------------------------------------------

TEST(MoveSqueezeCallTest, NamesItself) {
    mover transform(*zun_nn_factory::get());
    EXPECT_EQ(transform.name(), "move_squeeze_unsqueeze");
    EXPECT_EQ(transform.info(), "move squeeze unsqueeze ops");
}

TEST(MoveSqueezeCallTest, WithoutAValidDirectionChangesNothing) {
    mover transform(*zun_nn_factory::get());
    for (int direction : {static_cast<int>(mover::MOVE_UNSET), 3}) {
        if (direction != mover::MOVE_UNSET) {
            transform.set_direction(direction);
        }
        zun_test_log_capture capture;
        expect_transformed(transform, mul_then_squeeze, nullptr, ZUN_NN_SUCCESS, false);
        EXPECT_EQ(zun_test_lines_with(capture.take(), "ERROR: Invalid direction to move transpose!").size(), 1u);
    }
}

TEST(MoveSqueezeCallTest, SecondRunFindsNothingToMove) {
    mover transform(*zun_nn_factory::get());
    for (int direction : {kUp, kDown}) {
        transform.set_direction(direction);
        expect_settles(transform, direction == kUp ? mul_then_squeeze : squeeze_before_mul);
    }
}

// A squeeze and a multiplication feeding each other would trade places for
// ever.
TEST(MoveSqueezeCallTest, CycleEndsThePass) {
    for (int direction : {kUp, kDown}) {
        mover transform(*zun_nn_factory::get());
        transform.set_direction(direction);
        expect_cycle_refused(transform, [] {
            return zun_test_kit_build(
                {{"k", 5, CONSTANT_NODE, NOP, shaped({1})}, squeeze(shaped({4})), mul(shaped({4}))},
                {{"sq", "mul", "sq"}}, {{"k", 0, "mul", 1}});
        });
    }
}

struct movable_row {
    const char* name;
    zun_nn_op_type op;
    zun_nn_tensor_shape operand;
    int32_t data_block;
    int32_t result_block;
    bool movable;
};
void PrintTo(const movable_row& row, std::ostream* os) { *os << row.name; }

class IsMovableTest : public ::testing::TestWithParam<movable_row> {};

TEST_P(IsMovableTest, AcceptsElementwiseOpsByOneValue) {
    const movable_row& row = GetParam();
    zun_test_graph g = zun_test_kit_build({input(laid_out({1, 8}, ZUN_NN_INT8, row.data_block)),
                                           {"k", 1, CONSTANT_NODE, NOP, shaped(row.operand)},
                                           op("e", 2, row.op, laid_out({1, 8}, ZUN_NN_INT8, row.result_block), 2),
                                           output(3)},
                                          {{"in", "e", "out"}}, {{"k", 0, "e", 1}});
    ASSERT_TRUE(g);
    mover transform(*zun_nn_factory::get());
    EXPECT_EQ(transform.is_movable(*g["e"]), row.movable);
}

INSTANTIATE_TEST_SUITE_P(Rows, IsMovableTest,
                         ::testing::Values(movable_row{"add", ELEMENTWISE_ADD, {1}, 0, 0, true},
                                           movable_row{"sub_scalar_shape", ELEMENTWISE_SUB, {1, 1, 1}, 0, 0, true},
                                           movable_row{"div", ELEMENTWISE_DIV, {1}, 0, 0, true},
                                           movable_row{"fused_mul", FUSED_ELEM_MUL, {1}, 0, 0, true},
                                           movable_row{"two_values", ELEMENTWISE_ADD, {2}, 0, 0, false},
                                           movable_row{"blocked_data", ELEMENTWISE_ADD, {1}, 8, 0, false},
                                           movable_row{"blocked_result", ELEMENTWISE_ADD, {1}, 0, 8, false},
                                           movable_row{
                                               "partial_block_is_not_blocked", ELEMENTWISE_ADD, {1}, 4, 4, true},
                                           movable_row{"not_elementwise", NOP, {1}, 0, 0, false}),
                         zun_test_row_name());

TEST(MoveSqueezeCallTest, NotMovableWithoutTheOperand) {
    zun_test_graph g = line({input(shaped({1, 4})), op("e", 1, ELEMENTWISE_ADD, shaped({1, 4}), 2), output(2)});
    ASSERT_TRUE(g);
    mover transform(*zun_nn_factory::get());
    EXPECT_FALSE(transform.is_movable(*g["e"]));
}

}  // namespace
