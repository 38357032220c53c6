/*
 * Writes and reads the requantization record field by field; both directions must keep one order,
 * since the stream carries no field tags.
 */
#include "ir/zun_nn_softmax_io_requant.h"

#include "ir/zun_nn_serializer_util.h"

using util = zun_nn_serializer_util;

int zun_nn_softmax_io_requant::serialize(std::ostream& stream) const {
    int status = util::serialize(stream, scale);
    status |= util::serialize(stream, shift);
    status |= util::serialize(stream, offset);
    return status;
}

int zun_nn_softmax_io_requant::deserialize(std::istream& stream) {
    // A failed read does not stop the later ones; its field keeps its value.
    int status = util::deserialize(stream, scale);
    status |= util::deserialize(stream, shift);
    status |= util::deserialize(stream, offset);
    return status;
}
