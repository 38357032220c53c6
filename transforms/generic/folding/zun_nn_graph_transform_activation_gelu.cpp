/*
 * Recognises x * 0.5 * (1 + erf(x / sqrt(2))), the exact form of GELU, and puts one GELU node in
 * its place. Starting from an ERF node, transform_subgraph steps up to the division and down
 * through the addition and two multiplications, testing op types first, then constants, then the
 * shared factor. Only when every lookup has succeeded does it create the new node and edit the
 * graph: insert, hand over the input, remove the chain.
 */
#include "transforms/generic/folding/zun_nn_graph_transform_activation_gelu.h"

#include <memory>

#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_status.h"
#include "transforms/generic/folding/zun_nn_activation_fold_util.h"

namespace {

using util = zun_nn_activation_fold_util;

// The single-precision value nearest to the square root of 2.
constexpr float kSqrt2 = 1.4142135f;

}  // namespace

zun_nn_graph_transform_activation_gelu::zun_nn_graph_transform_activation_gelu(zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "fold_gelu") {
    mInfo = "fold gelu subgraph to single gelu op node";
}

int zun_nn_graph_transform_activation_gelu::transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& /*matcher*/,
                                                      bool& changed) {
    return util::fold_each(graph, ERF, changed, [&](zun_nn_node* node) { return transform_subgraph(graph, node); });
}

int zun_nn_graph_transform_activation_gelu::transform_subgraph(zun_nn_graph_base& graph, zun_nn_node* erf) {
    if (erf == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    zun_nn_node* d = util::single_parent(*erf, 0);
    zun_nn_node* a = util::single_child(*erf);
    if (d == nullptr || a == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // The missing-constant test comes before the op type test, so an ERF followed by a node
    // without a constant ends the pass with ERR_INVALID instead of being skipped with ERR_SIZE.
    zun_nn_node* a_constant = util::constant_parent(*a);
    if (a_constant == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    if (d->op_type() != ELEMENTWISE_DIV || a->op_type() != ELEMENTWISE_ADD) {
        return ZUN_NN_ERR_SIZE;
    }
    zun_nn_node* m1 = util::single_child(*a);
    if (m1 == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    if (m1->op_type() != ELEMENTWISE_MUL) {
        return ZUN_NN_ERR_SIZE;
    }
    zun_nn_node* m2 = util::single_child(*m1);
    zun_nn_node* m2_constant = m2 != nullptr ? util::constant_parent(*m2) : nullptr;
    if (m2_constant == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    if (m2->op_type() != ELEMENTWISE_MUL) {
        return ZUN_NN_ERR_SIZE;
    }
    // For x = 1 the chain computes erf(0.7071) = 0.6827, then 1.6827, times 1, times 0.5 = 0.8413,
    // which is GELU(1).
    ZUN_RETURN_IF_ERROR(util::check_divisor(*d, kSqrt2));
    ZUN_RETURN_IF_ERROR(util::check_operand(*a, 1.0f));
    ZUN_RETURN_IF_ERROR(util::check_operand(*m2, 0.5f));
    // GELU multiplies by the very value that was divided: any other factor
    // makes the chain compute something else.
    if (!util::takes_operands(*m1, a->get_tensor(ZUN_NN_PORT_OUTPUT, 0), d->get_tensor(ZUN_NN_PORT_INPUT, 0))) {
        return ZUN_NN_ERR_SIZE;
    }
    // The activation's input and D's constant are looked up before the
    // first edit, so a chain that cannot be handed over stays untouched.
    zun_nn_node* x = util::single_parent(*d, 0);
    zun_nn_node* d_constant = util::constant_parent(*d);
    if (x == nullptr || d_constant == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    zun_nn_node* gelu = mFactory.create_node(OP_NODE, GELU, -1, -1);
    if (gelu == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // insert_gelu owns the node from this call on and may have discarded it on failure, so gelu
    // must not be touched after an error.
    ZUN_RETURN_IF_ERROR(insert_gelu(gelu, *m2, graph));
    // D stands first because its edge from x tells which output of x feeds the GELU node; x is cut
    // from M1 as well.
    ZUN_RETURN_IF_ERROR(util::hand_over_input(graph, *x, {d, erf, a, m1, m2}, *m2, *gelu));
    // Removal goes on after a failing step, and the statuses are combined so that a failure still
    // shows.
    int status = util::remove_with_constant(graph, *d, d_constant);
    status |= util::remove_with_constant(graph, *erf, nullptr);
    status |= util::remove_with_constant(graph, *a, a_constant);
    status |= util::remove_with_constant(graph, *m1, nullptr);
    status |= util::remove_with_constant(graph, *m2, m2_constant);
    return status;
}

int zun_nn_graph_transform_activation_gelu::insert_gelu(zun_nn_node* gelu, zun_nn_node& last,
                                                        zun_nn_graph_base& graph) {
    zun_nn_node* inserted = nullptr;
    return util::insert_replacement(graph, std::unique_ptr<zun_nn_node>(gelu), last, inserted);
}
