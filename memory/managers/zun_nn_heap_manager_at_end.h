#ifndef ZUN_NN_HEAP_MANAGER_AT_END_H
#define ZUN_NN_HEAP_MANAGER_AT_END_H

#include <cstdint>

#include "memory/managers/zun_nn_heap_manager.h"

// Appends every block after the last one; released ranges are given back
// but never reused in front of the last block.
class zun_nn_heap_manager_at_end : public zun_nn_heap_manager {
public:
    using zun_nn_heap_manager::zun_nn_heap_manager;
};

#endif
