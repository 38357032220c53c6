#ifndef ZUN_NN_GRAPH_TRANSFORM_FOLD_CONSTANT_H
#define ZUN_NN_GRAPH_TRANSFORM_FOLD_CONSTANT_H

#include "transforms/generic/zun_nn_graph_transform_base.h"

// Turns every op node whose output 0 already holds constant data (shape
// inference evaluated it) into a constant node, so later stages see a
// constant instead of an operator they would have to run.
//
//   before:  k1(const) -> op -> c1, c2        k2(const) -> op:1, k2 -> d
//   after:   op'(const: op's name, id, output tensor) -> c1, c2     k2 -> d
//            (k1 fed nothing else and is gone; k2 still feeds d)
//
// Walks the op nodes in depth-first topological order; after a pass that
// folded something it walks a fresh order again, so chains of evaluated
// nodes collapse into one constant. The consumers keep reading the very
// tensor they read before. A node whose conversion fails leaves the graph
// with all its edges, so no consumer keeps a tensor of a removed node.
//
// Run by rectification; holds no state. Statuses: 0; 1 when no constant node
// could be made or added; 5 for a missing port or tensor; else the status of
// the traverser or of the edge edit that failed. Nothing is rolled back.
class zun_nn_graph_transform_fold_constant : public zun_nn_graph_transform_base {
public:
    explicit zun_nn_graph_transform_fold_constant(zun_nn_factory& factory);

    // The passes above; `changed` is set (never cleared) for each fold. The
    // first failing conversion or removal ends the run with the OR of the
    // two statuses.
    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // Puts a constant node in the place of `node`: a new constant node from
    // the factory taking the node's name and id, marked compiler-generated,
    // whose output holds the node's output-0 tensor, then
    // replace_with_const_node. 5 (nothing added) without that tensor; 1 when
    // the constant cannot be made or the graph refuses it; else the OR of
    // setting the tensor and the replacement. `node` stays in the graph.
    int convert_node(zun_nn_graph_base& graph, zun_nn_node& node);
    // handle_connections, then the removal of every constant parent of
    // `node` that fed nothing else (judged before the rewiring); the first
    // failure is returned.
    int replace_with_const_node(zun_nn_graph_base& graph, zun_nn_node& constant, zun_nn_node& node);
    // Removes every edge into and out of `node` and joins the constant's
    // output 0 to each port that output 0 of `node` fed. 5 for a missing
    // output 0 (on either node) or a consumer port without owner; else the
    // first failing edge edit.
    int handle_connections(zun_nn_graph_base& graph, zun_nn_node& constant, zun_nn_node& node);
    // A new constant node of op type NOP from the factory, added to the
    // graph; null when the factory gives none or the graph refuses it (the
    // node is then deleted).
    zun_nn_node* create_constant_node(zun_nn_graph_base& graph);
};

#endif
