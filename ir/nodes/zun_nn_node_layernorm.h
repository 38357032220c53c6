#ifndef ZUN_NN_NODE_LAYERNORM_H
#define ZUN_NN_NODE_LAYERNORM_H

#include <vector>

#include "ir/zun_nn_node_base.h"
#include "ir/zun_nn_port_base.h"

// LAYERNORM: normalisation along one axis with a scale (gamma) and a shift
// (beta), made by the layer-norm fold and lowered as a fused operation.
// Inputs, all named "Input" with id -1: 0 data, 1 gamma, 2 beta, 3 optional
// 32-bit accumulator buffer; one output. Operator ports: inputs 0, 1, 2,
// output 0, input 3 (so op port 3 is the output and op port 4 the buffer).
// Record: zun_nn_layernorm_properties. Never folded.
class zun_nn_node_layernorm : public zun_nn_node_base {
public:
    static constexpr int INPUT_COUNT = 4;

    zun_nn_node_layernorm();
    ~zun_nn_node_layernorm() override;

    // Registers the ports (input 3 optional) and operator ports, replaces
    // any record by a default one; 0.
    int init() override;

    // A negative axis is first made non-negative against input 0's rank and
    // written back (5 and "rectify_axis : invalid axis (%d)!" below -rank; a
    // non-negative axis is not checked). Then output = input 0's shape.
    // 5 for a missing input 0 or output tensor or record; 7 while input 0's
    // shape is not known.
    int infer_shape(bool& changed) override;

    // Never folds: done = false, 2.
    int forward(bool& done) override;

private:
    std::vector<zun_nn_port_base> mInputs;
    zun_nn_port_base mOutput;
};

#endif
