/*
 * Streams the output sizes of a split, replaces them on request, and copies the record together
 * with its inherited axis.
 */
#include "ir/nodes/properties/zun_nn_split_properties.h"

#include <new>

#include "ir/zun_nn_serializer_util.h"
#include "ir/zun_nn_status.h"

zun_nn_split_properties::~zun_nn_split_properties() = default;

int zun_nn_split_properties::serialize(std::ostream& stream) {
    return zun_nn_serializer_util::serialize(stream, mSplitVectors.split_sizes);
}

// Leaves the axis of this object as it was before the call.
int zun_nn_split_properties::deserialize(std::istream& stream, unsigned /*version*/) {
    return zun_nn_serializer_util::deserialize(stream, mSplitVectors.split_sizes);
}

zun_nn_split_properties* zun_nn_split_properties::clone() const {
    return new (std::nothrow) zun_nn_split_properties(*this);
}

int zun_nn_split_properties::set_split_vectors(zun_nn_split_vectors& vectors) {
    // Copies the list, so the caller's `vectors` stays unchanged and independent.
    mSplitVectors = vectors;
    return ZUN_NN_SUCCESS;
}
