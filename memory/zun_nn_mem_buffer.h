#ifndef ZUN_NN_MEM_BUFFER_H
#define ZUN_NN_MEM_BUFFER_H

#include <cstdint>

// One rectangle of a memory plan: a half-open range of layer indices by a
// half-open range of bytes. The offsets are relative to the first byte of the
// memory tensor that owns the rectangle until a packer places it, absolute
// within the pool afterwards.
struct zun_nn_mem_buffer {
    uint32_t tensor_id = 0;     // the memory tensor's own id, or a sub tensor's
    uint32_t start_time = 0;    // first layer alive
    uint32_t end_time = 0;      // layer after the last
    uint32_t start_offset = 0;  // first byte
    uint32_t end_offset = 0;    // byte after the last
};

#endif
