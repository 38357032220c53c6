/*
 * Checks the index arithmetic of zun_nn_window_kernel, from a dimension order to the address of
 * one element. tensor_positions turns an order annotation into the storage position of each
 * logical dimension N, C, H, W, and element_at uses those positions to find an element or return
 * null outside the tensor. read_geometry gathers kernel, stride, dilation and pads, and the
 * geometry's row and col then give the input coordinate of each tap. Those coordinates may be
 * negative in the padding, which is why the null results matter.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "ir/zun_nn_shape_annotation.h"
#include "ir/zun_nn_tensor_accessor.h"
#include "tensor_math/zun_nn_window_kernel.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/common/zun_test_tensors.h"

namespace {

using window = zun_nn_window_kernel;

zun_nn_shape_annotation annotation_of(std::vector<int32_t> order) {
    zun_nn_shape_annotation a;
    a.order = std::move(order);
    return a;
}

struct positions_case {
    const char* name;
    std::vector<int32_t> order;
    bool valid;
    // Entry d is where logical dimension d is stored. Left empty for refused orders, whose
    // positions are not compared.
    std::vector<int> positions;
};

class WindowPositions : public ::testing::TestWithParam<positions_case> {};
void PrintTo(const positions_case& c, std::ostream* os) { *os << c.name; }

TEST_P(WindowPositions, AcceptOnlyPermutationsOfTheFourDimensions) {
    const positions_case& c = GetParam();
    // 7 is no valid position, so an entry left unwritten on success fails the comparison.
    int position[window::kRank] = {7, 7, 7, 7};
    ASSERT_EQ(window::tensor_positions(annotation_of(c.order), position), c.valid);
    if (c.valid) {
        EXPECT_EQ(std::vector<int>(position, position + window::kRank), c.positions);
    }
}

// Negative entries have the rank 4 added: {0, -1, -3, -2} becomes {0, 3, 1, 2}. Repeats are judged
// after that step, so {3, 1, 2, -1} names 3 twice, and -5 still ends up at -1, below the range.
INSTANTIATE_TEST_SUITE_P(
    Cases, WindowPositions,
    ::testing::Values(positions_case{"identity", {0, 1, 2, 3}, true, {0, 1, 2, 3}},
                      positions_case{"channels_last", {0, 3, 1, 2}, true, {0, 3, 1, 2}},
                      positions_case{"negative_from_the_rank", {0, -1, -3, -2}, true, {0, 3, 1, 2}},
                      positions_case{"repeated", {0, 1, 1, 3}, false, {}},
                      positions_case{"negative_repeats", {3, 1, 2, -1}, false, {}},
                      positions_case{"beyond_the_rank", {0, 1, 2, 4}, false, {}},
                      positions_case{"below_minus_rank", {-5, 1, 2, 3}, false, {}},
                      positions_case{"three_entries", {0, 1, 2}, false, {}},
                      positions_case{"five_entries", {0, 1, 2, 3, 4}, false, {}}),
    zun_test_row_name());

TEST(WindowElement, LogicalPositionsFollowTheAnnotation) {
    // Stored N, H, W, C = 1, 2, 2, 3 with values 0..11 in storage order.
    std::vector<float> values(12);
    for (size_t i = 0; i < values.size(); ++i) {
        values[i] = static_cast<float>(i);
    }
    zun_test::tensor_ptr t = zun_test::make_tensor<float>(ZUN_NN_FLOAT32, {1, 2, 2, 3}, values);
    ASSERT_NE(t, nullptr);
    zun_nn_tensor_accessor<float> acc;
    ASSERT_EQ(acc.set_tensor(t.get()), 0);
    int position[window::kRank] = {};
    // Channels are stored last, so C maps to storage dimension 3, H to 1 and W to 2.
    ASSERT_TRUE(window::tensor_positions(annotation_of({0, 3, 1, 2}), position));

    // (n, c, h, w) = (0, 2, 1, 0) is stored at ((0 x 2 + 1) x 2 + 0) x 3 + 2 = 8.
    const float* e = window::element_at(acc, position, 0, 2, 1, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(*e, 8.0f);
    // One step in w moves three values on: ((0 x 2 + 1) x 2 + 1) x 3 + 2 = 11, the last element.
    const float* last = window::element_at(acc, position, 0, 2, 1, 1);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(*last, 11.0f);
}

TEST(WindowElement, PositionsOutsideTheTensorGiveNull) {
    zun_test::tensor_ptr t = zun_test::make_tensor(ZUN_NN_FLOAT32, {1, 1, 2, 2});
    ASSERT_NE(t, nullptr);
    zun_nn_tensor_accessor<float> acc;
    ASSERT_EQ(acc.set_tensor(t.get()), 0);
    int position[window::kRank] = {};
    ASSERT_TRUE(window::tensor_positions(annotation_of({0, 1, 2, 3}), position));

    // Widened before the addition, because max + 1 would overflow in int.
    const int64_t beyond_int = static_cast<int64_t>(std::numeric_limits<int>::max()) + 1;
    // The last valid corner, showing that the nulls below come from the coordinates and not from
    // the setup.
    EXPECT_NE(window::element_at(acc, position, 0, 0, 1, 1), nullptr);
    EXPECT_EQ(window::element_at(acc, position, 0, 0, -1, 0), nullptr);  // padding above
    EXPECT_EQ(window::element_at(acc, position, 0, 0, 0, 2), nullptr);   // padding right
    EXPECT_EQ(window::element_at(acc, position, 1, 0, 0, 0), nullptr);   // past the batch
    EXPECT_EQ(window::element_at(acc, position, 0, 0, beyond_int, 0), nullptr);
    EXPECT_EQ(window::element_at(acc, position, 0, 0, 0, -beyond_int), nullptr);
}

TEST(WindowGeometry, ReadsTheBeforePadsAndPlacesTaps) {
    const std::vector<int> dilation{2, 3};
    window::geometry g;
    // The 9s are the after pads; picking one up in place of 1 or 2 would shift every coordinate
    // checked below.
    ASSERT_TRUE(window::read_geometry({3, 2}, {2, 1}, &dilation, {1, 9, 2, 9}, g));
    EXPECT_EQ(g.kh, 3);
    EXPECT_EQ(g.kw, 2);
    // row(oh, i) = oh x 2 - 1 + i x 2 ; col(ow, j) = ow x 1 - 2 + j x 3
    EXPECT_EQ(g.row(0, 0), -1);
    // 3 x 2 - 1 + 2 x 2 = 9.
    EXPECT_EQ(g.row(3, 2), 9);
    EXPECT_EQ(g.col(0, 0), -2);
    // 4 x 1 - 2 + 1 x 3 = 5.
    EXPECT_EQ(g.col(4, 1), 5);

    window::geometry plain;
    // A null dilation counts as 1 in both directions, so col(1, 1) is 1 x 1 - 0 + 1 x 1 = 2.
    ASSERT_TRUE(window::read_geometry({2, 2}, {1, 1}, nullptr, {0, 0, 0, 0}, plain));
    EXPECT_EQ(plain.dh, 1);
    EXPECT_EQ(plain.dw, 1);
    EXPECT_EQ(plain.col(1, 1), 2);
}

TEST(WindowGeometry, ShortListsAreRefusedAndLeaveTheGeometry) {
    const std::vector<int> one{1};
    const std::vector<int> two{1, 1};
    struct row {
        const char* name;
        std::vector<int> kernel;
        std::vector<int> stride;
        // Points at one or two above, which must outlive the rows; null means no dilation was
        // given.
        const std::vector<int>* dilation;
        std::vector<int> pads;
    };
    // Each row shortens exactly one list, so its refusal can only come from that list.
    const row rows[] = {
        {"kernel", {3}, {1, 1}, nullptr, {0, 0, 0, 0}},
        {"stride", {3, 3}, {1}, nullptr, {0, 0, 0, 0}},
        {"dilation", {3, 3}, {1, 1}, &one, {0, 0, 0, 0}},
        {"pads", {3, 3}, {1, 1}, &two, {0, 0, 0}},
    };
    for (const row& r : rows) {
        window::geometry g;
        // A marker: still 42 after the refusal, it shows that kh was not written before the
        // lengths were checked.
        g.kh = 42;
        EXPECT_FALSE(window::read_geometry(r.kernel, r.stride, r.dilation, r.pads, g)) << r.name;
        EXPECT_EQ(g.kh, 42) << r.name;
    }
}

}  // namespace
