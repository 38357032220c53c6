/*
 * Streams the axis list, the kind of reduction and the two flags in one fixed order, and copies
 * the record.
 */
#include "ir/nodes/properties/zun_nn_reduce_properties.h"

#include <new>

#include "ir/zun_nn_serializer_util.h"

using util = zun_nn_serializer_util;

zun_nn_reduce_properties::~zun_nn_reduce_properties() = default;

// With axes {1, 2} the record takes 4 + 8 + 4 + 1 + 1 = 18 bytes.
int zun_nn_reduce_properties::serialize(std::ostream& stream) {
    int status = util::serialize(stream, mMultiAxis);
    status |= util::serialize(stream, mReduceType);
    status |= util::serialize(stream, mKeepdims);
    status |= util::serialize(stream, mNoopWithEmptyAxis);
    return status;
}

// A failed read does not stop the later ones, so a non-zero status can come with a partly replaced
// record.
int zun_nn_reduce_properties::deserialize(std::istream& stream, unsigned /*version*/) {
    int status = util::deserialize(stream, mMultiAxis);
    status |= util::deserialize(stream, mReduceType);
    status |= util::deserialize(stream, mKeepdims);
    status |= util::deserialize(stream, mNoopWithEmptyAxis);
    return status;
}

zun_nn_reduce_properties* zun_nn_reduce_properties::clone() const {
    return new (std::nothrow) zun_nn_reduce_properties(*this);
}
