#ifndef ZUN_NN_SHAPE_PROPERTIES_H
#define ZUN_NN_SHAPE_PROPERTIES_H

#include <cstdint>

#include "ir/zun_nn_properties.h"

// The range of input dimensions [start, end) that a SHAPE node reports. A
// negative start counts from the rank; an end of 0 or below counts from the
// rank. Shape inference rewrites both with their plain values.
//
// Record in graph files (no version gate): int32 end, then int32 start.
//
// A new record has start 0 and end 0, which select the whole shape.
class zun_nn_shape_properties : public zun_nn_properties {
public:
    zun_nn_shape_properties() = default;
    zun_nn_shape_properties(const zun_nn_shape_properties&) = default;
    zun_nn_shape_properties& operator=(const zun_nn_shape_properties&) = default;
    ~zun_nn_shape_properties() override;

    // Both directions give the OR of the primitive statuses (0, or 3 on a
    // stream failure).
    int serialize(std::ostream& stream) override;
    int deserialize(std::istream& stream, unsigned version) override;
    zun_nn_shape_properties* clone() const override;

    const int32_t& get_start() const { return mStart; }
    const int32_t& get_end() const { return mEnd; }
    void set_start(int start) { mStart = start; }
    void set_end(int end) { mEnd = end; }

private:
    int32_t mEnd = 0;
    int32_t mStart = 0;
};

#endif
