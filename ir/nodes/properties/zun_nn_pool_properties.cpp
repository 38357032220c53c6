/*
 * Writes and reads a pooling record: the inherited window part first, then the activation and the
 * two flags. Both directions must keep the same order.
 */
#include "ir/nodes/properties/zun_nn_pool_properties.h"

#include <cstdint>
#include <new>

#include "ir/zun_nn_serializer_util.h"
#include "ir/zun_nn_status.h"

using util = zun_nn_serializer_util;

zun_nn_pool_properties::~zun_nn_pool_properties() = default;

int zun_nn_pool_properties::serialize(std::ostream& stream) {
    int status = serialize_window(stream, list_order::KERNEL_FIRST);
    status |= util::serialize(stream, static_cast<uint32_t>(mFusedActivation));
    status |= util::serialize(stream, mIncludePadding);
    status |= util::serialize(stream, mCeilMode);
    return status;
}

int zun_nn_pool_properties::deserialize(std::istream& stream, unsigned /*version*/) {
    // The list order has to be the one serialize passes, since both go through the same window
    // layout.
    int status = deserialize_window(stream, list_order::KERNEL_FIRST);
    // Goes through a uint32, the width in the file; the cast back keeps numbers the enumeration
    // does not list.
    uint32_t activation = static_cast<uint32_t>(mFusedActivation);
    status |= util::deserialize(stream, activation);
    mFusedActivation = static_cast<zun_nn_fused_activation>(activation);
    status |= util::deserialize(stream, mIncludePadding);
    status |= util::deserialize(stream, mCeilMode);
    return status;
}

zun_nn_pool_properties* zun_nn_pool_properties::clone() const {
    return new (std::nothrow) zun_nn_pool_properties(*this);
}
