#ifndef ZUN_NN_ALLOCATOR_LINUX_H
#define ZUN_NN_ALLOCATOR_LINUX_H

#include "ir/zun_nn_allocator.h"

// Heap allocator: zero-filled blocks from calloc. The alignment and request
// arguments mean nothing to the heap and are ignored.
class zun_nn_allocator_linux : public zun_nn_allocator {
public:
    zun_nn_buffer* alloc(unsigned size, unsigned alignment, unsigned request) override;
    void free(zun_nn_buffer* buffer) override;
};

#endif
