/*
 * Runs the pass on small graphs and checks that a FLATTEN node becomes a RESHAPE whose second
 * input is a new constant holding the target shape. The first test builds a four-node line, runs
 * the pass once and then inspects the new node, its constant and the full edge list. The second
 * runs it on a graph with nothing to convert and expects no change.
 */
#include "transforms/accelerator/canonicalize/zun_nn_graph_transform_ixo_to_reshape.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_test_graph_kit.h"
#include "tests/common/zun_test_tensors.h"
#include "tests/transforms/accelerator/zun_test_accel_kit.h"

namespace {

using transform_t = zun_nn_graph_transform_ixo_to_reshape;
namespace accel = zun_test_accel;

// in {1, 4, 4, 4} -> f FLATTEN (id 4, output {1, 64}) -> r RELU -> out.
zun_test_graph flatten_graph() {
    return zun_test_kit_build({{"in", 0, INPUT_NODE, NOP, {{1, 4, 4, 4}}},
                               {"f", 4, OP_NODE, FLATTEN, {{1, 64}}},
                               {"r", 5, OP_NODE, RELU, {{1, 64}}},
                               {"out", 6, OUTPUT_NODE}},
                              {{"in", "f", "r", "out"}});
}

TEST(ToReshape, FlattenBecomesReshapeUnderItsNameAndId) {
    zun_test_graph g = flatten_graph();
    ASSERT_TRUE(g);
    // Taken before the run, because afterwards "f" names the reshape. Keeping the pointer lets the
    // checks below prove that the reshape took over this same tensor object and that r still reads
    // it.
    zun_nn_tensor* output = accel::out0(g, "f");
    transform_t transform(*zun_nn_factory::get());
    EXPECT_EQ(transform.name(), "flatten_2_reshape");
    EXPECT_EQ(transform.info(), "converting flatten to reshape");
    bool changed = false;
    ASSERT_EQ(accel::run(transform, g, changed), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);

    EXPECT_EQ(g.graph->get_node_count(OP_NODE, FLATTEN), 0u);
    zun_nn_node* reshape = g.graph->get_node_by_name("f");
    ASSERT_NE(reshape, nullptr);
    EXPECT_EQ(reshape->op_type(), RESHAPE);
    EXPECT_EQ(reshape->id(), 4);
    EXPECT_TRUE(reshape->compiler_generated());
    EXPECT_EQ(reshape->get_tensor(ZUN_NN_PORT_OUTPUT, 0), output);
    EXPECT_EQ(g["r"]->get_tensor(ZUN_NN_PORT_INPUT, 0), output);

    const zun_nn_node_list shape_nodes = reshape->parents(1);
    ASSERT_EQ(shape_nodes.size(), 1u);
    zun_nn_node* constant = shape_nodes.front();
    EXPECT_EQ(constant->type(), CONSTANT_NODE);
    EXPECT_TRUE(constant->compiler_generated());
    const zun_nn_tensor* shape = constant->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    ASSERT_NE(shape, nullptr);
    EXPECT_EQ(shape->name(), "shape");
    EXPECT_EQ(shape->get_data_type(), ZUN_NN_INT64);
    EXPECT_EQ(shape->shape(), (zun_nn_tensor_shape{2}));
    // The target is the flatten output {1, 64}, where 64 = 4 x 4 x 4. It has rank 2, so the shape
    // tensor is one-dimensional with two int64 elements.
    EXPECT_EQ(zun_test::read_raw<int64_t>(*shape), (std::vector<int64_t>{1, 64}));

    // The constant's name is read from the node, so the test does not fix how the pass names it.
    EXPECT_EQ(zun_test_edges(*g.graph), (std::vector<std::string>{"in:0->f:0", constant->name() + ":0->f:1",
                                                                  "f:0->r:0", "r:0->out:0"}));
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

TEST(ToReshape, GraphWithoutFlattenIsLeftAlone) {
    zun_test_graph g = accel::relu_line();
    ASSERT_TRUE(g);
    transform_t transform(*zun_nn_factory::get());
    EXPECT_TRUE(accel::leaves_alone(transform, g));
}

}  // namespace
