/*
 * Exchanges the two operands of commuting element-wise nodes when only the second has the output's
 * shape. The pass lists one kind at a time and hands each node to order_operands, which decides
 * from the shapes alone and leaves the exchange to the super MUL's helper.
 */
#include "transforms/accelerator/canonicalize/zun_nn_graph_transform_ixo_elem_operand_order.h"

#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "transforms/accelerator/super_nodes/zun_nn_graph_transform_ixo_supermul_setup_inputs.h"

zun_nn_graph_transform_ixo_elem_operand_order::zun_nn_graph_transform_ixo_elem_operand_order(zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "elem_operand_order") {
    mInfo = "Put the operand of the output's shape first where the operation commutes";
}

int zun_nn_graph_transform_ixo_elem_operand_order::transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& /*matcher*/,
                                                         bool& changed) {
    // The flag is not cleared here, so a true set by the caller survives a run without swaps.
    for (zun_nn_op_type kind : {ELEMENTWISE_ADD, ELEMENTWISE_MUL, MAX, MIN}) {
        zun_nn_node_list nodes;
        ZUN_RETURN_IF_ERROR(graph.get_op_nodes(nodes, kind));
        for (zun_nn_node* node : nodes) {
            if (node == nullptr) {
                return ZUN_NN_ERR_INVALID;
            }
            ZUN_RETURN_IF_ERROR(order_operands(*node, changed));
        }
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_ixo_elem_operand_order::order_operands(zun_nn_node& node, bool& changed) {
    // Tested first, so a node with a third operand is skipped before its other tensors are
    // checked.
    if (node.get_tensor(ZUN_NN_PORT_INPUT, 2) != nullptr) {
        return ZUN_NN_SUCCESS;
    }
    const zun_nn_tensor* first = node.get_tensor(ZUN_NN_PORT_INPUT, 0);
    const zun_nn_tensor* second = node.get_tensor(ZUN_NN_PORT_INPUT, 1);
    const zun_nn_tensor* output = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (first == nullptr || second == nullptr || output == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // With output [4, 8], operands [1, 8] and [4, 8] are swapped, while [4, 1] and [1, 8] stay
    // because neither matches. After a swap the first operand matches, so a repeated run leaves
    // the node alone.
    if (first->shape() == output->shape() || second->shape() != output->shape()) {
        return ZUN_NN_SUCCESS;
    }
    return zun_nn_graph_transform_ixo_supermul_setup_inputs::swap_supermul_inputs(node, changed);
}
