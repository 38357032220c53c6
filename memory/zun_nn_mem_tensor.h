#ifndef ZUN_NN_MEM_TENSOR_H
#define ZUN_NN_MEM_TENSOR_H

#include <cstdint>
#include <vector>

#include "memory/zun_nn_mem_buffer.h"

// One root tensor that a pool places as a unit: its own lifetime and every byte
// range a sub tensor uses are rectangles that move together, so the regions
// keep their byte positions relative to the root while each keeps its own
// lifetime. The header size counts the bytes in front of the data whose start
// must be aligned (an accelerator header of a formatted weight blob).
class zun_nn_mem_tensor {
public:
    zun_nn_mem_tensor(uint32_t tensor_id, uint32_t alignment, uint32_t header_size);

    // Inserts the rectangle after every buffer whose start offset is not
    // greater (so the list stays sorted by start offset, equal starts in
    // insertion order) and widens the start time, end time and total size to
    // cover it. Never fails: 0.
    uint32_t add_buffer(uint32_t tensor_id, uint32_t start_time, uint32_t end_time,
                        uint32_t start_offset, uint32_t end_offset);
    // Drops every buffer; the times and the size keep their values. 0.
    uint32_t clear();

    uint32_t get_tensor_id() const { return mTensorId; }
    uint32_t get_alignment() const { return mAlignment; }
    // Smallest start time of the buffers; 0xFFFFFFFF before the first one.
    uint32_t get_start_time() const { return mStartTime; }
    // Largest end time of the buffers; 0 before the first one.
    uint32_t get_end_time() const { return mEndTime; }
    // Largest end offset of the buffers: the extent of the tensor.
    uint32_t get_total_size() const { return mTotalSize; }
    uint32_t get_header_size() const { return mHeaderSize; }
    std::vector<zun_nn_mem_buffer> const& get_buffers() const { return mBuffers; }
    // End time minus start time, in unsigned 32-bit arithmetic.
    uint32_t get_life_time() const { return mEndTime - mStartTime; }

protected:
    // Protected rather than private so that a subclass can hold buffers that
    // add_buffer would have sorted (the packer refuses those).
    uint32_t mTensorId;
    uint32_t mAlignment;
    uint32_t mStartTime = 0xFFFFFFFFu;
    uint32_t mEndTime = 0;
    uint32_t mTotalSize = 0;
    uint32_t mHeaderSize;
    std::vector<zun_nn_mem_buffer> mBuffers;
};

#endif
