/*
 * Gives the compile stages checked access to a node: its accelerator annotation through a
 * downcast, and the tensor behind one of its ports together with a status.
 */
#include "compiler_interface/zun_nn_compiler_stage_util.h"

#include "ir/zun_nn_node.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "lowering/zun_nn_target_info_ixo.h"

zun_nn_target_info_ixo* zun_nn_compiler_stage_util::target_info(zun_nn_node& node) {
    // The cast gives null both for a node without target info and for one whose info has another
    // type.
    return dynamic_cast<zun_nn_target_info_ixo*>(node.target_info());
}

const zun_nn_target_info_ixo* zun_nn_compiler_stage_util::target_info(const zun_nn_node& node) {
    return dynamic_cast<const zun_nn_target_info_ixo*>(node.target_info());
}

int zun_nn_compiler_stage_util::port_tensor(const zun_nn_node& node, zun_nn_port_type direction, int index,
                                            zun_nn_tensor*& tensor) {
    tensor = nullptr;
    const zun_nn_port* port = node.get_port(direction, index);
    if (port == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    tensor = port->tensor();
    // Success does not promise a tensor: an optional port may be empty, so callers still test the
    // pointer.
    return tensor != nullptr || port->optional() ? ZUN_NN_SUCCESS : ZUN_NN_ERR_INVALID;
}
