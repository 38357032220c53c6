// The refusal line with the long names host converters write: the other
// names in it are shortened in the middle so that the line fits the logger's
// 255 characters where it can (its 256-byte buffer ends with the terminating
// zero); the node's own name and the rule's words are never cut, and a line
// longer still goes to the logger as a ready string, written whole.

#include <gtest/gtest.h>

#include <string>

#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_refusal.h"
#include "tests/common/zun_test_helper_nodes.h"

namespace {

std::string run(char c, size_t n) { return std::string(n, c); }

// The text `n` times over.
std::string times(const std::string& text, size_t n) {
    std::string whole;
    for (size_t i = 0; i < n; ++i) {
        whole += text;
    }
    return whole;
}

// head characters of one letter, "...", tail characters of another.
std::string cut(char head_letter, size_t head, char tail_letter, size_t tail) {
    return run(head_letter, head) + "..." + run(tail_letter, tail);
}

TEST(RefusalShorten, CutsInTheMiddleKeepingTheLongerHalfFirst) {
    // 10 characters to 7: 4 kept, 2 before the ellipsis and 2 after.
    EXPECT_EQ(zun_nn_refusal::shorten("abcdefghij", 7), "ab...ij");
    // 10 to 8: 5 kept, 3 before and 2 after.
    EXPECT_EQ(zun_nn_refusal::shorten("abcdefghij", 8), "abc...ij");
    EXPECT_EQ(zun_nn_refusal::shorten("abcdefghij", 10), "abcdefghij");
    EXPECT_EQ(zun_nn_refusal::shorten("abc", 7), "abc");
    // Nothing of the name would be left beside the ellipsis.
    EXPECT_EQ(zun_nn_refusal::shorten("abcdefghij", 3), "abcdefghij");
}

struct line_case {
    const char* name;
    std::string node;
    zun_nn_op_type op;
    std::string rule;
    std::string expected;
};

void PrintTo(const line_case& c, std::ostream* os) { *os << c.name; }

class RefusalLine : public ::testing::TestWithParam<line_case> {};

TEST_P(RefusalLine, KeepsTheRuleWithinTheBuffer) {
    const line_case& c = GetParam();
    const std::string line = zun_nn_refusal::line(c.node, c.op, c.rule);
    EXPECT_EQ(line, c.expected);
}

const std::string kShapes = " has shape [1, 8, 8, 4]; the op gives [1, 4, 4, 4]";

INSTANTIATE_TEST_SUITE_P(
    Names, RefusalLine,
    ::testing::Values(
        line_case{"short_line_unchanged", "conv_1", CONV2D, "stride 0 given",
                  "node conv_1 (CONV2D) refused: stride 0 given"},
        // "node " 5 + 230 + " (CONV2D) refused: " 19 + "r" 1 = 255: fits.
        line_case{"exactly_255_unchanged", run('n', 230), CONV2D, "r",
                  "node " + run('n', 230) + " (CONV2D) refused: r"},
        // One more: the node's name is never cut, the line is 256 long.
        line_case{"256_keeps_the_node_name", run('n', 115) + run('m', 116), CONV2D, "r",
                  "node " + run('n', 115) + run('m', 116) + " (CONV2D) refused: r"},
        // Node and tensor names of 200: the rest with the node's name is 5 +
        // 200 + 19 + "output " 7 + the shapes 50 = 281, past 255, so the
        // tensor's name gets its shortest, 16: 7 + "..." + 6.
        line_case{"node_and_tensor_of_200", run('a', 100) + run('b', 100), CONV2D,
                  "output " + run('c', 100) + run('d', 100) + kShapes,
                  "node " + run('a', 100) + run('b', 100) + " (CONV2D) refused: output " + cut('c', 7, 'd', 6) +
                      kShapes},
        // A 300-character node name and a rule of 38: nothing to shorten.
        line_case{"long_node_short_rule", run('a', 150) + run('b', 150), CONV2D,
                  "stride 0 given; a stride is at least 1",
                  "node " + run('a', 150) + run('b', 150) + " (CONV2D) refused: stride 0 given; a stride is at least 1"},
        // Names of 40 and 200 beside 63 other characters (a node name of
        // 20): 192 to share; the 40 fits a half (96) and stays whole, the
        // other gets 152: 75 + "..." + 74.
        line_case{"a_name_shorter_than_its_share_stays_whole", run('n', 20), CONCAT,
                  "tensor " + run('t', 40) + " and " + run('c', 100) + run('d', 100) + " differ",
                  "node " + run('n', 20) + " (CONCAT) refused: tensor " + run('t', 40) + " and " +
                      cut('c', 75, 'd', 74) + " differ"},
        // The node's name stays whole where the line holds it beside the
        // others at 16: 5 + 150 + 19 + "tensor " 7 + " differs" 8 = 189
        // leaves the tensor's name 66, 32 + "..." + 31 (sharing alike
        // would cut both to 108).
        line_case{"node_name_kept_whole_beside_a_long_name", run('a', 75) + run('b', 75), CONV2D,
                  "tensor " + run('c', 100) + run('d', 100) + " differs",
                  "node " + run('a', 75) + run('b', 75) + " (CONV2D) refused: tensor " + cut('c', 32, 'd', 31) +
                      " differs"},
        // A name of 19 among eleven names of 60: 5 + 19 + 19 + "reads " 6 +
        // 10 blanks + " apart" 6 = 65, and 65 + 11 x 16 = 241 fits, so the
        // eleven share 190, 17 each: 7 + "..." + 7 (sharing alike, 209 / 12,
        // would cut the node's name to 17 too).
        line_case{"node_name_kept_whole_among_many_names", "depthwise_conv_2d_1", CONV2D,
                  [] {
                      std::string rule = "reads";
                      for (char c = 'a'; c < 'a' + 11; ++c) {
                          rule += " " + zun_nn_refusal::named(run(c, 30) + run('z', 30));
                      }
                      return rule + " apart";
                  }(),
                  [] {
                      std::string line = "node depthwise_conv_2d_1 (CONV2D) refused: reads";
                      for (char c = 'a'; c < 'a' + 11; ++c) {
                          line += " " + cut(c, 7, 'z', 7);
                      }
                      return line + " apart";
                  }()},
        // A word of 24 is a word of the rule, never cut, and the node's
        // name of 250 stays whole beside it.
        line_case{"word_of_24_kept", run('a', 125) + run('b', 125), CONV2D, run('w', 24) + " given",
                  "node " + run('a', 125) + run('b', 125) + " (CONV2D) refused: " + run('w', 24) + " given"},
        // Names of short words that the rule marks as names are cut whole:
        // 5 + 10 + 19 + "tensor " 7 + " read as " 9 + " fails" 6 = 56 beside
        // two names of 200 leaves 199, 99 each: 48 + "..." + 48, 24 x "a ".
        line_case{"names_of_words_cut_whole", run('n', 10), CONV2D,
                  "tensor " + zun_nn_refusal::named(times("a ", 100)) + " read as " +
                      zun_nn_refusal::named(times("b ", 100)) + " fails",
                  "node " + run('n', 10) + " (CONV2D) refused: tensor " + times("a ", 24) + "..." + times("a ", 24) +
                      " read as " + times("b ", 24) + "..." + times("b ", 24) + " fails"},
        // A marked name that fits stays whole, its control bytes escaped.
        line_case{"named_fits_whole", "relu", RELU, "input " + zun_nn_refusal::named("in put\n") + " is not read",
                  "node relu (RELU) refused: input in put\\n is not read"},
        // No name to cut: the line is left as it is, 325 long.
        line_case{"only_short_words_left_whole", "n", CONV2D, [] {
                      std::string words;
                      for (int i = 0; i < 60; ++i) words += "word ";
                      return words;
                  }(),
                  [] {
                      std::string words;
                      for (int i = 0; i < 60; ++i) words += "word ";
                      return "node n (CONV2D) refused: " + words;
                  }()}),
    [](const ::testing::TestParamInfo<line_case>& info) { return std::string(info.param.name); });

// What reaches the output is the whole shortened line, its rule last, 297
// characters long (node_and_tensor_of_200 above).
TEST(RefusalLog, WritesTheShortenedLineWhole) {
    const std::string node = run('a', 100) + run('b', 100);
    const std::string rule = "output " + run('c', 100) + run('d', 100) + kShapes;
    const std::string log =
        zun_test::log_at(zun_nn_logging::LEVEL_ERROR, [&] { zun_nn_refusal::log(node, CONV2D, rule); });
    EXPECT_EQ(log, "ERROR: node " + node + " (CONV2D) refused: output " + cut('c', 7, 'd', 6) + kShapes + "\n");
}

// A node name of 20 characters beside a rule of 211, no name in it: the
// line is 265 characters, written whole; the node's name was cut to 16 and
// the advice's last words lost to the logger's 255.
TEST(RefusalLog, KeepsATwentyCharacterNameAndTheAdviceWhole) {
    const std::string rule =
        "output channel 88's multiplier, 5.31117e-06 of the largest, is held as 6 / 2^20 (one shift for all "
        "channels): its values move up to 1.76693 output steps; give it a weight (or batch-norm) scale nearer the "
        "largest";
    ASSERT_EQ(rule.size(), 211u);
    const std::string log = zun_test::log_at(zun_nn_logging::LEVEL_ERROR, [&] {
        zun_nn_refusal::log("depthwise_conv_2d_21", std::string("DEPTHWISE_CONV2D"), rule);
    });
    EXPECT_EQ(log, "ERROR: node depthwise_conv_2d_21 (DEPTHWISE_CONV2D) refused: " + rule + "\n");
}

// Names in UTF-8 are cut between characters: the head ends before the
// character the byte count would split, the tail starts after it.
struct utf8_case {
    const char* name;
    std::string text;
    size_t length;
    std::string expected;
};

void PrintTo(const utf8_case& c, std::ostream* os) { *os << c.name; }

class RefusalShortenUtf8 : public ::testing::TestWithParam<utf8_case> {};

TEST_P(RefusalShortenUtf8, CutsBetweenCharacters) {
    const utf8_case& c = GetParam();
    EXPECT_EQ(zun_nn_refusal::shorten(c.text, c.length), c.expected);
}

const std::string kE = "\xc3\xa9";               // U+00E9, 2 bytes
const std::string kSun = "\xe6\x97\xa5";         // U+65E5, 3 bytes
const std::string kSmile = "\xf0\x9f\x98\x80";   // U+1F600, 4 bytes

INSTANTIATE_TEST_SUITE_P(
    Characters, RefusalShortenUtf8,
    ::testing::Values(
        // "ab" + 10 x 2 bytes + "c" = 23 bytes to 8: 5 kept, head 3 bytes ends
        // inside the 1st character (bytes 2-3) -> "ab"; tail 2 bytes from
        // byte 21, inside the last character (bytes 20-21) -> "c".
        utf8_case{"two_bytes", "ab" + times(kE, 10) + "c", 8, "ab...c"},
        // 10 x 3 bytes = 30 bytes to 11: 8 kept, head 4 bytes ends inside the
        // 2nd character -> 3 bytes; tail 4 bytes from byte 26, inside the
        // 9th character (bytes 24-26) -> from byte 27, the last character.
        utf8_case{"three_bytes", times(kSun, 10), 11, kSun + "..." + kSun},
        // "ab" + 5 x 4 bytes + "cd" = 24 bytes to 16: 13 kept, head 7 bytes
        // ends 1 byte into the 2nd character (bytes 6-9) -> 6 bytes, "ab" + 1
        // character; tail 6 bytes from byte 18 = the 5th character and "cd".
        // 14: 11 kept, head 6 = "ab" + 1 character; tail 5 bytes from byte
        // 19, inside the 5th character (bytes 18-21) -> "cd".
        utf8_case{"four_bytes", "ab" + times(kSmile, 5) + "cd", 16, "ab" + kSmile + "..." + kSmile + "cd"},
        utf8_case{"four_bytes_tail", "ab" + times(kSmile, 5) + "cd", 14, "ab" + kSmile + "...cd"},
        // Cuts that fall on boundaries keep the byte counts: 12 x 2 bytes to
        // 11: 8 kept, head 4 bytes, tail 4 bytes, 2 characters each.
        utf8_case{"on_boundaries", times(kE, 12), 11, times(kE, 2) + "..." + times(kE, 2)},
        // An escaped name is cut outside its escapes: 10 x "\x08" = 40 to 13:
        // 10 kept, head 5 ends inside the 2nd escape -> 4; tail 5 from byte
        // 35, inside the last escape (bytes 36-39 start at 36) -> 4.
        utf8_case{"escapes", times("\\x08", 10), 13, "\\x08...\\x08"}),
    [](const ::testing::TestParamInfo<utf8_case>& info) { return std::string(info.param.name); });

// A long name of 3-byte characters in a refusal's rule is cut to whole
// characters, and the line still fits the logger's 255 bytes.
TEST(RefusalLine, CutsLongUtf8NamesBetweenCharacters) {
    const std::string head = "node conv (CONV2D) refused: tensor ";
    const std::string line =
        zun_nn_refusal::line("conv", CONV2D, "tensor " + zun_nn_refusal::named(times(kSun, 120)) + " differs");
    ASSERT_LE(line.size(), 255u);
    const size_t ellipsis = line.find("...");
    ASSERT_NE(ellipsis, std::string::npos) << line;
    // The head holds whole characters, and so does the tail up to " differs".
    EXPECT_EQ((ellipsis - head.size()) % 3, 0u) << line;
    const size_t end = line.find(" differs");
    ASSERT_NE(end, std::string::npos) << line;
    EXPECT_EQ((end - ellipsis - 3) % 3, 0u) << line;
    EXPECT_EQ(line.compare(head.size(), 3, kSun), 0) << line;
    EXPECT_EQ(line.compare(end - 3, 3, kSun), 0) << line;
}

// A host name cannot add a line of its own: its control bytes are escaped
// in the node's place and in the rule, the line's words are kept.
TEST(RefusalLine, EscapesControlBytesOfNames) {
    EXPECT_EQ(zun_nn_refusal::line("relu\nFORGED: node x (CONV2D) refused: fake", RELU,
                                   "input in\r\x1b[2J is not read"),
              "node relu\\nFORGED: node x (CONV2D) refused: fake (RELU) refused: input in\\r\\x1b[2J is not read");
    const std::string log = zun_test::log_at(zun_nn_logging::LEVEL_ERROR,
                                             [] { zun_nn_refusal::log("a\nb", RELU, "rule"); });
    EXPECT_EQ(log, "ERROR: node a\\nb (RELU) refused: rule\n");
}

// The shortening measures the escaped name: 200 newlines print as 400
// characters, and the line still keeps its rule within 255.
TEST(RefusalLine, ShortensTheEscapedName) {
    const std::string line = zun_nn_refusal::line(
        "relu", RELU, "input " + zun_nn_refusal::named(std::string(200, '\n')) + " is not read");
    EXPECT_LE(line.size(), 255u);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_EQ(line.find("node relu (RELU) refused: input \\n"), 0u) << line;
    EXPECT_NE(line.find("\\n is not read"), std::string::npos) << line;
}

}  // namespace
