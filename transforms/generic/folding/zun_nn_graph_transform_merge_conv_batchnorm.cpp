/*
 * Folds a batch norm into the weight and bias of a convolution or transposed convolution. With the
 * batch norm behind the operation, the inherited scale_and_shift does the whole job. With it in
 * front, W(s * x + t) splits into (W * s)x + W * t: the weight takes the scale, and
 * add_per_channel_bias sums the constant part W * t into the bias.
 */
#include "transforms/generic/folding/zun_nn_graph_transform_merge_conv_batchnorm.h"

#include <vector>

#include "ir/zun_nn_node.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "ir/zun_nn_tensor_accessor.h"
#include "ir/zun_nn_tensor_idx.h"

namespace {

// The weight's tensor dimension of logical dimension `logical` (0 output, 1
// input channels); the same index when the annotation does not say.
int weight_dim(const zun_nn_node& conv, int logical) {
    const int index = conv.get_dim_index(1, logical);
    return index >= 0 ? index : logical;
}

// A float accessor bound to every element of `tensor`; false when it holds no
// readable FLOAT32 block of its shape.
bool bind(const zun_nn_tensor& tensor, zun_nn_tensor_accessor<float>& access) {
    return access.set_tensor(&tensor) == ZUN_NN_SUCCESS && access.ptr() != nullptr;
}

}  // namespace

zun_nn_graph_transform_merge_conv_batchnorm::zun_nn_graph_transform_merge_conv_batchnorm(zun_nn_factory& factory)
    : zun_nn_graph_transform_merge_batchnorm(factory) {}

int zun_nn_graph_transform_merge_conv_batchnorm::fold(zun_nn_node& op, zun_nn_node& bn, bool bn_first) {
    operands t;
    ZUN_RETURN_IF_ERROR(get_operands(op, bn, bias_input(op), t));
    if (!bn_first) {
        return scale_and_shift(t, weight_dim(op, 0));
    }
    // Copied ahead of the scaling because the shift term needs the unscaled weight: with s = 2 and
    // t = 3, a weight of 5 becomes 10 while the bias gains 5 * 3 = 15, not 30.
    math::tensor_ptr before = math::copy(*t.weight);
    if (!before) {
        return ZUN_NN_ERR_FAILED;
    }
    const int inputs = weight_dim(op, 1);
    int status = math::scale_along(*t.weight, *t.scale, inputs);
    status |= math::scale_along(*before, *t.shift, inputs);
    status |= add_per_channel_bias(op, *t.bias, *before);
    return status;
}

int zun_nn_graph_transform_merge_conv_batchnorm::add_per_channel_bias(zun_nn_node& conv, zun_nn_tensor& bias,
                                                                      const zun_nn_tensor& product) {
    if (bias.get_data_type() != ZUN_NN_FLOAT32 || product.get_data_type() != ZUN_NN_FLOAT32) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    // Unlike weight_dim there is no fallback here: a negative index is refused below.
    const int dim = conv.get_dim_index(1, 0);
    const int channels = conv.get_dim(1, 0);
    // One sum per output channel, each landing on a bias value of its own.
    if (dim < 0 || dim >= product.rank() || channels <= 0 || product.shape()[dim] != channels ||
        bias.num_elements() != static_cast<uint32_t>(channels)) {
        return ZUN_NN_ERR_INVALID;
    }
    zun_nn_tensor_accessor<float> in;
    zun_nn_tensor_accessor<float> out;
    if (!bind(product, in) || !bind(bias, out)) {
        return ZUN_NN_ERR_INVALID;
    }
    // Gathered apart from the bias, so an unreadable product element returns before any bias value
    // has changed.
    std::vector<float> sums(static_cast<size_t>(channels), 0.0f);
    zun_nn_tensor_idx position(product.shape());
    for (uint32_t i = 0; i < product.num_elements(); ++i, ++position) {
        const float* value = in.ptr(position);
        if (value == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        // For a product of shape [2, 3, 1, 1] and dim 0, elements 0 to 2 go to sums[0] and 3 to 5
        // to sums[1].
        sums[position.index()[static_cast<size_t>(dim)]] += *value;
    }
    // Walking the bias by its own shape pairs sum o with its o-th element, whatever its rank.
    zun_nn_tensor_idx target(bias.shape());
    for (size_t o = 0; o < sums.size(); ++o, ++target) {
        float* value = out.ptr(target);
        if (value == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        *value += sums[o];
    }
    return ZUN_NN_SUCCESS;
}
