/*
 * Keeps a tensor's rectangles sorted by start offset, along with the overall extent in time and
 * bytes.
 */
#include "memory/zun_nn_mem_tensor.h"

#include <algorithm>

#include "ir/zun_nn_status.h"

zun_nn_mem_tensor::zun_nn_mem_tensor(uint32_t tensor_id, uint32_t alignment, uint32_t header_size)
    : mTensorId(tensor_id), mAlignment(alignment), mHeaderSize(header_size) {}

uint32_t zun_nn_mem_tensor::add_buffer(uint32_t tensor_id, uint32_t start_time, uint32_t end_time,
                                       uint32_t start_offset, uint32_t end_offset) {
    // Finds the first buffer that starts later: with starts 0, 64, 64 and 128, a new 64 goes in
    // front of the 128.
    auto after_equal = std::upper_bound(
        mBuffers.begin(), mBuffers.end(), start_offset,
        [](uint32_t offset, zun_nn_mem_buffer const& b) { return offset < b.start_offset; });
    mBuffers.insert(after_equal, zun_nn_mem_buffer{tensor_id, start_time, end_time, start_offset, end_offset});
    mStartTime = std::min(mStartTime, start_time);
    mEndTime = std::max(mEndTime, end_time);
    mTotalSize = std::max(mTotalSize, end_offset);
    return ZUN_NN_SUCCESS;
}

// Because the extents stay, rectangles added afterwards can only widen them.
uint32_t zun_nn_mem_tensor::clear() {
    mBuffers.clear();
    return ZUN_NN_SUCCESS;
}
