#ifndef ZUN_NN_ALLOCATOR_H
#define ZUN_NN_ALLOCATOR_H

#include "ir/zun_nn_buffer.h"

// Source of the model binary's memory. The caller owns every buffer alloc()
// returns until it hands it back through free() of the same allocator.
class zun_nn_allocator {
public:
    virtual ~zun_nn_allocator() = default;
    virtual zun_nn_buffer* alloc(unsigned size, unsigned alignment, unsigned request) = 0;
    virtual void free(zun_nn_buffer* buffer) = 0;
};

#endif
