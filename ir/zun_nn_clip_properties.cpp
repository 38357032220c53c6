/*
 * Stores a clip range as a two-element float list and reads it back through a temporary vector, so
 * a failed or short read never reaches the members.
 */
#include "ir/zun_nn_clip_properties.h"

#include <new>
#include <vector>

#include "ir/zun_nn_serializer_util.h"
#include "ir/zun_nn_status.h"

zun_nn_clip_properties::~zun_nn_clip_properties() = default;

int zun_nn_clip_properties::serialize(std::ostream& stream) {
    const std::vector<float> range{mClipRange.min, mClipRange.max};
    return zun_nn_serializer_util::serialize(stream, range);
}

int zun_nn_clip_properties::deserialize(std::istream& stream, unsigned /*version*/) {
    std::vector<float> range;
    ZUN_RETURN_IF_ERROR(zun_nn_serializer_util::deserialize(stream, range));
    if (range.size() < 2) {
        return ZUN_NN_ERR_INVALID;
    }
    mClipRange.min = range[0];
    mClipRange.max = range[1];
    return ZUN_NN_SUCCESS;
}

// Gives null rather than throwing when the allocation fails, so check the result.
zun_nn_clip_properties* zun_nn_clip_properties::clone() const {
    return new (std::nothrow) zun_nn_clip_properties(*this);
}
