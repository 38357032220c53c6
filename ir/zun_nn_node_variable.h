#ifndef ZUN_NN_NODE_VARIABLE_H
#define ZUN_NN_NODE_VARIABLE_H

#include "ir/zun_nn_node_base.h"
#include "ir/zun_nn_port_base.h"

// A variable node: holds a mutable buffer tensor on its one output port; the port marks the tensor a variable buffer.
class zun_nn_node_variable : public zun_nn_node_base {
public:
    zun_nn_node_variable();

    // The base init(), then the output port is registered; 0.
    int init() override;

private:
    zun_nn_port_base mOutput;
};

#endif
