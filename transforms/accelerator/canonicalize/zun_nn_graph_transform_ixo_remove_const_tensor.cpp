/*
 * Drops the constant pads input of PAD nodes once the node's properties hold the amounts.
 * check_properties decides from the record whether an input is redundant, and transform then
 * removes it only if it is a constant. Other op types are not visited.
 */
#include "transforms/accelerator/canonicalize/zun_nn_graph_transform_ixo_remove_const_tensor.h"

#include "ir/nodes/properties/zun_nn_pad_properties.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

constexpr int kPadsInput = 1;

}  // namespace

zun_nn_graph_transform_ixo_remove_const_tensor::zun_nn_graph_transform_ixo_remove_const_tensor(
    zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "remove_const_tensor") {
    mInfo = "removes constant tensors that have already been folded into properties, like pad const tensor";
}

int zun_nn_graph_transform_ixo_remove_const_tensor::transform(zun_nn_graph_base& graph,
                                                              zun_nn_graph_matcher& /*matcher*/, bool& changed) {
    changed = false;
    zun_nn_node_list pads;
    ZUN_RETURN_IF_ERROR(graph.get_op_nodes(pads, PAD));
    for (zun_nn_node* pad : pads) {
        if (pad == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        // Input 0 is never a candidate for removal.
        for (int i = 1; i < pad->port_count(ZUN_NN_PORT_INPUT); ++i) {
            bool folded = false;
            ZUN_RETURN_IF_ERROR(check_properties(*pad, i, folded));
            const zun_nn_tensor* tensor = pad->get_tensor(ZUN_NN_PORT_INPUT, i);
            // A pads input computed by another node stays connected even when the record holds
            // amounts.
            if (!folded || tensor == nullptr || !tensor->is_const()) {
                continue;
            }
            ZUN_RETURN_IF_ERROR(zun_nn_transform_helper::remove_constant_input_node(graph, *pad, i));
            changed = true;
        }
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_ixo_remove_const_tensor::check_properties(const zun_nn_node& node, int input,
                                                                     bool& folded) {
    folded = false;
    if (node.op_type() != PAD) {
        return ZUN_NN_SUCCESS;
    }
    const auto* record = dynamic_cast<const zun_nn_pad_properties*>(node.properties());
    // A PAD without a pad record is an error, not merely unfolded, and ends the pass.
    if (record == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // An empty list means the amounts exist only in the tensor, which must then stay. Inputs after
    // the pads are reported as not folded and are kept.
    folded = input == kPadsInput && !record->padding().pads.empty();
    return ZUN_NN_SUCCESS;
}
