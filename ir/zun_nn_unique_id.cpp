/*
 * Keeps a cursor beside a set of reserved ids; a request moves the cursor past reserved values,
 * and a reset rewinds it, so ids given out earlier can then come again.
 */
#include "ir/zun_nn_unique_id.h"

#include "ir/zun_nn_status.h"

zun_nn_unique_id::zun_nn_unique_id(uint32_t first) : mFirst(first), mNext(first) {}

uint32_t zun_nn_unique_id::get_next_valid_id() {
    uint32_t candidate = mNext;
    // Unsigned arithmetic: the walk wraps past 0xFFFFFFFF instead of overflowing.
    while (mReserved.count(candidate) != 0) {
        ++candidate;
    }
    mNext = candidate + 1;
    return candidate;
}

int zun_nn_unique_id::add_reserve_id(uint32_t id) {
    mReserved.insert(id);
    return ZUN_NN_SUCCESS;
}

int zun_nn_unique_id::reset_reserve_ids() {
    mReserved.clear();
    mNext = mFirst;
    return ZUN_NN_SUCCESS;
}
