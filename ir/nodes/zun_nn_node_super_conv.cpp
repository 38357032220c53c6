/*
 * Extends the convolution node with four optional buffer inputs and a shape rule that accounts for
 * a fused pooling. Shape inference lets the convolution compute its output first, then divides H
 * and W in place by the pooling factors. The output's valid flag is the state that ties these
 * steps together: it shows whether the division is still due and stays false when the division
 * fails.
 */
#include "ir/nodes/zun_nn_node_super_conv.h"

#include "ir/nodes/properties/zun_nn_super_conv_properties.h"
#include "ir/zun_nn_postprocess_properties.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"

namespace {

constexpr int kOpPortOutput = 3;
enum logical_dim : int { DIM_H = 2, DIM_W = 3 };

}  // namespace

zun_nn_node_super_conv::zun_nn_node_super_conv(zun_nn_op_type op)
    : zun_nn_node_conv2d(op),
      mPostproc(ZUN_NN_PORT_INPUT, this),
      mOutput32(ZUN_NN_PORT_INPUT, this),
      mIm2col(ZUN_NN_PORT_INPUT, this),
      mUpdate(ZUN_NN_PORT_INPUT, this) {}

zun_nn_node_super_conv::~zun_nn_node_super_conv() = default;

int zun_nn_node_super_conv::register_ports() {
    // Starting from the weighted base leaves the record to the caller, so a derived class can
    // reuse these ports with a record of its own.
    ZUN_RETURN_IF_ERROR(zun_nn_node_weighted::init());
    add_ports({{&mPostproc, "postproc", 3, true},
               {&mOutput32, "output32", 4, true},
               {&mIm2col, "im2col buffer", 5, true},
               {&mUpdate, "update buffer", 6, true}},
              true);
    return ZUN_NN_SUCCESS;
}

int zun_nn_node_super_conv::init() {
    ZUN_RETURN_IF_ERROR(register_ports());
    return attach_default_record<zun_nn_super_conv_properties>();
}

int zun_nn_node_super_conv::infer_shape(bool& changed) {
    zun_nn_tensor* output = get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (output == nullptr) {
        changed = false;
        return ZUN_NN_ERR_INVALID;
    }
    // Read before the convolution runs, because afterwards the flag no longer tells who set the
    // shape. Without it each further call would divide again: 112, 56, 28.
    const bool was_valid = output->valid_shape();
    const int status = zun_nn_node_conv2d::infer_shape(changed);
    if (was_valid || status != ZUN_NN_SUCCESS) {
        return status;
    }

    // The convolution has just produced its shape: a fused pooling shrinks it
    // once, here.
    output->valid_shape() = false;
    const auto* post = dynamic_cast<const zun_nn_postprocess_properties*>(properties());
    if (post == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const zun_nn_op_type pooling = post->get_fused_pooling_type();
    if (pooling != MAXPOOL && pooling != AVGPOOL) {
        output->valid_shape() = true;
        return ZUN_NN_SUCCESS;
    }
    const zun_nn_tensor_shape& factors = post->get_fused_pooling_shape();
    // A factor of 0 or below has no output extent.
    if (factors.size() != 2 || factors[0] <= 0 || factors[1] <= 0) {
        return ZUN_NN_ERR_INVALID;
    }
    const int h = get_dim(kOpPortOutput, DIM_H);
    const int w = get_dim(kOpPortOutput, DIM_W);
    changed = true;
    if (h < 0 || w < 0) {
        return ZUN_NN_ERR_INVALID;
    }
    // Integer division drops the remainder, so H 7 with factor 2 becomes 3. Both results are
    // combined, so a failure of either leaves the output not valid.
    int result = set_dim(kOpPortOutput, DIM_H, h / factors[0]);
    result |= set_dim(kOpPortOutput, DIM_W, w / factors[1]);
    if (result != ZUN_NN_SUCCESS) {
        return ZUN_NN_ERR_INVALID;
    }
    output->valid_shape() = true;
    return ZUN_NN_SUCCESS;
}

int zun_nn_node_super_conv::forward(bool& done) {
    done = false;
    // The convolution's fold runs for what it normalises; its result never
    // stands for the fused operation.
    (void)zun_nn_node_conv2d::forward(done);
    return ZUN_NN_ERR_UNSUPPORTED;
}
