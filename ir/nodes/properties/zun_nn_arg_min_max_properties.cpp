/*
 * Stores an arg-min or arg-max node's attributes as three consecutive fields and reads them back
 * in the same order, since a field is known only by its position.
 */
#include "ir/nodes/properties/zun_nn_arg_min_max_properties.h"

#include <new>

#include "ir/zun_nn_serializer_util.h"

using util = zun_nn_serializer_util;

zun_nn_arg_min_max_properties::~zun_nn_arg_min_max_properties() = default;

int zun_nn_arg_min_max_properties::serialize(std::ostream& stream) {
    // One statement per field: the operands of | have no fixed evaluation order.
    int status = util::serialize(stream, mAxis);
    status |= util::serialize(stream, mKeepdims);
    status |= util::serialize(stream, mSelectLastIndex);
    return status;
}

int zun_nn_arg_min_max_properties::deserialize(std::istream& stream, unsigned /*version*/) {
    int status = util::deserialize(stream, mAxis);
    // A failed read does not stop the later ones; its status stays in the OR, so the caller still
    // sees it.
    status |= util::deserialize(stream, mKeepdims);
    status |= util::deserialize(stream, mSelectLastIndex);
    return status;
}

// Gives null instead of throwing when memory runs out.
zun_nn_arg_min_max_properties* zun_nn_arg_min_max_properties::clone() const {
    return new (std::nothrow) zun_nn_arg_min_max_properties(*this);
}
