#ifndef WORST_FIT_IXO_NN_MEM_MANAGER_H
#define WORST_FIT_IXO_NN_MEM_MANAGER_H

#include "memory/managers/zun_nn_mem_manager_ixo.h"

// Scratch offsets from replaying the simulated events on a worst-fit heap.
class worst_fit_ixo_nn_mem_manager : public zun_nn_mem_manager_ixo {
public:
    worst_fit_ixo_nn_mem_manager();

    int plan_allocations() override;
};

#endif
