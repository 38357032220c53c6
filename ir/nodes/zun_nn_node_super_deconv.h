#ifndef ZUN_NN_NODE_SUPER_DECONV_H
#define ZUN_NN_NODE_SUPER_DECONV_H

#include "ir/nodes/zun_nn_node_super_conv.h"

// The fused transposed convolution (FUSED_DECONV): ports, operator ports,
// folding (never completed) and get_depthwise of the fused convolution; the
// record is a zun_nn_super_deconv_properties and the shape rule its own.
//
// Per spatial dimension k at input tensor dimension i (the dimensions other
// than the input's N and C, in order):
//   out = stride * (in[i] - 1) + dilation * (weight[i] - 1) + output_padding
//         - before - after + 1
// with weight[i] the weight tensor's own extent at the same tensor index;
// N from the input, output channels from the weight's logical dimension 0.
class zun_nn_node_super_deconv : public zun_nn_node_super_conv {
public:
    explicit zun_nn_node_super_deconv(zun_nn_op_type op = FUSED_DECONV);
    ~zun_nn_node_super_deconv() override;

    // 5: missing input, weight or output tensor, a record that is not a
    //    fused transposed-convolution record, unresolvable N or output
    //    channels, lists (stride, dilation, output padding, pairs; an empty
    //    pair list means no padding) shorter than the spatial dimensions, a
    //    weight without the input's tensor dimension, an extent below 0 or
    //    beyond the int range, or N and channels the output's annotation
    //    cannot place (the output then stays not valid);
    // 7: input shape not known yet.
    // Empty stride, dilation and output padding become 1s, 1s and 0s in the
    // record, and the kernel becomes the weight's logical dimensions 2 and 3.
    int infer_shape(bool& changed) override;
    // The fused convolution's ports with a default
    // zun_nn_super_deconv_properties; 0.
    int init() override;
};

#endif
