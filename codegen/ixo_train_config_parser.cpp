/*
 * Reads a training configuration from JSON-like text into an ixo_train_config by recursive
 * descent. parse(path, graph) loads the file, parse(stream) walks it and fills the members,
 * split_bias divides the bias state of recurrent layers, and the members are then moved into the
 * result. The first fault fails the stream, which from then on reads as ended, so the steps can
 * run on without checks and their loops still stop. The stream carries the fault's reason and the
 * parser its key path. The optimizer type must come before the options and before any trainable
 * state.
 */
#include "codegen/ixo_train_config_parser.h"

#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <istream>
#include <iterator>
#include <streambuf>
#include <string>
#include <system_error>

#include "ir/zun_nn_enums.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tensor_math/zun_nn_tensor_util_elementwise_impl.h"

namespace {

using parser = ixo_train_config_parser;
using traits = std::char_traits<char>;

// Logged at level 0.
constexpr char kNotProvided[] = "Training config JSON file is not provided\n";
// Used when split_bias fails; faults in the text itself are logged with their reason and key
// instead.
constexpr char kParsingFailed[] = "Training config parsing failed\n";
constexpr char kBadBoolean[] = "Training config parsing failed while parse boolean\n";
// Printed on standard output; those ending in ": " are followed by the key and "\n".
constexpr char kNotEnough[] = "Training config file is not enough\n";
constexpr char kTypeNotParsed[] = "Optimizer type has not been parsed\n";
constexpr char kInvalidTopLevelKey[] = "Invalid training configuration key in config: ";
constexpr char kInvalidSgdOption[] = "Invalid SGD optim_options configuration key in training config: ";
constexpr char kInvalidAdamOption[] = "Invalid ADAM optim_options configuration key in training config: ";
constexpr char kInvalidSgdData[] = "Invalid sgd state param configuration key in training config: ";
constexpr char kInvalidAdamState[] = "Invalid adam state param configuration key in config: ";
constexpr char kInvalidExpAvgData[] = "Invalid adam state param(exp_avg) configuration key in training config: ";
constexpr char kInvalidExpAvgSqData[] = "Invalid adam state param(exp_avg_sq) configuration key in config: ";

// Lies outside the range of byte values, so a 0xFF byte in the file is not mistaken for the end.
constexpr int kEnd = traits::eof();

// ---- faults -----------------------------------------------------------------

// Why a read failed, kept in the stream's own word slot so that the static
// lexical steps can say it too.
enum fault : int {
    // Must stay 0, the value a stream's word slot has before anything is stored in it.
    kNoFault,
    kEndsEarly,
    kUnexpectedCharacter,
    kWrongType,
    kNotFinite,
    kOutOfRange,
    kKeyGivenTwice,
    kUnknownKey,
    kOtherKey,
    kKeyMissing,
    kUnusableValue,
    kTypeNotRead,
    // Must stay last: it sizes the check on kFaultReasons and bounds the lookup in fault_reason.
    kFaultCount,
};

// Indexed by fault, so the order must follow the enum; the assertion below checks the count but
// not the order.
constexpr const char* kFaultReasons[] = {
    "no fault",
    "the text ends early",
    "an unexpected character",
    "a value of the wrong type",
    "a number that is not finite",
    "a number that does not fit its field",
    "a key given twice",
    "an unknown key",
    "a key other than the one expected here",
    "a key is missing",
    "a value that cannot be used",
    "the optimizer type is not read yet",
};
static_assert(sizeof(kFaultReasons) / sizeof(kFaultReasons[0]) == kFaultCount, "one reason per fault");

// xalloc hands out a new index at each call. The static keeps one for the whole process, so the
// reason is read from the slot it was written to.
int fault_slot() {
    static const int slot = std::ios_base::xalloc();
    return slot;
}

// Fails the stream with its first fault; every later read then sees the end.
void fail_stream(std::istream& stream, fault reason) {
    // A stream that has already failed keeps its reason, since what follows is usually just a
    // consequence of the first fault.
    if (!stream.fail()) {
        stream.iword(fault_slot()) = reason;
        stream.setstate(std::ios::failbit);
    }
}

// The end of the text where something else was expected, or another character.
fault missing_or_unexpected(int c) { return c == kEnd ? kEndsEarly : kUnexpectedCharacter; }

const char* fault_reason(std::istream& stream) {
    const long reason = stream.iword(fault_slot());
    // A stream failed by something other than fail_stream still has 0 in the slot and is described
    // as having an unexpected character.
    return reason > kNoFault && reason < kFaultCount ? kFaultReasons[reason] : kFaultReasons[kUnexpectedCharacter];
}

// ---- characters -------------------------------------------------------------

// The blanks of the classic locale.
bool is_blank(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Decides only where the text of a number stops. Whether the collected characters form a number is
// left to parse_number.
bool is_number_char(int c) { return (c >= '0' && c <= '9') || c == '-' || c == '.' || c == 'e'; }

// The next non-blank character (as an unsigned char value), or kEnd. Read
// straight from the stream's buffer: the reader looks at every character of
// files that embed whole models, and a sentry per character would dominate.
int next_char(std::streambuf* buffer) {
    // A stream can have no buffer at all; it then reads as ended.
    if (buffer == nullptr) {
        return kEnd;
    }
    int c = buffer->sbumpc();
    while (c != kEnd && is_blank(c)) {
        c = buffer->sbumpc();
    }
    return c;
}

// A failed stream reads as its end, so reading stops at the fault.
int next_char(std::istream& stream) { return stream.fail() ? kEnd : next_char(stream.rdbuf()); }

// Gives back `c`, the character next_char has just taken; nothing at the end.
void put_back(std::istream& stream, int c) {
    // Steps back over one character only; blanks skipped before it stay consumed, which is
    // harmless because the next step would skip them too. With text_buffer the whole text is in
    // the get area, so there is room to step back after a read.
    if (c != kEnd) {
        stream.rdbuf()->sungetc();
    }
}

// Returns the character without taking it, so that a caller can recognise an empty object before
// trying to read a key.
int peek_char(std::istream& stream) {
    const int c = next_char(stream);
    put_back(stream, c);
    return c;
}

// The character after a value must be `expected`.
void expect_after_value(std::istream& stream, char expected) {
    // The character is consumed even when it is the wrong one; by then the stream has failed and
    // nothing more is read.
    const int c = next_char(stream);
    if (c != traits::to_int_type(expected)) {
        fail_stream(stream, missing_or_unexpected(c));
    }
}

// Hex digit values by character; -1 for every other character.
constexpr std::array<int8_t, 256> make_hex_values() {
    std::array<int8_t, 256> values{};
    for (int c = 0; c < 256; ++c) {
        // The whole table must be set to -1 first: a zero left from the initialisation would make
        // an unlisted character count as the digit 0.
        values[c] = -1;
    }
    for (int d = 0; d < 10; ++d) {
        values['0' + d] = static_cast<int8_t>(d);
    }
    // Both cases are accepted: 'c' and 'C' give 12, while 'g' keeps -1.
    for (int d = 0; d < 6; ++d) {
        values['a' + d] = static_cast<int8_t>(10 + d);
        values['A' + d] = static_cast<int8_t>(10 + d);
    }
    return values;
}
// Built at compile time, so a lookup costs one array access even for the long hex strings of
// embedded models.
constexpr std::array<int8_t, 256> kHexValues = make_hex_values();

// The cast matters where char is signed: a byte above 0x7F would otherwise be a negative index.
int hex_value(char c) { return kHexValues[static_cast<unsigned char>(c)]; }

// The longest prefix of `text` that is a decimal float, as the nearest f32
// (0 when there is none), whatever locale the host has set; `used` is the
// length of that prefix.
float text_to_float(const std::string& text, size_t& used) {
    // Created once and kept for the life of the process. Without it a host locale with a decimal
    // comma would make "0.5" end after the 0.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    char* end = nullptr;
    // If the "C" locale could not be created, the number is read under the host's current locale
    // instead.
    const float value = c_locale == static_cast<locale_t>(nullptr) ? std::strtof(text.c_str(), &end)
                                                                     : strtof_l(text.c_str(), &end, c_locale);
    // For "1-2" the value is 1 and `used` is 1 out of 3 characters; parse_number sees the mismatch
    // and refuses the text.
    used = static_cast<size_t>(end - text.c_str());
    return value;
}

// The 32-bit integer fields ("num_elem", "step"): a value in range, truncated
// toward zero.
bool fits_int32(float value) { return value >= -2147483648.0f && value < 2147483648.0f; }
// parse_integer calls this even for a value it has just refused, so a plain cast, which is
// undefined outside the target range, would not do.
int32_t to_int32(float value) { return zun_nn_elementwise::saturate_trunc<int32_t>(static_cast<double>(value)); }

// ---- messages ---------------------------------------------------------------

void say(const char* text) { std::fputs(text, stdout); }

// Written whole: a key from the file may hold any byte.
void say_key(const char* prefix, const std::string& key) {
    std::string line(prefix);
    line += key;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
}

// ---- objects ----------------------------------------------------------------

template <typename Row>
const Row* find_key(const Row* begin, const Row* end, const std::string& key) {
    // Compares contents, since std::string is matched against a C string. The result points into
    // the table itself, which lets parse_contents work out the row's index.
    for (const Row* row = begin; row != end; ++row) {
        if (key == row->key) {
            return row;
        }
    }
    return nullptr;
}

// For tables known at compile time. parse_optim_options picks its table at run time and uses the
// pointer form above.
template <typename Row, size_t N>
const Row* find_key(const Row (&rows)[N], const std::string& key) {
    return find_key(rows, rows + N, key);
}

// Pairs a key with the step that reads its value. Such a step starts at the ':' because read_keys
// has taken just the key.
struct top_level_key {
    const char* key;
    int (parser::*read)(std::istream&);
};

// The file may use another order as far as this table is concerned. The order here decides which
// key is named when several are missing: the first missing row.
constexpr top_level_key kTopLevelKeys[] = {
    {"optim_type", &parser::parse_optim_type},
    {"optim_options", &parser::parse_optim_options},
    {"state_params", &parser::parse_state_params},
    {"train2infer_tensor_map", &parser::parse_train2infer_tensor_map},
    {"inference_onnx_model", &parser::parse_inference_onnx},
};
constexpr size_t kTopLevelKeyCount = sizeof(kTopLevelKeys) / sizeof(kTopLevelKeys[0]);

struct optimizer_name {
    const char* key;
    ixo_optimizer_type_t type;
};

// Upper case only, because parse_optim_type converts the name before the lookup.
constexpr optimizer_name kOptimizerNames[] = {{"SGD", IXO_OPTIMIZER_SGD}, {"ADAM", IXO_OPTIMIZER_ADAM}};

// ---- options ----------------------------------------------------------------

enum class option_kind {
    number,   // ':' number
    pair,     // ':' '[' number ',' number ']'
    boolean,  // ':' boolean, one byte
};

// Describes an option by its form and its place in the record, so that read_option can fill either
// optimizer's view with the same code.
struct option_key {
    const char* key;
    option_kind kind;
    size_t offset;  // in the 24-byte record
};

// Rows need not follow the record's layout, because the offset places the value: dampening is
// listed before weight_decay but goes to byte 12, while weight_decay goes to byte 8.
constexpr option_key kSgdOptionKeys[] = {
    {"lr", option_kind::number, offsetof(ixo_sgd_options, lr)},
    {"momentum", option_kind::number, offsetof(ixo_sgd_options, momentum)},
    {"dampening", option_kind::number, offsetof(ixo_sgd_options, dampening)},
    {"weight_decay", option_kind::number, offsetof(ixo_sgd_options, weight_decay)},
    {"nesterov", option_kind::boolean, offsetof(ixo_sgd_options, nesterov)},
};

constexpr option_key kAdamOptionKeys[] = {
    {"lr", option_kind::number, offsetof(ixo_adam_options, lr)},
    {"betas", option_kind::pair, offsetof(ixo_adam_options, betas)},
    {"eps", option_kind::number, offsetof(ixo_adam_options, eps)},
    {"weight_decay", option_kind::number, offsetof(ixo_adam_options, weight_decay)},
    {"amsgrad", option_kind::boolean, offsetof(ixo_adam_options, amsgrad)},
};

struct optimizer_options {
    ixo_optimizer_type_t type;
    const option_key* begin;
    const option_key* end;
    const char* invalid_key;
};

// IXO_OPTIMIZER_NONE has no row on purpose of the lookup: parse_optim_options finds nothing for it
// and reports that the type is not read yet.
constexpr optimizer_options kOptimizerOptions[] = {
    {IXO_OPTIMIZER_SGD, std::begin(kSgdOptionKeys), std::end(kSgdOptionKeys), kInvalidSgdOption},
    {IXO_OPTIMIZER_ADAM, std::begin(kAdamOptionKeys), std::end(kAdamOptionKeys), kInvalidAdamOption},
};

// The record is filled byte-wise at the offsets of the type's view: it is a
// file format, not a C++ object that one view owns.
unsigned char* record_bytes(ixo_optimizer_options_t& options) { return reinterpret_cast<unsigned char*>(&options); }

// Copied as bytes, so the target need not be a float object.
void store_float(unsigned char* at, float value) { std::memcpy(at, &value, sizeof(value)); }

// The value of one option into the record; the OR of its punctuation statuses.
int read_option(std::istream& stream, const option_key& option, unsigned char* record) {
    // Reading goes on after a fault. A failed stream makes parse_number return 0, and the caller
    // learns of the fault from the stream.
    int status = parser::parse_fixed_char(stream, ':');
    unsigned char* at = record + option.offset;
    switch (option.kind) {
        case option_kind::number:
            store_float(at, parser::parse_number(stream));
            break;
        case option_kind::pair:
            status |= parser::parse_fixed_char(stream, '[');
            store_float(at, parser::parse_number(stream));
            status |= parser::parse_fixed_char(stream, ',');
            // The second number goes four bytes further on: betas starts at byte 4, so the pair
            // fills bytes 4 to 7 and 8 to 11.
            store_float(at + sizeof(float), parser::parse_number(stream));
            status |= parser::parse_fixed_char(stream, ']');
            break;
        case option_kind::boolean:
            *at = parser::parse_boolean(stream) ? 1 : 0;
            break;
    }
    return status;
}

// ---- state ------------------------------------------------------------------

struct adam_list_key {
    const char* key;
    std::vector<float> ixo_tensor_optim_state::*list;
    const char* invalid_key;  // for the keys of its state-data object
};

constexpr adam_list_key kAdamListKeys[] = {
    {"exp_avg", &ixo_tensor_optim_state::exp_avg, kInvalidExpAvgData},
    {"exp_avg_sq", &ixo_tensor_optim_state::exp_avg_sq, kInvalidExpAvgSqData},
};

// Elements [0, min(h, size)) and [min(h, size), size): the cut stays inside
// a list that is shorter than the one h was taken from.
std::vector<float> head(const std::vector<float>& list, size_t h) {
    // With h = 3, a list of four gives a head of three and a tail of one; a list of two gives a
    // head of two and an empty tail.
    return std::vector<float>(list.begin(), list.begin() + std::min(h, list.size()));
}

std::vector<float> tail(const std::vector<float>& list, size_t h) {
    return std::vector<float>(list.begin() + std::min(h, list.size()), list.end());
}

constexpr zun_nn_op_type kRecurrentOps[] = {LSTM, GRU, RNN};
// Input port from which split_bias takes the bias tensor, for all the op types listed above.
constexpr int kRecurrentBiasInput = 3;
// Forms the name of the second half's entry: the bias "b" keeps its own name for the first half
// and gets "recurrent_b" for the second.
constexpr char kRecurrentPrefix[] = "recurrent_";

// Returned beside a failing status, so that callers get a well-formed value without any partly
// read data.
ixo_train_config empty_config() {
    return ixo_train_config(IXO_OPTIMIZER_NONE, ixo_optimizer_options_t{}, {}, {}, {});
}

// The file as one text; false (logged with the path) for a file that cannot
// be opened or read. Sized up front where the file can tell its size, so that
// a large file is copied into memory once.
bool read_file(const std::string& path, std::string& text) {
    std::error_code ignored;
    std::ifstream file;
    // Directories are turned away first because on Linux opening one for reading can succeed and
    // fail only at the first read. The error code form does not throw; if the check itself fails,
    // the open decides.
    if (!std::filesystem::is_directory(path, ignored)) {
        file.open(path, std::ios::binary);
    }
    if (!file.is_open()) {
        zun_nn_logging::error("Cannot open the training config file %s", path);
        return false;
    }
    // The size found here only reserves memory. The loop below reads to the end whatever this
    // says, so a wrong or missing size costs speed and not correctness.
    if (file.seekg(0, std::ios::end)) {
        const std::streamoff size = file.tellg();
        if (size > 0) {
            text.reserve(static_cast<size_t>(size));
        }
    }
    // A pipe cannot seek: it is then read from where it stands.
    file.clear();
    file.seekg(0, std::ios::beg);
    // Clears the failure a pipe's seek has just caused; with it set, the first read would return
    // nothing.
    file.clear();
    char chunk[1 << 16];
    // The last, short read sets the fail bit but still delivers bytes, hence the gcount test. A
    // file of 70000 bytes comes as 65536, then 4464, then 0, which ends the loop.
    while (file.read(chunk, sizeof(chunk)) || file.gcount() > 0) {
        text.append(chunk, static_cast<size_t>(file.gcount()));
    }
    // Reaching the end also sets the fail bit, so only the bad bit tells a real read error.
    if (file.bad()) {
        zun_nn_logging::error("Cannot read the training config file %s", path);
        return false;
    }
    return true;
}

// A read-only stream buffer over text that outlives it: the steps read the
// file's one copy in memory.
class text_buffer : public std::streambuf {
public:
    // An empty text is fine: &text[0] then points at the terminating NUL and the readable range is
    // empty. No refill is defined, so the end of the range is the end of input. The text must not
    // be changed while the buffer is in use.
    explicit text_buffer(std::string& text) {
        char* begin = &text[0];
        setg(begin, begin, begin + text.size());
    }
};

}  // namespace

// Keeps a key on the parser's path while its value is read, and records the path if the stream
// fails in that time. Inner scopes close first, so the deepest key is the one noted and the outer
// scopes then find the fault already recorded. A bad count in SGD state could give
// "state_params.fc1.momentum_buffer.num_elem".
class ixo_train_config_parser::key_scope {
public:
    key_scope(ixo_train_config_parser& parser, std::istream& stream, const std::string& key)
        : mParser(parser), mStream(stream), mFailedBefore(stream.fail()) {
        mParser.mKeyPath.push_back(key);
    }
    ~key_scope() {
        // A scope opened after the failure must stay silent, or it would blame a key that was not
        // being read when the fault occurred.
        if (!mFailedBefore && mStream.fail()) {
            mParser.note_fault();
        }
        // Comes after note_fault, which still needs this key on the path.
        mParser.mKeyPath.pop_back();
    }
    // A copy would remove a key from the path a second time.
    key_scope(const key_scope&) = delete;
    key_scope& operator=(const key_scope&) = delete;

private:
    ixo_train_config_parser& mParser;
    std::istream& mStream;
    const bool mFailedBefore;
};

// Freezes the current key path as the place of the fault. An empty path leaves mFaultKey empty,
// which parse words as "the top level".
void ixo_train_config_parser::note_fault() {
    if (mFaultNoted) {
        return;
    }
    mFaultNoted = true;
    mFaultKey.clear();
    for (const std::string& key : mKeyPath) {
        mFaultKey += (mFaultKey.empty() ? "" : ".") + key;
    }
}

// For faults that show up after the key's own scope has closed, such as a missing key or data that
// does not match its count. The key is put on the path just long enough to be recorded.
void ixo_train_config_parser::fail_at(std::istream& stream, int reason, const std::string& key) {
    if (stream.fail()) {
        return;
    }
    fail_stream(stream, static_cast<fault>(reason));
    mKeyPath.push_back(key);
    note_fault();
    mKeyPath.pop_back();
}

// Reads the keys of an object whose '{' is already taken, and takes the closing '}' itself. on_key
// must read from the ':' to the end of the value and leave the ',' or '}' that follows. Callers
// therefore must not look for the '}' again.
template <typename OnKey>
void ixo_train_config_parser::read_keys(std::istream& stream, OnKey&& on_key) {
    if (peek_char(stream) == '}') {  // an object without keys
        next_char(stream);
        return;
    }
    // Local to the object being read, so the same key may appear in different objects.
    std::vector<std::string> seen;  // short: an unknown key ends the read
    for (;;) {
        // Read before the scope opens, so a fault in the key itself is charged to the enclosing
        // object.
        const std::string key = parse_string(stream);
        if (stream.fail()) {
            return;
        }
        key_scope scope(*this, stream, key);
        if (key.empty()) {
            fail_stream(stream, kUnknownKey);
            return;
        }
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) {
            fail_stream(stream, kKeyGivenTwice);
            return;
        }
        seen.push_back(key);
        on_key(key);
        // If on_key failed the stream, this returns the end, and the failure below keeps the
        // earlier reason. After a ',' another key is required: in {"lr":1,} the '}' is met by
        // parse_string and refused.
        const int c = next_char(stream);
        if (c == '}') {
            return;
        }
        if (c != ',') {
            fail_stream(stream, missing_or_unexpected(c));
            return;
        }
    }
}

// The text passes through a float, so 16777217 arrives as 16777216. 2147483647 rounds up to
// 2147483648 and is refused as out of range. A fraction is cut off: 2.9 gives 2.
int32_t ixo_train_config_parser::parse_integer(std::istream& stream) {
    const float value = parse_number(stream);
    if (!fits_int32(value)) {
        fail_stream(stream, kOutOfRange);
    }
    return to_int32(value);
}

ixo_train_config_parser::ixo_train_config_parser() { reset(); }

// Drops what was read but leaves the fault key alone; parse(stream) clears that when it starts.
void ixo_train_config_parser::reset() {
    mOptimType = IXO_OPTIMIZER_NONE;
    mOptimOptions = ixo_optimizer_options_t{};
    mStateParams.clear();
    mInferenceModel.clear();
    mTrain2InferTensorMap.clear();
}

// On failure the configuration returned is empty and the members are reset, so nothing of a
// half-read file remains in the parser.
std::pair<ixo_train_config, int> ixo_train_config_parser::parse(const std::string& path,
                                                                const zun_nn_graph_base& graph) {
    if (path.empty()) {
        reset();
        zun_nn_logging::print(zun_nn_logging::LEVEL_USER, std::string(kNotProvided));
        return {empty_config(), ZUN_NN_ERR_UNSUPPORTED};
    }
    std::string text;
    if (!read_file(path, text)) {
        reset();
        return {empty_config(), ZUN_NN_ERR_INVALID};
    }
    // Neither the buffer nor the stream copies the text, so `text` has to be declared before them
    // and outlive both.
    text_buffer buffer(text);
    std::istream stream(&buffer);
    if (parse(stream) != ZUN_NN_SUCCESS) {
        // The message must be put together while the stream still exists, because the reason is
        // stored in it.
        zun_nn_logging::error("Training config file " + path + ": " + fault_reason(stream) + " at " +
                              (mFaultKey.empty() ? std::string("the top level") : "key \"" + mFaultKey + "\""));
        reset();
        return {empty_config(), ZUN_NN_ERR_INVALID};
    }
    // Runs once the whole text is read, because it looks bias tensors up in the finished state
    // map, and before the move below, because it changes that map.
    const int status = split_bias(graph);
    if (status != ZUN_NN_SUCCESS) {
        reset();
        zun_nn_logging::print(zun_nn_logging::LEVEL_USER, std::string(kParsingFailed));
        return {empty_config(), status};
    }
    ixo_train_config config(mOptimType, mOptimOptions, std::move(mStateParams), std::move(mTrain2InferTensorMap),
                            std::move(mInferenceModel));
    // The moved-from containers are in an unspecified state; this empties them so that the parser
    // can be used again.
    reset();
    return {std::move(config), ZUN_NN_SUCCESS};
}

int ixo_train_config_parser::parse(std::istream& stream) {
    // Left over from an earlier read, these would make note_fault keep the old key for a new
    // fault.
    mKeyPath.clear();
    mFaultKey.clear();
    mFaultNoted = false;
    // The status can be ignored because a mismatch also fails the stream, which is checked at the
    // end.
    parse_fixed_char(stream, '{');
    // The key loop of the contents takes the closing '}' after the last value.
    parse_contents(stream);
    // A failed stream gives the end here as well, so this adds no second fault.
    const int c = next_char(stream);
    if (c != kEnd) {
        fail_stream(stream, kUnexpectedCharacter);  // text after the closing '}'
    }
    if (stream.fail()) {
        // Records the top level if no key scope has recorded a deeper place already.
        note_fault();
        return ZUN_NN_ERR_INVALID;
    }
    return ZUN_NN_SUCCESS;
}

// Requires each top-level key exactly once: read_keys refuses repeats, so a count equal to the
// table's size means that none is missing.
int ixo_train_config_parser::parse_contents(std::istream& stream) {
    int status = ZUN_NN_SUCCESS;
    size_t counted = 0;
    bool read[kTopLevelKeyCount] = {};
    read_keys(stream, [&](const std::string& key) {
        const top_level_key* row = find_key(kTopLevelKeys, key);
        if (row == nullptr) {
            say_key(kInvalidTopLevelKey, key);
            fail_stream(stream, kUnknownKey);
            // Leaves only the callback; read_keys then finds the stream failed and stops.
            return;
        }
        status |= (this->*(row->read))(stream);
        // The distance from the start of the table is the row's index.
        read[row - kTopLevelKeys] = true;
        ++counted;
    });
    // Also reached when an early fault cut the reading short. The message is still printed, but
    // fail_at then changes nothing, so the original fault is the one logged.
    if (counted != kTopLevelKeyCount) {
        say(kNotEnough);
        for (size_t i = 0; i < kTopLevelKeyCount; ++i) {
            if (!read[i]) {
                fail_at(stream, kKeyMissing, kTopLevelKeys[i].key);
            }
        }
        return ZUN_NN_ERR_INVALID;
    }
    return stream.fail() ? ZUN_NN_ERR_INVALID : status;
}

int ixo_train_config_parser::parse_optim_type(std::istream& stream) {
    const int status = parse_fixed_char(stream, ':');
    std::string name = parse_string(stream);
    // Makes the name independent of case, so "sgd" and "Sgd" both match "SGD". Only ASCII letters
    // are changed, whatever the host's locale.
    for (char& c : name) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    const optimizer_name* row = find_key(kOptimizerNames, name);
    mOptimType = row != nullptr ? row->type : IXO_OPTIMIZER_NONE;
    if (row == nullptr) {
        fail_stream(stream, kUnusableValue);
        return ZUN_NN_ERR_INVALID;
    }
    return status;
}

int ixo_train_config_parser::parse_optim_options(std::istream& stream) {
    int status = parse_fixed_char(stream, ':');
    status |= parse_fixed_char(stream, '{');
    // The table is picked by the type read so far, which is why "optim_type" has to precede
    // "optim_options" in the file.
    const optimizer_options* options = nullptr;
    for (const optimizer_options& row : kOptimizerOptions) {
        if (row.type == mOptimType) {
            options = &row;
        }
    }
    if (options == nullptr) {
        say(kTypeNotParsed);
        fail_stream(stream, kTypeNotRead);
        return ZUN_NN_ERR_INVALID;
    }
    // Values go straight into the member record. An option that the file leaves out keeps the zero
    // bytes that reset put there.
    unsigned char* record = record_bytes(mOptimOptions);
    read_keys(stream, [&](const std::string& key) {
        const option_key* option = find_key(options->begin, options->end, key);
        if (option == nullptr) {
            say_key(options->invalid_key, key);
            fail_stream(stream, kUnknownKey);
            return;
        }
        status |= read_option(stream, *option, record);
    });
    return stream.fail() ? ZUN_NN_ERR_INVALID : status;
}

int ixo_train_config_parser::parse_state_params(std::istream& stream) {
    parse_fixed_char(stream, ':');
    parse_fixed_char(stream, '{');
    // Without this check an empty object would be taken for an entry with a missing name.
    if (peek_char(stream) != '}') {
        while (parse_state_param(stream)) {
        }
    }
    // Still waiting in the stream, because parse_state_param gives back the character that ended
    // the last entry.
    parse_fixed_char(stream, '}');
    return stream.fail() ? ZUN_NN_ERR_INVALID : ZUN_NN_SUCCESS;
}

// Reads one tensor's entry and returns true when a ',' promises another. The keys must come in a
// fixed order up to the optimizer's own part. Entries do not go through read_keys, so a trainable
// tensor named twice keeps the later state.
bool ixo_train_config_parser::parse_state_param(std::istream& stream) {
    const std::string name = parse_string(stream);
    key_scope entry(*this, stream, name);
    parse_fixed_char(stream, ':');
    parse_fixed_char(stream, '{');
    ixo_tensor_optim_state state;
    {
        key_scope key(*this, stream, "trainable");
        parse_fixed_string(stream, "trainable");
        parse_fixed_char(stream, ':');
        state.trainable = parse_boolean(stream);
        // An untrainable entry holds "trainable" only: its '}' follows.
        expect_after_value(stream, state.trainable ? ',' : '}');
    }
    // An untrainable entry is read but not stored; get_optim_tuple answers for it with the default
    // entry, whose trainable flag is false as well.
    if (state.trainable) {
        int after = kEnd;
        {
            key_scope key(*this, stream, "initialized");
            parse_fixed_string(stream, "initialized");
            parse_fixed_char(stream, ':');
            state.initialized = parse_boolean(stream);
            after = next_char(stream);
            // A '}' may follow directly for ADAM only, whose remaining keys are optional. For SGD
            // "momentum_buffer" is required, so a ',' must come.
            if (after != ',' && (after != '}' || mOptimType != IXO_OPTIMIZER_ADAM)) {
                fail_stream(stream, missing_or_unexpected(after));
            }
        }
        switch (mOptimType) {
            case IXO_OPTIMIZER_ADAM:
                // parse_adam_state takes the entry's closing '}' through read_keys, and without a
                // ',' it has been taken above. SGD reads a fixed key and so takes its '}' itself.
                if (after == ',') {  // else an entry that leaves every ADAM key out
                    parse_adam_state(stream, state);
                }
                mStateParams[name] = std::move(state);
                break;
            case IXO_OPTIMIZER_SGD: {
                {
                    key_scope key(*this, stream, "momentum_buffer");
                    parse_fixed_string(stream, "momentum_buffer");
                    parse_fixed_char(stream, ':');
                    state.momentum_buffer = parse_state_data(stream, kInvalidSgdData);
                }
                parse_fixed_char(stream, '}');
                mStateParams[name] = std::move(state);
                break;
            }
            default:
                say(kTypeNotParsed);
                fail_stream(stream, kTypeNotRead);
                break;
        }
    }
    const int c = next_char(stream);
    if (c == ',') {
        return true;
    }
    // Normally the '}' of the whole state object, which parse_state_params expects to read.
    put_back(stream, c);
    return false;
}

// Starts in the middle of the entry, after "initialized" and its comma. Keys may come in any
// order, and one left out keeps its default: step 0 or an empty list.
void ixo_train_config_parser::parse_adam_state(std::istream& stream, ixo_tensor_optim_state& state) {
    read_keys(stream, [&](const std::string& key) {
        if (key == "step") {
            parse_fixed_char(stream, ':');
            state.step = parse_integer(stream);
            return;
        }
        const adam_list_key* row = find_key(kAdamListKeys, key);
        if (row == nullptr) {
            say_key(kInvalidAdamState, key);
            fail_stream(stream, kUnknownKey);
            return;
        }
        parse_fixed_char(stream, ':');
        state.*(row->list) = parse_state_data(stream, row->invalid_key);
    });
}

std::vector<float> ixo_train_config_parser::parse_state_data(std::istream& stream, const char* invalid_key) {
    parse_fixed_char(stream, '{');
    // The keys may come in any order, so the count and the hex text are both kept until the object
    // is complete and converted afterwards.
    int32_t count = -1;
    std::string hex;
    read_keys(stream, [&](const std::string& key) {
        if (key == "num_elem") {
            parse_fixed_char(stream, ':');
            count = parse_integer(stream);
        } else if (key == "ixo_data_type") {
            parse_fixed_char(stream, ':');
            // The value must be a number but is not used; the data are read as 32-bit floats in
            // either case.
            parse_number(stream);
        } else if (key == "data_in_hex") {
            parse_fixed_char(stream, ':');
            hex = parse_string(stream);
        } else {
            say_key(invalid_key, key);
            fail_stream(stream, kUnknownKey);
        }
    });
    std::vector<float> values = get_float_array(hex, count);
    // A count of zero gives an empty list without a fault; a positive count must produce values.
    // The scope of "data_in_hex" has closed by now, so fail_at supplies the key.
    if (count > 0 && values.empty()) {  // fewer hex groups than counted, or not hex
        fail_at(stream, kUnusableValue, "data_in_hex");
    }
    return values;
}

// Does not use read_keys: a name given twice keeps the later value, and a fault inside the map is
// reported for the map as a whole.
int ixo_train_config_parser::parse_train2infer_tensor_map(std::istream& stream) {
    int status = parse_fixed_char(stream, ':');
    status |= parse_fixed_char(stream, '{');
    if (peek_char(stream) != '}') {
        for (;;) {
            std::string key = parse_string(stream);
            status |= parse_fixed_char(stream, ':');
            mTrain2InferTensorMap[std::move(key)] = parse_string(stream);
            const int c = next_char(stream);
            if (c != ',') {
                // The character is left for the check of the closing '}' below. After a fault it
                // is the end, which also leaves the loop.
                put_back(stream, c);
                break;
            }
        }
    }
    status |= parse_fixed_char(stream, '}');
    return stream.fail() ? ZUN_NN_ERR_INVALID : status;
}

int ixo_train_config_parser::parse_inference_onnx(std::istream& stream) {
    const int status = parse_fixed_char(stream, ':');
    const std::string hex = parse_string(stream);
    mInferenceModel = get_byte_array(hex);
    // An empty string is accepted and gives an empty model, so the result alone cannot tell a
    // fault.
    if (!hex.empty() && mInferenceModel.empty()) {  // odd length or not hex
        fail_stream(stream, kUnusableValue);
    }
    return stream.fail() ? ZUN_NN_ERR_INVALID : status;
}

// Blanks are skipped inside strings as they are between tokens, so "fc 1" reads as "fc1". A
// backslash is an ordinary character, so a quote after one still ends the string.
std::string ixo_train_config_parser::parse_string(std::istream& stream) {
    std::string text;
    const int open = next_char(stream);
    if (open != '"') {
        fail_stream(stream, open == kEnd ? kEndsEarly : kWrongType);
        return text;
    }
    // Straight from the buffer: strings carry whole models in hex.
    std::streambuf* buffer = stream.rdbuf();
    // Reading from the buffer bypasses the stream's fail check; this is sound because the opening
    // quote was just read from a stream that had not failed.
    int c = next_char(buffer);
    for (; c != kEnd && c != '"'; c = next_char(buffer)) {
        if (c < 0x20) {  // NUL and the other control characters that are no blanks
            fail_stream(stream, kUnexpectedCharacter);
            return text;
        }
        text.push_back(traits::to_char_type(c));
    }
    if (c == kEnd) {
        fail_stream(stream, kEndsEarly);
    }
    return text;
}

float ixo_train_config_parser::parse_number(std::istream& stream) {
    std::string text;
    int c = next_char(stream);
    while (c != kEnd && is_number_char(c)) {
        text.push_back(traits::to_char_type(c));
        c = next_char(stream);
    }
    // The character after the number belongs to the caller, which checks that it is the
    // punctuation due there.
    put_back(stream, c);
    // A quote, a brace or a word where a number should stand ends the loop at once and lands here.
    if (text.empty()) {
        fail_stream(stream, c == kEnd ? kEndsEarly : kWrongType);
        return 0.0f;
    }
    size_t used = 0;
    const float value = text_to_float(text, used);
    if (used != text.size()) {
        // "1-2", or "1e" and "-" cut off by the end of the text.
        fail_stream(stream, c == kEnd ? kEndsEarly : kUnexpectedCharacter);
    } else if (!std::isfinite(value)) {
        fail_stream(stream, kNotFinite);  // past the f32 range: 1e999, hundreds of digits
    }
    return value;
}

// Collects up to the next ',' or '}', so it suits booleans that are values in an object. Only
// lower-case "true" and "false" count.
bool ixo_train_config_parser::parse_boolean(std::istream& stream) {
    std::string text;
    int c = next_char(stream);
    while (c != kEnd && c != ',' && c != '}') {
        text.push_back(traits::to_char_type(c));
        c = next_char(stream);
    }
    put_back(stream, c);
    if (text == "true") {
        return true;
    }
    if (text != "false") {
        // On a stream that had already failed the text is empty, and the message would blame a
        // boolean that was not the cause.
        if (!stream.fail()) {
            zun_nn_logging::print(zun_nn_logging::LEVEL_USER, std::string(kBadBoolean));
        }
        fail_stream(stream, c == kEnd ? kEndsEarly : kWrongType);
    }
    return false;
}

// A mismatch both fails the stream and returns an error, so callers may check either one.
int ixo_train_config_parser::parse_fixed_char(std::istream& stream, char ch) {
    const int c = next_char(stream);
    if (c == traits::to_int_type(ch)) {
        return ZUN_NN_SUCCESS;
    }
    fail_stream(stream, missing_or_unexpected(c));
    return ZUN_NN_ERR_INVALID;
}

int ixo_train_config_parser::parse_fixed_string(std::istream& stream, const std::string& text) {
    if (parse_string(stream) == text && !stream.fail()) {
        return ZUN_NN_SUCCESS;
    }
    // Has an effect only for a well-formed string that differs; if parse_string itself failed, its
    // reason stays.
    fail_stream(stream, kOtherKey);
    return ZUN_NN_ERR_INVALID;
}

// Turns groups of eight hex digits into floats, the most significant digit first: "3f800000" gives
// the bits 0x3f800000, which is 1.0. Digits beyond the count are ignored. An empty result stands
// for failure as well as for a count of zero.
std::vector<float> ixo_train_config_parser::get_float_array(const std::string& hex, int32_t count) {
    constexpr size_t kDigits = 2 * sizeof(uint32_t);
    // Checked against the text before anything is sized from the count.
    if (count <= 0 || hex.size() / kDigits < static_cast<size_t>(count)) {
        return {};
    }
    std::vector<float> values;
    values.reserve(static_cast<size_t>(count));
    for (size_t group = 0; group < static_cast<size_t>(count); ++group) {
        uint32_t bits = 0;
        for (size_t i = group * kDigits; i < (group + 1) * kDigits; ++i) {
            const int digit = hex_value(hex[i]);
            // One bad digit discards the values already converted, so the caller does not get a
            // partial list.
            if (digit < 0) {
                return {};
            }
            // Shifting by four bits makes room for the next digit: 3 followed by f gives 0x3f.
            bits = (bits << 4) | static_cast<uint32_t>(digit);
        }
        float value;
        // Copies the bit pattern; a cast would convert the integer's numeric value instead.
        std::memcpy(&value, &bits, sizeof(value));
        values.push_back(value);
    }
    return values;
}

// Two digits make one byte, the high half first: "0aff" gives 0x0a and 0xff. Odd length or a bad
// digit gives an empty result, which parse_inference_onnx tells apart from empty input by looking
// at the text.
std::vector<uint8_t> ixo_train_config_parser::get_byte_array(const std::string& hex) {
    if (hex.size() % 2 != 0) {
        return {};
    }
    std::vector<uint8_t> bytes(hex.size() / 2);
    for (size_t i = 0; i < bytes.size(); ++i) {
        const int high = hex_value(hex[2 * i]);
        const int low = hex_value(hex[2 * i + 1]);
        if (high < 0 || low < 0) {
            return {};
        }
        bytes[i] = static_cast<uint8_t>((high << 4) | low);
    }
    return bytes;
}

// Divides the state of a recurrent layer's bias into an input half, kept under the tensor's name,
// and a recurrent half under the prefixed name.
int ixo_train_config_parser::split_bias(const zun_nn_graph_base& graph) {
    zun_nn_node_list nodes;
    int status = ZUN_NN_SUCCESS;
    for (zun_nn_op_type op : kRecurrentOps) {
        status |= graph.get_op_nodes(nodes, op);
    }
    if (mOptimType != IXO_OPTIMIZER_SGD && mOptimType != IXO_OPTIMIZER_ADAM) {
        return status;
    }
    for (const zun_nn_node* node : nodes) {
        const zun_nn_tensor* bias = node != nullptr ? node->get_tensor(ZUN_NN_PORT_INPUT, kRecurrentBiasInput) : nullptr;
        if (bias == nullptr) {
            // A recurrent node without a bias tensor has nothing to divide.
            continue;
        }
        const std::string& name = bias->name();
        // Must be a copy, since the entry of this name is replaced below. A bias without recorded
        // state gives the default entry, and two untrainable, empty halves are stored for it.
        const ixo_tensor_optim_state entry = get_optim_tuple(name);
        ixo_tensor_optim_state input{entry.trainable, entry.initialized, {}, 0, {}, {}};
        ixo_tensor_optim_state recurrent = input;
        if (mOptimType == IXO_OPTIMIZER_ADAM) {
            // One cut, taken from exp_avg, serves both lists. Six values give two halves of three;
            // with five the cut is 2, so the recurrent part gets the extra value.
            const size_t h = entry.exp_avg.size() / 2;
            // The step counts updates of the tensor as a whole, so both halves carry it unchanged.
            input.step = recurrent.step = entry.step;
            input.exp_avg = head(entry.exp_avg, h);
            input.exp_avg_sq = head(entry.exp_avg_sq, h);
            recurrent.exp_avg = tail(entry.exp_avg, h);
            recurrent.exp_avg_sq = tail(entry.exp_avg_sq, h);
        } else {
            const size_t h = entry.momentum_buffer.size() / 2;
            input.momentum_buffer = head(entry.momentum_buffer, h);
            recurrent.momentum_buffer = tail(entry.momentum_buffer, h);
        }
        mStateParams[kRecurrentPrefix + name] = std::move(recurrent);
        mStateParams[name] = std::move(input);
    }
    return status;
}

// Must not follow another split of the same state: the first half, now stored under the bias name,
// would be halved again.
int ixo_train_config_parser::post_processing(const zun_nn_graph_base& graph) { return split_bias(graph); }

// Sets SGD with a learning rate of 0.005 and zeros the other options except nesterov. The tensor
// state, the name map and the inference model are left as they are.
int ixo_train_config_parser::set_default_train_config() {
    constexpr size_t kNesterov = offsetof(ixo_sgd_options, nesterov);
    // Read before the record is zeroed below, so that the flag can be put back afterwards.
    const unsigned char nesterov = record_bytes(mOptimOptions)[kNesterov];
    mOptimType = IXO_OPTIMIZER_SGD;
    mOptimOptions = ixo_optimizer_options_t{};
    unsigned char* record = record_bytes(mOptimOptions);
    store_float(record + offsetof(ixo_sgd_options, lr), 0.005f);
    record[kNesterov] = nesterov;
    return ZUN_NN_SUCCESS;
}

// Returns a copy, so callers may change it freely. An unknown name is not inserted and gives the
// default entry.
ixo_tensor_optim_state ixo_train_config_parser::get_optim_tuple(const std::string& name) const {
    auto it = mStateParams.find(name);
    return it != mStateParams.end() ? it->second : ixo_tensor_optim_state{};
}
