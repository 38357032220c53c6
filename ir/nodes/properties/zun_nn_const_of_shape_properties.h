/*
 * Declares a one-float property record that is saved, loaded and cloned through its base class and
 * edited through a reference accessor.
 */
#ifndef ZUN_NN_CONST_OF_SHAPE_PROPERTIES_H
#define ZUN_NN_CONST_OF_SHAPE_PROPERTIES_H

#include "ir/zun_nn_properties.h"

// The fill value of a CONSTANT_OF_SHAPE node.
//
// Record in graph files (no version gate): float32 value.
class zun_nn_const_of_shape_properties : public zun_nn_properties {
public:
    zun_nn_const_of_shape_properties() = default;
    zun_nn_const_of_shape_properties(const zun_nn_const_of_shape_properties&) = default;
    zun_nn_const_of_shape_properties& operator=(const zun_nn_const_of_shape_properties&) = default;
    ~zun_nn_const_of_shape_properties() override;

    int serialize(std::ostream& stream) override;
    int deserialize(std::istream& stream, unsigned version) override;
    // The narrower return type lets a caller holding this class use the copy without a cast.
    zun_nn_const_of_shape_properties* clone() const override;

    // Assigning through this reference changes the record directly.
    float& value() { return mValue; }
    const float& value() const { return mValue; }

private:
    float mValue = 0.0f;
};

#endif
