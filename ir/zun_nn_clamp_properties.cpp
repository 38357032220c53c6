/*
 * Stores and restores the clamp quantization through the serializer helpers, returning their
 * status.
 */
#include "ir/zun_nn_clamp_properties.h"

#include <new>

#include "ir/zun_nn_serializer_util.h"

zun_nn_clamp_properties::~zun_nn_clamp_properties() = default;

int zun_nn_clamp_properties::serialize(std::ostream& stream) {
    return zun_nn_serializer_util::serialize(stream, mQuantization);
}

int zun_nn_clamp_properties::deserialize(std::istream& stream, unsigned /*version*/) {
    zun_nn_quant quant;
    const int status = zun_nn_serializer_util::deserialize(stream, quant);
    // Assigned even after a failed read, so the old value is gone whatever the status says.
    mQuantization = quant;
    return status;
}

zun_nn_clamp_properties* zun_nn_clamp_properties::clone() const {
    return new (std::nothrow) zun_nn_clamp_properties(*this);
}
