/*
 * Runs the shared replay on a first-fit heap that lives only for this call and starts at 0.
 */
#include "memory/managers/first_fit_ixo_nn_mem_manager.h"

#include "memory/managers/zun_nn_heap_manager_first_fit.h"

first_fit_ixo_nn_mem_manager::first_fit_ixo_nn_mem_manager() : zun_nn_mem_manager_ixo("first_fit") {}

int first_fit_ixo_nn_mem_manager::plan_allocations() {
    zun_nn_heap_manager_first_fit heap(0);
    return replay_on_heap(heap);
}
