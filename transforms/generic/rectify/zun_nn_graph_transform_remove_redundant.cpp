#include "transforms/generic/rectify/zun_nn_graph_transform_remove_redundant.h"

#include "ir/zun_nn_status.h"
#include "transforms/generic/zun_nn_transform_helper.h"

zun_nn_graph_transform_remove_redundant::zun_nn_graph_transform_remove_redundant(zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "redundant_removed") {
    mInfo = "remove any redundant nodes";
}

int zun_nn_graph_transform_remove_redundant::transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& /*matcher*/,
                                                       bool& changed) {
    changed = false;
    zun_nn_node_list inputs;
    const int status = graph.get_input_nodes(inputs);
    visited_map visited;
    // Only the walk from an input node can remove that input node, so the
    // entries still ahead in the list stay valid.
    for (zun_nn_node* input : inputs) {
        if (input == nullptr) {
            continue;
        }
        remove_dangling_nodes(graph, *input, visited);
        changed = true;
    }
    return status;
}

int zun_nn_graph_transform_remove_redundant::remove_dangling_nodes(zun_nn_graph_base& graph, zun_nn_node& node,
                                                                   visited_map& visited) {
    if (visited.count(&node) != 0) {
        return ZUN_NN_SUCCESS;
    }
    visited[&node] = true;
    // A consumer removed by an earlier sibling's walk was visited first, so
    // the copied list's stale entries are caught by the map before use.
    for (zun_nn_node* child : node.children(-1)) {
        if (visited.count(child) == 0) {
            remove_dangling_nodes(graph, *child, visited);
        }
    }
    if (node.children(-1).empty() && node.type() != OUTPUT_NODE) {
        remove_node(graph, node);
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_remove_redundant::remove_node(zun_nn_graph_base& graph, zun_nn_node& node) {
    if (!node.children(-1).empty()) {
        return ZUN_NN_SUCCESS;
    }
    return zun_nn_transform_helper::remove_node_with_edges(graph, node);
}
