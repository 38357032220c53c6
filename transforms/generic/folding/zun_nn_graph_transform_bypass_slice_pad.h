#ifndef ZUN_NN_GRAPH_TRANSFORM_BYPASS_SLICE_PAD_H
#define ZUN_NN_GRAPH_TRANSFORM_BYPASS_SLICE_PAD_H

#include "ir/zun_nn_graph_pattern.h"
#include "transforms/generic/zun_nn_graph_transform_base.h"

// Removes a SLICE followed by a PAD when the pad puts back exactly the extent
// the slice cut away, so the pair leaves the shape as it was:
//
//   P -> slice (axis 3 to [0, 16)) -> pad (dimension 3: (0, 8)) -> C
//   becomes  P -> C            ([1, 8, 8, 24] on both sides)
//
// cancel_out decides by geometry only: the strides and the pad's fill value
// and mode are not looked at. The pair is removed only where, besides, the
// values it restores cannot change an output: the pad puts its fill where
// the slice cut, and without the pair the original values stand there. So
// every consumer of the pad must read it on input 0 as a CONV2D or
// FUSED_CONVOLUTION of one group, the pad must restore nothing but that
// convolution's channels, and the convolution's constant weights must be
// real zero for every restored input channel (as channel alignment leaves
// them). Elsewhere the pair stays. The pairs come from the static pattern
// `pattern` (PAD fed through input 0 by a SLICE whose output feeds nothing
// else), handled in match order.
//
// Slice ends are read as the slice walks them: an end stored as -(dim + 1)
// (a backward slice through index 0) counts as -1, so the pad's "after" must
// then be dim + 1.
//
// Holds no state. Statuses: 0 whether or not anything was removed; 5 for a
// malformed match, a missing tensor or record, or slice lists of unequal
// length; the statuses of the matcher and the removal otherwise. Nothing is
// rolled back: a removal that fails half-way leaves the graph as it stands
// (sound: a node leaves the graph with all its edges).
class zun_nn_graph_transform_bypass_slice_pad : public zun_nn_graph_transform_base {
public:
    // Root PAD, input 0 a SLICE. Positions: 0 the slice, 1 the pad.
    static const zun_nn_graph_pattern pattern;

    // Name "fold slice + pad", info "fold slices and pads that cancel each
    // other out".
    explicit zun_nn_graph_transform_bypass_slice_pad(zun_nn_factory& factory);

    // For each match whose pair cancels and whose restored values no
    // consumer reads (see above): remove_nodes(slice, pad), its
    // non-zero status returned at once; `changed` set. 5 for a match without
    // a SLICE at 0 or a PAD at 1; a failing cancel_out returns its status.
    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // Whether the pair cancels (`cancel`, false unless so). 0 with cancel
    // false for: a slice with more than one output port, a slice input or pad
    // output without valid shape, the two shapes differing, a pad type other
    // than CUSTOM, an entry whose axis is negative or not below the pad's
    // pair count, the slice output's rank or the slice input's rank, an entry
    // whose begin is not the pad's "before" or whose dim - end is not the
    // pad's "after". 5 without slice input, pad output or slice output, for a
    // record of another kind or none, and when the axes list differs in
    // length from begins or ends. An empty axes list cancels.
    int cancel_out(const zun_nn_node& slice, const zun_nn_node& pad, bool& cancel) const;

    // Bypasses and removes `first`, then `second`: for each the OR of the
    // bypass and the removal (which takes the node out with its remaining
    // edges, also after a failed bypass); a non-zero OR of the first ends the
    // call. 5 for a null node (nothing removed).
    int remove_nodes(zun_nn_node* first, zun_nn_node* second, zun_nn_graph_base& graph);
};

#endif
