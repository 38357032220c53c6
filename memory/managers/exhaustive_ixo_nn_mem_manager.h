#ifndef EXHAUSTIVE_IXO_NN_MEM_MANAGER_H
#define EXHAUSTIVE_IXO_NN_MEM_MANAGER_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "memory/managers/MemPool.h"
#include "memory/managers/zun_nn_mem_manager_ixo.h"

// Looks for scratch offsets that fit a pool exactly as large as the
// simulated peak: step by step (one step per executed target), every
// combination of low-end and high-end placements of the records born in the
// step, backtracking when a later step cannot be placed. Mask bit i places
// the i-th record born in the step at the low end; mask 0 comes first.
//
// The search is exponential, so it is bounded by its time-out, read on the
// search clock (work units, not wall time) before every mask; the plan
// therefore depends only on the input. It keeps its own stack, so long
// graphs cannot exhaust the thread's.
//
// plan_allocations: 0; 5 more than 31 records born in the first step (or a
// release the first step cannot make); 11 every combination failed; 12 timed
// out, with a warning; else the persistent and constant planning's status.
class exhaustive_ixo_nn_mem_manager : public zun_nn_mem_manager_ixo {
public:
    static constexpr uint32_t kMaxBirthsPerStep = 31;

    exhaustive_ixo_nn_mem_manager() = default;

    int plan_allocations() override;

    // Splits the events into steps: the records born and those released
    // before each peak, plus one step after the last peak.
    void build_hit_list();
    int try_alloc(uint32_t step);
    // Replays the events on the manager's pool with the placements the
    // search chose: 0; 1 an allocation that does not fit; 5 a release of a
    // record without chunk (or an event naming no record).
    int compute_offsets();

    MemPool const& search_pool() const { return mSearchPool; }
    std::vector<std::vector<uint32_t>> const& born_lists() const { return mBorn; }
    std::vector<std::vector<uint32_t>> const& dead_lists() const { return mDead; }
    std::vector<bool> const& top_flags() const { return mTop; }

private:
    // One step of the backtracking walk.
    struct frame {
        uint32_t step;
        uint64_t next_mask;
        uint64_t mask_count;
        MemPool saved;
    };
    // Pushes the step's frame (true), or gives the step's result at once.
    bool open_step(uint32_t step, std::vector<frame>& stack, int& result) const;
    // Frees the step's dead records and places its born ones by `mask`:
    // 0; 1 a placement failed; 5 a release failed.
    int place_step(uint32_t step, uint64_t mask);

    MemPool mSearchPool;
    std::vector<std::vector<uint32_t>> mBorn;
    std::vector<std::vector<uint32_t>> mDead;
    std::vector<bool> mTop;
};

#endif
