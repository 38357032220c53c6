#include "ir/nodes/properties/zun_nn_cast_properties.h"

#include <cstdint>
#include <new>

#include "ir/zun_nn_serializer_util.h"

zun_nn_cast_properties::~zun_nn_cast_properties() = default;

int zun_nn_cast_properties::serialize(std::ostream& stream) {
    return zun_nn_serializer_util::serialize(stream, static_cast<int32_t>(mDstDataType));
}

// Any value is kept as read (a file may name a type this library does not
// know); the node checks it before use.
int zun_nn_cast_properties::deserialize(std::istream& stream, unsigned /*version*/) {
    int32_t value = static_cast<int32_t>(mDstDataType);
    const int status = zun_nn_serializer_util::deserialize(stream, value);
    mDstDataType = static_cast<zun_nn_data_type>(value);
    return status;
}

zun_nn_cast_properties* zun_nn_cast_properties::clone() const {
    return new (std::nothrow) zun_nn_cast_properties(*this);
}
