/*
 * Drives graph rewrites to a fixed point and supplies the node walks and tensor copies they need.
 * A driver builds its table with transform_step, and run_pass repeats that table through one
 * shared flag. The node walks list their nodes first and stop at the first null entry or failure.
 */
#include "transforms/generic/zun_nn_reduction_util.h"

#include <string>

#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_graph_traverser_dftop.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "transforms/generic/zun_nn_graph_transform_base.h"
#include "transforms/generic/zun_nn_transform_helper.h"

int zun_nn_reduction_util::run_pass(const std::vector<step>& steps, bool& changed) {
    changed = false;
    bool iteration = true;
    // There is no iteration limit: the loop ends only when the counted steps stop reporting
    // changes, so two of them must not keep undoing each other.
    while (iteration) {
        iteration = false;
        // Reset per iteration, not per step: a step that leaves the flag alone passes on the value
        // of the step before it.
        bool flag = false;
        for (const step& row : steps) {
            const int status = row.run(flag);
            if (status != ZUN_NN_SUCCESS) {
                zun_nn_logging::error(std::string(row.message));
                return status;
            }
            iteration = iteration || (row.counted && flag);
        }
        // The last iteration adds false, so earlier results must be ORed in. A failing step
        // returns before this line, leaving `changed` to cover completed iterations only.
        changed = changed || iteration;
    }
    return ZUN_NN_SUCCESS;
}

zun_nn_reduction_util::step zun_nn_reduction_util::transform_step(const char* message,
                                                                 zun_nn_graph_transform_base& transform,
                                                                 zun_nn_graph_base& graph,
                                                                 zun_nn_graph_matcher& matcher) {
    return {message, true, [&transform, &graph, &matcher](bool& changed) {
                return transform.transform(graph, matcher, changed);
            }};
}

int zun_nn_reduction_util::rewrite_multi_input_nodes(const zun_nn_graph& graph, bool& changed,
                                                     const node_test& eligible, const node_rewrite& rewrite) {
    changed = false;
    zun_nn_node_list nodes;
    // Listed once, before the first rewrite: nodes added by a rewrite are not visited, and a
    // rewrite must not free a node still ahead in the list.
    ZUN_RETURN_IF_ERROR(zun_nn_transform_helper::get_multi_io_ops(graph, nodes));
    for (zun_nn_node* node : nodes) {
        if (node == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        if (!eligible(*node)) {
            continue;
        }
        bool flag = false;
        const int status = rewrite(*node, flag);
        // Merged before the status check, so an edit made by a rewrite that then fails is still
        // reported.
        changed = changed || flag;
        ZUN_RETURN_IF_ERROR(status);
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_reduction_util::branching_nodes(const zun_nn_graph& graph, zun_nn_node_list& out) {
    zun_nn_graph_traverser_dftop order(graph, ZUN_NN_TRAVERSE_OP | ZUN_NN_TRAVERSE_INPUT | ZUN_NN_TRAVERSE_CONSTANT);
    ZUN_RETURN_IF_ERROR(order.init());
    for (zun_nn_node* node : order) {
        if (node == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        if (node->children(-1).size() >= 2) {
            out.push_back(node);
        }
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_reduction_util::bypass_and_remove(zun_nn_graph& graph, zun_nn_node& node) {
    // The bypass has to come first, since it finds the producer and consumers through the edges
    // that the removal deletes. A constant parent loses its edge to the node but is not itself
    // removed here.
    ZUN_RETURN_IF_ERROR(zun_nn_transform_helper::bypass_node(graph, node));
    return zun_nn_transform_helper::remove_node_with_edges(graph, node);
}

// No null check is needed, as unique_ptr does not call its deleter for a null pointer.
void zun_nn_reduction_util::unheld_deleter::operator()(zun_nn_tensor* tensor) const { tensor->destroy_and_delete(); }

zun_nn_reduction_util::unheld_tensor zun_nn_reduction_util::deep_copy(const zun_nn_tensor* tensor) {
    return unheld_tensor(tensor != nullptr ? tensor->clone(false) : nullptr);
}
