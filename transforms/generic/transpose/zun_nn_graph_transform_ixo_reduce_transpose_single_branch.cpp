/*
 * Folds each run of consecutive transposes into its first one, then removes transposes that
 * helper::is_removable_transpose finds needless. transform walks the list of transposes, and for
 * each unvisited one traverse_up and traverse_down gather the chain around it; mVisited keeps a
 * transpose from landing in two chains. The chains are collected completely before
 * merge_transposes edits the graph, so the walk never sees half-merged nodes. remove_transposes
 * runs last on a fresh listing, since merging takes nodes out and can leave a transpose that has
 * become needless.
 */
#include "transforms/generic/transpose/zun_nn_graph_transform_ixo_reduce_transpose_single_branch.h"

#include <algorithm>

#include "ir/nodes/properties/zun_nn_transpose_properties.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "ir/zun_nn_tensor_base.h"
#include "transforms/generic/movement/zun_nn_movement_util.h"
#include "transforms/generic/transpose/zun_nn_transpose_reduction_util.h"
#include "transforms/generic/zun_nn_reduction_util.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

using tutil = zun_nn_transpose_reduction_util;
using helper = zun_nn_transform_helper;

zun_nn_tensor* output0(const zun_nn_node& node) { return node.get_tensor(ZUN_NN_PORT_OUTPUT, 0); }

bool is_transpose(const zun_nn_node* node) { return node != nullptr && node->op_type() == TRANSPOSE; }

// `to` takes `from`'s whole storage description. Bytes `from` owns are
// copied, so `to` owns its own block; borrowed bytes stay borrowed by both.
int take_storage(const zun_nn_tensor& from, zun_nn_tensor& to) {
    // The storage copy is a member of zun_nn_tensor_base, so a tensor of another type is refused
    // here.
    const auto* source = dynamic_cast<const zun_nn_tensor_base*>(&from);
    if (source == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    return source->copy_storage_to(to, !from.data_ownership());
}

}  // namespace

zun_nn_graph_transform_ixo_reduce_transpose_single_branch::zun_nn_graph_transform_ixo_reduce_transpose_single_branch(
    zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "transpose_reduced") {
    mInfo = "combine consecutive transpose ops into one";
}

// The cursor and the visited set belong to one listing of one graph; stale values would make the
// next run skip transposes.
int zun_nn_graph_transform_ixo_reduce_transpose_single_branch::reset() {
    mVisited.clear();
    mCursor = 0;
    mGraph = nullptr;
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_ixo_reduce_transpose_single_branch::transform(zun_nn_graph_base& graph,
                                                                         zun_nn_graph_matcher& /*matcher*/,
                                                                         bool& changed) {
    changed = false;
    reset();
    mGraph = &graph;
    zun_nn_node_list transposes;
    int status = graph.get_op_nodes(transposes, TRANSPOSE);
    if (status == ZUN_NN_SUCCESS && !transposes.empty()) {
        std::vector<chain> chains;
        for (zun_nn_node* start = find_next_transpose(transposes); start != nullptr;
             start = find_next_transpose(transposes)) {
            chain found;
            get_eligible_transposes(start, found);
            // A chain of one has nothing to merge. It may still be removable, which
            // remove_transposes decides later.
            if (found.size() >= 2) {
                chains.push_back(std::move(found));
            }
        }
        if (!chains.empty()) {
            status = transform_transposes(chains, changed);
        }
        // Runs even when no chain was found, because a lone transpose can be needless too. A
        // failed merge skips it.
        if (status == ZUN_NN_SUCCESS) {
            status = remove_transposes(changed);
        }
    }
    reset();
    return status;
}

zun_nn_node* zun_nn_graph_transform_ixo_reduce_transpose_single_branch::find_next_transpose(
    const zun_nn_node_list& list) {
    // The cursor persists between calls, so each call resumes behind the last returned entry and
    // passes over transposes that a previous chain has already claimed.
    while (mCursor < list.size()) {
        zun_nn_node* node = list[mCursor++];
        if (node == nullptr) {
            return nullptr;
        }
        if (mVisited.count(node) == 0) {
            return node;
        }
    }
    return nullptr;
}

// The upward walk adds the start node itself, and the downward walk adds what follows it, so the
// result runs from producer to consumer. For T1 -> T2 -> T3 started at T2, the first call appends
// T1, T2 and the second T3.
void zun_nn_graph_transform_ixo_reduce_transpose_single_branch::get_eligible_transposes(zun_nn_node* node,
                                                                                         chain& out) {
    traverse_up(node, out);
    traverse_down(node, out);
}

void zun_nn_graph_transform_ixo_reduce_transpose_single_branch::traverse_up(zun_nn_node* node, chain& out) {
    std::vector<zun_nn_node*> stack;
    while (is_transpose(node) && mVisited.count(node) == 0) {
        const zun_nn_node_list parents = node->parents(-1);
        // A node gathered here must have a single consumer, or that consumer's siblings would lose
        // the intermediate result. A start node that fails the test is not marked visited: in T1
        // -> T2 with two consumers behind T2, starting at T2 gathers nothing, and the later start
        // at T1 still picks T2 up as the end of its chain.
        if (parents.size() != 1 || node->children(-1).size() != 1) {
            break;
        }
        stack.push_back(node);
        mVisited.insert(node);
        node = parents.front();
    }
    // The stack was filled from the start node upwards, so it is appended in reverse to put the
    // topmost transpose first; compute_perm depends on that order.
    out.insert(out.end(), stack.rbegin(), stack.rend());
}

void zun_nn_graph_transform_ixo_reduce_transpose_single_branch::traverse_down(zun_nn_node* node, chain& out) {
    while (node != nullptr) {
        const zun_nn_node_list children = node->children(-1);
        // Tested before stepping to the child, so the last transpose of a chain may have several
        // consumers. They all read the merged result afterwards.
        if (children.size() != 1) {
            return;
        }
        node = children.front();
        if (!is_transpose(node) || mVisited.count(node) != 0) {
            return;
        }
        out.push_back(node);
        mVisited.insert(node);
    }
}

int zun_nn_graph_transform_ixo_reduce_transpose_single_branch::transform_transposes(const std::vector<chain>& chains,
                                                                                    bool& changed) {
    for (const chain& transposes : chains) {
        if (transposes.size() == 1) {
            continue;
        }
        const int status = merge_transposes(transposes);
        if (status != ZUN_NN_SUCCESS) {
            // Reported as changed even on failure, because earlier chains may already be merged
            // and the failing one may be partly rewritten.
            changed = true;
            return status;
        }
    }
    changed = true;
    return ZUN_NN_SUCCESS;
}

//   X -a-> F -b-> ... -> L -c-> consumers   becomes   X -a-> F -c'-> consumers
int zun_nn_graph_transform_ixo_reduce_transpose_single_branch::merge_transposes(const chain& transposes) {
    if (transposes.empty()) {
        return ZUN_NN_ERR_INVALID;
    }
    zun_nn_node* first = transposes.front();
    zun_nn_node* last = transposes.back();
    zun_nn_tensor* first_out = first != nullptr ? output0(*first) : nullptr;
    zun_nn_tensor* last_out = last != nullptr ? output0(*last) : nullptr;
    if (first_out == nullptr || last_out == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    std::vector<int32_t> merged;
    // Must run before the first node's permutation is overwritten below, as that permutation is
    // the starting value. An error here leaves the chain untouched.
    ZUN_RETURN_IF_ERROR(compute_perm(transposes, merged));
    if (first_out->storage().layout.order.empty()) {
        return ZUN_NN_ERR_INVALID;
    }
    // The first transpose now produces what the last one did, so its output takes over the last
    // output's shape and storage description. When both are the same tensor there is nothing to
    // copy.
    if (first_out != last_out) {
        first_out->shape() = last_out->shape();
        ZUN_RETURN_IF_ERROR(take_storage(*last_out, *first_out));
    }
    dynamic_cast<zun_nn_transpose_properties&>(*first->properties()).permute_order() = merged;
    int status = ZUN_NN_SUCCESS;
    // Starts at the second node because the first one now carries the merged permutation. Each
    // removal links the removed node's consumers to its input, so the last one's consumers end up
    // on the first. A failure does not stop the loop.
    for (auto it = transposes.begin() + 1; it != transposes.end(); ++it) {
        status |= zun_nn_transform_helper::bypass_and_remove(*mGraph, **it);
    }
    return status;
}

int zun_nn_graph_transform_ixo_reduce_transpose_single_branch::compute_perm(const chain& transposes,
                                                                            std::vector<int32_t>& out) {
    std::vector<int32_t> accumulated;
    for (const zun_nn_node* node : transposes) {
        const std::vector<int32_t>* perm = node != nullptr ? tutil::permutation(*node) : nullptr;
        if (perm == nullptr || perm->empty()) {
            return ZUN_NN_ERR_INVALID;
        }
        // An empty accumulator marks the first node of the chain. That is unambiguous because an
        // empty permutation was refused just above.
        if (accumulated.empty()) {
            // Its entries become indices, like those of every later one.
            if (!zun_nn_movement_util::is_permutation(*perm)) {
                return ZUN_NN_ERR_INVALID;
            }
            accumulated = *perm;
            continue;
        }
        // Folded in chain order, since composing permutations in another order generally gives
        // another result. For example, {0, 2, 3, 1} followed by its inverse {0, 3, 1, 2} combines
        // to {0, 1, 2, 3}, which moves nothing.
        ZUN_RETURN_IF_ERROR(update_perm(accumulated, *perm));
    }
    if (accumulated.empty()) {
        return ZUN_NN_ERR_INVALID;
    }
    // `out` is written on success alone, so a caller never sees a partly combined permutation.
    out = std::move(accumulated);
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_ixo_reduce_transpose_single_branch::update_perm(std::vector<int32_t>& accumulated,
                                                                           const std::vector<int32_t>& next) {
    // The accumulator is passed both as first operand and as result, so compose has to tolerate
    // that aliasing.
    return tutil::compose(accumulated, next, accumulated);
}

int zun_nn_graph_transform_ixo_reduce_transpose_single_branch::remove_transposes(bool& changed) {
    zun_nn_node_list transposes;
    // An empty list counts as an error, but transform does not cause it: it calls this after
    // finding at least one transpose, and each merge keeps the first of its chain.
    if (mGraph == nullptr || mGraph->get_op_nodes(transposes, TRANSPOSE) != ZUN_NN_SUCCESS || transposes.empty()) {
        return ZUN_NN_ERR_INVALID;
    }
    // Asked once, then kept up to date: a removal changes the neighbours of
    // the transpose's producer and consumers only, and can only make one of
    // them the graph's single layer.
    bool asked = false;
    bool single = false;
    for (zun_nn_node* transpose : transposes) {
        if (!helper::is_removable_transpose(*transpose)) {
            continue;
        }
        // The whole-graph question is put off until a removable transpose turns up, so a graph
        // without one does not pay for it.
        if (!asked) {
            ZUN_RETURN_IF_ERROR(helper::is_single_layer(*mGraph, single));
            asked = true;
        }
        // A graph down to a single layer keeps its remaining transposes, and stopping there is a
        // success.
        if (single) {
            return ZUN_NN_SUCCESS;
        }
        // The neighbours must be noted before the removal, which cuts the transpose's links to
        // them.
        zun_nn_node_list touched = transpose->parents(-1);
        const zun_nn_node_list children = transpose->children(-1);
        touched.insert(touched.end(), children.begin(), children.end());
        ZUN_RETURN_IF_ERROR(zun_nn_transform_helper::bypass_and_remove(*mGraph, *transpose));
        changed = true;
        single = std::any_of(touched.begin(), touched.end(),
                             [](const zun_nn_node* node) { return helper::is_single_layer_node(*node); });
    }
    return ZUN_NN_SUCCESS;
}

// For a permutation of 0 .. n-1, ascending order means the identity: {0, 1, 2, 3} gives true and
// {0, 2, 1, 3} false. Uniqueness is not tested, so {0, 0} passes as well, while an empty list
// gives false.
bool zun_nn_graph_transform_ixo_reduce_transpose_single_branch::is_asending_permute(
    const std::vector<int32_t>& permutation) const {
    return !permutation.empty() && std::is_sorted(permutation.begin(), permutation.end());
}
