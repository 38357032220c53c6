#ifndef ZUN_NN_NODE_LSTM_IXO_H
#define ZUN_NN_NODE_LSTM_IXO_H

#include "ir/nodes/zun_nn_node_lstm.h"
#include "ir/zun_nn_port_base.h"

// LSTM_IXO: an LSTM prepared for the accelerator. Everything is the LSTM
// node's (ports, record, shape rule, no folding; `original_op` stays LSTM)
// plus four optional inputs for the accelerator's work buffers, appended after
// the LSTM's eight: 8 "output_w", 9 "output_r", 10 "cell", 11 "output32"
// (port id -1). Operator ports 0..10 are the LSTM's, 11..14 the added inputs,
// so the shape rule still writes the outputs through 8, 9 and 10.
class zun_nn_node_lstm_ixo : public zun_nn_node_lstm {
public:
    zun_nn_node_lstm_ixo();
    ~zun_nn_node_lstm_ixo() override;

    // The LSTM init (its status when not 0), then the four buffer inputs and
    // the 15 operator ports; 0.
    int init() override;

private:
    zun_nn_port_base mOutputW;
    zun_nn_port_base mOutputR;
    zun_nn_port_base mCell;
    zun_nn_port_base mOutput32;
};

#endif
