#ifndef ZUN_NN_GRAPH_TRANSFORM_IXO_MERGE_SLICE_SLICE_H
#define ZUN_NN_GRAPH_TRANSFORM_IXO_MERGE_SLICE_SLICE_H

#include "transforms/generic/zun_nn_graph_transform_base.h"

class zun_nn_graph;
struct zun_nn_slice_vectors;

// Stacked SLICEs become one; a SLICE shared by SLICE consumers is first
// given to each of them as a private copy:
//
//   X -> s1 [2:10] -> s2 [1:4] -> Y          X -> s1 [3:6] -> Y
//   X -> s -> {t1, t2}                       X -> s_distributed_to_t1 -> t1
//                                            X -> s_distributed_to_t2 -> t2
//
// Holds no state.
class zun_nn_graph_transform_ixo_merge_slice_slice : public zun_nn_graph_transform_base {
public:
    // Name "merge_slice_slice", info "merge two slice ops into one".
    explicit zun_nn_graph_transform_ixo_merge_slice_slice(zun_nn_factory& factory);

    // First sweep: every SLICE with more than one consumer, one of them a
    // SLICE, is distributed (a failure logs the error "Failed to optimize
    // slices" and is returned; success sets changed). Second sweep (over a
    // fresh list when the first changed anything): every SLICE whose output
    // 0 has one consumer, a SLICE, is merged with it; a failure ends the
    // pass, success sets changed; a SLICE merged away before is passed over.
    // 5 for a null entry in the first sweep.
    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // Every SLICE consumer c of the SLICE gets a copy "<slice>_distributed_to_
    // <c>" (the SLICE's id, record and mark; a copy of its output tensor)
    // fed by the SLICE's producer; when all consumers were SLICEs the SLICE
    // leaves the graph. 5 (logged) for other than one producer or one edge
    // from it, 5 without output tensor or copy, 1 when the tensor cannot be
    // copied; the graph's statuses (edge failures logged at info level).
    int distribute_to_children(zun_nn_graph& graph, zun_nn_node& slice);

    // `second` (fed by `first`) merges into `first`: begins add up, ends are
    // first's begin plus second's end, a dimension taken whole is left out;
    // first's output takes second's output description; second is bypassed
    // and removed (the OR of the two). 0 with nothing changed when a stride
    // is not 1 (info "unsupported stride is not 1 when merge slice. \n") or
    // the expanded records do not list the dimensions in order. 5 without
    // tensors or records, for lists of unequal length, axes outside the
    // input, or sums beyond the int range.
    int transform_subgraph(zun_nn_graph& graph, zun_nn_node& first, zun_nn_node& second);

    // Completes the record to one entry per dimension of the node's input:
    // each dimension i that no axis names gets, at position i, axis i,
    // stride 1, begin 0, end = the input's extent. 5 without input tensor.
    int expand_slice_vectors(const zun_nn_node& node, zun_nn_slice_vectors& vectors);
};

#endif
