#ifndef ZUN_NN_AXIS_PROPERTIES_H
#define ZUN_NN_AXIS_PROPERTIES_H

#include <cstdint>

#include "ir/zun_nn_properties.h"

// One axis, shared by concat, flatten, gather, quantize, dequantize and split
// (whose record extends this one). Record in graph files: int32 axis.
class zun_nn_axis_properties : public zun_nn_properties {
public:
    zun_nn_axis_properties() = default;
    zun_nn_axis_properties(const zun_nn_axis_properties&) = default;
    zun_nn_axis_properties& operator=(const zun_nn_axis_properties&) = default;
    ~zun_nn_axis_properties() override;

    int serialize(std::ostream& stream) override;
    int deserialize(std::istream& stream, unsigned version) override;
    zun_nn_axis_properties* clone() const override;

    int32_t& axis() { return mAxis; }
    const int32_t& axis() const { return mAxis; }

private:
    int32_t mAxis = 0;
};

#endif
