#ifndef ZUN_NN_NODE_LSTM_H
#define ZUN_NN_NODE_LSTM_H

#include "ir/zun_nn_node_generic.h"

// LSTM: a whole LSTM layer with its weights, biases, initial states and
// peephole weights. Like the RNN node it only infers shapes and stores its
// zun_nn_rnn_properties; it is never folded (the generic forward answers 2).
//
// Ports (ids = index): the six RNN inputs, then 6 "initial_c" and 7
// "peephole" (3 to 7 optional); outputs 0 "output", 1 "output_h", 2
// "output_c" (all optional). Operator ports 0..7 are inputs 0..7, 8..10
// outputs 0..2.
class zun_nn_node_lstm : public zun_nn_node_generic {
public:
    // Op type LSTM with 8 inputs and 3 outputs.
    zun_nn_node_lstm();
    ~zun_nn_node_lstm() override;

    // The generic init, then the LSTM names and optional flags, the 11
    // operator ports and a default zun_nn_rnn_properties. The generic init's
    // status when not 0, else 0.
    int init() override;

    // The recurrent shape rule with H = W1 / 4: output 0 [X0, W0, X1, H],
    // outputs 1 and 2 [W0, X1, H], through operator ports 8, 9 and 10. 5 when
    // X or W is missing, no output is connected or a dimension cannot be
    // located; 7 while X or W is not known; 0 otherwise (output 0 already
    // known: nothing inferred).
    int infer_shape(bool& changed) override;
};

#endif
