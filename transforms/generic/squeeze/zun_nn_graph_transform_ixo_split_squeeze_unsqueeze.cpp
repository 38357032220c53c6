/*
 * Lists the squeeze-kind nodes once and edits afterwards, so the clones added along the way are
 * not visited in the same pass. Selection looks only at a node's consumers; the distribution step
 * then takes one node and rewires input 0 of each opposite-kind consumer to read the parent
 * through a clone of its own. Edits made before a failure stay in the graph, since nothing rolls
 * them back.
 */
#include "transforms/generic/squeeze/zun_nn_graph_transform_ixo_split_squeeze_unsqueeze.h"

#include <memory>
#include <string>

#include "ir/zun_builder.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node_base.h"
#include "ir/zun_nn_status.h"
#include "transforms/generic/zun_nn_reduction_util.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

using helper = zun_nn_transform_helper;

// Whatever is not SQUEEZE maps to SQUEEZE, so the result is meaningful only for the two squeeze
// kinds.
zun_nn_op_type opposite(zun_nn_op_type op) { return op == SQUEEZE ? UNSQUEEZE : SQUEEZE; }

// The copy of `node` added to the graph; null when it cannot be made or the
// graph refuses it.
zun_nn_node_base* add_clone(zun_nn_graph_base& graph, const zun_nn_node& node) {
    // The unique_ptr owns the clone until the graph accepts it: a failed cast or a refused
    // add_node frees it, and release() comes only after success.
    std::unique_ptr<zun_nn_node> copy(node.clone());
    auto* base = dynamic_cast<zun_nn_node_base*>(copy.get());
    if (base == nullptr || graph.add_node(copy.get()) != ZUN_NN_SUCCESS) {
        return nullptr;
    }
    copy.release();
    return base;
}

}  // namespace

zun_nn_graph_transform_ixo_split_squeeze_unsqueeze::zun_nn_graph_transform_ixo_split_squeeze_unsqueeze(
    zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "split_squeeze_unsqueeze") {
    mInfo = "split squeeze unsqueeze to child branches";
}

int zun_nn_graph_transform_ixo_split_squeeze_unsqueeze::transform(zun_nn_graph_base& graph,
                                                                  zun_nn_graph_matcher& /*matcher*/, bool& changed) {
    changed = false;
    zun_nn_node_list nodes;
    const int squeezes = graph.get_op_nodes(nodes, SQUEEZE);
    const int unsqueezes = graph.get_op_nodes(nodes, UNSQUEEZE);
    ZUN_RETURN_IF_ERROR(squeezes | unsqueezes);
    for (zun_nn_node* node : nodes) {
        if (node == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        if (node->children(-1).size() == 1 || !helper::exist_op_in_children(*node, opposite(node->op_type()))) {
            continue;
        }
        const int status = distribute_squeeze_unsqueeze_to_children(graph, *node);
        if (status != ZUN_NN_SUCCESS) {
            zun_nn_logging::error(std::string("Failed to distribute squeeze/unsqueeze to multi branches"));
            return status;
        }
        changed = true;
    }
    return ZUN_NN_SUCCESS;
}

//   P -> S -> C   becomes   P -> copy of S -> C
int zun_nn_graph_transform_ixo_split_squeeze_unsqueeze::distribute_squeeze_unsqueeze_to_children(
    zun_nn_graph_base& graph, zun_nn_node& node) {
    const zun_nn_node_list parents = node.parents(-1);
    zun_nn_port_index_pairs feeding;
    // The single port pair gives the parent output that the consumers are wired to. Two edges from
    // the same parent are refused too, and all of this is settled before the first edit.
    if (parents.size() != 1 || graph.connected_ports(*parents.front(), node, feeding) != ZUN_NN_SUCCESS ||
        feeding.size() != 1) {
        return ZUN_NN_ERR_INVALID;
    }
    zun_nn_node& parent = *parents.front();
    const int source = static_cast<int>(feeding.front().first);
    const zun_nn_op_type wanted = opposite(node.op_type());
    for (zun_nn_node* child : node.children(-1)) {
        if (child->op_type() != wanted) {
            continue;
        }
        zun_nn_node_base* copy = add_clone(graph, node);
        if (copy == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        // The consumer is attached straight to the parent first, so that the clone is then
        // inserted between those two. The three edits all run even when one fails; their ORed
        // status is looked at afterwards.
        int status = zun_builder::remove_edge(graph, node, 0, *child, 0);
        status |= graph.add_edge(parent, source, *child, 0);
        status |= helper::insert_node_before(graph, *child, 0, *copy, node.name() + "_distributed_to_" + child->name(),
                                             0, 0);
        ZUN_RETURN_IF_ERROR(status);
        // With two opposite-kind consumers this holds in the second round; with an ADD as third
        // consumer it never does and the node stays. Returning at once keeps the loop from
        // touching the removed node.
        if (node.children(-1).empty()) {
            return zun_nn_reduction_util::bypass_and_remove(graph, node);
        }
    }
    return ZUN_NN_SUCCESS;
}
