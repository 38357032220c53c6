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
// Lexical rules, kept as the file format has always been read:
// - every character is read with blanks skipped, also inside strings,
//   numbers and booleans ("o p t" reads "opt", "1 5" reads 15);
// - a string is one opening character (whatever it is) and the characters up
//   to the next '"' or the end; no escapes;
// - a number is the run of digits, '-', '.' and 'e' (no '+', no 'E'),
//   converted as its longest valid prefix (nothing valid gives 0);
// - a boolean is the text up to ',' or '}': "true", "false", anything else
//   false with a logged complaint;
// - an expected punctuation character is consumed even when it is wrong;
// - after a value, '}' closes the object and any other character is dropped
//   before the next key; an empty key also ends the object;
// - an unknown key is reported and its value is not skipped;
// - so an empty options object "{}" misreads: its '}' opens the first key.
//
// Untrusted input: counts taken from the file ("num_elem", "step") saturate at
// the 32-bit range, a state list whose hex text is shorter than its count or
// not hexadecimal is read as empty (nothing is allocated from the count
// alone), and model hex of odd length or with a non-hex digit gives no bytes.
//
// After reading, the optimizer state of every LSTM, GRU and RNN input bias is
// split in two: the first half stays under the bias name, the second half
// (the larger one for an odd length) goes to "recurrent_" + name.
//
// Messages: "Training config JSON file is not provided\n", "Training config
// parsing failed\n" and the boolean complaint go through the logger at level
// 0; every other complaint is printed on standard output. A file that cannot
// be opened is also logged as an error that names its path.
//
// One parser per read. parse(path, graph) reads on top of what the parser
// holds (nothing for a new parser; the defaults after
// set_default_train_config) and hands all of it to the caller, so the parser
// keeps nothing from one read to the next.
class ixo_train_config_parser {
public:
    ixo_train_config_parser();

    // Reads the file and splits the recurrent biases of `graph`. Status 2 for
    // an empty path; the split's status (all-empty configuration) when it
    // fails; 0 otherwise, also for a file that cannot be opened (read as empty
    // text) or whose text is wrong (what was read up to the problem stays).
    std::pair<ixo_train_config, int> parse(const std::string& path, const zun_nn_graph_base& graph);

    // '{', the contents, '}'; always 0: problems show only as messages.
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
    // ':' and the object of state entries; always 0.
    int parse_state_params(std::istream& stream);
    // One entry "name": { ... }; true when a ',' says another one follows.
    bool parse_state_param(std::istream& stream);
    // ':' and the object of name pairs; the OR of the ':', '{' and '}' statuses.
    int parse_train2infer_tensor_map(std::istream& stream);
    // ':' and the model hex text; the status of the ':'.
    int parse_inference_onnx(std::istream& stream);

    static std::string parse_string(std::istream& stream);
    static float parse_number(std::istream& stream);
    static bool parse_boolean(std::istream& stream);
    // 0 when the next non-blank character is `ch`, else 5; consumed either way.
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
    // A state-data object: its float list; unknown keys are reported with
    // `invalid_key` in front.
    static std::vector<float> parse_state_data(std::istream& stream, const char* invalid_key);
    // The keys after "initialized" of an ADAM entry, into `state`.
    void parse_adam_state(std::istream& stream, ixo_tensor_optim_state& state);
    // Back to the state of a new parser.
    void reset();

    ixo_optimizer_type_t mOptimType;
    ixo_optimizer_options_t mOptimOptions;
    ixo_train_config::state_map mStateParams;
    std::vector<uint8_t> mInferenceModel;
    ixo_train_config::name_map mTrain2InferTensorMap;
};

#endif
