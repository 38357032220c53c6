// The two +0 super-addition transforms: standalone activations and
// requantizations.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "ir/nodes/properties/zun_nn_super_elem_properties.h"
#include "ir/zun_nn_clip_properties.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_test_graph_kit.h"
#include "tests/common/zun_test_helper_nodes.h"
#include "tests/common/zun_test_tensors.h"
#include "tests/transforms/accelerator/zun_test_accel_kit.h"
#include "transforms/accelerator/super_nodes/zun_nn_graph_transform_standalone_act_to_super_add.h"
#include "transforms/accelerator/super_nodes/zun_nn_graph_transform_standalone_quant_to_super_add.h"

namespace {

using act_transform = zun_nn_graph_transform_standalone_act_to_super_add;
using quant_transform = zun_nn_graph_transform_standalone_quant_to_super_add;
using zun_test_accel::record;

// in (INT8, scale 0.5, offset 3, fmax `fmax`) -> x (op) -> out
zun_test_graph single(zun_nn_op_type op, float fmax = 60.0f, bool input_signed = true) {
    // The one flag picks both the input's data type and the sign in its quantization record, so
    // the two agree. The zero constant's type and sign are checked against the same choice later.
    const zun_nn_data_type type = input_signed ? ZUN_NN_INT8 : ZUN_NN_UINT8;
    // The range maximum is taken as given and not worked out from scale and offset. A row can
    // therefore put it on either side of the Exp limit (8.0 or 7.6246) while the grid stays at
    // scale 0.5, offset 3.
    const zun_nn_quant in_quant = record(ZUN_NN_QUANT_TF8, 0.5f, 3, -62.5f, fmax, input_signed);
    // The output's grid (scale 0.25, offset 0) differs from the input's (0.5, 3) on purpose: a
    // zero constant of scale 0.5 can then only have taken its step from the input. The id 7 is
    // checked again on the addition, which must inherit it.
    return zun_test_kit_build({{"in", 0, INPUT_NODE, NOP, {{1, 4, 2, 2}, type, in_quant}},
                               {"x", 7, OP_NODE, op, {{1, 4, 2, 2}, ZUN_NN_INT8, zun_test_accel::scaled(ZUN_NN_QUANT_TF8, 0.25f, 0)}},
                               {"out", 9, OUTPUT_NODE}},
                              {{"in", "x", "out"}});
}

// The checks every conversion shares: "super_add_x" with x's id and output
// tensor between in and out, a {1} zero constant on input 1, x gone.
const zun_nn_super_elem_properties* expect_super_add(const zun_test_graph& g, zun_nn_op_type original,
                                                     const zun_nn_tensor* former_output, bool zero_signed,
                                                     zun_nn_data_type zero_type) {
    // Nodes made or removed by the pass are looked up in the graph itself.
    EXPECT_EQ(g.graph->get_node_by_name("x"), nullptr);
    // The replacement is found by name: "super_add_" followed by the name of the node it replaces.
    zun_nn_node* add = g.graph->get_node_by_name("super_add_x");
    EXPECT_NE(add, nullptr);
    // EXPECT_NE records a failure but carries on, and ASSERT_ macros cannot be used in a function
    // that returns a value. This return keeps the checks below from dereferencing null, and the
    // caller's own ASSERT_NE on the result then ends the test.
    if (add == nullptr) {
        return nullptr;
    }
    EXPECT_EQ(add->op_type(), FUSED_ELEM_ADD);
    EXPECT_EQ(add->id(), 7);
    EXPECT_TRUE(add->compiler_generated());
    EXPECT_EQ(add->get_original_op(), original);
    // Pointers are compared, so the addition must carry the very tensor object that x produced,
    // not an equal copy.
    EXPECT_EQ(add->get_tensor(ZUN_NN_PORT_OUTPUT, 0), former_output);
    EXPECT_EQ(add->parents(0), (zun_nn_node_list{g["in"]}));
    EXPECT_EQ(add->children(0), (zun_nn_node_list{g["out"]}));
    const zun_nn_node_list zero_nodes = add->parents(1);
    EXPECT_EQ(zero_nodes.size(), 1u);
    // The size check above does not stop the function, so element 0 is read only when it exists.
    if (zero_nodes.size() == 1) {
        EXPECT_EQ(zero_nodes[0]->type(), CONSTANT_NODE);
        EXPECT_TRUE(zero_nodes[0]->compiler_generated());
        const zun_nn_tensor* zero = zero_nodes[0]->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
        // A single element is enough whatever the data's shape, here [1, 4, 2, 2].
        EXPECT_EQ(zero->shape(), (zun_nn_tensor_shape{1}));
        EXPECT_TRUE(zero->valid_shape());
        EXPECT_EQ(zero->get_data_type(), zero_type);
        EXPECT_EQ(zero->quantization().type, ZUN_NN_QUANT_TF8);
        // The zero shares the input's step of 0.5 but not its offset of 3. With offset 0 the
        // stored byte 0 means exactly 0.0; with offset 3 it would lie three steps, or 1.5, away
        // from it.
        EXPECT_EQ(zero->quantization().encoding.scale, 0.5f);
        EXPECT_EQ(zero->quantization().encoding.offset, 0);
        EXPECT_EQ(zero->quantization().is_signed, zero_signed);
        // The UINT8 zero is read as int8_t as well: byte 0 is the same number under either sign.
        // The one-entry vector also pins the amount of data to one byte.
        EXPECT_EQ(zun_test::read_raw<int8_t>(*zero), (std::vector<int8_t>{0}));
    }
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
    // The cast gives null when the addition carries another kind of record, so callers assert the
    // result before they read from it.
    return dynamic_cast<const zun_nn_super_elem_properties*>(add->properties());
}

// One activation with the outcome it must have: `fused` is the activation expected in the
// addition's record, and `warns` tells whether both Exp range messages must appear in the log.
struct act_row {
    std::string name;
    zun_nn_op_type op;
    float input_fmax;
    zun_nn_fused_activation fused;
    bool warns;
};
// GoogleTest finds this through argument-dependent lookup and prints the row's name in failure
// messages instead of its raw bytes.
void PrintTo(const act_row& row, std::ostream* os) { *os << row.name; }

class StandaloneActTest : public ::testing::TestWithParam<act_row> {};

TEST_P(StandaloneActTest, BecomesAZeroAddition) {
    const act_row& row = GetParam();
    zun_test_graph g = single(row.op, row.input_fmax);
    ASSERT_TRUE(g);
    // The range has to be set before the transform runs, because x and its record are gone
    // afterwards. The checks further down look for the same 0 to 6 on the addition.
    if (row.op == CLIP) {
        zun_test_record<zun_nn_clip_properties>(g, "x")->clip_range() = {0.0f, 6.0f};
    }
    // Fetched before the run, since x can no longer be looked up once it has been replaced.
    const zun_nn_tensor* former = zun_test_accel::out0(g, "x");
    act_transform transform(*zun_nn_factory::get());
    bool changed = false;
    std::string log;
    ASSERT_EQ(zun_test_accel::run(transform, g, changed, &log), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    const zun_nn_super_elem_properties* rec = expect_super_add(g, row.op, former, true, ZUN_NN_INT8);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->get_fused_activation(), row.fused);
    if (row.op == CLIP) {
        EXPECT_EQ(rec->get_clip_range().min, 0.0f);
        EXPECT_EQ(rec->get_clip_range().max, 6.0f);
    }
    // Comparing with `warns` tests both directions: a row marked false fails if the message does
    // appear.
    EXPECT_EQ(zun_test::has_text(log, "Input fmax of Exp activation is greater than 7.6246.\n"), row.warns) << log;
    EXPECT_EQ(zun_test::has_text(log, "Exp Activations with actual input greater than 7.6246 cannot run both on SW "
                                      "and HW.\n"),
              row.warns);
}

// The Exp rows fix the limit as exclusive: 8.0 warns, 7.6246 itself does not. The other rows use
// 60, far above that limit, and stay silent, which ties the warning to Exp. The "Rows" prefix also
// keeps this suite's registered name apart from the plain TESTs under StandaloneActTest, which use
// a different fixture class.
INSTANTIATE_TEST_SUITE_P(Rows, StandaloneActTest,
                         ::testing::Values(act_row{"relu", RELU, 60.0f, ZUN_NN_ACT_RELU, false},
                                           act_row{"sigmoid", SIGMOID, 60.0f, ZUN_NN_ACT_SIGMOID, false},
                                           act_row{"clip_0_6", CLIP, 60.0f, ZUN_NN_ACT_CLIP, false},
                                           act_row{"exp_above_limit", EXP, 8.0f, ZUN_NN_ACT_EXP, true},
                                           act_row{"exp_at_limit", EXP, 7.6246f, ZUN_NN_ACT_EXP, false}),
                         [](const ::testing::TestParamInfo<act_row>& info) { return info.param.name; });

// Calls the mapping step directly instead of running the whole transform: PRELU has no fused
// activation to map to, so the step must report an error. The record only serves as the required
// output argument.
TEST(StandaloneActTest, UnmappedActivationGivesFive) {
    zun_test_graph g = single(PRELU);
    ASSERT_TRUE(g);
    act_transform transform(*zun_nn_factory::get());
    zun_nn_super_elem_properties rec;
    EXPECT_EQ(transform.determine_activation(*g["x"], rec), ZUN_NN_ERR_INVALID);
}

// Data without a grid: the zero addition adds on its first input's grid, or
// as reals for float data; integer data wider than 16 bits without a grid
// has none for it to add on.
struct gridless_row {
    const char* name;
    zun_nn_op_type op;
    zun_nn_data_type type;
    bool converted;
};
// Prints the row by name in failure messages, as for act_row.
void PrintTo(const gridless_row& row, std::ostream* os) { *os << row.name; }

class StandaloneActGridlessTest : public ::testing::TestWithParam<gridless_row> {};

// in (`type`, no quantization record) -> x (op) -> out, all [1, 4, 2, 2].
TEST_P(StandaloneActGridlessTest, ConvertsOnlyWhatTheAdditionCarries) {
    const gridless_row& row = GetParam();
    zun_test_graph g = zun_test_kit_build({{"in", 0, INPUT_NODE, NOP, {{1, 4, 2, 2}, row.type, zun_nn_quant()}},
                                           {"x", 7, OP_NODE, row.op, {{1, 4, 2, 2}, row.type, zun_nn_quant()}},
                                           {"out", 9, OUTPUT_NODE}},
                                          {{"in", "x", "out"}});
    ASSERT_TRUE(g);
    if (row.op == CLIP) {
        zun_test_record<zun_nn_clip_properties>(g, "x")->clip_range() = {0.0f, 6.0f};
    }
    act_transform transform(*zun_nn_factory::get());
    // Refused rows end here, because the checks after this block describe a graph that was
    // rewritten.
    if (!row.converted) {
        // An INT32 zero beside INT32 data without a step is no layer the
        // accelerator writes ("Superadd inputs must have the same
        // quantization"): the activation stays a layer of its own.
        EXPECT_TRUE(zun_test_accel::leaves_alone(transform, g));
        return;
    }
    bool changed = false;
    ASSERT_EQ(zun_test_accel::run(transform, g, changed), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    // Only the exchange of nodes is checked. expect_super_add does not fit these rows, as it
    // demands a zero with scale 0.5, which gridless data cannot supply.
    EXPECT_EQ(g.graph->get_node_by_name("x"), nullptr);
    EXPECT_NE(g.graph->get_node_by_name("super_add_x"), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, StandaloneActGridlessTest,
    ::testing::Values(gridless_row{"int32_relu", RELU, ZUN_NN_INT32, false},
                      gridless_row{"int32_clip", CLIP, ZUN_NN_INT32, false},
                      gridless_row{"int32_sigmoid", SIGMOID, ZUN_NN_INT32, false},
                      gridless_row{"int32_gelu", GELU, ZUN_NN_INT32, false},
                      gridless_row{"float_relu", RELU, ZUN_NN_FLOAT32, true},
                      // 8-bit data without a grid go on to the addition, whose
                      // requantization refuses them naming the host's node.
                      gridless_row{"int8_relu", RELU, ZUN_NN_INT8, true}),
    [](const ::testing::TestParamInfo<gridless_row>& info) { return info.param.name; });

// A graph that refuses the zero constant: the new addition leaves again and
// x stays where it was.
TEST(StandaloneActTest, RefusedConstantLeavesNoAddition) {
    zun_test_refusing_graph* graph = nullptr;
    zun_test_graph g = zun_test_refusing_kit_graph(graph);
    ASSERT_NE(zun_test_add_input(g, "in", 0, {{1, 4}, ZUN_NN_INT8, zun_test_accel::scaled(ZUN_NN_QUANT_TF8, 0.5f, 0)}),
              nullptr);
    ASSERT_NE(zun_test_add_op(g, "x", 7, RELU, {{1, 4}, ZUN_NN_INT8, zun_test_accel::scaled(ZUN_NN_QUANT_TF8, 0.5f, 0)}),
              nullptr);
    ASSERT_NE(zun_test_add_output(g, "out", 9), nullptr);
    ASSERT_EQ(zun_test_link(g, {"in", "x", "out"}), 0);
    // Taken before the refusal is switched on, so it describes the graph as built, with x in
    // place.
    const std::string before = zun_test_snapshot(*g.graph);
    // Switched on only now, because the graph had to accept its own nodes first. Refusing
    // constants alone lets the addition be created before the failure, so the transform has
    // something to take back.
    graph->refuse = true;
    graph->refused_type = CONSTANT_NODE;
    act_transform transform(*zun_nn_factory::get());
    bool changed = false;
    EXPECT_EQ(zun_test_accel::run(transform, g, changed), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(changed);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

// An unsigned input gives an unsigned zero; no activation.
TEST(StandaloneQuantTest, RequantizeBecomesAZeroAddition) {
    // The input is UINT8 while x's output stays INT8, so an unsigned zero shows that its type
    // follows the input and not the output.
    zun_test_graph g = single(QUANTIZE, 60.0f, false);
    ASSERT_TRUE(g);
    const zun_nn_tensor* former = zun_test_accel::out0(g, "x");
    quant_transform transform(*zun_nn_factory::get());
    bool changed = false;
    ASSERT_EQ(zun_test_accel::run(transform, g, changed), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    const zun_nn_super_elem_properties* rec = expect_super_add(g, QUANTIZE, former, false, ZUN_NN_UINT8);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->get_fused_activation(), ZUN_NN_ACT_NONE);
}

// TRANSPOSE is neither an activation nor a requantization. Both transforms can share one graph
// because the first must leave it untouched for the second.
TEST(StandaloneToSuperAddTest, NothingToConvert) {
    zun_test_graph g = single(TRANSPOSE);
    ASSERT_TRUE(g);
    act_transform act(*zun_nn_factory::get());
    quant_transform quant(*zun_nn_factory::get());
    EXPECT_TRUE(zun_test_accel::leaves_alone(act, g));
    EXPECT_TRUE(zun_test_accel::leaves_alone(quant, g));
}

TEST(StandaloneToSuperAddTest, NamesAndInfo) {
    act_transform act(*zun_nn_factory::get());
    quant_transform quant(*zun_nn_factory::get());
    EXPECT_EQ(act.name(), "standalone_act_to_super_add");
    EXPECT_EQ(act.info(), "fold standalone activation nodes (ReLu, sigmoid, tanh, clip) into +0 super-elementwise-add");
    EXPECT_EQ(quant.name(), "standalone_quant_to_super_add");
    EXPECT_EQ(quant.info(), "fold standalone quantization nodes into +0 super-elementwise-add");
}

}  // namespace
