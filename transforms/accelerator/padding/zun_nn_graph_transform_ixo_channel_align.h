#ifndef ZUN_NN_GRAPH_TRANSFORM_IXO_CHANNEL_ALIGN_H
#define ZUN_NN_GRAPH_TRANSFORM_IXO_CHANNEL_ALIGN_H

#include <vector>

#include "transforms/generic/zun_nn_graph_transform_base.h"

class zun_nn_graph;

// Widens the channels of convolutions and pools to counts the accelerator's
// engines take (the version-4 limits, whatever version is configured):
//
//   P -> conv(6 in, 10 out) -> C
//   P -> PAD "conv_channel_padding" (+2 channels) -> conv(8 in, 16 out)
//     -> SLICE "conv_channel_slice" (back to 10) -> C
//   w -> PAD "conv_weight_padding" ([16, 8, ...], zeros added) -> conv:1
//
// Bias and post-processing parameters grow with zeros in place; the weight
// values come when rectification folds the weight PAD over the constant
// weights. Channel dimensions are the tensor dimensions the node's shape
// annotations give (logical dimension 1 of activations, 0 (outputs) and 1
// (inputs) of weights, 0 of a bias).
//
// The offload padding search and the channel slice/pad removal build local
// instances and call the members directly: get_simulated_node on a detached
// copy, transform_subgraph or the single edits on the real node. Holds no
// state.
//
// Statuses: 1 a node or tensor could not be made, 2 an operator that is
// neither convolution nor pool or a weight width without an output-channel
// factor, 5 a missing tensor, record, port or producer, an unknown channel
// count, a bias or post-processing tensor that does not hold one value (two
// for post-processing) per channel; graph statuses as they come.
class zun_nn_graph_transform_ixo_channel_align : public zun_nn_graph_transform_base {
public:
    // Name "channel_align", info "insert pad/slice for channel align".
    explicit zun_nn_graph_transform_ixo_channel_align(zun_nn_factory& factory);

    // For a fixed-point model (option 24 non-zero) on version 2 or above
    // (option 7): transform_subgraph on every padded windowed operator
    // (zun_nn_helper::get_pad_related_nodes), setting changed for each, also
    // where nothing was needed; the first failure ends the pass (5 for a null
    // entry). 5 without compiler, before anything is read or edited.
    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // Aligns one node: the channel PAD (input_pad >= 1), the weight PAD
    // (convolutions), bias, post-processing, the channel SLICE (output_pad >=
    // 1) and, for a depthwise node, group += input_pad. A bias or
    // post-processing constant shared with another reader is first made
    // private to the node (its failure returned before the other edits).
    // Every edit runs even after a failed one; the OR of their statuses.
    // calculate_channel_padding's failure is returned before any edit; 0
    // when both pads are 0.
    int transform_subgraph(zun_nn_graph& graph, zun_nn_node& node);

    // The alignment on a detached node copy whose tensors are its own: the
    // channel dimensions of input 0, output 0 and the weight grow; the bias
    // and the post-processing tensor (if any) grow with zeros as
    // handle_bias and handle_pp grow them; a depthwise node's group grows
    // instead of the weight's input channels. A super convolution's weight is rebuilt at the new
    // shape: the old values, zeros in the added channels. 5 without input,
    // output, weight (convolutions) or bias (super pools); 2 for other ops;
    // calculate_channel_padding's, handle_bias's, handle_pp's and the
    // rebuild's failures.
    int get_simulated_node(zun_nn_node& node);

    // Channels to add in front of the node (input_pad) and behind it
    // (output_pad). Input channels (b bits each, slice S = 8 and factor
    // F_in = 8 channels, allowed list A): beyond one slice, or short of it
    // for a depthwise node or deconvolution, C_in rounds up to F_in;
    // otherwise C_in stays when in A, else takes the smallest entry of A
    // above it, else F_in; a target below C_in (narrow inputs) becomes C_in
    // rounded up to F_in. Output channels: pools and depthwise nodes add
    // input_pad; other convolutions round C_out up to the weight's output
    // factor. 5 without input tensor or limits, for an unknown count; 2 for
    // other ops and for a weight width whose output factor is 0 (4, 8 and 16
    // bits have one); a list read's failure. The pads are written on success
    // only.
    int calculate_channel_padding(const zun_nn_node& node, int& input_pad, int& output_pad, bool depthwise);

    // A compiler-generated PAD "<node>_channel_padding" with the node's id
    // between input 0's single producer and the node: (0, input_pad) on the
    // channel dimension, (0, 0) elsewhere, CUSTOM, fill 0, mode 0; its output
    // is a copy of the input tensor with input_pad more channels. 5 without
    // input tensor, record, channel dimension, output port or a single
    // producer (the PAD is taken out again); the graph's refusal; else the
    // injection's status.
    int insert_channel_pad_node(zun_nn_graph& graph, zun_nn_node& node, int input_pad);
    // A compiler-generated PAD "<node>_weight_padding" with the id of the
    // weight's single producer between that producer and input 1: pairs
    // (0, output_pad) on the output channels and, unless depthwise or
    // DEPTHWISE_CONV2D, (0, input_pad) on the input channels; its output a
    // copy of the weight at the grown shape with new zero-filled storage.
    // 5 without weight, record, channel dimensions, output port or single
    // producer; 1 when the PAD cannot be made; the graph's refusal; else the
    // OR of the injection and the allocation.
    int handle_weights(zun_nn_graph& graph, zun_nn_node& node, int input_pad, int output_pad, bool depthwise);
    // The bias (if any) grows by output_pad zeros to the weight's output
    // channels (convolutions) or the input's channels (super pools). 5 when it
    // does not hold channels - output_pad values or their bytes, or a copy
    // fails; the resize's or allocation's status.
    int handle_bias(zun_nn_node& node, int output_pad);
    // The post-processing tensor (if any: offsets block, then scales block,
    // C values each, C the current output channels) becomes [1, 2(C +
    // output_pad), 1, 1] with each block followed by output_pad zeros. 2 for
    // other ops; 5 when it does not hold 2C values or their bytes, or a copy
    // fails; the allocation's status.
    int handle_pp(zun_nn_node& node, int output_pad);
    // The node's output grows by output_pad channels in place and a
    // compiler-generated SLICE "<node>_channel_slice" with the node's id,
    // taking every dimension whole but the channels (back to the old count),
    // feeds all the node's former consumers. 2 for other ops; 5 without
    // record, output tensor or output port; the graph's refusal; else the OR
    // of setting the SLICE's tensor and the injection.
    int insert_channel_slice_node(zun_nn_graph& graph, zun_nn_node& node, int output_pad);

    // Binary search of an ascending list for the smallest entry not below
    // `channels`, written to result (unchanged when there is none); 0.
    static int search_smallest_pad_channel(const std::vector<int>& sorted, int channels, int& result);
};

#endif
