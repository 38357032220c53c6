#ifndef ZUN_NN_GRAPH_TRANSFORM_IXO_X_DILATION_H
#define ZUN_NN_GRAPH_TRANSFORM_IXO_X_DILATION_H

#include "transforms/generic/zun_nn_graph_transform_base.h"

class zun_nn_tensor;

// The convolution engine cannot dilate along x when the input is narrow (its
// narrow-input mode), so such convolutions get their weights dilated offline:
// the kernel axis (logical dimension 2 of the weight, wherever the
// annotation puts it) is widened to d(k - 1) + 1
// taps, the k taps land every d positions and the gaps hold the weights'
// quantized 0.0; the x dilation becomes 1. The result is the same.
//
//   conv(dilation [2, 1]), weight [O, I, 3, W]: taps w0 w1 w2
//   conv(dilation [1, 1]), weight [O, I, 5, W]: taps w0 z w1 z w2
//
// A weight constant that also feeds another port is first given to the
// convolution as a private copy, so the other consumers keep the weights
// they read.
//
// Compile options read by transform: 24 IXO_TARGET_MODEL_TYPE and 7
// IXO_CONFIG_VORN_VERSION; the hardware rule always takes the version-4
// limits. Holds no state.
class zun_nn_graph_transform_ixo_x_dilation : public zun_nn_graph_transform_base {
public:
    // Name "x_dilation", info "do offline dilation when offload constraint".
    explicit zun_nn_graph_transform_ixo_x_dilation(zun_nn_factory& factory);

    // 5 without compiler (before anything is read); 0 and nothing done when
    // option 24 is 0 or option 7 is below 2. Then the CONV2D nodes, then the
    // FUSED_CONVOLUTION nodes: a failed listing gives the OR of both
    // listings' statuses, a null entry 5. Each node that need_x_dilation
    // picks has its weight made private, then x_dilation; 0 sets changed,
    // anything else ends the pass (nodes handled before keep their new
    // weights; the failing node keeps its weight and dilation).
    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // Input 0 of rank 3 or more, a convolution record with an x dilation
    // (first entry) of at least 2 and a group of at most 1, and
    // x_dilation_required for input 0's element width and channel count
    // (logical dimension 1 of op port 0, through the annotation).
    bool need_x_dilation(const zun_nn_node& node) const;
    // Narrow inputs only: bits x channels below the version-4 channel slice
    // (in bits), and channels among the counts of the narrow-input mode.
    // false without version-4 limits or list.
    bool x_dilation_required(int bits, int channels) const;

    // Widens the weight on input 1 for dilation `dilation`:
    //  - 5 without weight, 1 when its copy cannot be made;
    //  - 0 and nothing changed for a kernel extent k (logical dimension 2 of
    //    op port 1) of 1, whatever the weight's rank;
    //  - 5 before any change for k below 1, a dilation below 1, a weight
    //    without data or of a rank other than 4, or a new extent or byte size
    //    beyond 32 bits; 2 for an element type other than INT8, INT4 (one
    //    value per byte), INT16 and INT32;
    //  - else the widened weight (extent d(k - 1) + 1 on the kernel axis the
    //    annotation gives) is built on a copy by the expansion of its type;
    //    only when that succeeds do the node's weight dimension and bytes
    //    change. Any failure leaves the weight as it was.
    int handle_weight(zun_nn_node& node, int dilation);
    // handle_weight with the node's x dilation, then, when it succeeded,
    // that dilation := 1; its status. 5 without convolution record or
    // dilation (nothing changed). The weight is rewritten as it is held:
    // transform makes it private first.
    int x_dilation(zun_nn_node& node);

    // Writes `source`'s taps into `destination` (both rank 4, equal but for
    // the kernel axis `axis`, a raw dimension; the step d = (Da - 1) /
    // (k - 1)): position l of that axis gets tap l / d where l is a multiple
    // of d and the fill value elsewhere. Fill: 0 for an unquantized source;
    // per channel (the record's axis, dimension 0 when it names none) for a
    // per-channel record, which must give one value per channel (else 5,
    // nothing written); else the per-tensor value. A
    // clamped fill logs the warning "pad value saturation!" and counts as 0;
    // another quantize failure is returned after writing. 5 before writing
    // for shapes that do not match, a missing data block or k below 1; a
    // failed accessor binding's status. Instances: int8_t, int16_t, int32_t.
    template <typename T>
    int expand_weight(const zun_nn_tensor& source, zun_nn_tensor& destination, int axis = 2) const;
};

#endif
