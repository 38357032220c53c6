#include "ir/nodes/zun_nn_node_lstm_ixo.h"

#include "ir/zun_nn_status.h"

namespace {

void make_buffer_port(zun_nn_port_base& port, const char* name) {
    port.name() = name;
    port.optional() = true;
}

}  // namespace

zun_nn_node_lstm_ixo::zun_nn_node_lstm_ixo()
    : mOutputW(ZUN_NN_PORT_INPUT, this),
      mOutputR(ZUN_NN_PORT_INPUT, this),
      mCell(ZUN_NN_PORT_INPUT, this),
      mOutput32(ZUN_NN_PORT_INPUT, this) {
    make_buffer_port(mOutputW, "output_w");
    make_buffer_port(mOutputR, "output_r");
    make_buffer_port(mCell, "cell");
    make_buffer_port(mOutput32, "output32");
    set_op_type(LSTM_IXO);
}

zun_nn_node_lstm_ixo::~zun_nn_node_lstm_ixo() = default;

int zun_nn_node_lstm_ixo::init() {
    ZUN_RETURN_IF_ERROR(zun_nn_node_lstm::init());
    for (zun_nn_port_base* port : {&mOutputW, &mOutputR, &mCell, &mOutput32}) {
        const int index = static_cast<int>(mInputPorts.size());
        mInputPorts.push_back(port);
        mOpPorts.emplace_back(ZUN_NN_PORT_INPUT, index);
    }
    return ZUN_NN_SUCCESS;
}
