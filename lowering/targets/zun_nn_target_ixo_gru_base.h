#ifndef ZUN_NN_TARGET_IXO_GRU_BASE_H
#define ZUN_NN_TARGET_IXO_GRU_BASE_H

#include "lowering/records/ixo_op_layer_recurrent.h"
#include "lowering/targets/zun_nn_target_ixo_recurrent.h"

// What the fixed-point and the float GRU targets share: the 40-byte layer
// record (op code 10), the sizes, the mapping of the node's input, weights,
// biases and initial state into work slots 0 to 5, the output list that drops
// an unconnected output_h, and the training buffers.
//
// Input ports: 0 input, 1 weight_input, 2 weight_recurrent, 3 bias_input, 4
// bias_recurrent, 5 initial_h. The work list has 9 slots: 0 input, 1
// weight_input, 2 bias_input, 3 weight_recurrent, 4 bias_recurrent, 5
// initial_h; 6 to 8 belong to the target kind. The training buffers are
// listed as temporaries after the kind's own.
class zun_nn_target_ixo_gru_base : public zun_nn_target_ixo_recurrent {
public:
    ~zun_nn_target_ixo_gru_base() override;

    // A new zero-filled layer record (replacing any earlier one): header with
    // op code 10, size 40 and the target's index, variant 1, the low 16 bits
    // of the hidden and input sizes, and the flag byte (linear before reset,
    // direction). populate_layer's status (the record is filled either way);
    // 5 without memory.
    int create_gru_layer(const zun_nn_rnn_properties& properties);

    // One record per connected output port, registered with the mapper (5,
    // logged, when one cannot be made); then, either way, an output list of
    // two entries whose second (output_h) is null keeps only the first.
    int create_output_tensor();

    // For training-aware compiles: four buffers (flags 0xC, the data type
    // code of output 0, or 1 when it has none; alignment 8, dims form
    // 0x43210) shaped like weight_input, bias_input, weight_recurrent and
    // bias_recurrent, in that order. 5 when one of those or output 0 is
    // unconnected or a buffer cannot be made.
    int allocate_temp_buffer();

protected:
    static constexpr size_t GRU_WORK_SLOTS = 9;
    static constexpr int GRU_GATES = 3;

    zun_nn_target_ixo_gru_base(zun_nn_node& node, zun_nn_compiler_internal& compiler);

    // input, weight_input and weight_recurrent are connected.
    bool has_gru_inputs() const;
    // Batch, hidden and input size (logical dimension 2 of op port 1); 5
    // (logged) when an annotation cannot locate one.
    int read_gru_sizes();
    // A work list of 9 null slots, then, stopping at the first failure (5,
    // logged, unless said otherwise): slot 0 the producer's record of the
    // input; slots 1, 3, 2, 4 from weight_input, weight_recurrent and the
    // connected biases; slot 5 from a connected initial_h with shape {1,
    // batch, hidden} (2 when not constant; the status of setting the shape
    // ORed into `shape_status`). 0 otherwise.
    int map_gru_inputs(int& shape_status);
    // allocate_temp_buffer's status in a training-aware compile, else 0.
    int allocate_if_training();

    int mInputSize = 0;
};

#endif
