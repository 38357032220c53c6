/*
 * Checks the zun_nn_helper queries that classify a node's operator, find its ports by role,
 * resolve channel and row dimensions, compute the softmax K and fill in a default shape
 * annotation. Tables of expected results drive parameterised tests: a row goes in through
 * GetParam(), a fresh node or graph is built from it, and the helper's answer is compared with the
 * row. Single tests cover states that do not fit a table, such as absent tensors, records of the
 * wrong type and flags that change step by step. Several tables hold pointers to the helper
 * functions, so one test body can run a whole family of queries.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/zun_test_graphs.h"
#include "common/zun_test_helper_nodes.h"
#include "common/zun_test_tensors.h"
#include "ir/nodes/properties/zun_nn_conv_properties.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_softmax_properties.h"
#include "ir/zun_nn_status.h"
#include "lowering/zun_nn_target_info_ixo.h"
#include "tests/common/zun_test_param_names.h"

using namespace zun_test;

namespace {

// ---- operator kinds ---------------------------------------------------------

using op_predicate = bool (*)(const zun_nn_node&);

// Pairs a predicate with its complete set of operators. An operator absent from the set is
// asserted to be rejected, so when a predicate starts to accept one more operator, its row here
// has to grow too.
struct kind_case {
    const char* label;
    op_predicate predicate;
    std::set<zun_nn_op_type> ops;  // every operator the predicate accepts
};

// Shared by the "conv" and "kernel" rows. It has to stay above kKinds: these sets are built at run
// time in order of definition, and kKinds copies them during its own initialisation.
const std::set<zun_nn_op_type> kConv = {CONV2D, DECONV, DEPTHWISE_CONV2D, FUSED_CONVOLUTION, FUSED_DECONV};
const std::set<zun_nn_op_type> kPool = {AVGPOOL, MAXPOOL, GLOBAL_AVERAGE_POOL, FUSED_MAXPOOL, FUSED_AVGPOOL};

// Takes the first set by value and extends that copy, so uniting kConv with kPool leaves both
// constants as they were.
std::set<zun_nn_op_type> united(std::set<zun_nn_op_type> a, const std::set<zun_nn_op_type>& b) {
    a.insert(b.begin(), b.end());
    return a;
}

// The groups overlap on purpose. "kernel" is the union of conv and pool, and "rnn" is the lstm and
// gru sets plus plain RNN. "super" cuts across the others: FUSED_GEMM is in it but is neither conv
// nor pool, DEPTHWISE_CONV2D is a conv but not super, and LAYERNORM belongs to it despite having
// no FUSED prefix.
const kind_case kKinds[] = {
    {"elementwise", zun_nn_helper::is_elementwise_op,
     {ELEMENTWISE_ADD, ELEMENTWISE_SUB, ELEMENTWISE_MUL, ELEMENTWISE_DIV, FUSED_ELEM_ADD, FUSED_ELEM_SUB,
      FUSED_ELEM_MUL, FUSED_ELEM_DIV}},
    {"conv", zun_nn_helper::is_conv_op, kConv},
    {"pool", zun_nn_helper::is_pool_op, kPool},
    {"kernel", zun_nn_helper::is_kernel_op, united(kConv, kPool)},
    {"rnn", zun_nn_helper::is_rnn_op, {RNN, LSTM, LSTM_IXO, GRU, GRU_IXO}},
    {"lstm", zun_nn_helper::is_lstm_op, {LSTM, LSTM_IXO}},
    {"gru", zun_nn_helper::is_gru_op, {GRU, GRU_IXO}},
    {"super", zun_nn_helper::is_super_op,
     {FUSED_CONVOLUTION, FUSED_GEMM, FUSED_DECONV, FUSED_ELEM_ADD, FUSED_ELEM_SUB, FUSED_ELEM_MUL, FUSED_ELEM_DIV,
      FUSED_MAXPOOL, FUSED_AVGPOOL, LAYERNORM}},
};

class OperatorKinds : public ::testing::TestWithParam<kind_case> {};
// googletest finds this overload by argument-dependent lookup, so it has to live in the same
// namespace as the row type. Without it a failing row would be shown as raw bytes instead of its
// label.
void PrintTo(const kind_case& c, std::ostream* os) { *os << c.label; }

// Walks the operator values from 0 up to, but not including, ZUN_NN_OP_COUNT and compares the
// predicate with set membership. Both false accepts and false rejects are caught, and an operator
// added below the count is covered without touching the loop.
TEST_P(OperatorKinds, AcceptExactlyTheirOperators) {
    const kind_case& c = GetParam();
    for (int value = 0; value < ZUN_NN_OP_COUNT; ++value) {
        const auto op = static_cast<zun_nn_op_type>(value);
        zun_nn_test_node node(OP_NODE, op, 0, 0);
        EXPECT_EQ(c.predicate(node), c.ops.count(op) == 1) << c.label << " op " << value;
    }
}

INSTANTIATE_TEST_SUITE_P(Helper, OperatorKinds, ::testing::ValuesIn(kKinds), zun_test_row_name());

TEST(HelperKinds, LookupTableActivations) {
    const std::set<zun_nn_fused_activation> lut = {ZUN_NN_ACT_TANH,   ZUN_NN_ACT_SIGMOID, ZUN_NN_ACT_SWISH,
                                                   ZUN_NN_ACT_HSWISH, ZUN_NN_ACT_GELU,    ZUN_NN_ACT_EXP};
    // Unlike the operator loop, the bound is inclusive: ZUN_NN_ACT_INVALID itself is tested and
    // must be reported as not table based.
    for (int value = 0; value <= ZUN_NN_ACT_INVALID; ++value) {
        const auto act = static_cast<zun_nn_fused_activation>(value);
        EXPECT_EQ(zun_nn_helper::is_lut_based_activation(act), lut.count(act) == 1) << value;
    }
}

// Takes one NOP through successive states, so the order of the steps matters: first no target
// info, then a fresh record, then a record with both flags raised.
TEST(HelperKinds, CompilerGeneratedIncrementalAndInplaceFlags) {
    zun_nn_test_node nop(OP_NODE, NOP, 1, 1);
    EXPECT_FALSE(zun_nn_helper::is_compiler_generated(nop));
    nop.compiler_generated() = true;
    EXPECT_TRUE(zun_nn_helper::is_compiler_generated(nop));

    // No annotation: neither flag can be read.
    EXPECT_FALSE(zun_nn_helper::is_incremental(nop));
    EXPECT_FALSE(zun_nn_helper::is_inplace_nop(nop));

    // The pointer is kept after it is handed to the node so that the flags can be changed in place
    // further down. The later expectations hold because the node refers to this same object.
    auto* info = new zun_nn_target_info_ixo();
    nop.set_target_info(info);
    // A newly constructed record has both flags off, so attaching one does not change either
    // answer by itself.
    EXPECT_FALSE(zun_nn_helper::is_incremental(nop));
    EXPECT_FALSE(zun_nn_helper::is_inplace_nop(nop));
    info->incremental() = true;
    info->inplace() = true;
    EXPECT_TRUE(zun_nn_helper::is_incremental(nop));
    EXPECT_TRUE(zun_nn_helper::is_inplace_nop(nop));

    // In place matters only for a NOP.
    zun_nn_test_node relu(OP_NODE, RELU, 1, 1);
    // Same flag as on the NOP above, but on a RELU. The operator has to be tested as well as the
    // flag, otherwise this node would be taken for an in-place NOP.
    auto* relu_info = new zun_nn_target_info_ixo();
    relu_info->inplace() = true;
    relu.set_target_info(relu_info);
    EXPECT_FALSE(zun_nn_helper::is_inplace_nop(relu));
}

// ---- depthwise ----------------------------------------------------------------

struct depthwise_case {
    const char* label;
    zun_nn_op_type op;
    // Stored in the convolution record. The channel counts it is compared with come from the two
    // tensors.
    int group;
    zun_nn_tensor_shape input;   // N, C, H, W
    zun_nn_tensor_shape weight;  // O, I, KH, KW
    bool expected;
};

// The "group8" row is the base case: group 8 equals the 8 input channels and the 8 weight outputs,
// with 1 input per group. The next four rows each break one of these conditions and must fail.
// "depthwise_op" has group 1 and 8 inputs per group yet passes, because DEPTHWISE_CONV2D counts by
// operator alone. "fused" shows that FUSED_CONVOLUTION is judged by the same numbers as CONV2D,
// here 4 = 4 = 4 with 1 input per group.
const depthwise_case kDepthwise[] = {
    {"group8", CONV2D, 8, {1, 8, 4, 4}, {8, 1, 3, 3}, true},
    {"group1", CONV2D, 1, {1, 8, 4, 4}, {8, 1, 3, 3}, false},
    {"input_channels_differ", CONV2D, 8, {1, 16, 4, 4}, {8, 1, 3, 3}, false},
    {"weight_outputs_differ", CONV2D, 8, {1, 8, 4, 4}, {16, 1, 3, 3}, false},
    {"two_inputs_per_group", CONV2D, 8, {1, 8, 4, 4}, {8, 2, 3, 3}, false},
    {"depthwise_op", DEPTHWISE_CONV2D, 1, {1, 8, 4, 4}, {8, 8, 3, 3}, true},
    {"fused", FUSED_CONVOLUTION, 4, {1, 4, 4, 4}, {4, 1, 3, 3}, true},
};

class Depthwise : public ::testing::TestWithParam<depthwise_case> {};
void PrintTo(const depthwise_case& c, std::ostream* os) { *os << c.label; }

TEST_P(Depthwise, GroupMatchesChannels) {
    const depthwise_case& c = GetParam();
    test_node_ptr node =
        make_test_node(c.op, 2, 1, {{ZUN_NN_PORT_INPUT, 0}, {ZUN_NN_PORT_INPUT, 1}, {ZUN_NN_PORT_OUTPUT, 0}});
    // Ends the test here if the node could not be built, since the lines below dereference it.
    ASSERT_NE(node, nullptr);
    auto* record = new zun_nn_conv_properties();
    record->group() = c.group;
    node->set_properties(record);
    // The tensors carry a shape but no data, which is enough because the decision rests on sizes.
    put(*node, ZUN_NN_PORT_INPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, c.input));
    put(*node, ZUN_NN_PORT_INPUT, 1, make_empty_tensor(ZUN_NN_FLOAT32, c.weight));
    // Identity annotations make the logical order equal the tensor order, so the shapes in the
    // table can be read directly as N, C, H, W and O, I, KH, KW.
    node->set_shape_annotation(0, annotation({0, 1, 2, 3}));
    node->set_shape_annotation(1, annotation({0, 1, 2, 3}));
    EXPECT_EQ(zun_nn_helper::is_depthwise_conv(*node), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Helper, Depthwise, ::testing::ValuesIn(kDepthwise), zun_test_row_name());

// A convolution operator with a softmax record attached must give false; the record's type has to
// be checked before a group is read from it.
TEST(HelperKinds, DepthwiseNeedsAConvolutionRecord) {
    test_node_ptr node = make_test_node(CONV2D, 2, 1, {{ZUN_NN_PORT_INPUT, 0}, {ZUN_NN_PORT_INPUT, 1}});
    node->set_properties(new zun_nn_softmax_properties());
    EXPECT_FALSE(zun_nn_helper::is_depthwise_conv(*node));
}

// ---- ports by role --------------------------------------------------------------
//
// The test node has 16 input ports, each with its own tensor; op port k is
// input port 15 - k, so an op port is never mistaken for the input port of
// the same number.

constexpr int kPorts = 16;

// Builds a node whose op ports run backwards over its input ports: op port 0 is input port 15 and
// op port 14 is input port 1. Because the count is even, no op port lands on its own number. The
// count must stay above 14, the highest op port in kRoles, and input port 0 corresponds to op port
// 15, which no role uses, so the fallback cannot be confused with a role port.
test_node_ptr node_with_role_ports(zun_nn_op_type op, bool constants = false) {
    std::vector<zun_nn_op_port> op_ports;
    for (int k = 0; k < kPorts; ++k) {
        op_ports.push_back({ZUN_NN_PORT_INPUT, kPorts - 1 - k});
    }
    test_node_ptr node = make_test_node(op, kPorts, 1, op_ports);
    for (int i = 0; i < kPorts; ++i) {
        // These tensors hold data, so raising the constant flag is all it takes to make one
        // constant in the MatrixOperands tests.
        zun_nn_tensor* t = put(*node, ZUN_NN_PORT_INPUT, i, make_tensor(ZUN_NN_FLOAT32, {1}));
        if (constants) {
            t->flag() |= ZUN_NN_TENSOR_FLAG_CONSTANT;
        }
    }
    put(*node, ZUN_NN_PORT_OUTPUT, 0, make_tensor(ZUN_NN_FLOAT32, {1}));
    return node;
}

using port_getter = zun_nn_port* (*)(const zun_nn_node&);
using tensor_getter = zun_nn_tensor* (*)(const zun_nn_node&);

// kFallbackInput0: the role falls back to input port 0; kNone: no port.
constexpr int kNone = -1;
constexpr int kFallbackInput0 = -2;

// The port getter and the tensor getter of a role are tested as a pair against the same map, so
// they cannot drift apart.
struct role_case {
    const char* label;
    port_getter port;
    tensor_getter tensor;
    std::map<zun_nn_op_type, int> op_ports;  // operator -> op port
    int fallback;                            // for every other operator
};

// Adds the listed operators at one op port to a copy of "into" and returns it, so calls can be
// nested to build a map with several ports. The inner call runs first, and an operator listed in
// both takes the outer value. For the bias role the inner call places CONV2D and others at 2, then
// the outer call adds the recurrent operators at 3.
std::map<zun_nn_op_type, int> all_at(std::initializer_list<zun_nn_op_type> ops, int op_port,
                                     std::map<zun_nn_op_type, int> into = {}) {
    for (zun_nn_op_type op : ops) {
        into[op] = op_port;
    }
    return into;
}

// The "input" role alone has a fallback; for the others an unlisted operator means no port.
// MATMUL, GEMM and FUSED_GEMM are left out of the input and weight rows because no fixed op port
// applies to them. Positions differ by operator within a role: pp is op port 3 for the fused
// elementwise and pool operators but 4 for FUSED_CONVOLUTION, FUSED_GEMM and FUSED_DECONV.
const role_case kRoles[] = {
    {"input", zun_nn_helper::get_input_port, zun_nn_helper::get_input_tensor,
     all_at({CONV2D, DEPTHWISE_CONV2D, DECONV, DEPTHWISE_DECONV, AVGPOOL, MAXPOOL, BATCHNORM, RNN, GRU, LSTM,
             FUSED_CONVOLUTION, FUSED_DECONV, FUSED_MAXPOOL, FUSED_AVGPOOL, LSTM_IXO, GRU_IXO},
            0),
     kFallbackInput0},
    {"weight", zun_nn_helper::get_weight_port, zun_nn_helper::get_weight_tensor,
     all_at({CONV2D, DEPTHWISE_CONV2D, DECONV, DEPTHWISE_DECONV, BATCHNORM, RNN, GRU, LSTM, FUSED_CONVOLUTION,
             FUSED_DECONV, LSTM_IXO, GRU_IXO},
            1),
     kNone},
    {"bias", zun_nn_helper::get_bias_port, zun_nn_helper::get_bias_tensor,
     all_at({RNN, GRU, LSTM, LSTM_IXO, GRU_IXO}, 3,
            all_at({CONV2D, DEPTHWISE_CONV2D, DECONV, DEPTHWISE_DECONV, BATCHNORM, MATMUL, GEMM, FUSED_CONVOLUTION,
                    FUSED_GEMM, FUSED_ELEM_ADD, FUSED_ELEM_SUB, FUSED_ELEM_MUL, FUSED_ELEM_DIV, FUSED_DECONV,
                    FUSED_MAXPOOL, FUSED_AVGPOOL},
                   2)),
     kNone},
    {"pp", zun_nn_helper::get_pp_port, zun_nn_helper::get_pp_tensor,
     all_at({FUSED_ELEM_ADD, FUSED_ELEM_SUB, FUSED_ELEM_MUL, FUSED_ELEM_DIV, FUSED_MAXPOOL, FUSED_AVGPOOL}, 3,
            all_at({FUSED_CONVOLUTION, FUSED_GEMM, FUSED_DECONV}, 4)),
     kNone},
    {"output32", zun_nn_helper::get_output32_port, zun_nn_helper::get_output32_tensor,
     all_at({LSTM_IXO}, 14,
            all_at({GRU_IXO}, 10,
                   all_at({FUSED_MAXPOOL, FUSED_AVGPOOL, LAYERNORM}, 4,
                          all_at({FUSED_CONVOLUTION, FUSED_GEMM, FUSED_ELEM_ADD, FUSED_ELEM_SUB, FUSED_ELEM_MUL,
                                  FUSED_ELEM_DIV, FUSED_DECONV},
                                 5)))),
     kNone},
};

class PortRoles : public ::testing::TestWithParam<role_case> {};
void PrintTo(const role_case& c, std::ostream* os) { *os << c.label; }

TEST_P(PortRoles, EveryOperatorGetsItsPort) {
    const role_case& c = GetParam();
    for (int value = 0; value < ZUN_NN_OP_COUNT; ++value) {
        const auto op = static_cast<zun_nn_op_type>(value);
        // The skip is limited to the input and weight rows. The bias, pp and output32 rows still
        // check these three operators, for example FUSED_GEMM with its bias at op port 2 and pp at
        // 4.
        if (op == MATMUL || op == GEMM || op == FUSED_GEMM) {
            if (c.port == zun_nn_helper::get_input_port || c.port == zun_nn_helper::get_weight_port) {
                continue;  // chosen by constness, tested below
            }
        }
        test_node_ptr node = node_with_role_ports(op);
        // Stays null when the operator is not in the map and the row has no fallback, which is
        // then the required answer.
        zun_nn_port* expected = nullptr;
        auto it = c.op_ports.find(op);
        if (it != c.op_ports.end()) {
            expected = node->get_op_port(static_cast<unsigned>(it->second));
        } else if (c.fallback == kFallbackInput0) {
            expected = node->get_port(ZUN_NN_PORT_INPUT, 0);
        }
        EXPECT_EQ(c.port(*node), expected) << c.label << " op " << value;
        // Where the role has no port, the tensor getter must return null too instead of reading
        // through the null port.
        EXPECT_EQ(c.tensor(*node), expected != nullptr ? expected->tensor() : nullptr) << c.label << " op " << value;
    }
}

INSTANTIATE_TEST_SUITE_P(Helper, PortRoles, ::testing::ValuesIn(kRoles), zun_test_row_name());

TEST(HelperPorts, OutputIsOutputPortZero) {
    test_node_ptr node = node_with_role_ports(CONV2D);
    EXPECT_EQ(zun_nn_helper::get_output_port(*node), node->get_port(ZUN_NN_PORT_OUTPUT, 0));
    EXPECT_EQ(zun_nn_helper::get_output_tensor(*node), node->get_tensor(ZUN_NN_PORT_OUTPUT, 0));
    // A node without output ports must give null from both getters.
    zun_nn_test_node bare(OP_NODE, NOP, 0, 0);
    ASSERT_EQ(bare.init(), ZUN_NN_SUCCESS);
    EXPECT_EQ(zun_nn_helper::get_output_port(bare), nullptr);
    EXPECT_EQ(zun_nn_helper::get_output_tensor(bare), nullptr);
}

TEST(HelperPorts, RoleWithoutPortGivesNull) {
    // A FUSED_CONVOLUTION whose op-port list stops short of the pp port.
    test_node_ptr node = make_test_node(FUSED_CONVOLUTION, 2, 1, {{ZUN_NN_PORT_INPUT, 0}, {ZUN_NN_PORT_INPUT, 1}});
    // The list ends at op port 1, while this operator has pp at 4 and output32 at 5. Both lookups
    // run past the end of the list and have to come back as null.
    EXPECT_EQ(zun_nn_helper::get_pp_port(*node), nullptr);
    EXPECT_EQ(zun_nn_helper::get_pp_tensor(*node), nullptr);
    EXPECT_EQ(zun_nn_helper::get_output32_tensor(*node), nullptr);
    // The port exists but holds no tensor.
    EXPECT_NE(zun_nn_helper::get_weight_port(*node), nullptr);
    EXPECT_EQ(zun_nn_helper::get_weight_tensor(*node), nullptr);
}

// MATMUL, GEMM, FUSED_GEMM: data input and weight by constness of op ports 0, 1.
struct matrix_case {
    const char* label;
    bool const0;
    bool const1;
    int input;   // op port, or kNone
    int weight;  // op port, or kNone
};

// In these four rows the input is the first op port that is not constant and the weight is the
// first that is constant. With two constants no input remains, and with none there is no weight.
// "first_constant" is the swapped case: the weight sits at op port 0 and the data at op port 1.
const matrix_case kMatrix[] = {
    {"neither_constant", false, false, 0, kNone},
    {"second_constant", false, true, 0, 1},
    {"first_constant", true, false, 1, 0},
    {"both_constant", true, true, kNone, 0},
};

class MatrixOperands : public ::testing::TestWithParam<matrix_case> {};
void PrintTo(const matrix_case& c, std::ostream* os) { *os << c.label; }

TEST_P(MatrixOperands, ChosenByConstness) {
    const matrix_case& c = GetParam();
    for (zun_nn_op_type op : {MATMUL, GEMM, FUSED_GEMM}) {
        // A new node per operator, so constant flags set for one do not carry over to the next.
        test_node_ptr node = node_with_role_ports(op);
        if (c.const0) {
            // The flag is set through the op port, which with the reversed layout is the tensor on
            // input port 15, not the one on input port 0.
            node->get_op_tensor(0)->flag() |= ZUN_NN_TENSOR_FLAG_CONSTANT;
        }
        if (c.const1) {
            node->get_op_tensor(1)->flag() |= ZUN_NN_TENSOR_FLAG_CONSTANT;
        }
        zun_nn_port* input = c.input == kNone ? nullptr : node->get_op_port(static_cast<unsigned>(c.input));
        zun_nn_port* weight = c.weight == kNone ? nullptr : node->get_op_port(static_cast<unsigned>(c.weight));
        EXPECT_EQ(zun_nn_helper::get_input_port(*node), input) << op;
        EXPECT_EQ(zun_nn_helper::get_weight_port(*node), weight) << op;
    }
}

INSTANTIATE_TEST_SUITE_P(Helper, MatrixOperands, ::testing::ValuesIn(kMatrix), zun_test_row_name());

// Op port 0 holds a usable non-constant tensor and op port 1 holds none. Both roles are then null:
// the choice needs both tensors, so op port 0 is not returned as the input on its own.
TEST(HelperPorts, MatrixOperandWithoutTensorGivesNull) {
    test_node_ptr node = make_test_node(MATMUL, 2, 1, {{ZUN_NN_PORT_INPUT, 0}, {ZUN_NN_PORT_INPUT, 1}});
    put(*node, ZUN_NN_PORT_INPUT, 0, make_tensor(ZUN_NN_FLOAT32, {1}));
    EXPECT_EQ(zun_nn_helper::get_input_port(*node), nullptr);
    EXPECT_EQ(zun_nn_helper::get_weight_port(*node), nullptr);
}

TEST(HelperPorts, ConstantFlagWithoutDataIsNotConstant) {
    // Constness is the tensor's is_const(): flag and data.
    test_node_ptr node = make_test_node(MATMUL, 2, 1, {{ZUN_NN_PORT_INPUT, 0}, {ZUN_NN_PORT_INPUT, 1}});
    zun_nn_tensor* a = put(*node, ZUN_NN_PORT_INPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, {1}));
    put(*node, ZUN_NN_PORT_INPUT, 1, make_tensor(ZUN_NN_FLOAT32, {1}));
    a->flag() |= ZUN_NN_TENSOR_FLAG_CONSTANT;
    // Op port 0 has the flag but no data, op port 1 has data but no flag, so neither is constant
    // and the first is the input. If the flag alone counted, op port 1 would be returned here.
    EXPECT_EQ(zun_nn_helper::get_input_port(*node), node->get_op_port(0));
}

// ---- dimensions -------------------------------------------------------------

using dim_query = int (*)(const zun_nn_node&, int&);

// A query returns a status and writes its result, a dimension index or a size, through the
// reference argument.
struct dim_case {
    const char* label;
    zun_nn_op_type op;
    dim_query query;
    int op_port;  // the op port whose annotation the query reads
};

// Each node has 6 op ports (input ports 0..5, each an [2, 3, 5, 7] tensor)
// plus output port 0 ([2, 11, 13, 17]); the op port under test carries the
// annotation (0, 2, 1, 3), so logical channel 1 is tensor dimension 2 and the
// row (2) tensor dimension 1.
const dim_case kDims[] = {
    {"conv_out", CONV2D, zun_nn_helper::get_output_channel_dim_index, 3},
    {"deconv_out", DECONV, zun_nn_helper::get_output_channel_dim_index, 3},
    {"fused_conv_out", FUSED_CONVOLUTION, zun_nn_helper::get_output_channel_dim_index, 3},
    {"fused_deconv_out", FUSED_DECONV, zun_nn_helper::get_output_channel_dim_index, 3},
    {"avgpool_out", AVGPOOL, zun_nn_helper::get_output_channel_dim_index, 1},
    {"maxpool_out", MAXPOOL, zun_nn_helper::get_output_channel_dim_index, 1},
    {"fused_maxpool_out", FUSED_MAXPOOL, zun_nn_helper::get_output_channel_dim_index, 1},
    {"fused_avgpool_out", FUSED_AVGPOOL, zun_nn_helper::get_output_channel_dim_index, 1},
    {"pad_out", PAD, zun_nn_helper::get_output_channel_dim_index, 2},
    {"batchnorm_out", BATCHNORM, zun_nn_helper::get_output_channel_dim_index, 5},
    {"conv_in", CONV2D, zun_nn_helper::get_input_channel_dim_index, 0},
    {"pad_in", PAD, zun_nn_helper::get_input_channel_dim_index, 0},
    {"batchnorm_in", BATCHNORM, zun_nn_helper::get_input_channel_dim_index, 0},
    {"fused_avgpool_in", FUSED_AVGPOOL, zun_nn_helper::get_input_channel_dim_index, 0},
    {"maxpool_row", MAXPOOL, zun_nn_helper::get_input_row_dim_index, 0},
    {"fused_deconv_row", FUSED_DECONV, zun_nn_helper::get_input_row_dim_index, 0},
};

// Here op port k is simply input port k. The ports all start with identity annotations, so that a
// test can change one of them and see from the answer which port was read.
test_node_ptr node_for_dims(zun_nn_op_type op) {
    std::vector<zun_nn_op_port> op_ports;
    for (int k = 0; k < 6; ++k) {
        op_ports.push_back({ZUN_NN_PORT_INPUT, k});
    }
    test_node_ptr node = make_test_node(op, 6, 1, op_ports);
    for (int k = 0; k < 6; ++k) {
        put(*node, ZUN_NN_PORT_INPUT, k, make_empty_tensor(ZUN_NN_FLOAT32, {2, 3, 5, 7}));
        node->set_shape_annotation(k, annotation({0, 1, 2, 3}));
    }
    // The output sizes differ from the input sizes beyond dimension 0, so a returned 11 can come
    // from the output alone and a 3 or 5 from an input.
    put(*node, ZUN_NN_PORT_OUTPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, {2, 11, 13, 17}));
    return node;
}

class DimIndex : public ::testing::TestWithParam<dim_case> {};
void PrintTo(const dim_case& c, std::ostream* os) { *os << c.label; }

// Under the changed annotation the channel resolves to 2 and the row to 1. A query that read one
// of the other op ports would find the identity annotation and return 1 and 2 instead, so a wrong
// port cannot pass.
TEST_P(DimIndex, ReadsTheOperatorsPort) {
    const dim_case& c = GetParam();
    test_node_ptr node = node_for_dims(c.op);
    node->set_shape_annotation(c.op_port, annotation({0, 2, 1, 3}));
    // The function pointer in the row tells which logical dimension is asked for, and so which
    // index to expect.
    const bool row = c.query == zun_nn_helper::get_input_row_dim_index;
    int out = 99;
    EXPECT_EQ(c.query(*node, out), ZUN_NN_SUCCESS);
    EXPECT_EQ(out, row ? 1 : 2);
}

INSTANTIATE_TEST_SUITE_P(Helper, DimIndex, ::testing::ValuesIn(kDims), zun_test_row_name());

// Belonging to an operator kind does not imply support here: DEPTHWISE_CONV2D is a conv and
// GLOBAL_AVERAGE_POOL a pool, yet the dimension queries refuse both. On refusal the output is
// overwritten with -1, unlike get_softmax_K, which leaves it untouched.
TEST(HelperDims, UnknownOperatorGivesFiveAndMinusOne) {
    for (zun_nn_op_type op : {DEPTHWISE_CONV2D, GEMM, NOP, GLOBAL_AVERAGE_POOL}) {
        test_node_ptr node = node_for_dims(op);
        for (dim_query q : {zun_nn_helper::get_output_channel_dim_index, zun_nn_helper::get_input_channel_dim_index,
                            zun_nn_helper::get_input_row_dim_index, zun_nn_helper::get_output_channel_dim,
                            zun_nn_helper::get_input_channel_dim, zun_nn_helper::get_input_row_dim}) {
            // Reset for each query, so a -1 left by the previous one cannot satisfy the check.
            int out = 99;
            EXPECT_EQ(q(*node, out), ZUN_NN_ERR_INVALID) << op;
            EXPECT_EQ(out, -1);
        }
    }
}

// The identity annotations from node_for_dims are kept, so channel is dimension 1 and row is
// dimension 2. The output [2, 11, 13, 17] gives 11, and the input [2, 3, 5, 7] gives 3 and 5.
TEST(HelperDims, SizesComeFromTheOutputOrTheDataInput) {
    test_node_ptr node = node_for_dims(CONV2D);
    int out = 0;
    // Output channel: output port 0's tensor at get_dim_index(3, 1) = 1.
    EXPECT_EQ(zun_nn_helper::get_output_channel_dim(*node, out), ZUN_NN_SUCCESS);
    EXPECT_EQ(out, 11);
    // Input channel and row: the data input (op port 0).
    EXPECT_EQ(zun_nn_helper::get_input_channel_dim(*node, out), ZUN_NN_SUCCESS);
    EXPECT_EQ(out, 3);
    EXPECT_EQ(zun_nn_helper::get_input_row_dim(*node, out), ZUN_NN_SUCCESS);
    EXPECT_EQ(out, 5);
}

// For MAXPOOL the output channel is looked up in the annotation of op port 1. With the single
// entry 0 there is no match for logical channel 1, and the size query reports success with -1.
// Callers therefore have to check the value as well as the status.
TEST(HelperDims, UnresolvedIndexGivesZeroWithMinusOne) {
    test_node_ptr node = node_for_dims(MAXPOOL);
    node->set_shape_annotation(1, annotation({0}));  // no channel entry
    int out = 99;
    EXPECT_EQ(zun_nn_helper::get_output_channel_dim(*node, out), ZUN_NN_SUCCESS);
    EXPECT_EQ(out, -1);
}

TEST(HelperDims, IndexBeyondTheRankOrNoTensorGivesFive) {
    test_node_ptr node = node_for_dims(CONV2D);
    // Logical channel 1 now maps to dimension 4, while the rank 4 output has dimensions 0 to 3. An
    // index that resolves but lies outside the tensor is an error, in contrast to the unresolved
    // one above.
    node->set_shape_annotation(3, annotation({0, 4}));
    int out = 99;
    EXPECT_EQ(zun_nn_helper::get_output_channel_dim(*node, out), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(out, -1);

    // The index comes from op port 3, the size from output port 0, which has
    // no tensor here.
    test_node_ptr bare = node_for_dims(CONV2D);
    bare->get_port(ZUN_NN_PORT_OUTPUT, 0)->set_tensor(nullptr);
    EXPECT_EQ(zun_nn_helper::get_output_channel_dim(*bare, out), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(out, -1);
}

// ---- softmax K ----------------------------------------------------------------

struct softmax_k_case {
    const char* label;
    int axis;
    zun_nn_tensor_shape shape;
    int status;
    int k;  // expected K (untouched value 99 on failure)
};

// K is the product of the sizes from the axis to the end, with a negative axis counted from the
// back. For [2, 3, 4], axis -1 gives 4, axis 1 gives 3 * 4 = 12 and axis -3 gives 24. At or past
// the rank the product is empty, hence 1, also for a scalar. Axis -4 becomes -1 after adding the
// rank and is rejected. The lowest int is spelled as a subtraction because 2147483648 does not fit
// an int, and 65536 * 65536 = 4294967296 is beyond its range.
const softmax_k_case kSoftmaxK[] = {
    {"last", -1, {2, 3, 4}, ZUN_NN_SUCCESS, 4},
    {"middle", 1, {2, 3, 4}, ZUN_NN_SUCCESS, 12},
    {"first_negative", -3, {2, 3, 4}, ZUN_NN_SUCCESS, 24},
    {"at_rank", 3, {2, 3, 4}, ZUN_NN_SUCCESS, 1},
    {"beyond_rank", 7, {2, 3, 4}, ZUN_NN_SUCCESS, 1},
    {"scalar", 0, {}, ZUN_NN_SUCCESS, 1},
    {"below_minus_rank", -4, {2, 3, 4}, ZUN_NN_ERR_INVALID, 99},
    {"far_below", -2147483647 - 1, {2, 3, 4}, ZUN_NN_ERR_INVALID, 99},
    {"product_beyond_int", 0, {65536, 65536}, ZUN_NN_ERR_INVALID, 99},
};

class SoftmaxK : public ::testing::TestWithParam<softmax_k_case> {};
void PrintTo(const softmax_k_case& c, std::ostream* os) { *os << c.label; }

TEST_P(SoftmaxK, ProductFromTheAxis) {
    const softmax_k_case& c = GetParam();
    test_node_ptr node = make_test_node(SOFTMAX, 1, 1);
    auto* record = new zun_nn_softmax_properties();
    record->axis() = c.axis;
    node->set_properties(record);
    put(*node, ZUN_NN_PORT_INPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, c.shape));
    // Starts at a value that no successful row expects, so the failing rows can show that K was
    // not written.
    int k = 99;
    EXPECT_EQ(zun_nn_helper::get_softmax_K(*node, k), c.status);
    EXPECT_EQ(k, c.k);
}

INSTANTIATE_TEST_SUITE_P(Helper, SoftmaxK, ::testing::ValuesIn(kSoftmaxK), zun_test_row_name());

// Covers a missing record, a record of another type and a missing input tensor. K is checked once
// at the end, which is enough because the three failing calls share the variable.
TEST(HelperSoftmaxK, NeedsRecordAndInput) {
    int k = 99;
    test_node_ptr no_record = make_test_node(SOFTMAX, 1, 1);
    put(*no_record, ZUN_NN_PORT_INPUT, 0, make_empty_tensor(ZUN_NN_FLOAT32, {2}));
    EXPECT_EQ(zun_nn_helper::get_softmax_K(*no_record, k), ZUN_NN_ERR_INVALID);
    // The input is present and a record now exists, but it is a convolution record; its type must
    // be checked before an axis is read.
    no_record->set_properties(new zun_nn_conv_properties());
    EXPECT_EQ(zun_nn_helper::get_softmax_K(*no_record, k), ZUN_NN_ERR_INVALID);

    test_node_ptr no_input = make_test_node(SOFTMAX, 1, 1);
    no_input->set_properties(new zun_nn_softmax_properties());
    EXPECT_EQ(zun_nn_helper::get_softmax_K(*no_input, k), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(k, 99);
}

// ---- default annotation ------------------------------------------------------

struct annotation_case {
    const char* label;
    int source;
    int rank;
    bool force_nhwc;
    // What the annotation holds before the call. Contents such as {9} or {7, 7} reveal whether the
    // helper replaced them or left them alone.
    std::vector<int32_t> before;
    std::vector<int32_t> expected;
    bool skip_message;
};

// The order depends on source and rank together: source 4 gives {0, 1} at rank 2 but {0, 2, 1} at
// rank 3. Where no default applies the old contents stay, as for source 1 at rank 5, while source
// 0 at rank 0 clears them. Forcing NHWC then swaps the last two entries, turning {0, 3, 1, 2} into
// {0, 3, 2, 1}. That step looks at the length of the annotation, not at the rank: three entries
// are left as they are with a message, and four kept entries are swapped even at rank 6.
const annotation_case kAnnotations[] = {
    {"src1_rank3", 1, 3, false, {9}, {0, 1, 2}, false},
    {"src3_rank4", 3, 4, false, {}, {0, 1, 2, 3}, false},
    {"src1_rank5_unchanged", 1, 5, false, {7, 7}, {7, 7}, false},
    {"src2_rank1", 2, 1, false, {}, {0}, false},
    {"src4_rank2", 4, 2, false, {}, {0, 1}, false},
    {"src4_rank3", 4, 3, false, {}, {0, 2, 1}, false},
    {"src6_rank4", 6, 4, false, {}, {0, 3, 1, 2}, false},
    {"src6_rank4_nhwc", 6, 4, true, {}, {0, 3, 2, 1}, false},
    {"src2_rank0_unchanged", 2, 0, false, {5}, {5}, false},
    {"src5_rank5", 5, 5, false, {9}, {0, 1, 2, 3, 4}, false},
    {"src0_rank0_empty", 0, 0, false, {9}, {}, false},
    {"src5_rank4_nhwc", 5, 4, true, {}, {0, 1, 3, 2}, false},
    {"src1_rank3_nhwc", 1, 3, true, {}, {0, 1, 2}, true},
    // The swap applies to the annotation as it stands, even one left unchanged.
    {"src1_rank6_nhwc_kept_four", 1, 6, true, {3, 2, 1, 0}, {3, 2, 0, 1}, false},
};

class DefaultAnnotation : public ::testing::TestWithParam<annotation_case> {};
void PrintTo(const annotation_case& c, std::ostream* os) { *os << c.label; }

TEST_P(DefaultAnnotation, BySourceAndRank) {
    const annotation_case& c = GetParam();
    zun_test_graph g = zun_test_empty_graph();
    ASSERT_TRUE(g);
    // Has to be set before the call, since the helper takes the source from the graph and not from
    // an argument.
    g.graph->graph_source() = c.source;
    zun_nn_shape_annotation a = annotation(c.before);
    int status = -1;
    // Runs the call inside the log capture; the lambda works by reference, so the status and the
    // annotation remain available for the checks afterwards.
    const std::string log = log_at(zun_nn_logging::LEVEL_INFO, [&] {
        status = zun_nn_helper::default_annotation(*g.graph, c.rank, a, c.force_nhwc);
    });
    EXPECT_EQ(status, ZUN_NN_SUCCESS);
    EXPECT_EQ(a.order, c.expected);
    // Compared in both directions: the message must appear when the swap is skipped and must be
    // absent in the other rows, including those where NHWC was not requested.
    EXPECT_EQ(has_text(log, "Don't support non-4D input when force_nhwc_layout is set, skip annotation swap"),
              c.skip_message);
}

INSTANTIATE_TEST_SUITE_P(Helper, DefaultAnnotation, ::testing::ValuesIn(kAnnotations), zun_test_row_name());

}  // namespace
