/*
 * Checks, copies, saves and loads the delay and stride of a streaming node, with serialize and
 * deserialize handling delay first and stride second, an order that has to stay the same in both.
 */
#include "ir/zun_nn_incremental_properties.h"

#include <new>

#include "ir/zun_nn_serializer_util.h"
#include "ir/zun_nn_status.h"

using util = zun_nn_serializer_util;

zun_nn_incremental_properties::~zun_nn_incremental_properties() = default;

int zun_nn_incremental_properties::serialize(std::ostream& stream) {
    int status = util::serialize(stream, mDelay);
    status |= util::serialize(stream, mStride);
    return status;
}

int zun_nn_incremental_properties::deserialize(std::istream& stream, unsigned /*version*/) {
    // Stride is still read after delay has failed, and both go straight into the members.
    int status = util::deserialize(stream, mDelay);
    status |= util::deserialize(stream, mStride);
    return status;
}

// Null when the allocation fails; otherwise the caller owns the copy.
zun_nn_incremental_properties* zun_nn_incremental_properties::clone() const {
    return new (std::nothrow) zun_nn_incremental_properties(*this);
}

int zun_nn_incremental_properties::set_delay(int delay) {
    if (delay <= 0) {
        return ZUN_NN_ERR_INVALID;
    }
    mDelay = delay;
    return ZUN_NN_SUCCESS;
}

int zun_nn_incremental_properties::set_stride(int stride) {
    if (stride <= 0) {
        return ZUN_NN_ERR_INVALID;
    }
    mStride = stride;
    return ZUN_NN_SUCCESS;
}
