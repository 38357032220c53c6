#ifndef ZUN_NN_TARGET_IXO_LSTM_BASE_H
#define ZUN_NN_TARGET_IXO_LSTM_BASE_H

#include <vector>

#include "lowering/records/ixo_op_layer_recurrent.h"
#include "lowering/targets/zun_nn_target_ixo_recurrent.h"

// What the fixed-point and the float LSTM targets share: the 32-byte layer
// record (op code 8), the sizes, the output records, the three record
// creators and the mapping of the node's input, weights, biases and initial
// states into work slots 0 to 6.
//
// Input ports: 0 input, 1 weight_input, 2 weight_recurrent, 3 bias_input, 4
// bias_recurrent, 5 initial_h, 6 initial_c (7 peephole is never read). The
// work list has 13 slots; 7 and 12 stay null, 8 to 11 belong to the target
// kind.
class zun_nn_target_ixo_lstm_base : public zun_nn_target_ixo_recurrent {
public:
    // The messages that differ between the two targets (one %s each: the
    // node name).
    struct input_texts {
        const char* missing_inputs;        // input or a weight unconnected
        const char* missing_input_record;  // the producer made no record
    };

    ~zun_nn_target_ixo_lstm_base() override;

    // Batch and hidden size (weight rows / 4) and the number of directions:
    // 1 for a forward or reverse node; 5 (logged) for any other direction,
    // which must have been split before, and without recurrent record or
    // dimensions.
    int setup();

    // A new zero-filled layer record (replacing any earlier one): header with
    // op code 8, size 32 and the target's index, variant 1, and the direction
    // code. populate_layer's status (the record stays either way); 5 without
    // recurrent record or memory.
    int create_lstm_layer();

    // One record per connected output port, registered with the mapper; 5
    // (logged) when one cannot be made.
    int create_output_tensor();

    // The mapper's record for the tensor, or a new one registered with it;
    // null (logged with the node name, except when the mapper refuses the
    // new record) when there is none.
    ixo_tensor* create_lstm_weight_tensorHw(const zun_nn_tensor* tensor);
    ixo_tensor* create_lstm_vanilla_biasHWTensor(const zun_nn_tensor* tensor);
    ixo_tensor* create_lstm_initialHWTensor(const zun_nn_tensor* tensor);

protected:
    static constexpr size_t LSTM_WORK_SLOTS = 13;
    static constexpr int LSTM_GATES = 4;

    zun_nn_target_ixo_lstm_base(zun_nn_node& node, zun_nn_compiler_internal& compiler);

    // Whether the compile's model type suits the target; logs its own
    // message and gives 5 when it does not.
    virtual int check_model_type() const = 0;
    // Logs the target's message for a node that is not single-direction.
    virtual void log_bidirectional() const = 0;

    // In order, stopping at the first failure: input, weight_input and
    // weight_recurrent connected (5, `missing_inputs`); check_model_type; a
    // work list of 13 null slots with the producer's record of the input in
    // slot 0 (5, `missing_input_record`); output 0 or 1 connected (5, and a
    // message when only output_c is); slots 1 to 4 from the weights and the
    // connected biases (5); slots 5 and 6 from the connected initial states
    // with shape {directions, batch, hidden} (2 when not constant, 5);
    // finally the ORed status of setting the shapes.
    int map_lstm_inputs(const input_texts& texts);

    int mDirections = 0;
};

#endif
