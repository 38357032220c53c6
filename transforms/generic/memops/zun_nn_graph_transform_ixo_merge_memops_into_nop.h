#ifndef ZUN_NN_GRAPH_TRANSFORM_IXO_MERGE_MEMOPS_INTO_NOP_H
#define ZUN_NN_GRAPH_TRANSFORM_IXO_MERGE_MEMOPS_INTO_NOP_H

#include "transforms/generic/zun_nn_graph_transform_base.h"

// Replaces the operators that only re-describe or re-address data already in
// memory by NOP nodes (which pass their input buffer through), collapses
// chains of NOPs into one, and drops every NOP whose input and output have the
// same shape and storage layout.
//
//   before:  in -> conv -> reshape (shape from constant k) -> squeeze -> relu -> out
//   after:   in -> conv -> reshape_nop -> relu -> out
//            (k gone; reshape_nop carries the squeeze's id and output tensor;
//            had its input and output agreed in shape and layout, it would
//            be gone too)
//
// Steps of transform():
//  1. Candidates, listed once: the op nodes of RESHAPE, SQUEEZE, UNSQUEEZE,
//     SLICE, CONCAT, TRANSPOSE, REDUCE, in that order of kinds.
//  2. Each candidate that is_nop() accepts at that moment becomes a NOP
//     (replace_node_with_nop). A failure is logged ("Failed to convert node
//     into nop : %s") and the pass goes on; it does not reach the caller and
//     conversions do not set `changed`.
//  3. Only when the last status of step 2 is 0: NOP chains are merged. A NOP
//     op node with at most one input port whose consumers are exactly one
//     NOP op node starts a chain, which grows while its last member has
//     exactly one consumer and that is a NOP op node (a member already in
//     the chain ends it). The start takes the last member's id and output
//     tensor, the other members are bypassed and removed, `changed` is set.
//     The op nodes are visited once in depth-first topological order: a
//     merge changes only the start's consumers and removes nodes after it in
//     the order, so starting the walk afresh would meet the same chains.
//  4. remove_nop; its status is the transform's.
//
// Compiler option read: 36 IXO_CONFIG_ENABLE_ROI (slices and concatenations
// whose tensors already share memory may become NOPs). Without a compiler,
// transform() returns 5 before any edit when a SLICE or CONCAT is among the
// candidates; is_nop_slice and is_nop_concat called directly read the option
// as 0. Every other path needs no compiler.
//
// Holds no state. Statuses: 0; 1 a node could not be created; 5 a missing
// tensor or compiler; else the status of the traverser or graph edit.
class zun_nn_graph_transform_ixo_merge_memops_into_nop : public zun_nn_graph_transform_base {
public:
    explicit zun_nn_graph_transform_ixo_merge_memops_into_nop(zun_nn_factory& factory);

    // Steps 1 to 4 above; the matcher is not used.
    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // Whether an op node may become a NOP: RESHAPE, SQUEEZE and UNSQUEEZE
    // always; TRANSPOSE by zun_nn_transform_helper::is_nop_transpose; REDUCE,
    // SLICE and CONCAT by their tests below; nothing else.
    bool is_nop(const zun_nn_node& node) const;
    // Input and output shapes equal: true unless the slice record holds a
    // stride that is not positive (a backward walk over a whole axis
    // reverses it). Otherwise a slice record with every stride 1 is needed;
    // then, with option 36 set and as many regions on the output as the input has dimensions, whether the output is a
    // region of the input (its one super tensor is the input, which lists it
    // among its sub tensors; more than one super tensor is logged at info
    // level, "More than one super tensor on tensor %s (id : %d)"); else
    // whether every begin is 0 and both tensors are one-dimensional.
    bool is_nop_slice(const zun_nn_node& node) const;
    // With option 36 set: every input tensor exists, is a region of the
    // output (as many regions as the output has dimensions, the output its
    // one super tensor) and the inputs are exactly the output's sub tensors,
    // each once.
    bool is_nop_concat(const zun_nn_node& node) const;
    // zun_nn_transform_helper::is_shape_preserving_reduce.
    bool is_nop_reduce(const zun_nn_node& node) const;

    // Puts a new compiler-generated NOP ("<name>_nop", the node's id and
    // output-0 tensor, original op the node's op type; as many ports as the
    // node, a RESHAPE's NOP one input) in the node's place and removes the
    // node. A RESHAPE loses its constant shape producer (kept while it feeds
    // another node), the NOP is injected after it and the RESHAPE bypassed;
    // any other node is swapped for the NOP edge by edge. 5 (graph untouched)
    // without output-0 tensor; 1 when no NOP can be made; else the OR of the
    // edits, the node staying in the graph when that is non-zero, or the
    // removal's status.
    int replace_node_with_nop(zun_nn_graph_base& graph, zun_nn_node& node);
    // Bypasses and removes every NOP op node whose input 0 and output 0 have
    // equal shapes and equal layouts (order and channel block), except while
    // the graph is a single layer (some op node reads a graph input and
    // feeds a graph output), which keeps its NOPs. `changed` is set for each
    // removal. 5 at once for a NOP without input or output tensor (earlier
    // removals stand); a failed bypass still removes the NOP with all its
    // edges and its status is returned; else the status of the listings.
    int remove_nop(zun_nn_graph_base& graph, bool& changed);
};

#endif
