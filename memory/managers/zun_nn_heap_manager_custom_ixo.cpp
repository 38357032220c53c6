/*
 * Forwards to the shared append, which aligns the data behind the header.
 */
#include "memory/managers/zun_nn_heap_manager_custom_ixo.h"

uint32_t zun_nn_heap_manager_custom_ixo::allocate(uint32_t size, uint32_t alignment, uint32_t header) {
    return append_with_header(size, alignment, header);
}
