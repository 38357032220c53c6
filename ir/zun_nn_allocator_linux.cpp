/*
 * Wraps each calloc block in a buffer object, so one delete releases both.
 */
#include "ir/zun_nn_allocator_linux.h"

#include <cstdlib>
#include <new>

#include "ir/zun_nn_buffer_linux.h"

zun_nn_buffer* zun_nn_allocator_linux::alloc(unsigned size, unsigned /*alignment*/,
                                             unsigned /*request*/) {
    void* block = std::calloc(size, 1);
    if (block == nullptr) {
        return nullptr;
    }
    zun_nn_buffer* buffer = new (std::nothrow) zun_nn_buffer_linux(block, size);
    if (buffer == nullptr) {
        // No buffer owns the block yet, so it must be freed here or it leaks.
        std::free(block);
    }
    return buffer;
}

void zun_nn_allocator_linux::free(zun_nn_buffer* buffer) { delete buffer; }
