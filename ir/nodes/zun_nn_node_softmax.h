#ifndef ZUN_NN_NODE_SOFTMAX_H
#define ZUN_NN_NODE_SOFTMAX_H

#include "ir/zun_nn_node_base.h"
#include "ir/zun_nn_port_base.h"

// SOFTMAX along the axis of its zun_nn_softmax_properties record, of the
// input times the record's scaling (the requantizations are for the
// accelerator).
//
// Ports: input 0 "input" (id 0), input 1 "input32_buffer" (id 1, optional),
// input 2 "output32_buffer" (id 2, optional), output 0 "output" (id 0).
// Operator ports 0..2 are the inputs, 3 the output. The two buffer inputs
// carry the accelerator's 32-bit work buffers and play no part in shape
// inference or folding. Shape inference is the base's (output = input).
class zun_nn_node_softmax : public zun_nn_node_base {
public:
    explicit zun_nn_node_softmax(zun_nn_op_type op);
    ~zun_nn_node_softmax() override;

    // Names and registers the four ports, sets the operator ports and
    // attaches a default zun_nn_softmax_properties (axis -1); 0.
    int init() override;

    // Folds a FLOAT32 input through the reference softmax kernel along the
    // record's axis, with the record's scaling as beta, and marks the output
    // constant. 5 (logged) for a missing tensor or record; 2 (logged) for
    // another data type or when the output's shape differs from the input's;
    // the kernel's status otherwise.
    int forward(bool& done) override;

private:
    zun_nn_port_base mInput;
    zun_nn_port_base mInput32;
    zun_nn_port_base mOutput32;
    zun_nn_port_base mOutput;
};

#endif
