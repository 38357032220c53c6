#ifndef ZUN_NN_HEAP_MANAGER_BEST_FIT_H
#define ZUN_NN_HEAP_MANAGER_BEST_FIT_H

#include <cstdint>

#include "memory/managers/zun_nn_heap_manager.h"

// Places a block into the smallest gap between blocks that takes it (the
// lower one of equal gaps), else after the last block.
class zun_nn_heap_manager_best_fit : public zun_nn_heap_manager {
public:
    using zun_nn_heap_manager::zun_nn_heap_manager;

    uint32_t allocate(uint32_t size, uint32_t alignment) override;
};

#endif
