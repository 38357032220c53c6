#ifndef ZUN_TEST_COMPILER_FAKES_H
#define ZUN_TEST_COMPILER_FAKES_H

// Test-only stages, transforms and helpers that drive the compiler's loop and
// the graph-transform stage without any real stage of the library.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "compiler/zun_nn_compiler_graph.h"
#include "compiler/zun_nn_compiler_ixo.h"
#include "compiler_interface/zun_nn_compiler_stage.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_scoped_dir.h"
#include "transforms/generic/zun_nn_graph_transform_base.h"

// Logs everything (user, error, warning, info) into a string while alive.
class zun_test_log_capture {
public:
    explicit zun_test_log_capture(unsigned level = zun_nn_logging::LEVEL_INFO) : mSavedLevel(zun_nn_logging::level()) {
        zun_nn_logging::set_level(level);
        ::testing::internal::CaptureStdout();
    }
    ~zun_test_log_capture() {
        if (!mTaken) {
            ::testing::internal::GetCapturedStdout();
        }
        zun_nn_logging::set_level(mSavedLevel);
    }
    std::string take() {
        mTaken = true;
        return ::testing::internal::GetCapturedStdout();
    }

private:
    unsigned mSavedLevel;
    bool mTaken = false;
};

// The lines of a captured log that contain `needle`, in order.
inline std::vector<std::string> zun_test_lines_with(const std::string& log, const std::string& needle) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < log.size()) {
        size_t end = log.find('\n', start);
        if (end == std::string::npos) {
            end = log.size();
        }
        std::string line = log.substr(start, end - start);
        if (line.find(needle) != std::string::npos) {
            lines.push_back(line);
        }
        start = end + 1;
    }
    return lines;
}

// A stage that records what the compiler asks of it in a shared event list
// ("<name>.init", "<name>.cleanup", "<name>.compile") and answers with the
// statuses it was given.
class zun_test_fake_stage : public zun_nn_compiler_stage {
public:
    zun_test_fake_stage(zun_nn_compiler_internal& compiler, const std::string& name,
                        std::vector<std::string>& events, int compile_status = ZUN_NN_SUCCESS,
                        int init_status = ZUN_NN_SUCCESS, int cleanup_status = ZUN_NN_SUCCESS)
        : zun_nn_compiler_stage(compiler, name),
          mEvents(events),
          mCompileStatus(compile_status),
          mInitStatus(init_status),
          mCleanupStatus(cleanup_status) {}

    int init() override {
        mEvents.push_back(name() + ".init");
        return mInitStatus;
    }
    int cleanup() override {
        mEvents.push_back(name() + ".cleanup");
        return mCleanupStatus;
    }
    int compile(zun_nn_graph_base& /*graph*/) override {
        mEvents.push_back(name() + ".compile");
        return mCompileStatus;
    }

    // What the next compile returns.
    void set_compile_status(int status) { mCompileStatus = status; }

    // Exposes the compiler interface the stage was given.
    zun_nn_compiler_internal& stage_compiler() const { return compiler(); }

private:
    std::vector<std::string>& mEvents;
    int mCompileStatus;
    int mInitStatus;
    int mCleanupStatus;
};

// A compiler whose pipeline is whatever the test's builder appends.
class zun_test_compiler : public zun_nn_compiler_ixo {
public:
    using builder = std::function<int(zun_test_compiler&)>;

    explicit zun_test_compiler(builder build = nullptr) : mBuild(std::move(build)) {}

    int builds() const { return mBuilds; }

protected:
    int collect_stages() override {
        ++mBuilds;
        return mBuild ? mBuild(*this) : ZUN_NN_SUCCESS;
    }

private:
    builder mBuild;
    int mBuilds = 0;
};

// A transform that reports what it was told to and counts its calls.
class zun_test_fake_transform : public zun_nn_graph_transform_base {
public:
    struct script {
        bool changes = false;
        int status = ZUN_NN_SUCCESS;
        bool enabled = true;
        // Names the graph's first op node as the node in hand (the matcher's
        // focus) before returning.
        bool focuses = false;
    };

    zun_test_fake_transform(zun_nn_factory& factory, const std::string& name, const std::string& info,
                            script behaviour, std::vector<std::string>* events = nullptr)
        : zun_nn_graph_transform_base(factory, name), mScript(behaviour), mEvents(events) {
        mInfo = info;
        mEnabled = behaviour.enabled;
    }

    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override {
        ++mCalls;
        zun_nn_node_list ops;
        if (mScript.focuses && graph.get_op_nodes(ops, ZUN_NN_ANY_OP) == ZUN_NN_SUCCESS && !ops.empty()) {
            matcher.focus(*ops.front());
        }
        mSawChangedFalse = mSawChangedFalse && !changed;
        if (mEvents != nullptr) {
            mEvents->push_back(name());
        }
        changed = mScript.changes;
        return mScript.status;
    }

    int calls() const { return mCalls; }
    bool saw_changed_false() const { return mSawChangedFalse; }
    zun_nn_compiler_internal* stored_compiler() const { return compiler(); }

private:
    script mScript;
    std::vector<std::string>* mEvents;
    int mCalls = 0;
    bool mSawChangedFalse = true;
};

#endif
