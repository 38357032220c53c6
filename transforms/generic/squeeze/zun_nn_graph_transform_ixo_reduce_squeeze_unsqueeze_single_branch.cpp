/*
 * Finds pairs of adjacent squeeze-kind nodes and removes both when the shape before the first
 * equals the shape after the second. The matcher lists the pairs up front, so transform keeps
 * track of removed nodes and skips pairs that have lost one; transform_subgraph compares the
 * shapes and does the removal.
 */
#include "transforms/generic/squeeze/zun_nn_graph_transform_ixo_reduce_squeeze_unsqueeze_single_branch.h"

#include <unordered_set>
#include <vector>

#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "transforms/generic/zun_nn_generic_patterns.h"
#include "transforms/generic/zun_nn_reduction_util.h"
#include "transforms/generic/zun_nn_transform_helper.h"

zun_nn_graph_transform_ixo_reduce_squeeze_unsqueeze_single_branch::
    zun_nn_graph_transform_ixo_reduce_squeeze_unsqueeze_single_branch(zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "remove_squeeze_unsqueeze") {
    mInfo = "removes both squeeze and unsqueeze node if they are together.";
    mEnabled = true;
}

int zun_nn_graph_transform_ixo_reduce_squeeze_unsqueeze_single_branch::transform(zun_nn_graph_base& graph,
                                                                                 zun_nn_graph_matcher& matcher,
                                                                                 bool& changed) {
    changed = false;
    std::vector<zun_nn_sub_graph> matches;
    ZUN_RETURN_IF_ERROR(matcher.match(zun_nn_generic_patterns::squeeze_unsqueeze_pair, matches));
    // Nodes go only through this loop and none is made, so an address seen
    // here is never reused by another node during the run.
    std::unordered_set<const zun_nn_node*> removed;
    for (zun_nn_sub_graph& match : matches) {
        matcher.focus(match);
        const zun_nn_node* producer = match[0];
        const zun_nn_node* root = match[1];
        // In a chain X, Y, Z the matches (X,Y) and (Y,Z) share Y; once the first pair is gone the
        // second no longer exists. Only addresses are compared here, so a removed node is not
        // read.
        if (removed.count(producer) != 0 || removed.count(root) != 0) {
            continue;
        }
        bool done = false;
        ZUN_RETURN_IF_ERROR(transform_subgraph(match, graph, done));
        // A pair that did not cancel is not recorded, so its second node can still cancel with the
        // one after it.
        if (done) {
            removed.insert(producer);
            removed.insert(root);
            changed = true;
        }
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_ixo_reduce_squeeze_unsqueeze_single_branch::transform_subgraph(zun_nn_sub_graph& sub_graph,
                                                                                          zun_nn_graph_base& graph,
                                                                                          bool& changed) {
    zun_nn_node* producer = subgraph_op_node(sub_graph, 0, -1);
    zun_nn_node* root = subgraph_op_node(sub_graph, 1, -1);
    const zun_nn_tensor* in = producer != nullptr ? producer->get_tensor(ZUN_NN_PORT_INPUT, 0) : nullptr;
    const zun_nn_tensor* out = root != nullptr ? root->get_tensor(ZUN_NN_PORT_OUTPUT, 0) : nullptr;
    if (in == nullptr || out == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // Shapes decide, not axes: {1,1,3} squeezed at 0 and unsqueezed at 1 is {1,1,3} again and
    // goes, while {1,3} treated the same way ends as {3,1} and stays.
    if (in->shape() != out->shape()) {
        return ZUN_NN_SUCCESS;
    }
    // This joins the second node to the first one's input, so the next removal hands that input to
    // the consumers.
    ZUN_RETURN_IF_ERROR(zun_nn_transform_helper::bypass_and_remove(graph, *producer));
    ZUN_RETURN_IF_ERROR(zun_nn_transform_helper::bypass_and_remove(graph, *root));
    changed = true;
    return ZUN_NN_SUCCESS;
}
