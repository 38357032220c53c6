#ifndef ZUN_NN_NODE_GRU_IXO_H
#define ZUN_NN_NODE_GRU_IXO_H

#include "ir/nodes/zun_nn_node_gru.h"
#include "ir/zun_nn_port_base.h"

// GRU_IXO: a GRU prepared for the accelerator. Everything is the GRU node's
// (ports, record, shape rule with H = W1 / 3, no folding; `original_op`
// stays GRU) plus three optional inputs for the accelerator's work buffers,
// appended after the six GRU inputs: 6 "output_gx", 7 "output_gh", 8
// "output32" (port id -1). Operator ports 0..7 are the GRU's, 8..10 the
// added inputs, so the shape rule still writes the outputs through 6 and 7.
class zun_nn_node_gru_ixo : public zun_nn_node_gru {
public:
    zun_nn_node_gru_ixo();
    ~zun_nn_node_gru_ixo() override;

    // The RNN init (its status when not 0), then the three buffer inputs and
    // the 11 operator ports; 0.
    int init() override;

private:
    zun_nn_port_base mOutputGx;
    zun_nn_port_base mOutputGh;
    zun_nn_port_base mOutput32;
};

#endif
