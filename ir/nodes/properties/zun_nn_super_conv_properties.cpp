/*
 * Stores, loads and copies the fused convolution's record by running its two base parts in turn
 * over one stream; a failed part does not keep the next from running.
 */
#include "ir/nodes/properties/zun_nn_super_conv_properties.h"

#include <new>

zun_nn_super_conv_properties::zun_nn_super_conv_properties(const zun_nn_conv_properties& conv)
    : zun_nn_conv_properties(conv) {}

zun_nn_super_conv_properties::~zun_nn_super_conv_properties() = default;

int zun_nn_super_conv_properties::serialize(std::ostream& stream) {
    // Two statements: the parts must be written in this order.
    const int status = zun_nn_conv_properties::serialize(stream);
    return status | zun_nn_postprocess_properties::serialize(stream);
}

int zun_nn_super_conv_properties::deserialize(std::istream& stream, unsigned version) {
    int status = zun_nn_conv_properties::deserialize(stream, version);
    status |= zun_nn_postprocess_properties::deserialize(stream, version);
    // Comes after both reads because it compares the two activations just loaded. A block that
    // holds its own activation keeps it.
    if (get_fused_activation() == ZUN_NN_ACT_NONE && fused_activation() != ZUN_NN_ACT_NONE) {
        status |= set_fused_activation(fused_activation());
    }
    return status;
}

zun_nn_super_conv_properties* zun_nn_super_conv_properties::clone() const {
    // Null when the allocation fails.
    return new (std::nothrow) zun_nn_super_conv_properties(*this);
}
