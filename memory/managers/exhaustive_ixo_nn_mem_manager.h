#ifndef EXHAUSTIVE_IXO_NN_MEM_MANAGER_H
#define EXHAUSTIVE_IXO_NN_MEM_MANAGER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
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
// What follows a step depends only on the step and the pool the earlier
// steps left, and a chain of like layers reaches the same pool by 2^k ways,
// so the walk keeps the steps and pools it has seen fail, with the units
// their walk counted: met again, the failure is given at once and its units
// are added as if the walk had been repeated (read on the clock at its last
// reading), so the plan, and whether the search times out, stay as they
// were while an exponential walk over repeated pools becomes a linear one.
//
// plan_allocations: 0; 5 more than 31 records born in the first step (or a
// release the first step cannot make); 11 every combination failed; 12 timed
// out, with a warning; else the persistent and constant planning's status.
class exhaustive_ixo_nn_mem_manager : public zun_nn_mem_manager_ixo {
public:
    static constexpr uint32_t kMaxBirthsPerStep = 31;
    // The most failed walks kept: memory stays bounded on graphs whose
    // pools never repeat (a full table only stops adding).
    static constexpr size_t kMaxKnownFailures = size_t(1) << 16;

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
        // The step with the pool it started from, and the clock's units then.
        std::string key;
        uint64_t units_at_open;
    };
    // A walk from one step and pool that failed: its result, the units it
    // counted and those counted at its last clock reading.
    struct known_failure {
        int result;
        uint64_t units;
        uint64_t last_reading;
    };
    // Pushes the step's frame (true), or gives the step's result at once.
    bool open_step(uint32_t step, std::vector<frame>& stack, int& result) const;
    // The step and the search pool as it stands, as one key.
    std::string state_key(uint32_t step) const;
    // Reads the clock (noting its units); past the limit, warns.
    bool timed_out();
    // A failure met before: counts its units, reads the clock where its walk
    // last did, and gives its result (or 12 when that reading times out).
    bool replay_failure(std::string const& key, int& result);
    void keep_failure(frame const& done, int result);
    // Frees the step's dead records and places its born ones by `mask`:
    // 0; 1 a placement failed; 5 a release failed.
    int place_step(uint32_t step, uint64_t mask);

    MemPool mSearchPool;
    std::vector<std::vector<uint32_t>> mBorn;
    std::vector<std::vector<uint32_t>> mDead;
    std::vector<bool> mTop;
    std::unordered_map<std::string, known_failure> mFailures;
    // The clock's units at its last reading.
    uint64_t mLastReading = 0;
};

#endif
