/*
 * Folds x * hardsigmoid(x) into one HSWISH node, starting from the HARDSIGMOID nodes instead of
 * from pattern matches. For a candidate h, transform_subgraph looks up its producer x and its
 * consumer M, checks that M multiplies exactly these two values, inserts the new node behind M,
 * moves x's edge over to it and removes h and M. The checks come before the first edit.
 */
#include "transforms/generic/folding/zun_nn_graph_transform_activation_hswish.h"

#include <memory>

#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_status.h"
#include "transforms/generic/folding/zun_nn_activation_fold_util.h"

namespace {

using util = zun_nn_activation_fold_util;

// M multiplies x by a HARDSIGMOID node: exactly the two parents, in either
// order.
bool multiplies_x_by_hardsigmoid(const zun_nn_node& m, const zun_nn_node& x) {
    const zun_nn_node_list parents = m.parents(-1);
    if (parents.size() != 2 || parents[0] == nullptr || parents[1] == nullptr) {
        return false;
    }
    // Only the op type of the other parent is tested here; that the factor really is h's output
    // follows from the tensor check in transform_subgraph.
    return (parents[0] == &x && parents[1]->op_type() == HARDSIGMOID) ||
           (parents[1] == &x && parents[0]->op_type() == HARDSIGMOID);
}

}  // namespace

zun_nn_graph_transform_activation_hswish::zun_nn_graph_transform_activation_hswish(zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "fold_hswish") {
    mInfo = "fold hswish subgraph to single hswish op node";
}

int zun_nn_graph_transform_activation_hswish::transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& /*matcher*/,
                                                        bool& changed) {
    // The lambda captures graph by reference and this object, so it is only valid during this
    // call.
    return util::fold_each(graph, HARDSIGMOID, changed,
                           [&](zun_nn_node* node) { return transform_subgraph(graph, node); });
}

int zun_nn_graph_transform_activation_hswish::transform_subgraph(zun_nn_graph_base& graph, zun_nn_node* h) {
    if (h == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    zun_nn_node* x = util::single_parent(*h, 0);
    zun_nn_node* m = util::single_child(*h);
    if (x == nullptr || m == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    if (m->op_type() != ELEMENTWISE_MUL || !multiplies_x_by_hardsigmoid(*m, *x) ||
        !util::takes_operands(*m, h->get_tensor(ZUN_NN_PORT_OUTPUT, 0), h->get_tensor(ZUN_NN_PORT_INPUT, 0))) {
        return ZUN_NN_ERR_SIZE;
    }
    zun_nn_node* hswish = mFactory.create_node(OP_NODE, HSWISH, -1, -1);
    if (hswish == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // A failed insertion discards the new node, so hswish may be used below only because this line
    // returns on error.
    ZUN_RETURN_IF_ERROR(insert_hswish(hswish, *m, graph));
    // M has two data inputs, so x is handed over explicitly here, where a single-input chain could
    // simply be bypassed.
    ZUN_RETURN_IF_ERROR(util::hand_over_input(graph, *x, {h, m}, *m, *hswish));
    // Kept as a statement of its own because the operands of | have no fixed evaluation order: h
    // goes first, and M is removed even if that fails.
    const int removed_h = util::remove_with_constant(graph, *h, nullptr);
    return removed_h | util::remove_with_constant(graph, *m, nullptr);
}

int zun_nn_graph_transform_activation_hswish::insert_hswish(zun_nn_node* node, zun_nn_node& last,
                                                            zun_nn_graph_base& graph) {
    zun_nn_node* inserted = nullptr;
    return util::insert_replacement(graph, std::unique_ptr<zun_nn_node>(node), last, inserted);
}
