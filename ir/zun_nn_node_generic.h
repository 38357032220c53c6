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

    // Constant folding of NOP, PRELU, SOFTMAX, LOGSOFTMAX and CLIP is not
    // built yet: until it is, the generic node folds nothing and answers like
    // the base (changed = false, 2), so constant folding leaves it in place.
    int forward(bool& changed) override;

private:
    // Filled once in the constructor and never resized, so the registered
    // port pointers stay valid.
    std::vector<zun_nn_port_base> mInputs;
    std::vector<zun_nn_port_base> mOutputs;
};

#endif
