#ifndef ZUN_NN_INCREMENTAL_PROPERTIES_H
#define ZUN_NN_INCREMENTAL_PROPERTIES_H

#include <cstdint>

#include "ir/zun_nn_properties.h"

// The streaming (incremental) parameters of a FLOW_CONTROL node: its delay and
// its stride, both at least 1 when set through the setters. Record in graph
// files: int32 delay, int32 stride.
class zun_nn_incremental_properties : public zun_nn_properties {
public:
    zun_nn_incremental_properties() = default;
    zun_nn_incremental_properties(const zun_nn_incremental_properties&) = default;
    zun_nn_incremental_properties& operator=(const zun_nn_incremental_properties&) = default;
    ~zun_nn_incremental_properties() override;

    int serialize(std::ostream& stream) override;
    // Stores what the file holds, without the setters' range check.
    int deserialize(std::istream& stream, unsigned version) override;
    zun_nn_incremental_properties* clone() const override;

    int delay() const { return mDelay; }
    int stride() const { return mStride; }
    // Refuse a value not above 0 with ZUN_NN_ERR_INVALID (the old value
    // stays); otherwise store it and return ZUN_NN_SUCCESS.
    int set_delay(int delay);
    int set_stride(int stride);

private:
    int32_t mDelay = 1;
    int32_t mStride = 1;
};

#endif
