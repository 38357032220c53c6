/*
 * A local worst-fit heap based at 0 supplies the placement rule; the inherited replay does the
 * rest.
 */
#include "memory/managers/worst_fit_ixo_nn_mem_manager.h"

#include "memory/managers/zun_nn_heap_manager_worst_fit.h"

worst_fit_ixo_nn_mem_manager::worst_fit_ixo_nn_mem_manager() : zun_nn_mem_manager_ixo("worst_fit") {}

int worst_fit_ixo_nn_mem_manager::plan_allocations() {
    zun_nn_heap_manager_worst_fit heap(0);
    return replay_on_heap(heap);
}
