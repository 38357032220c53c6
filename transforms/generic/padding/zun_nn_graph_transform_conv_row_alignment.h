#ifndef ZUN_NN_GRAPH_TRANSFORM_CONV_ROW_ALIGNMENT_H
#define ZUN_NN_GRAPH_TRANSFORM_CONV_ROW_ALIGNMENT_H

#include "transforms/generic/zun_nn_graph_transform_base.h"

// Checks every convolution's input against the accelerator's (version 4) row
// alignment: a row (one step of the row dimension across all channels, C x R
// x element bytes, unsigned 32-bit) must be a multiple of an alignment that
// depends on how the input is stored.
//
//   channel-first (order 0, 3, 2, 1, no channel block): multiple of the
//     channel-first alignment, else error "Conv in Channel First format is
//     not 16B row aligned." and 5;
//   native channel slices (8 or 32 bits in blocks of 8, 16 bits in blocks
//     of 4): multiple of the channel-slice alignment, else error "Conv in
//     Channel Slice First format is not 8B row aligned." and 5;
//   narrow channel slices (8 bits in blocks of 1 to 4, 16 bits in blocks of
//     1 to 3): a misaligned row is repaired.
//
// The first channel-first or native convolution ends the pass either way
// (later convolutions are not examined). The repair, for a node N fed by P,
// with a the channel-slice alignment and pad = ceil(R / a) x a - R:
//
//   P -> N   becomes   P -> PAD "<N>_pad_before" (dimension 2 + pad)
//                        -> SLICE "<N>_slice_before" (back to R) -> N
//
// so that P writes aligned rows while N reads the former extent.
//
// Compiler options read: 24 IXO_TARGET_MODEL_TYPE, 7 IXO_CONFIG_VORN_VERSION,
// 38 IXO_CONFIG_ENABLE_ROW_ALIGN. Without a compiler the transform returns 5
// before it looks at the graph.
//
// Holds no state. Statuses: 0; 5 for a missing compiler, limits or input
// tensor, a misaligned channel-first or native row, and the guards of the
// two insertions; the statuses of the listings, the dimension queries and
// the inserters otherwise. Nodes padded before a failure keep their PAD and
// SLICE.
class zun_nn_graph_transform_conv_row_alignment : public zun_nn_graph_transform_base {
public:
    // Name "conv_row_alignment", info "ensure row alignment for conv".
    explicit zun_nn_graph_transform_conv_row_alignment(zun_nn_factory& factory);

    // Returns 0 at once when option 24 is 0, option 7 below 4 or option 38
    // is 0. Otherwise the CONV2D, DEPTHWISE_CONV2D, DECONV, FUSED_CONVOLUTION
    // and FUSED_DECONV nodes in that order of kinds, as above. A channel or
    // row query that fails or leaves -1 ends the pass with the queries'
    // status (0 when both succeeded). The matcher is not used.
    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // A PAD in front of input 0 (zun_nn_transform_helper::insert_pad_before)
    // adding `pad` elements at the end of dimension 2: CUSTOM, fill 0, mode
    // 0, one (0, 0) pair per input dimension but (0, pad) for dimension 2,
    // input 0's shape annotation on its data ports. The annotation query's
    // failure; 5 without input tensor 0 or with fewer than three dimensions;
    // else the inserter's status.
    int insert_row_pad_node(zun_nn_graph_base& graph, zun_nn_node& node, int pad);
    // A SLICE in front of input 0 (zun_nn_transform_helper::insert_slice_before)
    // cutting `pad` elements off the end of dimension 2: begins (0), ends
    // (dimension 2 - pad), axes (2), strides (1). 5 without input tensor 0,
    // when it does not have exactly four dimensions, or for an end outside
    // the int range; else the inserter's status.
    int insert_row_slice_node(zun_nn_graph_base& graph, zun_nn_node& node, int pad);
};

#endif
