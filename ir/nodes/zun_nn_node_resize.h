#ifndef ZUN_NN_NODE_RESIZE_H
#define ZUN_NN_NODE_RESIZE_H

#include "ir/zun_nn_node_base.h"
#include "ir/zun_nn_port_base.h"

// RESIZE_BILINEAR and RESIZE_NEAREST_NEIGHBOR. The system lowers one kind of
// resize only: a 4-D, integer-factor upsampling of height and width in
// bilinear mode, half-pixel coordinates, stretch policy, no antialiasing.
// is_supported() says whether this node is that kind (the resize-to-deconv
// transform asks it too); shape inference refuses every other resize.
//
// Ports (name, id, operator port): input 0 "input" (0, 0), input 1 "roi"
// (1, 1, optional), input 2 "scales" (2, 2, optional; float32 factors, one
// per input dimension in tensor order), input 3 "sizes" (3, 3, optional;
// four 64-bit sizes in tensor order, or two 32-bit sizes giving H and W of an
// N, H, W, C input), output 0 "output" (0, 4). Record:
// zun_nn_resize_properties. Never folded (the base forward: 2).
class zun_nn_node_resize : public zun_nn_node_base {
public:
    explicit zun_nn_node_resize(zun_nn_op_type op);
    ~zun_nn_node_resize() override;

    // Names and registers the five ports, sets the operator ports and
    // attaches a default zun_nn_resize_properties; 0.
    int init() override;

    // The support test. Logs the reason of a refusal (one message) and
    // answers false; logical dimensions N, C, H, W of the input are found
    // through operator port 0's annotation. Scales or sizes whose data block
    // does not hold the values they announce are refused as well.
    bool is_supported() const;
    // The same test, answered with the rule a refused resize breaks, for the
    // refusal line of a caller that refuses the network on it (the message
    // is logged as by is_supported); null when supported.
    const char* refusal_rule() const;

    // 5: missing input or output tensor, an output extent that would be
    // negative or overflow 32 bits. 7: the input shape, or the values of
    // scales or sizes, not known yet. 2: the support test refuses (a record
    // of another class included: the test runs first). Otherwise the output takes the input's rank (entries
    // beyond it cut, missing ones 0) and the extents from scales or sizes;
    // with neither, its own entries stay. A known output is left as it is.
    int infer_shape(bool& changed) override;

private:
    bool scales_supported(const zun_nn_tensor& in, const zun_nn_tensor& scales) const;
    bool sizes_supported(const zun_nn_tensor& in, const zun_nn_tensor& sizes) const;
    // Tensor dimension of logical dimension L of the input, or -1 (logged)
    // when the annotation gives none inside the input's rank.
    int input_dim_index(int logical_dim, int rank) const;

    zun_nn_port_base mInput;
    zun_nn_port_base mRoi;
    zun_nn_port_base mScales;
    zun_nn_port_base mSizes;
    zun_nn_port_base mOutput;
};

#endif
