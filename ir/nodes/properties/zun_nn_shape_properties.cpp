/*
 * Streams the two bounds of the dimension range, end before start, and copies the record.
 */
#include "ir/nodes/properties/zun_nn_shape_properties.h"

#include <new>

#include "ir/zun_nn_serializer_util.h"

using util = zun_nn_serializer_util;

zun_nn_shape_properties::~zun_nn_shape_properties() = default;

int zun_nn_shape_properties::serialize(std::ostream& stream) {
    int status = util::serialize(stream, mEnd);
    status |= util::serialize(stream, mStart);
    return status;
}

int zun_nn_shape_properties::deserialize(std::istream& stream, unsigned /*version*/) {
    // A range of start 1 and end 3 is stored as 3, then 1; reading start first would turn it into
    // [3, 1) without an error.
    int status = util::deserialize(stream, mEnd);
    status |= util::deserialize(stream, mStart);
    return status;
}

zun_nn_shape_properties* zun_nn_shape_properties::clone() const {
    return new (std::nothrow) zun_nn_shape_properties(*this);
}
