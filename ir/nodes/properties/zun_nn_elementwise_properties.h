#ifndef ZUN_NN_ELEMENTWISE_PROPERTIES_H
#define ZUN_NN_ELEMENTWISE_PROPERTIES_H

#include <vector>

#include "ir/zun_nn_enums.h"
#include "ir/zun_nn_properties.h"

// Attributes of the two-input arithmetic nodes (and, extended, of the fused
// element-wise node): the activation the accelerator applies after the
// operation, and the scalar coefficients a builder attached
// (zun_nn_multi_scalars). The node itself reads neither.
//
// Record in graph files, every version alike:
//   int32 fused_activation, uint32 count, count x float32 coefficient
class zun_nn_elementwise_properties : public zun_nn_properties {
public:
    zun_nn_elementwise_properties() = default;
    zun_nn_elementwise_properties(const zun_nn_elementwise_properties&) = default;
    zun_nn_elementwise_properties& operator=(const zun_nn_elementwise_properties&) = default;
    ~zun_nn_elementwise_properties() override;

    int serialize(std::ostream& stream) override;
    // The activation is stored as read; its value is checked where it is used.
    int deserialize(std::istream& stream, unsigned version) override;
    zun_nn_elementwise_properties* clone() const override;

    zun_nn_fused_activation& fused_activation() { return mFusedActivation; }
    const zun_nn_fused_activation& fused_activation() const { return mFusedActivation; }
    std::vector<float>& coefficient() { return mCoefficient; }
    const std::vector<float>& coefficient() const { return mCoefficient; }

private:
    zun_nn_fused_activation mFusedActivation = ZUN_NN_ACT_NONE;
    std::vector<float> mCoefficient;
};

#endif
