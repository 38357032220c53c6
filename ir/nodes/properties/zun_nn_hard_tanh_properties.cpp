/*
 * Saves and reloads the clamping range of a hard-tanh node as two separate floats, lower bound
 * first.
 */
#include "ir/nodes/properties/zun_nn_hard_tanh_properties.h"

#include <new>

#include "ir/zun_nn_serializer_util.h"

zun_nn_hard_tanh_properties::~zun_nn_hard_tanh_properties() = default;

int zun_nn_hard_tanh_properties::serialize(std::ostream& stream) {
    int status = zun_nn_serializer_util::serialize(stream, mRange.min);
    status |= zun_nn_serializer_util::serialize(stream, mRange.max);
    return status;
}

// The bounds are not compared here: a stored pair of 2 and 1 loads as min 2, max 1.
int zun_nn_hard_tanh_properties::deserialize(std::istream& stream, unsigned /*version*/) {
    int status = zun_nn_serializer_util::deserialize(stream, mRange.min);
    status |= zun_nn_serializer_util::deserialize(stream, mRange.max);
    return status;
}

zun_nn_hard_tanh_properties* zun_nn_hard_tanh_properties::clone() const {
    return new (std::nothrow) zun_nn_hard_tanh_properties(*this);
}
