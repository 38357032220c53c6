#ifndef ZUN_NN_CONSTFILL_PROPERTIES_H
#define ZUN_NN_CONSTFILL_PROPERTIES_H

#include <cstdint>

#include "ir/zun_nn_enums.h"
#include "ir/zun_nn_properties.h"

// The parameters of a CONSTANT_FILL node: the data type of the filled tensor,
// the fill value and the input_as_shape flag (an int32, non-zero for set).
// Record in graph files: int32 data type, float32 value, int32 input_as_shape.
//
// A new record has data type ZUN_NN_DATA_TYPE_NOT_SET, value 0 and
// input_as_shape 0; its creator sets all three.
class zun_nn_constfill_properties : public zun_nn_properties {
public:
    zun_nn_constfill_properties() = default;
    zun_nn_constfill_properties(const zun_nn_constfill_properties&) = default;
    zun_nn_constfill_properties& operator=(const zun_nn_constfill_properties&) = default;
    ~zun_nn_constfill_properties() override;

    int serialize(std::ostream& stream) override;
    int deserialize(std::istream& stream, unsigned version) override;
    zun_nn_constfill_properties* clone() const override;

    int32_t& data_type() { return mDataType; }
    const int32_t& data_type() const { return mDataType; }
    float& value() { return mValue; }
    const float& value() const { return mValue; }
    int32_t& input_as_shape() { return mInputAsShape; }
    const int32_t& input_as_shape() const { return mInputAsShape; }

private:
    int32_t mDataType = ZUN_NN_DATA_TYPE_NOT_SET;
    float mValue = 0.0f;
    int32_t mInputAsShape = 0;
};

#endif
