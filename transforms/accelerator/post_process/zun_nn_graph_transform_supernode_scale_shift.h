#ifndef ZUN_NN_GRAPH_TRANSFORM_SUPERNODE_SCALE_SHIFT_H
#define ZUN_NN_GRAPH_TRANSFORM_SUPERNODE_SCALE_SHIFT_H

#include "transforms/generic/zun_nn_graph_transform_base.h"

// Turns the float post-process tensor of every fused convolution,
// deconvolution and pool of a fixed-point graph into what the accelerator
// applies: integer offsets in units of the post-bn accumulator scale and
// integer mantissas with one shared right shift.
//
//   pp FLOAT32 {1, 2C, 1, 1} = [t_0 .. t_C-1, m_0 .. m_C-1]
//   pp INT32   {1, 2C, 1, 1} = [round(t_i / bn) .., round(2^s x m_i x cu / bn) ..]
//   record: batch_norm_shift = s, fused_bn = true
//
// cu and bn are the post cu and post bn accumulator scales the node's record
// gets from set_accum_scale at version-4 limits; s is the version-4
// batch-norm shift of least summed squared error, mantissas bounded by the
// largest int32. An offset beyond the int32 range saturates. A channel the
// integer form would move by more than an output step (judged by
// zun_nn_channel_factor_bound) keeps its bias's share of the mantissa's
// error in its offset instead; a fused convolution, deconvolution or pool
// with a channel still further off is refused, naming the channel. Nodes without a
// post-process tensor or with a fused (custom) PRELU are skipped; graphs that
// are not fixed-point are left alone, except that a fused convolution or
// deconvolution there whose weights have one encoding per channel (its
// float post-process tensor holds their scales, which nothing would apply)
// is refused, naming it.
//
// Statuses: 1 no tensor could be made; 2 such a refused node (either kind); 5 a missing
// record, port, producer, tensor or limits, a post-process tensor that is
// not 2C float values ("pp tensor size is incorrect for node: %s id: %d" for
// a wrong count), or an offset that is not a number; statuses of the
// helpers pass through. The first failure ends the pass; nodes done before
// stay done.
class zun_nn_graph_transform_supernode_scale_shift : public zun_nn_graph_transform_base {
public:
    explicit zun_nn_graph_transform_supernode_scale_shift(zun_nn_factory& factory);

    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // Replaces the float post-process tensor of a node of `channels` output
    // channels by its integer form.
    int replace_pp_tensor(zun_nn_node& node, int channels);
};

#endif
