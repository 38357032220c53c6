#ifndef ZUN_NN_NODE_PAD_DYNAMIC_H
#define ZUN_NN_NODE_PAD_DYNAMIC_H

#include "ir/zun_nn_node_base.h"
#include "ir/zun_nn_padding.h"
#include "ir/zun_nn_port_base.h"

// PAD_DYNAMIC: a pad whose amounts, and optionally the dimensions they apply
// to, arrive as input tensors of 64-bit integers (pads: every "before"
// amount, then every "after" amount, one pair per listed axis or per
// dimension). Ports keep their default names and ids: input 0 data, input 1
// pads, input 2 fill value, input 3 axes (inputs 1 to 3 optional), output 0.
// Operator ports: inputs 0 to 3, then output 0. The fill value is never read
// here: folding pads with the quantized zero, and the dynamic-pad transform
// takes the value for the PAD node it builds. Record: zun_nn_pad_properties.
class zun_nn_node_pad_dynamic : public zun_nn_node_base {
public:
    zun_nn_node_pad_dynamic();
    ~zun_nn_node_pad_dynamic() override;

    // Registers the ports and operator ports, attaches a default record; 0.
    int init() override;

    // On every call first: negative axes (by their low 32 bits) are made
    // non-negative in the axes tensor itself by adding the input's rank (on a
    // copy of its own when other consumers read it too); S is the status of
    // binding a 64-bit accessor to the axes (0 without axes). Then:
    //  - output already known: S;
    //  - with axes: output = input shape, extent a_j grown by P[j] + P[m+j];
    //    5 when the axes cannot be read, P holds fewer than 2m values, an
    //    axis lies outside the rank or one is named twice; 0;
    //  - without axes: (number of pads) / 2 must equal the rank, else 5;
    //    extent i grown by P[i] + P[rank+i]; S.
    // 5 also for a missing data or output tensor, missing pads or pads
    // without data (this node does not wait for them), a pads block shorter
    // than its 64-bit elements, or an extent below 0 or beyond 32 bits; 7
    // while the input shape is unknown. On a 5 after the pads were read the
    // output keeps a shape list of the input's rank, not valid.
    int infer_shape(bool& changed) override;

    // Fills the record's padding through populate_zun_padding_properties and
    // pads the input with its quantized zero. 5 for a missing tensor or
    // record, ranks that differ or a pair count other than the rank;
    // statuses of populate and of the kernel unchanged.
    int forward(bool& done) override;

    // Appends to `padding` the (before, after) pairs that the pads and axes
    // inputs describe (one pair per input dimension when axes are given,
    // zero for the dimensions not listed; after any pairs it already holds)
    // and sets its type: NONE without pads values, else CUSTOM. Fill value
    // and mode stay. INT64 or INT32 axes are applied; axes of any other type
    // leave the pads as read. 5 (padding untouched) for missing pads or data
    // input, axes that cannot be read, lie outside the rank or name one axis
    // twice, fewer than 2m
    // pads for m axes, or, without axes, a pads count other than twice the
    // rank; 7 while the pads have no valid shape or data.
    virtual int populate_zun_padding_properties(zun_nn_padding& padding);

private:
    // Makes negative axes non-negative in place; the status of binding a
    // 64-bit accessor to them.
    int normalise_axes(int rank);

    zun_nn_port_base mInput;
    zun_nn_port_base mPads;
    zun_nn_port_base mValue;
    zun_nn_port_base mAxes;
    zun_nn_port_base mOutput;
};

#endif
