#include "ir/zun_nn_softmax_properties.h"

#include <new>

#include "ir/zun_nn_serializer_util.h"

using util = zun_nn_serializer_util;

zun_nn_softmax_properties::~zun_nn_softmax_properties() = default;

int zun_nn_softmax_properties::serialize(std::ostream& stream) {
    int status = util::serialize(stream, mBeta);
    status |= util::serialize(stream, mAxis);
    status |= mInputRequant.serialize(stream);
    status |= mOutputRequant.serialize(stream);
    status |= util::serialize(stream, mFusedMulScalar);
    return status;
}

int zun_nn_softmax_properties::deserialize(std::istream& stream, unsigned /*version*/) {
    int status = util::deserialize(stream, mBeta);
    status |= util::deserialize(stream, mAxis);
    status |= mInputRequant.deserialize(stream);
    status |= mOutputRequant.deserialize(stream);
    status |= util::deserialize(stream, mFusedMulScalar);
    return status;
}

zun_nn_softmax_properties* zun_nn_softmax_properties::clone() const {
    return new (std::nothrow) zun_nn_softmax_properties(*this);
}
