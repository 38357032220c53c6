/*
 * Stores and loads the permutation as a single counted list and passes the serializer's status
 * through; the order is not interpreted here.
 */
#include "ir/nodes/properties/zun_nn_transpose_properties.h"

#include <new>

#include "ir/zun_nn_serializer_util.h"

zun_nn_transpose_properties::~zun_nn_transpose_properties() = default;

int zun_nn_transpose_properties::serialize(std::ostream& stream) {
    return zun_nn_serializer_util::serialize(stream, mPermuteOrder);
}

int zun_nn_transpose_properties::deserialize(std::istream& stream, unsigned /*version*/) {
    return zun_nn_serializer_util::deserialize(stream, mPermuteOrder);
}

zun_nn_transpose_properties* zun_nn_transpose_properties::clone() const {
    // Null when the allocation fails; otherwise a separate copy with its own list.
    return new (std::nothrow) zun_nn_transpose_properties(*this);
}
