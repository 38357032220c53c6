#ifndef ZUN_NN_2D_MEMORY_PACKING_H
#define ZUN_NN_2D_MEMORY_PACKING_H

#include <cstdint>
#include <map>
#include <vector>

#include "memory/zun_nn_2d_memory_space.h"
#include "memory/zun_nn_alloc_strategy.h"
#include "memory/zun_nn_mem_tensor.h"

// Packs one pool: gives every registered memory tensor one offset so that no
// two rectangles of different tensors that share time share bytes, and
// start address + header size + offset is a multiple of the tensor's
// alignment.
//
// pack_tensors(strategy):
//   1. The strategy orders the tensors (see zun_nn_alloc_strategy).
//   2. In that order, each tensor starts at offset 0 and is aligned. Its first
//      rectangle walks the placed rectangles once, upwards by start offset, and
//      is lifted to the lowest aligned offset just after each one it meets.
//   3. If another of its rectangles then meets a placed one, the tensor is
//      lifted (unaligned) until that rectangle clears, and steps 2 and 3 run
//      again at the new offset; the offset only ever grows.
//   4. All its rectangles are placed at the offset found; the peak is the
//      largest end offset placed.
// It does not look for the smallest peak: the result is the first fit of one
// order. The scratch search packs copies with several strategies and keeps
// the best.
//
// Each packing works in place and recomputes the order, the placement, the
// peak and every offset; only the random generator (x := 16807 x mod
// (2^31 - 1), seeded with 1) carries over from one packing to the next. A
// failed packing leaves the rectangles placed so far and the offsets of their
// tensors (the others read as not placed); callers discard it. Copies and
// assignments take everything, the generator state included.
//
// Statuses: 0 success, 1 not placed, 2 unknown strategy, 4 order does not
// cover every tensor (a layer-peak order meets a tensor alive at no layer) or
// id mismatch, 5 invalid tensor or no room below 4 GiB, 11 unknown id.
class zun_nn_2d_memory_packing {
public:
    static constexpr uint32_t kNotPlaced = 0xFFFFFFFFu;

    zun_nn_2d_memory_packing() = default;
    virtual ~zun_nn_2d_memory_packing() = default;
    zun_nn_2d_memory_packing(zun_nn_2d_memory_packing const&) = default;
    zun_nn_2d_memory_packing& operator=(zun_nn_2d_memory_packing const&) = default;

    // Registers a copy of the tensor under id, not placed yet. Refused (error
    // logged, nothing registered), checked in this order: id differs from the
    // tensor's id (4, "Tensor id mismatch"); no buffer (5, "Tensor id %d has no
    // buffers"); buffers not sorted by start offset (5, "Buffers are not in
    // ascending order"); id already registered (5, "Tensor already added to
    // memory plan %d"); alignment 0 (5, "Tensor id %d has alignment 0"); a
    // buffer ending below its start (5, "Tensor id %d has a buffer that ends
    // before it starts").
    uint32_t add_tensor(uint32_t id, zun_nn_mem_tensor const& tensor);

    // The pool's start address, which alignment counts from. 0.
    uint32_t configure_start_addr(uint32_t address);

    // Orders and places every tensor (see above). 5 with no tensor, or when a
    // tensor would end past 0xFFFFFFFF; the ordering's status otherwise.
    virtual uint32_t pack_tensors(zun_nn_alloc_strategy strategy);

    // out := the peak of the last packing (0 before any). 0.
    uint32_t get_peak_size(uint32_t& out) const;
    // out := the tensor's placed offset; 11 for an unknown id, 1 when it is
    // not placed.
    uint32_t get_tensor_offset(uint32_t id, uint32_t& out) const;
    // out := the registered tensor (relative offsets); 11 for an unknown id.
    uint32_t get_tensor(uint32_t id, zun_nn_mem_tensor& out) const;

    // Forgets every tensor and the placement; the start address and the
    // generator state stay. 0.
    uint32_t reset();

    // Sets the order for a strategy: registration order, a stable sort by the
    // strategy's key (a NaN ratio ranks last), a layer-peak order, or a
    // shuffle. 2 for a strategy outside 0 to 21.
    uint32_t pre_sort_mem_tensors(zun_nn_alloc_strategy strategy);
    // Layers by the summed size of the tensors alive there (u32), largest or
    // smallest first, ties in layer order; then each layer's tensors, sorted
    // by the strategy's key, that no earlier layer listed. 2 outside 11 to 20;
    // 4 when a tensor is alive at no layer.
    uint32_t pre_sort_layer_peak_order(zun_nn_alloc_strategy strategy);
    // out := list without repeats, first occurrences kept. 0 when out holds
    // exactly count values; 4 otherwise, and at once for a value not below
    // count. out may be list itself.
    static uint32_t remove_duplicate_indices(std::vector<uint32_t> const& list, std::vector<uint32_t>& out,
                                             uint32_t count);

    // Work of the last packing: placed rectangles its walks looked at plus
    // rectangles it placed. A search clock counts it instead of reading time.
    uint64_t get_work_units() const { return mWorkUnits; }
    // The id of the tensor the last packing found no room for below 4 GiB;
    // kNotPlaced when it found none such.
    uint32_t get_unplaced_tensor_id() const { return mUnplaced; }

private:
    struct entry {
        zun_nn_mem_tensor tensor;
        uint32_t offset;
    };

    // any_empty: some registered rectangle has no bytes.
    uint32_t find_offset(zun_nn_mem_tensor const& tensor, bool any_empty, uint32_t& offset);
    uint32_t place(entry& e, uint32_t offset);
    void sort_by_keys(zun_nn_alloc_strategy strategy);
    void shuffle_order();
    uint32_t next_random();

    std::vector<entry> mEntries;
    std::map<uint32_t, uint32_t> mTensorIndex;
    std::vector<uint32_t> mOrder;
    zun_nn_2d_memory_space mSpace;  // the placed rectangles, the peak and the start address
    uint32_t mRandomState = 1;
    uint64_t mWorkUnits = 0;
    uint32_t mUnplaced = kNotPlaced;
};

#endif
