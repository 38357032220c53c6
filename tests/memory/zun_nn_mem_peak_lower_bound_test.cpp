/*
 * Checks a lower bound on the memory a set of tensors needs: the bytes alive at each layer are
 * added up, and the largest sum is the answer. Lifetimes are half open, so a tensor ending at
 * layer 2 and one starting there don't add. The cases build tensors from rectangles of layers and
 * bytes and compare the bound with a hand-worked number.
 */
#include <gtest/gtest.h>

#include <vector>

#include "memory/zun_nn_mem_peak_lower_bound.h"
#include "tests/memory/zun_test_mem_tensors.h"

namespace {

TEST(MemPeakLowerBoundTest, NoTensorsNeedNothing) { EXPECT_EQ(zun_nn_mem_peak_lower_bound({}), 0u); }

TEST(MemPeakLowerBoundTest, LifetimesThatOnlyTouchNeedTheLarger) {
    EXPECT_EQ(zun_nn_mem_peak_lower_bound({zun_test_rect_tensor(1, 0, 2, 40), zun_test_rect_tensor(2, 2, 4, 24)}),
              40u);
}

TEST(MemPeakLowerBoundTest, TensorsSharingALayerAdd) {
    EXPECT_EQ(zun_nn_mem_peak_lower_bound({zun_test_rect_tensor(1, 0, 2, 40), zun_test_rect_tensor(2, 1, 3, 8)}), 48u);
}

// At layer 1 the tensor's rectangles cover [0, 80) once, though they add to 112.
TEST(MemPeakLowerBoundTest, BytesTwoRectanglesOfOneTensorShareCountOnce) {
    zun_nn_mem_tensor t(1, 1, 0);
    t.add_buffer(1, 0, 4, 0, 64);
    t.add_buffer(2, 1, 2, 16, 32);
    t.add_buffer(3, 1, 2, 48, 80);
    // The 80 covered bytes plus 8 of the second tensor give 88; adding rectangle sizes would give
    // 120.
    EXPECT_EQ(zun_nn_mem_peak_lower_bound({t, zun_test_rect_tensor(4, 1, 2, 8)}), 88u);
}

TEST(MemPeakLowerBoundTest, OnlyTheRectanglesAliveAtALayerCount) {
    zun_nn_mem_tensor t(1, 1, 0);
    t.add_buffer(1, 0, 1, 0, 32);
    t.add_buffer(2, 1, 2, 32, 48);
    EXPECT_EQ(zun_nn_mem_peak_lower_bound({t, zun_test_rect_tensor(3, 1, 2, 8)}), 32u);  // layer 0: 32, layer 1: 24
}

TEST(MemPeakLowerBoundTest, EmptyLifetimesAndSizesAddNothing) {
    EXPECT_EQ(zun_nn_mem_peak_lower_bound({zun_test_rect_tensor(1, 3, 3, 100), zun_test_rect_tensor(2, 0, 1, 0),
                                           zun_test_rect_tensor(3, 0, 1, 8)}),
              8u);
}

// At layer 1 both are alive, and a 32-bit sum would wrap to 0x80000000.
TEST(MemPeakLowerBoundTest, SumsGoBeyond32Bits) {
    EXPECT_EQ(zun_nn_mem_peak_lower_bound(
                  {zun_test_rect_tensor(1, 0, 2, 0xC0000000u), zun_test_rect_tensor(2, 1, 0xFFFFFFFFu, 0xC0000000u)}),
              0x180000000u);
}

}  // namespace
