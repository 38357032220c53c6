#ifndef ZUN_NN_HEAP_MANAGER_H
#define ZUN_NN_HEAP_MANAGER_H

#include <cstddef>
#include <cstdint>
#include <vector>

// One allocated address range, relative to the heap's base address; `end`
// is exclusive.
struct HeapBlock {
    uint32_t start;
    uint32_t end;
};

// A one-dimensional address allocator over an address-ordered block list.
// This class appends every block after the last one and releases ranges
// exactly; the subclasses differ in where a new block goes and in whether a
// released range is reused. The peak is the highest end ever reached and
// never shrinks, so it is the size a pool must have.
//
// Offsets handed out include the base address. 0xFFFFFFFF means refused: a
// size or alignment of 0, or a block that would end past 0xFFFFFFFF (all
// arithmetic runs in 64 bits; results that fit are the 32-bit ones).
class zun_nn_heap_manager {
public:
    static constexpr uint32_t kRefused = 0xFFFFFFFFu;

    explicit zun_nn_heap_manager(uint32_t base_addr) : mBaseAddr(base_addr) {}
    virtual ~zun_nn_heap_manager() = default;

    virtual uint32_t allocate(uint32_t size, uint32_t alignment);
    // 0, or 11 when no block covers [offset, offset + size) (size 0: no
    // non-empty block starts at offset; the whole block is released).
    virtual int deallocate(uint32_t offset, uint32_t size);

    uint32_t peak_size() const { return mPeak; }
    // End of the last block; 0 for an empty heap.
    uint32_t curr_size() const;
    uint32_t base_addr() const { return mBaseAddr; }
    // The block list on standard output.
    void dump_state() const;
    // 5 when a block after the first ends below its start or starts below
    // the previous block's end; else 0.
    int validate_heap_state() const;

protected:
    enum class gap_choice { first, smallest, largest };

    // Places the block after the last one.
    uint32_t append(uint32_t size, uint32_t alignment);
    // Places the block into the gap in front of a block that `choice` picks
    // (ties go to the lower address); appends when no gap fits.
    uint32_t allocate_in_gap(uint32_t size, uint32_t alignment, gap_choice choice);
    // Places [data - header, data + size) after the last block, data aligned;
    // returns the offset of the header.
    uint32_t append_with_header(uint32_t size, uint32_t alignment, uint32_t header);
    // The index of the block that [offset, offset + size) lies in (see
    // deallocate), with the range made relative to the base and, for size 0,
    // widened to the whole block; false when there is none.
    bool find_covering(uint32_t offset, uint32_t size, size_t& index, uint64_t& begin, uint64_t& end) const;

private:
    // base + offset + size must stay within 32 bits.
    bool fits(uint64_t offset, uint64_t size) const;

    uint32_t mBaseAddr;
    uint32_t mPeak = 0;
    std::vector<HeapBlock> mBlocks;
};

#endif
