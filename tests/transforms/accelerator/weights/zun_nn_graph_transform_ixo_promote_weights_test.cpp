/*
 * Checks the pass that turns 4-bit weight types into 8-bit ones. The graph tests build a small
 * graph around an operator, run the pass at a chosen version and read back the data types on the
 * node's inputs. Verdicts on the nodes normally come from a table behind a test checker factory;
 * that state is static, so the fixture clears it before each test and attaches the compiler from
 * which the pass gets its version. In the rows for listed operators, version 0 promotes whatever
 * the verdict, while version 4 promotes only where the checker refuses the node.
 */
#include "transforms/accelerator/weights/zun_nn_graph_transform_ixo_promote_weights.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_test_graph_kit.h"
#include "tests/common/zun_test_offload_table.h"
#include "tests/common/zun_test_options_compiler.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/transforms/accelerator/zun_test_accel_kit.h"

namespace {

// The transform with the test's checker factory.
class promote_under_test : public zun_nn_graph_transform_ixo_promote_weights {
public:
    // The base class creates its checker through this function pointer. Replacing it after the
    // base is constructed sends later runs to the table-driven checker.
    promote_under_test() : zun_nn_graph_transform_ixo_promote_weights(*zun_nn_factory::get()) {
        mCreateOffload = &zun_test_offload_factory::create;
    }
    // Call this before the run it should affect, since a checker is made anew for each run.
    void use_real_checker() { mCreateOffload = &vorn_offload::create; }
};

// Shared by the weights of every type here, INT8 and float included, so a single comparison can
// show that promotion leaves the record alone.
const zun_nn_quant kFourBit(ZUN_NN_QUANT_TF4, 0.5f, 0, true, true);

// x(0) -> n(1) -> out(2); constants "k1"(11), "k2"(12) of `weight` on
// inputs 1 and 2 where n has them, each holding bytes 1, 2, 3, 4. With
// `constant_first`, n's input 0 comes from the constant "k0"(10) instead of
// x, and x feeds input 1.
zun_test_graph weighted(zun_nn_op_type op, zun_nn_data_type weight, bool constant_first = false) {
    zun_test_graph g = zun_test_kit_graph("weights");
    // Four elements stored one per byte even for the 4-bit types, which is why promotion can keep
    // the data as it is.
    const zun_test_tensor_desc desc{{4}, weight, kFourBit};
    // Any failure while building returns an empty graph, which the callers catch with
    // ASSERT_TRUE(g). Both x and n produce INT8, so the only 4-bit tensors in the graph are the
    // constants.
    if (zun_test_add_input(g, "x", 0, {{1, 4}, ZUN_NN_INT8}) == nullptr ||
        zun_test_add_op(g, "n", 1, op, {{1, 4}, ZUN_NN_INT8}) == nullptr ||
        zun_test_add_output(g, "out", 2) == nullptr || zun_test_connect(g, "n", 0, "out", 0) != ZUN_NN_SUCCESS) {
        return zun_test_graph();
    }
    // With constant_first, port 1 is left out because x will occupy it, giving constants "k0" and
    // "k2" with ids 10 and 12.
    const std::vector<int> constants = constant_first ? std::vector<int>{0, 2} : std::vector<int>{1, 2};
    for (int port : constants) {
        const std::string name = "k" + std::to_string(port);
        // Operators with fewer inputs simply get fewer constants; a port that does not exist is
        // not an error.
        if (port >= g["n"]->port_count(ZUN_NN_PORT_INPUT)) {
            continue;
        }
        // Float elements take four bytes each and need the float builder. The integer types used
        // here, 4-bit ones included, are filled as single bytes.
        const zun_nn_node* constant = weight == ZUN_NN_FLOAT32
                                          ? zun_test_add_constant<float>(g, name, 10 + port, desc, {1, 2, 3, 4})
                                          : zun_test_add_constant<int8_t>(g, name, 10 + port, desc, {1, 2, 3, 4});
        if (constant == nullptr || zun_test_connect(g, name, 0, "n", port) != ZUN_NN_SUCCESS) {
            return zun_test_graph();
        }
    }
    if (zun_test_connect(g, "x", 0, "n", constant_first ? 1 : 0) != ZUN_NN_SUCCESS) {
        return zun_test_graph();
    }
    return g;
}

// A missing tensor is reported as NOT_SET, so an unexpected gap shows up as a failed comparison
// and not as a null dereference.
zun_nn_data_type type_on(const zun_test_graph& g, int input) {
    const zun_nn_tensor* tensor = g["n"]->get_tensor(ZUN_NN_PORT_INPUT, input);
    return tensor != nullptr ? tensor->get_data_type() : ZUN_NN_DATA_TYPE_NOT_SET;
}

class PromoteWeights : public ::testing::Test {
protected:
    // The factory's verdicts and its count of checkers outlive a single test, so they are cleared
    // here. The compiler must be attached before any run, as the pass fails without one.
    void SetUp() override {
        zun_test_offload_factory::reset();
        transform.set_compiler_internal(&compiler);
    }
    // The version option is written on every call, so one test can run the pass several times.
    // Resetting `changed` keeps a true left by an earlier run from hiding a run that did not
    // report one.
    int run(zun_test_graph& g, uint32_t version) {
        zun_test_accel::set_options(compiler, {{IXO_CONFIG_VORN_VERSION, version}});
        changed = false;
        return zun_test_run_transform(transform, *g.graph, changed);
    }

    // Declared before the transform, which is handed its address in SetUp; members are destroyed
    // in reverse order, so the compiler outlives the transform.
    zun_test_options_compiler compiler;
    promote_under_test transform;
    // Verdicts set on this member must reach the checkers that the factory makes during a run.
    zun_test_offload_table table = zun_test_offload_factory::table();
    bool changed = false;
};

TEST_F(PromoteWeights, NameAndInfo) {
    EXPECT_EQ(transform.name(), "promote_4b_weights");
    EXPECT_EQ(transform.info(), "promotes 4 bit weights to 8 bit for offloadability");
}

// ---------------------------------------------------------------- by operator

struct promote_case {
    // One operator, version and checker verdict with the types expected afterwards. `accepted` is
    // the verdict entered for "n", and `weight` is the type given to all of its constants.
    const char* name;
    zun_nn_op_type op;
    uint32_t version;
    bool accepted;
    zun_nn_data_type weight;
    std::vector<zun_nn_data_type> expected;  // types on inputs 1 and 2 (0 and 2 with constant_first)
    bool constant_first = false;
};

void PrintTo(const promote_case& c, std::ostream* os) { *os << c.name; }

// WithParamInterface adds only the parameter, because PromoteWeights already derives from Test and
// TestWithParam would bring in a second copy of that base.
class PromoteWeightsRows : public PromoteWeights, public ::testing::WithParamInterface<promote_case> {};

TEST_P(PromoteWeightsRows, TypesAfterwards) {
    const promote_case& c = GetParam();
    zun_test_graph g = weighted(c.op, c.weight, c.constant_first);
    ASSERT_TRUE(g);
    table.set("n", c.accepted);
    EXPECT_EQ(run(g, c.version), ZUN_NN_SUCCESS);
    // The flag is set even for rows whose types stay as they were, such as conv_int8 or
    // conv_accepted_version4. It reports a pass that ran to its end, not that a weight was
    // promoted.
    EXPECT_TRUE(changed);
    const std::vector<int> inputs = c.constant_first ? std::vector<int>{0, 2} : std::vector<int>{1, 2};
    // Only as many inputs as the row lists are compared, so a row with one type says nothing about
    // its second input.
    for (size_t i = 0; i < c.expected.size(); ++i) {
        EXPECT_EQ(type_on(g, inputs[i]), c.expected[i]) << "input " << inputs[i];
    }
    // Bytes and quantization record stay.
    const zun_nn_tensor* first = g["n"]->get_tensor(ZUN_NN_PORT_INPUT, inputs[0]);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->quantization(), kFourBit);
    // The float row has four-byte elements and skips this comparison. For the others the bytes
    // must still read 1, 2, 3, 4: promotion changes the type label and does not repack or rescale
    // the data.
    if (first->storage().element_bytes == 1) {
        const uint8_t* data = first->storage().data + first->storage().byte_offset;
        EXPECT_EQ(std::vector<uint8_t>(data, data + first->storage().byte_size), (std::vector<uint8_t>{1, 2, 3, 4}));
    }
}

// The first and third rows show the version rule: an accepted INT4 convolution becomes INT8 at
// version 0 but stays INT4 at version 4. For convolutions and matrix products only the weight
// moves and input 2 keeps its 4 bits, while the recurrent operators have weights on inputs 1 and 2
// and promote both.
INSTANTIATE_TEST_SUITE_P(
    Rows, PromoteWeightsRows,
    ::testing::Values(
        promote_case{"conv_int4_version0", CONV2D, 0, true, ZUN_NN_INT4, {ZUN_NN_INT8, ZUN_NN_INT4}},
        promote_case{"conv_uint4_version0", CONV2D, 0, false, ZUN_NN_UINT4, {ZUN_NN_UINT8, ZUN_NN_UINT4}},
        promote_case{"conv_accepted_version4", CONV2D, 4, true, ZUN_NN_INT4, {ZUN_NN_INT4, ZUN_NN_INT4}},
        promote_case{"conv_refused_version4", CONV2D, 4, false, ZUN_NN_INT4, {ZUN_NN_INT8, ZUN_NN_INT4}},
        promote_case{"depthwise", DEPTHWISE_CONV2D, 0, false, ZUN_NN_INT4, {ZUN_NN_INT8}},
        promote_case{"fused_conv", FUSED_CONVOLUTION, 0, false, ZUN_NN_UINT4, {ZUN_NN_UINT8, ZUN_NN_UINT4}},
        promote_case{"fused_deconv", FUSED_DECONV, 4, false, ZUN_NN_INT4, {ZUN_NN_INT8}},
        promote_case{"lstm", LSTM, 0, false, ZUN_NN_INT4, {ZUN_NN_INT8, ZUN_NN_INT8}},
        promote_case{"gru_ixo_refused", GRU_IXO, 4, false, ZUN_NN_UINT4, {ZUN_NN_UINT8, ZUN_NN_UINT8}},
        promote_case{"lstm_ixo_accepted", LSTM_IXO, 4, true, ZUN_NN_INT4, {ZUN_NN_INT4, ZUN_NN_INT4}},
        promote_case{"rnn", RNN, 0, false, ZUN_NN_INT4, {ZUN_NN_INT8, ZUN_NN_INT8}},
        // Input 1 of a matrix product is the weight unless input 0 is constant.
        promote_case{"matmul_second_operand", MATMUL, 0, false, ZUN_NN_INT4, {ZUN_NN_INT8, ZUN_NN_INT4}},
        promote_case{"matmul_constant_first", MATMUL, 0, false, ZUN_NN_INT4, {ZUN_NN_INT8, ZUN_NN_INT4}, true},
        promote_case{"gemm_constant_first", GEMM, 0, false, ZUN_NN_UINT4, {ZUN_NN_UINT8, ZUN_NN_UINT4}, true},
        promote_case{"fused_gemm", FUSED_GEMM, 4, false, ZUN_NN_INT4, {ZUN_NN_INT8, ZUN_NN_INT4}},
        // Not a listed operator, and weights that are not 4-bit.
        promote_case{"fused_elem_add", FUSED_ELEM_ADD, 0, false, ZUN_NN_INT4, {ZUN_NN_INT4, ZUN_NN_INT4}},
        promote_case{"conv_int8", CONV2D, 0, false, ZUN_NN_INT8, {ZUN_NN_INT8}},
        promote_case{"conv_float", CONV2D, 0, false, ZUN_NN_FLOAT32, {ZUN_NN_FLOAT32}}),
    zun_test_row_name());

// A MATMUL whose input 0 is constant and input 1 also 4-bit: only input 0.
TEST_F(PromoteWeights, MatmulWithBothOperandsFourBit) {
    zun_test_graph g = zun_test_kit_graph("both");
    const zun_test_tensor_desc desc{{2, 2}, ZUN_NN_INT4, kFourBit};
    ASSERT_NE(zun_test_add_constant<int8_t>(g, "a", 0, desc, {1, 2, 3, 4}), nullptr);
    // A graph input and not a constant, so its 4-bit type alone must not get it promoted.
    ASSERT_NE(zun_test_add_input(g, "b", 1, desc), nullptr);
    ASSERT_NE(zun_test_add_op(g, "n", 2, MATMUL, {{2, 2}, ZUN_NN_INT8}), nullptr);
    ASSERT_NE(zun_test_add_output(g, "out", 3), nullptr);
    ASSERT_EQ(zun_test_connect(g, "a", 0, "n", 0), ZUN_NN_SUCCESS);
    ASSERT_EQ(zun_test_connect(g, "b", 0, "n", 1), ZUN_NN_SUCCESS);
    ASSERT_EQ(zun_test_link(g, {"n", "out"}), ZUN_NN_SUCCESS);
    // No verdict is entered for "n", since version 0 promotes without regard to it.
    EXPECT_EQ(run(g, 0), ZUN_NN_SUCCESS);
    EXPECT_EQ(type_on(g, 0), ZUN_NN_INT8);
    EXPECT_EQ(type_on(g, 1), ZUN_NN_INT4);
}

// The storage description has to follow the new type: one byte per element and 8 bits in the
// layout, or readers of the storage would disagree with the data type.
TEST_F(PromoteWeights, PromotedTensorTakesByteWidthOfEight) {
    zun_test_graph g = weighted(CONV2D, ZUN_NN_INT4);
    ASSERT_TRUE(g);
    EXPECT_EQ(run(g, 0), ZUN_NN_SUCCESS);
    const zun_nn_tensor* weight = g["n"]->get_tensor(ZUN_NN_PORT_INPUT, 1);
    EXPECT_EQ(weight->storage().element_bytes, 1u);
    EXPECT_EQ(weight->storage().layout.element_bits, 8);
}

// Calls the helper directly, without a graph. Signedness is kept (UINT4 to UINT8, INT4 to INT8),
// and types that are not 4-bit return success untouched, so a caller need not check the type
// first.
TEST(PromoteFourBitTensor, TypeTable) {
    const struct {
        zun_nn_data_type from;
        zun_nn_data_type to;
    } rows[] = {{ZUN_NN_UINT4, ZUN_NN_UINT8}, {ZUN_NN_INT4, ZUN_NN_INT8}, {ZUN_NN_INT8, ZUN_NN_INT8},
                {ZUN_NN_UINT8, ZUN_NN_UINT8}, {ZUN_NN_INT16, ZUN_NN_INT16}, {ZUN_NN_FLOAT32, ZUN_NN_FLOAT32}};
    for (const auto& row : rows) {
        zun_nn_tensor* tensor = zun_nn_factory::get()->create_tensor("t", row.from, {4}, kFourBit);
        ASSERT_NE(tensor, nullptr);
        EXPECT_EQ(promote_4bit_tensor(*tensor), ZUN_NN_SUCCESS);
        EXPECT_EQ(tensor->get_data_type(), row.to) << row.from;
        EXPECT_EQ(tensor->quantization(), kFourBit);
        // The tensor belongs to no graph, so the test has to release it itself.
        tensor->destroy_and_delete();
    }
}

// ---------------------------------------------------------------- checker and failures

TEST_F(PromoteWeights, VersionWithoutCheckerFailsBeforeAnyNode) {
    // Version 3 has no checker. The run must fail before one is requested, which the count of 0
    // shows, and before any weight is touched.
    zun_test_graph g = weighted(CONV2D, ZUN_NN_INT4);
    ASSERT_TRUE(g);
    EXPECT_EQ(run(g, 3), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(changed);
    EXPECT_EQ(type_on(g, 1), ZUN_NN_INT4);
    EXPECT_EQ(zun_test_offload_factory::made(), 0);
}

// The checker's failure ends the pass; promotions before it stay. Every op
// node is asked, listed or not, and a checker is made per run.
TEST_F(PromoteWeights, CheckerFailureEndsThePass) {
    // The three operators form a chain so that r is asked between the two convolutions. That
    // separates the work done before the failure (a) from the work never reached (b).
    zun_test_graph g = zun_test_kit_build({{"x", 0, INPUT_NODE, NOP, {{1, 4}, ZUN_NN_INT8}},
                                           {"a", 1, OP_NODE, CONV2D, {{1, 4}, ZUN_NN_INT8}},
                                           {"r", 2, OP_NODE, RELU, {{1, 4}, ZUN_NN_INT8}},
                                           {"b", 3, OP_NODE, CONV2D, {{1, 4}, ZUN_NN_INT8}},
                                           {"out", 4, OUTPUT_NODE}},
                                          {{"x", "a", "r", "b", "out"}});
    ASSERT_TRUE(g);
    const zun_test_tensor_desc desc{{4}, ZUN_NN_INT4, kFourBit};
    for (const char* consumer : {"a", "b"}) {
        const std::string name = std::string("w") + consumer;
        ASSERT_NE(zun_test_add_constant<int8_t>(g, name, 9, desc, {1, 2, 3, 4}), nullptr);
        ASSERT_EQ(zun_test_connect(g, name, 0, consumer, 1), ZUN_NN_SUCCESS);
    }
    // The third argument makes the checker itself fail for r, which differs from a plain refusal.
    // Neither a nor b has an entry, and their promotion at version 4 shows that a node without one
    // counts as refused.
    table.set("r", false, ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_EQ(run(g, 4), ZUN_NN_ERR_UNSUPPORTED);
    // The flag stays false on failure although a has already been promoted, so it cannot be used
    // to tell whether the graph was touched.
    EXPECT_FALSE(changed);
    EXPECT_EQ(g["a"]->get_tensor(ZUN_NN_PORT_INPUT, 1)->get_data_type(), ZUN_NN_INT8);
    EXPECT_EQ(g["b"]->get_tensor(ZUN_NN_PORT_INPUT, 1)->get_data_type(), ZUN_NN_INT4);
    EXPECT_EQ(table.asked(), (std::vector<std::string>{"a", "r"}));

    // Replaces the failure with an ordinary refusal. The second run then passes r, which is not a
    // listed operator, and reaches b; the count of 2 is one checker for each run.
    table.set("r", false);
    EXPECT_EQ(run(g, 4), ZUN_NN_SUCCESS);
    EXPECT_EQ(g["b"]->get_tensor(ZUN_NN_PORT_INPUT, 1)->get_data_type(), ZUN_NN_INT8);
    EXPECT_EQ(zun_test_offload_factory::made(), 2);
}

// A listed node without its weight: 5.
struct missing_case {
    const char* name;
    zun_nn_op_type op;
    int cut;  // the input left without tensor
};

void PrintTo(const missing_case& c, std::ostream* os) { *os << c.name; }

class PromoteWeightsMissing : public PromoteWeights, public ::testing::WithParamInterface<missing_case> {};

// Builds a complete graph first and then cuts one edge, so the missing tensor is the only thing
// wrong with the node.
TEST_P(PromoteWeightsMissing, GivesFive) {
    const missing_case& c = GetParam();
    zun_test_graph g = weighted(c.op, ZUN_NN_INT4);
    ASSERT_TRUE(g);
    zun_nn_node& n = *g["n"];
    const zun_nn_node_list producers = n.parents(c.cut);
    // Checked before front() is called, which is undefined on an empty list.
    ASSERT_EQ(producers.size(), 1u);
    ASSERT_EQ(g.graph->remove_edge(*producers.front(), 0, n, c.cut), ZUN_NN_SUCCESS);
    EXPECT_EQ(run(g, 0), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(changed);
}

// The matrix rows cut different inputs. Input 0 is needed even when it is not the weight, because
// whether it is constant decides which operand is; with x on input 0, input 1 is the weight, so
// cutting it fails too.
INSTANTIATE_TEST_SUITE_P(Rows, PromoteWeightsMissing,
                         ::testing::Values(missing_case{"conv_weight", CONV2D, 1},
                                           missing_case{"lstm_recurrent_weight", LSTM, 2},
                                           missing_case{"matmul_first_operand", MATMUL, 0},
                                           missing_case{"gemm_second_operand", GEMM, 1}),
                         zun_test_row_name());

// Uses the plain transform, which has had no compiler attached, and bypasses the fixture's run()
// because that sets up the fixture's own compiler and transform.
TEST_F(PromoteWeights, WithoutCompilerGivesFive) {
    zun_nn_graph_transform_ixo_promote_weights alone(*zun_nn_factory::get());
    zun_test_graph g = weighted(CONV2D, ZUN_NN_INT4);
    ASSERT_TRUE(g);
    bool moved = false;
    EXPECT_EQ(zun_test_run_transform(alone, *g.graph, moved), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(moved);
    EXPECT_EQ(type_on(g, 1), ZUN_NN_INT4);
}

// The real version-4 checker has no accelerator rule for RNN: its weights are
// promoted.
TEST_F(PromoteWeights, RealCheckerAtVersionFour) {
    // Has to come before run(), where the checker is made. The verdict table plays no part in this
    // test.
    transform.use_real_checker();
    zun_test_graph g = weighted(RNN, ZUN_NN_INT4);
    ASSERT_TRUE(g);
    EXPECT_EQ(run(g, 4), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    EXPECT_EQ(type_on(g, 1), ZUN_NN_INT8);
    EXPECT_EQ(type_on(g, 2), ZUN_NN_INT8);
}

}  // namespace
