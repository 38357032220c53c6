#include "ir/zun_nn_node_generic.h"

#include <string>

#include "ir/zun_nn_status.h"

zun_nn_node_generic::zun_nn_node_generic(zun_nn_op_type op) : zun_nn_node_generic(op, 1, 1) {}

zun_nn_node_generic::zun_nn_node_generic(zun_nn_op_type op, unsigned inputs, unsigned outputs)
    : zun_nn_node_base(OP_NODE, op),
      mInputs(inputs, zun_nn_port_base(ZUN_NN_PORT_INPUT, this)),
      mOutputs(outputs, zun_nn_port_base(ZUN_NN_PORT_OUTPUT, this)) {}

namespace {

void register_numbered(std::vector<zun_nn_port_base>& ports, const char* prefix, std::vector<zun_nn_port*>& list) {
    for (size_t i = 0; i < ports.size(); ++i) {
        ports[i].name() = prefix + std::to_string(i);
        ports[i].port_id() = static_cast<int32_t>(i);
        list.push_back(&ports[i]);
    }
}

}  // namespace

int zun_nn_node_generic::init() {
    ZUN_RETURN_IF_ERROR(zun_nn_node_base::init());
    register_numbered(mInputs, "Input", mInputPorts);
    register_numbered(mOutputs, "Output", mOutputPorts);
    return ZUN_NN_SUCCESS;
}

int zun_nn_node_generic::forward(bool& changed) {
    // Folding these operators belongs with the tensor arithmetic; answering as
    // the base does keeps the node unfolded rather than computing it wrongly.
    return zun_nn_node_base::forward(changed);
}
