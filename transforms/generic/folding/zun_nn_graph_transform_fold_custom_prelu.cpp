/*
 * Folds a six-node PRelu built from two multiplies and a subtraction into one CUSTOM_PRELU node.
 * transform skips matches whose multiplies scale different tensors; for the others
 * transform_subgraph first calls insert_custom_prelu, which puts the new node behind the
 * subtraction and moves the two multiplier constants to it, and then remove_subgraph, which takes
 * the old nodes out so that x ends up on the new node's input 0. Insertion has to come first,
 * since the removal deletes constants that have no reader left. The first failure ends the pass,
 * and edits already made stay.
 */
#include "transforms/generic/folding/zun_nn_graph_transform_fold_custom_prelu.h"

#include <algorithm>
#include <vector>

#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "transforms/generic/zun_nn_generic_patterns.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

using helper = zun_nn_transform_helper;

// Positions in a match.
constexpr int kFirstMultiply = 0;
// These positions follow the node order of zun_nn_generic_patterns::custom_prelu and must change
// together with it.
constexpr int kNegatedMultiply = 2;
// The last position, so it also serves as the number of nodes removed ahead of the subtraction,
// and a full match has one node more, 6.
constexpr int kSubtraction = 5;

// Both products must scale the same x on input 0: the CUSTOM_PRELU keeps
// only the first one's, so a second product of another tensor would be
// computed from x instead.
bool scales_one_input(const zun_nn_sub_graph& match) {
    if (match.size() <= static_cast<size_t>(kNegatedMultiply)) {
        return true;  // transform_subgraph refuses the match itself
    }
    const zun_nn_node* first = match[static_cast<size_t>(kFirstMultiply)];
    const zun_nn_node* negated = match[static_cast<size_t>(kNegatedMultiply)];
    const zun_nn_tensor* x = first != nullptr ? first->get_tensor(ZUN_NN_PORT_INPUT, 0) : nullptr;
    // Compares tensor pointers, so two different tensors with equal contents do not count as the
    // same x.
    return x != nullptr && negated != nullptr && negated->get_tensor(ZUN_NN_PORT_INPUT, 0) == x;
}

// The output port feeding input `input` of `node`, or null.
zun_nn_port* feeding_port(const zun_nn_node& node, int input) {
    const zun_nn_port* in = node.get_port(ZUN_NN_PORT_INPUT, input);
    return in != nullptr && in->pair_count() > 0 ? in->pair_port(0) : nullptr;
}

// Removes the edge from whatever feeds input `input` of `node`; 5 without a
// producer.
int cut_input(zun_nn_graph& graph, zun_nn_node& node, int input) {
    zun_nn_port* source = feeding_port(node, input);
    zun_nn_node* producer = source != nullptr ? source->owner() : nullptr;
    if (producer == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // The graph names an edge by node and port index on both ends, so the producer's output index
    // has to be worked out from the port first.
    return graph.remove_edge(*producer, producer->port_index(ZUN_NN_PORT_OUTPUT, source), node, input);
}

}  // namespace

zun_nn_graph_transform_fold_custom_prelu::zun_nn_graph_transform_fold_custom_prelu(zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "fold_custom_prelu") {
    mInfo = "fold custom PRelu subgraph to single custom PRelu op node";
    // The pass starts switched off; the other transforms here leave mEnabled as the base class
    // sets it.
    mEnabled = false;
}

int zun_nn_graph_transform_fold_custom_prelu::transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher,
                                                        bool& changed) {
    std::vector<zun_nn_sub_graph> matches;
    ZUN_RETURN_IF_ERROR(matcher.match(zun_nn_generic_patterns::custom_prelu, matches));
    for (const zun_nn_sub_graph& match : matches) {
        // A skipped match is no error, and the remaining matches are still tried.
        if (!scales_one_input(match)) {
            continue;
        }
        matcher.focus(match);
        ZUN_RETURN_IF_ERROR(transform_subgraph(match, graph));
        changed = true;
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_fold_custom_prelu::transform_subgraph(const zun_nn_sub_graph& match,
                                                                 zun_nn_graph_base& graph) {
    zun_nn_node* sub = subgraph_op_node(match, kSubtraction, ELEMENTWISE_SUB);
    // The exact size matters beyond this check: add_const_input and remove_subgraph index the
    // match without testing its length.
    if (sub == nullptr || match.size() != kSubtraction + 1) {
        return ZUN_NN_ERR_FAILED;
    }
    ZUN_RETURN_IF_ERROR(insert_custom_prelu(*sub, graph, match));
    return remove_subgraph(match, graph);
}

//   ... -> SUB -> consumers    becomes    ... -> SUB -> CUSTOM_PRELU (a, b) -> consumers
int zun_nn_graph_transform_fold_custom_prelu::insert_custom_prelu(zun_nn_node& sub, zun_nn_graph_base& graph,
                                                                  const zun_nn_sub_graph& match) {
    zun_nn_node* prelu = nullptr;
    const int made = helper::create_generated_node(graph, OP_NODE, CUSTOM_PRELU, -1, -1, prelu);
    if (made != ZUN_NN_SUCCESS) {
        // No node at all is 5 here; a refusal keeps the graph's status.
        return made == ZUN_NN_ERR_FAILED ? static_cast<int>(ZUN_NN_ERR_INVALID) : made;
    }
    zun_nn_tensor* result = sub.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    // The new node writes the subtraction's own result tensor, so the consumers keep reading the
    // same tensor.
    ZUN_RETURN_IF_ERROR(result != nullptr ? helper::replace_output_tensor(*prelu, 0, result)
                                          : static_cast<int>(ZUN_NN_ERR_INVALID));
    // Input 1 gets the constant of the first multiply and input 2 that of the negated one. Input 0
    // is connected to the subtraction by the injection below and receives x once the old nodes
    // have been bypassed.
    int status = add_const_input(match, graph, kFirstMultiply, *prelu, 1);
    status |= add_const_input(match, graph, kNegatedMultiply, *prelu, 2);
    status |= helper::inject_node_after(graph, sub, sub.children(-1), *prelu, 0, 0);
    return status;
}

int zun_nn_graph_transform_fold_custom_prelu::remove_subgraph(const zun_nn_sub_graph& match, zun_nn_graph_base& graph) {
    // Nodes 0 to 4 go in match order, each bypassed before its removal so that its consumers stay
    // connected to its producer. The subtraction is left for last because it has two operands and
    // needs remove_sub_node.
    for (int i = 0; i < kSubtraction; ++i) {
        zun_nn_node* node = match[static_cast<size_t>(i)];
        if (node == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        int status = helper::bypass_node(graph, *node);
        status |= remove_node(graph, *node);
        ZUN_RETURN_IF_ERROR(status);
    }
    zun_nn_node* sub = match[kSubtraction];
    return sub != nullptr ? remove_sub_node(graph, *sub) : static_cast<int>(ZUN_NN_ERR_INVALID);
}

// Removes a node along with the constants that only it reads. The constants are collected before
// any edge is cut, because cutting edges changes the port pairs the first loop walks over.
int zun_nn_graph_transform_fold_custom_prelu::remove_node(zun_nn_graph_base& graph, zun_nn_node& node) {
    std::vector<zun_nn_node*> constants;
    for (int i = 0; i < node.port_count(ZUN_NN_PORT_INPUT); ++i) {
        const zun_nn_port* in = node.get_port(ZUN_NN_PORT_INPUT, i);
        for (unsigned k = 0; in != nullptr && k < in->pair_count(); ++k) {
            const zun_nn_port* far = in->pair_port(k);
            if (far == nullptr || far->owner() == nullptr) {
                return ZUN_NN_ERR_INVALID;
            }
            zun_nn_node* owner = far->owner();
            // Listed once: its first removal may delete it.
            if (owner->type() == CONSTANT_NODE &&
                std::find(constants.begin(), constants.end(), owner) == constants.end()) {
                constants.push_back(owner);
            }
        }
    }
    for (zun_nn_node* constant : constants) {
        zun_nn_port_index_pairs pairs;
        // Fetches all edges between the two nodes at once, so a constant feeding two inputs of
        // this node is fully detached in one pass.
        ZUN_RETURN_IF_ERROR(graph.connected_ports(*constant, node, pairs));
        ZUN_RETURN_IF_ERROR(graph.remove_edge(*constant, node, pairs));
        // A constant that still has a reader elsewhere stays in the graph.
        if (constant->children(-1).empty()) {
            ZUN_RETURN_IF_ERROR(helper::remove_node_with_edges(graph, *constant));
        }
    }
    return helper::remove_node_with_edges(graph, node);
}

int zun_nn_graph_transform_fold_custom_prelu::add_const_input(const zun_nn_sub_graph& match, zun_nn_graph_base& graph,
                                                              int index, zun_nn_node& node, int port) {
    zun_nn_node* multiply = match[static_cast<size_t>(index)];
    // The source port must be fetched before the cut, since it is found through the very edge that
    // cut_input removes. The constant node itself is not copied; its output port is connected to
    // the new input.
    zun_nn_port* source = multiply != nullptr ? feeding_port(*multiply, 1) : nullptr;
    zun_nn_port* target = node.get_port(ZUN_NN_PORT_INPUT, port);
    if (source == nullptr || source->owner() == nullptr || target == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    int status = cut_input(graph, *multiply, 1);
    status |= graph.add_edge(*source, *target);
    return status;
}

int zun_nn_graph_transform_fold_custom_prelu::remove_sub_node(zun_nn_graph_base& graph, zun_nn_node& node) {
    // Cutting input 0 leaves a single operand, so the bypass has one producer to join to the
    // CUSTOM_PRELU behind the subtraction.
    ZUN_RETURN_IF_ERROR(cut_input(graph, node, 0));
    ZUN_RETURN_IF_ERROR(helper::bypass_node(graph, node));
    return helper::remove_node_with_edges(graph, node);
}
