/*
 * Saves, reloads and copies the single fill value of a constant-of-shape node.
 */
#include "ir/nodes/properties/zun_nn_const_of_shape_properties.h"

#include <new>

#include "ir/zun_nn_serializer_util.h"

zun_nn_const_of_shape_properties::~zun_nn_const_of_shape_properties() = default;

int zun_nn_const_of_shape_properties::serialize(std::ostream& stream) {
    return zun_nn_serializer_util::serialize(stream, mValue);
}

// The version plays no part: the float is read straight into the member.
int zun_nn_const_of_shape_properties::deserialize(std::istream& stream, unsigned /*version*/) {
    return zun_nn_serializer_util::deserialize(stream, mValue);
}

// Null when allocation fails; otherwise an independent copy.
zun_nn_const_of_shape_properties* zun_nn_const_of_shape_properties::clone() const {
    return new (std::nothrow) zun_nn_const_of_shape_properties(*this);
}
