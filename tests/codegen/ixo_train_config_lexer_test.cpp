#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "codegen/ixo_train_config_parser.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"
#include "tests/codegen/ixo_train_config_test_util.h"
#include "tests/common/zun_test_helper_nodes.h"

namespace {

using parser = ixo_train_config_parser;
using ixo_train_test::by_name;

uint32_t bits_of(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    return bits;
}

// What is left of the stream after a read, blanks included.
std::string rest(std::istringstream& stream) {
    std::ostringstream out;
    out << stream.rdbuf();
    return out.str();
}

// ---- numbers ------------------------------------------------------------------

struct number_case {
    const char* name;
    const char* text;
    uint32_t bits;      // the expected f32
    const char* after;  // what the number leaves in the stream
    bool fails = false; // no whole finite number: the stream fails
};

void PrintTo(const number_case& c, std::ostream* os) { *os << c.name; }

const number_case kNumbers[] = {
    {"plain", "0.5,", 0x3F000000, ","},
    {"negative", "-2}", 0xC0000000, "}"},
    {"exponent", "1e-3 ,", 0x3A83126F, ","},
    {"capital_E_ends_the_number", "1E-3", 0x3F800000, "E-3"},
    {"plus_is_no_number", "+1", 0x00000000, "+1", true},
    {"blank_inside_joins_digits", "1 5]", 0x41700000, "]"},
    {"leading_blanks", " \t\n 10", 0x41200000, ""},
    {"empty_text_is_0", "}", 0x00000000, "}", true},
    {"end_of_text_is_0", "", 0x00000000, "", true},
    // Texts of number characters that are no whole float: the longest
    // valid prefix, else 0, and the stream fails.
    {"two_minus_signs", "--", 0x00000000, "", true},
    {"minus_inside", "1-2", 0x3F800000, "", true},
    {"lone_e", "e", 0x00000000, "", true},
    {"dangling_exponent", "2e", 0x40000000, "", true},
    {"two_points", "1.5.5", 0x3FC00000, "", true},
    {"nearest_f32_of_0_005", "0.005", 0x3BA3D70A, ""},
    // Past the f32 range the number is not finite and the stream fails; a
    // number too small for an f32 is 0.
    {"beyond_f32_is_infinite", "1e39", 0x7F800000, "", true},
    {"four_hundred_digits", "1000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
                            "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
                            "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
                            "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
                            "000000000000000000000000000000000000000000000000",
     0x7F800000, "", true},
    {"minus_1e999", "-1e999,", 0xFF800000, ",", true},
    {"below_f32_is_0", "1e-50", 0x00000000, ""},
};

class NumberReads : public ::testing::TestWithParam<number_case> {};

TEST_P(NumberReads, GiveTheF32AndLeaveTheRest) {
    const number_case& c = GetParam();
    std::istringstream stream(c.text);
    const float value = parser::parse_number(stream);
    EXPECT_EQ(bits_of(value), c.bits) << value;
    EXPECT_EQ(stream.fail(), c.fails);
    EXPECT_EQ(rest(stream), c.after);
}

INSTANTIATE_TEST_SUITE_P(Texts, NumberReads, ::testing::ValuesIn(kNumbers), by_name());

// ---- strings ------------------------------------------------------------------

struct string_case {
    const char* name;
    const char* text;
    const char* value;
    const char* after;
    bool fails = false;  // no quote to open or close it, or a control character
};

void PrintTo(const string_case& c, std::ostream* os) { *os << c.name; }

const string_case kStrings[] = {
    {"quoted", "\"abc\": 1", "abc", ": 1"},
    {"blanks_inside_are_dropped", "  \" o p t\tim \"x", "optim", "x"},
    {"no_escapes", "\"a\\\"b\"", "a\\", "b\""},
    {"other_opening_character", "xabc\"", "", "abc\"", true},
    {"empty", "\"\",", "", ","},
    {"unterminated_runs_to_the_end", "\"abc", "abc", "", true},
    {"end_of_text", "   ", "", "", true},
    {"brace_is_no_opening", "}, \"k\"", "", ", \"k\"", true},
    {"control_character", "\"a\x01" "b\"", "a", "b\"", true},
};

class StringReads : public ::testing::TestWithParam<string_case> {};

TEST_P(StringReads, GiveTheTextUpToTheQuote) {
    const string_case& c = GetParam();
    std::istringstream stream(c.text);
    EXPECT_EQ(parser::parse_string(stream), c.value);
    EXPECT_EQ(stream.fail(), c.fails);
    EXPECT_EQ(rest(stream), c.after);
}

INSTANTIATE_TEST_SUITE_P(Texts, StringReads, ::testing::ValuesIn(kStrings), by_name());

// ---- booleans -----------------------------------------------------------------

struct boolean_case {
    const char* name;
    const char* text;
    bool value;
    const char* after;
    bool complains;
};

void PrintTo(const boolean_case& c, std::ostream* os) { *os << c.name; }

const boolean_case kBooleans[] = {
    {"true_before_comma", "true, x", true, ", x", false},
    {"false_before_brace", "false}", false, "}", false},
    {"blanks_inside", " t r u e }", true, "}", false},
    {"to_the_end", "true", true, "", false},
    {"capitals_are_no_boolean", "True,", false, ",", true},
    {"number_is_no_boolean", "1}", false, "}", true},
    {"empty", ",", false, ",", true},
};

class BooleanReads : public ::testing::TestWithParam<boolean_case> {};

TEST_P(BooleanReads, GiveTheValueAndComplainThroughTheLogger) {
    const boolean_case& c = GetParam();
    std::istringstream stream(c.text);
    bool value = !c.value;
    // Level 0 of the logger: shown at every log level.
    const std::string printed =
        zun_test::log_at(zun_nn_logging::LEVEL_USER, [&] { value = parser::parse_boolean(stream); });
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(rest(stream), c.after);
    // A text that is no boolean also fails the stream.
    EXPECT_EQ(stream.fail(), c.complains);
    // The logger ends the line it was given with a newline of its own.
    EXPECT_EQ(printed, c.complains ? "Training config parsing failed while parse boolean\n\n" : "");
}

INSTANTIATE_TEST_SUITE_P(Texts, BooleanReads, ::testing::ValuesIn(kBooleans), by_name());

// ---- punctuation and fixed keys -------------------------------------------------

// A wrong character is consumed and fails the stream; a failed stream then
// reads as its end, so nothing after the fault is taken.
TEST(TrainConfigLexer, FixedCharIsConsumedEvenWhenWrong) {
    std::istringstream stream(" :x{");
    EXPECT_EQ(parser::parse_fixed_char(stream, ':'), ZUN_NN_SUCCESS);
    EXPECT_FALSE(stream.fail());
    EXPECT_EQ(parser::parse_fixed_char(stream, '{'), ZUN_NN_ERR_INVALID);  // takes the x
    EXPECT_TRUE(stream.fail());
    EXPECT_EQ(parser::parse_fixed_char(stream, '{'), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(rest(stream), "{");
    std::istringstream empty("  ");
    EXPECT_EQ(parser::parse_fixed_char(empty, '}'), ZUN_NN_ERR_INVALID);  // end of text
    EXPECT_TRUE(empty.fail());
}

TEST(TrainConfigLexer, FixedStringComparesTheWholeKey) {
    std::istringstream stream("\"train able\" \"trainable_x\" \"trainable\"");
    EXPECT_EQ(parser::parse_fixed_string(stream, "trainable"), ZUN_NN_SUCCESS);
    EXPECT_EQ(parser::parse_fixed_string(stream, "trainable"), ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(stream.fail());
    EXPECT_EQ(parser::parse_fixed_string(stream, "trainable"), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(rest(stream), " \"trainable\"");
    std::istringstream shorter("\"train\"");
    EXPECT_EQ(parser::parse_fixed_string(shorter, "trainable"), ZUN_NN_ERR_INVALID);
}

// ---- hex ----------------------------------------------------------------------

struct float_array_case {
    const char* name;
    const char* hex;
    int32_t count;
    std::vector<uint32_t> bits;
};

void PrintTo(const float_array_case& c, std::ostream* os) { *os << c.name; }

const float_array_case kFloatArrays[] = {
    {"one_is_3f800000", "3f800000", 1, {0x3F800000}},
    {"groups_in_order_either_case", "3F800000bf800000C0000000", 3, {0x3F800000, 0xBF800000, 0xC0000000}},
    {"most_significant_digit_first", "12345678", 1, {0x12345678}},
    {"text_past_the_count_ignored", "3f80000040000000zz", 2, {0x3F800000, 0x40000000}},
    {"nan_bits_kept", "7fc00001", 1, {0x7FC00001}},
    {"count_0", "3f800000", 0, {}},
    {"negative_count", "3f800000", -1, {}},
    {"empty_text", "", 1, {}},
    // A short text or a non-hex digit gives an empty list: nothing is read
    // past the text and nothing is sized from the count alone.
    {"text_short_by_one_group", "3f80000040000000", 3, {}},
    {"text_short_by_one_digit", "3f8000004000000", 2, {}},
    {"non_hex_digit", "3f800000400g0000", 2, {}},
    {"blank_in_group", "3f80 000", 1, {}},
    {"huge_count_short_text", "3f800000", std::numeric_limits<int32_t>::max(), {}},
};

class FloatArrays : public ::testing::TestWithParam<float_array_case> {};

TEST_P(FloatArrays, DecodeEightDigitGroups) {
    const float_array_case& c = GetParam();
    const std::vector<float> values = parser::get_float_array(c.hex, c.count);
    ASSERT_EQ(values.size(), c.bits.size());
    for (size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(bits_of(values[i]), c.bits[i]) << "element " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Texts, FloatArrays, ::testing::ValuesIn(kFloatArrays), by_name());

struct byte_array_case {
    const char* name;
    const char* hex;
    std::vector<uint8_t> bytes;
};

void PrintTo(const byte_array_case& c, std::ostream* os) { *os << c.name; }

const byte_array_case kByteArrays[] = {
    {"pairs_in_text_order", "0a0b0c", {0x0A, 0x0B, 0x0C}},
    {"either_case", "fFA0", {0xFF, 0xA0}},
    {"empty", "", {}},
    // Odd length or a non-hex digit gives no bytes.
    {"odd_length", "0a0b0", {}},
    {"non_hex_digit", "0a0g", {}},
    {"minus_sign", "-1", {}},
};

class ByteArrays : public ::testing::TestWithParam<byte_array_case> {};

TEST_P(ByteArrays, DecodeDigitPairs) {
    const byte_array_case& c = GetParam();
    EXPECT_EQ(parser::get_byte_array(c.hex), c.bytes);
}

INSTANTIATE_TEST_SUITE_P(Texts, ByteArrays, ::testing::ValuesIn(kByteArrays), by_name());

}  // namespace
