/*
 * Checks the line zun_nn_profiling prints when it is destroyed, using a clock that moves only when
 * a test changes g_now. The fixture installs that clock and logging level 3 before each test and
 * restores the level afterwards. Each timer lives in an inner block, so its output exists before
 * the captured text is read.
 */
#include <gtest/gtest.h>

#include <string>

#include "ir/zun_nn_clock.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_profiling.h"

namespace {

int64_t g_now = 0;
int64_t fake_clock() { return g_now; }

class ProfilingTest : public ::testing::Test {
protected:
    void SetUp() override {
        zun_nn_clock::set_source(fake_clock);
        saved_level_ = zun_nn_logging::level();
        zun_nn_logging::set_level(3);
        g_now = 1000000000LL;
    }
    void TearDown() override {
        zun_nn_clock::set_source(nullptr);
        zun_nn_logging::set_level(saved_level_);
    }
    unsigned saved_level_ = 1;
};

TEST_F(ProfilingTest, LogsTruncatedMillisecondsWithLabel) {
    ::testing::internal::CaptureStdout();
    {
        zun_nn_profiling timer(std::string("stage_a"));
        g_now += 1900000;  // 1.9 ms
        EXPECT_EQ(timer.get_duration_ms(), 1);
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "INFO: Time Take: 1ms (stage_a)\n\n");
}

TEST_F(ProfilingTest, UnlabelledTimerPrintsEmptyLabel) {
    ::testing::internal::CaptureStdout();
    {
        zun_nn_profiling timer;
        g_now += 25000000;
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "INFO: Time Take: 25ms ()\n\n");
}

TEST_F(ProfilingTest, LiteralLabelIsKept) {
    ::testing::internal::CaptureStdout();
    {
        // With only bool and std::string overloads, a literal would pick bool, because pointer to
        // bool is a standard conversion and outranks a user-defined one. The label would then be
        // lost.
        zun_nn_profiling timer("====== Total compile time ======");
        g_now += 3000000;
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "INFO: Time Take: 3ms (====== Total compile time ======)\n\n");
}

TEST_F(ProfilingTest, DisabledTimerLogsNothing) {
    ::testing::internal::CaptureStdout();
    {
        zun_nn_profiling timer(false);
        g_now += 5000000;
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

}  // namespace
