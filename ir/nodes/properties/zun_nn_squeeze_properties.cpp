/*
 * Streams a single axis list, whose status is returned as it is, and copies the record.
 */
#include "ir/nodes/properties/zun_nn_squeeze_properties.h"

#include <new>

#include "ir/zun_nn_serializer_util.h"

zun_nn_squeeze_properties::~zun_nn_squeeze_properties() = default;

int zun_nn_squeeze_properties::serialize(std::ostream& stream) {
    return zun_nn_serializer_util::serialize(stream, mMultiAxis);
}

int zun_nn_squeeze_properties::deserialize(std::istream& stream, unsigned /*version*/) {
    return zun_nn_serializer_util::deserialize(stream, mMultiAxis);
}

// Gives null when the record itself cannot be allocated; otherwise the caller gets a separate copy
// to delete.
zun_nn_squeeze_properties* zun_nn_squeeze_properties::clone() const {
    return new (std::nothrow) zun_nn_squeeze_properties(*this);
}
