/*
 * Supplies the steps for folding a chain of nodes into a single one: queries and scalar tests that
 * leave the graph alone, then three kinds of edit. The edits build on each other.
 * insert_replacement joins the new node behind the chain's last node, hand_over_input cuts that
 * join and feeds the new node from the chain's input, and remove_with_constant then takes out the
 * chain nodes one at a time. No state is kept here between calls; the graph carries the result of
 * one step to the next.
 */
#include "transforms/generic/folding/zun_nn_activation_fold_util.h"

#include <algorithm>

#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

using helper = zun_nn_transform_helper;

// Null stands for none as well as for several, so a caller cannot tell a missing neighbour from a
// branching one.
zun_nn_node* only(const zun_nn_node_list& nodes) { return nodes.size() == 1 ? nodes.front() : nullptr; }

bool feeds(const zun_nn_node& from, const zun_nn_node& to) {
    const zun_nn_node_list children = from.children(-1);
    return std::find(children.begin(), children.end(), &to) != children.end();
}

// Removes every edge from -> to; 0 when there is none.
int cut(zun_nn_graph_base& graph, zun_nn_node& from, zun_nn_node& to) {
    // hand_over_input calls this for each chain node although x may feed only some of them, so a
    // missing edge counts as already cut.
    if (!feeds(from, to)) {
        return ZUN_NN_SUCCESS;
    }
    zun_nn_port_index_pairs pairs;
    ZUN_RETURN_IF_ERROR(graph.connected_ports(from, to, pairs));
    return graph.remove_edge(from, to, pairs);
}

}  // namespace

zun_nn_node* zun_nn_activation_fold_util::single_parent(const zun_nn_node& node, int input) {
    return only(node.parents(input));
}

zun_nn_node* zun_nn_activation_fold_util::single_child(const zun_nn_node& node) { return only(node.children(0)); }

zun_nn_node* zun_nn_activation_fold_util::constant_parent(const zun_nn_node& node) {
    zun_nn_node* constant = nullptr;
    for (zun_nn_node* parent : node.parents(-1)) {
        if (parent != nullptr && parent->type() == CONSTANT_NODE) {
            constant = parent;
        }
    }
    return constant;
}

int zun_nn_activation_fold_util::fold_each(zun_nn_graph_base& graph, zun_nn_op_type op, bool& changed,
                                           const std::function<int(zun_nn_node*)>& fold) {
    changed = false;
    zun_nn_node_list nodes;
    // The list is taken once, before the first fold. A fold may edit the graph, but it must not
    // delete another node of the same op type that is still to come, since the list would keep its
    // pointer.
    ZUN_RETURN_IF_ERROR(graph.get_op_nodes(nodes, op));
    for (zun_nn_node* node : nodes) {
        const int status = node != nullptr ? fold(node) : static_cast<int>(ZUN_NN_ERR_INVALID);
        if (status == ZUN_NN_SUCCESS) {
            changed = true;
        } else if (status == ZUN_NN_ERR_INVALID) {
            return status;
        }
    }
    return ZUN_NN_SUCCESS;
}

namespace {

// check_tensor_scalar for the float constants of the spelled-out forms: a
// tensor of another data type (a fixed-point network's operand) is not the
// form, so the chain stays as it is rather than failing the compile.
int check_float_scalar(const zun_nn_tensor* tensor, float value) {
    if (tensor != nullptr && tensor->get_data_type() != ZUN_NN_FLOAT32) {
        return ZUN_NN_ERR_SIZE;
    }
    return zun_nn_transform_helper::check_tensor_scalar(tensor, value);
}

}  // namespace

int zun_nn_activation_fold_util::check_operand(const zun_nn_node& node, float value) {
    const int first = check_float_scalar(node.get_tensor(ZUN_NN_PORT_INPUT, 0), value);
    if (first != ZUN_NN_ERR_SIZE) {
        return first;
    }
    return check_float_scalar(node.get_tensor(ZUN_NN_PORT_INPUT, 1), value);
}

int zun_nn_activation_fold_util::check_divisor(const zun_nn_node& division, float value) {
    return check_float_scalar(division.get_tensor(ZUN_NN_PORT_INPUT, 1), value);
}

bool zun_nn_activation_fold_util::takes_operands(const zun_nn_node& node, const zun_nn_tensor* a,
                                                 const zun_nn_tensor* b) {
    const zun_nn_tensor* first = node.get_tensor(ZUN_NN_PORT_INPUT, 0);
    const zun_nn_tensor* second = node.get_tensor(ZUN_NN_PORT_INPUT, 1);
    // Without this test a missing tensor would match an input that has none, as two null pointers
    // compare equal.
    if (a == nullptr || b == nullptr) {
        return false;
    }
    return (first == a && second == b) || (first == b && second == a);
}

int zun_nn_activation_fold_util::insert_replacement(zun_nn_graph_base& graph, std::unique_ptr<zun_nn_node> replacement,
                                                    zun_nn_node& last, zun_nn_node*& inserted) {
    inserted = nullptr;
    if (replacement == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    zun_nn_node& node = *replacement;
    const int added = graph.add_node(&node);
    if (added != ZUN_NN_SUCCESS) {
        return added;
    }
    // Ownership is given up only after the graph has accepted the node. Until then the unique_ptr
    // deletes a refused node; holding on any longer would delete a node the graph still uses.
    replacement.release();
    node.compiler_generated() = true;
    const int set = helper::replace_output_tensor(node, 0, last.get_tensor(ZUN_NN_PORT_OUTPUT, 0));
    if (set != ZUN_NN_SUCCESS) {
        return set | helper::remove_node_with_edges(graph, node);
    }
    inserted = &node;
    return helper::inject_node_after(graph, last, last.children(0), node, 0, 0);
}

int zun_nn_activation_fold_util::hand_over_input(zun_nn_graph_base& graph, zun_nn_node& x,
                                                 const zun_nn_node_list& chain, zun_nn_node& last,
                                                 zun_nn_node& replacement) {
    zun_nn_port_index_pairs feeding;
    if (chain.empty() || chain.front() == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    ZUN_RETURN_IF_ERROR(graph.connected_ports(x, *chain.front(), feeding));
    // The port has to be read before the loop below cuts this edge, because add_edge needs it at
    // the end.
    const int source = static_cast<int>(feeding.front().first);
    for (zun_nn_node* node : chain) {
        ZUN_RETURN_IF_ERROR(cut(graph, x, *node));
    }
    // insert_replacement left last feeding input 0 of the replacement; that edge must go before x
    // is joined to the same input.
    ZUN_RETURN_IF_ERROR(helper::remove_output_edges(graph, last));
    return graph.add_edge(x, source, replacement, 0);
}

int zun_nn_activation_fold_util::remove_with_constant(zun_nn_graph_base& graph, zun_nn_node& node,
                                                      zun_nn_node* constant) {
    int status = ZUN_NN_SUCCESS;
    if (constant != nullptr) {
        status |= cut(graph, *constant, node);
        // The cut comes first so that this node no longer counts as a consumer. A constant shared
        // by two chain nodes thus survives the first call and leaves with the second, and the
        // caller's pointer to it stays good in between.
        if (constant->children(-1).empty()) {
            status |= helper::remove_node_with_edges(graph, *constant);
        }
    }
    return status | helper::remove_node_with_edges(graph, node);
}
