#ifndef ZUN_NN_NODE_SUPER_ELEM_H
#define ZUN_NN_NODE_SUPER_ELEM_H

#include "ir/nodes/zun_nn_node_elementwise_op.h"
#include "ir/zun_nn_port_base.h"

// The fused two-input element-wise operation (FUSED_ELEM_ADD .. _DIV): an
// element-wise node of two element inputs with its post-processing and the
// 32-bit accumulator buffer.
//
// Inputs: 0 and 1 the element inputs as the element-wise node makes them
// ("Input", id -1, not optional), 2 "bias" (id 3, optional), 3 "postproc"
// (4, optional), 4 "output32" (5, optional): the ids continue after the
// element inputs counted from 1. Output 0 as the element-wise node makes it
// ("Output", id -1). Operator ports: 0 .. 3 inputs 0 .. 3, 4 output, 5 input
// 4. Record: zun_nn_super_elem_properties. The shape rule is the
// element-wise node's; nothing is folded.
class zun_nn_node_super_elem : public zun_nn_node_elementwise_op {
public:
    explicit zun_nn_node_super_elem(zun_nn_op_type op);
    ~zun_nn_node_super_elem() override;

    // Folds nothing: done = false, 0 (a fused node with constant inputs does
    // not stop constant folding of the rest of the graph).
    int forward(bool& done) override;
    // Registers the five inputs and the output, sets the six operator ports
    // and attaches a default zun_nn_super_elem_properties; 0.
    int init() override;

protected:
    static constexpr int kElementInputs = 2;

    zun_nn_port_base mBias;
    zun_nn_port_base mPostproc;
    zun_nn_port_base mOutput32;
};

#endif
