#include <gtest/gtest.h>

#include <string>

#include "ir/zun_nn_log_text.h"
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

// Every control byte a host name can carry, and how a line shows it.
struct escape_case {
    char byte;
    const char* shown;
};

void PrintTo(const escape_case& c, std::ostream* os) { *os << "byte " << static_cast<int>(c.byte); }

class LoggingEscape : public ::testing::TestWithParam<escape_case> {};

TEST_P(LoggingEscape, NamesShowControlBytesAsEscapes) {
    const escape_case& c = GetParam();
    const std::string name = std::string("a") + c.byte + "b";
    const std::string shown = std::string("a") + c.shown + "b";
    EXPECT_EQ(zun_nn_log_text::printable(name), shown);
    ::testing::internal::CaptureStdout();
    // In every formatted form, as a C string and as a std::string argument.
    zun_nn_logging::error("node %s!", name.c_str());
    zun_nn_logging::error("node %s!", name);
    const std::string out = ::testing::internal::GetCapturedStdout();
    if (c.byte == '\0') {
        // A C string ends at its NUL; only the std::string carries it.
        EXPECT_EQ(out, "ERROR: node a!\nERROR: node " + shown + "!\n");
    } else {
        EXPECT_EQ(out, "ERROR: node " + shown + "!\nERROR: node " + shown + "!\n");
    }
}

const escape_case kEscapes[] = {
    {'\x00', "\\x00"}, {'\x01', "\\x01"}, {'\x02', "\\x02"}, {'\x03', "\\x03"}, {'\x04', "\\x04"},
    {'\x05', "\\x05"}, {'\x06', "\\x06"}, {'\x07', "\\x07"}, {'\x08', "\\x08"}, {'\x09', "\\t"},
    {'\x0a', "\\n"},   {'\x0b', "\\x0b"}, {'\x0c', "\\x0c"}, {'\x0d', "\\r"},   {'\x0e', "\\x0e"},
    {'\x0f', "\\x0f"}, {'\x10', "\\x10"}, {'\x11', "\\x11"}, {'\x12', "\\x12"}, {'\x13', "\\x13"},
    {'\x14', "\\x14"}, {'\x15', "\\x15"}, {'\x16', "\\x16"}, {'\x17', "\\x17"}, {'\x18', "\\x18"},
    {'\x19', "\\x19"}, {'\x1a', "\\x1a"}, {'\x1b', "\\x1b"}, {'\x1c', "\\x1c"}, {'\x1d', "\\x1d"},
    {'\x1e', "\\x1e"}, {'\x1f', "\\x1f"}, {'\x7f', "\\x7f"},
};

INSTANTIATE_TEST_SUITE_P(ControlBytes, LoggingEscape, ::testing::ValuesIn(kEscapes));

TEST_F(LoggingTest, PrintableKeepsTextAndMultibyteCharacters) {
    // Space, tilde and the bytes of UTF-8 characters (0x80 and above) are text.
    const std::string text = " ~\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80\xff";
    EXPECT_EQ(zun_nn_log_text::printable(text), text);
    EXPECT_EQ(zun_nn_log_text::printable("\\n"), "\\n");  // a backslash the host wrote stays one
}

// The format's own line breaks and the colour codes are the library's: only
// what the arguments bring is escaped, wherever it sits among the format's
// other directives.
TEST_F(LoggingTest, FormatsKeepTheirOwnLineBreaks) {
    const std::string forged = "relu\nFORGED: node x (CONV2D) refused: fake";
    EXPECT_EQ(capture([&] { zun_nn_logging::error("%d nodes\n%s: %u%%\t%c|", 2, forged.c_str(), 7u, '\r'); }),
              "ERROR: 2 nodes\nrelu\\nFORGED: node x (CONV2D) refused: fake: 7%\t\\r|\n");
    EXPECT_EQ(capture([&] { zun_nn_logging::error("Time Take: %dms (%s)\n", 3, forged.c_str()); }),
              "ERROR: Time Take: 3ms (relu\\nFORGED: node x (CONV2D) refused: fake)\n\n");
    zun_nn_logging::set_color_logging(true);
    EXPECT_EQ(capture([] { zun_nn_logging::error("%s", "\033[2J"); }),
              "\033[1;31mERROR: \033[0m\\x1b[2J\033[0m\n");
}

// The escapes count towards the 255 characters a formatted message keeps,
// and a cut never splits one: 63 x 4 = 252, and the 64th would end at 256.
TEST_F(LoggingTest, EscapedTextIsCutAt255BeforeAnEscape) {
    const std::string name(200, '\x1b');  // 800 characters once escaped
    std::string expected;
    for (int i = 0; i < 63; ++i) {
        expected += "\\x1b";
    }
    EXPECT_EQ(capture([&] { zun_nn_logging::user("%s", name.c_str()); }), expected + "\n");
    // "\n" is two characters: 6 + 124 x 2 = 254, and the 125th would end at 256.
    std::string newlines;
    for (int i = 0; i < 124; ++i) {
        newlines += "\\n";
    }
    EXPECT_EQ(capture([&] { zun_nn_logging::user("node: %s", std::string(200, '\n')); }),
              "node: " + newlines + "\n");
}

// Multi-byte characters are kept whole: the cut falls before the character
// that byte 255 would split, in every formatted form.
struct utf8_cut_case {
    const char* character;
    const char* prefix;  // format text before the name
    size_t kept;         // characters of the name the line keeps
};

class LoggingUtf8Cut : public LoggingTest, public ::testing::WithParamInterface<utf8_cut_case> {};

TEST_P(LoggingUtf8Cut, CutsBetweenCharacters) {
    const utf8_cut_case& c = GetParam();
    std::string name;
    while (name.size() < 400) {
        name += c.character;
    }
    std::string expected = c.prefix;
    for (size_t i = 0; i < c.kept; ++i) {
        expected += c.character;
    }
    const std::string format = std::string(c.prefix) + "%s";
    EXPECT_EQ(capture([&] { zun_nn_logging::user(format.c_str(), name.c_str()); }), expected + "\n");
    EXPECT_EQ(capture([&] { zun_nn_logging::user(format.c_str(), name); }), expected + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Widths, LoggingUtf8Cut,
    ::testing::Values(
        // 255 = 127 x 2 + 1: the 128th character would end at 256.
        utf8_cut_case{"\xc3\xa9", "", 127},
        // 2 + 126 x 2 = 254, a byte short of a whole 127th.
        utf8_cut_case{"\xc3\xa9", "ab", 126},
        // 85 x 3 = 255 exactly.
        utf8_cut_case{"\xe6\x97\xa5", "", 85},
        // 1 + 84 x 3 = 253; the 85th would end at 256.
        utf8_cut_case{"\xe6\x97\xa5", "a", 84},
        // 63 x 4 = 252; 3 + 63 x 4 = 255.
        utf8_cut_case{"\xf0\x9f\x98\x80", "", 63},
        utf8_cut_case{"\xf0\x9f\x98\x80", "abc", 63}));

}  // namespace
