#ifndef ZUN_NN_NODE_CONST_H
#define ZUN_NN_NODE_CONST_H

#include "ir/zun_nn_node_base.h"
#include "ir/zun_nn_port_base.h"

// A constant node: holds a fixed tensor (weights, biases, tables) on its one output port; the port marks the tensor constant.
class zun_nn_node_const : public zun_nn_node_base {
public:
    zun_nn_node_const();

    // The base init(), then the output port is registered; 0.
    int init() override;

private:
    zun_nn_port_base mOutput;
};

#endif
