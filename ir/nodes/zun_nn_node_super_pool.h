#ifndef ZUN_NN_NODE_SUPER_POOL_H
#define ZUN_NN_NODE_SUPER_POOL_H

#include "ir/nodes/zun_nn_node_pool.h"
#include "ir/zun_nn_port_base.h"

// The fused pooling (FUSED_MAXPOOL, FUSED_AVGPOOL): a pooling with its
// post-processing and the 32-bit accumulator buffer.
//
// Inputs: 0 "input" (id 0), 1 "bias" (1, optional), 2 "postproc" (2,
// optional), 3 "output32" (3, optional); output 0 "output" (id 0). Operator
// ports: 0 input, 1 output, 2 bias, 3 postproc, 4 output32. Record:
// zun_nn_super_pool_properties. The shape rule is the pooling node's; so is
// forward, which folds only the three plain pooling op types and so refuses
// the fused ones with 5.
class zun_nn_node_super_pool : public zun_nn_node_pool {
public:
    explicit zun_nn_node_super_pool(zun_nn_op_type op);
    ~zun_nn_node_super_pool() override;

    // The pooling node's forward.
    int forward(bool& done) override;
    // Registers the four inputs and the output, sets the five operator ports
    // and attaches a default zun_nn_super_pool_properties; 0.
    int init() override;

protected:
    zun_nn_port_base mBias;
    zun_nn_port_base mPostproc;
    zun_nn_port_base mOutput32;
};

#endif
