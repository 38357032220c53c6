#ifndef ZUN_NN_GRAPH_TRANSFORM_RESIZE_TO_DECONV_H
#define ZUN_NN_GRAPH_TRANSFORM_RESIZE_TO_DECONV_H

#include <vector>

#include "ir/zun_nn_shape_annotation.h"
#include "transforms/generic/zun_nn_graph_transform_base.h"

// Runs every bilinear upsampling by a whole factor as a transposed
// convolution whose fixed weights are the bilinear kernel, behind a PAD that
// repeats the border values:
//
//   X -> RESIZE_BILINEAR -> consumers        X -> PAD (edge, 1 each side of
//        scales/sizes ---^                        every spatial axis)
//                                              -> DECONV ("deconv_<resize>")
//                                                 weight [C, C, k...] ---^
//                                                 zero INT32 bias [C] ---^
//                                              -> consumers
//
// Per spatial axis with factor f = out / in: kernel k = 2f - (f mod 2),
// stride f, pads (p/2, p/2) with p = 3f - (f mod 2), so (n + 2) padded
// values give n * f outputs. The weight holds the one-dimensional kernel
// w[j] = 1 - |j - c| / f (c = f - 1 for odd k, f - 0.5 for even k), or the
// outer product of two, on the diagonal blocks [c][c]: each channel is
// upsampled by itself. In a fixed-point graph (graph_type 0) the weight is
// requantized to signed symmetric TF8 over its largest value.
//
// The resize's consumers keep reading its output tensor, which the DECONV
// now writes. The producers of the roi, scales and sizes inputs leave the
// graph once they feed nothing else. RESIZE_NEAREST_NEIGHBOR is never
// touched. Every RESIZE_BILINEAR must qualify: the first that does not ends
// the pass, resizes converted before it stay converted.
class zun_nn_tensor;

class zun_nn_graph_transform_resize_to_deconv : public zun_nn_graph_transform_base {
public:
    // Name "resize_to_deconv", info "replaces resize nodes into deconv node".
    explicit zun_nn_graph_transform_resize_to_deconv(zun_nn_factory& factory);

    // The RESIZE_BILINEAR nodes in graph order: 5 for a null entry or a node
    // that is not a resize, 2 for one that zun_nn_node_resize::is_supported
    // refuses (it logs why), else get_factors, insert_pad_node and
    // transform_to_deconv; 1, with the graph as it was and a refusal line
    // naming the resize, when the weight would need more than 4 GiB. The
    // first non-zero status ends the pass. `changed`
    // is set per converted node and never cleared. The listing's failure, or
    // 0. The matcher is not used.
    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // One whole factor of at least 2 per logical dimension 2 .. rank-1 of the
    // input (out / in through op ports 0 and 4), appended to the cleared
    // list. 5 without input or output tensor; 0 with an empty list for a rank
    // below 3; 2 (logged "just support scale being an integer greater than
    // 1") for a factor below 2, an output that is not a multiple of the
    // input, or an input extent that is not above 0 (no dimension to divide
    // by).
    int get_factors(zun_nn_node& resize, std::vector<int>& factors);

    // A PAD named "<resize>_pad_before" (edge mode 2, CUSTOM, fill 0) in front
    // of input 0: one (0, 0) pair per annotation entry, (1, 1) at the tensor
    // dimension of each logical dimension 2 onwards. 5 when such a tensor
    // dimension lies outside the pair list; else the inserter's status.
    int insert_pad_node(zun_nn_graph_base& graph, zun_nn_node& resize, zun_nn_shape_annotation& annotation);

    // Builds the DECONV ("deconv_<resize>", the resize's id, compiler
    // generated) with its weight, bias and record, hands it the resize's
    // output tensor and edges and removes the resize; op ports 0 and 3 take
    // `annotation`, op port 1 the identity of the input's rank, op port 2
    // [0]. 5 without input or output tensor, an input of rank below 2, or
    // when the DECONV cannot be made; the first failing step's status
    // (annotations are then not set), else the OR of the tensor hand-over,
    // the rewiring and the removal.
    int transform_to_deconv(zun_nn_graph_base& graph, zun_nn_node& resize, std::vector<int>& factors,
                            zun_nn_shape_annotation& annotation);

    // The bilinear weight [C_out, C_in, k...] on a new unnamed constant joined
    // to input 1. 2 for no or more than two factors, a shape that does not
    // hold two channel counts and one kernel per factor, or C_out != C_in;
    // 5 without input port 1, without the constant's output port, or when
    // the float copy for requantizing cannot be made; 1 when the constant
    // node or the tensor cannot be made or the weight would hold more bytes
    // than a tensor can (checked before anything is added); the graph's
    // status when it refuses the constant. A failure after the constant was
    // added takes it out again. Saturation while requantizing logs "constant
    // tensor:%s quantization saturation" (warning) and goes on. Else the
    // status of the edge.
    // `data`, the resize's input, when quantized has the weights quantized
    // too, whatever the graph's type.
    int insert_deconv_weight_node(zun_nn_graph_base& graph, zun_nn_node& deconv, std::vector<int>& weight_shape,
                                  std::vector<int>& factors, const zun_nn_tensor* data = nullptr);

    // A zero INT32 bias [C_out] (C_out from the weight's dimension 0) on
    // input 2, quantized TF32 signed with scale = input scale x weight scale,
    // offset 0. 5 without the resize's input tensor, the weight tensor or
    // input port 2; else insert_const_node's status.
    int insert_deconv_bias_node(zun_nn_graph_base& graph, zun_nn_node& resize, zun_nn_node& deconv);

    // Appends per factor f: stride f, dilation 1, kernel 2f - (f mod 2),
    // output padding 0 and the pair (p/2, p/2), p = 3f - (f mod 2); padding
    // type CUSTOM, mode 0. 5 without a transposed-convolution record or for
    // a factor giving an odd p (checked before anything is appended); 0
    // without factors (nothing changes).
    int handle_deconv_properties(zun_nn_node& deconv, std::vector<int>& factors);

    // Moves the resize's edges: those into input 0 go to the DECONV's input
    // 0, those into inputs 1 to 3 are removed and their producers leave the
    // graph once they feed nothing; every output edge then leaves the DECONV
    // from the same output. The first failing listing or edit ends the step
    // with its status.
    int replace_resize_with_deconv(zun_nn_graph_base& graph, zun_nn_node& resize, zun_nn_node& deconv);
};

#endif
