#ifndef ZUN_NN_HEAP_MANAGER_CUSTOM_IXO_H
#define ZUN_NN_HEAP_MANAGER_CUSTOM_IXO_H

#include <cstdint>

#include "memory/managers/zun_nn_heap_manager_no_reuse.h"

// The constant pool's heap: a no-reuse heap that can also place a block
// whose data follows a header, so that the data, not the header, is aligned.
class zun_nn_heap_manager_custom_ixo : public zun_nn_heap_manager_no_reuse {
public:
    using zun_nn_heap_manager_no_reuse::allocate;
    using zun_nn_heap_manager_no_reuse::zun_nn_heap_manager_no_reuse;

    // Places [data - header, data + size) after the last block with data
    // aligned; returns base + the offset of the header, or 0xFFFFFFFF for
    // size 0 (or as the plain allocate refuses).
    uint32_t allocate(uint32_t size, uint32_t alignment, uint32_t header);
};

#endif
