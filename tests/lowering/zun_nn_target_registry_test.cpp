/*
 * Checks the lookup that maps an operator kind to the function creating its lowering target. The
 * tests that expect a creator call it on a small node and compare the exact class of the result
 * with the expected one; the others expect a null creator. Two suites take their operators as test
 * parameters, while the remaining tests loop over rows or lists of their own. In every case the
 * node and the compiler are set up first and outlive the target, which is built on references to
 * both.
 */
#include "lowering/zun_nn_target_registry.h"

#include <gtest/gtest.h>

#include <memory>
#include <typeinfo>

#include "lowering/zun_nn_target_ixo.h"
#include "lowering/targets/zun_nn_target_ixo_gru.h"
#include "lowering/targets/zun_nn_target_ixo_gru_float.h"
#include "lowering/targets/zun_nn_target_ixo_lstm.h"
#include "lowering/targets/zun_nn_target_ixo_lstm_float.h"
#include "tests/common/zun_nn_op_node_test_util.h"
#include "lowering/targets/zun_nn_target_ixo_concat.h"
#include "lowering/targets/zun_nn_target_ixo_flow_control.h"
#include "lowering/targets/zun_nn_target_ixo_framer.h"
#include "lowering/targets/zun_nn_target_ixo_gather.h"
#include "lowering/targets/zun_nn_target_ixo_generic.h"
#include "lowering/targets/zun_nn_target_ixo_quantize.h"
#include "lowering/targets/zun_nn_target_ixo_reshape.h"
#include "lowering/targets/zun_nn_target_ixo_slice.h"
#include "lowering/targets/zun_nn_target_ixo_transpose.h"
#include "lowering/targets/zun_nn_target_ixo_batchnorm.h"
#include "lowering/targets/zun_nn_target_ixo_binary.h"
#include "lowering/targets/zun_nn_target_ixo_layernorm.h"
#include "lowering/targets/zun_nn_target_ixo_min_max.h"
#include "lowering/targets/zun_nn_target_ixo_prelu.h"
#include "lowering/targets/zun_nn_target_ixo_softmax.h"
#include "tests/common/zun_test_graphs.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/lowering/zun_test_lowering_fakes.h"

namespace {

// The parameter is the operator kind alone, because both resize kinds expect the same class and
// the same behaviour.
class TargetRegistry : public ::testing::TestWithParam<zun_nn_op_type> {};

TEST_P(TargetRegistry, ResizeGetsTheBaseTargetWithoutLayer) {
    const zun_nn_op_type op = GetParam();
    zun_test_graph g = zun_test_build("resize", {{"in", 0, INPUT_NODE}, {"r", 1, OP_NODE, -1, op}}, {{"in", 0, "r", 0}});
    ASSERT_TRUE(g);
    zun_test_compiler compiler;
    const zun_nn_target_creator create = zun_nn_find_target_creator(op);
    // Stops the test here, since calling a null creator on the next line would crash the whole
    // run.
    ASSERT_NE(create, nullptr);
    std::unique_ptr<zun_nn_target_ixo> target = create(*g["r"], compiler);
    ASSERT_NE(target, nullptr);
    // typeid reports the dynamic class only for an object of polymorphic type, not for a pointer
    // to it. Binding a reference first also keeps the smart pointer's operator call out of the
    // typeid expression.
    const zun_nn_target_ixo& made = *target;
    // An exact comparison: a class derived from zun_nn_target_ixo would fail here, while a
    // dynamic_cast to the base would accept it.
    EXPECT_EQ(typeid(made), typeid(zun_nn_target_ixo));
    // Compares addresses, so a target holding a copy of the node would fail.
    EXPECT_EQ(&target->get_node(), g["r"]);
    EXPECT_EQ(target->process(), 0);
    // Checked after process() has returned 0, so a missing layer is the expected end state for
    // these operators and not a sign that processing has yet to run.
    EXPECT_EQ(target->get_ixo_layer(), nullptr);
}

// The lambda supplies the last part of each test's name. GoogleTest accepts only letters, digits
// and underscores there, and two parameters of one suite must not get the same name.
INSTANTIATE_TEST_SUITE_P(TargetIxo, TargetRegistry, ::testing::Values(RESIZE_BILINEAR, RESIZE_NEAREST_NEIGHBOR),
                         [](const ::testing::TestParamInfo<zun_nn_op_type>& info) {
                             return zun_test_name(zun_test_op_name(info.param));
                         });

// ---- operators with a target class of their own ----

struct class_row {
    zun_nn_op_type op;
    // A pointer, because std::type_info cannot be copied while GoogleTest copies its parameters.
    // The objects typeid refers to live until the program ends, so the pointer cannot dangle.
    const std::type_info* type;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// class_row. Without it a failing row would be shown as raw bytes, including a pointer value that
// can change from run to run.
void PrintTo(const class_row& row, std::ostream* os) { *os << zun_test_op_name(row.op); }

class TargetClasses : public ::testing::TestWithParam<class_row> {};

// Runs once for each row, so one wrong mapping fails under its own test name and leaves the other
// rows running.
TEST_P(TargetClasses, OperatorGetsItsClass) {
    const class_row& row = GetParam();
    zun_test_graph g = zun_test_build("op", {{"in", 0, INPUT_NODE}, {"n", 1, OP_NODE, 2, row.op}}, {{"in", 0, "n", 0}});
    ASSERT_TRUE(g);
    zun_test_compiler compiler;
    const zun_nn_target_creator create = zun_nn_find_target_creator(row.op);
    ASSERT_NE(create, nullptr);
    std::unique_ptr<zun_nn_target_ixo> target = create(*g["n"], compiler);
    ASSERT_NE(target, nullptr);
    const zun_nn_target_ixo& made = *target;
    // Dereferences the pointer so that the type_info objects are compared by value; equal types
    // are not guaranteed to share one address.
    EXPECT_EQ(typeid(made), *row.type);
    EXPECT_EQ(&target->get_node(), g["n"]);
    // Nothing is built before processing (the generic layer comes from the
    // stage's translation step).
    EXPECT_EQ(target->get_ixo_layer(), nullptr);
}

// Several operators may share a class: the row for DEQUANTIZE expects zun_nn_target_ixo_quantize
// just as QUANTIZE does, and POW expects the same binary target as the four elementwise operators.
// An operator moved to another target class needs its row changed here.
INSTANTIATE_TEST_SUITE_P(
    TargetIxo, TargetClasses,
    ::testing::Values(class_row{NOP, &typeid(zun_nn_target_ixo_generic)},
                      class_row{AVGPOOL, &typeid(zun_nn_target_ixo_generic)},
                      class_row{MAXPOOL, &typeid(zun_nn_target_ixo_generic)},
                      class_row{RELU, &typeid(zun_nn_target_ixo_generic)},
                      class_row{PAD, &typeid(zun_nn_target_ixo_generic)},
                      class_row{SIGMOID, &typeid(zun_nn_target_ixo_generic)},
                      class_row{TANH, &typeid(zun_nn_target_ixo_generic)},
                      class_row{ARGMAX, &typeid(zun_nn_target_ixo_generic)},
                      class_row{ARGMIN, &typeid(zun_nn_target_ixo_generic)},
                      class_row{REDUCE, &typeid(zun_nn_target_ixo_generic)},
                      class_row{LOG, &typeid(zun_nn_target_ixo_generic)},
                      class_row{SQRT, &typeid(zun_nn_target_ixo_generic)},
                      class_row{EXP, &typeid(zun_nn_target_ixo_generic)},
                      class_row{SQUEEZE, &typeid(zun_nn_target_ixo_generic)},
                      class_row{UNSQUEEZE, &typeid(zun_nn_target_ixo_generic)},
                      class_row{LOGSOFTMAX, &typeid(zun_nn_target_ixo_generic)},
                      class_row{HARDTANH, &typeid(zun_nn_target_ixo_generic)},
                      class_row{CLIP, &typeid(zun_nn_target_ixo_generic)},
                      class_row{GLOBAL_AVERAGE_POOL, &typeid(zun_nn_target_ixo_generic)},
                      class_row{RESHAPE, &typeid(zun_nn_target_ixo_reshape)},
                      class_row{TRANSPOSE, &typeid(zun_nn_target_ixo_transpose)},
                      class_row{CONCAT, &typeid(zun_nn_target_ixo_concat)},
                      class_row{FRAMER, &typeid(zun_nn_target_ixo_framer)},
                      class_row{FLOW_CONTROL, &typeid(zun_nn_target_ixo_flow_control)},
                      class_row{SLICE, &typeid(zun_nn_target_ixo_slice)},
                      class_row{GATHER, &typeid(zun_nn_target_ixo_gather)},
                      class_row{QUANTIZE, &typeid(zun_nn_target_ixo_quantize)},
                      class_row{DEQUANTIZE, &typeid(zun_nn_target_ixo_quantize)},
                      class_row{BATCHNORM, &typeid(zun_nn_target_ixo_batchnorm)},
                      class_row{LAYERNORM, &typeid(zun_nn_target_ixo_layernorm)},
                      class_row{ELEMENTWISE_ADD, &typeid(zun_nn_target_ixo_binary)},
                      class_row{ELEMENTWISE_SUB, &typeid(zun_nn_target_ixo_binary)},
                      class_row{ELEMENTWISE_MUL, &typeid(zun_nn_target_ixo_binary)},
                      class_row{ELEMENTWISE_DIV, &typeid(zun_nn_target_ixo_binary)},
                      class_row{POW, &typeid(zun_nn_target_ixo_binary)},
                      class_row{MIN, &typeid(zun_nn_target_ixo_min_max)},
                      class_row{MAX, &typeid(zun_nn_target_ixo_min_max)},
                      class_row{PRELU, &typeid(zun_nn_target_ixo_prelu)},
                      class_row{SOFTMAX, &typeid(zun_nn_target_ixo_softmax)}),
    zun_test_printed_name());

TEST(TargetRegistryRows, OperatorsWithoutTargetGetNoCreator) {
    // FUSED_ELEM_DIV has a layer kind but deliberately no target.
    for (zun_nn_op_type op : {FUSED_ELEM_DIV, UNKNOWN, DEPTHWISE_DECONV, REQUANTIZE, GELU, HARDSIGMOID, SPLIT,
                              UNSQUEEZE_DYNAMIC}) {
        // A non-fatal check, so one run reports every operator in the list that unexpectedly has a
        // creator; the streamed name tells which one it was.
        EXPECT_EQ(zun_nn_find_target_creator(op), nullptr) << zun_test_op_name(op);
    }
    // Values that are not operators must also give null instead of reading outside a table: -1
    // tries the low end, the next line the count itself, where an off-by-one bound would show, and
    // 1000 a value well beyond it.
    EXPECT_EQ(zun_nn_find_target_creator(static_cast<zun_nn_op_type>(-1)), nullptr);
    EXPECT_EQ(zun_nn_find_target_creator(ZUN_NN_OP_COUNT), nullptr);
    EXPECT_EQ(zun_nn_find_target_creator(static_cast<zun_nn_op_type>(1000)), nullptr);
}

struct recurrent_row {
    zun_nn_op_type op;
    // A reference is enough here, as the rows stay in a local array and are never assigned.
    const std::type_info& target;
};

TEST(TargetRegistryRows, RecurrentOperatorsGetTheirTargets) {
    // The accelerator forms in fixed-point models, the plain kinds in float ones.
    const recurrent_row rows[] = {{LSTM_IXO, typeid(zun_nn_target_ixo_lstm)},
                                  {GRU_IXO, typeid(zun_nn_target_ixo_gru)},
                                  {LSTM, typeid(zun_nn_target_ixo_lstm_float)},
                                  {GRU, typeid(zun_nn_target_ixo_gru_float)}};
    // Shared by all rows and declared outside the loop, so it outlives each target built with it.
    zun_test_compiler compiler;
    for (const recurrent_row& row : rows) {
        const zun_nn_target_creator create = zun_nn_find_target_creator(row.op);
        // A fatal check leaves the whole test, so the rows after a missing creator are not tried
        // in that run.
        ASSERT_NE(create, nullptr) << zun_test_op_name(row.op);
        // Declared before the target so that it is destroyed after it: locals go in reverse order,
        // and the target was built on this node.
        zun_test::node_ptr node = zun_test::make_default_op_node(row.op);
        ASSERT_NE(node, nullptr);
        std::unique_ptr<zun_nn_target_ixo> target = create(*node, compiler);
        ASSERT_NE(target, nullptr);
        const zun_nn_target_ixo& made = *target;
        // Non-fatal, so a wrong class in one row still lets the following rows be checked.
        EXPECT_EQ(typeid(made), row.target) << zun_test_op_name(row.op);
    }
}

}  // namespace
