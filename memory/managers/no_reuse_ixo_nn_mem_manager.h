#ifndef NO_REUSE_IXO_NN_MEM_MANAGER_H
#define NO_REUSE_IXO_NN_MEM_MANAGER_H

#include "memory/managers/zun_nn_mem_manager_ixo.h"

// Scratch offsets from replaying the simulated events on a heap that never reuses memory.
class no_reuse_ixo_nn_mem_manager : public zun_nn_mem_manager_ixo {
public:
    no_reuse_ixo_nn_mem_manager();

    int plan_allocations() override;
};

#endif
