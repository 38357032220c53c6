#include <gtest/gtest.h>

#include <string>

#include "ir/zun_nn_logging.h"

namespace {

class LoggingTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_level_ = zun_nn_logging::level();
        saved_color_ = zun_nn_logging::color_logging_enabled();
        zun_nn_logging::set_level(1);
        zun_nn_logging::set_color_logging(false);
    }
    void TearDown() override {
        zun_nn_logging::set_level(saved_level_);
        zun_nn_logging::set_color_logging(saved_color_);
    }
    template <typename F>
    std::string capture(F f) {
        ::testing::internal::CaptureStdout();
        f();
        return ::testing::internal::GetCapturedStdout();
    }

    unsigned saved_level_ = 1;
    bool saved_color_ = false;
};

TEST_F(LoggingTest, DefaultLevelPrintsErrorsAndUserOnly) {
    EXPECT_EQ(capture([] { zun_nn_logging::error("bad %d", 3); }), "ERROR: bad 3\n");
    EXPECT_EQ(capture([] { zun_nn_logging::warn("w"); }), "");
    EXPECT_EQ(capture([] { zun_nn_logging::info("i"); }), "");
    EXPECT_EQ(capture([] { zun_nn_logging::user("u %s", "x"); }), "u x\n");
}

TEST_F(LoggingTest, PrefixesPerLevel) {
    zun_nn_logging::set_level(3);
    EXPECT_EQ(capture([] { zun_nn_logging::warn(std::string("w")); }), "WARNING: w\n");
    EXPECT_EQ(capture([] { zun_nn_logging::info("%s done", std::string("stage")); }),
              "INFO: stage done\n");
}

TEST_F(LoggingTest, LevelsAboveThreeHaveNoPrefix) {
    EXPECT_EQ(capture([] { zun_nn_logging::print(7, "seven"); }), "");
    zun_nn_logging::set_level(7);
    EXPECT_EQ(capture([] { zun_nn_logging::print(7, "seven"); }), "seven\n");
}

TEST_F(LoggingTest, FormattedTextIsCutAt255StringsAreNot) {
    std::string long_text(300, 'a');
    EXPECT_EQ(capture([&] { zun_nn_logging::user("%s", long_text.c_str()); }),
              std::string(255, 'a') + "\n");
    EXPECT_EQ(capture([&] { zun_nn_logging::user("%s", long_text); }),
              std::string(255, 'a') + "\n");
    EXPECT_EQ(capture([&] { zun_nn_logging::user(long_text); }), long_text + "\n");
}

TEST_F(LoggingTest, HostTextIsNeverAFormat) {
    std::string host = "%s%n%x";
    EXPECT_EQ(capture([&] { zun_nn_logging::error(host); }), "ERROR: %s%n%x\n");
}

TEST_F(LoggingTest, ColourWrapsPrefixAndEndsMessage) {
    zun_nn_logging::set_color_logging(true);
    EXPECT_EQ(capture([] { zun_nn_logging::error("e"); }),
              "\033[1;31mERROR: \033[0me\033[0m\n");
    EXPECT_EQ(capture([] { zun_nn_logging::user("u"); }), "u\033[0m\n");
    zun_nn_logging::set_level(3);
    EXPECT_EQ(capture([] { zun_nn_logging::warn("w"); }),
              "\033[1;33mWARNING: \033[0mw\033[0m\n");
    EXPECT_EQ(capture([] { zun_nn_logging::info("i"); }),
              "\033[1;34mINFO: \033[0mi\033[0m\n");
}

}  // namespace
