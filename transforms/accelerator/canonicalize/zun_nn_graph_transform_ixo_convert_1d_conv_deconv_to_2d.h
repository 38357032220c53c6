#ifndef ZUN_NN_GRAPH_TRANSFORM_IXO_CONVERT_1D_CONV_DECONV_TO_2D_H
#define ZUN_NN_GRAPH_TRANSFORM_IXO_CONVERT_1D_CONV_DECONV_TO_2D_H

#include "ir/zun_nn_shape_annotation.h"
#include "transforms/generic/zun_nn_graph_transform_base.h"

class zun_nn_graph;

// One-dimensional convolutions, deconvolutions and fused pools become
// two-dimensional ones of width 1; the rest of the graph keeps its shapes:
//
//   x [N, C, L] -> conv (w [O, C, K]) -> y [N, O, L'] -> consumers
//   x -> UNSQUEEZE [N, C, L, 1] -> conv (w -> UNSQUEEZE [O, C, K, 1]) [N, O, L', 1]
//     -> SQUEEZE [N, O, L'] -> consumers
//
// The inserted nodes are those of insert_squeeze_unsqueeze_before/_after
// ("<node>_unsqueeze_before", "<node>_squeeze_after"). The length (logical
// dimension 2) stays where the annotation puts it and the new width follows
// it; the window lists get a 1 (stride, dilation, kernel) and the padding a
// (0, 0) pair at position 1, a deconvolution with one output-padding entry a
// 0 there. Converted tensors get the plain storage order and no channel
// block.
//
// Statuses: 5 for a missing tensor, record or annotation entry, a tensor of
// the wrong rank, a length dimension outside 0..2 (found before anything is
// inserted) or an empty stride, dilation or kernel list (nothing is inserted
// into a list then); statuses of the graph helpers pass on. The first
// failing node ends the pass; nodes converted before stay converted.
class zun_nn_graph_transform_ixo_convert_1d_conv_deconv_to_2d : public zun_nn_graph_transform_base {
public:
    // Name "1d_conv_deconv_to_2d".
    explicit zun_nn_graph_transform_ixo_convert_1d_conv_deconv_to_2d(zun_nn_factory& factory);

    // The op nodes of CONV2D, DEPTHWISE_CONV2D, DECONV, FUSED_CONVOLUTION,
    // FUSED_DECONV, FUSED_MAXPOOL and FUSED_AVGPOOL, in that order: each
    // whose main input has rank 3 is converted (handle_input_dims OR
    // handle_properties_dims, then handle_output_dims). 5 for a node without
    // main input. `changed` is cleared first and set per converted node. The
    // matcher is not used.
    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // An UNSQUEEZE in front of the data and weight inputs of a convolution
    // (the data input only of a pool), each input's op-port annotation
    // expanded. Every input is checked (rank 3, length dimension 0..2) before
    // the first insertion.
    int handle_input_dims(zun_nn_graph& graph, zun_nn_node& node);
    // The window lists and padding pairs of the record, widened as above;
    // every list is checked before the first one changes.
    int handle_properties_dims(zun_nn_node& node);
    // The node's output becomes 4-dimensional, a SQUEEZE behind it restores
    // the 3-dimensional tensor for the consumers; the output op port's
    // annotation is expanded.
    int handle_output_dims(zun_nn_graph& graph, zun_nn_node& node);

    // The annotation of a widened tensor: `in` must have 3 entries; its entry
    // 2 names the length dimension d (a negative entry counts from the end
    // of the 3-dimensional tensor; 5 when it does not land in 0..2). Each
    // entry e becomes e below d, d and d + 1 at d, e + 1 above d. Negative
    // entries are read from the end likewise before the comparison (5 when
    // still negative), so the result has 4 non-negative entries.
    int get_expand_annotation(const zun_nn_shape_annotation& in, zun_nn_shape_annotation& out);
};

#endif
