/*
 * Checks the training configuration parser both on whole JSON files and on its single steps. The
 * file tests take a text from a table, read it through a parser with the log captured, and compare
 * status, printed text and resulting configuration exactly, so a reworded message fails them as
 * surely as a wrong value. The step tests skip the file and hand a stream straight to one parser
 * method; there the optimizer type has to be read first wherever options or state entries depend
 * on it, because the parser keeps it between calls. The last tests reuse one parser to show what a
 * read takes over from earlier calls and what it leaves behind.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <utility>
#include <string>
#include <vector>

#include "codegen/ixo_train_config_parser.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"
#include "tests/codegen/ixo_train_config_test_util.h"
#include "tests/common/zun_test_bytes.h"

namespace {

using namespace ixo_train_test;
using names = std::vector<std::string>;

// Built from a count and a fill character because a string made from a plain literal of zero bytes
// would end at the first one and come out empty. The length matches the 24 bytes of the options
// record.
const std::string kZeroOptions(24, '\0');
// The tables below build their expected texts from these strings while the program starts. Objects
// in one source file are initialized from top to bottom, so the strings have to stay above the
// tables; below them they would still be unconstructed when a row is built.
const std::string kNotEnough = "Training config file is not enough\n";
const std::string kTypeNotParsed = "Optimizer type has not been parsed\n";
// Logged at level 0: the logger adds a newline of its own.
const std::string kBadBoolean = "Training config parsing failed while parse boolean\n\n";

std::string invalid_top_level(const std::string& key) {
    return "Invalid training configuration key in config: " + key + "\n";
}

std::string invalid_sgd_option(const std::string& key) {
    return "Invalid SGD optim_options configuration key in training config: " + key + "\n";
}

// ---- the two golden files ----------------------------------------------------------

struct golden_case {
    const char* name;
    const char* text;
    ixo_optimizer_type_t type;
    // Bytes in memory order, so each 4-byte field shows its least significant byte first: 0a d7 23
    // 3c is the word 0x3C23D70A, the f32 nearest to 0.01. SGD fills lr, momentum, weight_decay,
    // dampening and nesterov at 0, 4, 8, 12 and 16 and leaves the last four bytes zero; ADAM fills
    // lr, the two betas, eps, weight_decay and amsgrad at 0 to 20.
    const char* option_hex;  // the 24 bytes of the options record
    // Compared as a list, so the order counts: rows have to stand in the order in which
    // state_params is walked, which is by name. An entry too many in the configuration fails the
    // case just as a missing one does.
    std::vector<std::pair<std::string, std::string>> entries;  // every state entry, by name
    ixo_train_config::name_map map;
    std::vector<uint8_t> model;
};

// Without an overload like this, gtest would print a failing parameter as a dump of its raw bytes.
// It is found by argument lookup, so it has to live in the same namespace as the struct.
void PrintTo(const golden_case& c, std::ostream* os) { *os << c.name; }

// Turns each state entry into one line of text, so that a mismatch shows readable names and values
// and a whole configuration can be compared in one expectation.
std::vector<std::pair<std::string, std::string>> described_entries(const ixo_train_config& config) {
    std::vector<std::pair<std::string, std::string>> entries;
    for (const auto& entry : config.state_params) {
        entries.emplace_back(entry.first, state_text(entry.second));
    }
    return entries;
}

// The text of an entry left at its defaults. In these texts "frozen" stands for not trainable and
// "fresh" for not initialized; mb holds the values of momentum_buffer, avg those of exp_avg and sq
// those of exp_avg_sq. An SGD entry therefore fills only mb, an ADAM entry only step, avg and sq.
const std::string kNeverRead = "frozen fresh mb[] step 0 avg[] sq[]";

const golden_case kGoldenCases[] = {
    // lr 0.01, momentum 0.9, weight_decay 1e-4, dampening 0.5, nesterov 1.
    // lstm_b splits 4 + 4, gru_b 3 + 4; rnn_b has no entry, so both halves
    // are stored untrainable; the untrainable "frozen" is not stored.
    {"sgd", kZunTestSgdConfig, IXO_OPTIMIZER_SGD,
     "0a d7 23 3c  66 66 66 3f  17 b7 d1 38  00 00 00 3f  01 00 00 00  00 00 00 00",
     {{"fc_w", "trainable initialized mb[1 -1] step 0 avg[] sq[]"},
      {"gru_b", "trainable fresh mb[-1 0.5 0.25] step 0 avg[] sq[]"},
      {"lstm_b", "trainable initialized mb[1 2 3 4] step 0 avg[] sq[]"},
      {"recurrent_gru_b", "trainable fresh mb[-2 0 10 0.125] step 0 avg[] sq[]"},
      {"recurrent_lstm_b", "trainable initialized mb[5 6 7 8] step 0 avg[] sq[]"},
      {"recurrent_rnn_b", kNeverRead},
      {"rnn_b", kNeverRead}},
     {{"fc_w", "fc_weight"}, {"lstm_b", "B"}},
     {0x0A, 0x0B, 0x0C}},
    // lr 0.001, betas 0.9 and 0.999, eps 1e-8, weight_decay 0.5, amsgrad 1.
    // rnn_b splits 2 + 2 in both moments with its step; lstm_b and gru_b
    // have no entry.
    {"adam", kZunTestAdamConfig, IXO_OPTIMIZER_ADAM,
     "6f 12 83 3a  66 66 66 3f  77 be 7f 3f  77 cc 2b 32  00 00 00 3f  01 00 00 00",
     {{"fc_w", "trainable fresh mb[] step 3 avg[-1] sq[]"},
      {"gru_b", kNeverRead},
      {"lstm_b", kNeverRead},
      {"recurrent_gru_b", kNeverRead},
      {"recurrent_lstm_b", kNeverRead},
      {"recurrent_rnn_b", "trainable initialized mb[] step 12 avg[3 4] sq[0.75 1]"},
      {"rnn_b", "trainable initialized mb[] step 12 avg[1 2] sq[0.25 0.5]"}},
     {},
     {0xFF, 0x00}},
};

// The fixture already brings gtest's Test base, so the parameter comes in through
// WithParamInterface. TestWithParam would add a second Test base and make the class ambiguous.
class TrainConfigGolden : public TrainConfigFiles, public ::testing::WithParamInterface<golden_case> {};

TEST_P(TrainConfigGolden, ReadsAsWrittenByHand) {
    const golden_case& c = GetParam();
    const read_result r = read_text(c.text);
    EXPECT_EQ(r.status, ZUN_NN_SUCCESS);
    // A good file has to be read silently; even a harmless extra message fails the case.
    EXPECT_EQ(r.printed, "");
    EXPECT_EQ(r.config.optim_type, c.type);
    EXPECT_EQ(option_bytes(r.config.optim_options), zun_hex(c.option_hex));
    EXPECT_EQ(described_entries(r.config), c.entries);
    EXPECT_EQ(r.config.train2infer_tensor_map, c.map);
    EXPECT_EQ(r.config.inference_model, c.model);
}

INSTANTIATE_TEST_SUITE_P(Files, TrainConfigGolden, ::testing::ValuesIn(kGoldenCases), by_name());

// ---- files of one point each, with everything they print ------------------------------

struct file_case {
    const char* name;
    std::string text;
    std::string printed;  // exactly
    // A plain function pointer, which the lambdas in the table convert to only because they
    // capture nothing. All a check may look at is the configuration passed to it and the constants
    // of this file.
    void (*check)(const ixo_train_config&);
};

void PrintTo(const file_case& c, std::ostream* os) { *os << c.name; }

const char kLr[] = R"("lr": 0.5)";

const file_case kFileCases[] = {
    {"lower_case_adam_with_betas", kZunTestAdamLowerCaseConfig, "",
     [](const ixo_train_config& c) {
         EXPECT_EQ(c.optim_type, IXO_OPTIMIZER_ADAM);
         // betas at bytes 4-7 and 8-11, nothing else set.
         EXPECT_EQ(option_bytes(c.optim_options),
                   zun_hex("00 00 00 00  66 66 66 3f  77 be 7f 3f  00 00 00 00  00 00 00 00  00 00 00 00"));
     }},
    {"untrainable_entry_stores_nothing", kZunTestUntrainableConfig, "",
     [](const ixo_train_config& c) {
         // An untrainable entry has to be missing from the stored state altogether, which reads
         // differently from a stored entry at its defaults, whose text starts with "frozen".
         EXPECT_EQ(entry_text(c, "frozen"), "absent");
         EXPECT_EQ(entry_text(c, "w"), "trainable fresh mb[1] step 0 avg[] sq[]");
     }},
    {"no_num_elem_gives_empty_list", kZunTestNoCountConfig, "",
     [](const ixo_train_config& c) {
         EXPECT_EQ(entry_text(c, "w"), "trainable initialized mb[] step 0 avg[] sq[]");
     }},
    {"lstm_bias_of_7_splits_3_and_4", kZunTestOddBiasConfig, "",
     [](const ixo_train_config& c) {
         // The cut is at half the length rounded down, 7 / 2 = 3, and the recurrent half takes the
         // rest. The odd value therefore goes to the recurrent half, and both halves keep the
         // flags of the entry they came from.
         EXPECT_EQ(entry_text(c, "lstm_b"), "trainable initialized mb[1 2 3] step 0 avg[] sq[]");
         EXPECT_EQ(entry_text(c, "recurrent_lstm_b"), "trainable initialized mb[4 5 6 7] step 0 avg[] sq[]");
     }},
    {"blanks_inside_tokens", kZunTestBlanksConfig, "",
     [](const ixo_train_config& c) {
         EXPECT_EQ(c.optim_type, IXO_OPTIMIZER_SGD);
         // Blanks are dropped inside a number as well as around it, so digits set apart by a blank
         // join: "1 5" reads as 15, not as 1 followed by a stray 5.
         EXPECT_EQ(c.optim_options.sgd.lr, 15.0f);
         EXPECT_EQ(c.optim_options.sgd.nesterov, 1);
     }},
    {"later_entry_and_pair_win",
     R"({"optim_type": "SGD", "optim_options": {"lr": 0.5},
         "state_params": {"w": {"trainable": true, "initialized": true,
                                "momentum_buffer": {"num_elem": 1, "data_in_hex": "3f800000"}},
                          "w": {"trainable": true, "initialized": false,
                                "momentum_buffer": {"num_elem": 1, "data_in_hex": "40000000"}}},
         "train2infer_tensor_map": {"a": "b", "": "empty", "a": "c"}, "inference_onnx_model": ""})",
     "",
     [](const ixo_train_config& c) {
         // The second "w" replaces the first as a whole and is not merged with it: the entry is
         // fresh although the first one was initialized, and its only value is 2 (40000000), not
         // the earlier 1.
         EXPECT_EQ(entry_text(c, "w"), "trainable fresh mb[2] step 0 avg[] sq[]");
         // Unlike a repeated top-level key, a repeated name in the map is accepted, and "a" ends
         // up at "c". An empty name is an ordinary key here and is kept.
         EXPECT_EQ(c.train2infer_tensor_map, (ixo_train_config::name_map{{"", "empty"}, {"a", "c"}}));
     }},
    // Keys the layout makes optional keep their defaults: an empty options
    // object, an ADAM entry of its two fixed keys only, a state-data object
    // without keys; a step is truncated toward zero.
    {"optional_keys_left_out",
     five_keys("ADAM", "", R"("w": {"trainable": true, "initialized": true},
                             "v": {"trainable": true, "initialized": false, "step": 2.9, "exp_avg": {}},
                             "u": {"trainable": true, "initialized": false, "step": -2.9})"),
     "",
     [](const ixo_train_config& c) {
         EXPECT_EQ(option_bytes(c.optim_options), kZeroOptions);
         EXPECT_EQ(entry_text(c, "w"), "trainable initialized mb[] step 0 avg[] sq[]");
         EXPECT_EQ(entry_text(c, "v"), "trainable fresh mb[] step 2 avg[] sq[]");
         EXPECT_EQ(entry_text(c, "u"), "trainable fresh mb[] step -2 avg[] sq[]");
     }},
    {"sgd_options_left_out", five_keys("SGD", R"("momentum": 0.5)", ""), "",
     [](const ixo_train_config& c) {
         // An option left out of the file is 0 in a new parser. The lr of 0.005 comes in only
         // through set_default_train_config, which this read does not call.
         EXPECT_EQ(c.optim_options.sgd.lr, 0.0f);
         EXPECT_EQ(c.optim_options.sgd.momentum, 0.5f);
     }},
};

class TrainConfigFileCases : public TrainConfigFiles, public ::testing::WithParamInterface<file_case> {};

TEST_P(TrainConfigFileCases, ReadAndPrint) {
    const file_case& c = GetParam();
    const read_result r = read_text(c.text);
    EXPECT_EQ(r.status, ZUN_NN_SUCCESS);
    EXPECT_EQ(r.printed, c.printed);
    // Runs even when the expectations above have failed, since they do not end the test; one run
    // then shows the status, the messages and the values together.
    c.check(r.config);
}

INSTANTIATE_TEST_SUITE_P(Files, TrainConfigFileCases, ::testing::ValuesIn(kFileCases),
                         by_name());

// ---- files the reader refuses, with what they print --------------------------------------

// Each fails the read with 5, an all-empty configuration, the messages
// printed on the way and one error naming the key where reading stopped.
struct refused_case {
    const char* name;
    std::string text;
    // The "not enough" line appears when reading stops before all five top-level keys are through,
    // so it follows the specific message in nearly every row. In unknown_top_level_key the five
    // keys come first and the sixth is the fault, so only the message about that key is printed.
    std::string printed;  // before the error line
    const char* reason;
    // The dotted path from the top level down to the key. For an unknown key it ends in the name
    // found in the text; for a misspelt fixed key it ends in the name that was expected, so
    // "initialised" is reported as initialized. When the fault lies in what follows a value, the
    // path stays at the key just read, as with state_params.w.trainable, where a ',' stands in
    // place of the closing brace. For a missing top-level key it is the key that was not found.
    const char* key;
};

void PrintTo(const refused_case& c, std::ostream* os) { *os << c.name; }

const char kUnknownKey[] = "an unknown key";
const char kTypeNotRead[] = "the optimizer type is not read yet";

// Rows that are only meant to fail late have to be valid up to their fault, because reading ends
// at the first one. That is why the state rows carry a type and the short lr option ahead of the
// bad entry: without the type they would stop with a different reason and path.
const refused_case kRefusedCases[] = {
    // Options cannot be read before the type says which they are.
    {"options_before_type", kZunTestOptionsFirstConfig, kTypeNotParsed + kNotEnough, kTypeNotRead,
     "optim_options"},
    {"no_inference_model", kZunTestNoModelConfig, kNotEnough, "a key is missing", "inference_onnx_model"},
    // "1E-3" reads as 1; the E then stands where ',' or '}' belongs.
    {"capital_exponent", kZunTestExponentConfig, kNotEnough, "an unexpected character", "optim_options.momentum"},
    {"repeated_key", kZunTestRepeatedKeyConfig, kNotEnough, "a key given twice", "optim_type"},
    {"unknown_top_level_key",
     R"({"optim_type": "SGD", "optim_options": {"lr": 0.5}, "state_params": {},
         "train2infer_tensor_map": {}, "inference_onnx_model": "", "comment": "x"})",
     invalid_top_level("comment"), kUnknownKey, "comment"},
    {"unknown_type", five_keys("rmsprop", R"("lr": 0.5)", ""), kNotEnough, "a value that cannot be used",
     "optim_type"},
    {"unknown_sgd_option", five_keys("SGD", R"("lr": 0.5, "beta": "x")", ""),
     invalid_sgd_option("beta") + kNotEnough, kUnknownKey, "optim_options.beta"},
    {"unknown_adam_option", five_keys("ADAM", R"("amsgrad": false, "momentum": "x")", ""),
     "Invalid ADAM optim_options configuration key in training config: momentum\n" + kNotEnough, kUnknownKey,
     "optim_options.momentum"},
    {"bad_boolean", five_keys("SGD", R"("nesterov": yes)", ""), kBadBoolean + kNotEnough,
     "a value of the wrong type", "optim_options.nesterov"},
    {"unknown_sgd_state_data_key",
     five_keys("SGD", kLr, R"("w": {"trainable": true, "initialized": true,
                             "momentum_buffer": {"num_elem": 1, "data_in_hex": "3f800000", "dtype": "f"}})"),
     "Invalid sgd state param configuration key in training config: dtype\n" + kNotEnough, kUnknownKey,
     "state_params.w.momentum_buffer.dtype"},
    {"unknown_adam_state_key",
     five_keys("ADAM", kLr, R"("w": {"trainable": true, "initialized": true, "step": 2.9, "lr": "x"})"),
     "Invalid adam state param configuration key in config: lr\n" + kNotEnough, kUnknownKey,
     "state_params.w.lr"},
    {"unknown_exp_avg_key",
     five_keys("ADAM", kLr, R"("w": {"trainable": true, "initialized": false,
                             "exp_avg": {"num_elem": 1, "data_in_hex": "3f800000", "dtype": "f"}})"),
     "Invalid adam state param(exp_avg) configuration key in training config: dtype\n" + kNotEnough, kUnknownKey,
     "state_params.w.exp_avg.dtype"},
    {"unknown_exp_avg_sq_key",
     five_keys("ADAM", kLr, R"("w": {"trainable": true, "initialized": false, "step": -2.9,
                             "exp_avg_sq": {"num_elem": 1, "data_in_hex": "3f800000", "dtype": "f"}})"),
     "Invalid adam state param(exp_avg_sq) configuration key in config: dtype\n" + kNotEnough, kUnknownKey,
     "state_params.w.exp_avg_sq.dtype"},
    // A state entry cannot be read before the type says what it holds.
    {"state_before_type",
     R"({"state_params": {"w": {"trainable": true, "initialized": true, "x": 1}}, "optim_type": "SGD"})",
     kTypeNotParsed + kNotEnough, kTypeNotRead, "state_params.w"},
    // An untrainable entry holds "trainable" only.
    {"untrainable_entry_with_more_keys",
     five_keys("SGD", kLr, R"("w": {"trainable": false, "initialized": false})"), kNotEnough,
     "an unexpected character", "state_params.w.trainable"},
    {"sgd_entry_without_momentum_buffer",
     five_keys("SGD", kLr, R"("w": {"trainable": true, "initialized": true})"), kNotEnough,
     "an unexpected character", "state_params.w.initialized"},
    {"fixed_key_misspelt",
     five_keys("SGD", kLr, R"("w": {"trainable": true, "initialised": true,
                             "momentum_buffer": {"num_elem": 1, "data_in_hex": "3f800000"}})"),
     kNotEnough, "a key other than the one expected here", "state_params.w.initialized"},
};

class TrainConfigRefusedCases : public TrainConfigFiles, public ::testing::WithParamInterface<refused_case> {};

TEST_P(TrainConfigRefusedCases, RefusedWithTheKey) {
    const refused_case& c = GetParam();
    const read_result r = read_text(c.text);
    EXPECT_EQ(r.status, ZUN_NN_ERR_INVALID);
    EXPECT_EQ(r.printed, c.printed + refusal(path_of(), c.reason, c.key));
    // Values read before the fault have to be dropped too. In unknown_adam_option the type and
    // amsgrad are already read when "momentum" stops the parser, and still nothing of them may
    // reach the caller.
    EXPECT_TRUE(is_all_empty(r.config));
}

INSTANTIATE_TEST_SUITE_P(Files, TrainConfigRefusedCases, ::testing::ValuesIn(kRefusedCases), by_name());

// ---- paths ---------------------------------------------------------------------------

void expect_all_empty(const ixo_train_config& c) {
    // One expectation for each member, so that a failure tells which of them was left filled.
    EXPECT_EQ(c.optim_type, IXO_OPTIMIZER_NONE);
    EXPECT_EQ(option_bytes(c.optim_options), kZeroOptions);
    EXPECT_TRUE(c.state_params.empty());
    EXPECT_TRUE(c.train2infer_tensor_map.empty());
    EXPECT_TRUE(c.inference_model.empty());
}

using TrainConfigPaths = TrainConfigFiles;

TEST_F(TrainConfigPaths, EmptyPathGives2) {
    const read_result r = read_path("", *graph_);
    // A path that was not given has a status of its own, apart from the ZUN_NN_ERR_INVALID of a
    // file that cannot be opened or parsed. The message carries no ERROR prefix and names no path.
    EXPECT_EQ(r.status, ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_EQ(r.printed, "Training config JSON file is not provided\n\n");
    expect_all_empty(r.config);
}

// A missing file or a directory cannot be read: 5, with an error line that
// names the path.
TEST_F(TrainConfigPaths, UnopenableFileIsRefused) {
    // The directory is a case of its own because on some platforms opening one as a file succeeds
    // and only the first read fails; checking just the open would let it through as an empty text
    // and give another message.
    for (const std::string& path : {dir_.path() + "/missing.json", dir_.path()}) {
        SCOPED_TRACE(path);
        const read_result r = read_path(path, *graph_);
        EXPECT_EQ(r.status, ZUN_NN_ERR_INVALID);
        EXPECT_EQ(r.printed, "ERROR: Cannot open the training config file " + path + "\n");
        expect_all_empty(r.config);
    }
}

TEST_F(TrainConfigPaths, EmptyFileIsRefused) {
    const read_result r = read_text("");
    EXPECT_EQ(r.status, ZUN_NN_ERR_INVALID);
    // No key has been reached yet, so the error names none. The missing keys are logged first and
    // the error line comes last, the same order as in the refused cases.
    EXPECT_EQ(r.printed, kNotEnough + refusal(path_of(), "the text ends early", ""));
    expect_all_empty(r.config);
}

// ---- the steps on streams -------------------------------------------------------------

TEST(TrainConfigSteps, ContentsCountExactlyFiveKeys) {
    // Starts at the first key, without the opening brace, because parse_contents is called once
    // that brace has been taken.
    const std::string five =
        R"("optim_type": "SGD", "optim_options": {"lr": 1}, "state_params": {},
           "train2infer_tensor_map": {}, "inference_onnx_model": "")";
    const std::string printed = zun_test::log_at(zun_nn_logging::LEVEL_ERROR, [&] {
        ixo_train_config_parser parser;
        std::istringstream stream(five + "}");
        EXPECT_EQ(parser.parse_contents(stream), ZUN_NN_SUCCESS);
        ixo_train_config_parser again;
        // The type given twice makes six keys, and the read is refused although all five required
        // ones are present. Each text gets its own parser, so no key or value read from one can
        // count towards the next.
        std::istringstream six(R"("optim_type": "SGD", )" + five + "}");
        EXPECT_EQ(again.parse_contents(six), ZUN_NN_ERR_INVALID);
        ixo_train_config_parser empty;
        std::istringstream nothing("\"\"");
        EXPECT_EQ(empty.parse_contents(nothing), ZUN_NN_ERR_INVALID);
    });
    // One line from the six keys and one from the empty key; the valid text adds nothing.
    EXPECT_EQ(printed, kNotEnough + kNotEnough);
}

// Five keys, but a reader's status is kept.
TEST(TrainConfigSteps, ContentsKeepTheReadersStatuses) {
    ixo_train_config_parser parser;
    std::istringstream stream(
        R"("optim_type": "lamb", "optim_options": {"lr": 1}, "state_params": {},
           "train2infer_tensor_map": {}, "inference_onnx_model": ""})");
    zun_test::log_at(zun_nn_logging::LEVEL_ERROR,
                     [&] { EXPECT_EQ(parser.parse_contents(stream), ZUN_NN_ERR_INVALID); });
}

struct step_case {
    const char* name;
    // A pointer to a parser method, so one test body can drive all the steps. The texts begin at
    // the ':' because the key in front of it has been read by the time a step is called.
    int (ixo_train_config_parser::*step)(std::istream&);
    const char* text;
    int status;
};

void PrintTo(const step_case& c, std::ostream* os) { *os << c.name; }

using P = ixo_train_config_parser;

// Each row runs on a new parser that has read no type. Options are then refused even when well
// formed, while an empty state object is accepted: the type is needed only once there is an entry
// to read.
const step_case kSteps[] = {
    {"type_sgd", &P::parse_optim_type, R"(: "sgd")", ZUN_NN_SUCCESS},
    {"type_mixed_case_adam", &P::parse_optim_type, R"(: "aDaM")", ZUN_NN_SUCCESS},
    {"type_unknown", &P::parse_optim_type, R"(: "rmsprop")", ZUN_NN_ERR_INVALID},
    {"type_without_colon", &P::parse_optim_type, R"("SGD")", ZUN_NN_ERR_INVALID},
    {"options_without_type", &P::parse_optim_options, R"(: {"lr": 1})", ZUN_NN_ERR_INVALID},
    {"options_without_brace", &P::parse_optim_options, R"(: "lr": 1})", ZUN_NN_ERR_INVALID},
    {"state_without_colon", &P::parse_state_params, R"(x)", ZUN_NN_ERR_INVALID},
    {"empty_state", &P::parse_state_params, R"(: { })", ZUN_NN_SUCCESS},
    {"map", &P::parse_train2infer_tensor_map, R"(: {"a": "b", "c": "d"})", ZUN_NN_SUCCESS},
    {"empty_map", &P::parse_train2infer_tensor_map, R"(: { })", ZUN_NN_SUCCESS},
    {"map_without_colon", &P::parse_train2infer_tensor_map, R"({"a": "b"})", ZUN_NN_ERR_INVALID},
    {"map_unclosed", &P::parse_train2infer_tensor_map, R"(: {"a": "b")", ZUN_NN_ERR_INVALID},
    {"model", &P::parse_inference_onnx, R"(: "00")", ZUN_NN_SUCCESS},
    {"model_without_colon", &P::parse_inference_onnx, R"("00")", ZUN_NN_ERR_INVALID},
};

class TrainConfigStepStatuses : public ::testing::TestWithParam<step_case> {};

TEST_P(TrainConfigStepStatuses, Status) {
    const step_case& c = GetParam();
    ixo_train_config_parser parser;
    std::istringstream stream(c.text);
    // The parentheses around parser.*c.step are required, because a call binds more tightly than
    // .* and the expression would not compile without them. The log is captured only to keep the
    // expected messages out of the test output.
    zun_test::log_at(zun_nn_logging::LEVEL_ERROR, [&] { EXPECT_EQ((parser.*c.step)(stream), c.status); });
}

INSTANTIATE_TEST_SUITE_P(Steps, TrainConfigStepStatuses, ::testing::ValuesIn(kSteps),
                         by_name());

TEST(TrainConfigSteps, AdamOptionsPunctuationStatusesAreKept) {
    ixo_train_config_parser parser;
    // Without a type parse_optim_options refuses any text, so the second expectation would hold
    // for the wrong reason. The good text goes first on the same parser, which leaves the '(' in
    // place of '[' as the cause of the refusal.
    ASSERT_TRUE(read_type_and_state(parser, "ADAM"));
    std::istringstream good(R"(: {"betas": [0.5, 0.25]})");
    EXPECT_EQ(parser.parse_optim_options(good), ZUN_NN_SUCCESS);
    std::istringstream bad(R"(: {"betas": (0.5, 0.25]})");
    EXPECT_EQ(parser.parse_optim_options(bad), ZUN_NN_ERR_INVALID);
}

// The lookup of an untrainable or unknown name is the never-read entry.
TEST(TrainConfigSteps, StateLookup) {
    ixo_train_config_parser parser;
    ASSERT_TRUE(read_type_and_state(parser, "SGD", R"({"frozen": {"trainable": false},
        "w": {"trainable": true, "initialized": true, "momentum_buffer": {"num_elem": 1, "data_in_hex": "3f800000"}}})"));
    EXPECT_FALSE(is_trainable(parser.get_optim_tuple("frozen")));
    EXPECT_EQ(state_text(parser.get_optim_tuple("frozen")), "frozen fresh mb[] step 0 avg[] sq[]");
    EXPECT_EQ(state_text(parser.get_optim_tuple("nobody")), "frozen fresh mb[] step 0 avg[] sq[]");
    EXPECT_EQ(state_text(parser.get_optim_tuple("w")), "trainable initialized mb[1] step 0 avg[] sq[]");
}

// A ',' after an entry announces another one.
TEST(TrainConfigSteps, StateParamTellsWhetherAnotherEntryFollows) {
    ixo_train_config_parser parser;
    ASSERT_TRUE(read_type_and_state(parser, "SGD"));
    std::istringstream entries(R"("a": {"trainable": false} , "b": {"trainable": false} })");
    // The first call takes entry "a" together with the ',' and the blank before it, so the next
    // call starts right at "b". After "b" comes a '}', which is left in the stream for the caller
    // to read.
    EXPECT_TRUE(parser.parse_state_param(entries));
    EXPECT_FALSE(parser.parse_state_param(entries));
    EXPECT_EQ(ixo_train_config_parser::parse_fixed_char(entries, '}'), ZUN_NN_SUCCESS);
}

// ---- the bias split ------------------------------------------------------------------

// ADAM lists of different lengths: h comes from exp_avg, each list is cut at
// min(h, its length).
TEST_F(TrainConfigFiles, AdamSplitCutsEachListInsideItself) {
    ixo_train_config_parser parser;
    ASSERT_TRUE(read_type_and_state(parser, "ADAM", R"({
        "rnn_b": {"trainable": true, "initialized": true, "step": 7,
                  "exp_avg": {"num_elem": 5, "data_in_hex": "3f80000040000000404000004080000040a00000"},
                  "exp_avg_sq": {"num_elem": 1, "data_in_hex": "3e800000"}},
        "gru_b": {"trainable": true, "initialized": false,
                  "exp_avg": {"num_elem": 6, "data_in_hex": "3f80000040000000404000004080000040a0000040c00000"},
                  "exp_avg_sq": {"num_elem": 1, "data_in_hex": "bf800000"}}})"));
    EXPECT_EQ(parser.split_bias(*graph_), ZUN_NN_SUCCESS);
    // rnn_b: h = 2 from exp_avg; its one exp_avg_sq value stays in the first half.
    EXPECT_EQ(state_text(parser.get_optim_tuple("rnn_b")), "trainable initialized mb[] step 7 avg[1 2] sq[0.25]");
    // Both halves carry the flags and the step of the original entry, so step 7 shows up twice. An
    // exp_avg_sq of one value is used up by the first half, cut at min(2, 1) = 1, and nothing is
    // left for this one.
    EXPECT_EQ(state_text(parser.get_optim_tuple("recurrent_rnn_b")),
              "trainable initialized mb[] step 7 avg[3 4 5] sq[]");
    // Six values give h = 6 / 2 = 3. The entry has no step, so both halves stay at 0.
    EXPECT_EQ(state_text(parser.get_optim_tuple("gru_b")), "trainable fresh mb[] step 0 avg[1 2 3] sq[-1]");
    EXPECT_EQ(state_text(parser.get_optim_tuple("recurrent_gru_b")), "trainable fresh mb[] step 0 avg[4 5 6] sq[]");
}

TEST_F(TrainConfigFiles, AdamSplitOfLongerSecondMoment) {
    ixo_train_config_parser parser;
    ASSERT_TRUE(read_type_and_state(parser, "ADAM", R"({"lstm_b": {"trainable": true, "initialized": true,
        "exp_avg": {"num_elem": 2, "data_in_hex": "3f80000040000000"},
        "exp_avg_sq": {"num_elem": 3, "data_in_hex": "3e8000003f0000003f400000"}}})"));
    // Goes through post_processing to show that it performs the split as well. Two exp_avg values
    // give h = 1, so exp_avg_sq is cut after its first value and the recurrent half takes the
    // other two, ending up with a list longer than its exp_avg.
    EXPECT_EQ(parser.post_processing(*graph_), ZUN_NN_SUCCESS);
    EXPECT_EQ(state_text(parser.get_optim_tuple("lstm_b")), "trainable initialized mb[] step 0 avg[1] sq[0.25]");
    EXPECT_EQ(state_text(parser.get_optim_tuple("recurrent_lstm_b")),
              "trainable initialized mb[] step 0 avg[2] sq[0.5 0.75]");
}

// Type none (a parser that read no type): the split stores nothing, not even
// the untrainable halves, so what the parser hands over stays empty.
TEST_F(TrainConfigFiles, NoSplitWithoutOptimizer) {
    ixo_train_config_parser parser;
    EXPECT_EQ(parser.split_bias(*graph_), ZUN_NN_SUCCESS);
    EXPECT_EQ(state_text(parser.get_optim_tuple("lstm_b")), "frozen fresh mb[] step 0 avg[] sq[]");
    EXPECT_EQ(state_text(parser.get_optim_tuple("recurrent_lstm_b")), "frozen fresh mb[] step 0 avg[] sq[]");
}

// ---- defaults and reuse ------------------------------------------------------------

// SGD with an empty options object: the options stay as the parser holds them.
const std::string kSgdWithoutOptions = five_keys("SGD", "", "");

// Reads `text` as a file with a parser that has already been prepared.
read_result read_with(ixo_train_config_parser& parser, const zun_test_scoped_dir& dir, const zun_nn_graph_base& graph,
                      const std::string& text) {
    read_result result;
    const std::string path = dir.write_file("prepared.json", text);
    result.printed = zun_test::log_at(zun_nn_logging::LEVEL_ERROR, [&] {
        // Works on the caller's parser and not on a new one, since what it holds from earlier
        // calls is the subject of these tests. The result is a pair, the configuration first and
        // the status second.
        auto parsed = parser.parse(path, graph);
        result.config = parsed.first;
        result.status = parsed.second;
    });
    return result;
}

// The defaults are what the next read starts from: lr 0.005 (the nearest
// f32), momentum, weight decay and dampening 0, nesterov as it was.
TEST_F(TrainConfigFiles, DefaultsUnderlieTheNextRead) {
    ixo_train_config_parser parser;
    ASSERT_TRUE(read_type_and_state(parser, "SGD"));
    // Every value differs from its default, so a field that set_default_train_config fails to
    // reset would show in the bytes below. Only nesterov is meant to survive.
    std::istringstream options(R"(: {"nesterov": true, "momentum": 0.5, "dampening": 0.25, "lr": 3})");
    ASSERT_EQ(parser.parse_optim_options(options), ZUN_NN_SUCCESS);
    EXPECT_EQ(parser.set_default_train_config(), ZUN_NN_SUCCESS);

    const read_result r = read_with(parser, dir_, *graph_, kSgdWithoutOptions);
    // Success also shows that the type read beforehand does not count against the file, which
    // gives optim_type again: the check for repeated keys covers one read, not the life of the
    // parser.
    EXPECT_EQ(r.status, ZUN_NN_SUCCESS);
    EXPECT_EQ(r.printed, "");
    EXPECT_EQ(r.config.optim_type, IXO_OPTIMIZER_SGD);
    EXPECT_EQ(option_bytes(r.config.optim_options),
              zun_hex("0a d7 a3 3b  00 00 00 00  00 00 00 00  00 00 00 00  01 00 00 00  00 00 00 00"));
    // The read handed everything over: a second read starts empty (its only
    // state entries are the untrainable halves of the bias split).
    const read_result again = read_with(parser, dir_, *graph_, five_keys("ADAM", "", ""));
    EXPECT_EQ(again.status, ZUN_NN_SUCCESS);
    EXPECT_EQ(again.config.optim_type, IXO_OPTIMIZER_ADAM);
    // After handing over its result the parser falls back to zeros, not to the defaults: lr is 0
    // here, not 0.005, until set_default_train_config is called again.
    EXPECT_EQ(option_bytes(again.config.optim_options), kZeroOptions);
    for (const auto& entry : again.config.state_params) {
        EXPECT_EQ(state_text(entry.second), "frozen fresh mb[] step 0 avg[] sq[]") << entry.first;
    }
}

// Bytes of an ADAM record that SGD does not name (amsgrad at 20) are cleared.
TEST_F(TrainConfigFiles, DefaultsClearBytesSgdDoesNotName) {
    ixo_train_config_parser parser;
    ASSERT_TRUE(read_type_and_state(parser, "ADAM"));
    // Leaves out weight_decay on purpose. ADAM keeps it at byte 16, where SGD has nesterov, and
    // the defaults leave nesterov alone, so a value there would survive into the SGD record. The
    // fields that are set cover bytes 4 to 15 and 20 to 23, all of which have to be cleared.
    std::istringstream options(R"(: {"amsgrad": true, "eps": 1, "betas": [1, 1]})");
    ASSERT_EQ(parser.parse_optim_options(options), ZUN_NN_SUCCESS);
    EXPECT_EQ(parser.set_default_train_config(), ZUN_NN_SUCCESS);
    const read_result r = read_with(parser, dir_, *graph_, kSgdWithoutOptions);
    EXPECT_EQ(option_bytes(r.config.optim_options),
              zun_hex("0a d7 a3 3b  00 00 00 00  00 00 00 00  00 00 00 00  00 00 00 00  00 00 00 00"));
}

// The split runs on what the previous steps left: with the defaults and an
// SGD file without state, both halves of every bias are stored untrainable.
TEST_F(TrainConfigFiles, SplitAfterDefaultsStoresUntrainableHalves) {
    ixo_train_config_parser parser;
    ASSERT_EQ(parser.set_default_train_config(), ZUN_NN_SUCCESS);
    const read_result r = read_with(parser, dir_, *graph_, kSgdWithoutOptions);
    // Three biases with two halves each give six names, although the file's state is empty. The
    // defaults have to leave a usable optimizer type or the file has to supply one, because
    // without a type the split stores nothing.
    EXPECT_EQ(state_names(r.config), (names{"gru_b", "lstm_b", "recurrent_gru_b", "recurrent_lstm_b",
                                            "recurrent_rnn_b", "rnn_b"}));
}

}  // namespace
