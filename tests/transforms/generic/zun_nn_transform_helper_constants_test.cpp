// The helper's private constants for the folds and its node creation that
// says why it failed.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tests/transforms/generic/zun_test_rewrite_graphs.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

using namespace zun_test_rewrite;
using helper = zun_nn_transform_helper;
using names = std::vector<std::string>;

// in (id 0) -> NOP "op" (id 4, two inputs) -> out (id 9); the constant "k"
// (id 1) holding (1, 2) feeds op input 1 and, with `shared`, the NOP
// "other" (id 5) too.
zun_test_graph constant_graph(bool shared) {
    // Input 1 of "op" is left open by the line, ready for the constant.
    zun_test_graph g = line({input(shaped({2})), op("op", 4, NOP, shaped({2}), 2), output(9)});
    add_floats(g, "k", 1, {2}, {1, 2});
    // The chain stops at the first step that fails, so nothing is connected on a graph that was
    // not built. Dropping the graph makes the caller's ASSERT_TRUE(g) fail; an ASSERT cannot be
    // used here because the function returns a value.
    if (!g || zun_test_connect(g, "k", 0, "op", 1) != ZUN_NN_SUCCESS ||
        (shared && (zun_test_add_op(g, "other", 5, NOP, shaped({2})) == nullptr ||
                    zun_test_connect(g, "k", 0, "other", 0) != ZUN_NN_SUCCESS))) {
        g.graph.reset();
    }
    return g;
}

TEST(PrivateConstantTest, SoleOwningConstantIsUsedAsItIs) {
    zun_test_graph g = constant_graph(false);
    ASSERT_TRUE(g);
    // Taken before the call, so the comparison at the end covers the whole graph and not just the
    // constant.
    const std::string before = zun_test_snapshot(*g.graph);
    zun_nn_tensor* tensor = nullptr;
    EXPECT_EQ(helper::make_constant_input_private(*g.graph, *g["op"], 1, tensor), ZUN_NN_SUCCESS);
    EXPECT_EQ(tensor, out0(g, "k"));
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

TEST(PrivateConstantTest, SharedConstantStaysForTheOtherReader) {
    zun_test_graph g = constant_graph(true);
    ASSERT_TRUE(g);
    // "k" has two readers here, so handing out its own tensor would let a write for "op" reach
    // "other" as well.
    const zun_nn_tensor* original = out0(g, "k");
    zun_nn_tensor* tensor = nullptr;
    ASSERT_EQ(helper::make_constant_input_private(*g.graph, *g["op"], 1, tensor), ZUN_NN_SUCCESS);
    ASSERT_NE(tensor, nullptr);
    EXPECT_NE(tensor, original);
    // The new constant is named after its reader and the input it feeds, "op" and 1, and also
    // takes the reader's id, 4. The tensor inside keeps the name "k:0".
    const zun_nn_node* own = g.graph->get_node_by_name("op_1const");
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->type(), CONSTANT_NODE);
    EXPECT_EQ(own->id(), 4);
    EXPECT_TRUE(own->compiler_generated());
    EXPECT_EQ(own->get_tensor(ZUN_NN_PORT_OUTPUT, 0), tensor);
    EXPECT_EQ(tensor->name(), "k:0");
    EXPECT_TRUE(tensor->is_const());
    // Writing the copy leaves the original alone.
    reinterpret_cast<float*>(tensor->storage().data)[0] = 7;
    EXPECT_EQ(floats_of(tensor), (std::vector<float>{7, 2}));
    EXPECT_EQ(floats_of(g["other"]->get_tensor(ZUN_NN_PORT_INPUT, 0)), (std::vector<float>{1, 2}));
    // Only the edge into op input 1 has moved to the copy; "k" keeps feeding "other".
    EXPECT_EQ(zun_test_edges(*g.graph), (names{"in:0->op:0", "k:0->other:0", "op_1const:0->op:1", "op:0->out:0"}));
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// A constant whose bytes belong to someone else gets a copy of its own.
TEST(PrivateConstantTest, BorrowedBytesAreCopied) {
    zun_test_graph g = constant_graph(false);
    ASSERT_TRUE(g);
    // The array lives on the stack and the tensor merely points at it, so the tensor does not own
    // its bytes.
    float borrowed[2] = {3, 4};
    zun_nn_tensor* view = zun_nn_factory::get()->create_tensor("k:0", ZUN_NN_FLOAT32, {2}, zun_nn_quant());
    view->storage().layout.order = {0};
    view->storage().data = reinterpret_cast<uint8_t*>(borrowed);
    view->storage().byte_size = sizeof(borrowed);
    ASSERT_EQ(helper::replace_output_tensor(*g["k"], 0, view), ZUN_NN_SUCCESS);
    zun_nn_tensor* tensor = nullptr;
    ASSERT_EQ(helper::make_constant_input_private(*g.graph, *g["op"], 1, tensor), ZUN_NN_SUCCESS);
    ASSERT_NE(tensor, nullptr);
    EXPECT_TRUE(tensor->data_ownership());
    // "op" is the only reader, so no node is added: the owning copy replaces the tensor on "k"
    // itself, and the reader sees the same one.
    EXPECT_EQ(out0(g, "k"), tensor);
    EXPECT_EQ(g["op"]->get_tensor(ZUN_NN_PORT_INPUT, 1), tensor);
    EXPECT_EQ(floats_of(tensor), (std::vector<float>{3, 4}));
    EXPECT_NE(reinterpret_cast<float*>(tensor->storage().data), borrowed);
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

TEST(PrivateConstantTest, OtherProducersAreLeftAlone) {
    zun_test_graph g = constant_graph(false);
    ASSERT_TRUE(g);
    zun_nn_tensor* tensor = nullptr;
    // A producer that is not a constant is no error: its tensor is returned as it is. Success
    // alone therefore does not mean the tensor is constant or private.
    EXPECT_EQ(helper::make_constant_input_private(*g.graph, *g["op"], 0, tensor), ZUN_NN_SUCCESS);
    EXPECT_EQ(tensor, out0(g, "in"));
    // "op" has inputs 0 and 1 only. tensor still points at the previous result, so the null below
    // shows that a failure clears it.
    EXPECT_EQ(helper::make_constant_input_private(*g.graph, *g["op"], 2, tensor), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(tensor, nullptr);
}

// The graph refuses the copy's node: 1, and nothing changed.
TEST(PrivateConstantTest, RefusedCopyChangesNothing) {
    // Points at the graph owned by g, under the type that has the refuse switch.
    zun_test_refusing_graph* graph = nullptr;
    zun_test_graph g = zun_test_refusing_kit_graph(graph);
    ASSERT_NE(zun_test_add_op(g, "op", 4, NOP, shaped({2})), nullptr);
    // The second reader is what forces a copy; with one reader no node would be requested and
    // nothing could be refused.
    ASSERT_NE(zun_test_add_op(g, "other", 5, NOP, shaped({2})), nullptr);
    add_floats(g, "k", 1, {2}, {1, 2});
    ASSERT_TRUE(g);
    ASSERT_EQ(zun_test_connect(g, "k", 0, "op", 0), ZUN_NN_SUCCESS);
    ASSERT_EQ(zun_test_connect(g, "k", 0, "other", 0), ZUN_NN_SUCCESS);
    // Switched on only now, since building the graph has to add nodes as well.
    graph->refuse = true;
    zun_nn_tensor* tensor = nullptr;
    EXPECT_EQ(helper::make_constant_input_private(*g.graph, *g["op"], 0, tensor), ZUN_NN_ERR_FAILED);
    EXPECT_EQ(zun_test_edges(*g.graph), (names{"k:0->op:0", "k:0->other:0"}));
}

TEST(GeneratedNodeTest, SaysWhyThereIsNone) {
    zun_test_refusing_graph* graph = nullptr;
    zun_test_graph g = zun_test_refusing_kit_graph(graph);
    zun_nn_node* node = nullptr;
    ASSERT_EQ(helper::create_generated_node(*g.graph, OP_NODE, RELU, -1, -1, node), ZUN_NN_SUCCESS);
    ASSERT_NE(node, nullptr);
    EXPECT_TRUE(node->compiler_generated());
    EXPECT_TRUE(g.graph->contains(node));
    graph->refuse = true;
    // node still holds the first RELU, so the null check below proves that it is reset. The status
    // differs from the one make_constant_input_private gives when its node is refused.
    EXPECT_EQ(helper::create_generated_node(*g.graph, OP_NODE, RELU, -1, -1, node), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(node, nullptr);
    // One RELU, the one created first: the refused attempt left no node behind in the graph.
    EXPECT_EQ(g.graph->get_node_count(OP_NODE, RELU), 1u);
}

}  // namespace
