#ifndef ZUN_NN_NODE_GRU_H
#define ZUN_NN_NODE_GRU_H

#include "ir/nodes/zun_nn_node_rnn.h"

// GRU: the RNN node with op type GRU; ports, record and shape rule (hidden
// size W1 / 3) are the RNN node's.
class zun_nn_node_gru : public zun_nn_node_rnn {
public:
    // Op type GRU with 6 inputs and 2 outputs.
    zun_nn_node_gru();
    ~zun_nn_node_gru() override;
};

#endif
