/*
 * Replaces an add 3, clip, divide by 6 chain with one HARDSIGMOID node. transform collects the
 * matches, focuses the matcher on one at a time and passes it to transform_subgraph. That method
 * checks the constants and the clip bounds before it edits the graph, then puts the new node
 * behind the division and takes the three old nodes out. The checks have to stay ahead of the
 * edits, because nothing here rolls an edit back.
 */
#include "transforms/generic/folding/zun_nn_graph_transform_activation_hardsigmoid.h"

#include <memory>
#include <vector>

#include "ir/zun_nn_clip_properties.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_status.h"
#include "transforms/generic/folding/zun_nn_activation_fold_util.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

using util = zun_nn_activation_fold_util;
using helper = zun_nn_transform_helper;
using pattern_node = zun_nn_graph_pattern;

// Hard sigmoid is (x + 3) clipped to [0, 6], then divided by 6; other bounds
// give another function.
bool clips_to_zero_six(const zun_nn_node& clip) {
    const auto* record = dynamic_cast<const zun_nn_clip_properties*>(clip.properties());
    // With an upper bound of 5, x = 3 would give 5 / 6 where the hard sigmoid gives 1, so a near
    // match is no match.
    return record != nullptr && record->clip_range().min == 0.0f && record->clip_range().max == 6.0f;
}

}  // namespace

// Written from the last node backwards: the root is the division and each nested pattern is the
// node feeding it. A match lists the nodes in data order instead, so transform_subgraph finds the
// addition at 0.
const zun_nn_graph_pattern zun_nn_graph_transform_activation_hardsigmoid::pattern(
    {{OP_NODE, ELEMENTWISE_DIV}}, {pattern_node({{OP_NODE, CLIP}}, {pattern_node({{OP_NODE, ELEMENTWISE_ADD}})})});

zun_nn_graph_transform_activation_hardsigmoid::zun_nn_graph_transform_activation_hardsigmoid(zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "fold_hardsigmoid") {
    mInfo = "fold hardsigmoid subgraph to single hardsigmoid op node";
}

int zun_nn_graph_transform_activation_hardsigmoid::transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher,
                                                             bool& changed) {
    std::vector<zun_nn_sub_graph> matches;
    matcher.match(pattern, matches);
    for (const zun_nn_sub_graph& match : matches) {
        matcher.focus(match);
        if (transform_subgraph(match, graph, changed) == ZUN_NN_ERR_INVALID) {
            return ZUN_NN_ERR_INVALID;
        }
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_activation_hardsigmoid::transform_subgraph(const zun_nn_sub_graph& match,
                                                                      zun_nn_graph_base& graph, bool& changed) {
    zun_nn_node* p = subgraph_op_node(match, 0, -1);
    zun_nn_node* c = subgraph_op_node(match, 1, -1);
    zun_nn_node* q = subgraph_op_node(match, 2, -1);
    if (p == nullptr || c == nullptr || q == nullptr || p->get_tensor(ZUN_NN_PORT_INPUT, 0) == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    ZUN_RETURN_IF_ERROR(util::check_operand(*p, 3.0f));
    if (q->get_tensor(ZUN_NN_PORT_INPUT, 0) == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // Division does not commute, so 6 / x must be refused, whereas the addition may hold its 3 on
    // either side.
    ZUN_RETURN_IF_ERROR(util::check_divisor(*q, 6.0f));
    if (!clips_to_zero_six(*c)) {
        return ZUN_NN_ERR_SIZE;
    }
    changed = true;
    // Both constants are looked up while the chain is still whole; the removals below need them
    // after the bypasses have rewired the nodes.
    zun_nn_node* p_constant = util::constant_parent(*p);
    zun_nn_node* q_constant = util::constant_parent(*q);
    if (p_constant == nullptr || q_constant == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    zun_nn_node* node = mFactory.create_node(OP_NODE, HARDSIGMOID, -1, -1);
    if (node == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    ZUN_RETURN_IF_ERROR(insert_hardsigmoid(node, *q, graph));
    // Each bypass joins the node's consumers to its data producer, so x ends
    // up feeding the new node directly; a node whose bypass failed still
    // leaves with all its edges.
    int status = helper::bypass_node(graph, *p);
    // The edges run x -> C after the first bypass, x -> Q after the second and x -> node after the
    // third. The statuses are ORed so that a failure does not stop the remaining removals, and the
    // result is 0 only if all six steps succeeded.
    status |= util::remove_with_constant(graph, *p, p_constant);
    status |= helper::bypass_node(graph, *c);
    status |= util::remove_with_constant(graph, *c, nullptr);
    status |= helper::bypass_node(graph, *q);
    status |= util::remove_with_constant(graph, *q, q_constant);
    return status;
}

int zun_nn_graph_transform_activation_hardsigmoid::insert_hardsigmoid(zun_nn_node* node, zun_nn_node& last,
                                                                      zun_nn_graph_base& graph) {
    zun_nn_node* inserted = nullptr;
    // The unique_ptr takes ownership at once, so the caller must not touch the node again after a
    // failure.
    return util::insert_replacement(graph, std::unique_ptr<zun_nn_node>(node), last, inserted);
}
