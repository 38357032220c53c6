// A strided slice that walks H, W and C backwards over their whole length:
// its output has the input's shape, yet every element moves, so the graph
// stages must not take it for a copy of its input. And a strided slice whose
// ends lie far outside its axes, which a host clamps to the axis.

#include <gtest/gtest.h>

#include <string>
#include <utility>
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

class SliceWalkTest : public refusal_test {
protected:
    // Runs the numeric oracle over `ops` (input "input"), then evaluates the
    // graph the stages leave on an input whose element i (row-major) is
    // (i - zero) x 0.05: the one output's values, or nothing with a failure
    // added.
    evaluator::values after_stages(std::vector<host_op> ops, size_t count, double zero) {
        const std::string report = oracle(std::move(ops), 2026);
        if (!report.empty()) {
            ADD_FAILURE() << report;
            return {};
        }
        evaluator::values input(count);
        for (size_t i = 0; i < input.size(); ++i) {
            input[i] = (static_cast<double>(i) - zero) * 0.05;
        }
        evaluator::result after;
        const std::string failed = evaluator::evaluate(*graph(), {{"input", input}}, after);
        if (!failed.empty() || after.outputs.size() != 1u) {
            ADD_FAILURE() << failed << evaluator::listing(*graph());
            return {};
        }
        return after.outputs.begin()->second;
    }
};

using ReversingSliceTest = SliceWalkTest;

TEST_F(ReversingSliceTest, Compiles) { expect_compiles(reversing_slice()); }

// Input element i (row-major over [1, 8, 8, 4]) is (i - 128) x 0.05, every
// value of the grid once. Element (h, w, c) of the output reads input
// (7 - h, 7 - w, 3 - c): flat index ((7 - h) x 8 + 7 - w) x 4 + 3 - c =
// 255 - i, so output i is (127 - i) x 0.05: 6.35 first, -6.40 last.
TEST_F(ReversingSliceTest, GraphStagesKeepTheReversal) {
    const evaluator::values out = after_stages(reversing_slice(), 256, 128.0);
    ASSERT_EQ(out.size(), 256u);
    EXPECT_NEAR(out[0], 6.35, kTolerance);
    EXPECT_NEAR(out[1], 6.30, kTolerance);
    EXPECT_NEAR(out[4], 6.15, kTolerance);  // (h, w, c) = (0, 1, 0) reads (7, 6, 3): index 251
    EXPECT_NEAR(out[255], -6.40, kTolerance);
    for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_NEAR(out[i], (127.0 - static_cast<double>(i)) * 0.05, kTolerance) << "element " << i;
    }
}

// input [1, 10, 10, 2] (INT8, step 0.05) -> strided slice `ranges` ->
// `out` (same step) -> output.
std::vector<host_op> far_ends_slice(std::vector<int32_t> ranges, const dims_t& out) {
    const dims_t in{1, 10, 10, 2};
    host_op slice =
        unary(BREM_ADAPTOR_OP_STRIDED_SLICE, "far", activation(1, "input", in), activation(2, "taken", out));
    slice.property(int_property(0, std::move(ranges))).property(int_property(1, {0})).property(int_property(2, {0}));
    return {graph_input(activation(1, "input", in)), slice, graph_output(activation(2, "taken", out))};
}

// N 0..1, H from 7 to -100 step -1, W from 100 to -100 step -1, C from 1 to
// 100: [1, 8, 10, 1]. A host clamps the far ends to the axis: H takes 7
// down to 0, W 9 down to 0, C channel 1.
std::vector<host_op> far_ends_by_one() {
    return far_ends_slice({0, 1, 1, 7, -100, -1, 100, -100, -1, 1, 100, 1}, {1, 8, 10, 1});
}

// N 0..1, H from -1 to -100 step -2, W from 100 to -100 step -3, C from 0
// to 100: [1, 5, 4, 2]. H takes 9, 7, 5, 3, 1, W 9, 6, 3, 0, C both
// channels.
std::vector<host_op> far_ends_by_two_and_three() {
    return far_ends_slice({0, 1, 1, -1, -100, -2, 100, -100, -3, 0, 100, 1}, {1, 5, 4, 2});
}

using FarEndsSliceTest = SliceWalkTest;

TEST_F(FarEndsSliceTest, Compiles) { expect_compiles(far_ends_by_one()); }

// The slice layer walks backwards by -1 only: the refusal says so, naming
// the first axis that steps further.
TEST_F(FarEndsSliceTest, LayerRefusalSaysWhyForLongerBackwardSteps) {
    ASSERT_NE(compile(far_ends_by_two_and_three(), {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}}), kOk);
    const std::vector<std::string> lines = naming(mLog, "far");
    ASSERT_FALSE(lines.empty()) << mLog;
    EXPECT_NE(lines.front().find(
                  "node far (STRIDED_SLICE) refused: the slice layer walks an axis backwards by -1 only (stride -2 on axis 1)"),
              std::string::npos)
        << mLog;
}

// Input element i (row-major over [1, 10, 10, 2]) is (i - 100) x 0.05.
// Output (h, w, 0) reads input (7 - h, 9 - w, 1): flat index
// ((7 - h) x 10 + 9 - w) x 2 + 1.
TEST_F(FarEndsSliceTest, GraphStagesTakeTheClampedBoxByOne) {
    const evaluator::values out = after_stages(far_ends_by_one(), 200, 100.0);
    ASSERT_EQ(out.size(), 80u);
    EXPECT_NEAR(out[0], 2.95, kTolerance);    // (7, 9, 1): index 159
    EXPECT_NEAR(out[1], 2.85, kTolerance);    // (7, 8, 1): index 157
    EXPECT_NEAR(out[10], 1.95, kTolerance);   // (6, 9, 1): index 139
    EXPECT_NEAR(out[79], -4.95, kTolerance);  // (0, 0, 1): index 1
    for (size_t h = 0; h < 8; ++h) {
        for (size_t w = 0; w < 10; ++w) {
            const double index = static_cast<double>(((7 - h) * 10 + 9 - w) * 2 + 1);
            EXPECT_NEAR(out[h * 10 + w], (index - 100.0) * 0.05, kTolerance) << "element (" << h << ", " << w << ")";
        }
    }
}

// Output (h, w, c) reads input (9 - 2h, 9 - 3w, c): flat index
// ((9 - 2h) x 10 + 9 - 3w) x 2 + c. (The slice layer walks backwards by -1
// only, so this one stops at the layer; the graph stages keep its numbers.)
TEST_F(FarEndsSliceTest, GraphStagesTakeTheClampedBoxByTwoAndThree) {
    const evaluator::values out = after_stages(far_ends_by_two_and_three(), 200, 100.0);
    ASSERT_EQ(out.size(), 40u);
    EXPECT_NEAR(out[0], 4.90, kTolerance);   // (9, 9, 0): index 198
    EXPECT_NEAR(out[1], 4.95, kTolerance);   // (9, 9, 1): index 199
    EXPECT_NEAR(out[2], 4.60, kTolerance);   // (9, 6, 0): index 192
    EXPECT_NEAR(out[8], 2.90, kTolerance);   // (7, 9, 0): index 158
    EXPECT_NEAR(out[39], -3.95, kTolerance);  // (1, 0, 1): index 21
    for (size_t h = 0; h < 5; ++h) {
        for (size_t w = 0; w < 4; ++w) {
            for (size_t c = 0; c < 2; ++c) {
                const double index = static_cast<double>(((9 - 2 * h) * 10 + 9 - 3 * w) * 2 + c);
                EXPECT_NEAR(out[(h * 4 + w) * 2 + c], (index - 100.0) * 0.05, kTolerance)
                    << "element (" << h << ", " << w << ", " << c << ")";
            }
        }
    }
}

}  // namespace
