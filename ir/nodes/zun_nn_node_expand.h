#ifndef ZUN_NN_NODE_EXPAND_H
#define ZUN_NN_NODE_EXPAND_H

#include "ir/zun_nn_node_base.h"
#include "ir/zun_nn_port_base.h"

// EXPAND: broadcasts its data to the shape held by its second input
// (64-bit integers, low 32 bits kept). Ports keep their default names and
// ids: input 0 data, input 1 shape, output 0; no operator ports; no record.
class zun_nn_node_expand : public zun_nn_node_base {
public:
    zun_nn_node_expand();
    ~zun_nn_node_expand() override;

    // Registers the ports; 0.
    int init() override;

    // Data shape and requested shape S are aligned at their ends (missing
    // leading sizes count as 1); each output size is the other one where
    // one is 1 (so 1 against 0 gives 0), else the two, which must be equal.
    //  - 5: not exactly two inputs, a missing tensor, sizes that cannot be
    //    broadcast, a negative requested size, a shape block shorter than
    //    its 64-bit elements, or an output beyond 32-bit counts;
    //  - 7: data or shape not known yet, or the shape without data.
    int infer_shape(bool& changed) override;

    // Broadcasts the data onto the output's shape through the broadcast
    // kernel; constant only when the kernel succeeds. 5 for a missing
    // tensor; kernel statuses unchanged.
    int forward(bool& done) override;

private:
    zun_nn_port_base mData;
    zun_nn_port_base mShape;
    zun_nn_port_base mOutput;
};

#endif
