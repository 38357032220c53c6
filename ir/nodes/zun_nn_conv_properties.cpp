/*
 * Stores, loads and copies a convolution's attributes. No field names are written, so deserialize
 * must keep exactly the field order of serialize. Statuses are ORed together, and the later fields
 * are still processed after a failure.
 */
#include "ir/nodes/zun_nn_conv_properties.h"

#include <new>

#include "ir/zun_nn_serializer_util.h"
#include "ir/zun_nn_status.h"

using util = zun_nn_serializer_util;

zun_nn_conv_properties::~zun_nn_conv_properties() = default;

int zun_nn_conv_properties::serialize(std::ostream& stream) {
    int status = util::serialize(stream, mStride);
    status |= util::serialize(stream, mDilation);
    status |= util::serialize(stream, mKernel);
    status |= mPadding.serialize(stream);
    // Written through fixed-width types, so the record does not depend on the size of the enum or
    // of int.
    status |= util::serialize(stream, static_cast<uint32_t>(mFusedActivation));
    status |= util::serialize(stream, static_cast<int32_t>(mGroup));
    status |= util::serialize(stream, static_cast<int32_t>(mChannelMultiplier));
    return status;
}

int zun_nn_conv_properties::deserialize(std::istream& stream, unsigned /*version*/) {
    int status = util::deserialize(stream, mStride);
    status |= util::deserialize(stream, mDilation);
    status |= util::deserialize(stream, mKernel);
    status |= mPadding.deserialize(stream);
    // Starts from the current value, so the member is not set from an uninitialised local if the
    // read assigns nothing; group and multiplier below do the same.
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
    // Null when the allocation fails.
    return new (std::nothrow) zun_nn_conv_properties(*this);
}
