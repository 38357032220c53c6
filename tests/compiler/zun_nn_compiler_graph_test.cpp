/*
 * Checks how a graph-transform stage builds its list of passes, runs them over a graph, reports a
 * failing pass and writes snapshots, and how pass ids are ordered by a dependency table. The first
 * half drives a stage whose ids pick scripted fakes from a static table: init() turns the id
 * sequence into transforms, compile() runs them, and a fake that runs leaves its name in the
 * stage's `calls`. The log of a run is captured and compared line by line. The second half feeds a
 * table of cases to the static ordering function, then reaches the same ordering through a stage
 * that records the ids it is handed.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "compiler/zun_nn_compiler_graph.h"
#include "compiler/zun_nn_compiler_ixo.h"
#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_refusal.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_graphs.h"
#include "tests/compiler/zun_test_compiler_fakes.h"

namespace {

using lines = std::vector<std::string>;
using script = zun_test_fake_transform::script;

// Ids of the test stage's table.
enum test_transform_id : int {
    CHANGES = 0,     // "grow", changes the graph
    NO_CHANGE = 1,   // "idle"
    FAILS = 2,       // "fold slice + pad", changes the graph and fails with 6
    DISABLED = 3,    // "off", built disabled, would fail
    NO_MAKER = 4,    // a row without maker
    MAKES_NULL = 5,  // a maker that gives nothing
    FAILS_AT_NODE = 6,  // "reduce", names the first op node and fails with 2
    FAILS_UNTOLD = 7,   // "set shifts", no info text, fails with 5
    TABLE_SIZE = 8,
};

// A graph-transform stage with a table of fake transforms; its init builds
// the list from `sequence`.
class test_graph_stage : public zun_nn_compiler_graph {
public:
    test_graph_stage(zun_nn_compiler_internal& compiler, std::vector<int> sequence)
        : zun_nn_compiler_graph(compiler), mSequence(std::move(sequence)) {
        mName = "misc_gt";
    }
    // The fakes hold a pointer to `calls`, so they are dropped here, while that member still
    // exists. Left to the base destructor, they would outlive it.
    ~test_graph_stage() override { tear_down(); }

    // Passes itself on, so that each id comes back through add_transformation() below and the
    // statuses are or-ed together.
    int init() override { return add_fixed_sequence(*this, mSequence); }
    virtual int add_transformation(int id) { return add_from_table(*this, TABLE, id); }

    void rename(const std::string& name) { mName = name; }
    // An index past the list throws from at(), and a transform of another type gives null.
    zun_test_fake_transform* fake(size_t i) const {
        return dynamic_cast<zun_test_fake_transform*>(transforms().at(i).get());
    }

    // Shared by the fakes of this stage through a pointer. Nothing here clears it, so a second
    // compile adds to the names of the first.
    std::vector<std::string> calls;

private:
    // One instance per id gives each table row a plain function with the same signature, with the
    // row number fixed at compile time.
    template <int ID>
    static std::unique_ptr<zun_nn_graph_transform_base> make(zun_nn_factory& factory, test_graph_stage& stage) {
        // Indexed by the transform id, so the order must follow the enum. The two empty rows hold
        // the places of NO_MAKER and MAKES_NULL, which keeps "reduce" at index 6.
        static const struct {
            const char* name;
            const char* info;
            // In order: whether the graph is changed, the status returned, whether the fake starts
            // enabled, and whether it names a node first. Rows with three values leave the fourth
            // at its default.
            script behaviour;
        } rows[] = {
            {"grow", "grow the graph", {true, ZUN_NN_SUCCESS, true}},
            {"idle", "leave the graph alone", {false, ZUN_NN_SUCCESS, true}},
            {"fold slice + pad", "fold slices and pads", {true, ZUN_NN_ERR_NAN, true}},
            {"off", "never runs", {true, ZUN_NN_ERR_FAILED, false}},
            {}, {},
            {"reduce", "reduce the graph", {false, ZUN_NN_ERR_UNSUPPORTED, true, true}},
            {"set shifts", "", {false, ZUN_NN_ERR_INVALID, true}},
        };
        return std::make_unique<zun_test_fake_transform>(factory, rows[ID].name, rows[ID].info, rows[ID].behaviour,
                                                         &stage.calls);
    }
    static std::unique_ptr<zun_nn_graph_transform_base> make_null(zun_nn_factory&, test_graph_stage&) {
        return nullptr;
    }

    static const transform_maker<test_graph_stage> TABLE[TABLE_SIZE];

    std::vector<int> mSequence;
};

// An id is the position in this array, so a new id needs its maker at the same place as in the
// enum and a larger TABLE_SIZE.
const test_graph_stage::transform_maker<test_graph_stage> test_graph_stage::TABLE[TABLE_SIZE] = {
    make<CHANGES>, make<NO_CHANGE>, make<FAILS>, make<DISABLED>, nullptr, make_null, make<FAILS_AT_NODE>,
    make<FAILS_UNTOLD>,
};

// A stage that orders its ids by a dependency table.
class ordered_stage : public zun_nn_compiler_graph {
public:
    ordered_stage(zun_nn_compiler_internal& compiler, dependency_table table, std::vector<int> excluded)
        : zun_nn_compiler_graph(compiler), mTable(std::move(table)), mExcluded(std::move(excluded)) {}
    ~ordered_stage() override { tear_down(); }

    int init() override { return add_by_dependencies(*this, mTable, mExcluded); }
    // The id is recorded before the status is chosen, so a failing id shows up in `added` as well.
    virtual int add_transformation(int id) {
        added.push_back(id);
        return id == failing_id ? ZUN_NN_ERR_FAILED : ZUN_NN_SUCCESS;
    }

    std::vector<int> added;
    // With -1 no id of a dependency table matches, so every addition succeeds until a test sets
    // this.
    int failing_id = -1;

private:
    dependency_table mTable;
    std::vector<int> mExcluded;
};

class GraphStageTest : public ::testing::Test {
protected:
    // Each test gets a graph of its own, because the fakes may change it. A failed ASSERT here
    // keeps the test body from running.
    void SetUp() override {
        graph_ = zun_test_chain();
        ASSERT_TRUE(graph_);
    }
    // Runs the stage's compile with everything logged; the log lands in log_.
    int run(test_graph_stage& stage) {
        // The capture is opened before compile and emptied right after it, so log_ holds the text
        // of the latest run and nothing of earlier ones.
        zun_test_log_capture capture;
        const int status = stage.compile(*graph_.graph);
        log_ = capture.take();
        return status;
    }

    zun_nn_compiler_ixo compiler_;
    zun_test_graph graph_;
    std::string log_;
};

// ---------------------------------------------------------------- add_transformation

TEST_F(GraphStageTest, AddTransformationByTable) {
    // The sequence is empty and init() is not called, so what ends up in the list comes from the
    // direct calls below.
    test_graph_stage stage(compiler_, {});
    EXPECT_EQ(stage.name(), "misc_gt");
    struct row {
        int id;
        int status;
        const char* what;
    };
    // The good id stands first and last: the four refused ids between them must add nothing, and
    // the repeat must make a second object instead of finding the first.
    const row rows[] = {
        {CHANGES, ZUN_NN_SUCCESS, "known id"},
        {TABLE_SIZE, ZUN_NN_ERR_FAILED, "id past the table"},
        {-1, ZUN_NN_ERR_FAILED, "negative id"},
        {NO_MAKER, ZUN_NN_ERR_INVALID, "row without maker"},
        {MAKES_NULL, ZUN_NN_ERR_FAILED, "maker gives nothing"},
        {CHANGES, ZUN_NN_SUCCESS, "same id again"},
    };
    for (const row& r : rows) {
        EXPECT_EQ(stage.add_transformation(r.id), r.status) << r.what;
    }
    ASSERT_EQ(stage.transforms().size(), 2u);
    EXPECT_NE(stage.transforms()[0].get(), stage.transforms()[1].get());
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(stage.fake(i)->name(), "grow");
        // The cast takes the address of the zun_nn_compiler_internal base, which is the pointer
        // type the fake stores and need not equal the address of the whole object.
        EXPECT_EQ(stage.fake(i)->stored_compiler(), static_cast<zun_nn_compiler_internal*>(&compiler_));
    }
}

TEST_F(GraphStageTest, FixedSequenceInitAddsEveryIdAndOrsTheResults) {
    test_graph_stage stage(compiler_, {NO_CHANGE, NO_MAKER, CHANGES, TABLE_SIZE + 3});
    // The row without maker gives 5 and id 11 (8 + 3) gives 1, and 5 | 1 is 5. "grow" stands
    // between the two, so its presence in the list shows that a bad id does not end the walk.
    EXPECT_EQ(stage.init(), ZUN_NN_ERR_INVALID | ZUN_NN_ERR_FAILED);
    ASSERT_EQ(stage.transforms().size(), 2u);
    EXPECT_EQ(stage.fake(0)->name(), "idle");
    EXPECT_EQ(stage.fake(1)->name(), "grow");
}

TEST_F(GraphStageTest, TearDownEmptiesTheList) {
    test_graph_stage stage(compiler_, {CHANGES, NO_CHANGE});
    ASSERT_EQ(stage.init(), ZUN_NN_SUCCESS);
    // A compile is needed first, since it is what creates the matcher that tear_down() has to
    // drop.
    ASSERT_EQ(stage.compile(*graph_.graph), ZUN_NN_SUCCESS);
    EXPECT_NE(stage.matcher(), nullptr);
    // The destructor calls tear_down() again at the end of the test, so it has to cope with a
    // stage that is already empty.
    stage.tear_down();
    EXPECT_TRUE(stage.transforms().empty());
    EXPECT_EQ(stage.matcher(), nullptr);
}

// ---------------------------------------------------------------- compile

TEST_F(GraphStageTest, EmptyListStillMakesAMatcher) {
    test_graph_stage stage(compiler_, {});
    // The matcher is made by compile, not by the constructor, and an empty list does not skip that
    // step.
    EXPECT_EQ(stage.matcher(), nullptr);
    EXPECT_EQ(run(stage), ZUN_NN_SUCCESS);
    EXPECT_NE(stage.matcher(), nullptr);
    EXPECT_EQ(log_, "");
}

TEST_F(GraphStageTest, RunsEachEnabledTransformOnceInOrder) {
    // The repeated id makes two separate fakes, and each one is called once. The second comes
    // after "grow" to see what that leaves behind.
    test_graph_stage stage(compiler_, {NO_CHANGE, DISABLED, CHANGES, NO_CHANGE});
    ASSERT_EQ(stage.init(), ZUN_NN_SUCCESS);
    EXPECT_EQ(run(stage), ZUN_NN_SUCCESS);
    EXPECT_EQ(stage.calls, (lines{"idle", "grow", "idle"}));
    EXPECT_EQ(stage.fake(1)->calls(), 0);  // disabled, though it would fail
    for (size_t i = 0; i < stage.transforms().size(); ++i) {
        // The changed flag has to be cleared before each transform: without that, the last "idle"
        // would see the true left by "grow". The disabled fake was not called, so it answers with
        // its starting value.
        EXPECT_TRUE(stage.fake(i)->saw_changed_false()) << i;
    }
    // Only the transform that changed the graph is announced.
    EXPECT_EQ(zun_test_lines_with(log_, "graph transform"), (lines{"INFO:  Running graph transform : grow the graph"}));
}

TEST_F(GraphStageTest, EnablingADisabledTransformMakesTheNextRunCallIt) {
    // This row is scripted to fail, so the status alone tells whether it was called: success while
    // disabled, failure once enabled.
    test_graph_stage stage(compiler_, {DISABLED});
    ASSERT_EQ(stage.init(), ZUN_NN_SUCCESS);
    EXPECT_EQ(run(stage), ZUN_NN_SUCCESS);
    // The flag is looked at during the run, so no second init() is needed.
    stage.fake(0)->enable_transform(true);
    EXPECT_EQ(run(stage), ZUN_NN_ERR_FAILED);
    EXPECT_EQ(stage.fake(0)->calls(), 1);
}

TEST_F(GraphStageTest, FailingTransformStopsTheStageAndLogsBothLines) {
    zun_test_scoped_dir dir;
    ASSERT_TRUE(dir.ok());
    // The value 1 sets bit 0, which turns the snapshots on.
    compiler_.set_property(ZUN_NN_COMPILE_PROP_DUMP, 1);
    test_graph_stage stage(compiler_, {CHANGES, FAILS, NO_CHANGE});
    ASSERT_EQ(stage.init(), ZUN_NN_SUCCESS);
    EXPECT_EQ(run(stage), ZUN_NN_ERR_NAN);
    // The third transform is missing because the failure of the second ends the run.
    EXPECT_EQ(stage.calls, (lines{"grow", "fold slice + pad"}));
    EXPECT_EQ(zun_test_lines_with(log_, "graph transform"),
              (lines{"INFO:  Running graph transform : grow the graph",
                     "INFO:  Running graph transform : fold slices and pads",
                     "ERROR:  Failed graph transform: fold slices and pads"}));
    // No node was named before the failure.
    EXPECT_EQ(zun_test_lines_with(log_, "stopped"),
              (lines{"ERROR: transform fold slice + pad stopped with status 6 (a value that is not a number) before "
                     "naming a node"}));
    // The failing transform changed the graph, so it leaves its snapshot;
    // the stage name and the transform name are used as they are.
    EXPECT_EQ(dir.files(), (lines{"transform_misc_gt_0_grow.zun", "transform_misc_gt_1_fold slice + pad.zun"}));
    // The number in a file name is the count before that snapshot, so numbers 0 and 1 leave the
    // count at 2.
    EXPECT_EQ(stage.snapshot_count(), 2);
}

// The node the failing pass had in hand is named with its op and the status;
// the next pass starts with nothing in hand.
TEST_F(GraphStageTest, FailingTransformNamesTheNodeItHadInHand) {
    test_graph_stage stage(compiler_, {FAILS_AT_NODE});
    ASSERT_EQ(stage.init(), ZUN_NN_SUCCESS);
    // The expected name and op are read before the run, from the same first op node that the fake
    // takes.
    zun_nn_node_list ops;
    ASSERT_EQ(graph_.graph->get_op_nodes(ops, ZUN_NN_ANY_OP), ZUN_NN_SUCCESS);
    ASSERT_FALSE(ops.empty());
    const std::string node = ops.front()->name();
    const std::string op = zun_nn_refusal::op_name(ops.front()->op_type());
    EXPECT_EQ(run(stage), ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_EQ(zun_test_lines_with(log_, "ERROR"),
              (lines{"ERROR:  Failed graph transform: reduce the graph",
                     "ERROR: transform reduce stopped at node " + node + " (" + op +
                         ") with status 2 (an unsupported case)"}));
    ASSERT_NE(stage.matcher(), nullptr);
    // The focus is not cleared on failure, since the message is built from it.
    EXPECT_TRUE(stage.matcher()->has_focus());
    // A second stage starts without a matcher and makes its own, so the node named in the first
    // stage must not turn up in this message.
    test_graph_stage plain(compiler_, {FAILS});
    ASSERT_EQ(plain.init(), ZUN_NN_SUCCESS);
    EXPECT_EQ(run(plain), ZUN_NN_ERR_NAN);
    EXPECT_EQ(zun_test_lines_with(log_, "stopped"),
              (lines{"ERROR: transform fold slice + pad stopped with status 6 (a value that is not a number) before "
                     "naming a node"}));
}

// A transform without an info text leaves the failure line without a name:
// the next line names it, and says what its status means.
TEST_F(GraphStageTest, FailingTransformWithoutInfoIsNamedOnTheNextLine) {
    test_graph_stage stage(compiler_, {FAILS_UNTOLD});
    ASSERT_EQ(stage.init(), ZUN_NN_SUCCESS);
    EXPECT_EQ(run(stage), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(zun_test_lines_with(log_, "ERROR"),
              (lines{"ERROR:  Failed graph transform: ",
                     "ERROR: transform set shifts stopped with status 5 (an invalid port, tensor or property) before "
                     "naming a node"}));
}

TEST_F(GraphStageTest, SnapshotCountGrowsAcrossRuns) {
    zun_test_scoped_dir dir;
    ASSERT_TRUE(dir.ok());
    compiler_.set_property(ZUN_NN_COMPILE_PROP_DUMP, 1);
    test_graph_stage stage(compiler_, {CHANGES, NO_CHANGE});
    ASSERT_EQ(stage.init(), ZUN_NN_SUCCESS);
    EXPECT_EQ(run(stage), ZUN_NN_SUCCESS);
    // The name goes into the file name at the time of writing, but the count belongs to the stage:
    // the files go from misc_gt_0 to "target optimization"_1 and do not start again at 0.
    stage.rename("target optimization");
    EXPECT_EQ(run(stage), ZUN_NN_SUCCESS);
    EXPECT_EQ(run(stage), ZUN_NN_SUCCESS);
    // The third snapshot carries count 2; "idle" never changes anything and
    // writes nothing.
    EXPECT_EQ(dir.files(), (lines{"transform_misc_gt_0_grow.zun", "transform_target optimization_1_grow.zun",
                                  "transform_target optimization_2_grow.zun"}));
    EXPECT_EQ(stage.snapshot_count(), 3);
}

TEST_F(GraphStageTest, NoSnapshotsWithoutBit0) {
    zun_test_scoped_dir dir;
    ASSERT_TRUE(dir.ok());
    // 6 is binary 110, so other bits are set while bit 0 is clear. "grow" does change the graph,
    // which leaves the property as the reason for the empty directory.
    compiler_.set_property(ZUN_NN_COMPILE_PROP_DUMP, 6);
    test_graph_stage stage(compiler_, {CHANGES});
    ASSERT_EQ(stage.init(), ZUN_NN_SUCCESS);
    EXPECT_EQ(run(stage), ZUN_NN_SUCCESS);
    EXPECT_TRUE(dir.files().empty());
    EXPECT_EQ(stage.snapshot_count(), 0);
}

TEST_F(GraphStageTest, SaveModelNamesTheFileAndCounts) {
    zun_test_scoped_dir dir;
    ASSERT_TRUE(dir.ok());
    // The dump property stays at 0 here: save_model() writes when called directly, whatever that
    // property says.
    test_graph_stage stage(compiler_, {});
    EXPECT_EQ(stage.save_model("dfcut_gt", "dfcut", *graph_.graph), ZUN_NN_SUCCESS);
    EXPECT_EQ(stage.save_model("dfcut_gt", "dfcut", *graph_.graph), ZUN_NN_SUCCESS);
    EXPECT_EQ(dir.files(), (lines{"transform_dfcut_gt_0_dfcut.zun", "transform_dfcut_gt_1_dfcut.zun"}));
    // A file that cannot be written still counts and still gives 0.
    EXPECT_EQ(stage.save_model("no_such_dir/x", "y", *graph_.graph), ZUN_NN_SUCCESS);
    EXPECT_EQ(stage.snapshot_count(), 3);
}

// ---------------------------------------------------------------- dependency ordering

struct ordering_case {
    const char* what;
    // Entry i lists the ids that must run before i: {{1}, {}} means 0 waits for 1 and gives 1, 0.
    zun_nn_compiler_graph::dependency_table table;
    std::vector<int> excluded;
    int status;
    // In a cycle case this holds the ids that could still be placed, such as 2 when 0 and 1 wait
    // for each other.
    std::vector<int> order;
    lines errors;  // the error lines logged, without the "ERROR: " prefix
};

// Logged before and after the members of each cycle, and compared letter for letter.
const char* const HEADER = "--- graph trasnformation dependancy deadlock between ---";

std::vector<ordering_case> ordering_cases() {
    zun_nn_compiler_graph::dependency_table twenty_one(21);
    // The table covers ids 0 to 20, so 70 can't be placed by it. Entry 4 must be treated as free,
    // or the order would never be complete.
    twenty_one[4] = {70};
    std::vector<int> ascending21;
    for (int i = 0; i < 21; ++i) {
        ascending21.push_back(i);
    }
    // 64 ids, each after the next one: the reverse order.
    zun_nn_compiler_graph::dependency_table chain64(64);
    std::vector<int> descending64;
    for (int i = 0; i < 64; ++i) {
        // The last id has no next one and stays free. It is placed first, which frees 62, and so
        // on down to 0.
        if (i < 63) {
            chain64[static_cast<size_t>(i)] = {i + 1};
        }
        descending64.push_back(63 - i);
    }
    // After each placed id the scan goes back to 0. With {{2}, {}, {}}, 0 waits, 1 is placed, 0
    // still waits, 2 is placed, then 0: the order is 1, 2, 0. An excluded id hands its own
    // dependencies to those waiting for it, but one level deep: with {{1}, {2}, {3}, {}} and 1 and
    // 2 excluded, 0 inherits 2, which is excluded too and is not followed to 3, so 0 goes first.
    return {
        {"dependency first", {{}, {0}, {}}, {}, 0, {0, 1, 2}, {}},
        {"reversed pair", {{1}, {}}, {}, 0, {1, 0}, {}},
        {"no dependencies gives ascending order", {{}, {}, {}, {}}, {}, 0, {0, 1, 2, 3}, {}},
        {"scan restarts from the lowest id", {{1}, {}, {}}, {}, 0, {1, 0, 2}, {}},
        {"lowest ready id wins", {{2}, {}, {}}, {}, 0, {1, 2, 0}, {}},
        {"two-member cycle", {{1}, {0}, {}}, {}, 5, {2}, {HEADER, "1", "0", HEADER}},
        {"three-member cycle", {{2}, {0}, {1}}, {}, 5, {}, {HEADER, "1", "2", "0", HEADER}},
        {"two cycles", {{1}, {0}, {3}, {2}}, {}, 5, {}, {HEADER, "1", "0", HEADER, HEADER, "3", "2", HEADER}},
        {"self dependency is not reported", {{0}}, {}, 5, {}, {}},
        {"exclusion passes dependencies on", {{}, {0}, {1}}, {1}, 0, {0, 2}, {}},
        {"exclusion passes on one level only", {{1}, {2}, {3}, {}}, {1, 2}, 0, {0, 3}, {}},
        {"excluded id never appears", {{}, {}, {}}, {0, 2}, 0, {1}, {}},
        {"dependency past the table is ignored", twenty_one, {}, 0, ascending21, {}},
        {"negative dependency is ignored", {{-1}, {}}, {}, 0, {0, 1}, {}},
        {"excluded ids past the table are ignored", {{}, {0}}, {7, -3}, 0, {0, 1}, {}},
        {"64 entries fit", chain64, {}, 0, descending64, {}},
        {"65 entries do not",
         zun_nn_compiler_graph::dependency_table(65),
         {},
         2,
         {},
         {"More tranformations than the bitset size, please update MAX_TRANSFORM_COUNT"}},
        {"empty table", {}, {}, 0, {}, {}},
    };
}

TEST(TransformOrderingTest, Table) {
    for (const ordering_case& c : ordering_cases()) {
        std::vector<int> order = {99};  // replaced, not appended to
        zun_test_log_capture capture(zun_nn_logging::LEVEL_ERROR);
        const int status = zun_nn_compiler_graph::get_transform_passes(order, c.table, c.excluded);
        const std::string log = capture.take();
        EXPECT_EQ(status, c.status) << c.what;
        // A table over the size limit is refused, and the contents of `order` are then left out of
        // the comparison.
        if (c.status != ZUN_NN_ERR_UNSUPPORTED) {
            EXPECT_EQ(order, c.order) << c.what;
        }
        lines errors;
        for (const std::string& line : zun_test_lines_with(log, "ERROR: ")) {
            // The prefix "ERROR: " is 7 characters long.
            errors.push_back(line.substr(7));
        }
        EXPECT_EQ(errors, c.errors) << c.what;
    }
}

TEST(TransformOrderingTest, DependencyOrderedInitAddsInOrderAndStopsAtAFailure) {
    zun_nn_compiler_ixo compiler;
    // 0 waits for 1 and 2 waits for 0, so the order is 1, 0, 2, 3. Id 2 fails and 3 is not tried,
    // unlike the fixed sequence, which goes on after a bad id.
    ordered_stage stage(compiler, {{1}, {}, {0}, {}}, {});
    stage.failing_id = 2;
    EXPECT_EQ(stage.init(), ZUN_NN_ERR_FAILED);
    EXPECT_EQ(stage.added, (std::vector<int>{1, 0, 2}));
}

TEST(TransformOrderingTest, DependencyOrderedInitAddsNothingOnACycle) {
    zun_nn_compiler_ixo compiler;
    // Id 0 is free and could be placed, yet it is not added either: the whole order must be found
    // before the first addition.
    ordered_stage stage(compiler, {{}, {2}, {1}}, {});
    zun_test_log_capture capture(zun_nn_logging::LEVEL_USER);
    EXPECT_EQ(stage.init(), ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(stage.added.empty());
}

TEST(TransformOrderingTest, StageNameDefaultsToGraphTransformation) {
    zun_nn_compiler_ixo compiler;
    // This stage leaves mName alone, so the name comes from the base class.
    ordered_stage stage(compiler, {}, {});
    EXPECT_EQ(stage.name(), "graph_transformation");
    EXPECT_EQ(stage.init(), ZUN_NN_SUCCESS);
    EXPECT_TRUE(stage.added.empty());
}

}  // namespace
