/*
 * Stores, loads and copies the fused transposed convolution's record by passing one stream through
 * the two base parts in turn and merging their statuses.
 */
#include "ir/nodes/properties/zun_nn_super_deconv_properties.h"

#include <new>

zun_nn_super_deconv_properties::zun_nn_super_deconv_properties(const zun_nn_deconv_properties& deconv)
    : zun_nn_deconv_properties(deconv) {}

zun_nn_super_deconv_properties::~zun_nn_super_deconv_properties() = default;

int zun_nn_super_deconv_properties::serialize(std::ostream& stream) {
    // Two statements: the parts must be written in this order.
    const int status = zun_nn_deconv_properties::serialize(stream);
    return status | zun_nn_postprocess_properties::serialize(stream);
}

int zun_nn_super_deconv_properties::deserialize(std::istream& stream, unsigned version) {
    // A statement of its own, because the operands of | have no fixed evaluation order and the
    // block can only be read after the record before it.
    const int status = zun_nn_deconv_properties::deserialize(stream, version);
    return status | zun_nn_postprocess_properties::deserialize(stream, version);
}

zun_nn_super_deconv_properties* zun_nn_super_deconv_properties::clone() const {
    return new (std::nothrow) zun_nn_super_deconv_properties(*this);
}
