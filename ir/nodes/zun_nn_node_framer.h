#ifndef ZUN_NN_NODE_FRAMER_H
#define ZUN_NN_NODE_FRAMER_H

#include "ir/zun_nn_node_base.h"
#include "ir/zun_nn_port_base.h"

// FRAMER: cuts a stream dimension into frames of a fixed width. The framed
// input dimension (record dim_index) is a singleton and becomes the frame
// width; with transpose set, the frame is laid out in the last dimension and
// the framed position takes the stream length instead.
//
//   [1, 1, 16000], dim_index 1, width 400:  [1, 400, 16000]
//   same with transpose:                     [1, 16000, 400]
//
// One input and one output with their default names; no operator ports.
// Record: zun_nn_framer_properties. Only the shape is inferred; folding is
// the base's (2).
class zun_nn_node_framer : public zun_nn_node_base {
public:
    zun_nn_node_framer();
    ~zun_nn_node_framer() override;

    // Registers the ports and attaches a default framer record; 0.
    int init() override;

    // 5: a missing tensor or record; an input of rank 1 or less; a dim_index
    // outside 0 .. rank-2 or at a dimension other than 1; with transpose, a
    // framed dimension that is not the second-to-last (the output then holds
    // a copy of the input shape, not valid); a negative width. 7 while the
    // input shape is unknown. A known output is left as it is.
    int infer_shape(bool& changed) override;

private:
    zun_nn_port_base mInput;
    zun_nn_port_base mOutput;
};

#endif
