/*
 * Writes and reads three fields in the same fixed order; change both methods together, since
 * position alone tells the fields apart.
 */
#include "ir/zun_nn_constfill_properties.h"

#include <new>

#include "ir/zun_nn_serializer_util.h"

using util = zun_nn_serializer_util;

zun_nn_constfill_properties::~zun_nn_constfill_properties() = default;

int zun_nn_constfill_properties::serialize(std::ostream& stream) {
    // Statuses are OR-ed, so a failure does not stop the later fields and only zero versus
    // non-zero is meaningful.
    int status = util::serialize(stream, mDataType);
    status |= util::serialize(stream, mValue);
    status |= util::serialize(stream, mInputAsShape);
    return status;
}

int zun_nn_constfill_properties::deserialize(std::istream& stream, unsigned /*version*/) {
    int status = util::deserialize(stream, mDataType);
    status |= util::deserialize(stream, mValue);
    status |= util::deserialize(stream, mInputAsShape);
    return status;
}

zun_nn_constfill_properties* zun_nn_constfill_properties::clone() const {
    return new (std::nothrow) zun_nn_constfill_properties(*this);
}
