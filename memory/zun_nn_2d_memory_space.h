#ifndef ZUN_NN_2D_MEMORY_SPACE_H
#define ZUN_NN_2D_MEMORY_SPACE_H

#include <cstdint>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "memory/zun_nn_mem_buffer.h"

// A plane of layer indices by pool bytes into which a caller places single
// rectangles, asking first for the lowest aligned offset at which one fits.
// The caller decides the order; the space holds copies of the placed
// rectangles (absolute offsets), sorted by start offset with equal starts in
// placement order. The two-dimensional packer keeps its placement in one.
//
// Overlap of two half-open ranges [a1, a2) and [b1, b2), in time and in
// address alike: b1 in [a1, a2), or a1 in [b1, b2), or b2 in (a1, a2], or a2
// in (b1, b2]. For non-empty ranges that is a1 < b2 and b1 < a2; an empty
// range [p, p) meets every non-empty one with a1 <= p <= a2, so a zero-size
// rectangle sitting at another's end keeps it out.
//
// Offsets are u32; every sum is formed in 64 bits, and a placement that would
// end past 0xFFFFFFFF is refused.
//
// Only rectangles that share a buffer's time can meet it, so the placed ones
// are also filed by layer index: a walk looks at those filed under the
// buffer's layers (and at the few long-lived ones), in the same start order
// as the whole list, and finds the same offsets. Where merging those layers
// would cost more than the whole list (a small pool of long-lived
// rectangles), it walks the whole list.
class zun_nn_2d_memory_space {
public:
    static constexpr uint32_t kNoOffset = 0xFFFFFFFFu;

    zun_nn_2d_memory_space() = default;

    // The pool's start address, which alignment counts from. 0.
    uint32_t configure_start_addr(uint32_t address);

    // The lowest offset e, searched upwards from `offset`, with start address
    // + header_size + e a multiple of alignment (0 counts as 1), lifted past
    // every placed rectangle met in one walk in start order that shares the
    // buffer's time and the bytes [e + start_offset, e + end_offset). A
    // rectangle is lifted to just after the one it meets, past it when either
    // of the two is empty. The result may still collide with a rectangle the
    // walk passed before the lift (confirm with overlaps). kNoOffset when the
    // buffer would end past 0xFFFFFFFF.
    uint32_t find_next_viable_offset(zun_nn_mem_buffer const& buffer, uint32_t offset,
                                     uint32_t alignment, uint32_t header_size) const;
    // The same, adding to `visited` the placed rectangles the walk looked at.
    uint32_t find_next_viable_offset(zun_nn_mem_buffer const& buffer, uint32_t offset,
                                     uint32_t alignment, uint32_t header_size,
                                     uint64_t& visited) const;

    // Whether a placed rectangle shares the buffer's time and the bytes
    // [offset + start_offset, offset + end_offset).
    bool overlaps(zun_nn_mem_buffer const& buffer, uint32_t offset) const;
    bool overlaps(zun_nn_mem_buffer const& buffer, uint32_t offset, uint64_t& visited) const;

    // Places a copy of the buffer moved up by offset, without looking for
    // collisions, and raises the peak to its end. 0; 5 (nothing placed) when it
    // would end past 0xFFFFFFFF or its end offset lies below its start offset.
    uint32_t add_buffer(zun_nn_mem_buffer const& buffer, uint32_t offset);

    // Removes every rectangle and sets the peak to 0; the start address stays. 0.
    uint32_t clear();

    // The largest end offset placed since construction or the last clear.
    uint32_t get_peak_heap_size() const { return mPeak; }

    // Standard output: " ----- Heap State ----- ", then one line per rectangle
    // in list order: "Buf, id, start time, end time, start offset, end offset".
    void print_memory_state() const;

private:
    // (start offset, placement index): placed rectangles in walking order.
    using start_order = std::set<std::pair<uint32_t, uint32_t>>;

    // Calls visit(rectangle) on the placed rectangles that may share the
    // buffer's time, in start order (equal starts in placement order), until
    // it returns false.
    template <typename Visit>
    void walk(zun_nn_mem_buffer const& buffer, Visit visit) const;

    std::vector<zun_nn_mem_buffer> mPlaced;  // in placement order
    start_order mByStart;                    // all of them
    // Those filed under each layer, sorted as start_order.
    std::unordered_map<uint32_t, std::vector<std::pair<uint32_t, uint32_t>>> mByLayer;
    start_order mLongLived;                  // alive at too many layers to file
    uint32_t mPeak = 0;
    uint32_t mStartAddress = 0;
};

#endif
