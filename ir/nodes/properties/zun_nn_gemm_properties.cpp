/*
 * Saves and reloads the two transpose flags and the two scales of a GEMM node, in one fixed order
 * for every version.
 */
#include "ir/nodes/properties/zun_nn_gemm_properties.h"

#include <new>

#include "ir/zun_nn_serializer_util.h"

using ser = zun_nn_serializer_util;

zun_nn_gemm_properties::~zun_nn_gemm_properties() = default;

int zun_nn_gemm_properties::serialize(std::ostream& stream) {
    // One statement per field: the operands of | have no fixed evaluation order.
    int status = ser::serialize(stream, mTransA);
    status |= ser::serialize(stream, mTransB);
    status |= ser::serialize(stream, mAlpha);
    status |= ser::serialize(stream, mBeta);
    return status;
}

int zun_nn_gemm_properties::deserialize(std::istream& stream, unsigned /*version*/) {
    int status = ser::deserialize(stream, mTransA);
    // Swapping the two flag reads would go unnoticed, as both have the same size, but A's
    // transpose would then land on B. The same holds for alpha and beta.
    status |= ser::deserialize(stream, mTransB);
    status |= ser::deserialize(stream, mAlpha);
    status |= ser::deserialize(stream, mBeta);
    return status;
}

zun_nn_gemm_properties* zun_nn_gemm_properties::clone() const {
    return new (std::nothrow) zun_nn_gemm_properties(*this);
}
