#ifndef ZUN_NN_CONV_PROPERTIES_H
#define ZUN_NN_CONV_PROPERTIES_H

#include "ir/nodes/properties/zun_nn_window_properties.h"
#include "ir/zun_nn_enums.h"
#include "ir/zun_nn_properties.h"

// Attributes of a convolution node (CONV2D, DEPTHWISE_CONV2D,
// FULLY_CONNECTED, CONV1D). Empty stride and dilation lists are filled with
// 1s by shape inference; the kernel list is re-derived from the weight each
// time the shape is inferred. The record only stores: the node validates.
//
// Record in graph files (no version gate):
//   window part       stride, dilation, kernel, padding
//                     (zun_nn_window_properties)
//   fused activation  uint32
//   group             int32
//   channel multiplier int32
class zun_nn_conv_properties : public zun_nn_properties, public zun_nn_window_properties {
public:
    zun_nn_conv_properties() = default;
    zun_nn_conv_properties(const zun_nn_conv_properties&) = default;
    zun_nn_conv_properties& operator=(const zun_nn_conv_properties&) = default;
    ~zun_nn_conv_properties() override;

    int serialize(std::ostream& stream) override;
    // Fields are read in the written order; the statuses are ORed. Values are
    // taken as stored: the node checks them where it uses them.
    int deserialize(std::istream& stream, unsigned version) override;
    zun_nn_conv_properties* clone() const override;

    zun_nn_fused_activation& fused_activation() { return mFusedActivation; }
    const zun_nn_fused_activation& fused_activation() const { return mFusedActivation; }
    int& group() { return mGroup; }
    const int& group() const { return mGroup; }
    int& channel_multiplier() { return mChannelMultiplier; }
    const int& channel_multiplier() const { return mChannelMultiplier; }

private:
    zun_nn_fused_activation mFusedActivation = ZUN_NN_ACT_NONE;
    int mGroup = 1;
    int mChannelMultiplier = 1;
};

#endif
