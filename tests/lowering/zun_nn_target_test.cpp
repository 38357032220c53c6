/*
 * Tests how process() wraps a target's own do_process(): the status moves from created through
 * processing to done or failed, the result code comes back unchanged, and an observer, if set,
 * hears the final status. A scripted target supplies the result and a recording observer keeps the
 * notifications.
 */
#include "lowering/zun_nn_target.h"

#include <gtest/gtest.h>

#include <sstream>
#include <utility>
#include <vector>

#include "ir/zun_nn_node.h"
#include "ir/zun_nn_status.h"
#include "lowering/zun_nn_target_observer.h"
#include "tests/common/zun_test_graphs.h"
#include "tests/compiler/zun_test_compiler_fakes.h"

namespace {

// A target whose processing answers what the test says and remembers the
// status it saw while running.
class scripted_target : public zun_nn_target {
public:
    scripted_target(zun_nn_node& node, zun_nn_compiler_internal& compiler, int result)
        : zun_nn_target(node, compiler), mResult(result) {}

    bool can_generate_code() const override { return false; }
    int generate_code(std::ostream& /*stream*/) override { return ZUN_NN_SUCCESS; }

    // Stays 99 until do_process() overwrites it, so a process() that skipped the call would not
    // pass for one that ran.
    uint32_t status_while_running = 99;
    int runs = 0;

protected:
    int do_process() override {
        ++runs;
        // Read here because process() has moved the status on by the time it returns.
        status_while_running = status();
        return mResult;
    }

private:
    int mResult;
};

class recording_observer : public zun_nn_target_observer {
public:
    // Keeps a bare pointer, so entries are meaningful only while the target is alive.
    void notify(zun_nn_target& target, uint32_t status) override { calls.emplace_back(&target, status); }
    std::vector<std::pair<zun_nn_target*, uint32_t>> calls;
};

// GoogleTest builds a new fixture for each test, so the observer starts with no calls.
class TargetProcess : public ::testing::Test {
protected:
    zun_test_graph graph = zun_test_chain();
    zun_test_compiler compiler;
    recording_observer observer;
};

TEST_F(TargetProcess, NewTargetNamesItsNodeAndWaits) {
    ASSERT_TRUE(graph);
    zun_nn_node& a = *graph["a"];
    scripted_target target(a, compiler, ZUN_NN_SUCCESS);
    a.name() = "renamed";
    EXPECT_EQ(target.name(), "a");  // copied when the target was made
    EXPECT_EQ(&target.get_node(), &a);
    EXPECT_EQ(target.status(), zun_nn_target::STATUS_CREATED);
    EXPECT_EQ(target.runs, 0);
}

TEST_F(TargetProcess, SuccessEndsDoneAndTellsTheObserverOnce) {
    ASSERT_TRUE(graph);
    scripted_target target(*graph["a"], compiler, ZUN_NN_SUCCESS);
    target.set_observer(&observer);
    EXPECT_EQ(target.process(), ZUN_NN_SUCCESS);
    EXPECT_EQ(target.status_while_running, zun_nn_target::STATUS_PROCESSING);
    EXPECT_EQ(target.status(), zun_nn_target::STATUS_DONE);
    // Fatal, because the next lines index calls[0], which would be undefined on an empty vector.
    ASSERT_EQ(observer.calls.size(), 1u);
    EXPECT_EQ(observer.calls[0].first, &target);
    EXPECT_EQ(observer.calls[0].second, zun_nn_target::STATUS_DONE);
}

TEST_F(TargetProcess, FailureKeepsItsCodeAndEndsFailed) {
    ASSERT_TRUE(graph);
    // With 7 scripted, do_process() returns 7, process() must return 7 too, and the status ends as
    // STATUS_FAILED.
    scripted_target target(*graph["a"], compiler, 7);
    target.set_observer(&observer);
    EXPECT_EQ(target.process(), 7);
    EXPECT_EQ(target.status(), zun_nn_target::STATUS_FAILED);
    ASSERT_EQ(observer.calls.size(), 1u);
    EXPECT_EQ(observer.calls[0].second, zun_nn_target::STATUS_FAILED);
}

TEST_F(TargetProcess, RunsWithoutObserverAndAfterItIsRemoved) {
    ASSERT_TRUE(graph);
    scripted_target target(*graph["b"], compiler, ZUN_NN_ERR_INVALID);
    EXPECT_EQ(target.process(), ZUN_NN_ERR_INVALID);
    target.set_observer(&observer);
    target.set_observer(nullptr);
    // A failed target can be processed again: this second call reaches do_process() once more,
    // which makes runs 2.
    EXPECT_EQ(target.process(), ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(observer.calls.empty());
    EXPECT_EQ(target.runs, 2);
}

}  // namespace
