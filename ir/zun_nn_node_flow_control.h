#ifndef ZUN_NN_NODE_FLOW_CONTROL_H
#define ZUN_NN_NODE_FLOW_CONTROL_H

#include "ir/zun_nn_node_base.h"
#include "ir/zun_nn_port_base.h"

// The FLOW_CONTROL operator: one input, one output, and the streaming
// parameters (delay, stride) in a zun_nn_incremental_properties record that
// init() attaches. Shape inference is the base's: the output takes the
// input's shape.
class zun_nn_node_flow_control : public zun_nn_node_base {
public:
    zun_nn_node_flow_control();

    // The base init(), both ports registered, a new default incremental
    // record attached; 0.
    int init() override;

private:
    zun_nn_port_base mInput;
    zun_nn_port_base mOutput;
};

#endif
