#ifndef ZUN_NN_NODE_FLATTEN_H
#define ZUN_NN_NODE_FLATTEN_H

#include "ir/zun_nn_node_base.h"
#include "ir/zun_nn_port_base.h"

// FLATTEN: folds its input into [product of the dimensions before the axis,
// product of the rest]. One input and one output with their default names;
// no operator ports. Record: zun_nn_axis_properties. Only the shape is
// inferred; folding is the base's (2).
class zun_nn_node_flatten : public zun_nn_node_base {
public:
    zun_nn_node_flatten();
    ~zun_nn_node_flatten() override;

    // Registers the ports and attaches a default axis record; 0.
    int init() override;

    // The axis is taken against the input's current rank r: a negative one
    // gets r added, one above r logs "invalid flatten axis: %d" and gives 5,
    // as does one below -r; the result is written back. A known output must
    // be 2-D (else 5). 5 also for a missing tensor or record, or products
    // beyond 32 bits; 7 while the input shape is unknown.
    int infer_shape(bool& changed) override;

private:
    zun_nn_port_base mInput;
    zun_nn_port_base mOutput;
};

#endif
