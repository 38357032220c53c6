/*
 * Splits a byte range into used and free chunks: alloc carves a tensor out of a free chunk, and
 * free gives the chunk back and joins free neighbours. Both edit one address-ordered list and keep
 * it without holes, so alignment padding is part of a chunk too. A pool starts without chunks, and
 * until a reset creates the first one every alloc fails.
 */
#include "memory/managers/MemPool.h"

#include <iostream>

#include "ir/zun_nn_status.h"

namespace {

// The placement of `size` bytes in a free chunk: the offset, and whether the
// tensor takes the whole chunk. Arithmetic in 64 bits, so that sizes near
// 4 GiB neither wrap nor turn negative.
bool place_bottom(MemChunk const& chunk, uint64_t size, uint64_t alignment, uint64_t& at) {
    // Rounds the chunk's start up: in a chunk from 10 to 100, size 20 with alignment 16 gives 25 -
    // 9 = 16, and the tensor ends at 36.
    uint64_t const y = uint64_t(chunk.start) + alignment - 1;
    at = y - y % alignment;
    return at + size <= chunk.end;
}

bool place_top(MemChunk const& chunk, uint64_t size, uint64_t alignment, uint64_t& at) {
    if (size > chunk.end) {
        return false;
    }
    // Rounds down from the high end: in a chunk from 10 to 100, size 30 with alignment 16 gives
    // 70, then 64. The check above keeps the subtraction from wrapping.
    uint64_t const x = chunk.end - size;
    at = x - x % alignment;
    return at >= chunk.start;
}

}  // namespace

int MemPool::alloc(int32_t id, uint32_t size, bool bottom, uint32_t alignment, uint32_t& offset) {
    uint64_t const a = alignment == 0 ? 1 : alignment;
    for (size_t i = 0; i < mChunks.size(); ++i) {
        MemChunk& chunk = mChunks[i];
        uint64_t at = 0;
        if (!chunk.free || !(bottom ? place_bottom(chunk, size, a, at) : place_top(chunk, size, a, at))) {
            continue;
        }
        uint32_t const e = static_cast<uint32_t>(at);
        uint32_t const tensor_end = static_cast<uint32_t>(at + size);
        // Padding goes to the used chunk, in front of a low-end tensor and behind a high-end one,
        // so only the side facing the remaining free space decides whether anything is left over.
        bool const whole = bottom ? tensor_end == chunk.end : e == chunk.start;
        if (whole) {
            chunk.id = id;
            chunk.free = false;
        } else if (bottom) {
            MemChunk const used{id, chunk.start, tensor_end, false};
            // The free chunk is shrunk before the insert, which may move the vector's storage and
            // invalidate the reference.
            chunk.start = tensor_end;
            mChunks.insert(mChunks.begin() + static_cast<std::ptrdiff_t>(i), used);
        } else {
            MemChunk const used{id, e, chunk.end, false};
            chunk.end = e;
            mChunks.insert(mChunks.begin() + static_cast<std::ptrdiff_t>(i + 1), used);
        }
        mCount = static_cast<uint32_t>(mChunks.size());
        offset = e;
        return ZUN_NN_SUCCESS;
    }
    return ZUN_NN_ERR_FAILED;
}

int MemPool::free(int32_t id) {
    bool found = false;
    for (MemChunk& chunk : mChunks) {
        if (chunk.id == id) {
            chunk.id = -1;
            chunk.free = true;
            found = true;
            break;
        }
    }
    // One pass merges every run of free chunks into its first chunk.
    size_t kept = 0;
    // Compacts in place: kept never passes i, so no unread chunk is overwritten. Free chunks 0-10
    // and 10-30 become one chunk 0-30.
    for (size_t i = 0; i < mChunks.size(); ++i) {
        if (kept > 0 && mChunks[kept - 1].free && mChunks[i].free) {
            mChunks[kept - 1].end = mChunks[i].end;
        } else {
            mChunks[kept++] = mChunks[i];
        }
    }
    mChunks.resize(kept);
    mCount = static_cast<uint32_t>(mChunks.size());
    return found ? ZUN_NN_SUCCESS : ZUN_NN_ERR_INVALID;
}

void MemPool::reset(uint32_t size) {
    mEnd = size;
    reset();
}

void MemPool::reset() {
    mChunks.assign(1, MemChunk{-1, 0, mEnd, true});
    mCount = 1;
}

int MemPool::validate_mem_state() const {
    // A pool that was never reset has no chunks and counts as valid.
    if (mChunks.empty()) {
        return ZUN_NN_SUCCESS;
    }
    uint32_t expected_start = 0;
    for (size_t i = 0; i < mChunks.size(); ++i) {
        MemChunk const& chunk = mChunks[i];
        bool const bad_id = chunk.free ? chunk.id != -1 : chunk.id == -1;
        bool const free_neighbours = chunk.free && i + 1 < mChunks.size() && mChunks[i + 1].free;
        if (chunk.start != expected_start || bad_id || free_neighbours) {
            return ZUN_NN_ERR_INVALID;
        }
        expected_start = chunk.end;
    }
    return expected_start == mEnd ? ZUN_NN_SUCCESS : ZUN_NN_ERR_INVALID;
}

void MemPool::print_mem_state() const {
    std::cout << "Mem State\n";
    for (MemChunk const& chunk : mChunks) {
        std::cout << "Id: " << chunk.id << " start: " << chunk.start << " end: " << chunk.end
                  << " size: " << (chunk.end - chunk.start) << " free: " << chunk.free << "\n";
    }
    std::cout << "\n";
}
