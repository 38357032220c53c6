/*
 * Searches for low-end or high-end placements that fit the scratch records into a pool of fixed
 * size. plan_allocations turns the events into per-step lists, try_alloc walks the steps depth
 * first on mSearchPool, and the winning choices become record flags, which compute_offsets replays
 * on the separate mPool. The clock and mLastReading are shared by the walk and the table of known
 * failures, so a remembered failure costs the same units as walking it again.
 */
#include "memory/managers/exhaustive_ixo_nn_mem_manager.h"

#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"

int exhaustive_ixo_nn_mem_manager::plan_allocations() {
    build_hit_list();
    mSearchStart.start();
    mTop.assign(mRecords.size(), false);
    mSearchPool.reset(mScratchSize);
    // The keys hold only the step and the pool, not the sizes of records still to come, so
    // failures from an earlier plan must not survive into this one.
    mFailures.clear();
    mLastReading = 0;
    int const r = try_alloc(0);
    if (r != ZUN_NN_SUCCESS) {
        return r;
    }
    // Flags are set only after the whole search succeeds; a failed search leaves them alone but
    // may already have overwritten record offsets. A true entry in mTop means the low end, and
    // compute_offsets reads the flag the same way, so the two must change together.
    for (size_t i = 0; i < mRecords.size(); ++i) {
        if (mTop[i]) {
            mRecords[i].flags |= IXO_TENSOR_FLAG_TOP;
        }
    }
    return plan_other_pools();
}

void exhaustive_ixo_nn_mem_manager::build_hit_list() {
    mBorn.clear();
    mDead.clear();
    for_each_step([&](std::vector<uint32_t> const& born, std::vector<uint32_t> const& dead, bool) -> int {
        mBorn.push_back(born);
        mDead.push_back(dead);
        return ZUN_NN_SUCCESS;
    });
}

bool exhaustive_ixo_nn_mem_manager::open_step(uint32_t step, std::vector<frame>& stack, int& result) const {
    if (step >= mBorn.size()) {
        result = ZUN_NN_SUCCESS;
        return false;
    }
    size_t const n = mBorn[step].size();
    if (n > kMaxBirthsPerStep) {
        result = ZUN_NN_ERR_INVALID;
        return false;
    }
    // Three births give 8 masks. A step without births still gets one mask, which carries out its
    // releases.
    stack.push_back(frame{step, 0, uint64_t(1) << n, MemPool(), state_key(step), mSearchStart.get_units()});
    return true;
}

// The key is the raw bytes of the step followed by 13 bytes per chunk, so different states cannot
// run together into the same key.
std::string exhaustive_ixo_nn_mem_manager::state_key(uint32_t step) const {
    std::string key;
    auto put = [&key](uint32_t value) { key.append(reinterpret_cast<char const*>(&value), sizeof(value)); };
    put(step);
    for (MemChunk const& chunk : mSearchPool.chunks()) {
        put(static_cast<uint32_t>(chunk.id));
        put(chunk.start);
        put(chunk.end);
        key.push_back(chunk.free ? '\1' : '\0');
    }
    return key;
}

bool exhaustive_ixo_nn_mem_manager::timed_out() {
    mLastReading = mSearchStart.get_units();
    if (mSearchStart.elapsed_seconds() > mTimeoutSecs) {
        zun_nn_logging::warn("Exhuastive search memory plan timed out! Falling back to heuristics.");
        return true;
    }
    return false;
}

bool exhaustive_ixo_nn_mem_manager::replay_failure(std::string const& key, int& result) {
    auto const it = mFailures.find(key);
    if (it == mFailures.end()) {
        return false;
    }
    known_failure const& failure = it->second;
    // For a failure of 500 units last read at 450, this adds 450, reads the clock, then adds the
    // other 50. mLastReading thus ends where a repeated walk would leave it, which the enclosing
    // frames' own entries depend on.
    mSearchStart.add_units(failure.last_reading);
    if (timed_out()) {
        result = ZUN_NN_ERR_TIMEOUT;
        return true;
    }
    mSearchStart.add_units(failure.units - failure.last_reading);
    result = failure.result;
    return true;
}

void exhaustive_ixo_nn_mem_manager::keep_failure(frame const& done, int result) {
    if (mFailures.size() < kMaxKnownFailures) {
        // Neither difference can wrap, because the clock is read before a frame's first mask and
        // so mLastReading is at least units_at_open.
        mFailures.emplace(done.key, known_failure{result, mSearchStart.get_units() - done.units_at_open,
                                                  mLastReading - done.units_at_open});
    }
}

int exhaustive_ixo_nn_mem_manager::place_step(uint32_t step, uint64_t mask) {
    // Releases come first so that the step's new records can take the freed space. They look
    // chunks up by record index while placement stores record.id, so the two must be equal.
    for (uint32_t index : mDead[step]) {
        if (mSearchPool.free(static_cast<int32_t>(index)) != ZUN_NN_SUCCESS) {
            return ZUN_NN_ERR_INVALID;
        }
    }
    std::vector<uint32_t> const& born = mBorn[step];
    for (size_t i = 0; i < born.size(); ++i) {
        if (born[i] >= mRecords.size()) {
            return ZUN_NN_ERR_FAILED;
        }
        TensorRecord& record = mRecords[born[i]];
        // Mask 5 (binary 101) puts the first and third records at the low end and the second at
        // the high end.
        bool const bottom = ((mask >> i) & 1u) != 0;
        if (mSearchPool.alloc(static_cast<int32_t>(record.id), record.size, bottom, record.alignment,
                              record.offset) != ZUN_NN_SUCCESS) {
            return ZUN_NN_ERR_FAILED;
        }
        mTop[born[i]] = bottom;
    }
    return ZUN_NN_SUCCESS;
}

int exhaustive_ixo_nn_mem_manager::try_alloc(uint32_t step) {
    // Each frame stands for one call of the recursive walk: "result" is the
    // answer of the step above the top frame, to be handled by the top frame,
    // or, with "pending" set, the top frame must try its next mask.
    std::vector<frame> stack;
    int result = ZUN_NN_SUCCESS;
    if (!open_step(step, stack, result)) {
        return result;
    }
    bool pending = true;
    while (!stack.empty()) {
        frame& top = stack.back();
        if (!pending) {
            if (result == ZUN_NN_SUCCESS || result == ZUN_NN_ERR_TIMEOUT) {
                return result;
            }
            // A later step failed, so its changes and this mask's placements are undone before the
            // next mask.
            mSearchPool = top.saved;
            pending = true;
            continue;
        }
        if (top.next_mask == top.mask_count) {
            keep_failure(top, ZUN_NN_ERR_NOT_FOUND);
            stack.pop_back();
            result = ZUN_NN_ERR_NOT_FOUND;
            pending = false;
            continue;
        }
        if (timed_out()) {
            return ZUN_NN_ERR_TIMEOUT;
        }
        // A mask costs as many units as the pool has chunks, counted before placement changes the
        // list.
        mSearchStart.add_units(mSearchPool.chunk_count());
        top.saved = mSearchPool;
        uint64_t const mask = top.next_mask++;
        int const placed = place_step(top.step, mask);
        if (placed == ZUN_NN_ERR_INVALID) {
            // A release that fails ends this step's walk at once.
            keep_failure(top, ZUN_NN_ERR_INVALID);
            stack.pop_back();
            result = ZUN_NN_ERR_INVALID;
            pending = false;
            continue;
        }
        if (placed != ZUN_NN_SUCCESS) {
            mSearchPool = top.saved;
            continue;
        }
        uint32_t const next = top.step + 1;
        if (next < mBorn.size() && replay_failure(state_key(next), result)) {
            pending = false;
            continue;
        }
        // Opening a step may reallocate the stack, so top must not be used after this call.
        pending = open_step(next, stack, result);
    }
    return result;
}

int exhaustive_ixo_nn_mem_manager::compute_offsets() {
    mPool.reset(mScratchSize);
    return replay_events(
        [&](TensorRecord& record) {
            bool const bottom = (record.flags & IXO_TENSOR_FLAG_TOP) != 0;
            return mPool.alloc(static_cast<int32_t>(record.id), record.size, bottom, record.alignment, record.offset);
        },
        [&](TensorRecord& record) { return mPool.free(static_cast<int32_t>(record.id)); });
}
