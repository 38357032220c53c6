#ifndef ZUN_TEST_TRAIN_CONFIGS_H
#define ZUN_TEST_TRAIN_CONFIGS_H

// Training configuration files written by hand for the reader's tests and
// fuzz seeds, and the recurrent graph whose biases they name. Free of
// GoogleTest so that the fuzz harness and its seed writer can link it too.
//
// Float hex used below (IEEE-754 bits, most significant digit first):
//   3f800000 1.0   40000000 2.0   40400000 3.0   40800000 4.0   40a00000 5.0
//   40c00000 6.0   40e00000 7.0   41000000 8.0   41200000 10.0  bf800000 -1.0
//   c0000000 -2.0  3f000000 0.5   3e800000 0.25  3e000000 0.125 3f400000 0.75

#include <memory>
#include <string>
#include <vector>

#include "ir/zun_nn_graph_base.h"

// SGD: lr 0.01, momentum 0.9, dampening 0.5, weight_decay 1e-4, nesterov true.
// State: lstm_b 8 values 1..8 (split 4 + 4), gru_b 7 values -1, 0.5, 0.25,
// -2, 0, 10, 0.125 (split 3 + 4, not initialized), frozen (untrainable,
// nothing stored), fc_w 1, -1. Map fc_w -> fc_weight, lstm_b -> B. Model
// bytes 0A 0B 0C. rnn_b has no entry.
extern const char kZunTestSgdConfig[];

// ADAM ("Adam"): lr 0.001, betas 0.9 and 0.999, eps 1e-8, weight_decay 0.5,
// amsgrad true. State: rnn_b step 12, exp_avg 1, 2, 3, 4, exp_avg_sq 0.25,
// 0.5, 0.75, 1.0 (split 2 + 2); fc_w step 3, not initialized, exp_avg -1 and
// no exp_avg_sq. Empty map. Model bytes FF 00. lstm_b and gru_b have no entry.
extern const char kZunTestAdamConfig[];

// Lower-case "adam" whose only option is betas 0.9 and 0.999.
extern const char kZunTestAdamLowerCaseConfig[];
// "optim_options" (lr 0.1) before "optim_type" (SGD).
extern const char kZunTestOptionsFirstConfig[];
// Four keys, no "inference_onnx_model": SGD lr 0.5, map a -> b.
extern const char kZunTestNoModelConfig[];
// SGD with lr 1e-3 and momentum 1E-3 (the capital E ends the number).
extern const char kZunTestExponentConfig[];
// SGD state: frozen { "trainable": false } and w (not initialized) 1.0.
extern const char kZunTestUntrainableConfig[];
// SGD state w without "num_elem", hex 3f800000.
extern const char kZunTestNoCountConfig[];
// SGD state lstm_b with the 7 values 1..7.
extern const char kZunTestOddBiasConfig[];
// Blanks inside keys, strings, numbers and booleans: SGD, lr "1 5",
// nesterov "t r u e".
extern const char kZunTestBlanksConfig[];
// The five keys with "optim_type" given twice (SGD, then adam), lr 0.25,
// model 01.
extern const char kZunTestRepeatedKeyConfig[];

struct zun_test_named_text {
    const char* name;
    const char* text;
};

// Every configuration above, named for a seed file.
std::vector<zun_test_named_text> zun_test_train_config_files();

// A builder graph with recurrent nodes whose input biases (input port 3) are
// constant tensors: LSTM "lstm" with bias "lstm_b" [8], GRU "gru" with
// "gru_b" [7], RNN "rnn" with "rnn_b" [4], and a GRU "gru_plain" with no
// bias. Null on failure.
std::unique_ptr<zun_nn_graph_base> zun_test_recurrent_graph();

#endif
