#ifndef ZUN_NN_NODE_BATCHNORM_H
#define ZUN_NN_NODE_BATCHNORM_H

#include "ir/nodes/zun_nn_node_normalisation.h"

// BATCHNORM: per-channel scale and bias (and optionally mean and variance)
// applied to the data. Inputs, all named "Input" with id -1: 0 data, 1 scale,
// 2 bias, 3 mean (optional), 4 variance (optional); one output. Operator
// ports: inputs 0 to 4, then output 0. Record: zun_nn_batchnorm_properties.
// The node only shapes its output (zun_nn_node_normalisation); the graph
// transforms fold it into its neighbours, so it is never folded itself.
class zun_nn_node_batchnorm : public zun_nn_node_normalisation {
public:
    static constexpr int INPUT_COUNT = 5;

    zun_nn_node_batchnorm();
    ~zun_nn_node_batchnorm() override;

    // Registers the ports, marks mean and variance optional, sets the six
    // operator ports and replaces any record by a default one; 0.
    int init() override;

    // The output takes the data's shape; then every parameter (scale, bias,
    // mean, variance) must hold one value per channel of the data or one for
    // all, else the node is refused by name (5): a layer would read past a
    // shorter list or drop the rest of a longer one.
    int infer_shape(bool& changed) override;

protected:
    // The step in front of the shape rule, on every call (also when the
    // output is known): an annotation of operator port 0 that is the
    // identity (or empty) becomes the identity of the input's rank; the
    // result is set on operator ports 0 and 5.
    int prepare_shape(const zun_nn_tensor& input) override;
};

#endif
