/*
 * Picks the gap with the least room after alignment, otherwise appends.
 */
#include "memory/managers/zun_nn_heap_manager_best_fit.h"

uint32_t zun_nn_heap_manager_best_fit::allocate(uint32_t size, uint32_t alignment) {
    return allocate_in_gap(size, alignment, gap_choice::smallest);
}
