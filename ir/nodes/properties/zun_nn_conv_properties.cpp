/*
 * Saves and reloads a convolution's attributes: first the window lists, through the shared window
 * base, then three 32-bit fields. Both directions keep one field order, because position alone
 * tells the fields apart.
 */
#include "ir/nodes/properties/zun_nn_conv_properties.h"

#include <new>

#include "ir/zun_nn_serializer_util.h"
#include "ir/zun_nn_status.h"

using util = zun_nn_serializer_util;

zun_nn_conv_properties::~zun_nn_conv_properties() = default;

int zun_nn_conv_properties::serialize(std::ostream& stream) {
    // Must name the same list order as deserialize(), or lists would load into the wrong members.
    int status = serialize_window(stream, list_order::DILATION_FIRST);
    status |= util::serialize(stream, static_cast<uint32_t>(mFusedActivation));
    status |= util::serialize(stream, static_cast<int32_t>(mGroup));
    status |= util::serialize(stream, static_cast<int32_t>(mChannelMultiplier));
    return status;
}

int zun_nn_conv_properties::deserialize(std::istream& stream, unsigned /*version*/) {
    int status = deserialize_window(stream, list_order::DILATION_FIRST);
    // The local fixes the stored width at 32 bits, whatever the enum's own size, and starts from
    // the current value.
    uint32_t activation = static_cast<uint32_t>(mFusedActivation);
    status |= util::deserialize(stream, activation);
    mFusedActivation = static_cast<zun_nn_fused_activation>(activation);
    int32_t group = mGroup;
    status |= util::deserialize(stream, group);
    mGroup = group;
    int32_t multiplier = mChannelMultiplier;
    status |= util::deserialize(stream, multiplier);
    mChannelMultiplier = multiplier;
    return status;
}

zun_nn_conv_properties* zun_nn_conv_properties::clone() const {
    return new (std::nothrow) zun_nn_conv_properties(*this);
}
