#ifndef ZUN_NN_NODE_INPUT_H
#define ZUN_NN_NODE_INPUT_H

#include "ir/zun_nn_node_io.h"

// The graph's input node: one output port that carries a graph input tensor.
class zun_nn_node_input : public zun_nn_node_io {
public:
    zun_nn_node_input();
};

#endif
