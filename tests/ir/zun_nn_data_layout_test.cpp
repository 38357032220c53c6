/*
 * Checks the identity default and the equality rule of the layout type, and the same identity
 * default of the shape annotation. In both types set_default(n) replaces whatever order was there
 * with 0 to n-1, or with an empty order when n is zero or negative.
 */
#include <gtest/gtest.h>

#include <vector>

#include "ir/zun_nn_data_layout.h"
#include "ir/zun_nn_shape_annotation.h"

namespace {

TEST(DataLayout, SetDefaultGivesIdentityAndClearsBlockAndBits) {
    zun_nn_data_layout layout;
    layout.order = {3, 1};
    layout.channel_block = 8;
    layout.element_bits = 16;
    layout.set_default(4);
    EXPECT_EQ(layout.order, (std::vector<int32_t>{0, 1, 2, 3}));
    EXPECT_EQ(layout.channel_block, 0);
    EXPECT_EQ(layout.element_bits, 0);
}

TEST(DataLayout, SetDefaultOfNoDimensionsIsEmpty) {
    for (int n : {0, -1, -100}) {
        zun_nn_data_layout layout;
        layout.order = {0, 1};
        layout.set_default(n);
        EXPECT_TRUE(layout.order.empty()) << n;
    }
}

// Layouts of 8 and 32 element bits compare equal when order and block match, so a caller that
// cares about the width must compare it separately.
TEST(DataLayout, EqualityComparesOrderAndChannelBlockOnly) {
    zun_nn_data_layout a;
    a.order = {0, 2, 3, 1};
    a.channel_block = 4;
    a.element_bits = 8;
    zun_nn_data_layout b = a;
    b.element_bits = 32;
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a != b);

    zun_nn_data_layout other_block = a;
    other_block.channel_block = 8;
    EXPECT_FALSE(a == other_block);
    EXPECT_TRUE(a != other_block);

    zun_nn_data_layout other_order = a;
    other_order.order = {0, 1, 2, 3};
    EXPECT_FALSE(a == other_order);

    // {0, 2, 3} is a prefix of {0, 2, 3, 1}; the differing length alone must make them unequal.
    zun_nn_data_layout shorter = a;
    shorter.order.pop_back();
    EXPECT_FALSE(a == shorter);
}

TEST(ShapeAnnotation, SetDefaultGivesIdentity) {
    zun_nn_shape_annotation annotation;
    annotation.set_default(3);
    EXPECT_EQ(annotation.order, (std::vector<int32_t>{0, 1, 2}));
    annotation.set_default(0);
    EXPECT_TRUE(annotation.order.empty());
    annotation.order = {1};
    annotation.set_default(-2);
    EXPECT_TRUE(annotation.order.empty());
}

}  // namespace
