#ifndef ZUN_NN_LAYERNORM_PROPERTIES_H
#define ZUN_NN_LAYERNORM_PROPERTIES_H

#include <cstdint>

#include "ir/zun_nn_postprocess_properties.h"
#include "ir/zun_nn_properties.h"

// Attributes of a LAYERNORM node: epsilon (added to the variance) and the
// normalisation axis (negative counts from the end until shape inference
// normalises it), plus the post-processing block of the fused operators,
// since the node is lowered as one.
//
// Record in graph files (no gate on the own fields):
//   float32 epsilon, int32 axis, then the post-processing block, read with
//   that block's own version-dependent layouts.
class zun_nn_layernorm_properties : public zun_nn_properties, public zun_nn_postprocess_properties {
public:
    zun_nn_layernorm_properties() = default;
    zun_nn_layernorm_properties(const zun_nn_layernorm_properties&) = default;
    zun_nn_layernorm_properties& operator=(const zun_nn_layernorm_properties&) = default;
    ~zun_nn_layernorm_properties() override;

    // Both directions give the OR of the statuses of the pieces.
    int serialize(std::ostream& stream) override;
    int deserialize(std::istream& stream, unsigned version) override;
    zun_nn_layernorm_properties* clone() const override;

    const float& get_epsilon() const { return mEpsilon; }
    void set_epsilon(float epsilon) { mEpsilon = epsilon; }
    const int32_t& get_axis() const { return mAxis; }
    void set_axis(int axis) { mAxis = axis; }

private:
    float mEpsilon = 1e-5f;
    int32_t mAxis = 2;
};

#endif
