#include "memory/zun_nn_compiler_mem_ixo.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "ir/zun_nn_logging.h"
#include "tests/codegen/ixo_train_config_test_util.h"
#include "tests/codegen/zun_test_training_fixture.h"
#include "tests/common/zun_test_helper_nodes.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/common/zun_test_search_clock.h"
#include "tests/memory/zun_test_legacy_planning.h"

namespace {

constexpr uint32_t kNone = 0xFFFFFFFFu;
// What the pool-size properties hold before a stage that must not write them.
constexpr uint32_t kEarlier = 777;

// Runs the stage's compile, logging at information level; the status.
int compile_logged(zun_nn_compiler_mem_ixo& stage, zun_test_lowered& m, std::string& log) {
    int status = -1;
    log = zun_test::log_at(zun_nn_logging::LEVEL_INFO, [&] { status = stage.compile(*m.graph.graph); });
    return status;
}

// ---- the strategies on one model ----------------------------------------------------

struct strategy_case {
    char const* name;
    uint32_t mode;
    uint32_t exclude_io;
    // Offsets of x y q t z u, then the scratch, persistent and constant sizes.
    std::vector<uint32_t> offsets;
    uint32_t scratch;
    char const* planner;  // the name in the "memory planner" line
};
void PrintTo(strategy_case const& c, std::ostream* os) { *os << c.name; }

// Events with exclude_io: p0 a2 p32 a3 a4 p56 f2 f4 a6 p24 f3 f6 (y q t u
// are records 2 3 4 6). w is always at 0 of a 16-byte constant pool, p at 0
// of a 24-byte persistent pool.
const strategy_case kStrategies[] = {
    // Pool 56; each record at the top of the first free chunk: y [24, 56),
    // q [8, 24), t [0, 8); u takes t's place after b.
    {"search", 0, 1, {kNone, 24, 8, 0, kNone, 0}, 56, "exhaustive search"},
    // Freed space is never reused: u goes after t.
    {"no_reuse", 1, 1, {kNone, 0, 32, 48, kNone, 56}, 64, "no_reuse"},
    // u fills the gap y left in front of q.
    {"first_fit", 2, 1, {kNone, 0, 32, 48, kNone, 0}, 56, "first_fit"},
    {"best_fit", 3, 1, {kNone, 0, 32, 48, kNone, 0}, 56, "best_fit"},
    {"worst_fit", 4, 1, {kNone, 0, 32, 48, kNone, 0}, 56, "worst_fit"},
    // a1 p64 a2 p96 f1 a3 a4 p56 f2 f4 a5 a6 p40 f3 f6 f5: x [0, 64), y
    // [64, 96); q and t in x's place; z and u after q once y and t are gone.
    {"first_fit_with_io", 2, 0, {0, 64, 0, 16, 16, 32}, 96, "first_fit"},
};

class StageStrategy : public ::testing::TestWithParam<strategy_case> {};

TEST_P(StageStrategy, PlansWritesOffsetsAndPublishesTheSizes) {
    strategy_case const& c = GetParam();
    zun_test_lowered m;
    zun_test_stage_records const r = zun_test_stage_model(m);
    m.property(IXO_CONFIG_MEM_PLANNING) = c.mode;
    m.property(IXO_CONFIG_EXCLUDE_IO) = c.exclude_io;
    zun_test_search_clock_script clock({0});
    zun_nn_compiler_mem_ixo stage(m.compiler, nullptr);
    std::string log;
    ASSERT_EQ(compile_logged(stage, m, log), ZUN_NN_SUCCESS) << log;

    std::vector<uint32_t> const offsets = {r.x->offset, r.y->offset, r.q->offset,
                                           r.t->offset, r.z->offset, r.u->offset};
    EXPECT_EQ(offsets, c.offsets);
    EXPECT_EQ(r.w->offset, 0u);
    EXPECT_EQ(r.p->offset, 0u);
    EXPECT_EQ(m.property(IXO_SCRATCH_MEM_SIZE), c.scratch);
    EXPECT_EQ(m.property(IXO_PERSIST_MEM_SIZE), 24u);
    EXPECT_EQ(m.property(IXO_CONSTANT_MEM_SIZE), 16u);
    EXPECT_EQ(stage.scratch_size(), c.scratch);
    EXPECT_EQ(zun_test_check_stage_plan(stage, m.compiler), "");

    std::string const sizes = "scratch_size: " + std::to_string(c.scratch) + ", persist_size: 24, const_size: 16";
    std::vector<std::string> const lines = {
        std::string("INFO: memory planner ") + c.planner + " -> " + sizes + "\n",
        "INFO: Final Scratch size: " + std::to_string(c.scratch) + "\n\n",
        "INFO: Final Persistent size: 24\n\n",
        "INFO: Final Constant size: 16\n\n",
    };
    size_t at = 0;
    for (std::string const& line : lines) {
        size_t const found = log.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing in order: " << line << "\n" << log;
        at = found + line.size();
    }
    EXPECT_EQ(at, log.size()) << "the final lines end the log";
    // Only the search's own placements: nothing else was tried.
    EXPECT_EQ(zun_test::has_text(log, "memory planner first_fit"), c.mode == 2);
}

INSTANTIATE_TEST_SUITE_P(Modes, StageStrategy, ::testing::ValuesIn(kStrategies), zun_test_row_name());

TEST(Stage, NoReuseWarnsBeforePlanning) {
    zun_test_lowered m;
    zun_test_stage_model(m);
    m.property(IXO_CONFIG_MEM_PLANNING) = 1;
    zun_nn_compiler_mem_ixo stage(m.compiler, nullptr);
    std::string log;
    ASSERT_EQ(compile_logged(stage, m, log), ZUN_NN_SUCCESS);
    size_t const warning = log.find("WARNING: Not reusing scratch buffer, will be large runtime memory footprint!\n");
    ASSERT_NE(warning, std::string::npos) << log;
    EXPECT_LT(warning, log.find("memory planner no_reuse"));
}

TEST(Stage, SearchLogsTheNodeCount) {
    zun_test_lowered m;
    zun_test_stage_model(m);
    m.property(IXO_CONFIG_EXCLUDE_IO) = 1;
    zun_test_search_clock_script clock({0});
    zun_nn_compiler_mem_ixo stage(m.compiler, nullptr);
    std::string log;
    ASSERT_EQ(compile_logged(stage, m, log), ZUN_NN_SUCCESS);
    EXPECT_TRUE(zun_test::has_text(log, "INFO: Total Nodes: 5\n")) << log;
    EXPECT_GT(clock.readings(), 0u);
}

// ---- what the stage gathers ------------------------------------------------------------

TEST(StagePopulate, ListsTargetsRecordsAndFlags) {
    zun_test_lowered m;
    zun_test_stage_records const r = zun_test_stage_model(m);
    m.property(IXO_CONFIG_EXCLUDE_IO) = 0;
    zun_nn_compiler_mem_ixo stage(m.compiler, nullptr);
    EXPECT_EQ(stage.name(), "memory_planning");
    EXPECT_TRUE(stage.exclude_io());
    EXPECT_EQ(stage.training_stage(), nullptr);
    ASSERT_EQ(stage.populate_target_and_tensors(), ZUN_NN_SUCCESS);
    // Constant, then scratch, then persistent.
    EXPECT_EQ(stage.tensors(), (std::vector<ixo_tensor*>{r.w, r.x, r.y, r.q, r.t, r.z, r.u, r.p}));
    EXPECT_EQ(stage.inputs(), std::vector<ixo_tensor*>{r.x});
    EXPECT_EQ(stage.outputs(), std::vector<ixo_tensor*>{r.z});
    std::vector<zun_nn_target_ixo*> const all = m.planned_targets();
    EXPECT_EQ(stage.targets(), all);
    EXPECT_EQ(stage.node_count(), 5u);
    EXPECT_FALSE(stage.exclude_io());
    EXPECT_FALSE(stage.training());
}

TEST(StagePopulate, TrainingAddsGradientsThenStatesInTheOrderMet) {
    zun_test_shared_weight s =
        zun_test_shared_weight_training(ixo_train_test::five_keys("SGD", R"("lr": 0.5)", kZunTestSgdW));
    ASSERT_NE(s.t, nullptr);
    ASSERT_EQ(s.t->run_training(), ZUN_NN_SUCCESS);
    s.t->model.compiler.properties[IXO_CONFIG_TRAINING_AWARE] = 1;
    zun_nn_compiler_training_ixo const& training = *s.t->training;
    zun_nn_compiler_mem_ixo stage(s.t->model.compiler, s.t->training.get());
    ASSERT_EQ(stage.populate_target_and_tensors(), ZUN_NN_SUCCESS);
    EXPECT_TRUE(stage.training());
    std::vector<ixo_tensor*> const& listed = stage.tensors();
    ASSERT_EQ(listed.size(), 9u);
    ixo_tensor* const in = listed[1];
    ixo_tensor* const c2 = listed[3];
    std::vector<ixo_tensor*> const added(listed.begin() + 4, listed.end());
    // w's gradient and momentum (w, the constant, comes first), then the
    // gradients of in, c1 and c2; w's are met twice and listed once.
    EXPECT_EQ(added, (std::vector<ixo_tensor*>{training.get_gradient(s.w), training.get_optim_state_tensors(s.w)[0],
                                                training.get_gradient(in), training.get_gradient(s.c1),
                                                training.get_gradient(c2)}));
}

// ---- refusals and failures ---------------------------------------------------------

struct failure_case {
    char const* name;
    void (*setup)(zun_test_lowered&);
    int status;            // the status itself, or with `includes` every bit of it
    bool includes;
    char const* message;   // a logged line that must appear
    bool stage_failed;     // "Memory planning stage failed!" is logged
};
void PrintTo(failure_case const& c, std::ostream* os) { *os << c.name; }

const failure_case kFailures[] = {
    {"code_generation_off", [](zun_test_lowered& m) { m.property(IXO_CONFIG_CODE_GENERATION) = 1; },
     ZUN_NN_ERR_UNSUPPORTED, false, "", false},
    {"strategy_5", [](zun_test_lowered& m) { m.property(IXO_CONFIG_MEM_PLANNING) = 5; }, ZUN_NN_ERR_UNSUPPORTED,
     false, "INFO: Memory planning config 5 not supported\n", false},
    {"no_traverser", [](zun_test_lowered& m) { m.compiler.set_graph_traverser(nullptr); }, ZUN_NN_ERR_INVALID,
     false, "INFO: Failed to populate target and tensors\n", false},
    // A node of the order without target.
    {"node_without_target", [](zun_test_lowered& m) { m.compiler.targets.erase(m.order[2]); }, ZUN_NN_ERR_INVALID,
     false, "INFO: Failed to populate target and tensors\n", false},
    // The training simulator needs the training stage.
    {"training_without_stage",
     [](zun_test_lowered& m) {
         m.property(IXO_CONFIG_TRAINING_AWARE) = 1;
         m.property(IXO_CONFIG_MEM_PLANNING) = 2;
     },
     ZUN_NN_ERR_INVALID, true, "ERROR: training compiler stage pointer is nullptr in simulate allocations for train!\n",
     true},
    {"training_without_stage_search", [](zun_test_lowered& m) { m.property(IXO_CONFIG_TRAINING_AWARE) = 1; },
     ZUN_NN_ERR_INVALID, false, "INFO: Failed to simulate memory allocations\n", true},
    // A record flagged constant and buffer is gathered as both, so it is
    // registered twice.
    {"constant_buffer", [](zun_test_lowered& m) { m.records.owned[0]->flags |= IXO_TENSOR_FLAG_BUFFER; },
     ZUN_NN_ERR_INVALID, true, "ERROR: Memory planning stage failed!\n", true},
    // A buffer that only a weight list names is never allocated: no place.
    {"unplaced_buffer",
     [](zun_test_lowered& m) {
         m.targets[1]->list(IXO_TENSOR_KIND_WEIGHT).push_back(m.record(kScratch, 4));
         m.property(IXO_CONFIG_MEM_PLANNING) = 2;
     },
     ZUN_NN_ERR_FAILED, false, "ERROR: Memory planning stage failed!\n", true},
    // Replays refuse an empty scratch block.
    {"empty_scratch_replay",
     [](zun_test_lowered& m) {
         m.records.owned[4]->desc->size = 0;
         m.property(IXO_CONFIG_MEM_PLANNING) = 3;
     },
     ZUN_NN_ERR_FAILED, false, "INFO: memory planner best_fit -> ", true},
};

class StageFailure : public ::testing::TestWithParam<failure_case> {};

TEST_P(StageFailure, LeavesThePropertiesAsTheyWere) {
    failure_case const& c = GetParam();
    zun_test_lowered m;
    zun_test_stage_model(m);
    m.property(IXO_CONFIG_EXCLUDE_IO) = 1;
    for (uint32_t p : {IXO_SCRATCH_MEM_SIZE, IXO_PERSIST_MEM_SIZE, IXO_CONSTANT_MEM_SIZE}) {
        m.property(p) = kEarlier;
    }
    c.setup(m);
    zun_test_search_clock_script clock({0});
    zun_nn_compiler_mem_ixo stage(m.compiler, nullptr);
    std::string log;
    int const status = compile_logged(stage, m, log);
    if (c.includes) {
        EXPECT_EQ(status & c.status, c.status) << status;
        EXPECT_NE(status, ZUN_NN_SUCCESS);
    } else {
        EXPECT_EQ(status, c.status);
    }
    EXPECT_TRUE(zun_test::has_text(log, c.message)) << log;
    EXPECT_EQ(zun_test::has_text(log, "ERROR: Memory planning stage failed!\n"), c.stage_failed) << log;
    if (c.message[0] == '\0') {
        EXPECT_EQ(log, "");
    }
    EXPECT_FALSE(zun_test::has_text(log, "Final"));
    for (uint32_t p : {IXO_SCRATCH_MEM_SIZE, IXO_PERSIST_MEM_SIZE, IXO_CONSTANT_MEM_SIZE}) {
        EXPECT_EQ(m.property(p), kEarlier) << p;
    }
}

INSTANTIATE_TEST_SUITE_P(Stage, StageFailure, ::testing::ValuesIn(kFailures), zun_test_row_name());

// The first compile's lists point at records the target stage frees at its
// cleanup: the second compile of one stage object fails with 5 before it
// reads any of them, lists and properties as they were.
TEST(Stage, SecondCompileOfOneStageFailsBeforeReadingOldRecords) {
    zun_test_lowered m;
    zun_test_stage_model(m);
    m.property(IXO_CONFIG_MEM_PLANNING) = 2;
    m.property(IXO_CONFIG_EXCLUDE_IO) = 1;
    zun_nn_compiler_mem_ixo stage(m.compiler, nullptr);
    std::string log;
    ASSERT_EQ(compile_logged(stage, m, log), ZUN_NN_SUCCESS);
    const uint32_t scratch = m.property(IXO_SCRATCH_MEM_SIZE);
    m.property(IXO_SCRATCH_MEM_SIZE) = kEarlier;
    EXPECT_EQ(stage.cleanup(), ZUN_NN_SUCCESS);
    EXPECT_EQ(compile_logged(stage, m, log), ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(zun_test::has_text(log, "Failed to populate target and tensors")) << log;
    EXPECT_EQ(stage.tensors().size(), 8u);
    EXPECT_EQ(m.property(IXO_SCRATCH_MEM_SIZE), kEarlier);
    EXPECT_NE(scratch, kEarlier);
}

TEST(Stage, NullManagerIsRefused) {
    zun_test_lowered m;
    zun_test_stage_model(m);
    zun_nn_compiler_mem_ixo stage(m.compiler, nullptr);
    EXPECT_EQ(stage.plan_with_strategy(nullptr), ZUN_NN_ERR_INVALID);
}

}  // namespace
