/*
 * Saves, reloads and copies the negative slope of a leaky-ReLU node as one float.
 */
#include "ir/nodes/properties/zun_nn_leakyrelu_properties.h"

#include <new>

#include "ir/zun_nn_serializer_util.h"

zun_nn_leakyrelu_properties::~zun_nn_leakyrelu_properties() = default;

int zun_nn_leakyrelu_properties::serialize(std::ostream& stream) {
    return zun_nn_serializer_util::serialize(stream, mAlpha);
}

// Every version is read alike, and the slope is not range-checked here.
int zun_nn_leakyrelu_properties::deserialize(std::istream& stream, unsigned /*version*/) {
    return zun_nn_serializer_util::deserialize(stream, mAlpha);
}

// Null if allocation fails.
zun_nn_leakyrelu_properties* zun_nn_leakyrelu_properties::clone() const {
    return new (std::nothrow) zun_nn_leakyrelu_properties(*this);
}
