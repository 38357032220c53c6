#ifndef ZUN_NN_SUPER_DECONV_PROPERTIES_H
#define ZUN_NN_SUPER_DECONV_PROPERTIES_H

#include "ir/nodes/properties/zun_nn_deconv_properties.h"
#include "ir/zun_nn_postprocess_properties.h"

// Record of a fused transposed convolution (FUSED_DECONV): the transposed
// convolution's attributes and the post-processing folded into it.
//
// Record in graph files: the convolution record (the output padding is
// neither written nor read), then the post-processing block, nothing between
// them. Unlike the fused convolution, reading leaves both activations as
// stored.
class zun_nn_super_deconv_properties : public zun_nn_deconv_properties, public zun_nn_postprocess_properties {
public:
    zun_nn_super_deconv_properties() = default;
    // Fusing a plain transposed convolution: its attributes, default
    // post-processing.
    explicit zun_nn_super_deconv_properties(const zun_nn_deconv_properties& deconv);
    zun_nn_super_deconv_properties(const zun_nn_super_deconv_properties&) = default;
    zun_nn_super_deconv_properties& operator=(const zun_nn_super_deconv_properties&) = default;
    ~zun_nn_super_deconv_properties() override;

    // Both parts; the OR of their statuses.
    int serialize(std::ostream& stream) override;
    int deserialize(std::istream& stream, unsigned version) override;
    zun_nn_super_deconv_properties* clone() const override;
};

#endif
