#ifndef ZUN_NN_NODE_SPLIT_H
#define ZUN_NN_NODE_SPLIT_H

#include <vector>

#include "ir/zun_nn_node_base.h"
#include "ir/zun_nn_port_base.h"

// SPLIT: cuts its input along the record's axis (zun_nn_split_properties)
// into consecutive pieces, one per output. Input 0 is named "input" with id 0;
// output i is named "Output<i>" with id i. No operator ports. Never folded
// (forward is the base's, 2): the split-to-slice transform replaces the node
// by SLICE nodes, reading the explicit sizes that shape inference stores.
class zun_nn_node_split : public zun_nn_node_base {
public:
    // `outputs` output ports (none for a negative count).
    explicit zun_nn_node_split(int outputs);
    ~zun_nn_node_split() override;

    // Names and registers the ports, attaches a default record; 0.
    int init() override;

    // Normalises the axis (stored non-negative) and completes the size list
    // in the record: an empty list becomes the even split (size k =
    // (D - sizes before) / (n - k), so the remainder goes to the last
    // outputs), and a single -1 becomes the rest of the axis. Then gives
    // every output whose shape is not known yet the input shape with its
    // size on the axis. 5 for a missing input or output tensor, no outputs,
    // a missing record, an axis outside the rank, a list whose length is not
    // the output count, a negative size other than -1, more than one -1, a
    // rest that is not above 0, or sizes whose sum is not D; 7 while the
    // input shape is unknown.
    int infer_shape(bool& changed) override;

private:
    zun_nn_port_base mInput;
    std::vector<zun_nn_port_base> mOutputs;
};

#endif
