#ifndef ZUN_NN_NODE_OUTPUT_H
#define ZUN_NN_NODE_OUTPUT_H

#include "ir/zun_nn_node_io.h"

// The graph's output node: one input port that receives a graph output tensor.
class zun_nn_node_output : public zun_nn_node_io {
public:
    zun_nn_node_output();
};

#endif
