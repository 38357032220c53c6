#ifndef ZUN_NN_NODE_CONSTANT_OF_SHAPE_H
#define ZUN_NN_NODE_CONSTANT_OF_SHAPE_H

#include "ir/zun_nn_node_base.h"
#include "ir/zun_nn_port_base.h"
#include "ir/zun_nn_tensor.h"

// CONSTANT_OF_SHAPE: a FLOAT32 tensor filled with the record's value, whose
// shape is the content of the constant input (64-bit integers). One input
// and one output with their default names; no operator ports. Record:
// zun_nn_const_of_shape_properties.
class zun_nn_node_constant_of_shape : public zun_nn_node_base {
public:
    zun_nn_node_constant_of_shape();
    ~zun_nn_node_constant_of_shape() override;

    // Registers the ports and attaches a default record; 0.
    int init() override;

    // Appends the input's values (read as 64-bit integers, low 32 bits kept)
    // to the output's shape. The input is relabelled INT64 first (on a copy
    // of its own when other consumers read it too).
    //  - 5: missing tensor; a block that does not hold 64-bit elements; a
    //    negative extent or an element count beyond 32 bits (the output is
    //    then untouched);
    //  - 7: input shape not known or input not constant yet;
    //  - binding statuses of the 64-bit accessor.
    int infer_shape(bool& changed) override;

    // Ready as soon as every input port has a tensor: the output depends
    // only on its shape and the record. 5 with "ready_for_inference : Missing
    // input tensor %d on node %s!" otherwise.
    int ready_for_inference(bool& ready) override;

    // Fills the output through setup_output; 5 for a missing tensor or record.
    int forward(bool& done) override;

    // Gives `output` the type FLOAT32, fresh storage and the default layout,
    // writes `value` into every element and marks it constant. 5 for a null
    // output or a shape with a negative extent or too many elements;
    // allocation statuses unchanged.
    int setup_output(zun_nn_tensor* output, float value);

private:
    zun_nn_port_base mInput;
    zun_nn_port_base mOutput;
};

#endif
