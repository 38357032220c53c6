#ifndef ZUN_NN_NODE_SUPER_CONV_H
#define ZUN_NN_NODE_SUPER_CONV_H

#include "ir/nodes/zun_nn_node_conv2d.h"
#include "ir/zun_nn_port_base.h"

// The fused convolution (FUSED_CONVOLUTION): a convolution with its
// post-processing (bias, batch norm, activation, requantization shift, a
// following 2-D pooling) and the buffers a software run of it writes.
//
// Inputs (all input ports, buffers included; transforms connect constants or
// variables to them):
//   0 "input" (id 0), 1 "weight" (1), 2 "bias" (2, optional),
//   3 "postproc" (3, optional), 4 "output32" (4, optional),
//   5 "im2col buffer" (5, optional), 6 "update buffer" (6, optional)
// Output 0 "output" (id 0). Operator ports: 0 input, 1 weight, 2 bias,
// 3 output, 4 postproc, 5 output32, 6 im2col buffer, 7 update buffer.
// Record: zun_nn_super_conv_properties.
//
// The shape is the convolution's, divided once by a fused pooling's factors.
// Folding never completes: forward runs the convolution's and reports 2.
// get_depthwise is the convolution's.
class zun_nn_node_super_conv : public zun_nn_node_conv2d {
public:
    explicit zun_nn_node_super_conv(zun_nn_op_type op);
    ~zun_nn_node_super_conv() override;

    // The convolution's shape rule; when it first makes the output valid and
    // the post-processing fuses a MAXPOOL or AVGPOOL of factors (ph, pw),
    // the output's logical H and W are divided by them (integer division).
    // 5: missing output tensor, a record without post-processing, pooling
    // factors that are not two values above 0, or dimensions the output's
    // annotation cannot place (the output is then not valid); otherwise the
    // convolution's status.
    int infer_shape(bool& changed) override;
    // Runs the convolution's forward for its side effects (an empty dilation
    // becomes [1, 1]) and returns 2 whatever it gave.
    int forward(bool& done) override;
    // Registers the seven inputs and the output, sets the eight operator
    // ports and attaches a default zun_nn_super_conv_properties; 0.
    int init() override;

protected:
    // init() without the record: base init, port names, ids and optional
    // flags, port lists and operator ports.
    int register_ports();

    zun_nn_port_base mPostproc;
    zun_nn_port_base mOutput32;
    zun_nn_port_base mIm2col;
    zun_nn_port_base mUpdate;
};

#endif
