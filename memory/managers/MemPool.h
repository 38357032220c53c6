#ifndef MEMPOOL_H
#define MEMPOOL_H

#include <cstdint>
#include <vector>

// One piece of a pool: owned by record `id`, or free with id -1.
struct MemChunk {
    int32_t id;
    uint32_t start;
    uint32_t end;  // exclusive
    bool free;
};

// A pool of `end` bytes tiled by chunks in address order: the first starts
// at 0, each starts where the previous one ends, the last ends at the pool
// end, and after a release no two free chunks are neighbours.
class MemPool {
public:
    // The offset a tensor gets: placed at the low end (bottom) or the high
    // end of the first free chunk, in address order, that takes it aligned.
    // 0 and the offset; 1, offset untouched, when no free chunk takes it.
    // Alignment 0 counts as 1.
    int alloc(int32_t id, uint32_t size, bool bottom, uint32_t alignment, uint32_t& offset);
    // Frees the first chunk carrying `id`, then merges neighbouring free
    // chunks; 5 when no chunk carries it (the merge still runs).
    int free(int32_t id);
    // One free chunk over the whole pool of `size` bytes (or of the current
    // size).
    void reset(uint32_t size);
    void reset();
    // 0 when the chunks tile the pool as described above, else 5.
    int validate_mem_state() const;
    // The chunk list on standard output.
    void print_mem_state() const;

    std::vector<MemChunk> const& chunks() const { return mChunks; }
    uint32_t chunk_count() const { return mCount; }
    uint32_t end() const { return mEnd; }

private:
    std::vector<MemChunk> mChunks;
    uint32_t mCount = 0;
    uint32_t mEnd = 0;
};

#endif
