/*
 * Tests how the configured target and accelerator version become one engine value on every op node
 * of a graph. Each row sets both properties on a fresh compiler, compiles a four-node chain with
 * the error log captured, and reads the engines back from the nodes. A refused pair leaves the op
 * nodes without an engine, whereas a node that lacks its target information stops the walk only
 * after earlier nodes have been set.
 */
#include "compiler/stages/zun_nn_compiler_target_info.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"
#include "lowering/zun_nn_target_info.h"
#include "tests/common/zun_test_graphs.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/compiler/zun_test_compiler_fakes.h"

namespace {

struct engine_case {
    const char* name;
    uint32_t target;   // IXO_CONFIG_TARGET
    uint32_t version;  // IXO_CONFIG_VORN_VERSION
    int status;
    zun_nn_target_engine_type engine;  // of every op node afterwards
    const char* refusal = "";          // the configuration's refusal line of a refused pair
};

void PrintTo(const engine_case& c, std::ostream* os) { *os << c.name; }

zun_nn_target_engine_type engine_of(const zun_test_graph& g, const std::string& name) {
    // Needs a node that exists and still has its target information; the walk test therefore never
    // calls it for b.
    return g[name]->target_info()->get_target_engine();
}

class TargetInfoStage : public ::testing::TestWithParam<engine_case> {};

// in -> a -> b -> out: a and b are the op nodes.
TEST_P(TargetInfoStage, EveryOpNodeGetsTheEngineOfTargetAndVersion) {
    const engine_case& c = GetParam();
    zun_test_graph g = zun_test_chain();
    ASSERT_TRUE(g);
    zun_test_compiler compiler;
    ASSERT_EQ(compiler.set_property(IXO_CONFIG_TARGET, c.target), ZUN_NN_SUCCESS);
    ASSERT_EQ(compiler.set_property(IXO_CONFIG_VORN_VERSION, c.version), ZUN_NN_SUCCESS);
    zun_nn_compiler_target_info stage(compiler);
    EXPECT_EQ(stage.name(), "configure_target_info");

    // Capturing starts after the properties are set, so the log covers the compile alone.
    zun_test_log_capture capture(zun_nn_logging::LEVEL_ERROR);
    EXPECT_EQ(stage.compile(*g.graph), c.status);
    const std::string log = capture.take();
    // One refusal per compile, not per node: with the two op nodes a and b, a refusal inside the
    // walk could give two lines.
    EXPECT_EQ(zun_test_lines_with(log, " refused: ").size(), c.status == ZUN_NN_SUCCESS ? 0u : 1u) << log;
    EXPECT_EQ(zun_test_lines_with(log, c.refusal).size(), c.status == ZUN_NN_SUCCESS ? 0u : 1u) << log;
    EXPECT_EQ(engine_of(g, "a"), c.engine);
    EXPECT_EQ(engine_of(g, "b"), c.engine);
    // Input and output nodes keep no engine even when the pair is accepted.
    EXPECT_EQ(engine_of(g, "in"), ZUN_NN_TARGET_ENGINE_NONE);
    EXPECT_EQ(engine_of(g, "out"), ZUN_NN_TARGET_ENGINE_NONE);
}

// Targets 0 and 1 yield the same engine whatever version the rows give them. Target 2 depends on
// it: 0 and 4 select different engines, and 3 and 5, the neighbours of 4, are refused.
INSTANTIATE_TEST_SUITE_P(
    Rows, TargetInfoStage,
    ::testing::Values(engine_case{"target0", 0, 0, ZUN_NN_SUCCESS, ZUN_NN_TARGET_ENGINE_TARGET_0},
                      engine_case{"target0_any_version", 0, 3, ZUN_NN_SUCCESS, ZUN_NN_TARGET_ENGINE_TARGET_0},
                      engine_case{"target1_any_version", 1, 4, ZUN_NN_SUCCESS, ZUN_NN_TARGET_ENGINE_TARGET_1},
                      engine_case{"target2_version0", 2, 0, ZUN_NN_SUCCESS, ZUN_NN_TARGET_ENGINE_IXO_V0},
                      engine_case{"target2_version4", 2, 4, ZUN_NN_SUCCESS, ZUN_NN_TARGET_ENGINE_IXO},
                      engine_case{"target2_version3", 2, 3, ZUN_NN_ERR_INVALID, ZUN_NN_TARGET_ENGINE_NONE,
                                  "configuration BREM_ADAPTOR_CONFIG_VORN_VERSION = 3 refused: target 2 builds for "
                                  "accelerator version 0 or 4 only"},
                      engine_case{"target2_version5", 2, 5, ZUN_NN_ERR_INVALID, ZUN_NN_TARGET_ENGINE_NONE,
                                  "configuration BREM_ADAPTOR_CONFIG_VORN_VERSION = 5 refused: "},
                      engine_case{"target3", 3, 0, ZUN_NN_ERR_INVALID, ZUN_NN_TARGET_ENGINE_NONE,
                                  "configuration BREM_ADAPTOR_CONFIG_TARGET = 3 refused: the targets are 0, 1 and 2"}),
    zun_test_row_name());

TEST(TargetInfoStageWalk, AnOpNodeWithoutTargetInformationStopsTheWalk) {
    zun_test_graph g = zun_test_chain();
    ASSERT_TRUE(g);
    // Only b loses its information, so a can show how far the walk came.
    g["b"]->set_target_info(nullptr);
    zun_test_compiler compiler;
    ASSERT_EQ(compiler.set_property(IXO_CONFIG_TARGET, 1), ZUN_NN_SUCCESS);
    zun_nn_compiler_target_info stage(compiler);
    EXPECT_EQ(stage.compile(*g.graph), ZUN_NN_ERR_INVALID);
    // The op nodes come by operator, then in graph order: a before b.
    EXPECT_EQ(engine_of(g, "a"), ZUN_NN_TARGET_ENGINE_TARGET_1);
}

}  // namespace
