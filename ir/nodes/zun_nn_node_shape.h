#ifndef ZUN_NN_NODE_SHAPE_H
#define ZUN_NN_NODE_SHAPE_H

#include "ir/zun_nn_node_base.h"
#include "ir/zun_nn_port_base.h"
#include "ir/zun_nn_tensor_shape.h"

class zun_nn_tensor;

// SHAPE: the dimensions [start, end) of its input's shape as a
// one-dimensional INT64 tensor (zun_nn_shape_properties). The result depends
// on the input's shape only, so the node is ready to fold as soon as its input
// tensor exists, constant or not.
//
// Ports: one input and one output with the default names and port id -1,
// neither optional; no operator ports.
class zun_nn_node_shape : public zun_nn_node_base {
public:
    zun_nn_node_shape();
    ~zun_nn_node_shape() override;

    // Registers the two ports and attaches a default zun_nn_shape_properties
    // (start 0, end 0: the whole shape); 0.
    int init() override;

    // Normalises the record against the input's rank and stores it (an end
    // of 0 or below counts from the rank and is held to it, a negative start
    // counts from the rank and is held to 0); the output becomes
    // [end - start]. 5: missing tensor or record, or start not below end
    // ("Shape start must be less than end", logged). 7: input shape not
    // known yet (the record is then left as it is). 0 without work when the
    // output shape is already known.
    int infer_shape(bool& changed) override;

    // The output as INT64 through setup_output(output, input shape). 5 for a
    // missing tensor; setup_output's status otherwise.
    int forward(bool& done) override;

    // Ready whenever every input port holds a tensor, whether constant or
    // not; 5 with "%s : Missing input tensor %d on node %s!" otherwise.
    int ready_for_inference(bool& ready) override;

    // Gives `output` INT64 storage with the default layout, writes dimensions
    // start .. end-1 of `shape` into its elements 0 .. end-start-1 and marks
    // it constant; 0. The allocation's status; 5 without a shape record or
    // for a range outside `shape`; 4 when the output has fewer than end-start
    // elements.
    int setup_output(zun_nn_tensor& output, const zun_nn_tensor_shape& shape);

private:
    zun_nn_port_base mInput;
    zun_nn_port_base mOutput;
};

#endif
