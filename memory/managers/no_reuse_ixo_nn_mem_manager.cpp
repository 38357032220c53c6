/*
 * The heap keeps released blocks in place, so the plan trades a larger pool for never sharing
 * addresses.
 */
#include "memory/managers/no_reuse_ixo_nn_mem_manager.h"

#include "memory/managers/zun_nn_heap_manager_no_reuse.h"

no_reuse_ixo_nn_mem_manager::no_reuse_ixo_nn_mem_manager() : zun_nn_mem_manager_ixo("no_reuse") {}

int no_reuse_ixo_nn_mem_manager::plan_allocations() {
    zun_nn_heap_manager_no_reuse heap(0);
    return replay_on_heap(heap);
}
