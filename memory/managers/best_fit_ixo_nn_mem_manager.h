#ifndef BEST_FIT_IXO_NN_MEM_MANAGER_H
#define BEST_FIT_IXO_NN_MEM_MANAGER_H

#include "memory/managers/zun_nn_mem_manager_ixo.h"

// Scratch offsets from replaying the simulated events on a best-fit heap.
class best_fit_ixo_nn_mem_manager : public zun_nn_mem_manager_ixo {
public:
    best_fit_ixo_nn_mem_manager();

    int plan_allocations() override;
};

#endif
