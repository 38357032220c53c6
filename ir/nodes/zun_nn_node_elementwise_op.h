#ifndef ZUN_NN_NODE_ELEMENTWISE_OP_H
#define ZUN_NN_NODE_ELEMENTWISE_OP_H

#include <vector>

#include "ir/zun_nn_node_base.h"
#include "ir/zun_nn_port_base.h"

class zun_nn_tensor;

// The two-input arithmetic operators ELEMENTWISE_ADD, _SUB, _MUL and _DIV,
// with numpy broadcasting. Record: zun_nn_elementwise_properties.
//
// Ports: n inputs ("Input", id -1, not optional; only inputs 0 and 1 take
// part) and one output ("Output", id -1); no operator ports. The fused
// element-wise node derives from this class with n = 2 and appends its own
// inputs after these.
//
// Folding converts quantized operands to FLOAT32 in place (the constant
// inputs stay converted afterwards; a constant that another node also reads
// is converted on a copy of this node's own, which replaces it on this
// node's port), computes in float, and requantizes the result to the
// output's former quantization.
class zun_nn_node_elementwise_op : public zun_nn_node_base {
public:
    // A negative input count is taken as 0.
    zun_nn_node_elementwise_op(zun_nn_op_type op, int inputs);
    ~zun_nn_node_elementwise_op() override;

    // Output = the broadcast of inputs 0 and 1 (right-aligned, missing leading
    // dimensions count as 1, a 1 stretches, otherwise the larger extent).
    // 5: a missing tensor or two extents that differ and are both not 1
    // (output left not valid). 7: an input shape not known yet.
    int infer_shape(bool& changed) override;
    // 5 for a missing tensor; 1 when a private copy of a shared operand
    // cannot be made; otherwise setup_output's status, done on 0.
    int forward(bool& done) override;
    // Registers the inputs in order and the output and attaches a default
    // zun_nn_elementwise_properties; 0.
    int init() override;

    // Computes `output` = in0 (op) in1 (in1 broadcast onto in0) and marks it
    // constant. 5: unquantized operands of different data types (logged), an
    // op type that is not one of the four; 1 when a scratch tensor cannot be
    // made; otherwise the status of the allocation, conversion, kernel or
    // requantization (output not constant then).
    int setup_output(zun_nn_tensor& in0, zun_nn_tensor& in1, zun_nn_tensor& output);

protected:
    std::vector<zun_nn_port_base> mInputs;
    zun_nn_port_base mOutput;
};

#endif
