#ifndef ZUN_NN_UNIQUE_ID_H
#define ZUN_NN_UNIQUE_ID_H

#include <cstdint>
#include <unordered_set>

// Hands out ids in ascending order, skipping every id that a caller has
// reserved. An id is handed out at most once until the allocator is reset;
// reserving an id that was already handed out changes nothing for its holder.
class zun_nn_unique_id {
public:
    // The first candidate is `first`; nothing is reserved.
    explicit zun_nn_unique_id(uint32_t first = 0);

    // The smallest candidate at or after the next one that is not reserved
    // (counting in unsigned 32-bit arithmetic); the next candidate then
    // follows it.
    uint32_t get_next_valid_id();
    // Enters the id into the reserved set (a second insert changes nothing); 0.
    int add_reserve_id(uint32_t id);
    // Empties the reserved set and restarts at the first id; 0.
    int reset_reserve_ids();

    uint32_t first() const { return mFirst; }
    bool is_reserved(uint32_t id) const { return mReserved.count(id) != 0; }

private:
    uint32_t mFirst;
    uint32_t mNext;
    std::unordered_set<uint32_t> mReserved;
};

#endif
