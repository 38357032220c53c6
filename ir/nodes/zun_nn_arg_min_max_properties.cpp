/*
 * Stores, loads and copies the axis, keepdims and select-last-index values of a node's record. The
 * statuses are merged with |, which does not short-circuit, so one failing field does not keep the
 * others from being attempted.
 */
#include "ir/nodes/zun_nn_arg_min_max_properties.h"

#include <new>

#include "ir/zun_nn_serializer_util.h"

using util = zun_nn_serializer_util;

zun_nn_arg_min_max_properties::~zun_nn_arg_min_max_properties() = default;

int zun_nn_arg_min_max_properties::serialize(std::ostream& stream) {
    return util::serialize(stream, mAxis) | util::serialize(stream, mKeepdims) |
           util::serialize(stream, mSelectLastIndex);
}

int zun_nn_arg_min_max_properties::deserialize(std::istream& stream, unsigned /*version*/) {
    return util::deserialize(stream, mAxis) | util::deserialize(stream, mKeepdims) |
           util::deserialize(stream, mSelectLastIndex);
}

zun_nn_arg_min_max_properties* zun_nn_arg_min_max_properties::clone() const {
    // Null when the allocation fails.
    return new (std::nothrow) zun_nn_arg_min_max_properties(*this);
}
