/*
 * Builds the layer record of a flow control node, copying delay and stride from its incremental
 * properties, and relies on the unary base for everything around it.
 */
#include "lowering/targets/zun_nn_target_ixo_flow_control.h"

#include "ir/zun_nn_incremental_properties.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_status.h"

zun_nn_target_ixo_flow_control::zun_nn_target_ixo_flow_control(zun_nn_node& node, zun_nn_compiler_internal& compiler)
    : zun_nn_target_ixo_unary(node, compiler) {}

// A call made in a destructor does not reach an override in a more derived class.
zun_nn_target_ixo_flow_control::~zun_nn_target_ixo_flow_control() { cleanup(); }

int zun_nn_target_ixo_flow_control::populate_flow_control() {
    const auto* incremental = dynamic_cast<const zun_nn_incremental_properties*>(get_node().properties());
    if (input_tensor(0) == nullptr || output_tensor(0) == nullptr || incremental == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    ixo_flow_control_layer* layer = create_layer<ixo_flow_control_layer>();
    // A layer that cannot be made gives ZUN_NN_ERR_FAILED, distinct from the ZUN_NN_ERR_INVALID of
    // missing tensors or properties.
    if (layer == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    layer->delay = static_cast<uint32_t>(incremental->delay());
    layer->stride = static_cast<uint32_t>(incremental->stride());
    return fill_layer_header(layer->header, IXO_OP_FLOW_CONTROL);
}

int zun_nn_target_ixo_flow_control::do_process() {
    // The builder is handed over as a member pointer, and the base decides when it runs.
    return build_after_records(&zun_nn_target_ixo_flow_control::populate_flow_control);
}
