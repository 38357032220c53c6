#ifndef ZUN_NN_GRAPH_TRANSFORM_NEGATIVE_PAD_H
#define ZUN_NN_GRAPH_TRANSFORM_NEGATIVE_PAD_H

#include "transforms/generic/zun_nn_graph_transform_base.h"

// Turns the crops of a PAD (negative counts) into a SLICE behind it:
//
//   X -> PAD ((0,0),(-1,2)) -> consumers   X -> PAD ((0,0),(0,2)) -> SLICE -> consumers
//   X -> PAD ((0,0),(-1,-1)) -> consumers  X -> SLICE -> consumers   (PAD gone)
//
// The SLICE ("<pad>_slice", the PAD's id, compiler generated) takes, per
// dimension i with pair (b, a) and input extent L, begin max(-b, 0) and end
// L + max(b, 0) + max(a, 0) + min(a, 0), axis i, stride 1: it is measured on
// the PAD's output once the PAD keeps only its positive counts, so the
// consumers see L + b + a as before. The SLICE writes a clone of the PAD's
// output tensor, which the consumers keep reading. A PAD left without
// padding is removed with its constant pads input; one that keeps positive
// counts infers its (larger) output shape again.
class zun_nn_graph_transform_negative_pad : public zun_nn_graph_transform_base {
public:
    // Name "negative pad", info "transform 'negative pad' into 'slice + pad'
    // or 'slice'".
    explicit zun_nn_graph_transform_negative_pad(zun_nn_factory& factory);

    // Every PAD in graph order: 5 at once (ORed with what came before) for a
    // null entry or one without a zun_nn_pad_properties record; a PAD
    // without negative counts is skipped; otherwise transform_subgraph, whose
    // status is ORed into the result; `changed` is set while the result is
    // still 0. A failing PAD does not stop the pass. The matcher is not used.
    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // Rewrites one PAD as above. 5, before anything changes, without pad
    // record, input or output tensor, with fewer pairs than the input's rank
    // or with slice bounds beyond the int range; the graph's status when it refuses the SLICE, 5 when the SLICE
    // has no record, ports or output tensor (the SLICE is taken out again).
    // Then the consumers move behind the SLICE (a SLICE that found no
    // consumer is taken out again) and the negative counts become 0. Without
    // padding left: the OR of removing the pads constant, the bypass and the
    // removal of the PAD; else the OR of the move, the tensor set and the
    // PAD's shape inference.
    int transform_subgraph(zun_nn_graph_base& graph, zun_nn_node& pad);
};

#endif
