#ifndef ZUN_NN_GRAPH_TRANSFORM_FOLD_CUSTOM_PRELU_H
#define ZUN_NN_GRAPH_TRANSFORM_FOLD_CUSTOM_PRELU_H

#include "transforms/generic/zun_nn_graph_transform_base.h"

// Replaces RELU(x * a) - RELU(-(x * b)) by one CUSTOM_PRELU(x, a, b):
//
//   x -> MUL (a) -> RELU ----------> SUB input 0
//   x -> MUL (b) -> NEG -> RELU ---> SUB input 1      -> consumers
//   becomes
//   x, a, b -> CUSTOM_PRELU -> consumers
//
// The CUSTOM_PRELU is compiler-generated, without name, id or record values
// of its own, and writes the subtraction's output tensor; whatever feeds the
// multiplications' input 1 (constants or not) moves to its inputs 1 and 2.
// Only where both multiplications read the same x tensor on input 0; any
// other match computes something else and stays.
// Built disabled: no stage enables it.
class zun_nn_graph_transform_fold_custom_prelu : public zun_nn_graph_transform_base {
public:
    // Name "fold_custom_prelu", info "fold custom PRelu subgraph to single
    // custom PRelu op node"; disabled.
    explicit zun_nn_graph_transform_fold_custom_prelu(zun_nn_factory& factory);

    // Every match of the custom-PReLU pattern in order (positions: 0 the
    // first multiplication, 1 its RELU, 2 the negated multiplication, 3 the
    // NEG, 4 the second RELU, 5 the subtraction); a match whose two
    // multiplications read different tensors on input 0 stays. 1 for a
    // match whose last node is not the subtraction; the first failure ends
    // the pass; each success sets `changed`.
    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // insert_custom_prelu, then remove_subgraph, for one match; 1 when its
    // last node is not an ELEMENTWISE_SUB; the first failure.
    int transform_subgraph(const zun_nn_sub_graph& match, zun_nn_graph_base& graph);

    // Makes the CUSTOM_PRELU (5 when it cannot be made; a refused node is
    // deleted and the graph's status returned), gives it the subtraction's
    // output tensor, moves a and b to its inputs 1 and 2 and puts it behind
    // the subtraction for all its consumers. The OR of every step, with 5 for
    // each multiplication without a producer on input 1.
    int insert_custom_prelu(zun_nn_node& sub, zun_nn_graph_base& graph, const zun_nn_sub_graph& match);

    // Bypasses and removes the match's nodes 0 to 4 (5 for a null one), then
    // the subtraction (remove_sub_node), so x feeds the CUSTOM_PRELU
    // directly. The first non-zero status.
    int remove_subgraph(const zun_nn_sub_graph& match, zun_nn_graph_base& graph);

    // Removes the node's edges from constant producers (a constant left
    // without consumers leaves the graph), then the node with any edges it
    // still has. 5 for an input paired with a port without owner; else the
    // first non-zero status.
    int remove_node(zun_nn_graph_base& graph, zun_nn_node& node);

    // Moves the producer of input 1 of the match's node `index` to input
    // `port` of `node`: the edge goes (the input's tensor with it) and the
    // producer's port feeds `node` instead. 5 when there is no producer, else
    // the OR of the edge edits.
    int add_const_input(const zun_nn_sub_graph& match, zun_nn_graph_base& graph, int index, zun_nn_node& node,
                        int port);

    // Removes the edge into input 0, bypasses the node and removes it; the
    // first non-zero status.
    int remove_sub_node(zun_nn_graph_base& graph, zun_nn_node& node);
};

#endif
