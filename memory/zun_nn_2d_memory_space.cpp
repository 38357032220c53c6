#include "memory/zun_nn_2d_memory_space.h"

#include <algorithm>
#include <cstdio>

#include "ir/zun_nn_status.h"

namespace {

constexpr uint64_t kLastByte = 0xFFFFFFFFu;

bool in_closed_open(uint64_t x, uint64_t lo, uint64_t hi) { return lo <= x && x < hi; }
bool in_open_closed(uint64_t x, uint64_t lo, uint64_t hi) { return lo < x && x <= hi; }

bool ranges_overlap(uint64_t a1, uint64_t a2, uint64_t b1, uint64_t b2) {
    return in_closed_open(b1, a1, a2) || in_closed_open(a1, b1, b2) || in_open_closed(b2, a1, a2) ||
           in_open_closed(a2, b1, b2);
}

bool share_time(zun_nn_mem_buffer const& a, zun_nn_mem_buffer const& b) {
    return ranges_overlap(a.start_time, a.end_time, b.start_time, b.end_time);
}

// The lowest e >= offset with start + header + e a multiple of the alignment.
uint64_t align_up(uint64_t offset, uint64_t alignment, uint64_t header, uint64_t start) {
    uint64_t const a = alignment == 0 ? 1 : alignment;
    uint64_t const base = offset + header + start;
    return (base + a - 1) / a * a - header - start;
}

// The candidate's bytes when the buffer sits at offset e.
struct byte_range {
    uint64_t first;
    uint64_t last;  // one past the end
    // No placed rectangle starting above this can meet the range, not even an
    // empty one; the placed list is sorted by start, so a walk stops there.
    uint64_t reach() const { return std::max(first, last); }
};

byte_range range_at(zun_nn_mem_buffer const& buffer, uint64_t e) {
    return {e + buffer.start_offset, e + buffer.end_offset};
}

bool meets(zun_nn_mem_buffer const& buffer, byte_range r, zun_nn_mem_buffer const& placed) {
    return share_time(buffer, placed) &&
           ranges_overlap(r.first, r.last, placed.start_offset, placed.end_offset);
}

}  // namespace

uint32_t zun_nn_2d_memory_space::configure_start_addr(uint32_t address) {
    mStartAddress = address;
    return ZUN_NN_SUCCESS;
}

uint32_t zun_nn_2d_memory_space::find_next_viable_offset(zun_nn_mem_buffer const& buffer, uint32_t offset,
                                                         uint32_t alignment, uint32_t header_size) const {
    uint64_t visited = 0;
    return find_next_viable_offset(buffer, offset, alignment, header_size, visited);
}

uint32_t zun_nn_2d_memory_space::find_next_viable_offset(zun_nn_mem_buffer const& buffer, uint32_t offset,
                                                         uint32_t alignment, uint32_t header_size,
                                                         uint64_t& visited) const {
    bool const empty = buffer.start_offset == buffer.end_offset;
    uint64_t e = align_up(offset, alignment, header_size, mStartAddress);
    for (zun_nn_mem_buffer const& q : mPlaced) {
        byte_range const r = range_at(buffer, e);
        if (q.start_offset > r.reach()) {
            break;
        }
        ++visited;
        if (!meets(buffer, r, q)) {
            continue;
        }
        // Just after q; one byte further when either is empty, since an empty
        // range touching the other's end still meets it.
        bool const past = empty || q.start_offset == q.end_offset;
        uint64_t const clear_of = uint64_t(q.end_offset) + (past ? 1 : 0);
        if (clear_of > buffer.start_offset) {
            e = std::max(e, align_up(clear_of - buffer.start_offset, alignment, header_size, mStartAddress));
        }
    }
    if (range_at(buffer, e).reach() > kLastByte) {
        return kNoOffset;
    }
    return static_cast<uint32_t>(e);
}

bool zun_nn_2d_memory_space::overlaps(zun_nn_mem_buffer const& buffer, uint32_t offset) const {
    uint64_t visited = 0;
    return overlaps(buffer, offset, visited);
}

bool zun_nn_2d_memory_space::overlaps(zun_nn_mem_buffer const& buffer, uint32_t offset,
                                      uint64_t& visited) const {
    byte_range const r = range_at(buffer, offset);
    for (zun_nn_mem_buffer const& q : mPlaced) {
        if (q.start_offset > r.reach()) {
            break;
        }
        ++visited;
        if (meets(buffer, r, q)) {
            return true;
        }
    }
    return false;
}

uint32_t zun_nn_2d_memory_space::add_buffer(zun_nn_mem_buffer const& buffer, uint32_t offset) {
    byte_range const r = range_at(buffer, offset);
    if (r.last < r.first || r.last > kLastByte) {
        return ZUN_NN_ERR_INVALID;
    }
    zun_nn_mem_buffer placed = buffer;
    placed.start_offset = static_cast<uint32_t>(r.first);
    placed.end_offset = static_cast<uint32_t>(r.last);
    auto above = std::find_if(mPlaced.begin(), mPlaced.end(),
                              [&](zun_nn_mem_buffer const& q) { return q.start_offset > placed.start_offset; });
    mPlaced.insert(above, placed);
    mPeak = std::max(mPeak, placed.end_offset);
    return ZUN_NN_SUCCESS;
}

uint32_t zun_nn_2d_memory_space::clear() {
    mPlaced.clear();
    mPeak = 0;
    return ZUN_NN_SUCCESS;
}

void zun_nn_2d_memory_space::print_memory_state() const {
    std::fputs(" ----- Heap State ----- \n", stdout);
    for (zun_nn_mem_buffer const& q : mPlaced) {
        std::printf("Buf, %u, %u, %u, %u, %u\n", q.tensor_id, q.start_time, q.end_time, q.start_offset,
                    q.end_offset);
    }
    std::fflush(stdout);
}
