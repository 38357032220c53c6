#ifndef ZUN_NN_SOFTMAX_IO_REQUANT_H
#define ZUN_NN_SOFTMAX_IO_REQUANT_H

#include <cstdint>
#include <istream>
#include <ostream>

// The fixed-point requantization the accelerator applies to a softmax input
// or output: a fixed-point scale, a shift and an offset. The defaults
// (1, 0, 0) leave values as they are.
//
// Record in graph files: uint32 scale, int32 shift, int32 offset (12 bytes).
struct zun_nn_softmax_io_requant {
    uint32_t scale = 1;
    int32_t shift = 0;
    int32_t offset = 0;

    int serialize(std::ostream& stream) const;
    int deserialize(std::istream& stream);

    bool operator==(const zun_nn_softmax_io_requant& other) const {
        return scale == other.scale && shift == other.shift && offset == other.offset;
    }
    bool operator!=(const zun_nn_softmax_io_requant& other) const { return !(*this == other); }
};

#endif
