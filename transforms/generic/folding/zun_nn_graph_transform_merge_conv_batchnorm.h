#ifndef ZUN_NN_GRAPH_TRANSFORM_MERGE_CONV_BATCHNORM_H
#define ZUN_NN_GRAPH_TRANSFORM_MERGE_CONV_BATCHNORM_H

#include "transforms/generic/folding/zun_nn_graph_transform_merge_batchnorm.h"

class zun_nn_tensor;

// The batch-norm fold of CONV2D and DECONV (weight W, bias B; s, t the batch
// norm's scale and shift; the output and input channels of W are its logical
// dimensions 0 and 1, placed by the weight's annotation):
//   after:  W <- W * s along the output channels; B <- B * s + t
//   before: W <- W * s along the input channels;
//           B[o] <- B[o] + sum of (W0 * t along the input channels) over
//           every position of output channel o, W0 the weight before.
class zun_nn_graph_transform_merge_conv_batchnorm : public zun_nn_graph_transform_merge_batchnorm {
public:
    explicit zun_nn_graph_transform_merge_conv_batchnorm(zun_nn_factory& factory);

    // 5 without W, B, s or t; 1 when the copy of W cannot be made; else the
    // OR of the steps (2 for tensors that are not FLOAT32).
    int fold(zun_nn_node& op, zun_nn_node& bn, bool bn_first) override;

    // Adds to B, per output channel, the sum of the product's elements of
    // that channel (the weight's logical dimension 0 gives its position and
    // count), walking the product in row-major order. 2 unless both are
    // FLOAT32; 5 when the channel dimension cannot be placed in the product,
    // B does not hold one value per output channel, or either holds no
    // readable data.
    int add_per_channel_bias(zun_nn_node& conv, zun_nn_tensor& bias, const zun_nn_tensor& product);
};

#endif
