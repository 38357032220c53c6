#ifndef IXO_CONV_WINDOW_H
#define IXO_CONV_WINDOW_H

#include <cstdint>
#include <string>

#include "ir/nodes/properties/zun_nn_conv_properties.h"
#include "ir/zun_nn_enums.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_refusal.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor_shape.h"
#include "lowering/zun_nn_ixo_translation.h"

// The largest group the convolution layer records hold (16 bits).
constexpr int64_t IXO_CONV_MAX_GROUP = 0xFFFF;

// A group the records cannot hold (a depthwise convolution over more
// channels, as its group is its channel count): the line that names node,
// op and limit, and 2. Never written cut.
inline int refuse_unheld_group(const zun_nn_node& node, int64_t group) {
    return zun_nn_refusal::unheld(node, "its convolution record holds groups up to " + std::to_string(IXO_CONV_MAX_GROUP),
                                  "group", group);
}

// The window fields that the fused convolution layer records share
// (spatial_dims, group, kernel, stride, dilation, pad_before, pad_after),
// written as (depth, height, width) triples of a two-dimensional layer: the
// weight's dimensions 1 to 3, strides and dilations behind a depth of 1, the
// first two explicit pad pairs (height, then width) behind a depth pad of 0.
// The caller has checked that the weight has four dimensions, stride and
// dilation two entries and the pads at least two pairs, and that the group
// is at most IXO_CONV_MAX_GROUP. The ORed statuses of the five triple writes.
template <class Layer>
int ixo_write_conv_window(Layer& layer, const zun_nn_tensor_shape& weight, const zun_nn_conv_properties& conv) {
    using translation = zun_nn_ixo_translation;
    const zun_nn_tensor_shape& stride = conv.stride();
    const zun_nn_tensor_shape& dilation = conv.dilation();
    const auto& pads = conv.padding().pads;
    layer.spatial_dims = 2;
    layer.group = static_cast<uint16_t>(conv.group());
    return translation::convert_to_ixo_shape(layer.kernel, 3, {weight[1], weight[2], weight[3]}) |
           translation::convert_to_ixo_shape(layer.stride, 3, {1, stride[0], stride[1]}) |
           translation::convert_to_ixo_shape(layer.dilation, 3, {1, dilation[0], dilation[1]}) |
           translation::convert_to_ixo_shape(layer.pad_before, 3, {0, pads[0].first, pads[1].first}) |
           translation::convert_to_ixo_shape(layer.pad_after, 3, {0, pads[0].second, pads[1].second});
}

// The activation flag word of an unfused convolution layer: 0x100 for a
// fused RELU, 0 for none; 2 (flags 0) for any activation the layer cannot
// apply.
constexpr uint32_t IXO_CONV_ACTIVATION_RELU = 0x100;

inline int ixo_conv_activation_flags(zun_nn_fused_activation activation, uint32_t& flags) {
    flags = activation == ZUN_NN_ACT_RELU ? IXO_CONV_ACTIVATION_RELU : 0;
    return activation == ZUN_NN_ACT_RELU || activation == ZUN_NN_ACT_NONE ? ZUN_NN_SUCCESS : ZUN_NN_ERR_UNSUPPORTED;
}

// The rule a layer refused by ixo_conv_activation_flags breaks.
constexpr const char* IXO_CONV_ACTIVATION_RULE =
    "its layer applies a fused RELU or no activation, and another activation was fused into it: that activation "
    "must stay an operation of its own";

// A transposed convolution whose output padding is not below its stride (the
// padding would add rows no input reaches): the layers' message, the line
// that names node, op and rule, and 5.
inline int refuse_output_padding(const zun_nn_node& node, int padding) {
    zun_nn_logging::error("invalid outputpadding parameter: %d.\n", padding);
    zun_nn_refusal::log(node, "output padding must be below the stride (output padding " + std::to_string(padding) +
                                  ")");
    return ZUN_NN_ERR_INVALID;
}

#endif
