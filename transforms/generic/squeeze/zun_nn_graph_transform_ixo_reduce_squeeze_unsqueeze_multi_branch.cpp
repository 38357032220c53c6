/*
 * Merges the squeeze-kind consumers of a node's output 0 into one when they are all alike.
 * transform collects the branching nodes once, then tests and rewrites them in that order, so each
 * test sees the graph as the earlier combinations left it. The rewrite copies the first consumer
 * and its output tensor, cuts out every consumer, and splices the node copy in behind output 0.
 */
#include "transforms/generic/squeeze/zun_nn_graph_transform_ixo_reduce_squeeze_unsqueeze_multi_branch.h"

#include <memory>
#include <string>

#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node_base.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "transforms/generic/zun_nn_reduction_util.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

using helper = zun_nn_transform_helper;

}  // namespace

zun_nn_graph_transform_ixo_reduce_squeeze_unsqueeze_multi_branch::
    zun_nn_graph_transform_ixo_reduce_squeeze_unsqueeze_multi_branch(zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "combine_squeeze_unsqueeze") {
    mInfo = "combine same squeeze/unsqueeze ops in multiple branch into one";
}

int zun_nn_graph_transform_ixo_reduce_squeeze_unsqueeze_multi_branch::transform(zun_nn_graph_base& graph,
                                                                                zun_nn_graph_matcher& /*matcher*/,
                                                                                bool& changed) {
    changed = false;
    zun_nn_node_list branching;
    ZUN_RETURN_IF_ERROR(zun_nn_reduction_util::branching_nodes(graph, branching));
    for (zun_nn_node* node : branching) {
        // A combination removes squeeze-kind nodes, which may have been
        // collected; a copy it adds is never collected.
        if (!graph.contains(node) || !is_optimizable(*node)) {
            continue;
        }
        const int status = combine_squeeze_unsqueeze_into_single_branch(graph, *node);
        if (status != ZUN_NN_SUCCESS) {
            zun_nn_logging::error(std::string("Failed to combine squeeze/unsqueeze to single branch"));
            return status;
        }
        changed = true;
    }
    return ZUN_NN_SUCCESS;
}

bool zun_nn_graph_transform_ixo_reduce_squeeze_unsqueeze_multi_branch::is_optimizable(const zun_nn_node& node) {
    const zun_nn_node_list children = node.children(-1);
    // Consumers on another output would be moved behind output 0.
    return children.size() >= 2 && node.children(0).size() == children.size() &&
           (helper::all_same_op_in_children(node, UNSQUEEZE) || helper::all_same_op_in_children(node, SQUEEZE)) &&
           helper::is_same_squeeze_unsqueeze(children);
}

//   N -> C1 -> A, N -> C2 -> B   becomes   N -> copy of C1 -> A, B
int zun_nn_graph_transform_ixo_reduce_squeeze_unsqueeze_multi_branch::combine_squeeze_unsqueeze_into_single_branch(
    zun_nn_graph_base& graph, zun_nn_node& node) {
    const zun_nn_node_list children = node.children(-1);
    const zun_nn_node* first = children.empty() ? nullptr : children.front();
    const zun_nn_tensor* first_out = first != nullptr ? first->get_tensor(ZUN_NN_PORT_OUTPUT, 0) : nullptr;
    if (first_out == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // Both copies must be made before the loop below, which removes the consumer they are taken
    // from.
    const zun_nn_reduction_util::unheld_tensor tensor = zun_nn_reduction_util::deep_copy(first_out);
    std::unique_ptr<zun_nn_node> copy(first->clone());
    auto* copy_base = dynamic_cast<zun_nn_node_base*>(copy.get());
    // The unique_ptr frees the clone when the add is refused; after a successful add the graph
    // owns it, hence the release below.
    if (tensor == nullptr || copy_base == nullptr || graph.add_node(copy.get()) != ZUN_NN_SUCCESS) {
        return ZUN_NN_ERR_INVALID;
    }
    copy.release();
    for (zun_nn_node* child : children) {
        const int status = zun_nn_reduction_util::bypass_and_remove(graph, *child);
        if (status != ZUN_NN_SUCCESS) {
            // The copy is in the graph but not yet spliced in, so it is taken out again. Consumers
            // removed before the failure stay removed.
            helper::remove_node_with_edges(graph, *copy_base);
            return status;
        }
    }
    // By now the readers of the former consumers hang directly on output 0, so one insertion there
    // puts the copy in front of all of them.
    int status = helper::insert_node_after(graph, node, 0, *copy_base, node.name() + "_after", 0, 0);
    // With a node output of {1,4} and a SQUEEZE at 0 the readers expect {4}, which is the saved
    // tensor's shape. A failure of either call survives the OR.
    status |= helper::replace_output_tensor(*copy_base, 0, tensor.get());
    return status;
}
