#ifndef ZUN_NN_DECONV_PROPERTIES_H
#define ZUN_NN_DECONV_PROPERTIES_H

#include <vector>

#include "ir/nodes/properties/zun_nn_conv_properties.h"

// Attributes of a transposed-convolution node: the convolution's plus the
// output padding (one entry per spatial dimension, filled with 0s by shape
// inference when empty).
//
// The graph-file record is the convolution's, unchanged: the output padding
// is neither written nor read, so a record read back from a file has an
// empty output padding until the next shape inference refills it.
class zun_nn_deconv_properties : public zun_nn_conv_properties {
public:
    zun_nn_deconv_properties() = default;
    zun_nn_deconv_properties(const zun_nn_deconv_properties&) = default;
    zun_nn_deconv_properties& operator=(const zun_nn_deconv_properties&) = default;
    ~zun_nn_deconv_properties() override;

    zun_nn_deconv_properties* clone() const override;

    std::vector<int>& output_padding() { return mOutputPadding; }
    const std::vector<int>& output_padding() const { return mOutputPadding; }

private:
    std::vector<int> mOutputPadding;
};

#endif
