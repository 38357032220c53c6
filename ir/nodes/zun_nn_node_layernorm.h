#ifndef ZUN_NN_NODE_LAYERNORM_H
#define ZUN_NN_NODE_LAYERNORM_H

#include "ir/nodes/zun_nn_node_normalisation.h"

// LAYERNORM: normalisation along one axis with a scale (gamma) and a shift
// (beta), made by the layer-norm fold and lowered as a fused operation.
// Inputs, all named "Input" with id -1: 0 data, 1 gamma, 2 beta, 3 optional
// 32-bit accumulator buffer; one output. Operator ports: inputs 0, 1, 2,
// output 0, input 3 (so op port 3 is the output and op port 4 the buffer).
// Record: zun_nn_layernorm_properties. Shape inference and the refusal to
// fold: zun_nn_node_normalisation.
class zun_nn_node_layernorm : public zun_nn_node_normalisation {
public:
    static constexpr int INPUT_COUNT = 4;

    zun_nn_node_layernorm();
    ~zun_nn_node_layernorm() override;

    // Registers the ports (input 3 optional) and operator ports, replaces
    // any record by a default one; 0.
    int init() override;

protected:
    // The step in front of the shape rule, on every call: a negative axis is
    // made non-negative against input 0's rank and written back (5 and
    // "rectify_axis : invalid axis (%d)!" below -rank; a non-negative axis is
    // not checked). 5 without a layer-norm record.
    int prepare_shape(const zun_nn_tensor& input) override;
};

#endif
