/*
 * Runs the shape inference stage on three-node chains and checks what compile does with each kind
 * of shape: a missing one is computed, a known and correct one is left as it is, and one that
 * contradicts the op is refused. A failure inside the stage must come back as its status, with a
 * log line naming the node. Whether a graph was altered is judged against a snapshot taken before
 * the compile.
 */
#include "compiler/stages/zun_nn_compiler_shape.h"

#include <gtest/gtest.h>

#include <string>

#include "ir/zun_nn_axis_properties.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_test_graph_kit.h"
#include "tests/common/zun_test_helper_nodes.h"
#include "tests/compiler/zun_test_compiler_fakes.h"

namespace {

// in [1, 8] -> n (op) -> out, n's output shape not known yet.
zun_test_graph unknown_shape(zun_nn_op_type op) {
    zun_test_graph g = zun_test_kit_build(
        {{"in", 0, INPUT_NODE, NOP, {{1, 8}}}, {"n", 1, OP_NODE, op, {{1, 8}}}, {"out", 2, OUTPUT_NODE}},
        {{"in", "n", "out"}});
    if (g) {
        zun_nn_tensor* output = g["n"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
        // The dimensions and the valid_shape flag are separate state, so both are reset; leaving
        // the flag set would present an empty shape as known.
        output->shape().clear();
        output->valid_shape() = false;
    }
    return g;
}

TEST(ShapeStage, InfersTheMissingShapes) {
    zun_test_graph g = unknown_shape(RELU);
    ASSERT_TRUE(g);
    // The stage is constructed on this compiler, so compiler is declared first and outlives it.
    zun_test_compiler compiler;
    zun_nn_compiler_shape stage(compiler);
    EXPECT_EQ(stage.name(), "shape_inference");
    EXPECT_EQ(stage.init(), ZUN_NN_SUCCESS);
    EXPECT_EQ(stage.cleanup(), ZUN_NN_SUCCESS);

    ASSERT_EQ(stage.compile(*g.graph), ZUN_NN_SUCCESS);
    const zun_nn_tensor* output = g["n"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    EXPECT_TRUE(output->valid_shape());
    // RELU works element by element, so the input's [1, 8] is the output's too.
    EXPECT_EQ(output->shape(), (zun_nn_tensor_shape{1, 8}));
}

TEST(ShapeStage, AGraphWhoseShapesAreKnownPassesUnchanged) {
    zun_test_graph g = zun_test_kit_build(
        {{"in", 0, INPUT_NODE, NOP, {{1, 8}}}, {"r", 1, OP_NODE, RELU, {{1, 8}}}, {"out", 2, OUTPUT_NODE}},
        {{"in", "r", "out"}});
    ASSERT_TRUE(g);
    const std::string before = zun_test_snapshot(*g.graph);
    zun_test_compiler compiler;
    zun_nn_compiler_shape stage(compiler);
    EXPECT_EQ(stage.compile(*g.graph), ZUN_NN_SUCCESS);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

TEST(ShapeStage, ARectificationFailureIsTheStagesStatus) {
    zun_test_graph g = unknown_shape(MAXPOOL);
    ASSERT_TRUE(g);
    g["n"]->set_properties(new zun_nn_axis_properties());  // a pool without padding record
    zun_test_compiler compiler;
    zun_nn_compiler_shape stage(compiler);
    int status = ZUN_NN_SUCCESS;
    const std::string log = zun_test::log_at(zun_nn_logging::LEVEL_ERROR, [&] { status = stage.compile(*g.graph); });
    EXPECT_EQ(status, ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(zun_test::has_text(log, "Failed to compute padding on node : n")) << log;
    // The failed node's output is still marked unknown, so a later reader cannot take it for an
    // inferred shape.
    EXPECT_FALSE(g["n"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->valid_shape());
}

// A shape the graph arrives with is kept only where the op gives it: a
// RELU declared [1, 4] on [1, 8] stops the stage with 5 and a line naming
// node, op and both shapes, before anything is inferred or folded.
TEST(ShapeStage, ADeclaredShapeTheOpDoesNotGiveIsRefused) {
    zun_test_graph g = zun_test_kit_build(
        {{"in", 0, INPUT_NODE, NOP, {{1, 8}}}, {"r", 1, OP_NODE, RELU, {{1, 4}}}, {"out", 2, OUTPUT_NODE}},
        {{"in", "r", "out"}});
    ASSERT_TRUE(g);
    const std::string before = zun_test_snapshot(*g.graph);
    zun_test_compiler compiler;
    zun_nn_compiler_shape stage(compiler);
    int status = ZUN_NN_SUCCESS;
    const std::string log = zun_test::log_at(zun_nn_logging::LEVEL_ERROR, [&] { status = stage.compile(*g.graph); });
    EXPECT_EQ(status, ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(zun_test::has_text(log, "node r (RELU) refused: output r:0 is declared [1, 4] but the op gives [1, 8]"))
        << log;
    // The declared [1, 4] stays in the graph too: the stage reports the mismatch and does not
    // correct it.
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

}  // namespace
