#ifndef ZUN_NN_POOL_SIZES_H
#define ZUN_NN_POOL_SIZES_H

#include <cstdint>

class zun_nn_compiler_internal;

// The byte sizes of the three device memory pools a memory planner decides.
struct zun_nn_pool_sizes {
    uint32_t scratch = 0;
    uint32_t persistent = 0;
    uint32_t constant = 0;

    // How every planner ends: the sizes go into IXO_SCRATCH_MEM_SIZE,
    // IXO_PERSIST_MEM_SIZE and IXO_CONSTANT_MEM_SIZE, in this order, where
    // the model writer reads them, followed by one information line each.
    void publish(zun_nn_compiler_internal& compiler) const;
};

#endif
