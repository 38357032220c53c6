/*
 * Checks the pass that puts the two operands of a fused element-wise multiplication into an order
 * that the accelerator checker, or failing that the software layer, accepts. Whole-pass tests
 * build a graph p0, p1 -> op -> out with mul_graph, take a snapshot, run the pass through the
 * shared fixture and then compare edges, tensor pointers and the changed flag. Further tests call
 * the building blocks directly: the swap itself, the clone that tries a swapped order outside the
 * graph, and the table of software type pairs. Those use either a graph node or a detached node
 * whose tensors sit on its ports without edges. Snapshots have to be taken before the call under
 * test, as they are the reference for "nothing changed".
 */
#include "transforms/accelerator/super_nodes/zun_nn_graph_transform_ixo_supermul_setup_inputs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/zun_test_param_names.h"
#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_test_graph_kit.h"
#include "tests/common/zun_test_helper_nodes.h"
#include "tests/common/zun_test_options_compiler.h"
#include "tests/common/zun_test_tensors.h"
#include "tests/transforms/accelerator/super_nodes/zun_test_elem_graphs.h"
#include "tests/transforms/accelerator/zun_test_offload_fixture.h"

namespace {

using transform_t = zun_nn_graph_transform_ixo_supermul_setup_inputs;

// Sorted: the graph lists input nodes and constants apart.
const std::vector<std::string> kInOrder = {"op:0->out:0", "p0:0->op:0", "p1:0->op:1"};
// A swap moves only the input port at the end of each producer's edge; the edge to the output
// stays. It also stays first in both lists, because "op" sorts before "p0".
const std::vector<std::string> kSwapped = {"op:0->out:0", "p0:0->op:1", "p1:0->op:0"};

std::vector<std::string> sorted_edges(const zun_test_graph& g) {
    std::vector<std::string> edges = zun_test_edges(*g.graph);
    std::sort(edges.begin(), edges.end());
    return edges;
}

// Builds the graph used by most tests here: operand a becomes p0 on input 0, operand b becomes p1
// on input 1. The default output shape has 1 * 8 * 4 * 4 = 128 elements. A failed build comes back
// as a false graph, so callers assert on the result before they use any node.
zun_test_graph mul_graph(const zun_test_operand& a, const zun_test_operand& b, zun_nn_data_type out,
                         zun_nn_tensor_shape out_shape = {1, 8, 4, 4}) {
    zun_test_graph g = zun_test_single_op(FUSED_ELEM_MUL, {a, b}, {std::move(out_shape), false, out});
    if (g) {
        // Type 0 is the kind of graph the pass works on; SupermulSkipTest sets 1 and 2 instead and
        // expects no change.
        g.graph->graph_type() = 0;
    }
    return g;
}

// Has no gtest base of its own: each derived fixture adds Test or TestWithParam, so the same
// operand checks serve plain and parameterized tests.
class SupermulBase : public zun_test_offload_fixture<transform_t> {
protected:
    // Edges as listed, and each operand port holding its producer's tensor.
    static void expect_operands(const zun_test_graph& g, bool swapped) {
        EXPECT_EQ(sorted_edges(g), swapped ? kSwapped : kInOrder);
        const zun_nn_tensor* first = g["p0"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
        const zun_nn_tensor* second = g["p1"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
        // These compare addresses, not contents. A swap that moved the edges but left the old
        // tensor objects on the ports would pass the edge check above and fail here.
        EXPECT_EQ(zun_test_operand_tensor(g, 0), swapped ? second : first);
        EXPECT_EQ(zun_test_operand_tensor(g, 1), swapped ? first : second);
        EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
    }
};

// ---- the order each super MUL ends up with ---------------------------------------

struct setup_row {
    std::string name;
    zun_test_operand a;
    zun_test_operand b;
    // The output type takes part in the decision: INT8 by INT16 is swapped on the checker's word
    // when it goes into INT8, but by the software rule when it goes into INT32.
    zun_nn_data_type out;
    zun_nn_tensor_shape out_shape;
    // Expected both as the final operand order and as the pass's changed flag.
    bool swapped;
};
// gtest finds this overload through the argument's namespace, so it has to stay beside the type;
// failures then show the row's name instead of its raw bytes.
void PrintTo(const setup_row& row, std::ostream* os) { *os << row.name; }

class SupermulSetupTest : public SupermulBase, public ::testing::TestWithParam<setup_row> {};

// One run per row, with the operand order, the tensors and the changed flag all checked against
// the row's single swapped value.
TEST_P(SupermulSetupTest, OperandOrder) {
    const setup_row& row = GetParam();
    zun_test_graph g = mul_graph(row.a, row.b, row.out, row.out_shape);
    ASSERT_TRUE(g);
    const std::string before = zun_test_snapshot(*g.graph);
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    EXPECT_EQ(changed_, row.swapped);
    expect_operands(g, row.swapped);
    // When the order is kept, the whole graph must match the snapshot, not just its operands.
    // After a swap the snapshot differs by design, so it is not compared.
    if (!row.swapped) {
        EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
    }
}

// 128 elements, against the eight of the single-element row, so the size limit does not decide the
// rows that use this shape.
const zun_nn_tensor_shape kBlock = {1, 8, 4, 4};

// Version 4 multiplies (INT8, INT8), (INT16, INT8), (INT16, INT16),
// (INT16, scalar INT32) and (INT32, INT16), but not INT16 by INT8 into INT32.
INSTANTIATE_TEST_SUITE_P(
    Orders, SupermulSetupTest,
    ::testing::Values(
        setup_row{"offloadable_as_it_is", zun_test_activation(ZUN_NN_INT8), zun_test_constant(ZUN_NN_INT8),
                  ZUN_NN_INT8, kBlock, false},
        // (INT8, INT16) is refused, (INT16, INT8) into INT8 accepted.
        setup_row{"checker_accepts_the_swap", zun_test_activation(ZUN_NN_INT8), zun_test_constant(ZUN_NN_INT16),
                  ZUN_NN_INT8, kBlock, true},
        // Into INT32 the checker refuses both orders; software takes (INT16, INT8).
        setup_row{"software_swap", zun_test_activation(ZUN_NN_INT8), zun_test_constant(ZUN_NN_INT16),
                  ZUN_NN_INT32, kBlock, true},
        setup_row{"software_order_kept", zun_test_activation(ZUN_NN_INT16), zun_test_constant(ZUN_NN_INT8),
                  ZUN_NN_INT32, kBlock, false},
        setup_row{"software_int32_first", zun_test_activation(ZUN_NN_INT8), zun_test_constant(ZUN_NN_INT32),
                  ZUN_NN_INT32, kBlock, true},
        // Eight elements are too few for the accelerator in either order;
        // software does not take a single element first.
        setup_row{"single_element_first_goes_second", zun_test_constant(ZUN_NN_INT16, {1}),
                  zun_test_activation(ZUN_NN_INT16, {1, 1, 2, 4}), ZUN_NN_INT16, {1, 1, 2, 4}, true}),
    zun_test_row_name());

class SupermulTest : public SupermulBase, public ::testing::Test {};

TEST_F(SupermulTest, NoSupportedOrderStopsWithTwoNamingTheNode) {
    // Both operands have the same type, so a swap gives the same pair again and cannot help.
    zun_test_graph g = mul_graph(zun_test_activation(ZUN_NN_UINT8), zun_test_constant(ZUN_NN_UINT8), ZUN_NN_UINT8);
    ASSERT_TRUE(g);
    const std::string before = zun_test_snapshot(*g.graph);
    std::string log;
    EXPECT_EQ(run(g, &log), ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_TRUE(zun_test::has_text(log, "ERROR: Input datatype to op not supported.")) << log;
    // An error without any earlier swap leaves both the flag and the graph as they were.
    EXPECT_FALSE(changed_);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

// The first failing node ends the pass; the one before keeps its swap.
TEST_F(SupermulTest, FailureEndsThePassAfterEarlierSwaps) {
    // The first multiplication, op, is the INT8 by INT16 pair that needs a swap and gets one
    // before the pass reaches the node added below.
    zun_test_graph g = mul_graph(zun_test_activation(ZUN_NN_INT8), zun_test_constant(ZUN_NN_INT16), ZUN_NN_INT8);
    ASSERT_TRUE(g);
    ASSERT_NE(zun_test_add_input(g, "u", 30, {{1, 8, 4, 4}, ZUN_NN_UINT8}), nullptr);
    // Reads u on both inputs, so it is UINT8 by UINT8 in either order and has to fail. Its id lies
    // above those of the first multiplication's graph.
    ASSERT_NE(zun_test_add_op(g, "bad", 31, FUSED_ELEM_MUL, {{1, 8, 4, 4}, ZUN_NN_UINT8}), nullptr);
    ASSERT_NE(zun_test_add_output(g, "bad_out", 32), nullptr);
    ASSERT_EQ(zun_test_connect(g, "u", 0, "bad", 0), 0);
    ASSERT_EQ(zun_test_connect(g, "u", 0, "bad", 1), 0);
    ASSERT_EQ(zun_test_connect(g, "bad", 0, "bad_out", 0), 0);
    EXPECT_EQ(run(g), ZUN_NN_ERR_UNSUPPORTED);
    // An error status does not mean an untouched graph: the flag is true because op was already
    // swapped, and there is no rollback.
    EXPECT_TRUE(changed_);
    EXPECT_EQ(zun_test_operand_tensor(g, 0), g["p1"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0));
}

struct skip_row {
    std::string name;
    int graph_type;
    // Handed to the compiler object as an internal value, from which the pass learns the
    // accelerator version.
    uint32_t version;
};
void PrintTo(const skip_row& row, std::ostream* os) { *os << row.name; }

class SupermulSkipTest : public SupermulBase, public ::testing::TestWithParam<skip_row> {};

// Wrong graph type and wrong version are both a quiet skip: success, no change and no error.
TEST_P(SupermulSkipTest, LeavesTheGraph) {
    compiler_.set_internal_value(IXO_CONFIG_VORN_VERSION, GetParam().version);
    // The same operands and output type are swapped in the row checker_accepts_the_swap. An
    // untouched graph therefore shows that the pass was skipped, not that the order happened to be
    // right.
    zun_test_graph g = mul_graph(zun_test_activation(ZUN_NN_INT8), zun_test_constant(ZUN_NN_INT16), ZUN_NN_INT8);
    ASSERT_TRUE(g);
    // Has to follow mul_graph, which sets the type to 0.
    g.graph->graph_type() = GetParam().graph_type;
    const std::string before = zun_test_snapshot(*g.graph);
    EXPECT_EQ(run(g), ZUN_NN_SUCCESS);
    EXPECT_FALSE(changed_);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

// Each row departs from the working setup, type 0 with version 4, in one value only, so a failing
// row points at one condition.
INSTANTIATE_TEST_SUITE_P(Skips, SupermulSkipTest,
                         ::testing::Values(skip_row{"float_graph", 1, 4}, skip_row{"mixed_graph", 2, 4},
                                           skip_row{"version_3", 0, 3}, skip_row{"version_0", 0, 0}),
                         zun_test_row_name());

// A type 0 graph needs the compiler object to be judged at all, so its absence is an error here
// and not a skip.
TEST_F(SupermulTest, FixedPointGraphWithoutCompilerGivesFive) {
    // Built from the factory alone, with no compiler attached. The test therefore runs this object
    // through zun_test_run_transform instead of using the fixture's run.
    transform_t bare(*zun_nn_factory::get());
    zun_test_graph g = mul_graph(zun_test_activation(ZUN_NN_INT8), zun_test_constant(ZUN_NN_INT16), ZUN_NN_INT8);
    ASSERT_TRUE(g);
    const std::string before = zun_test_snapshot(*g.graph);
    EXPECT_EQ(zun_test_run_transform(bare, *g.graph, changed_), ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

// A node the checker cannot read (no output tensor) gives 5.
TEST_F(SupermulTest, FailedCheckGivesFive) {
    zun_test_graph g = mul_graph(zun_test_activation(ZUN_NN_INT8), zun_test_constant(ZUN_NN_INT16), ZUN_NN_INT8);
    ASSERT_TRUE(g);
    // The edge goes first, so that out is no longer joined to op when op loses its output tensor
    // in the next step.
    ASSERT_EQ(g.graph->remove_edge(*g["op"], 0, *g["out"], 0), 0);
    ASSERT_EQ(g["op"]->get_port(ZUN_NN_PORT_OUTPUT, 0)->set_tensor(nullptr), 0);
    bool changed = false;
    // Called on the single node, past the pass's own loop, with a local flag to show that a failed
    // check does not report a change.
    EXPECT_EQ(transform_.set_up_supermul_inputs(*g["op"], changed), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(changed);
}

// ---- swap_supermul_inputs by producer count ----------------------------------------

TEST_F(SupermulTest, SwapExchangesTensorsAndEdgesOfTwoProducers) {
    zun_test_graph g = mul_graph(zun_test_activation(ZUN_NN_INT8), zun_test_constant(ZUN_NN_INT16), ZUN_NN_INT8);
    ASSERT_TRUE(g);
    bool changed = false;
    EXPECT_EQ(transform_t::swap_supermul_inputs(*g["op"], changed), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    expect_operands(g, true);
    // The exchange is its own inverse, so a second call brings back the original order. The flag
    // is still true from the first call and would prove nothing here, so it is not checked again.
    EXPECT_EQ(transform_t::swap_supermul_inputs(*g["op"], changed), ZUN_NN_SUCCESS);
    expect_operands(g, false);
}

// x * x: one producer feeds both operands, swapping would change nothing.
TEST_F(SupermulTest, SquareIsNeverSwapped) {
    // The chain x, op, out joins x to input 0; the extra edge joins the same output to input 1.
    // That leaves one producer for two operands.
    zun_test_graph g = zun_test_kit_build({{"x", 0, INPUT_NODE, NOP, {{1, 8, 4, 4}, ZUN_NN_INT8}},
                                           {"op", 1, OP_NODE, FUSED_ELEM_MUL, {{1, 8, 4, 4}, ZUN_NN_INT8}},
                                           {"out", 2, OUTPUT_NODE}},
                                          {{"x", "op", "out"}}, {{"x", 0, "op", 1}});
    ASSERT_TRUE(g);
    const std::string before = zun_test_snapshot(*g.graph);
    bool changed = false;
    // A square counts as success without a change, unlike the producer counts refused further
    // down.
    EXPECT_EQ(transform_t::swap_supermul_inputs(*g["op"], changed), ZUN_NN_SUCCESS);
    EXPECT_FALSE(changed);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

// A constant bias on input 2 counts as a producer too.
zun_test_graph with_bias(zun_test_graph g) {
    // The first test lets a failed build pass through untouched. The bias holds eight INT32 zeros,
    // the size of dimension 1 in {1, 8, 4, 4}, and goes to input 2, behind the two operands.
    if (g && (zun_test_add_constant<int32_t>(g, "bias", 7, {{8}, ZUN_NN_INT32}, std::vector<int32_t>(8, 0)) == nullptr ||
              zun_test_connect(g, "bias", 0, "op", 2) != 0)) {
        // Dropping the graph makes the result false, so a bias that could not be added shows up in
        // the caller's assertion.
        g.graph.reset();
    }
    return g;
}

struct swap_refusal_row {
    std::string name;
    // A function instead of a finished graph: it is called inside the test, so each run gets a
    // fresh graph. The lambdas in the rows convert to this pointer type only as long as they
    // capture nothing.
    zun_test_graph (*build)();
};
void PrintTo(const swap_refusal_row& row, std::ostream* os) { *os << row.name; }

class SupermulSwapRefusalTest : public ::testing::TestWithParam<swap_refusal_row> {};

// A refusal has to come before the first edit; the snapshot would show a swap that stopped
// halfway.
TEST_P(SupermulSwapRefusalTest, GivesFiveAndChangesNothing) {
    zun_test_graph g = GetParam().build();
    ASSERT_TRUE(g);
    const std::string before = zun_test_snapshot(*g.graph);
    bool changed = false;
    EXPECT_EQ(transform_t::swap_supermul_inputs(*g["op"], changed), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(changed);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

INSTANTIATE_TEST_SUITE_P(
    Producers, SupermulSwapRefusalTest,
    ::testing::Values(swap_refusal_row{"three_producers",
                                       [] {
                                           // p0, p1 and the bias make three producers, more than
                                           // the swap handles, although both operands are properly
                                           // connected.
                                           return with_bias(mul_graph(zun_test_activation(ZUN_NN_INT8),
                                                                      zun_test_constant(ZUN_NN_INT16), ZUN_NN_INT8));
                                       }},
                      // Two producers, one feeding the bias only: operand 1 has none.
                      swap_refusal_row{"operand_without_producer",
                                       [] {
                                           // x on input 0 and the bias on input 2 make two
                                           // producers, the same count as in the valid case.
                                           // Counting alone would let this node through, so the
                                           // swap also has to see that input 1 has a producer.
                                           return with_bias(zun_test_kit_build(
                                               {{"x", 0, INPUT_NODE, NOP, {{1, 8, 4, 4}, ZUN_NN_INT8}},
                                                {"op", 1, OP_NODE, FUSED_ELEM_MUL, {{1, 8, 4, 4}, ZUN_NN_INT8}},
                                                {"out", 2, OUTPUT_NODE}},
                                               {{"x", "op", "out"}}));
                                       }}),
    zun_test_row_name());

// ---- detached copies ------------------------------------------------------------------

zun_test::test_node_ptr detached_mul(zun_nn_data_type a, zun_nn_data_type b, zun_nn_tensor_shape a_shape = {1, 8},
                                     zun_nn_tensor_shape b_shape = {1, 8}) {
    // The node belongs to no graph and has no edges; its operands exist only as tensors on the
    // ports. The output is INT32 of shape {1, 8} whatever the operand types are.
    zun_test::test_node_ptr node = zun_test::make_test_node(FUSED_ELEM_MUL, 2, 1);
    if (node != nullptr) {
        zun_test::put(*node, ZUN_NN_PORT_INPUT, 0, zun_test::make_empty_tensor(a, a_shape));
        zun_test::put(*node, ZUN_NN_PORT_INPUT, 1, zun_test::make_empty_tensor(b, b_shape));
        zun_test::put(*node, ZUN_NN_PORT_OUTPUT, 0, zun_test::make_empty_tensor(ZUN_NN_INT32, {1, 8}));
    }
    return node;
}

// Without edges, the swap has only the port tensors to exchange.
TEST_F(SupermulTest, DetachedNodeExchangesItsOperandTensors) {
    zun_test::test_node_ptr node = detached_mul(ZUN_NN_INT8, ZUN_NN_INT16);
    ASSERT_NE(node, nullptr);
    zun_nn_tensor* first = node->get_tensor(ZUN_NN_PORT_INPUT, 0);
    zun_nn_tensor* second = node->get_tensor(ZUN_NN_PORT_INPUT, 1);
    bool changed = false;
    EXPECT_EQ(transform_t::swap_supermul_inputs(*node, changed), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    EXPECT_EQ(node->get_tensor(ZUN_NN_PORT_INPUT, 0), second);
    EXPECT_EQ(node->get_tensor(ZUN_NN_PORT_INPUT, 1), first);
    // Each tensor again sits on exactly one port. A higher count would mean a reference left
    // behind by the exchange, a lower one a reference released too often.
    EXPECT_EQ(first->ref_count(), 1);
    EXPECT_EQ(second->ref_count(), 1);
}

// Both operands must be present; a swap with one missing is refused and not carried out as a
// one-sided move.
TEST_F(SupermulTest, DetachedNodeWithoutSecondOperandGivesFive) {
    zun_test::test_node_ptr node = detached_mul(ZUN_NN_INT8, ZUN_NN_INT16);
    ASSERT_NE(node, nullptr);
    node->get_port(ZUN_NN_PORT_INPUT, 1)->set_tensor(nullptr);
    bool changed = false;
    EXPECT_EQ(transform_t::swap_supermul_inputs(*node, changed), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(changed);
}

// The copy lets a swapped order be tried without touching the graph, so it needs its own tensors
// as well as its own node.
TEST_F(SupermulTest, CloneAndSwapLeavesTheNodeAlone) {
    zun_test_graph g = mul_graph(zun_test_activation(ZUN_NN_INT8), zun_test_constant(ZUN_NN_INT16), ZUN_NN_INT8);
    ASSERT_TRUE(g);
    const std::string before = zun_test_snapshot(*g.graph);
    std::unique_ptr<zun_nn_node> copy = transform_t::clone_and_swap_inputs(*g["op"]);
    ASSERT_NE(copy, nullptr);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
    EXPECT_EQ(copy->op_type(), FUSED_ELEM_MUL);
    // The copy has no producers: it takes over the tensors' data but not the edges of op.
    EXPECT_TRUE(copy->parents(-1).empty());
    const zun_nn_tensor* original_first = zun_test_operand_tensor(g, 0);
    const zun_nn_tensor* original_second = zun_test_operand_tensor(g, 1);
    const zun_nn_tensor* copy_first = copy->get_tensor(ZUN_NN_PORT_INPUT, 0);
    const zun_nn_tensor* copy_second = copy->get_tensor(ZUN_NN_PORT_INPUT, 1);
    ASSERT_TRUE(copy_first != nullptr && copy_second != nullptr);
    // The names come along with the cloned tensors, so "p1:0" on input 0 shows that the copy is
    // already swapped.
    EXPECT_EQ(copy_first->name(), "p1:0");
    EXPECT_EQ(copy_first->get_data_type(), ZUN_NN_INT16);
    EXPECT_EQ(copy_second->name(), "p0:0");
    // Compared crosswise because of the swap: the copy's first tensor stems from the original's
    // second. Equal pointers would mean that both nodes share a tensor.
    EXPECT_NE(copy_first, original_second);
    EXPECT_NE(copy_second, original_first);
    const zun_nn_tensor* copy_out = copy->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    ASSERT_NE(copy_out, nullptr);
    EXPECT_NE(copy_out, g["op"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0));
}

// Three separate reasons to refuse; the null checks show that the target gets no tensor when the
// call fails.
TEST_F(SupermulTest, CloneTensorsRefusals) {
    zun_test::test_node_ptr node = detached_mul(ZUN_NN_INT8, ZUN_NN_INT16);
    ASSERT_NE(node, nullptr);
    // Another operator.
    zun_test::test_node_ptr add = zun_test::make_test_node(FUSED_ELEM_ADD, 2, 1);
    EXPECT_EQ(transform_t::clone_tensors(*node, *add), ZUN_NN_ERR_INVALID);
    // A copy with one input port: nothing is set.
    zun_test::test_node_ptr narrow = zun_test::make_test_node(FUSED_ELEM_MUL, 1, 1);
    EXPECT_EQ(transform_t::clone_tensors(*node, *narrow), ZUN_NN_ERR_INVALID);
    // Input 0 would have fitted the single port. That it is still empty shows that the port counts
    // are compared before the first tensor is set.
    EXPECT_EQ(narrow->get_tensor(ZUN_NN_PORT_INPUT, 0), nullptr);
    EXPECT_EQ(narrow->get_tensor(ZUN_NN_PORT_OUTPUT, 0), nullptr);
    // A node without output tensor.
    node->get_port(ZUN_NN_PORT_OUTPUT, 0)->set_tensor(nullptr);
    zun_test::test_node_ptr copy = zun_test::make_test_node(FUSED_ELEM_MUL, 2, 1);
    EXPECT_EQ(transform_t::clone_tensors(*node, *copy), ZUN_NN_ERR_INVALID);
    // The inputs are valid here, yet nothing is copied: the missing output is noticed before the
    // inputs are written.
    EXPECT_EQ(copy->get_tensor(ZUN_NN_PORT_INPUT, 0), nullptr);
}

// ---- the software pairs ------------------------------------------------------------------

struct pair_row {
    std::string name;
    zun_nn_data_type a;
    zun_nn_data_type b;
    zun_nn_tensor_shape a_shape;
    zun_nn_tensor_shape b_shape;
    bool supported;
};
void PrintTo(const pair_row& row, std::ostream* os) { *os << row.name; }

class SupermulSoftwareTest : public ::testing::TestWithParam<pair_row> {};

TEST_P(SupermulSoftwareTest, SupportedPairs) {
    const pair_row& row = GetParam();
    zun_test::test_node_ptr node = detached_mul(row.a, row.b, row.a_shape, row.b_shape);
    ASSERT_NE(node, nullptr);
    // Starts as the opposite of the expected answer, so a check that never writes the flag fails
    // in every row.
    bool supported = !row.supported;
    // An unsupported pair is still a successful check; the verdict travels through the flag and
    // the status is kept for nodes that cannot be read.
    EXPECT_EQ(transform_t::check_sw_supported(*node, supported), ZUN_NN_SUCCESS);
    EXPECT_EQ(supported, row.supported);
}

// Eight elements against one. Together the two shapes test the rule that a single element may not
// come first unless the second operand is a single element too.
const zun_nn_tensor_shape kRow = {1, 8};
const zun_nn_tensor_shape kOne = {1};

// For the signed integers the order matters only with INT8 in front: it takes INT8 alone as second
// operand, while INT16 and INT32 in front take all three types. So i8_i16 is refused and i16_i8
// accepted, which is why a swap can rescue a node. Unsigned and float pairs fail with equal types,
// where a swap cannot help.
INSTANTIATE_TEST_SUITE_P(
    Pairs, SupermulSoftwareTest,
    ::testing::Values(pair_row{"i8_i8", ZUN_NN_INT8, ZUN_NN_INT8, kRow, kRow, true},
                      pair_row{"i16_i8", ZUN_NN_INT16, ZUN_NN_INT8, kRow, kRow, true},
                      pair_row{"i16_i16", ZUN_NN_INT16, ZUN_NN_INT16, kRow, kRow, true},
                      pair_row{"i16_i32", ZUN_NN_INT16, ZUN_NN_INT32, kRow, kRow, true},
                      pair_row{"i32_i16", ZUN_NN_INT32, ZUN_NN_INT16, kRow, kRow, true},
                      pair_row{"i32_i8", ZUN_NN_INT32, ZUN_NN_INT8, kRow, kRow, true},
                      pair_row{"i32_i32", ZUN_NN_INT32, ZUN_NN_INT32, kRow, kRow, true},
                      pair_row{"i8_i16", ZUN_NN_INT8, ZUN_NN_INT16, kRow, kRow, false},
                      pair_row{"i8_i32", ZUN_NN_INT8, ZUN_NN_INT32, kRow, kRow, false},
                      pair_row{"u8_u8", ZUN_NN_UINT8, ZUN_NN_UINT8, kRow, kRow, false},
                      pair_row{"f32_f32", ZUN_NN_FLOAT32, ZUN_NN_FLOAT32, kRow, kRow, false},
                      pair_row{"single_first", ZUN_NN_INT8, ZUN_NN_INT8, kOne, kRow, false},
                      pair_row{"single_second", ZUN_NN_INT8, ZUN_NN_INT8, kRow, kOne, true},
                      pair_row{"both_single", ZUN_NN_INT8, ZUN_NN_INT8, kOne, kOne, true}),
    zun_test_row_name());

// Only the status is checked: on an error the flag carries no promised value.
TEST(SupermulSoftwareCheckTest, MissingOperandGivesFive) {
    zun_test::test_node_ptr node = detached_mul(ZUN_NN_INT8, ZUN_NN_INT8);
    ASSERT_NE(node, nullptr);
    node->get_port(ZUN_NN_PORT_INPUT, 0)->set_tensor(nullptr);
    bool supported = true;
    EXPECT_EQ(transform_t::check_sw_supported(*node, supported), ZUN_NN_ERR_INVALID);
}

}  // namespace
