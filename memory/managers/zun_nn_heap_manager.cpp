/*
 * Hands out and takes back address ranges, kept as an address-ordered block list relative to the
 * base address. Allocation goes either through append_with_header, behind the last block, or
 * through allocate_in_gap, which falls back to appending; deallocate uses find_covering to turn an
 * offset back into a relative range. Callers see offsets with the base added, while the list and
 * the peak leave it out.
 */
#include "memory/managers/zun_nn_heap_manager.h"

#include <algorithm>
#include <iostream>

#include "ir/zun_nn_status.h"

namespace {

constexpr uint64_t kLimit = 0xFFFFFFFFu;

// Works for alignments that are not powers of two: 10 aligned to 12 gives 21 - 9 = 12. An
// alignment of 0 would divide by zero, so callers refuse it first.
uint64_t align_up(uint64_t x, uint64_t alignment) {
    uint64_t const y = x + alignment - 1;
    return y - y % alignment;
}

}  // namespace

uint32_t zun_nn_heap_manager::allocate(uint32_t size, uint32_t alignment) { return append(size, alignment); }

int zun_nn_heap_manager::deallocate(uint32_t offset, uint32_t size) {
    size_t index = 0;
    uint64_t a = 0;
    uint64_t b = 0;
    if (!find_covering(offset, size, index, a, b)) {
        return ZUN_NN_ERR_NOT_FOUND;
    }
    HeapBlock& block = mBlocks[index];
    uint32_t const s = block.start;
    uint32_t const t = block.end;
    if (a == s && b == t) {
        mBlocks.erase(mBlocks.begin() + static_cast<std::ptrdiff_t>(index));
    } else if (a == s) {
        block.start = static_cast<uint32_t>(b);
    } else if (b == t) {
        block.end = static_cast<uint32_t>(a);
    } else {
        // Releasing 40-60 from a block 0-100 leaves 0-40 and 60-100. The lower part is inserted in
        // front to keep address order, using the start saved before this line changes it.
        block.start = static_cast<uint32_t>(b);
        mBlocks.insert(mBlocks.begin() + static_cast<std::ptrdiff_t>(index), HeapBlock{s, static_cast<uint32_t>(a)});
    }
    return ZUN_NN_SUCCESS;
}

// Falls when the last block is released, so a later append can reuse that tail, while the peak
// stays.
uint32_t zun_nn_heap_manager::curr_size() const { return mBlocks.empty() ? 0 : mBlocks.back().end; }

void zun_nn_heap_manager::dump_state() const {
    std::cout << "Heap State: " << "\n";
    for (HeapBlock const& block : mBlocks) {
        std::cout << block.start << " " << block.end << "\n";
    }
    std::cout << std::endl;
}

int zun_nn_heap_manager::validate_heap_state() const {
    for (size_t i = 1; i < mBlocks.size(); ++i) {
        if (mBlocks[i].end < mBlocks[i].start || mBlocks[i].start < mBlocks[i - 1].end) {
            return ZUN_NN_ERR_INVALID;
        }
    }
    return ZUN_NN_SUCCESS;
}

bool zun_nn_heap_manager::fits(uint64_t offset, uint64_t size) const {
    // Since size is not 0 here, a granted offset is always below the limit and cannot be mistaken
    // for kRefused.
    return uint64_t(mBaseAddr) + offset + size <= kLimit;
}

uint32_t zun_nn_heap_manager::append(uint32_t size, uint32_t alignment) {
    return append_with_header(size, alignment, 0);
}

uint32_t zun_nn_heap_manager::append_with_header(uint32_t size, uint32_t alignment, uint32_t header) {
    if (size == 0 || alignment == 0) {
        return kRefused;
    }
    // With the last end at 100, a header of 16 and alignment 64, data lands at 128 and the block
    // starts at 112; the gap from 100 to 112 stays unused.
    uint64_t const data = align_up(uint64_t(curr_size()) + header, alignment);
    uint64_t const start = data - header;
    if (!fits(data, size)) {
        return kRefused;
    }
    uint32_t const end = static_cast<uint32_t>(data + size);
    mPeak = std::max(mPeak, end);
    mBlocks.push_back(HeapBlock{static_cast<uint32_t>(start), end});
    return static_cast<uint32_t>(start + mBaseAddr);
}

uint32_t zun_nn_heap_manager::allocate_in_gap(uint32_t size, uint32_t alignment, gap_choice choice) {
    if (size == 0 || alignment == 0) {
        return kRefused;
    }
    size_t chosen = mBlocks.size();
    uint64_t chosen_start = 0;
    uint64_t chosen_room = 0;
    // Starting from 0 makes the space in front of the first block count as a gap as well.
    uint64_t previous_end = 0;
    for (size_t i = 0; i < mBlocks.size(); ++i) {
        uint64_t const e = align_up(previous_end, alignment);
        uint64_t const next = mBlocks[i].start;
        previous_end = mBlocks[i].end;
        // Testing e against next first keeps the subtraction from wrapping when alignment pushes
        // the start past the gap. After a block ending at 10, alignment 16 starts at 16, so a gap
        // up to 32 has room for 16 bytes, not 22.
        if (e >= next || next - e < size || !fits(e, size)) {
            continue;
        }
        uint64_t const room = next - e;
        bool const better = chosen == mBlocks.size() || (choice == gap_choice::smallest && room < chosen_room) ||
                            (choice == gap_choice::largest && room > chosen_room);
        if (better) {
            chosen = i;
            chosen_start = e;
            chosen_room = room;
            if (choice == gap_choice::first) {
                break;
            }
        }
    }
    if (chosen == mBlocks.size()) {
        return append(size, alignment);
    }
    // Inserting at the chosen index keeps address order. The peak needs no update, because the
    // block ends no higher than the start of the one behind it.
    mBlocks.insert(mBlocks.begin() + static_cast<std::ptrdiff_t>(chosen),
                   HeapBlock{static_cast<uint32_t>(chosen_start), static_cast<uint32_t>(chosen_start + size)});
    return static_cast<uint32_t>(chosen_start + mBaseAddr);
}

bool zun_nn_heap_manager::find_covering(uint32_t offset, uint32_t size, size_t& index, uint64_t& begin,
                                        uint64_t& end) const {
    // An offset below the base wraps, as the unsigned subtraction does, and
    // so lies in no block.
    uint64_t const a = static_cast<uint32_t>(offset - mBaseAddr);
    for (size_t i = 0; i < mBlocks.size(); ++i) {
        HeapBlock const& block = mBlocks[i];
        bool const covers = size != 0 ? (block.start <= a && block.end >= a + size)
                                      : (block.start == a && block.end != block.start);
        if (covers) {
            index = i;
            begin = a;
            end = size != 0 ? a + size : block.end;
            return true;
        }
    }
    return false;
}
