#ifndef ZUN_NN_NODE_NORMALISATION_H
#define ZUN_NN_NODE_NORMALISATION_H

#include <vector>

#include "ir/zun_nn_node_base.h"
#include "ir/zun_nn_port_base.h"

class zun_nn_tensor;

// The common part of the normalisation nodes (BATCHNORM, LAYERNORM): n
// inputs, all named "Input" with id -1 (data first), and one output. The
// output takes the data's shape; the node is never folded itself (the graph
// transforms fold it into its neighbours or lower it as a fused operation).
class zun_nn_node_normalisation : public zun_nn_node_base {
public:
    ~zun_nn_node_normalisation() override;

    // 5 without input 0 or output tensor. Then, on every call, the node
    // kind's step (prepare_shape; a non-zero status is returned), and the
    // base shape rule on input 0 and the output: 0 when the output is
    // already known, 7 while input 0's shape is not valid, else the output
    // takes it.
    int infer_shape(bool& changed) override;

    // Never folds: done = false, 2.
    int forward(bool& done) override;

protected:
    zun_nn_node_normalisation(zun_nn_op_type op, int inputs);

    // Registers the inputs in order, those from `first_optional` on
    // optional, then the output.
    void register_ports(int first_optional);

    // The node kind's step in front of the shape rule, given input 0.
    virtual int prepare_shape(const zun_nn_tensor& input) = 0;

    std::vector<zun_nn_port_base> mInputs;
    zun_nn_port_base mOutput;
};

#endif
