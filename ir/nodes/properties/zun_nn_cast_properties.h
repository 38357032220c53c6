#ifndef ZUN_NN_CAST_PROPERTIES_H
#define ZUN_NN_CAST_PROPERTIES_H

#include "ir/zun_nn_enums.h"
#include "ir/zun_nn_properties.h"

// The destination data type of a CAST node. Every creator sets it; a record
// nobody set holds ZUN_NN_DATA_TYPE_NOT_SET, which folding refuses.
//
// Record in graph files (no version gate): int32 dst_data_type.
class zun_nn_cast_properties : public zun_nn_properties {
public:
    zun_nn_cast_properties() = default;
    zun_nn_cast_properties(const zun_nn_cast_properties&) = default;
    zun_nn_cast_properties& operator=(const zun_nn_cast_properties&) = default;
    ~zun_nn_cast_properties() override;

    int serialize(std::ostream& stream) override;
    int deserialize(std::istream& stream, unsigned version) override;
    zun_nn_cast_properties* clone() const override;

    zun_nn_data_type& dst_data_type() { return mDstDataType; }
    const zun_nn_data_type& dst_data_type() const { return mDstDataType; }

private:
    zun_nn_data_type mDstDataType = ZUN_NN_DATA_TYPE_NOT_SET;
};

#endif
