#include "ir/nodes/zun_nn_node_gru_ixo.h"

#include "ir/zun_nn_status.h"

namespace {

void make_buffer_port(zun_nn_port_base& port, const char* name) {
    port.name() = name;
    port.optional() = true;
}

}  // namespace

zun_nn_node_gru_ixo::zun_nn_node_gru_ixo()
    : mOutputGx(ZUN_NN_PORT_INPUT, this), mOutputGh(ZUN_NN_PORT_INPUT, this), mOutput32(ZUN_NN_PORT_INPUT, this) {
    make_buffer_port(mOutputGx, "output_gx");
    make_buffer_port(mOutputGh, "output_gh");
    make_buffer_port(mOutput32, "output32");
    set_op_type(GRU_IXO);
}

zun_nn_node_gru_ixo::~zun_nn_node_gru_ixo() = default;

int zun_nn_node_gru_ixo::init() {
    ZUN_RETURN_IF_ERROR(zun_nn_node_rnn::init());
    for (zun_nn_port_base* port : {&mOutputGx, &mOutputGh, &mOutput32}) {
        const int index = static_cast<int>(mInputPorts.size());
        mInputPorts.push_back(port);
        mOpPorts.emplace_back(ZUN_NN_PORT_INPUT, index);
    }
    return ZUN_NN_SUCCESS;
}
