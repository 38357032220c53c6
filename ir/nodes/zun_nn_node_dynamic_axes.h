#ifndef ZUN_NN_NODE_DYNAMIC_AXES_H
#define ZUN_NN_NODE_DYNAMIC_AXES_H

#include "ir/zun_nn_node_base.h"
#include "ir/zun_nn_port_base.h"

class zun_nn_tensor;

// The common part of the nodes whose axes arrive as a constant
// one-dimensional INT64 tensor on input 1 instead of in a record
// (SQUEEZE_DYNAMIC, UNSQUEEZE_DYNAMIC). Input 0 data, input 1 axes, output 0;
// default names and ids, none optional, no operator ports, no record.
// Folding copies the data: the output's shape decides, the axes are not
// read again.
class zun_nn_node_dynamic_axes : public zun_nn_node_base {
public:
    ~zun_nn_node_dynamic_axes() override;

    // Registers the data and axes inputs and the output; 0.
    int init() override;

    // 5 for a missing data or output tensor; otherwise the node kind's rule
    // (apply_axes) with the axes tensor, null when input 1 has none.
    int infer_shape(bool& changed) override;

    // zun_nn_node_squeeze::forward_copy.
    int forward(bool& done) override;

protected:
    explicit zun_nn_node_dynamic_axes(zun_nn_op_type op);

    // The shape rule of the node kind (`changed` is false on entry).
    virtual int apply_axes(const zun_nn_tensor& input, const zun_nn_tensor* axes, zun_nn_tensor& output,
                           bool& changed) = 0;

private:
    zun_nn_port_base mInput;
    zun_nn_port_base mAxes;
    zun_nn_port_base mOutput;
};

#endif
