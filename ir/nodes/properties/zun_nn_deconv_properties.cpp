/*
 * Adds copying to the transposed-convolution record; saving and loading are inherited.
 */
#include "ir/nodes/properties/zun_nn_deconv_properties.h"

#include <new>

zun_nn_deconv_properties::~zun_nn_deconv_properties() = default;

// The inherited clone() would drop mOutputPadding.
zun_nn_deconv_properties* zun_nn_deconv_properties::clone() const {
    return new (std::nothrow) zun_nn_deconv_properties(*this);
}
