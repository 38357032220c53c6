#ifndef ZUN_NN_MEM_MANAGER_IXO_H
#define ZUN_NN_MEM_MANAGER_IXO_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "lowering/records/ixo_tensor.h"
#include "memory/managers/MemPool.h"
#include "memory/zun_nn_search_clock.h"

class zun_nn_heap_manager;
class zun_nn_target_ixo;

// What a manager knows of one registered accelerator tensor record.
struct TensorRecord {
    uint32_t id = 0;          // own index
    uint32_t size = 0;        // bytes
    int32_t ref_count = 0;    // references still pending during simulation
    uint32_t flags = 0;       // the record's flag word; the search may add the top bit
    int32_t fused_to = -1;    // record whose memory this one shares, -1 for none
    bool input = false;       // graph input
    bool output = false;      // graph output
    uint32_t offset = 0xFFFFFFFFu;  // in its pool; 0xFFFFFFFF until placed
    uint32_t alignment = 1;   // at least 1
};

enum : int32_t { MEM_EVENT_ALLOC = 0, MEM_EVENT_FREE = 1, MEM_EVENT_PEAK = 2 };

// One step of a simulated run: a record allocated or freed (value = record
// index), or a target executed (value = the scratch size in use).
struct MemEvent {
    int32_t kind;
    int32_t value;
};

// Identical intervals overlap, empty ones included; otherwise the interval
// that starts later must start before the other ends. Offsets are read as
// signed 32-bit values (0xFFFFFFFF: -1), ends computed in 64 bits.
bool overlap_check(int64_t a_start, int64_t a_end, int64_t b_start, int64_t b_end);
// Ordering of offsets: b before a.
bool overlaps(uint32_t a, uint32_t b);

// Base of the legacy memory managers. An allocation simulator feeds it the
// events of one run (alloc_tensor, free_tensor, check_peak_mem); a subclass
// turns the events into scratch offsets (plan_allocations); the base then
// validates the plan, places the persistent and constant pools and writes
// offsets and flags back into the accelerator records, which it never owns.
//
// Flag bits of the records: 0 constant, 2 buffer, 7 persistent, 22 top
// placement, 30 graph input, 31 graph output. Scratch: bit 2 without 0 or 7.
//
// Status codes: 0; 1 an offset beyond its pool, an unplaced record or a
// refused heap allocation; 5 a missing or duplicate tensor, an index out of
// range, a fused chain that does not end, a non-buffer scratch allocation, a
// release below zero, an overlap, alignment 0 or a size past 4 GiB.
class zun_nn_mem_manager_ixo {
public:
    static constexpr uint32_t kUnplaced = 0xFFFFFFFFu;
    // Links a fused chain may have before it counts as a loop.
    static constexpr uint32_t kMaxFusedLinks = 101;

    zun_nn_mem_manager_ixo();
    virtual ~zun_nn_mem_manager_ixo();
    zun_nn_mem_manager_ixo(zun_nn_mem_manager_ixo const&) = delete;
    zun_nn_mem_manager_ixo& operator=(zun_nn_mem_manager_ixo const&) = delete;

    // One record per non-null entry of `all`, in order; marks inputs and
    // outputs. Null entries (and entries a refusal left) stay empty records
    // without tensor.
    virtual int register_all_tensors(std::vector<ixo_tensor*> const& all, std::vector<ixo_tensor*> const& inputs,
                                     std::vector<ixo_tensor*> const& outputs);
    virtual int plan_allocations() = 0;
    // Replays the events against the targets, logging one trace text, and
    // checks that no two records live at one peak overlap.
    virtual int validate_memory_plan(std::vector<zun_nn_target_ixo*> const& targets);
    virtual int set_ixo_flags();
    virtual int set_ixo_offsets(bool exclude_io);
    virtual uint32_t scratch_mem_size() const { return mScratchSize; }
    virtual uint32_t persistant_mem_size() const { return mPersistentSize; }
    virtual uint32_t constant_mem_size() const { return mConstantSize; }
    virtual int alloc_tensor(uint32_t index, uint32_t refs);
    virtual int free_tensor(uint32_t index);
    virtual int check_peak_mem();

    std::string const& name() const { return mName; }
    int set_timeout_secs(uint32_t seconds);
    int plan_persistent_tensors();
    int plan_constant_tensors();
    // The offset of the root of index's fused chain; 0xFFFFFFFF for a chain
    // of more than 101 links or one that leaves the records.
    uint32_t get_parent_offset(uint32_t index) const;
    // 5 (logged) at the first overlapping pair of the records, else 0.
    int check_active_tensor_dont_overlap(std::vector<uint32_t> const& list) const;

    // ---- state the simulators and the stage read or fuse ------------------
    std::vector<TensorRecord>& records() { return mRecords; }
    std::vector<TensorRecord> const& records() const { return mRecords; }
    std::map<ixo_tensor*, uint32_t> const& record_map() const { return mRecordMap; }
    std::vector<ixo_tensor*> const& tensors() const { return mTensors; }
    std::vector<uint32_t> const& active() const { return mActive; }
    std::vector<uint32_t> const& peaks() const { return mPeaks; }
    std::vector<MemEvent> const& events() const { return mEvents; }
    uint32_t timeout_secs() const { return mTimeoutSecs; }

protected:
    explicit zun_nn_mem_manager_ixo(std::string name);

    // Rounded up to the record's alignment, in 64 bits.
    static uint64_t rounded_size(TensorRecord const& record);
    // The root of index's fused chain; false when index or a link leaves the
    // records or the chain has more than 101 links.
    bool find_root(uint32_t index, uint32_t& root) const;
    // Whether the two records overlap (see overlap_check).
    bool records_overlap(uint32_t first, uint32_t second) const;
    // Whether an alloc or free of index makes an event, on `root`: not
    // without a root (status 5) nor for a constant or persistent root
    // (status 0).
    bool event_root(uint32_t index, uint32_t& root, int& status) const;
    // The release of a root that takes events.
    int free_root(uint32_t root);
    // Calls on_alloc or on_free with the record of every alloc and free
    // event in order; the first non-zero status ends the walk.
    template <class Alloc, class Free>
    int replay_events(Alloc on_alloc, Free on_free) {
        for (MemEvent const& event : mEvents) {
            if (event.kind != MEM_EVENT_ALLOC && event.kind != MEM_EVENT_FREE) {
                continue;
            }
            uint32_t const index = static_cast<uint32_t>(event.value);
            if (index >= mRecords.size()) {
                return 5;
            }
            TensorRecord& record = mRecords[index];
            int const status = event.kind == MEM_EVENT_ALLOC ? on_alloc(record) : on_free(record);
            if (status != 0) {
                return status;
            }
        }
        return 0;
    }
    // Splits the events into steps: on_step(born, dead, last) gets the
    // records allocated and released up to each peak event, and once more
    // (last true) what follows the last one. The first non-zero status ends
    // the walk.
    template <class Step>
    int for_each_step(Step on_step) const {
        std::vector<uint32_t> born;
        std::vector<uint32_t> dead;
        for (MemEvent const& event : mEvents) {
            if (event.kind == MEM_EVENT_ALLOC) {
                born.push_back(static_cast<uint32_t>(event.value));
            } else if (event.kind == MEM_EVENT_FREE) {
                dead.push_back(static_cast<uint32_t>(event.value));
            } else if (event.kind == MEM_EVENT_PEAK) {
                int const status = on_step(born, dead, false);
                if (status != 0) {
                    return status;
                }
                born.clear();
                dead.clear();
            }
        }
        return on_step(born, dead, true);
    }
    // Replays the events on `heap` (the replay managers' plan).
    int replay_on_heap(zun_nn_heap_manager& heap);
    // Persistent and constant planning, ORed: how every plan ends.
    int plan_other_pools();

    std::map<ixo_tensor*, uint32_t> mRecordMap;
    std::vector<TensorRecord> mRecords;
    std::vector<ixo_tensor*> mTensors;
    std::vector<uint32_t> mActive;
    std::vector<uint32_t> mPeaks;
    std::vector<MemEvent> mEvents;
    uint32_t mCurrentSize = 0;
    uint32_t mPersistentSize = 0;
    uint32_t mScratchSize = 0;
    uint32_t mConstantSize = 0;
    uint32_t mTimeoutSecs = 60;
    // Search time, counted in work units from the search's start.
    zun_nn_search_clock mSearchStart{zun_nn_search_clock::kExhaustiveUnitsPerSecond};
    MemPool mPool;
    std::string mName;
};

#endif
