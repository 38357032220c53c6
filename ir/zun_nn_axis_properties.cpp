/*
 * Reads and writes the axis through the serializer helpers and passes their status back.
 */
#include "ir/zun_nn_axis_properties.h"

#include <new>

#include "ir/zun_nn_serializer_util.h"

zun_nn_axis_properties::~zun_nn_axis_properties() = default;

int zun_nn_axis_properties::serialize(std::ostream& stream) {
    return zun_nn_serializer_util::serialize(stream, mAxis);
}

int zun_nn_axis_properties::deserialize(std::istream& stream, unsigned /*version*/) {
    return zun_nn_serializer_util::deserialize(stream, mAxis);
}

zun_nn_axis_properties* zun_nn_axis_properties::clone() const {
    // Null when memory runs out; otherwise the caller owns the copy.
    return new (std::nothrow) zun_nn_axis_properties(*this);
}
