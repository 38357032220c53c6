/*
 * Extends the LSTM node with four optional buffer inputs and gives it an op type of its own.
 */
#include "ir/nodes/zun_nn_node_lstm_ixo.h"

#include "ir/zun_nn_status.h"

zun_nn_node_lstm_ixo::zun_nn_node_lstm_ixo()
    : mOutputW(ZUN_NN_PORT_INPUT, this),
      mOutputR(ZUN_NN_PORT_INPUT, this),
      mCell(ZUN_NN_PORT_INPUT, this),
      mOutput32(ZUN_NN_PORT_INPUT, this) {
    // The LSTM constructor has already set its own op type, so this replaces it.
    set_op_type(LSTM_IXO);
}

zun_nn_node_lstm_ixo::~zun_nn_node_lstm_ixo() = default;

int zun_nn_node_lstm_ixo::init() {
    // The LSTM ports must be registered first, since the added ones are appended behind them.
    ZUN_RETURN_IF_ERROR(zun_nn_node_lstm::init());
    // The accelerator's buffers: optional inputs after the recurrent ones,
    // each also an operator port.
    add_ports({{&mOutputW, "output_w", -1, true},
               {&mOutputR, "output_r", -1, true},
               {&mCell, "cell", -1, true},
               {&mOutput32, "output32", -1, true}},
              true);
    return ZUN_NN_SUCCESS;
}
