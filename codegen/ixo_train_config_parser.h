#ifndef IXO_TRAIN_CONFIG_PARSER_H
#define IXO_TRAIN_CONFIG_PARSER_H

#include <cstdint>
#include <istream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "codegen/ixo_optimizer_options.h"
#include "codegen/ixo_tensor_optim_state.h"
#include "codegen/ixo_train_config.h"

class zun_nn_graph_base;

// Reader of the training configuration file. Not a JSON parser: it reads one
// fixed layout character by character and keeps going after what it does not
// understand, reporting it as a message.
//
//   { "optim_type": "SGD" | "ADAM",                 (any case)
//     "optim_options": { key: value, ... },          (after the type)
//     "state_params": { "<tensor>": { "trainable": b, "initialized": b,
//                                     SGD:  "momentum_buffer": data }
//                                     ADAM: "step": n, "exp_avg": data,
//                                           "exp_avg_sq": data } , ... },
//     "train2infer_tensor_map": { "<train name>": "<inference name>", ... },
//     "inference_onnx_model": "<hex bytes>" }
//   data = { "num_elem": n, "ixo_data_type": n, "data_in_hex": "<8 hex digits per f32>" }
//
// A file that does not follow this layout is refused: the read fails with 5,
// an all-empty configuration and one logged error that names the key where
// reading stopped (the path of keys, "state_params.w.momentum_buffer", or the
// top level) and why. Refused are a file that cannot be opened or read (also
// a directory), text that ends early, a character where the layout has
// another (also NUL and other control characters in strings, and anything
// after the closing '}'), a value of the wrong type (a number where a string
// belongs, a boolean that is neither true nor false), a number that is not
// finite (also one of hundreds of digits) or does not fit its field
// ("num_elem" and "step" are 32-bit integers), an unknown optimizer name, an
// unknown key, a key given twice in one object, a top-level key missing,
// options or state entries before "optim_type", an untrainable state entry
// that holds more than "trainable", and hex text that does not give the
// values its count asks for. Keys that the layout makes optional (options,
// "num_elem", "ixo_data_type", "step", "exp_avg", "exp_avg_sq") keep their
// defaults when left out, and an empty object "{}" is read as one without
// keys. The messages printed on the way stay as they are.
//
// Lexical rules, kept as the file format has always been read:
// - every character is read with blanks skipped, also inside strings,
//   numbers and booleans ("o p t" reads "opt", "1 5" reads 15);
// - a string is one opening character (whatever it is) and the characters up
//   to the next '"' or the end; no escapes;
// - a number is the run of digits, '-', '.' and 'e' (no '+', no 'E'),
//   converted as its longest valid prefix (nothing valid gives 0); a run that
//   is not one whole finite number fails the read;
// - a boolean is the text up to ',' or '}': "true", "false", anything else
//   false with a logged complaint;
// - an expected punctuation character is consumed even when it is wrong, and
//   fails the read;
// - after a value, '}' closes the object and ',' comes before the next key;
// - an unknown key is reported and fails the read (its value cannot be
//   skipped).
//
// A failed read marks the stream failed (every later read then sees the
// end), so reading stops where the fault is. Nothing is allocated from a
// count alone: a state list is decoded only from hex text that holds it.
//
// After reading, the optimizer state of every LSTM, GRU and RNN input bias is
// split in two: the first half stays under the bias name, the second half
// (the larger one for an odd length) goes to "recurrent_" + name.
//
// Messages: "Training config JSON file is not provided\n", "Training config
// parsing failed\n" and the boolean complaint go through the logger at level
// 0; every other complaint is printed on standard output. A refused file is
// logged as an error that names its path and the key.
//
// One parser per read. parse(path, graph) reads on top of what the parser
// holds (nothing for a new parser; the defaults after
// set_default_train_config) and hands all of it to the caller, so the parser
// keeps nothing from one read to the next.
class ixo_train_config_parser {
public:
    ixo_train_config_parser();

    // Reads the file and splits the recurrent biases of `graph`. Status 2 for
    // an empty path; 5 (all-empty configuration) for a file that cannot be
    // read or does not follow the layout; the split's status (all-empty
    // configuration) when it fails; 0 otherwise.
    std::pair<ixo_train_config, int> parse(const std::string& path, const zun_nn_graph_base& graph);

    // '{', the contents (whose key loop takes the closing '}') and nothing
    // after; 0, or 5 when the text does not follow the layout (the stream is
    // then failed).
    int parse(std::istream& stream);
    // The top-level keys. 0 when exactly five keys were counted (a key given
    // twice counts twice) and every counted reader gave 0; else 5.
    int parse_contents(std::istream& stream);
    // ':' and the optimizer name; 5 for a missing ':' or an unknown name
    // (type none).
    int parse_optim_type(std::istream& stream);
    // ':' and the options object of the type already read; the OR of the
    // punctuation statuses. Type none reads nothing of the object.
    int parse_optim_options(std::istream& stream);
    // ':' and the object of state entries; 0, or 5 when the stream failed.
    int parse_state_params(std::istream& stream);
    // One entry "name": { ... }; true when a ',' says another one follows.
    bool parse_state_param(std::istream& stream);
    // ':' and the object of name pairs; the OR of the ':', '{' and '}' statuses.
    int parse_train2infer_tensor_map(std::istream& stream);
    // ':' and the model hex text; the status of the ':'.
    int parse_inference_onnx(std::istream& stream);

    // The lexical helpers fail the stream when the text does not hold what
    // they read: a string that does not open with '"', ends early or holds a
    // control character; a number that is missing, not whole or not finite;
    // a boolean that is neither true nor false; an unexpected character.
    static std::string parse_string(std::istream& stream);
    static float parse_number(std::istream& stream);
    static bool parse_boolean(std::istream& stream);
    // 0 when the next non-blank character is `ch`, else 5 (and the stream
    // fails); consumed either way.
    static int parse_fixed_char(std::istream& stream, char ch);
    // 0 when the next string is `text`, else 5.
    static int parse_fixed_string(std::istream& stream, const std::string& text);
    // `count` floats from 8 hex digits each, most significant digit first,
    // either case. Empty for count <= 0, a text shorter than 8 x count
    // characters or a group with a non-hex digit; characters past the last
    // group are ignored.
    static std::vector<float> get_float_array(const std::string& hex, int32_t count);
    // One byte per pair of hex digits, in text order; empty for a text of
    // odd length or with a non-hex digit.
    static std::vector<uint8_t> get_byte_array(const std::string& hex);

    // Splits the state of the LSTM, GRU and RNN input biases (input port 3),
    // in that order of operators; the OR of the graph's node-list statuses.
    int split_bias(const zun_nn_graph_base& graph);
    // The same as split_bias.
    int post_processing(const zun_nn_graph_base& graph);
    // SGD with lr 0.005 and momentum, weight decay and dampening 0; nesterov
    // is kept and the bytes SGD does not name are cleared. Returns 0.
    int set_default_train_config();
    // The state entry of `name`, or the never-read entry.
    ixo_tensor_optim_state get_optim_tuple(const std::string& name) const;

private:
    // Names the key whose value is being read while it lives; the first
    // scope to close on a failed stream records the path as the fault's key.
    class key_scope;

    // The key loop of every object ('{' already read): an empty object, or
    // keys each handed to `on_key` for its value, separated by ',' up to '}'.
    // A key given twice fails the stream.
    template <typename OnKey>
    void read_keys(std::istream& stream, OnKey&& on_key);
    // A 32-bit integer field ("num_elem", "step"): a number that fits, truncated.
    int32_t parse_integer(std::istream& stream);
    // Fails the stream with the fault `reason` at the key path plus `key`.
    void fail_at(std::istream& stream, int reason, const std::string& key);
    // Records the key path as the fault's key, once per read.
    void note_fault();
    // A state-data object: its float list; unknown keys are reported with
    // `invalid_key` in front.
    std::vector<float> parse_state_data(std::istream& stream, const char* invalid_key);
    // The keys after "initialized" of an ADAM entry, into `state`.
    void parse_adam_state(std::istream& stream, ixo_tensor_optim_state& state);
    // Back to the state of a new parser.
    void reset();

    ixo_optimizer_type_t mOptimType;
    ixo_optimizer_options_t mOptimOptions;
    ixo_train_config::state_map mStateParams;
    std::vector<uint8_t> mInferenceModel;
    ixo_train_config::name_map mTrain2InferTensorMap;
    // The keys around the value being read, outermost first, and the key
    // path where the read failed.
    std::vector<std::string> mKeyPath;
    std::string mFaultKey;
    bool mFaultNoted = false;
};

#endif
