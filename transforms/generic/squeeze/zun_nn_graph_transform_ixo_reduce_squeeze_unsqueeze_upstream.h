#ifndef ZUN_NN_GRAPH_TRANSFORM_IXO_REDUCE_SQUEEZE_UNSQUEEZE_UPSTREAM_H
#define ZUN_NN_GRAPH_TRANSFORM_IXO_REDUCE_SQUEEZE_UNSQUEEZE_UPSTREAM_H

#include "transforms/generic/zun_nn_graph_transform_base.h"

// Moves the single squeeze-kind node behind a concatenation or element-wise
// node up to the node's inputs.
//
//   P1 -> ADD -> C -> consumers             P1 -> <P1>_squeeze_after -> ADD -> consumers
//   P2 -> ADD                     becomes   P2 -> <P2>_squeeze_after -> ADD
//
// (C a SQUEEZE here; "_unsqueeze_after" for an UNSQUEEZE.) Each producer
// output read by the node gets one node of C's kind and axes (a producer
// read through two ports gets one); the inputs then take C's output layout
// (order and channel block: they hold data of C's output rank), the node's
// output and consumers a deep copy of C's output tensor, and C leaves the
// graph. A CONCAT concatenates on the matching axis of the new rank.
//
// Eligible: a single consumer C of either kind; every parent feeds nothing
// else; at least half the parents (rounded down) are of C's opposite kind,
// so that the single-branch removal can cancel them afterwards; a CONCAT
// whose SQUEEZE consumer removes the concatenated dimension is left alone.
// A failed insertion leaves C in place.
class zun_nn_graph_transform_ixo_reduce_squeeze_unsqueeze_upstream : public zun_nn_graph_transform_base {
public:
    // Name "flip_squeeze_unsqueeze_up", info "split squeeze/unsqueeze to
    // parents of input concat/elementwise.".
    explicit zun_nn_graph_transform_ixo_reduce_squeeze_unsqueeze_upstream(zun_nn_factory& factory);

    // Every multi-input node in get_multi_io_ops order: the listing's
    // failure; 5 for a null entry; the first failing rewrite. The matcher is
    // not used.
    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    bool is_optimizable(const zun_nn_node& node);
    // The input side: 5 without C or its record, for a missing input port,
    // producer output or input tensor, and for a CONCAT whose axis cannot be
    // re-indexed (checked before anything is inserted); a failing insertion
    // is returned at once.
    int insert_input_squeezes_unsqueezes(zun_nn_graph_base& graph, zun_nn_node& node);
    // C goes, the node's output takes a deep copy of C's output tensor; 5
    // without a single child or copy; else the OR of the removal and the
    // hand-over.
    int remove_output_squeeze_unsqueeze(zun_nn_graph_base& graph, zun_nn_node& node);
    // The concatenation axis re-indexed for the squeeze-kind node moving
    // above it: an UNSQUEEZE's axes raise it, a SQUEEZE's lower it. 5
    // without either record or for axes that do not fit (the axis stays).
    int update_concat_axis(zun_nn_node& concat, const zun_nn_node& squeeze);
};

#endif
