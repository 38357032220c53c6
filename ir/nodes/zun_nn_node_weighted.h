#ifndef ZUN_NN_NODE_WEIGHTED_H
#define ZUN_NN_NODE_WEIGHTED_H

#include "ir/zun_nn_node_base.h"
#include "ir/zun_nn_port_base.h"

// The ports of the operators that combine an input with a weight and an
// optional bias (convolutions, GEMM, MATMUL and the fused nodes built on
// them): input 0 "input" (id 0), input 1 "weight" (id 1), input 2 "bias"
// (id 2, optional), output 0 "output" (id 0); operator ports 0 input,
// 1 weight, 2 bias, 3 output. The node kinds derive from it and add their
// shape rule, folding, record and any further ports.
class zun_nn_node_weighted : public zun_nn_node_base {
public:
    ~zun_nn_node_weighted() override;

    // The base init(), then the four ports and the operator ports; 0. Node
    // kinds run it first in their own init().
    int init() override;

protected:
    explicit zun_nn_node_weighted(zun_nn_op_type op);

    zun_nn_port_base mInput;
    zun_nn_port_base mWeight;
    zun_nn_port_base mBias;
    zun_nn_port_base mOutput;
};

#endif
