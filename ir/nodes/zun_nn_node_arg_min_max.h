#ifndef ZUN_NN_NODE_ARG_MIN_MAX_H
#define ZUN_NN_NODE_ARG_MIN_MAX_H

#include "ir/zun_nn_node_base.h"
#include "ir/zun_nn_port_base.h"

// ARGMAX / ARGMIN (the op type is the constructor argument): the position of
// the largest / smallest value along one axis. One input and one output with
// their default names; no operator ports. Record:
// zun_nn_arg_min_max_properties.
class zun_nn_node_arg_min_max : public zun_nn_node_base {
public:
    explicit zun_nn_node_arg_min_max(zun_nn_op_type op);
    ~zun_nn_node_arg_min_max() override;

    // Registers the ports and attaches a default record; 0.
    int init() override;

    // Output = input shape with the axis kept as 1 (keepdims) or removed.
    // The axis is checked against the input's current rank before anything
    // else, so an input whose shape is not known yet fails with 5 (and
    // "rectify_axis : invalid axis (%d)!"), not 7; a negative axis is made
    // non-negative in the record. 5 also for a missing tensor or record.
    int infer_shape(bool& changed) override;

    // Folds through the index kernel; the output's data type (INT32 or INT64)
    // is the creator's. 5 with "forward : Missing input/output tensor or
    // argmin/max properties!"; kernel statuses unchanged.
    int forward(bool& done) override;

private:
    zun_nn_port_base mInput;
    zun_nn_port_base mOutput;
};

#endif
