/*
 * Serves each allocation through the gap search, asking for the largest gap.
 */
#include "memory/managers/zun_nn_heap_manager_worst_fit.h"

uint32_t zun_nn_heap_manager_worst_fit::allocate(uint32_t size, uint32_t alignment) {
    return allocate_in_gap(size, alignment, gap_choice::largest);
}
