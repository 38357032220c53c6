/*
 * Two steps for rewrites that change tensor ranks: one lists the nodes before the first callback
 * runs, the other discards an output shape and has the node derive it again.
 */
#include "transforms/accelerator/canonicalize/zun_nn_canonicalize_util.h"

#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_tensor.h"
#include "transforms/accelerator/zun_nn_accel_transform_util.h"

int zun_nn_canonicalize_util::for_each_of_rank(const zun_nn_graph& graph, std::initializer_list<zun_nn_op_type> ops,
                                                int rank, const std::function<int(zun_nn_node&)>& convert) {
    zun_nn_node_list nodes;
    ZUN_RETURN_IF_ERROR(zun_nn_accel_transform_util::get_op_nodes(graph, ops, nodes));
    for (zun_nn_node* node : nodes) {
        // A null entry in the list counts as a missing input, so it ends the loop instead of being
        // skipped.
        const zun_nn_tensor* input = node != nullptr ? zun_nn_helper::get_input_tensor(*node) : nullptr;
        if (input == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        // The rank is read just before each conversion, so changes made by earlier ones count.
        if (input->rank() == rank) {
            ZUN_RETURN_IF_ERROR(convert(*node));
        }
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_canonicalize_util::reinfer_output(zun_nn_node& node) {
    zun_nn_tensor* output = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (output == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    output->valid_shape() = false;
    bool changed = false;
    return node.infer_shape(changed);
}
