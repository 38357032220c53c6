#ifndef ZUN_NN_TENSOR_STORAGE_H
#define ZUN_NN_TENSOR_STORAGE_H

#include <cstdint>

#include "ir/zun_nn_data_layout.h"
#include "ir/zun_nn_data_roi.h"

// The bytes of a tensor and what later stages decide about their placement.
// `data` is owned by the tensor only while its data-ownership flag is set; owned
// data is always an array made with new uint8_t[] (the tensor frees it with
// delete[]), so whoever hands a tensor ownership must allocate it that way.
struct zun_nn_tensor_storage {
    // Memory kinds: where the tensor lives once the metadata stage has run.
    enum : uint32_t {
        MEMORY_NOT_PLACED = 0,
        MEMORY_PERSISTENT = 1,
        MEMORY_SCRATCH = 2,
        MEMORY_CONSTANT = 3,
        MEMORY_GRAPH_INPUT = 4,
        MEMORY_GRAPH_OUTPUT = 5,
    };
    // Planned offset of a graph input or output that memory planning leaves
    // outside its pools.
    static constexpr uint32_t PLANNED_OUTSIDE_POOLS = 0xFFFFFFFFu;

    uint32_t memory_kind = MEMORY_NOT_PLACED;
    uint8_t* data = nullptr;
    uint32_t byte_offset = 0;     // where the tensor's bytes begin inside `data`
    uint32_t byte_size = 0;       // number of bytes from byte_offset
    uint32_t element_bytes = 0;   // bytes per element, from the data type
    uint32_t alignment = 0;       // required alignment in bytes, 0 until the metadata stage
    uint32_t planned_offset = 0;  // offset inside its pool, written by memory planning
    zun_nn_data_layout layout;
    zun_nn_data_roi regions;      // per dimension, this tensor's part of its super tensor
};

#endif
