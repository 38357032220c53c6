/*
 * Drives the compiler's stage loop with fake stages that do no real work, checking the order of
 * calls, the returned status, the log text and the snapshot files. A test builds a pipeline from
 * stage names and statuses, compiles an empty graph, then compares what the stages wrote to a
 * shared event list and what the loop logged. The pipeline must be built and initialised before
 * compiling, and the captured log holds only the latest compile made through the fixture's helper.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "compiler/zun_nn_compiler_ixo.h"
#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/zun_nn_allocator_linux.h"
#include "ir/zun_nn_graph_traverser_dftop.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_graphs.h"
#include "tests/compiler/zun_test_compiler_fakes.h"

namespace {

using lines = std::vector<std::string>;

// A compiler with fake stages of the given names; stage i compiles with
// statuses[i] (0 when not given).
class CompileLoopTest : public ::testing::Test {
protected:
    // Call this once per test: stages_ is appended to and never cleared, so a second call would
    // leave pointers to the replaced compiler's stages at the front.
    void build(const std::vector<std::string>& names, const std::vector<int>& statuses = {}) {
        compiler_ = std::make_unique<zun_test_compiler>([this, names, statuses](zun_test_compiler& c) {
            for (size_t i = 0; i < names.size(); ++i) {
                // A list shorter than the names is fine: with {SUCCESS, ERR_FAILED} for three
                // stages, the third succeeds.
                const int status = i < statuses.size() ? statuses[i] : ZUN_NN_SUCCESS;
                auto stage = std::make_unique<zun_test_fake_stage>(c, names[i], events_, status);
                // The raw pointer is taken before the move hands ownership to the compiler, so
                // that a test can still reach the stage.
                stages_.push_back(stage.get());
                c.append_stage(std::move(stage));
            }
            return ZUN_NN_SUCCESS;
        });
        ASSERT_EQ(compiler_->init(allocator_), ZUN_NN_SUCCESS);
        // Drops anything recorded up to the end of init, so the tests compare only the events of
        // their compiles.
        events_.clear();
    }

    // Compiles the graph and returns the status; the log lands in log_.
    int compile() {
        zun_test_log_capture capture;
        const int status = compiler_->compile(*graph_.graph);
        log_ = capture.take();
        return status;
    }

    // Reads log_, so it is meaningful only after compile(); lines stay in log order, one for each
    // stage started.
    lines progress() const { return zun_test_lines_with(log_, "Running compiler stage"); }

    // The graph's name comes back in the closing "Generated ixo model" line, which several tests
    // compare.
    void SetUp() override {
        graph_ = zun_test_empty_graph("mobilenet.zun");
        ASSERT_TRUE(graph_);
    }

    // Declared ahead of compiler_, which is initialised with it, so it is destroyed after the
    // compiler.
    zun_nn_allocator_linux allocator_;
    std::unique_ptr<zun_test_compiler> compiler_;
    // Not owned; valid only while compiler_ keeps its stages. Empty when a test assembles its
    // pipeline without build().
    std::vector<zun_test_fake_stage*> stages_;
    std::vector<std::string> events_;
    zun_test_graph graph_;
    std::string log_;
};

// The second stage tells truncation from rounding: 2 / 3 x 100 = 66.67 is shown as 66, not 67.
TEST_F(CompileLoopTest, ThreeStagesReport33And66And100) {
    build({"shape_inference", "misc_gt", "info dump"});
    EXPECT_EQ(compile(), ZUN_NN_SUCCESS);
    EXPECT_EQ(progress(), (lines{"[ 33%] Running compiler stage: shape_inference",
                                 "[ 66%] Running compiler stage: misc_gt",
                                 "[100%] Running compiler stage: info dump"}));
    EXPECT_EQ(zun_test_lines_with(log_, "ixo_builder"), (lines{"Starting compilation - ixo_builder v3.17"}));
    EXPECT_EQ(zun_test_lines_with(log_, "Generated"), (lines{"Generated ixo model: mobilenet.zun"}));
}

TEST_F(CompileLoopTest, ProgressIsTruncatedSinglePrecision) {
    std::vector<std::string> names;
    for (int i = 0; i < 30; ++i) {
        names.push_back("s" + std::to_string(i));
    }
    build(names);
    EXPECT_EQ(compile(), ZUN_NN_SUCCESS);
    const lines p = progress();
    // Must stop the test on a mismatch, since p[29] below would read past the end of a shorter
    // list.
    ASSERT_EQ(p.size(), 30u);
    EXPECT_EQ(p[0], "[  3%] Running compiler stage: s0");
    // 2 / 30 x 100 = 6.67, cut to 6; the number is padded to three columns.
    EXPECT_EQ(p[1], "[  6%] Running compiler stage: s1");
    EXPECT_EQ(p[29], "[100%] Running compiler stage: s29");
}

TEST_F(CompileLoopTest, CleansEveryStageUpBeforeTheFirstRuns) {
    build({"a", "b", "c"});
    EXPECT_EQ(compile(), ZUN_NN_SUCCESS);
    EXPECT_EQ(events_, (lines{"a.cleanup", "b.cleanup", "c.cleanup", "a.compile", "b.compile", "c.compile"}));
}

TEST_F(CompileLoopTest, CleanupStatusesAreIgnored) {
    // build() can set compile statuses only, so this pipeline is put together by hand to give
    // stage a a further, failing status.
    compiler_ = std::make_unique<zun_test_compiler>([this](zun_test_compiler& c) {
        c.append_stage(std::make_unique<zun_test_fake_stage>(c, "a", events_, ZUN_NN_SUCCESS, ZUN_NN_SUCCESS,
                                                             ZUN_NN_ERR_INVALID));
        c.append_stage(std::make_unique<zun_test_fake_stage>(c, "b", events_));
        return ZUN_NN_SUCCESS;
    });
    ASSERT_EQ(compiler_->init(allocator_), ZUN_NN_SUCCESS);
    events_.clear();
    EXPECT_EQ(compile(), ZUN_NN_SUCCESS);
    EXPECT_EQ(events_, (lines{"a.cleanup", "b.cleanup", "a.compile", "b.compile"}));
}

TEST_F(CompileLoopTest, StopsAtTheFirstFailingStage) {
    // Stage c would fail too, with a different status, so the result shows that the first failure
    // is the one returned.
    build({"a", "graph_validation", "c"}, {ZUN_NN_SUCCESS, ZUN_NN_ERR_NAN, ZUN_NN_ERR_INVALID});
    EXPECT_EQ(compile(), ZUN_NN_ERR_NAN);
    EXPECT_EQ(events_, (lines{"a.cleanup", "graph_validation.cleanup", "c.cleanup", "a.compile",
                              "graph_validation.compile"}));
    EXPECT_EQ(zun_test_lines_with(log_, "ERROR"), (lines{"ERROR: Failed compiler stage: graph_validation"}));
    EXPECT_TRUE(zun_test_lines_with(log_, "Generated").empty());
    // The failing stage has its progress line as well; only c, which is never reached, has none.
    EXPECT_EQ(progress().size(), 2u);
}

TEST_F(CompileLoopTest, EmptyPipelineLogsStartAndEndAndSucceeds) {
    build({});
    // Captures directly instead of through compile(), to choose the log level and compare the
    // entire text, which proves that no progress line appears without stages.
    zun_test_log_capture capture(zun_nn_logging::LEVEL_USER);
    EXPECT_EQ(compiler_->compile(*graph_.graph), ZUN_NN_SUCCESS);
    EXPECT_EQ(capture.take(), "Starting compilation - ixo_builder v3.17\nGenerated ixo model: mobilenet.zun\n");
}

TEST_F(CompileLoopTest, EachStageAndTheWholeCompileAreTimed) {
    build({"a", "b"});
    EXPECT_EQ(compile(), ZUN_NN_SUCCESS);
    const lines timers = zun_test_lines_with(log_, "Time Take");
    // One timer for each of the two stages plus the total, which comes last because it ends after
    // them.
    ASSERT_EQ(timers.size(), 3u) << log_;
    EXPECT_NE(timers[0].find("(a)"), std::string::npos);
    EXPECT_NE(timers[1].find("(b)"), std::string::npos);
    EXPECT_NE(timers[2].find("(====== Total compile time ======)"), std::string::npos) << timers[2];
}

TEST_F(CompileLoopTest, TwoCompilesInARowRunEverythingAgain) {
    build({"a", "b"});
    EXPECT_EQ(compile(), ZUN_NN_SUCCESS);
    // The failing stage is the last one, so this run records the same four events as a successful
    // run, and the expected list is simply three copies.
    stages_[1]->set_compile_status(ZUN_NN_ERR_IO);
    EXPECT_EQ(compile(), ZUN_NN_ERR_IO);
    stages_[1]->set_compile_status(ZUN_NN_SUCCESS);
    EXPECT_EQ(compile(), ZUN_NN_SUCCESS);
    const lines once = {"a.cleanup", "b.cleanup", "a.compile", "b.compile"};
    lines expected;
    for (int i = 0; i < 3; ++i) {
        expected.insert(expected.end(), once.begin(), once.end());
    }
    EXPECT_EQ(events_, expected);
}

TEST_F(CompileLoopTest, CompileDropsTheTraverserOfTheLastCompile) {
    build({"a"});
    auto other = zun_test_chain();
    ASSERT_TRUE(other);
    // The traverser walks a different graph from the one compiled, so keeping it would leave the
    // compiler with an order unrelated to its graph.
    compiler_->set_graph_traverser(new zun_nn_graph_traverser_dftop(*other.graph, 7));
    EXPECT_EQ(compile(), ZUN_NN_SUCCESS);
    EXPECT_EQ(compiler_->get_graph_traverser(), nullptr);
}

TEST_F(CompileLoopTest, StagesSeeTheCompilerThroughTheirInterface) {
    build({"a"});
    compiler_->set_property(IXO_TARGET_MODEL_TYPE, 1);
    // The cast converts to the interface type first, so that both sides are addresses of the same
    // base object.
    EXPECT_EQ(&stages_[0]->stage_compiler(), static_cast<zun_nn_compiler_internal*>(compiler_.get()));
    EXPECT_EQ(stages_[0]->stage_compiler().get_compiling_option(IXO_TARGET_MODEL_TYPE), 1u);
}

TEST_F(CompileLoopTest, SnapshotsAfterEveryStageWhenAsked) {
    zun_test_scoped_dir dir;
    ASSERT_TRUE(dir.ok());
    build({"shape_inference", "target optimization", "info dump"});
    compiler_->set_property(ZUN_NN_COMPILE_PROP_DUMP, 1);
    EXPECT_EQ(compile(), ZUN_NN_SUCCESS);
    // Indexes count from 0, unlike the progress percentages, and spaces in a stage name become
    // underscores.
    EXPECT_EQ(dir.files(), (lines{"compiler_0_shape_inference.zun", "compiler_1_target_optimization.zun",
                                  "compiler_2_info_dump.zun"}));
}

TEST_F(CompileLoopTest, FailingStageStillLeavesItsSnapshot) {
    zun_test_scoped_dir dir;
    ASSERT_TRUE(dir.ok());
    build({"a", "b", "c"}, {ZUN_NN_SUCCESS, ZUN_NN_ERR_FAILED});
    // 0x5 sets bits 0 and 2; bit 0 asks for the snapshots, and bit 2 adds no file here.
    compiler_->set_property(ZUN_NN_COMPILE_PROP_DUMP, 0x5);
    EXPECT_EQ(compile(), ZUN_NN_ERR_FAILED);
    // The snapshot of b is written although b failed, which keeps the graph as the failing stage
    // left it; c never ran and has none.
    EXPECT_EQ(dir.files(), (lines{"compiler_0_a.zun", "compiler_1_b.zun"}));
}

TEST_F(CompileLoopTest, NoSnapshotsWithoutBit0) {
    zun_test_scoped_dir dir;
    ASSERT_TRUE(dir.ok());
    build({"a", "b"});
    // 0x4 is bit 2 alone, so a nonzero dump property is not enough to get snapshots.
    compiler_->set_property(ZUN_NN_COMPILE_PROP_DUMP, 0x4);
    EXPECT_EQ(compile(), ZUN_NN_SUCCESS);
    EXPECT_TRUE(dir.files().empty());
}

}  // namespace
