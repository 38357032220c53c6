#ifndef ZUN_NN_LEAKYRELU_PROPERTIES_H
#define ZUN_NN_LEAKYRELU_PROPERTIES_H

#include "ir/zun_nn_properties.h"

// The negative slope of a LEAKYRELU node. The factory attaches a record
// before the node's init(); its creator sets the slope (0 until then).
//
// Record in graph files (no version gate): float32 alpha.
class zun_nn_leakyrelu_properties : public zun_nn_properties {
public:
    zun_nn_leakyrelu_properties() = default;
    zun_nn_leakyrelu_properties(const zun_nn_leakyrelu_properties&) = default;
    zun_nn_leakyrelu_properties& operator=(const zun_nn_leakyrelu_properties&) = default;
    ~zun_nn_leakyrelu_properties() override;

    int serialize(std::ostream& stream) override;
    int deserialize(std::istream& stream, unsigned version) override;
    zun_nn_leakyrelu_properties* clone() const override;

    float& leakyrelu_alpha() { return mAlpha; }
    const float& leakyrelu_alpha() const { return mAlpha; }

private:
    float mAlpha = 0.0f;
};

#endif
