#ifndef ZUN_NN_TARGET_IXO_LSTM_FLOAT_H
#define ZUN_NN_TARGET_IXO_LSTM_FLOAT_H

#include <vector>

#include "lowering/targets/zun_nn_target_ixo_lstm_base.h"

// Lowers a plain LSTM node of a float model into the accelerator's LSTM layer
// (op code 8, 32 bytes) with only the header and the direction code filled.
// Instead of buffers attached to the node it makes its own: the cell state
// (flags 0x84, FLOAT32, {1, batch, hidden}) and two gate buffers (flags 4,
// FLOAT32, {batch, 4 x hidden}), each with the data alignment of the
// accelerator version.
//
// Work slots: 0 to 6 as in the fixed-point target; 8 cell, 9 and 10 gates
// (the target's own, freed by cleanup); 7, 11 and 12 null.
//
// Status codes: 0 success; 2 a non-constant initial state; 5 a missing
// port, tensor, record, property, limit, buffer, or a fixed-point model.
class zun_nn_target_ixo_lstm_float : public zun_nn_target_ixo_lstm_base {
public:
    zun_nn_target_ixo_lstm_float(zun_nn_node& node, zun_nn_compiler_internal& compiler);
    ~zun_nn_target_ixo_lstm_float() override;

    // Maps inputs, weights, biases and states and makes the work buffers.
    int handle_lstm_vanilla();

protected:
    // setup, create_lstm_layer, create_output_tensor, handle_lstm_vanilla,
    // stopping at the first failure.
    int do_process() override;
    // 5 (logged) for a fixed-point model.
    int check_model_type() const override;
    void log_bidirectional() const override;
    void log_output_failure(int port) const override;
    // Work slots 7 to 12.
    void append_temporaries(std::vector<ixo_tensor*>& list) const override;
};

#endif
