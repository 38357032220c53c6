#ifndef ZUN_NN_GRAPH_TRANSFORM_IXO_FOLD_CHANNEL_SLICE_PAD_H
#define ZUN_NN_GRAPH_TRANSFORM_IXO_FOLD_CHANNEL_SLICE_PAD_H

#include "ir/zun_nn_graph_pattern.h"
#include "transforms/generic/zun_nn_graph_transform_base.h"

class zun_nn_graph;

// The generated SLICE behind one aligned node and the generated PAD in front
// of the next cancel on the channels:
//
//   X(16) -> SLICE (cut 6: 10) -> PAD (+8: 18)      X(16) -> PAD (+2: 18)
//   X(16) -> SLICE (cut 8: 8) -> PAD (+8: 16)       X(16)
//
// A QUANTIZE between them first moves in front of the SLICE. Only
// compiler-generated SLICE and PAD nodes are touched; channels are tensor
// dimension 1. Holds no state.
class zun_nn_graph_transform_ixo_fold_channel_slice_pad : public zun_nn_graph_transform_base {
public:
    // Name "fold_channel_slice_pad", info "fold channel slice pad".
    explicit zun_nn_graph_transform_ixo_fold_channel_slice_pad(zun_nn_factory& factory);

    // The static pattern SLICE -> QUANTIZE -> PAD; node 0 the SLICE, 1 the
    // QUANTIZE, 2 the PAD.
    static const zun_nn_graph_pattern& pattern();

    // swap_slice_and_quantize, then transform_subgraph for every PAD whose
    // input 0 has one producer, a SLICE with one consumer on output 0. The
    // first failure ends the pass; 5 for a null entry.
    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // For every match of pattern() whose SLICE and PAD are generated: the
    // QUANTIZE moves in front of the SLICE (zun_nn_transform_helper::
    // swap_node), its output widened to the SLICE input's channels; the SLICE
    // output keeps its channels and takes the QUANTIZE output's data type and
    // quantization (what the PAD read before); the two exchange ids. 5 for a
    // missing node or tensor, or tensors of rank below 2; the swap's failure
    // (the QUANTIZE output gets its channels back). Does not set changed.
    int swap_slice_and_quantize(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher);

    // Folds one SLICE -> PAD pair when both are generated, the PAD's mode is
    // 0 and it has one pair per dimension of the SLICE input: a slice entry
    // on axis 1 from 0 in steps of 1 cutting `cut` > 0 channels meets a PAD
    // adding `pad` > 0 at the channel end (none in front): cut > pad cuts
    // cut - pad and the PAD adds
    // none, otherwise nothing is cut and the PAD adds pad - cut; the SLICE
    // output follows; changed is set. A SLICE cutting nothing and a PAD
    // padding nothing then leave the graph: the OR of the removals. 5 for a
    // missing tensor or record, and for a generated SLICE's record whose
    // four lists differ in length or with an axis outside the input.
    int transform_subgraph(zun_nn_graph& graph, zun_nn_node& pad, zun_nn_node& slice, bool& changed);
};

#endif
