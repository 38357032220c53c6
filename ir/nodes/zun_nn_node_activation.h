#ifndef ZUN_NN_NODE_ACTIVATION_H
#define ZUN_NN_NODE_ACTIVATION_H

#include "ir/zun_nn_node_base.h"
#include "ir/zun_nn_port_base.h"

// Every element-wise activation without attributes or with one small one:
// RELU, RELUX, SIGMOID, TANH, SWISH, HSWISH, LEAKYRELU, HARDTANH, GELU, ERF,
// HARDSIGMOID, RELU_N1_TO_1. One input and one output with their default
// names; no operator ports. The node creates no record: for LEAKYRELU and
// HARDTANH the factory attaches the slope or range record before init().
// Shape inference is the base's (output shape = input shape).
class zun_nn_node_activation : public zun_nn_node_base {
public:
    explicit zun_nn_node_activation(zun_nn_op_type op);
    ~zun_nn_node_activation() override;

    // The base init(), then the input and the output port; 0.
    int init() override;

    // Folds a FLOAT32 input through the activation kernel of the op type.
    // 5: missing tensor, or a missing / wrong slope or range record;
    // 2: input not FLOAT32, input and output shapes differ, or an op type
    // without a kernel (GELU, ERF, HARDSIGMOID). A failing kernel leaves the
    // output typed and allocated, but not constant.
    int forward(bool& done) override;

private:
    zun_nn_port_base mInput;
    zun_nn_port_base mOutput;
};

#endif
