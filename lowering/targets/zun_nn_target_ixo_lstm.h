#ifndef ZUN_NN_TARGET_IXO_LSTM_H
#define ZUN_NN_TARGET_IXO_LSTM_H

#include <vector>

#include "lowering/targets/zun_nn_target_ixo_lstm_base.h"

// Lowers an LSTM_IXO node of a fixed-point model: the accelerator's LSTM
// layer (op code 8, 32 bytes) with the three rescalings of the recurrence
// through the internal Q20 format, the records of the node's tensors and of
// the work buffers that earlier stages attached to op ports 11 (output_w), 12
// (output_r), 13 (cell) and 14 (output32, optional).
//
// Work slots: 0 input, 1 weight_input, 2 weight_recurrent, 3 bias_input, 4
// bias_recurrent, 5 initial_h, 6 initial_c (absent ones null), 8 cell, 9
// output_w, 10 output_r, 11 output32 (or null); 7 and 12 always null. Every
// record belongs to the target stage's tensor map.
//
// Status codes: 0 success; 2 a non-constant initial state; 5 a missing
// port, tensor, record, property, limit, a model type other than
// fixed-point, an output scale that Q20 cannot carry (below 2^-21, or so
// large or undefined that it has no integer value); the status of
// ixo_nn_helper::approximate_scale when a rescaling has no approximation;
// the ORed statuses of the mapper and of the quantization settings.
class zun_nn_target_ixo_lstm : public zun_nn_target_ixo_lstm_base {
public:
    zun_nn_target_ixo_lstm(zun_nn_node& node, zun_nn_compiler_internal& compiler);
    ~zun_nn_target_ixo_lstm() override;

    // Maps inputs, weights, biases, states and work buffers, sets the Q20
    // quantization of the states and fills the rescaling fields.
    int handle_lstm_vanilla();

protected:
    // setup, create_lstm_layer, create_output_tensor, handle_lstm_vanilla,
    // stopping at the first failure.
    int do_process() override;
    // 5 (logged at info level) unless the model is fixed-point.
    int check_model_type() const override;
    void log_bidirectional() const override;
    void log_output_failure(int port) const override;
    // null, the mapped records of cell, output_w, output_r and output32, null.
    void append_temporaries(std::vector<ixo_tensor*>& list) const override;

private:
    // Slots 8 to 11 from the work-buffer ports, the mapper's statuses ORed
    // into `status`; 5 (logged at info level) when cell, output_w or
    // output_r is missing.
    int map_work_buffers(int& status);
    // Fills the three rescalings of the layer record: Q20 to output (1 / q),
    // input and recurrent paths to Q20.
    int write_rescaling(float q, float input_product, float recurrent_product);
};

#endif
