#ifndef ZUN_NN_ACTIVATION_FOLD_UTIL_H
#define ZUN_NN_ACTIVATION_FOLD_UTIL_H

#include <functional>
#include <memory>

#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_node.h"

// What the activation folds (GELU, hard sigmoid, hard swish) share: the
// neighbour queries they recognise a chain with, the scalar test of a binary
// operator's operands, the splice of the replacement node behind the chain,
// and the hand-over of the chain's input to the replacement.
//
// Removal rule: chain nodes leave the graph with their remaining edges; a
// constant leaves only once nothing else consumes it, so a constant shared
// with another part of the graph keeps feeding it.
class zun_nn_activation_fold_util {
public:
    zun_nn_activation_fold_util() = delete;

    // The node of node.parents(input) when that list holds exactly one.
    static zun_nn_node* single_parent(const zun_nn_node& node, int input);
    // The node of node.children(0) when that list holds exactly one.
    static zun_nn_node* single_child(const zun_nn_node& node);
    // The last constant node of node.parents(-1); null when there is none.
    static zun_nn_node* constant_parent(const zun_nn_node& node);

    // The loop of the folds that start from one node of a chain: `fold` for
    // each of the graph's nodes of `op`, in list order. 0 from a fold sets
    // `changed` (cleared first); 5 (or a null entry) ends the loop with 5;
    // any other answer goes on to the next node. The listing's failure, else
    // 0.
    static int fold_each(zun_nn_graph_base& graph, zun_nn_op_type op, bool& changed,
                         const std::function<int(zun_nn_node*)>& fold);

    // check_tensor_scalar on input 0, then on input 1 only when input 0
    // answered 4: 0 when one of them holds `value`, else the last answer.
    // Here, and in check_divisor, a tensor that is not FLOAT32 answers 4:
    // a fixed-point network's chain is not the float form.
    static int check_operand(const zun_nn_node& node, float value);
    // check_tensor_scalar on input 1 alone: a division only computes
    // "data / value" with the constant as its divisor.
    static int check_divisor(const zun_nn_node& division, float value);
    // Whether the binary node's inputs 0 and 1 hold the tensors `a` and `b`,
    // in either order (the tensors themselves, not just their producers: a
    // node with several outputs may feed the two inputs different values).
    static bool takes_operands(const zun_nn_node& node, const zun_nn_tensor* a, const zun_nn_tensor* b);

    // Puts `replacement` behind `last`: the graph takes it, it is marked
    // compiler-generated, its output 0 takes last's output-0 tensor (the
    // same object), and last's consumers on output 0 move to it while last's
    // output 0 feeds its input 0. When the graph refuses it or the tensor
    // cannot be set, the node is discarded (taken out of the graph again)
    // and the OR of the two statuses is returned; else the injection's
    // status. `inserted` points to the node once the graph holds it.
    static int insert_replacement(zun_nn_graph_base& graph, std::unique_ptr<zun_nn_node> replacement, zun_nn_node& last,
                                  zun_nn_node*& inserted);

    // Hands the chain's input over to the replacement: every edge from `x`
    // to a node of `chain` goes, as do the output edges of `last` (which lead
    // to the replacement after insert_replacement), and the output of `x`
    // that fed chain[0] is joined to input 0 of the replacement. x's other
    // consumers keep their edges. The first failing step's status.
    static int hand_over_input(zun_nn_graph_base& graph, zun_nn_node& x, const zun_nn_node_list& chain,
                               zun_nn_node& last, zun_nn_node& replacement);

    // Takes a chain node out: `constant` (may be null) stops feeding it and
    // leaves the graph once it feeds nothing, then the node leaves with its
    // remaining edges. The OR of the statuses.
    static int remove_with_constant(zun_nn_graph_base& graph, zun_nn_node& node, zun_nn_node* constant);
};

#endif
