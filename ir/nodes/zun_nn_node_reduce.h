#ifndef ZUN_NN_NODE_REDUCE_H
#define ZUN_NN_NODE_REDUCE_H

#include "ir/zun_nn_node_base.h"
#include "ir/zun_nn_port_base.h"

// REDUCE: one node class for every kind of reduction; the kind is a field of
// its zun_nn_reduce_properties record. Shape inference normalises the record's
// axis list in place (an empty list becomes every axis unless the no-op flag
// is set); folding evaluates the summation only.
//
//   input 2x3x4, axes [-1]: record [2]; keepdims 2x3x1, otherwise 2x3
//
// One input and one output with their default names; no operator ports.
class zun_nn_node_reduce : public zun_nn_node_base {
public:
    zun_nn_node_reduce();
    ~zun_nn_node_reduce() override;

    // Registers the ports and attaches a default reduce record; 0.
    int init() override;

    // First, on every call, the axis list is normalised against the input's
    // current rank (5 with the axis normaliser's message for an axis outside
    // -rank .. rank-1; axes before it stay rewritten; 5 when the normalised
    // list names an axis twice) or, empty with the no-op flag clear, filled
    // with 0 .. rank-1. Then: a known output is left
    // as it is; 7 while the input shape is unknown; the no-op flag copies the
    // input shape; otherwise each listed dimension becomes 1 (keepdims) or
    // goes. 5 also for a missing tensor or record.
    int infer_shape(bool& changed) override;

    // Folds the summation (kind 3) through the reference reduce-sum: the
    // output gets the kernel's type, encoding and data, and its inferred shape
    // back. 5: a missing tensor or record, a kind above 7. 2: another kind,
    // or a type the kernel does not sum. 4: an inferred shape that does not
    // describe the summed elements (nothing is folded). Kernel and squeeze
    // statuses pass through; the output is then not constant.
    int forward(bool& done) override;

private:
    zun_nn_port_base mInput;
    zun_nn_port_base mOutput;
};

#endif
