// A strided slice that walks H, W and C backwards over their whole length:
// its output has the input's shape, yet every element moves, so the graph
// stages must not take it for a copy of its input.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"
#include "tests/common/zun_test_graph_evaluator.h"

namespace {

using brem_test::dims_t;
using brem_test::host_op;
using brem_test::int_property;
using brem_test::unary;
using namespace brem_test::networks;
using evaluator = zun_test_graph_evaluator;

constexpr int32_t kAllButBatch = 0b1110;
// The step is stored as a float (0.05 is 0.0500000007...): far below the
// one step a misplaced element would be off by.
constexpr double kTolerance = 1e-6;

// input [1, 8, 8, 4] (INT8, step 0.05) -> slice N 0..1 step 1, H, W and C
// from the last element to the first step -1 (their begins and ends taken
// from the masks) -> [1, 8, 8, 4] (same step) -> output.
std::vector<host_op> reversing_slice() {
    const dims_t dims{1, 8, 8, 4};
    host_op slice = unary(BREM_ADAPTOR_OP_STRIDED_SLICE, "reverse", activation(1, "input", dims),
                          activation(2, "reversed", dims));
    slice.property(int_property(0, {0, 1, 1, 0, 0, -1, 0, 0, -1, 0, 0, -1}))
        .property(int_property(1, {kAllButBatch}))
        .property(int_property(2, {kAllButBatch}));
    return {graph_input(activation(1, "input", dims)), slice, graph_output(activation(2, "reversed", dims))};
}

class ReversingSliceTest : public refusal_test {};

TEST_F(ReversingSliceTest, Compiles) { expect_compiles(reversing_slice()); }

// Input element i (row-major over [1, 8, 8, 4]) is (i - 128) x 0.05, every
// value of the grid once. Element (h, w, c) of the output reads input
// (7 - h, 7 - w, 3 - c): flat index ((7 - h) x 8 + 7 - w) x 4 + 3 - c =
// 255 - i, so output i is (127 - i) x 0.05: 6.35 first, -6.40 last.
TEST_F(ReversingSliceTest, GraphStagesKeepTheReversal) {
    ASSERT_EQ(oracle(reversing_slice(), 2026), "");
    evaluator::values input(256);
    for (size_t i = 0; i < input.size(); ++i) {
        input[i] = (static_cast<double>(i) - 128.0) * 0.05;
    }
    evaluator::result after;
    ASSERT_EQ(evaluator::evaluate(*graph(), {{"input", input}}, after), "") << evaluator::listing(*graph());
    ASSERT_EQ(after.outputs.size(), 1u);
    const evaluator::values& out = after.outputs.begin()->second;
    ASSERT_EQ(out.size(), 256u);
    EXPECT_NEAR(out[0], 6.35, kTolerance);
    EXPECT_NEAR(out[1], 6.30, kTolerance);
    EXPECT_NEAR(out[4], 6.15, kTolerance);  // (h, w, c) = (0, 1, 0) reads (7, 6, 3): index 251
    EXPECT_NEAR(out[255], -6.40, kTolerance);
    for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_NEAR(out[i], (127.0 - static_cast<double>(i)) * 0.05, kTolerance) << "element " << i;
    }
}

}  // namespace
