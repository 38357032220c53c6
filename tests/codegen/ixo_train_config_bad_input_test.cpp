/*
 * Writes JSON texts to files, has the training configuration read back from them, and checks the
 * status, the configuration and the printed messages that come back in a read_result. One test
 * cuts a known good text at each length; two tables drive the rest, one of texts that must be
 * accepted and one of texts that must be refused. Small builders nest to make the table texts:
 * sgd_entry or adam_step gives one tensor's entry, with_state puts entries into the state object,
 * and five_keys supplies the keys around it. An accepted row carries its own check function, while
 * a refused row carries the reason and key from which the expected error line is built.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "codegen/ixo_train_config_parser.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"
#include "tests/codegen/ixo_train_config_test_util.h"

// Files the reader must survive: cut short, malformed, or with counts and
// sizes that would be ruinous if trusted. Nothing crashes, hangs or allocates
// from a count alone; a file that does not follow the layout is refused with
// 5, an all-empty configuration and an error naming the key where reading
// stopped, and a sound file, however large, reads whole.

namespace {

using namespace ixo_train_test;

const std::string kNotEnough = "Training config file is not enough\n";

using TrainConfigPrefixes = TrainConfigFiles;

// Every prefix of the SGD golden file that stops before its closing '}' is
// refused as text that ends early, with nothing of what it read; the prefix
// that lacks only the final newline reads as the whole file.
TEST_F(TrainConfigPrefixes, EveryPrefixOfTheSgdFile) {
    const std::string full = kZunTestSgdConfig;
    const read_result whole = read_text(full);
    // The uncut text must read first, because its state names are what the accepted prefix is
    // compared with below.
    ASSERT_EQ(whole.status, ZUN_NN_SUCCESS);
    // Length of the shortest prefix that includes the last brace. For a 10-byte text ending in a
    // brace and a newline, the brace is at index 8 and closed is 9, so of the lengths 0 to 9 just
    // n = 9 takes the success branch.
    const size_t closed = full.rfind('}') + 1;
    for (size_t n = 0; n < full.size(); ++n) {
        SCOPED_TRACE("prefix of " + std::to_string(n) + " bytes");
        // A new file each time: truncating a written file can make the file
        // system flush it first.
        const std::string name = "prefix" + std::to_string(n) + ".json";
        const read_result r = read_text(full.substr(0, n), name);
        if (n >= closed) {
            ASSERT_EQ(r.status, ZUN_NN_SUCCESS);
            ASSERT_EQ(state_names(r.config), state_names(whole.config));
            continue;
        }
        ASSERT_EQ(r.status, ZUN_NN_ERR_INVALID);
        ASSERT_TRUE(is_all_empty(r.config));
        // The match stops at "ends early at " because what follows depends on where the cut fell;
        // the key itself is checked by the refused rows further down.
        ASSERT_NE(r.printed.find("ERROR: Training config file " + path_of(name) + ": the text ends early at "),
                  std::string::npos)
            << r.printed;
    }
}

// ---- one bad point per file ------------------------------------------------------------

struct bad_case {
    const char* name;
    std::string text;
    // A plain function pointer, so the lambdas in the table can capture nothing and must judge by
    // the read_result alone.
    void (*check)(const read_result&);
};

// GoogleTest finds this overload by argument type and prints a row as its name. Without it a
// failure would dump the row's contents.
void PrintTo(const bad_case& c, std::ostream* os) { *os << c.name; }

// Five keys with lr 0.5 around the state object's content.
std::string with_state(const std::string& type, const std::string& state, const std::string& model = "") {
    return five_keys(type, R"("lr": 0.5)", state, model);
}

// The count goes in as raw JSON, not as a quoted string, so a row can pass -1, 1e30 or even a
// quoted "1" to try another type. Count and hex are independent and may disagree on purpose: one
// float takes 8 digits, so count 1 goes with 3f800000. No comma follows the entry; callers that
// join several add it themselves.
std::string sgd_entry(const std::string& name, const std::string& count, const std::string& hex) {
    return "\"" + name + R"(": {"trainable": true, "initialized": true, "momentum_buffer": {"num_elem": )" + count +
           R"(, "data_in_hex": ")" + hex + "\"}}";
}

// The entry is named "w" because step_of looks up that name. The step is raw JSON text, as the
// count is in sgd_entry.
std::string adam_step(const std::string& step) {
    return R"("w": {"trainable": true, "initialized": true, "step": )" + step + "}";
}

int64_t step_of(const read_result& r) {
    const auto it = r.config.state_params.find("w");
    // A missing entry gives -12345, a value no row expects, so it fails the comparison instead of
    // passing for a real step.
    return it == r.config.state_params.end() ? -12345 : it->second.step;
}

std::string hex_of(float value) {
    uint32_t bits;
    // Copying the bytes gives the float's bit pattern without breaking the aliasing rules. 1.0f
    // comes out as 3f800000, and the zero padding keeps 0.0f at 8 digits, which with the
    // terminator fill the 9-byte buffer.
    std::memcpy(&bits, &value, sizeof(bits));
    char text[9];
    std::snprintf(text, sizeof(text), "%08x", bits);
    return text;
}

// 3000 entries named "w", each with its own value, then 3000 named n0...
std::string many_entries() {
    std::string entries;
    // The values run from 0 to 2999 so that the check can tell which of the repeated entries was
    // kept. The comma is unconditional here because the second group follows.
    for (int i = 0; i < 3000; ++i) {
        entries += sgd_entry("w", "1", hex_of(static_cast<float>(i))) + ", ";
    }
    for (int i = 0; i < 3000; ++i) {
        // The last entry gets no comma, since JSON allows none before the closing brace.
        entries += sgd_entry("n" + std::to_string(i), "1", "3f800000") + (i + 1 < 3000 ? ", " : "");
    }
    return with_state("SGD", entries);
}

std::string many_keys() {
    std::string text = "{";
    // Each round adds 21 bytes, 105000 in all. The refusal expected is for the repeated key, not
    // for the keys this text lacks.
    for (int i = 0; i < 5000; ++i) {
        text += R"("optim_type": "SGD", )";
    }
    return text + R"("inference_onnx_model": "ff"})";
}

std::string with_nul_key() {
    std::string text = R"({"optim_type": "SGD", "a)";
    // The NUL is pushed as a single char because appending it within a C string would end the text
    // there. The key is never completed, so the refusal is expected at the top level, with no key
    // name.
    text.push_back('\0');
    text += "\xff\": \"x\"}";
    return text;
}

// Sound files, however large or odd, read whole.
const bad_case kBadCases[] = {
    {"step_largest_int32_float", with_state("ADAM", adam_step("2147483520")),
     [](const read_result& r) { EXPECT_EQ(step_of(r), 2147483520); }},
    {"step_smallest_int32", with_state("ADAM", adam_step("-2147483648")),
     [](const read_result& r) { EXPECT_EQ(step_of(r), std::numeric_limits<int32_t>::min()); }},
    {"number_below_f32_reads_as_0", five_keys("SGD", R"("lr": 1e-999)", ""),
     [](const read_result& r) { EXPECT_EQ(r.config.optim_options.sgd.lr, 0.0f); }},
    {"negative_count_gives_an_empty_list", with_state("SGD", sgd_entry("w", "-1", "")),
     [](const read_result& r) { EXPECT_EQ(entry_text(r.config, "w"), "trainable initialized mb[] step 0 avg[] sq[]"); }},
    {"thousands_of_entries", many_entries(),
     [](const read_result& r) {
         // Repeated tensor names are accepted without a message, unlike repeated fields, which the
         // refused table expects to fail.
         EXPECT_EQ(r.printed, "");
         // The last of the 3000 entries named "w" wins, hence 2999.
         EXPECT_EQ(entry_text(r.config, "w"), "trainable initialized mb[2999] step 0 avg[] sq[]");
         EXPECT_EQ(entry_text(r.config, "n2999"), "trainable initialized mb[1] step 0 avg[] sq[]");
         EXPECT_EQ(r.config.state_params.size(), 1u + 3000u + 6u);  // w, n*, the bias halves
     }},
};

class TrainConfigBadInput : public TrainConfigFiles, public ::testing::WithParamInterface<bad_case> {};

TEST_P(TrainConfigBadInput, ReadsWithoutHarm) {
    const bad_case& c = GetParam();
    const read_result r = read_text(c.text);
    EXPECT_EQ(r.status, ZUN_NN_SUCCESS);
    // Runs even when the status is wrong, so one failure report shows both.
    c.check(r);
}

INSTANTIATE_TEST_SUITE_P(Files, TrainConfigBadInput, ::testing::ValuesIn(kBadCases), by_name());

// ---- files that are refused ----------------------------------------------------------

struct refused_case {
    const char* name;
    std::string text;
    // One of the k... texts below.
    const char* reason;
    // Nested keys are joined by dots, as in state_params.w.step. List elements are not numbered: a
    // bad second beta is reported under optim_options.betas.
    const char* key;  // "" for the top level
};

void PrintTo(const refused_case& c, std::ostream* os) { *os << c.name; }

// These texts become part of the error line that is compared exactly, so a change of wording in
// the reader must be made here too.
const char kEndsEarly[] = "the text ends early";
const char kUnexpected[] = "an unexpected character";
const char kWrongType[] = "a value of the wrong type";
// Finite is meant in float's range, even for whole-number fields: a step of 1e99 would fit a
// double but is past float's 3.4e38 and gets this reason, while 1e30 fits a float but no int32 and
// gets the next one.
const char kNotFinite[] = "a number that is not finite";
// Floats just below 2^31 lie 128 apart, so 2147483520 is the largest step accepted above, and a
// count of 2147483648 is already refused.
const char kOutOfRange[] = "a number that does not fit its field";
const char kGivenTwice[] = "a key given twice";
// Type and range are right but the content does not serve: a count of 3 needs 24 hex digits and
// the row gives 8, or a hex text has an odd length or a character that is no hex digit.
const char kUnusable[] = "a value that cannot be used";

// This is 1e399, beyond even a double's 1.8e308. It must stand above the table, whose rows are
// built from it, because the file's globals are initialized from top to bottom.
const std::string kFourHundredDigits = "1" + std::string(399, '0');

std::string sgd_cut(size_t bytes) {
    const std::string full = kZunTestSgdConfig;
    // The count is taken from the end and must not exceed the text's size: the unsigned difference
    // would wrap and substr would return the whole text.
    return full.substr(0, full.size() - bytes);
}

std::string with_byte(const std::string& text, size_t at, char byte) {
    std::string changed = text;
    // The byte is inserted before position at and replaces nothing. In nul_for_a_comma the comma
    // therefore stays, with the NUL between it and the value of lr; at fc_w + 2 the NUL lands
    // between "fc" and "_w".
    changed.insert(changed.begin() + static_cast<std::ptrdiff_t>(at), byte);
    return changed;
}

const std::string kSgdText = kZunTestSgdConfig;

// The key is where reading stops, which may lie past the damage: a hex string without its closing
// quote runs on to the next quote in the text, and the character after that is the unexpected one.
const refused_case kRefusedCases[] = {
    // Cut short.
    {"empty_text", "", kEndsEarly, ""},
    {"lone_open_brace", "{", kEndsEarly, ""},
    {"unterminated_string", R"({"optim_type": "SGD)", kEndsEarly, "optim_type"},
    {"last_200_bytes_cut", sgd_cut(200), kEndsEarly, "state_params.fc_w.initialized"},
    {"closing_brace_cut", sgd_cut(2), kEndsEarly, "inference_onnx_model"},
    {"hex_string_runs_into_the_next_key", with_state("SGD", R"("w": {"trainable": true, "initialized": true,
          "momentum_buffer": {"num_elem": 1, "data_in_hex": "3f800000)"),
     kUnexpected, "state_params.w.momentum_buffer.data_in_hex"},
    // Values of the wrong type.
    {"number_as_optimizer", R"({"optim_type": 5})", kWrongType, "optim_type"},
    {"string_as_lr", five_keys("SGD", R"("lr": "0.5")", ""), kWrongType, "optim_options.lr"},
    {"number_as_boolean", five_keys("SGD", R"("nesterov": 1)", ""), kWrongType, "optim_options.nesterov"},
    {"single_beta", five_keys("ADAM", R"("betas": 0.9)", ""), kUnexpected, "optim_options.betas"},
    {"string_as_count", with_state("SGD", sgd_entry("w", "\"1\"", "3f800000")), kWrongType,
     "state_params.w.momentum_buffer.num_elem"},
    {"number_as_hex", with_state("SGD", R"("w": {"trainable": true, "initialized": true,
          "momentum_buffer": {"num_elem": 1, "data_in_hex": 3}})"),
     kWrongType, "state_params.w.momentum_buffer.data_in_hex"},
    {"array_as_state", R"({"optim_type": "SGD", "optim_options": {}, "state_params": []})", kUnexpected,
     "state_params"},
    {"number_as_inference_name", five_keys("SGD", "", "", "", R"("a": 1)"), kWrongType, "train2infer_tensor_map"},
    {"number_as_model", R"({"optim_type": "SGD", "optim_options": {}, "state_params": {},
          "train2infer_tensor_map": {}, "inference_onnx_model": 12})",
     kWrongType, "inference_onnx_model"},
    // Numbers that are not finite or do not fit their fields.
    {"lr_1e999", five_keys("SGD", R"("lr": 1e999)", ""), kNotFinite, "optim_options.lr"},
    {"lr_minus_1e999", five_keys("ADAM", R"("eps": -1e999)", ""), kNotFinite, "optim_options.eps"},
    {"lr_of_400_digits", five_keys("SGD", R"("lr": )" + kFourHundredDigits, ""), kNotFinite, "optim_options.lr"},
    {"beta_of_400_digits", five_keys("ADAM", R"("betas": [0.9, )" + kFourHundredDigits + "]", ""), kNotFinite,
     "optim_options.betas"},
    {"num_elem_of_400_digits", with_state("SGD", sgd_entry("w", kFourHundredDigits, "3f800000")), kNotFinite,
     "state_params.w.momentum_buffer.num_elem"},
    {"num_elem_1e30", with_state("SGD", sgd_entry("w", "1e30", "3f800000")), kOutOfRange,
     "state_params.w.momentum_buffer.num_elem"},
    {"num_elem_minus_1e30", with_state("SGD", sgd_entry("w", "-1e30", "3f800000")), kOutOfRange,
     "state_params.w.momentum_buffer.num_elem"},
    {"num_elem_just_past_int32", with_state("SGD", sgd_entry("w", "2147483648", "3f800000")), kOutOfRange,
     "state_params.w.momentum_buffer.num_elem"},
    {"data_type_1e99", with_state("SGD", R"("w": {"trainable": true, "initialized": true,
          "momentum_buffer": {"num_elem": 1, "ixo_data_type": 1e99, "data_in_hex": "3f800000"}})"),
     kNotFinite, "state_params.w.momentum_buffer.ixo_data_type"},
    {"step_1e30", with_state("ADAM", adam_step("1e30")), kOutOfRange, "state_params.w.step"},
    {"step_minus_1e30", with_state("ADAM", adam_step("-1e30")), kOutOfRange, "state_params.w.step"},
    {"step_3e9", with_state("ADAM", adam_step("3e9")), kOutOfRange, "state_params.w.step"},
    {"step_infinite", with_state("ADAM", adam_step("1e99")), kNotFinite, "state_params.w.step"},
    // Values that cannot give what they are read for.
    {"count_beyond_the_hex", with_state("SGD", sgd_entry("w", "3", "3f800000")), kUnusable,
     "state_params.w.momentum_buffer.data_in_hex"},
    {"non_hex_state_digit", with_state("SGD", sgd_entry("w", "2", "3f800000x0000000")), kUnusable,
     "state_params.w.momentum_buffer.data_in_hex"},
    {"odd_model_text", with_state("SGD", "", "0a0b0"), kUnusable, "inference_onnx_model"},
    {"non_hex_model_text", with_state("SGD", "", "0a0g"), kUnusable, "inference_onnx_model"},
    // Keys given twice in one object.
    {"thousands_of_repeated_keys", many_keys(), kGivenTwice, "optim_type"},
    {"option_twice", five_keys("SGD", R"("lr": 0.5, "lr": 0.25)", ""), kGivenTwice, "optim_options.lr"},
    {"count_twice", with_state("SGD", R"("w": {"trainable": true, "initialized": true,
          "momentum_buffer": {"num_elem": 1, "num_elem": 1, "data_in_hex": "3f800000"}})"),
     kGivenTwice, "state_params.w.momentum_buffer.num_elem"},
    {"step_twice", with_state("ADAM", R"("w": {"trainable": true, "initialized": true, "step": 1, "step": 2})"),
     kGivenTwice, "state_params.w.step"},
    // Garbage.
    {"lone_close_brace", "}", kUnexpected, ""},
    {"plain_text", "hello", kUnexpected, ""},
    {"long_run_of_braces", std::string(20000, '{'), kWrongType, ""},
    {"text_after_the_closing_brace", kSgdText + "x", kUnexpected, ""},
    {"second_object", kSgdText + "{}", kUnexpected, ""},
    {"minus_inside_a_number", five_keys("SGD", R"("lr": 1-2)", ""), kUnexpected, "optim_options.lr"},
    {"missing_comma", five_keys("SGD", R"("lr": 0.5 "momentum": 0.5)", ""), kUnexpected, "optim_options.lr"},
    // NUL bytes.
    {"nul_and_high_bytes_in_key", with_nul_key(), kUnexpected, ""},
    {"nul_in_a_tensor_name", with_byte(kSgdText, kSgdText.find("fc_w") + 2, '\0'), kUnexpected, "state_params"},
    {"nul_for_a_comma", with_byte(kSgdText, kSgdText.find(", \"momentum\""), '\0'), kUnexpected, "optim_options.lr"},
    {"nul_after_the_closing_brace", kSgdText + std::string(1, '\0'), kUnexpected, ""},
};

class TrainConfigRefused : public TrainConfigFiles, public ::testing::WithParamInterface<refused_case> {};

TEST_P(TrainConfigRefused, FailsWithTheKey) {
    const refused_case& c = GetParam();
    const read_result r = read_text(c.text);
    EXPECT_EQ(r.status, ZUN_NN_ERR_INVALID);
    // Holds even when the fault comes last, as with text after the closing brace: what was read
    // before it must not be left in the result.
    EXPECT_TRUE(is_all_empty(r.config));
    // The error is the last line; messages printed on the way come before it.
    const std::string error = refusal(path_of(), c.reason, c.key);
    // Guards the subtraction below, which would wrap for a shorter output and make substr throw.
    ASSERT_GE(r.printed.size(), error.size()) << r.printed;
    EXPECT_EQ(r.printed.substr(r.printed.size() - error.size()), error) << r.printed;
}

INSTANTIATE_TEST_SUITE_P(Files, TrainConfigRefused, ::testing::ValuesIn(kRefusedCases), by_name());

}  // namespace
