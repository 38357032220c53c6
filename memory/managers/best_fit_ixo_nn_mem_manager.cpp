/*
 * Each plan replays on a new heap based at 0, so nothing carries over from an earlier plan.
 */
#include "memory/managers/best_fit_ixo_nn_mem_manager.h"

#include "memory/managers/zun_nn_heap_manager_best_fit.h"

best_fit_ixo_nn_mem_manager::best_fit_ixo_nn_mem_manager() : zun_nn_mem_manager_ixo("best_fit") {}

int best_fit_ixo_nn_mem_manager::plan_allocations() {
    zun_nn_heap_manager_best_fit heap(0);
    return replay_on_heap(heap);
}
