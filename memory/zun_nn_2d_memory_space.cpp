#include "memory/zun_nn_2d_memory_space.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "ir/zun_nn_status.h"

namespace {

constexpr uint64_t kLastByte = 0xFFFFFFFFu;
// A rectangle alive at more layers than this is not filed layer by layer
// (nor is a buffer searched that way): it is looked at by every walk.
constexpr uint64_t kMaxFiledLayers = 64;

// Two rectangles alive at [a1, a2) and [b1, b2), both non-empty, share time
// exactly when they share a layer; those are filed under each layer they are
// alive at. An empty or reversed time range meets others by the rule above in
// other ways, so such a rectangle, like a long-lived one, is walked always.
bool filed_by_layer(zun_nn_mem_buffer const& b) {
    return b.start_time < b.end_time && uint64_t(b.end_time) - b.start_time <= kMaxFiledLayers;
}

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
    walk(buffer, [&](zun_nn_mem_buffer const& q) {
        byte_range const r = range_at(buffer, e);
        if (q.start_offset > r.reach()) {
            return false;
        }
        ++visited;
        if (!meets(buffer, r, q)) {
            return true;
        }
        // Just after q; one byte further when either is empty, since an empty
        // range touching the other's end still meets it.
        bool const past = empty || q.start_offset == q.end_offset;
        uint64_t const clear_of = uint64_t(q.end_offset) + (past ? 1 : 0);
        if (clear_of > buffer.start_offset) {
            e = std::max(e, align_up(clear_of - buffer.start_offset, alignment, header_size, mStartAddress));
        }
        return true;
    });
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
    bool found = false;
    walk(buffer, [&](zun_nn_mem_buffer const& q) {
        if (q.start_offset > r.reach()) {
            return false;
        }
        ++visited;
        found = meets(buffer, r, q);
        return !found;
    });
    return found;
}

uint32_t zun_nn_2d_memory_space::add_buffer(zun_nn_mem_buffer const& buffer, uint32_t offset) {
    byte_range const r = range_at(buffer, offset);
    if (r.last < r.first || r.last > kLastByte) {
        return ZUN_NN_ERR_INVALID;
    }
    zun_nn_mem_buffer placed = buffer;
    placed.start_offset = static_cast<uint32_t>(r.first);
    placed.end_offset = static_cast<uint32_t>(r.last);
    auto const index = static_cast<uint32_t>(mPlaced.size());
    mPlaced.push_back(placed);
    std::pair<uint32_t, uint32_t> const key(placed.start_offset, index);
    mByStart.insert(key);
    if (filed_by_layer(placed)) {
        for (uint32_t layer = placed.start_time; layer < placed.end_time; ++layer) {
            std::vector<std::pair<uint32_t, uint32_t>>& filed = mByLayer[layer];
            filed.insert(std::upper_bound(filed.begin(), filed.end(), key), key);
        }
    } else {
        mLongLived.insert(key);
    }
    mPeak = std::max(mPeak, placed.end_offset);
    return ZUN_NN_SUCCESS;
}

// A merge of the sorted sets the buffer's layers file, with the long-lived
// rectangles: a rectangle filed under several of them comes up once from each,
// next to itself in the merged order, and is visited once. The visitors pass
// by a rectangle that shares no time with the buffer, so a walk through every
// placed rectangle finds the same offsets; it is taken for a buffer that is
// not filed, and where the merge would cost more.
template <typename Visit>
void zun_nn_2d_memory_space::walk(zun_nn_mem_buffer const& buffer, Visit visit) const {
    // One run of keys per filed layer, on the stack (a search walks several
    // times per tensor placed, and an allocation per walk cost more than the
    // walk itself on small pools), and the long-lived rectangles beside them.
    struct run {
        std::pair<uint32_t, uint32_t> const* at;
        std::pair<uint32_t, uint32_t> const* end;
    };
    std::array<run, kMaxFiledLayers> runs;
    size_t run_count = 0;
    uint64_t filed = 0;
    bool const by_layer = filed_by_layer(buffer);
    for (uint32_t layer = buffer.start_time; by_layer && layer < buffer.end_time; ++layer) {
        auto const found = mByLayer.find(layer);
        if (found != mByLayer.end() && !found->second.empty()) {
            runs[run_count++] = {found->second.data(), found->second.data() + found->second.size()};
            filed += found->second.size();
        }
    }
    // The merge looks at every run's head for each key it takes: a buffer
    // alive at many crowded layers of a small pool is cheaper to walk whole.
    if (!by_layer || filed * run_count >= mPlaced.size()) {
        for (auto const& key : mByStart) {
            if (!visit(mPlaced[key.second])) {
                return;
            }
        }
        return;
    }
    start_order::const_iterator long_at = mLongLived.begin();
    bool have_previous = false;
    std::pair<uint32_t, uint32_t> previous;
    for (;;) {
        // The least key of the runs' heads; the long-lived set when its head
        // is less still.
        run* next = nullptr;
        for (size_t k = 0; k < run_count; ++k) {
            run& r = runs[k];
            if (r.at != r.end && (next == nullptr || *r.at < *next->at)) {
                next = &r;
            }
        }
        bool const from_long = long_at != mLongLived.end() && (next == nullptr || *long_at < *next->at);
        if (next == nullptr && !from_long) {
            return;
        }
        std::pair<uint32_t, uint32_t> const key = from_long ? *long_at++ : *next->at++;
        if (have_previous && key == previous) {
            continue;
        }
        have_previous = true;
        previous = key;
        if (!visit(mPlaced[key.second])) {
            return;
        }
    }
}

uint32_t zun_nn_2d_memory_space::clear() {
    mPlaced.clear();
    mByStart.clear();
    // Each layer's run is emptied, not dropped: a search packs the same
    // rectangles again and again, and refills the same runs without
    // allocating. A walk passes an empty run by.
    for (auto& filed : mByLayer) {
        filed.second.clear();
    }
    mLongLived.clear();
    mPeak = 0;
    return ZUN_NN_SUCCESS;
}

void zun_nn_2d_memory_space::print_memory_state() const {
    std::fputs(" ----- Heap State ----- \n", stdout);
    for (auto const& start_and_index : mByStart) {
        zun_nn_mem_buffer const& q = mPlaced[start_and_index.second];
        std::printf("Buf, %u, %u, %u, %u, %u\n", q.tensor_id, q.start_time, q.end_time, q.start_offset,
                    q.end_offset);
    }
    std::fflush(stdout);
}
