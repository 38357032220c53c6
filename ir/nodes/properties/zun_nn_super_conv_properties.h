#ifndef ZUN_NN_SUPER_CONV_PROPERTIES_H
#define ZUN_NN_SUPER_CONV_PROPERTIES_H

#include "ir/nodes/properties/zun_nn_conv_properties.h"
#include "ir/zun_nn_postprocess_properties.h"

// Record of a fused convolution (FUSED_CONVOLUTION): the convolution's
// attributes and the post-processing folded into it.
//
// Record in graph files: the convolution record, then the post-processing
// block (read with the node record's version), nothing between them. On
// reading, a post-processing activation of NONE takes over the convolution's
// own fused activation when that one is set (older writers kept it there).
class zun_nn_super_conv_properties : public zun_nn_conv_properties, public zun_nn_postprocess_properties {
public:
    zun_nn_super_conv_properties() = default;
    // Fusing a plain convolution: its attributes, default post-processing.
    explicit zun_nn_super_conv_properties(const zun_nn_conv_properties& conv);
    zun_nn_super_conv_properties(const zun_nn_super_conv_properties&) = default;
    zun_nn_super_conv_properties& operator=(const zun_nn_super_conv_properties&) = default;
    ~zun_nn_super_conv_properties() override;

    // Both parts; the OR of their statuses.
    int serialize(std::ostream& stream) override;
    int deserialize(std::istream& stream, unsigned version) override;
    zun_nn_super_conv_properties* clone() const override;
};

#endif
