// Two standalone PReLUs whose slope constant holds one value for all the
// channels, through the C API: the network compiles, its model binary reads
// back cleanly, and after the graph stages every channel still takes the
// shared slope (channel 1 must not be left with the paired 1.0).

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_tensor.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"
#include "tests/common/zun_test_graph_evaluator.h"

namespace {

using brem_test::dims_t;
using brem_test::host_op;
using brem_test::host_tensor;
using brem_test::networks::refusal_test;
using evaluator = zun_test_graph_evaluator;

constexpr int32_t kFloat = BREM_ADAPTOR_DATATYPE_FLOAT_32;
constexpr int32_t kInt8 = BREM_ADAPTOR_DATATYPE_INT_8;

const dims_t kData{1, 8, 8, 2};

// x -> PReLU (slope -0.3) -> PReLU (slope 0.25) -> y, channels last; the
// slopes are constants [1]. INT8: activations at step 0.05, slopes -3 and 5
// at steps 0.1 and 0.05.
std::vector<host_op> shared_slopes(int32_t type) {
    const bool fixed = type == kInt8;
    auto activation = [&](uint32_t id, const std::string& name) {
        host_tensor t(id, name, type, kData);
        if (fixed) {
            t.per_tensor(0.05f, 0, 8);
        }
        return t;
    };
    host_tensor first(2, "slope_1", type, {1});
    host_tensor second(4, "slope_2", type, {1});
    if (fixed) {
        first.constant(std::vector<int8_t>{-3}).per_tensor(0.1f, 0, 8);
        second.constant(std::vector<int8_t>{5}).per_tensor(0.05f, 0, 8);
    } else {
        first.constant(std::vector<float>{-0.3f});
        second.constant(std::vector<float>{0.25f});
    }
    const host_tensor x = activation(1, "x");
    const host_tensor mid = activation(3, "mid");
    const host_tensor y = activation(5, "y");
    host_op p1(BREM_ADAPTOR_OP_PRELU, "prelu_1");
    p1.input(x).input(first).output(mid);
    host_op p2(BREM_ADAPTOR_OP_PRELU, "prelu_2");
    p2.input(mid).input(second).output(y);
    return {brem_test::graph_input(x), p1, p2, brem_test::graph_output(y)};
}

class SharedSlopeTest : public refusal_test, public ::testing::WithParamInterface<int32_t> {};

TEST_P(SharedSlopeTest, Compiles) { expect_compiles(shared_slopes(GetParam())); }

TEST_P(SharedSlopeTest, EveryChannelKeepsTheSharedSlope) { EXPECT_EQ(oracle(shared_slopes(GetParam()), 1213), ""); }

// x = -1 on every element, channel 1 included: -1 x -0.3 = 0.3, which the
// second PReLU passes unchanged (on the INT8 grid 0.3 is 6 steps of 0.05).
TEST_P(SharedSlopeTest, MinusOneGivesPointThreeOnEveryChannel) {
    ASSERT_EQ(oracle(shared_slopes(GetParam()), 1213), "");
    evaluator::result after;
    ASSERT_EQ(evaluate_staged({-1.0}, after), "");
    ASSERT_EQ(after.outputs.size(), 1u);
    const evaluator::values& y = after.outputs.begin()->second;
    ASSERT_EQ(y.size(), 128u);
    for (size_t i = 0; i < y.size(); ++i) {
        EXPECT_NEAR(y[i], 0.3, 1e-6) << "element " << i << ", channel " << i % 2;
    }
}

INSTANTIATE_TEST_SUITE_P(Types, SharedSlopeTest, ::testing::Values(kFloat, kInt8),
                         [](const ::testing::TestParamInfo<int32_t>& info) {
                             return info.param == kFloat ? std::string("float32") : std::string("int8");
                         });

// x [1, 2, 1, 1] FLOAT32 -> PReLU (slope constant [1, 1, 1, 1] = -0.5) ->
// y: one channel (the last dimension), two elements along dimension 1. The
// paired slopes {-0.5, 1.0} must not be read one per element.
std::vector<host_op> one_channel_two_elements() {
    const dims_t dims{1, 2, 1, 1};
    host_tensor slope(2, "slope", kFloat, {1, 1, 1, 1});
    slope.constant(std::vector<float>{-0.5f});
    const host_tensor x(1, "x", kFloat, dims);
    const host_tensor y(3, "y", kFloat, dims);
    host_op op(BREM_ADAPTOR_OP_PRELU, "prelu");
    op.input(x).input(slope).output(y);
    return {brem_test::graph_input(x), op, brem_test::graph_output(y)};
}

class OneChannelSlopeTest : public refusal_test {};

TEST_F(OneChannelSlopeTest, Compiles) { expect_compiles(one_channel_two_elements()); }

TEST_F(OneChannelSlopeTest, GraphStagesKeepTheNumbers) { EXPECT_EQ(oracle(one_channel_two_elements(), 1213), ""); }

// x = {-2, 4}: -2 x -0.5 = 1, and 4 passes; element 1 must not take the
// paired 1.0 as its slope (nor would -2 there give -2).
TEST_F(OneChannelSlopeTest, StagedGraphGivesTheHostsValues) {
    ASSERT_EQ(oracle(one_channel_two_elements(), 1213), "");
    for (const evaluator::values& x : {evaluator::values{-2.0, 4.0}, evaluator::values{4.0, -2.0}}) {
        evaluator::result after;
        ASSERT_EQ(evaluate_staged(x, after), "");
        ASSERT_EQ(after.outputs.size(), 1u);
        const evaluator::values& y = after.outputs.begin()->second;
        ASSERT_EQ(y.size(), 2u);
        EXPECT_DOUBLE_EQ(y[0], x[0] < 0 ? 1.0 : 4.0);
        EXPECT_DOUBLE_EQ(y[1], x[1] < 0 ? 1.0 : 4.0);
    }
}

// x [1, 2, 2, 3] -> PReLU (slopes [1, 1, 1, 3] = 0.03, -0.02, -0.01, one per
// channel, channels last) -> y. INT16: activations at step 0.0005, slopes
// 300, -200, -100 at step 0.0001.
constexpr int32_t kInt16 = BREM_ADAPTOR_DATATYPE_INT_16;

std::vector<host_op> sixteen_bit_slopes(int32_t type) {
    const dims_t dims{1, 2, 2, 3};
    const bool fixed = type == kInt16;
    host_tensor slope(2, "slope", type, {1, 1, 1, 3});
    host_tensor x(1, "x", type, dims);
    host_tensor y(3, "y", type, dims);
    if (fixed) {
        slope.constant(std::vector<int16_t>{300, -200, -100}).per_tensor(0.0001f, 0, 16);
        x.per_tensor(0.0005f, 0, 16);
        y.per_tensor(0.0005f, 0, 16);
    } else {
        slope.constant(std::vector<float>{0.03f, -0.02f, -0.01f});
    }
    host_op op(BREM_ADAPTOR_OP_PRELU, "prelu");
    op.input(x).input(slope).output(y);
    return {brem_test::graph_input(x), op, brem_test::graph_output(y)};
}

// y of x = -6.1 on every element, per channel. FLOAT32 keeps the host's
// slopes: -0.183, 0.122, 0.061. A fixed-point graph's slopes act in steps
// of 1/2048: 0.03 x 2048 = 61.44 -> 61, -0.02 -> -40.96 -> -41, -0.01 ->
// -20.48 -> -20; -6.1 x 61 / 2048 = -0.181689 (-363.38 steps of 0.0005 ->
// -0.1815), 6.1 x 41 / 2048 = 0.122119 (244.24 -> 0.122), 6.1 x 20 / 2048
// = 0.059570 (119.14 -> 0.0595).
struct slope_grid_row {
    const char* name;
    int32_t type;
    double y[3];
};
void PrintTo(const slope_grid_row& row, std::ostream* os) { *os << row.name; }

const slope_grid_row kSlopeGridRows[] = {
    {"int16", kInt16, {-0.1815, 0.122, 0.0595}},
    {"float32", kFloat, {-0.183, 0.122, 0.061}},
};

class SixteenBitSlopeTest : public refusal_test, public ::testing::WithParamInterface<slope_grid_row> {
protected:
    void expect_hand_values(const evaluator::result& r, const char* which) {
        ASSERT_EQ(r.outputs.size(), 1u) << which;
        const evaluator::values& y = r.outputs.begin()->second;
        ASSERT_EQ(y.size(), 12u) << which;
        for (size_t i = 0; i < y.size(); ++i) {
            EXPECT_NEAR(y[i], GetParam().y[i % 3], 1e-6) << which << ", element " << i << ", channel " << i % 3;
        }
    }
};

TEST_P(SixteenBitSlopeTest, Compiles) { expect_compiles(sixteen_bit_slopes(GetParam().type)); }

// The graph as the host hands it over and the graph after the stages give
// the same hand values at x = -6.1, and the oracle finds them equal.
TEST_P(SixteenBitSlopeTest, GeneratedAndStagedGraphsTakeTheSlopesAlike) {
    mOps = sixteen_bit_slopes(GetParam().type);
    for (host_op& op : mOps) {
        ASSERT_EQ(add(op), brem_test::networks::kOk);
    }
    brem_test::generate_at_version_4(mGraph);
    evaluator::result before;
    ASSERT_EQ(evaluate_staged({-6.1}, before), "");
    expect_hand_values(before, "as generated");
    const zun_nn_compiler_ixo* compiler = brem_zun_to_ixo::get_compiler(graph());
    ASSERT_NE(compiler, nullptr);
    ASSERT_EQ(zun_test_numeric_oracle::check(*graph(), *compiler, 1213), "");
    evaluator::result after;
    ASSERT_EQ(evaluate_staged({-6.1}, after), "");
    expect_hand_values(after, "after the stages");
}

INSTANTIATE_TEST_SUITE_P(Types, SixteenBitSlopeTest, ::testing::ValuesIn(kSlopeGridRows),
                         [](const ::testing::TestParamInfo<slope_grid_row>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
