/*
 * Streams the four lists that describe a slice, one after the other, and copies the record. Each
 * list carries its own count, so lengths are not compared here.
 */
#include "ir/nodes/properties/zun_nn_slice_properties.h"

#include <new>

#include "ir/zun_nn_serializer_util.h"

using util = zun_nn_serializer_util;

zun_nn_slice_properties::~zun_nn_slice_properties() = default;

// Two sliced axes give four lists of 4 + 8 bytes, 48 in all.
int zun_nn_slice_properties::serialize(std::ostream& stream) {
    int status = util::serialize(stream, mSliceVectors.begins);
    status |= util::serialize(stream, mSliceVectors.ends);
    status |= util::serialize(stream, mSliceVectors.axes);
    status |= util::serialize(stream, mSliceVectors.strides);
    return status;
}

// Every list is read even after an earlier one failed; callers have to check the combined status
// before using the entries.
int zun_nn_slice_properties::deserialize(std::istream& stream, unsigned /*version*/) {
    int status = util::deserialize(stream, mSliceVectors.begins);
    status |= util::deserialize(stream, mSliceVectors.ends);
    status |= util::deserialize(stream, mSliceVectors.axes);
    status |= util::deserialize(stream, mSliceVectors.strides);
    return status;
}

zun_nn_slice_properties* zun_nn_slice_properties::clone() const {
    return new (std::nothrow) zun_nn_slice_properties(*this);
}
