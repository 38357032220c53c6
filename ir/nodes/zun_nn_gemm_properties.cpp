#include "ir/nodes/zun_nn_gemm_properties.h"

#include <new>

#include "ir/zun_nn_serializer_util.h"

using ser = zun_nn_serializer_util;

zun_nn_gemm_properties::~zun_nn_gemm_properties() = default;

int zun_nn_gemm_properties::serialize(std::ostream& stream) {
    return ser::serialize(stream, mTransA) | ser::serialize(stream, mTransB) | ser::serialize(stream, mAlpha) |
           ser::serialize(stream, mBeta);
}

int zun_nn_gemm_properties::deserialize(std::istream& stream, unsigned /*version*/) {
    return ser::deserialize(stream, mTransA) | ser::deserialize(stream, mTransB) | ser::deserialize(stream, mAlpha) |
           ser::deserialize(stream, mBeta);
}

zun_nn_gemm_properties* zun_nn_gemm_properties::clone() const {
    return new (std::nothrow) zun_nn_gemm_properties(*this);
}
