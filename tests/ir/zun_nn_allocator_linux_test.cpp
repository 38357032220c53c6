/*
 * Checks both ends of a block's life in the allocator: 4096 bytes of a fresh block read as zero
 * through its native pointer, and freeing accepts a buffer or null.
 */
#include <gtest/gtest.h>

#include <memory>

#include "ir/zun_nn_allocator_linux.h"

namespace {

TEST(AllocatorLinux, ReturnsZeroFilledBlock) {
    zun_nn_allocator_linux allocator;
    zun_nn_buffer* buffer = allocator.alloc(4096, 4096, 2);
    ASSERT_NE(buffer, nullptr);
    auto* bytes = static_cast<unsigned char*>(buffer->native());
    ASSERT_NE(bytes, nullptr);
    for (int i = 0; i < 4096; ++i) {
        ASSERT_EQ(bytes[i], 0) << i;
    }
    EXPECT_EQ(buffer->complete(), 0);
    allocator.free(buffer);
}

TEST(AllocatorLinux, FreeOfNullIsANoOp) {
    zun_nn_allocator_linux allocator;
    allocator.free(nullptr);
}

}  // namespace
