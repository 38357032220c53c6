#ifndef ZUN_NN_GRAPH_TRANSFORM_IXO_NEG_BN_SCALES_TO_POS_H
#define ZUN_NN_GRAPH_TRANSFORM_IXO_NEG_BN_SCALES_TO_POS_H

#include "transforms/generic/zun_nn_graph_transform_base.h"

// The accelerator applies a fused batch norm's per-channel scales as
// unsigned mantissas, so a negative scale moves its sign into the weights
// and the bias of its channel (w x (-s) + (-b) x ... = (-w) x s + ...):
//
//   pp INT32 [o_0 .. o_C-1, s_0 .. s_C-1] with s_i < 0
//   pp [.., |s_i| ..]; weights of output channel i and bias[i] negated
//
// Runs on offloaded FUSED_CONVOLUTION and FUSED_DECONV nodes of fixed-point
// graphs whose record says fused BN (after the scales became integers). The
// output channel is the weight's logical dimension 0 (its annotation says
// which tensor dimension that is); the scales half of the post-process
// tensor starts at half its byte size. The weight's zero point must be 0,
// or else every scale negative: a per-tensor offset is then negated, per-
// channel offsets (which must all be equal) are kept. Weights, bias and
// post-process tensor that other nodes read as well are copied first; the
// most negative int32 scale becomes the largest.
//
// Statuses: 5 a missing tensor, a post-process tensor that is not 2C
// values within its bytes ("Tensor size mismatch for bn negative folding"),
// weights of a type without a -1 ("Failed to add negative values"), or a
// broadcast that does not fit; 2 per-channel offsets that differ, or a
// non-zero offset with scales of both signs ("Can't support the non-zero
// offset when bn scale both has negative and positive value"); the
// multiplication's failure ("Failed to multiply weights/bias by negative
// one"). A node that fails ends the pass ("Could not fold in negative bn
// scales for node %s (id: %d)"); nodes done before stay done.
class zun_nn_graph_transform_ixo_neg_bn_scales_to_pos : public zun_nn_graph_transform_base {
public:
    // Name "neg_fused_bn_scales_to_positive", info "move the negatives in
    // fused batch norm scales into the weights".
    explicit zun_nn_graph_transform_ixo_neg_bn_scales_to_pos(zun_nn_factory& factory);

    // `changed` is cleared first.
    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // One node; sets `changed` when it moved a sign, clears it when the
    // multiplication fails. The graph is needed to give the node private
    // copies of shared constants. Nothing is edited when a check fails.
    int fold_negatives(zun_nn_graph_base& graph, zun_nn_node& node, bool& changed);
};

#endif
