#include "transforms/generic/rectify/zun_nn_graph_transform_remove_redundant.h"

#include <cstddef>
#include <vector>

#include "ir/zun_nn_node.h"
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
    // Depth first on a work list of its own (a chain of any length keeps the
    // call stack flat): each node with the consumers it had when reached.
    // The consumer lists of the path lie one after another in `consumers`,
    // the top node's last, so the walk allocates nothing per node.
    struct visit {
        zun_nn_node* node;
        size_t first;  // its consumers: consumers[first] up to the end
        size_t next;
    };
    std::vector<visit> path;
    zun_nn_node_list consumers;
    auto reach = [&](zun_nn_node& reached) {
        visited[&reached] = true;
        const size_t first = consumers.size();
        reached.get_children(consumers);
        path.push_back({&reached, first, first});
    };
    reach(node);
    zun_nn_node_list left;
    while (!path.empty()) {
        visit& top = path.back();
        if (top.next < consumers.size()) {
            // A consumer removed by an earlier sibling's walk was visited
            // first, so the copied list's stale entries are caught by the map
            // before use.
            zun_nn_node* child = consumers[top.next++];
            if (visited.count(child) == 0) {
                reach(*child);  // may reallocate the path: `top` is not used past here
            }
            continue;
        }
        zun_nn_node& done = *top.node;
        consumers.resize(top.first);
        path.pop_back();
        left.clear();
        done.get_children(left);
        if (left.empty() && done.type() != OUTPUT_NODE) {
            remove_node(graph, done);
        }
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_remove_redundant::remove_node(zun_nn_graph_base& graph, zun_nn_node& node) {
    if (!node.children(-1).empty()) {
        return ZUN_NN_SUCCESS;
    }
    return zun_nn_transform_helper::remove_node_with_edges(graph, node);
}
