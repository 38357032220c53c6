// The arithmetic operators (add, subtract, multiply, divide) compute on two
// operands. validate_node takes the optional third input the host interface
// allows; add_node refuses it, naming node and op, before any node is built.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "brem_engine/brem_adaptor/src/brem_adaptor_to_zun.h"
#include "ir/zun_nn_graph.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"

namespace {

using brem_test::host_op;
using brem_test::corrections::activation;
using brem_test::networks::refusal_test;

struct operand_case {
    BremAdaptor_OpType_t code;
    const char* name;  // the node's
    const char* op;    // as the refusal line names it
};

void PrintTo(const operand_case& c, std::ostream* os) { *os << c.name; }

// An operation on `inputs` INT8 [1, 4, 4, 2] operands.
host_op with_operands(BremAdaptor_OpType_t code, const std::string& name, uint32_t inputs) {
    host_op op(code, name);
    for (uint32_t i = 0; i < inputs; ++i) {
        op.input(activation(1 + i, "operand_" + std::to_string(i), {1, 4, 4, 2}));
    }
    return op.output(activation(9, name + "_out", {1, 4, 4, 2}));
}

host_op arithmetic(const operand_case& c, uint32_t inputs) { return with_operands(c.code, c.name, inputs); }

class ThirdOperand : public refusal_test, public ::testing::WithParamInterface<operand_case> {
protected:
    unsigned node_count() const { return graph()->get_node_count(ZUN_NN_ANY_NODE_TYPE, ZUN_NN_ANY_OP); }
};

TEST_P(ThirdOperand, ValidateTakesIt) {
    host_op op = arithmetic(GetParam(), 3);
    EXPECT_EQ(BremAdaptor_validate_node(op.config()), BREM_ADAPTOR_SUCCESS);
}

TEST_P(ThirdOperand, AddNodeRefusesItBeforeBuilding) {
    const operand_case& c = GetParam();
    host_op op = arithmetic(c, 3);
    zun_test_log_capture capture(zun_nn_logging::LEVEL_ERROR);
    EXPECT_EQ(add(op), BREM_ADAPTOR_ERROR_NODE);
    const std::string log = capture.take();
    const std::string line = "node " + std::string(c.name) + " (" + c.op + ") refused: a third input is not supported";
    EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find("get input port failed"), std::string::npos) << log;
    EXPECT_EQ(node_count(), 0u);
}

// Past the validator's three, add_node refuses on the count and names the
// two operands the layer reads.
TEST_P(ThirdOperand, FourthIsRefusedNamingTheTwoItReads) {
    const operand_case& c = GetParam();
    host_op op = arithmetic(c, 4);
    zun_test_log_capture capture(zun_nn_logging::LEVEL_ERROR);
    EXPECT_EQ(add(op), BREM_ADAPTOR_ERROR_NODE);
    const std::string log = capture.take();
    const std::string article = c.op[0] == 'A' ? "an " : "a ";
    EXPECT_EQ(zun_test_lines_with(log, " refused: "),
              std::vector<std::string>{"ERROR: node " + std::string(c.name) + " (" + c.op + ") refused: 4 inputs given; " +
                                       article + c.op + " takes 2 inputs"})
        << log;
    EXPECT_EQ(node_count(), 0u);
}

// Without the third input the same operation is built as before.
TEST_P(ThirdOperand, TwoOperandsStillAdd) {
    host_op op = arithmetic(GetParam(), 2);
    EXPECT_EQ(add(op), BREM_ADAPTOR_SUCCESS);
    ASSERT_NE(graph()->get_node_by_name(GetParam().name), nullptr);
}

// The handler itself refuses, for a caller that reaches it without the
// C API's checks in front.
TEST_P(ThirdOperand, HandlerRefusesIt) {
    const operand_case& c = GetParam();
    host_op op = arithmetic(c, 3);
    zun_test_log_capture capture(zun_nn_logging::LEVEL_ERROR);
    EXPECT_EQ(brem_adaptor_to_zun::handle_elementwise(graph(), op.config()), nullptr);
    const std::string log = capture.take();
    EXPECT_NE(log.find("node " + std::string(c.name) + " (" + c.op + ") refused: a third input is not supported"),
              std::string::npos)
        << log;
    EXPECT_EQ(node_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Arithmetic, ThirdOperand,
                         ::testing::Values(operand_case{BREM_ADAPTOR_OP_ADD, "add_1", "ADD"},
                                           operand_case{BREM_ADAPTOR_OP_MULTIPLY, "mul_1", "MULTIPLY"},
                                           operand_case{BREM_ADAPTOR_OP_SUBTRACT, "sub_1", "SUBTRACT"},
                                           operand_case{BREM_ADAPTOR_OP_DIVIDE, "div_1", "DIVIDE"}),
                         [](const ::testing::TestParamInfo<operand_case>& info) {
                             return std::string(info.param.name);
                         });

// The element-wise operators of any number of inputs keep them all: a third
// input to a maximum is no refusal.
class ManyOperands : public refusal_test {};

TEST_F(ManyOperands, MaximumTakesAThirdInput) {
    host_op op = with_operands(BREM_ADAPTOR_OP_MAXIMUM, "max_1", 3);
    EXPECT_EQ(add(op), BREM_ADAPTOR_SUCCESS);
}

}  // namespace
