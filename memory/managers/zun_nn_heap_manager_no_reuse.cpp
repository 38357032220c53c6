/*
 * Checks that a block covers the range but leaves it listed, so repeating a release succeeds
 * again.
 */
#include "memory/managers/zun_nn_heap_manager_no_reuse.h"

#include "ir/zun_nn_status.h"

int zun_nn_heap_manager_no_reuse::deallocate(uint32_t offset, uint32_t size) {
    size_t index = 0;
    uint64_t begin = 0;
    uint64_t end = 0;
    return find_covering(offset, size, index, begin, end) ? ZUN_NN_SUCCESS : ZUN_NN_ERR_NOT_FOUND;
}
