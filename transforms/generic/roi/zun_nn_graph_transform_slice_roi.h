#ifndef ZUN_NN_GRAPH_TRANSFORM_SLICE_ROI_H
#define ZUN_NN_GRAPH_TRANSFORM_SLICE_ROI_H

#include "ir/nodes/properties/zun_nn_slice_vectors.h"
#include "transforms/generic/zun_nn_graph_transform_base.h"

class zun_nn_tensor;

// Describes the output of a SLICE whose consumers can read a window of a
// larger buffer as a region of the slice's input, so that the slice copies
// nothing: the output gets one region per dimension of the input and the two
// tensors are linked as sub and super tensor. The slice node stays; the
// memory-operation transform that runs later in the layout stage turns it
// into a NOP.
//
//   in [N, C, H, W] -> slice (rows h0..h1, columns w0..w1, stride 1) -> fused conv (offloaded)
//   after: the slice's output has regions (0, N) (0, C) (h0, h1) (w0, w1)
//          and is a sub tensor of `in`.
//
// Slice ends are read as the slice walks them: an end stored as -(dim + 1)
// (a backward slice through index 0) counts as -1. Strides are not recorded.
//
// A slice record is well formed here when its four lists have one length and
// every axis lies inside the rank of the slice's input tensor (which must
// exist). The consumer tests answer false for any other record, so such a
// slice is left alone unless every consumer is an in-place NOP; populate_roi
// refuses it with 5.
//
// Compiler option read: 36 IXO_CONFIG_ENABLE_ROI. Without a compiler the
// transform returns 5 before it looks at the graph.
//
// Holds no state. Statuses: 0 whether or not anything changed; 5 for a
// missing compiler or a slice handle_slice_roi fails on (slices handled
// before keep their regions); the listing's status otherwise.
class zun_nn_graph_transform_slice_roi : public zun_nn_graph_transform_base {
public:
    // Name "slice_roi", info "turn slice + offloadable op sequences into nop +
    // offloadable op with roi info".
    explicit zun_nn_graph_transform_slice_roi(zun_nn_factory& factory);

    // Option 36 = 0: info "ROI is disabled, skipping slice ROI population"
    // and 0. Otherwise each SLICE all of whose consumers pass
    // can_enable_slice_roi (also one without consumers), and whose region of
    // a channel-blocked input the memory plan can lay out by whole blocks
    // (zun_nn_helper::region_to_mem_1d_buffers), is handled; a
    // failure logs "Failed to replace slice node %s (id : %d) with ROI
    // access" (info) and gives 5; a success sets `changed`. The matcher is
    // not used.
    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // Whether one consumer allows the region: never for a slice with a
    // stride other than 1 (a region has no element step); an in-place NOP
    // always; else
    // not when the consumer is not offloaded or the slice's only producer is
    // a graph input; a FUSED_MAXPOOL or FUSED_AVGPOOL by the pool test, a
    // FUSED_CONVOLUTION by the convolution test; nothing else.
    static bool can_enable_slice_roi(const zun_nn_node& slice, const zun_nn_node& consumer);
    // False without the consumer's data input tensor, a well-formed slice
    // record, or the consumer's input channel dimension (a failing query,
    // -1, or beyond the tensor's rank), and when an entry slices the channel
    // dimension. Otherwise true when every stride is 1.
    static bool can_enable_slice_roi_conv(const zun_nn_node& slice, const zun_nn_node& consumer);
    // False on the first three grounds of the convolution test; true for a
    // record without entries; otherwise when every stride is 1.
    static bool can_enable_slice_roi_pool(const zun_nn_node& slice, const zun_nn_node& consumer);
    // Always false.
    static bool can_enable_slice_roi_gemm(const zun_nn_node& slice, const zun_nn_node& consumer);
    static bool can_enable_slice_roi_elemwise(const zun_nn_node& slice, const zun_nn_node& consumer);

    // The slice's data input, output and record must exist, else info
    // "Missing slice node %s (id : %d) attributes" and 5. Otherwise the OR of
    // populate_roi and the two link additions (input lists the output as
    // sub tensor, output names the input as super tensor); non-zero logs
    // "Failed to populate ROI information for slice node %s (id : %d)"
    // (info).
    int handle_slice_roi(zun_nn_node& slice);

    // Gives `out` the region (0, dimension d of `in`) per dimension of `in`,
    // then (begin, end) on each sliced axis, entries in order. 5, nothing
    // changed, when `out` already has regions, the begins, ends and axes
    // lists differ in length, or an axis lies outside `in`'s rank; else 0.
    static int populate_roi(const zun_nn_tensor& in, const zun_nn_slice_vectors& slice, zun_nn_tensor& out);
};

#endif
