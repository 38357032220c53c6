/*
 * Stores the softmax parameters in graph files, copies them and words the messages about beta.
 * Writer and reader walk the same five pieces in the same order, leave both requantizations to
 * their own records, and OR the statuses so that one failure makes the result non-zero.
 */
#include "ir/zun_nn_softmax_properties.h"

#include <cstdio>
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
    // Gives null when the allocation fails, so callers must test the result.
    return new (std::nothrow) zun_nn_softmax_properties(*this);
}

std::string zun_nn_softmax_properties::beta_text(float beta) {
    char value[32];
    // %g drops trailing zeros: 1.0f prints as 1, 0.5f as 0.5; 32 bytes hold any result.
    std::snprintf(value, sizeof(value), "%g", static_cast<double>(beta));
    return std::string("beta (key 1) ") + value;
}

std::string zun_nn_softmax_properties::beta_without_field(float beta, const std::string& layer) {
    return beta_text(beta) + " given; the " + layer + " layer has no field for it, so it computes only beta 1";
}
