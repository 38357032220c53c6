#ifndef ZUN_NN_HEAP_MANAGER_NO_REUSE_H
#define ZUN_NN_HEAP_MANAGER_NO_REUSE_H

#include <cstdint>

#include "memory/managers/zun_nn_heap_manager.h"

// Appends every block and never gives memory back: a release only checks
// that a block covers the range (0, else 11). The peak is then the aligned
// sum of every allocation.
class zun_nn_heap_manager_no_reuse : public zun_nn_heap_manager {
public:
    using zun_nn_heap_manager::zun_nn_heap_manager;

    int deallocate(uint32_t offset, uint32_t size) override;
};

#endif
