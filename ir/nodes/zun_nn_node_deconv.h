#ifndef ZUN_NN_NODE_DECONV_H
#define ZUN_NN_NODE_DECONV_H

#include "ir/nodes/zun_nn_node_conv2d.h"

// The transposed-convolution node (DECONV). Ports, operator ports and
// annotations are the convolution's; the record is a
// zun_nn_deconv_properties. Per spatial dimension i at input tensor
// dimension j:
//   out = stride * (in - 1) + dilation * (weight[j] - 1) - before - after
//         + output_padding + 1
// with weight[j] the weight tensor's own extent at the same tensor index.
// Folding is the convolution's, which refuses DECONV (2).
class zun_nn_node_deconv : public zun_nn_node_conv2d {
public:
    explicit zun_nn_node_deconv(zun_nn_op_type op = DECONV);
    ~zun_nn_node_deconv() override;

    // The convolution's init(), with a default zun_nn_deconv_properties in
    // place of the convolution record; 0.
    int init() override;

    // 5: missing input, weight or output tensor, a record that is not a
    //    transposed-convolution record, unresolvable batch or output
    //    channels, lists (stride, dilation, output padding, pairs) shorter
    //    than the spatial dimensions, a weight without the input's tensor
    //    dimension, or an extent below 0 or beyond the int range;
    // 7: input shape not known yet.
    // Empty stride, dilation and output padding become 1s, 1s and 0s in the
    // record; the kernel is re-derived from the weight on every call.
    int infer_shape(bool& changed) override;
};

#endif
