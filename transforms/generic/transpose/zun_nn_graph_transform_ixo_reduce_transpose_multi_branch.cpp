/*
 * Merges equal transposes that hang on the same node output into one shared transpose. transform
 * collects the nodes with several children, then tests each output with is_optimizable and
 * rewrites it with transform_transposes, which adds the shared transpose through insert_transpose
 * before cutting out the old ones. These helpers edit the graph held in mGraph, which is set just
 * for the duration of the walk.
 */
#include "transforms/generic/transpose/zun_nn_graph_transform_ixo_reduce_transpose_multi_branch.h"

#include <algorithm>

#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "transforms/generic/movement/zun_nn_movement_util.h"
#include "transforms/generic/transpose/zun_nn_transpose_reduction_util.h"
#include "transforms/generic/zun_nn_reduction_util.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

using tutil = zun_nn_transpose_reduction_util;
using helper = zun_nn_transform_helper;

}  // namespace

zun_nn_graph_transform_ixo_reduce_transpose_multi_branch::zun_nn_graph_transform_ixo_reduce_transpose_multi_branch(
    zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "transpose_reduced_multi") {
    mInfo = "combine same transpose ops in multiple branch into one";
}

int zun_nn_graph_transform_ixo_reduce_transpose_multi_branch::transform(zun_nn_graph_base& graph,
                                                                        zun_nn_graph_matcher& /*matcher*/,
                                                                        bool& changed) {
    changed = false;
    zun_nn_node_list transposes;
    ZUN_RETURN_IF_ERROR(graph.get_op_nodes(transposes, TRANSPOSE));
    // A merge needs two transposes, so a smaller graph is left before the walk that collects
    // branching nodes.
    if (transposes.size() < 2) {
        return ZUN_NN_SUCCESS;
    }
    zun_nn_node_list branching;
    ZUN_RETURN_IF_ERROR(zun_nn_reduction_util::branching_nodes(graph, branching));
    mGraph = &graph;
    int status = ZUN_NN_SUCCESS;
    for (zun_nn_node* node : branching) {
        // Rewrites remove transposes, some of which may have been collected.
        if (!graph.contains(node)) {
            continue;
        }
        const int outputs = node->port_count(ZUN_NN_PORT_OUTPUT);
        for (int output = 0; output < outputs; ++output) {
            if (is_optimizable(*node, output)) {
                status = transform_transposes(*node, changed, output);
            }
        }
    }
    mGraph = nullptr;
    return status;
}

bool zun_nn_graph_transform_ixo_reduce_transpose_multi_branch::is_optimizable(const zun_nn_node& node,
                                                                              int output) const {
    // The children are read afresh for each output, so the test sees the graph as earlier rewrites
    // left it. A single child that is not a transpose rules the output out, because it needs the
    // unpermuted data.
    const zun_nn_node_list children = node.children(output);
    return children.size() >= 2 &&
           std::all_of(children.begin(), children.end(),
                       [](const zun_nn_node* child) { return child == nullptr || child->op_type() == TRANSPOSE; }) &&
           helper::is_same_transpose(children);
}

int zun_nn_graph_transform_ixo_reduce_transpose_multi_branch::transform_transposes(zun_nn_node& node, bool& changed,
                                                                                   int output) {
    // Taken before the insertion, since afterwards the new transpose is itself a child of this
    // output and must not be removed with the old ones.
    const zun_nn_node_list children = node.children(output);
    // This also covers a null mGraph: insert_transpose refuses it, so the dereference in the loop
    // below is not reached.
    ZUN_RETURN_IF_ERROR(insert_transpose(node, output));
    int status = ZUN_NN_SUCCESS;
    for (zun_nn_node* child : children) {
        // The statuses are combined so that one failure does not keep the remaining children from
        // being processed. The result is nonzero if any removal failed, but after several
        // different failures it need not equal one of their codes.
        status |= zun_nn_reduction_util::bypass_and_remove(*mGraph, *child);
    }
    // Set even when a removal failed, because the shared transpose is already in the graph.
    changed = true;
    return status;
}

int zun_nn_graph_transform_ixo_reduce_transpose_multi_branch::insert_transpose(zun_nn_node& node, int output) {
    const zun_nn_node_list children = node.children(output);
    const zun_nn_node* first = children.empty() ? nullptr : children.front();
    const std::vector<int32_t>* perm = first != nullptr ? tutil::permutation(*first) : nullptr;
    const zun_nn_tensor* first_out = first != nullptr ? first->get_tensor(ZUN_NN_PORT_OUTPUT, 0) : nullptr;
    // The permutation is validated before the insertion, so a refusal adds nothing.
    if (perm == nullptr || first_out == nullptr || mGraph == nullptr || !zun_nn_movement_util::is_permutation(*perm)) {
        return ZUN_NN_ERR_INVALID;
    }
    // The layout comes from the first old transpose's output, because the consumers behind it go
    // on reading data arranged that way.
    return helper::insert_transpose_after(*mGraph, node, *perm, output, node.name() + "merge_after",
                                          first_out->storage().layout);
}
