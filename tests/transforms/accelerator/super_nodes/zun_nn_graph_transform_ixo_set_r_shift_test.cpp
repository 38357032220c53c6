/*
 * Runs the transform on small fixed-point graphs with one or two FUSED_ELEM_MUL nodes and reads
 * back the output right shift it leaves in each node's postprocess record. The shift depends on
 * the ordered pair of operand types, so the table holds mixed pairs both ways round. The remaining
 * tests cover a float graph, a node that has lost an operand, and the transform's name and info.
 * Both fixtures share one base, which holds the transform and the changed flag that each run
 * reports through.
 */
#include "transforms/accelerator/super_nodes/zun_nn_graph_transform_ixo_set_r_shift.h"

#include <gtest/gtest.h>

#include <string>

#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_meta_entry.h"
#include "ir/zun_nn_postprocess_properties.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_graph_kit.h"
#include "tests/transforms/accelerator/zun_test_accel_kit.h"

namespace {

// a {type_a} -> mul:0, b {type_b} -> mul:1, mul -> out
zun_test_graph mul_graph(zun_nn_data_type a, zun_nn_data_type b, const std::string& mul = "mul") {
    return zun_test_accel::fixed_point(zun_test_kit_build({{"a", 0, INPUT_NODE, NOP, {{1, 8}, a}},
                                                           {"b", 1, INPUT_NODE, NOP, {{1, 8}, b}},
                                                           {mul, 2, OP_NODE, FUSED_ELEM_MUL, {{1, 8}, ZUN_NN_INT8}},
                                                           {"out", 3, OUTPUT_NODE}},
                                                          {{"a", mul, "out"}}, {{"b", 0, mul.c_str(), 1}}));
}

uint8_t shift_of(const zun_test_graph& g, const std::string& name = "mul") {
    return zun_test_record<zun_nn_postprocess_properties>(g, name)->get_cu_out_r_shift();
}

// Does not derive from ::testing::Test: TestWithParam already brings that base in, and a second
// copy would make the parameterized fixture ambiguous.
class SetRShiftBase {
protected:
    int run(zun_test_graph& g) { return zun_test_accel::run(transform_, g, changed_); }
    zun_nn_graph_transform_ixo_set_r_shift transform_{*zun_nn_factory::get()};
    // GoogleTest builds a new fixture for each test, so this starts false every time.
    bool changed_ = false;
};

struct shift_row {
    std::string name;
    zun_nn_data_type a;
    zun_nn_data_type b;
    uint8_t shift;
};
void PrintTo(const shift_row& row, std::ostream* os) { *os << row.name; }

class SetRShiftTableTest : public SetRShiftBase, public ::testing::TestWithParam<shift_row> {};

TEST_P(SetRShiftTableTest, ShiftByOperandTypes) {
    const shift_row& row = GetParam();
    zun_test_graph g = mul_graph(row.a, row.b);
    ASSERT_TRUE(g);
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    EXPECT_EQ(shift_of(g), row.shift);
    // A zero shift matches what the record already holds, so those rows must report no change.
    EXPECT_EQ(changed_, row.shift != 0);
}

// Operand order matters: INT32 on input 0 with INT8 on input 1 gives 7, while the swapped pair
// gives 0.
INSTANTIATE_TEST_SUITE_P(Rows, SetRShiftTableTest,
                         ::testing::Values(shift_row{"int32_int32", ZUN_NN_INT32, ZUN_NN_INT32, 20},
                                           shift_row{"int32_int8", ZUN_NN_INT32, ZUN_NN_INT8, 7},
                                           shift_row{"int8_int32", ZUN_NN_INT8, ZUN_NN_INT32, 0},
                                           shift_row{"int32_int16", ZUN_NN_INT32, ZUN_NN_INT16, 0},
                                           shift_row{"int16_int32", ZUN_NN_INT16, ZUN_NN_INT32, 0},
                                           shift_row{"int8_int8", ZUN_NN_INT8, ZUN_NN_INT8, 0}),
                         [](const ::testing::TestParamInfo<shift_row>& info) { return info.param.name; });

class SetRShiftTest : public SetRShiftBase, public ::testing::Test {};

TEST_F(SetRShiftTest, FloatGraphIsLeftAlone) {
    // This pair gives 20 on a fixed-point graph, so a shift of 0 below can only come from the
    // graph type.
    zun_test_graph g = mul_graph(ZUN_NN_INT32, ZUN_NN_INT32);
    ASSERT_TRUE(g);
    g.graph->graph_type() = ZUN_NN_GRAPH_FLOAT;
    EXPECT_EQ(run(g), ZUN_NN_SUCCESS);
    EXPECT_EQ(shift_of(g), 0);
    EXPECT_FALSE(changed_);
}

// A node missing an operand gives 5, and the next node is still handled.
TEST_F(SetRShiftTest, FailureDoesNotStopTheOthers) {
    zun_test_graph g = mul_graph(ZUN_NN_INT32, ZUN_NN_INT32, "first");
    ASSERT_TRUE(g);
    ASSERT_NE(zun_test_add_op(g, "second", 4, FUSED_ELEM_MUL, {{1, 8}, ZUN_NN_INT8}), nullptr);
    ASSERT_EQ(zun_test_connect(g, "a", 0, "second", 0), ZUN_NN_SUCCESS);
    ASSERT_EQ(zun_test_connect(g, "b", 0, "second", 1), ZUN_NN_SUCCESS);
    // Cut only after both nodes are wired, so "first" keeps input 0 alone while "second" still has
    // two INT32 operands.
    ASSERT_EQ(g.graph->remove_edge(*g["b"], 0, *g["first"], 1), ZUN_NN_SUCCESS);
    EXPECT_EQ(run(g), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(shift_of(g, "first"), 0);
    EXPECT_EQ(shift_of(g, "second"), 20);
    // The flag reports the edit to "second" even though the run returns an error.
    EXPECT_TRUE(changed_);
}

TEST_F(SetRShiftTest, NameAndInfo) {
    EXPECT_EQ(transform_.name(), "set_r_shift");
    EXPECT_EQ(transform_.info(), "");
}

}  // namespace
