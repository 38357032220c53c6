#ifndef ZUN_NN_NODE_GENERIC_H
#define ZUN_NN_NODE_GENERIC_H

#include <vector>

#include "ir/zun_nn_node_base.h"
#include "ir/zun_nn_port_base.h"

// The operator node of every operator that has no node class of its own: any
// number of input and output ports, named and numbered by position (Input0,
// Input1, ... and Output0, ...). The factory attaches whatever property record
// the operator needs. Shape inference is the base's.
class zun_nn_node_generic : public zun_nn_node_base {
public:
    // One input and one output port.
    explicit zun_nn_node_generic(zun_nn_op_type op);
    zun_nn_node_generic(zun_nn_op_type op, unsigned inputs, unsigned outputs);

    // The base init(); input port i becomes "Input<i>" with port id i and is
    // registered, output port i likewise "Output<i>"; 0.
    int init() override;

    // Constant folding of NOP (a copy), PRELU (input 1 is the slope),
    // SOFTMAX / LOGSOFTMAX and CLIP from input 0 into output 0, which then
    // carries the constant flag; changed on success. Every other operator
    // gives 2. Checks, in order: 5 for a missing tensor; 5 for a missing clip
    // or softmax record; 2 for an input that is not FLOAT32 (except NOP); 2
    // for input and output shapes that differ. Otherwise the status of the
    // allocation or the arithmetic; a failure leaves changed false.
    int forward(bool& changed) override;

    // The four folds behind forward().
    // Output: input's data type, fresh storage, input's layout and memory
    // kind, and the input's bytes (from its data at its offset; no more than
    // either block holds, the rest stays zero). 5 for an input whose block is
    // missing.
    int forward_nop(bool& changed);
    // Output: input's data type and dimension order, fresh storage, the
    // PReLU of input and slope, input's memory kind.
    int forward_prelu(bool& changed);
    // softmax along the record's axis of the input times the record's
    // scaling, then for LOGSOFTMAX the logarithm in place; the two statuses
    // ORed. Output storage as the softmax sets it.
    int forward_softmax(bool& changed);
    // Output: input's data type and layout, fresh storage, input clipped to
    // the record's range, input's memory kind.
    int forward_clip(bool& changed);

private:
    // Filled once in the constructor and never resized, so the registered
    // port pointers stay valid.
    std::vector<zun_nn_port_base> mInputs;
    std::vector<zun_nn_port_base> mOutputs;
};

#endif
