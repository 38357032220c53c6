/*
 * Writes the layer-norm fields first and then hands the same stream to the post-processing base,
 * with loading in the same sequence.
 */
#include "ir/nodes/properties/zun_nn_layernorm_properties.h"

#include <new>

#include "ir/zun_nn_serializer_util.h"

using util = zun_nn_serializer_util;

zun_nn_layernorm_properties::~zun_nn_layernorm_properties() = default;

int zun_nn_layernorm_properties::serialize(std::ostream& stream) {
    int status = util::serialize(stream, mEpsilon);
    status |= util::serialize(stream, mAxis);
    // The qualified name is needed: a plain serialize(stream) would call this method again without
    // end.
    status |= zun_nn_postprocess_properties::serialize(stream);
    return status;
}

int zun_nn_layernorm_properties::deserialize(std::istream& stream, unsigned version) {
    int status = util::deserialize(stream, mEpsilon);
    status |= util::deserialize(stream, mAxis);
    // The version is passed on because this block's layout depends on it.
    status |= zun_nn_postprocess_properties::deserialize(stream, version);
    return status;
}

zun_nn_layernorm_properties* zun_nn_layernorm_properties::clone() const {
    return new (std::nothrow) zun_nn_layernorm_properties(*this);
}
