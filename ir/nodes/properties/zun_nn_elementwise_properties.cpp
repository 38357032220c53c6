/*
 * Saves the activation as a fixed-width integer followed by the variable-length coefficient list,
 * and reads both back in that order.
 */
#include "ir/nodes/properties/zun_nn_elementwise_properties.h"

#include <cstdint>
#include <new>

#include "ir/zun_nn_serializer_util.h"

using ser = zun_nn_serializer_util;

zun_nn_elementwise_properties::~zun_nn_elementwise_properties() = default;

int zun_nn_elementwise_properties::serialize(std::ostream& stream) {
    // One statement per field: the operands of | have no fixed evaluation order.
    int status = ser::serialize(stream, static_cast<int32_t>(mFusedActivation));
    // The count goes first, so an empty list still occupies its place in the record.
    status |= ser::serialize(stream, mCoefficient);
    return status;
}

int zun_nn_elementwise_properties::deserialize(std::istream& stream, unsigned /*version*/) {
    int32_t activation = static_cast<int32_t>(mFusedActivation);
    int status = ser::deserialize(stream, activation);
    mFusedActivation = static_cast<zun_nn_fused_activation>(activation);
    // The activation read has already finished in its own statement, so this | cannot reorder the
    // two reads.
    return status | ser::deserialize(stream, mCoefficient);
}

zun_nn_elementwise_properties* zun_nn_elementwise_properties::clone() const {
    return new (std::nothrow) zun_nn_elementwise_properties(*this);
}
