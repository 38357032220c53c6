/*
 * Holds the training configurations as raw string literals and builds the graph whose bias tensors
 * they describe. The two sides meet by name: keys under state_params such as lstm_b are also the
 * names of constants that feed the recurrent nodes, and in the two long configurations num_elem
 * equals the length of those constants. The shorter texts vary single points of the format, and a
 * table function hands the texts out with file names.
 */
#include "tests/common/zun_test_train_configs.h"

#include "ir/zun_builder.h"
#include "ir/zun_nn_enums.h"
#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"

// A value takes eight hex digits, so the 8 values of lstm_b take 64. Letter case is mixed and
// gru_b has a blank before its last value, so a reader has to accept both. fc_w leaves out
// ixo_data_type.
const char kZunTestSgdConfig[] = R"({
  "optim_type": "SGD",
  "optim_options": {"lr": 0.01, "momentum": 0.9, "dampening": 0.5,
                    "weight_decay": 1e-4, "nesterov": true},
  "state_params": {
    "lstm_b": {"trainable": true, "initialized": true,
               "momentum_buffer": {"num_elem": 8, "ixo_data_type": 0,
                 "data_in_hex": "3f80000040000000404000004080000040A0000040c0000040E0000041000000"}},
    "gru_b": {"trainable": true, "initialized": false,
              "momentum_buffer": {"num_elem": 7, "ixo_data_type": 0,
                "data_in_hex": "bf8000003f0000003e800000c00000000000000041200000 3e000000"}},
    "frozen": {"trainable": false},
    "fc_w": {"trainable": true, "initialized": true,
             "momentum_buffer": {"num_elem": 2, "data_in_hex": "3f800000BF800000"}}
  },
  "train2infer_tensor_map": {"fc_w": "fc_weight", "lstm_b": "B"},
  "inference_onnx_model": "0a0b0c"
}
)";

// rnn_b has the length of the graph's 4-element bias, so each of its two buffers is 32 hex digits
// long.
const char kZunTestAdamConfig[] = R"({
  "optim_type": "Adam",
  "optim_options": {"lr": 0.001, "betas": [0.9, 0.999], "eps": 1e-8,
                    "weight_decay": 0.5, "amsgrad": true},
  "state_params": {
    "rnn_b": {"trainable": true, "initialized": true, "step": 12,
              "exp_avg": {"num_elem": 4, "ixo_data_type": 0,
                          "data_in_hex": "3f800000400000004040000040800000"},
              "exp_avg_sq": {"num_elem": 4, "ixo_data_type": 0,
                             "data_in_hex": "3e8000003f0000003f4000003f800000"}},
    "fc_w": {"trainable": true, "initialized": false, "step": 3,
             "exp_avg": {"num_elem": 1, "data_in_hex": "bf800000"}}
  },
  "train2infer_tensor_map": {},
  "inference_onnx_model": "FF00"
}
)";

const char kZunTestAdamLowerCaseConfig[] =
    R"({"optim_type": "adam", "optim_options": {"betas": [0.9, 0.999]}, "state_params": {},
 "train2infer_tensor_map": {}, "inference_onnx_model": ""})";

const char kZunTestOptionsFirstConfig[] =
    R"({"optim_options": {"lr": 0.1}, "optim_type": "SGD", "state_params": {},
 "train2infer_tensor_map": {}, "inference_onnx_model": ""})";

const char kZunTestNoModelConfig[] =
    R"({"optim_type": "SGD", "optim_options": {"lr": 0.5}, "state_params": {},
 "train2infer_tensor_map": {"a": "b"}})";

const char kZunTestExponentConfig[] =
    R"({"optim_type": "SGD", "optim_options": {"lr": 1e-3, "momentum": 1E-3}, "state_params": {}, "train2infer_tensor_map": {}, "inference_onnx_model": ""})";

const char kZunTestUntrainableConfig[] = R"({"optim_type": "SGD", "optim_options": {"lr": 0.5},
 "state_params": {"frozen": {"trainable": false},
   "w": {"trainable": true, "initialized": false,
         "momentum_buffer": {"num_elem": 1, "data_in_hex": "3f800000"}}},
 "train2infer_tensor_map": {}, "inference_onnx_model": ""})";

const char kZunTestNoCountConfig[] = R"({"optim_type": "SGD", "optim_options": {"lr": 0.5},
 "state_params": {"w": {"trainable": true, "initialized": true,
   "momentum_buffer": {"ixo_data_type": 0, "data_in_hex": "3f800000"}}},
 "train2infer_tensor_map": {}, "inference_onnx_model": ""})";

// The graph's lstm_b has 8 elements, which split 4 + 4; 7 values neither match that length nor
// halve evenly. The blank falls between two complete 8-digit groups.
const char kZunTestOddBiasConfig[] = R"({"optim_type": "SGD", "optim_options": {"lr": 0.5},
 "state_params": {"lstm_b": {"trainable": true, "initialized": true,
   "momentum_buffer": {"num_elem": 7,
     "data_in_hex": "3f800000400000004040000040800000 40a0000040c0000040e00000"}}},
 "train2infer_tensor_map": {}, "inference_onnx_model": ""})";

const char kZunTestBlanksConfig[] =
    R"({" o p t i m _ t y p e ": " s g d ", "optim_options": {"l r": 1 5, "nes terov": t r u e},
 "state_params": {}, "train2infer_tensor_map": {}, "inference_onnx_model": ""})";

const char kZunTestRepeatedKeyConfig[] =
    R"({"optim_type": "SGD", "optim_type": "adam", "optim_options": {"lr": 0.25}, "state_params": {},
 "train2infer_tensor_map": {}, "inference_onnx_model": "01"})";

// The entries point at the arrays above, which live as long as the program, so the returned vector
// can be kept or copied freely. A new configuration has to be added here by hand to reach the
// callers.
std::vector<zun_test_named_text> zun_test_train_config_files() {
    return {
        {"sgd.json", kZunTestSgdConfig},
        {"adam.json", kZunTestAdamConfig},
        {"adam_lower_case.json", kZunTestAdamLowerCaseConfig},
        {"options_first.json", kZunTestOptionsFirstConfig},
        {"no_model.json", kZunTestNoModelConfig},
        {"exponent.json", kZunTestExponentConfig},
        {"untrainable.json", kZunTestUntrainableConfig},
        {"no_count.json", kZunTestNoCountConfig},
        {"odd_bias.json", kZunTestOddBiasConfig},
        {"blanks.json", kZunTestBlanksConfig},
        {"repeated_key.json", kZunTestRepeatedKeyConfig},
    };
}

namespace {

// Adds an op node of `op` and, unless `bias_elements` is 0, a constant
// [bias_elements] tensor named `bias` on its input port 3.
bool add_recurrent(zun_nn_graph& graph, const char* name, zun_nn_op_type op, const char* bias, int bias_elements) {
    zun_nn_node* node =
        zun_builder::create_node(graph, name, OP_NODE, op, zun_builder::EMPTY, zun_nn_tensor_shape{}, -1, -1, {-1});
    if (node == nullptr) {
        return false;
    }
    // A node without a bias counts as success: gru_plain passes 0, and its empty bias name is not
    // used.
    if (bias_elements == 0) {
        return true;
    }
    // The constant is filled with zeros, so graph and configuration agree by name and length, not
    // by value.
    zun_nn_node* constant = zun_builder::create_const_node(graph, bias, zun_nn_tensor_shape{bias_elements},
                                                           zun_builder::ZEROS, ZUN_NN_FLOAT32, zun_nn_quant{});
    return constant != nullptr && zun_builder::add_edge(graph, *constant, 0, *node, 3) == ZUN_NN_SUCCESS;
}

}  // namespace

std::unique_ptr<zun_nn_graph_base> zun_test_recurrent_graph() {
    std::unique_ptr<zun_nn_graph> graph(zun_builder::create_graph("recurrent"));
    // The chain stops at the first helper that fails, and the unique_ptr then frees the half-built
    // graph.
    if (graph == nullptr || !add_recurrent(*graph, "lstm", LSTM, "lstm_b", 8) ||
        !add_recurrent(*graph, "gru", GRU, "gru_b", 7) || !add_recurrent(*graph, "rnn", RNN, "rnn_b", 4) ||
        !add_recurrent(*graph, "gru_plain", GRU, "", 0)) {
        return nullptr;
    }
    // From here until release() two unique_ptrs hold the same object, so a return in between would
    // delete it twice. When the cast gives null, graph keeps the object and deletes it.
    std::unique_ptr<zun_nn_graph_base> base(dynamic_cast<zun_nn_graph_base*>(graph.get()));
    if (base != nullptr) {
        graph.release();
    }
    return base;
}
