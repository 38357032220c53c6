#include "ir/nodes/zun_nn_node_gru_ixo.h"

#include "ir/zun_nn_status.h"

zun_nn_node_gru_ixo::zun_nn_node_gru_ixo()
    : mOutputGx(ZUN_NN_PORT_INPUT, this), mOutputGh(ZUN_NN_PORT_INPUT, this), mOutput32(ZUN_NN_PORT_INPUT, this) {
    set_op_type(GRU_IXO);
}

zun_nn_node_gru_ixo::~zun_nn_node_gru_ixo() = default;

int zun_nn_node_gru_ixo::init() {
    ZUN_RETURN_IF_ERROR(zun_nn_node_rnn::init());
    // The accelerator's buffers: optional inputs after the recurrent ones,
    // each also an operator port.
    add_ports({{&mOutputGx, "output_gx", -1, true},
               {&mOutputGh, "output_gh", -1, true},
               {&mOutput32, "output32", -1, true}},
              true);
    return ZUN_NN_SUCCESS;
}
