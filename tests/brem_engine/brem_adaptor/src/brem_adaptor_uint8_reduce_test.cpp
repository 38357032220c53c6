// Reductions of UINT8 data through the C API: each reduction kind compiles
// (the chains of requantizations around it merge without touching a node
// already merged away), its model binary reads back, and the compiled graph
// computes the host's reduction (a sum is not clamped to the input's range,
// in INT8 either, and a mean onto a finer grid keeps its fractions of an
// input step). A reduction over the one channel between two
// convolutions keeps reducing the channels once the convolutions' layout
// transposes move across it.

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"
#include "tests/common/zun_test_graph_evaluator.h"

namespace {

using brem_test::host_op;
using brem_test::host_tensor;
using brem_test::networks::refusal_test;

constexpr int32_t kUint8 = BREM_ADAPTOR_DATATYPE_UINT_8;
constexpr int32_t kInt8 = BREM_ADAPTOR_DATATYPE_INT_8;
constexpr float kInScale = 0.0062f;
constexpr float kOutScale = 0.018f;

host_tensor activation(uint32_t id, const std::string& name, int32_t type, brem_test::dims_t dims, float scale,
                       int32_t offset) {
    host_tensor t(id, name, type, std::move(dims));
    t.per_tensor(scale, offset, 8);
    return t;
}

// input [1, 4, 9, 6] (step 0.0062, offset -138) -> REDUCE `code` over axis
// 2, keepdims 0 -> [1, 4, 6] (step 0.018, offset -136); in INT8 the offsets
// are -10 and -8, the same real ranges.
std::vector<host_op> uint8_reduce(BremAdaptor_OpType_t code, int32_t type = kUint8) {
    const int32_t shift = type == kUint8 ? 0 : 128;
    const host_tensor in = activation(1, "input", type, {1, 4, 9, 6}, kInScale, -138 + shift);
    const host_tensor out = activation(2, "reduced", type, {1, 4, 6}, kOutScale, -136 + shift);
    host_op reduce = brem_test::unary(code, "reduce", in, out);
    reduce.property(brem_test::int_property(0, {2})).property(brem_test::int_property(1, {0}));
    return {brem_test::graph_input(in), reduce, brem_test::graph_output(out)};
}

// An output element (h, c) of [1, 4, 6] and its real value.
struct element {
    uint32_t h;
    uint32_t c;
    double value;
};

struct reduce_row {
    const char* name;
    BremAdaptor_OpType_t code;
    int32_t type;
    // For the input x(h, w, c) = 0.0062 (w (c + 1) + h): worked by hand,
    // then put on the output grid of step 0.018.
    std::vector<element> expected;
};
void PrintTo(const reduce_row& row, std::ostream* os) { *os << row.name; }

const reduce_row kRows[] = {
    // Sum over w of w (c + 1) + h is 36 (c + 1) + 9 h: 36 -> 0.2232 -> 12
    // steps; 243 -> 1.5066 -> 84 steps; 117 -> 0.7254 -> 40 steps.
    {"sum", BREM_ADAPTOR_OP_REDUCE_SUM, kUint8, {{0, 0, 12 * 0.018}, {3, 5, 84 * 0.018}, {1, 2, 40 * 0.018}}},
    {"int8_sum", BREM_ADAPTOR_OP_REDUCE_SUM, kInt8, {{0, 0, 12 * 0.018}, {3, 5, 84 * 0.018}, {1, 2, 40 * 0.018}}},
    // The mean is 4 (c + 1) + h: 4 -> 0.0248 -> 1 step; 27 -> 0.1674 -> 9
    // steps; 13 -> 0.0806 -> 4 steps.
    {"mean", BREM_ADAPTOR_OP_REDUCE_0, kUint8, {{0, 0, 1 * 0.018}, {3, 5, 9 * 0.018}, {1, 2, 4 * 0.018}}},
    // The minimum is h (at w = 0): 0; 3 -> 0.0186 -> 1 step.
    {"min", BREM_ADAPTOR_OP_REDUCE_2, kUint8, {{0, 0, 0.0}, {3, 5, 1 * 0.018}}},
    // The product holds the factor at w = 0, h: 0 for h = 0; for h = 3
    // and c = 0, 0.0186 x 0.0248 x ... stays below half a step.
    {"product", BREM_ADAPTOR_OP_REDUCE_4, kUint8, {{0, 0, 0.0}, {3, 0, 0.0}}},
};

class Uint8ReduceTest : public refusal_test, public ::testing::WithParamInterface<reduce_row> {};

TEST_P(Uint8ReduceTest, CompilesAndReadsBack) { expect_compiles(uint8_reduce(GetParam().code, GetParam().type)); }

// The numeric oracle on the network, then the graph the stages leave behind
// on x(h, w, c).
TEST_P(Uint8ReduceTest, KeepsTheHostsNumbers) {
    EXPECT_EQ(oracle(uint8_reduce(GetParam().code, GetParam().type), 1101), "");
    ASSERT_NE(graph(), nullptr);

    std::vector<double> x(4 * 9 * 6);
    for (uint32_t h = 0; h < 4; ++h) {
        for (uint32_t w = 0; w < 9; ++w) {
            for (uint32_t c = 0; c < 6; ++c) {
                x[(h * 9 + w) * 6 + c] = kInScale * static_cast<double>(w * (c + 1) + h);
            }
        }
    }
    zun_test_graph_evaluator::result result;
    ASSERT_EQ(zun_test_graph_evaluator::evaluate(*graph(), {{"input", x}}, result), "");
    ASSERT_EQ(result.outputs.size(), 1u);
    const std::vector<double>& got = result.outputs.begin()->second;
    ASSERT_EQ(got.size(), 24u);
    for (const element& e : GetParam().expected) {
        EXPECT_NEAR(got[e.h * 6 + e.c], e.value, 1e-4) << "h " << e.h << " c " << e.c;
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, Uint8ReduceTest, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

class Uint8ReduceRefusalTest : public refusal_test {};

struct wide_row {
    const char* name;
    BremAdaptor_OpType_t code;
    float in_scale;
    float out_scale;
    double x;  // every input value
    double expected;
};
void PrintTo(const wide_row& row, std::ostream* os) { *os << row.name; }

class WideReductionTest : public refusal_test, public ::testing::WithParamInterface<wide_row> {};

// INT8 input [1, 4, 3, 6], every value x, reduced over its 3 columns.
TEST_P(WideReductionTest, ResultLeavesTheInputRange) {
    const wide_row& row = GetParam();
    const host_tensor in = activation(1, "input", kInt8, {1, 4, 3, 6}, row.in_scale, 0);
    const host_tensor out = activation(2, "reduced", kInt8, {1, 4, 6}, row.out_scale, 0);
    host_op reduce = brem_test::unary(row.code, "reduce", in, out);
    reduce.property(brem_test::int_property(0, {2})).property(brem_test::int_property(1, {0}));
    EXPECT_EQ(oracle({brem_test::graph_input(in), reduce, brem_test::graph_output(out)}, 1103), "");
    ASSERT_NE(graph(), nullptr);
    zun_test_graph_evaluator::result result;
    ASSERT_EQ(zun_test_graph_evaluator::evaluate(*graph(), {{"input", std::vector<double>(72, row.x)}}, result), "");
    ASSERT_EQ(result.outputs.size(), 1u);
    for (double v : result.outputs.begin()->second) {
        EXPECT_NEAR(v, row.expected, 1e-6);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, WideReductionTest,
    ::testing::Values(
        // Input step 0.05 (up to 6.35), output step 1.0: 3 x 3 x 3 = 27 and
        // 3 + 3 + 3 = 9 are not clamped to 6.
        wide_row{"product", BREM_ADAPTOR_OP_REDUCE_4, 0.05f, 1.0f, 3.0, 27.0},
        wide_row{"sum", BREM_ADAPTOR_OP_REDUCE_SUM, 0.05f, 1.0f, 3.0, 9.0},
        // Input step 0.5, output step 0.025: 0.5 ^ 3 = 0.125 is 5 output
        // steps, which the input's step would round to 0.
        wide_row{"product_finer_than_its_input", BREM_ADAPTOR_OP_REDUCE_4, 0.5f, 0.025f, 0.5, 0.125}),
    [](const auto& info) { return std::string(info.param.name); });

// INT8 input [1, 2, 3, 3] (step 0.5) -> REDUCE_0 over the channels, keepdims
// 0 -> [1, 2, 3] (step 0.05): a mean of values on a coarse grid onto a
// finer one.
std::vector<host_op> channel_mean_onto_a_finer_grid() {
    const host_tensor in = activation(1, "input", kInt8, {1, 2, 3, 3}, 0.5f, 0);
    const host_tensor out = activation(2, "mean", kInt8, {1, 2, 3}, 0.05f, 0);
    host_op mean = brem_test::unary(BREM_ADAPTOR_OP_REDUCE_0, "mean", in, out);
    mean.property(brem_test::int_property(0, {3})).property(brem_test::int_property(1, {0}));
    return {brem_test::graph_input(in), mean, brem_test::graph_output(out)};
}

// x(h, w, c) = 0.5 w for c = 0, 0.5 h for c = 1 and 0 for c = 2.
std::vector<double> rows_and_columns() {
    std::vector<double> x(2 * 3 * 3, 0.0);
    for (uint32_t h = 0; h < 2; ++h) {
        for (uint32_t w = 0; w < 3; ++w) {
            x[(h * 3 + w) * 3] = 0.5 * w;
            x[(h * 3 + w) * 3 + 1] = 0.5 * h;
        }
    }
    return x;
}

// The compile harness's network less its convolution: INT8 input
// [1, 3, 9, 5] (step 0.05) -> PAD cropping the first row and adding one
// after it, two columns and one channel on either side, onto step 0.4705 ->
// [1, 3, 13, 7] -> REDUCE_0 over the channels -> [1, 3, 13] (step 0.05) ->
// PAD cropping the first row and adding one after it -> output [1, 3, 13].
std::vector<host_op> padded_mean_onto_a_finer_grid() {
    const host_tensor in = activation(1, "input", kInt8, {1, 3, 9, 5}, 0.05f, 0);
    const host_tensor padded = activation(2, "padded", kInt8, {1, 3, 13, 7}, 0.4705f, 0);
    const host_tensor mean_out = activation(3, "mean", kInt8, {1, 3, 13}, 0.05f, 0);
    const host_tensor out = activation(4, "shifted", kInt8, {1, 3, 13}, 0.05f, 0);
    host_op mean = brem_test::unary(BREM_ADAPTOR_OP_REDUCE_0, "mean", padded, mean_out);
    mean.property(brem_test::int_property(0, {3})).property(brem_test::int_property(1, {0}));
    return {brem_test::graph_input(in),
            brem_test::pad("pad_in", in, padded, 0, {0, 0, -1, 1, 2, 2, 1, 1}),
            mean,
            brem_test::pad("pad_out", mean_out, out, 0, {0, 0, -1, 1, 0, 0}),
            brem_test::graph_output(out)};
}

// 0 but for input row 2, column 1: 2, 1, -6, -7 and 1 steps of 0.05.
std::vector<double> one_pixel() {
    std::vector<double> x(3 * 9 * 5, 0.0);
    const double steps[] = {2, 1, -6, -7, 1};
    for (size_t c = 0; c < 5; ++c) {
        x[(2 * 9 + 1) * 5 + c] = 0.05 * steps[c];
    }
    return x;
}

struct mean_row {
    const char* name;
    std::vector<host_op> (*network)();
    std::vector<double> (*input)();
    std::vector<std::pair<size_t, double>> expected;  // flat output index, value
};
void PrintTo(const mean_row& row, std::ostream* os) { *os << row.name; }

const mean_row kMeanRows[] = {
    // The mean is (w + h) / 6. At (0, 1) it is 0.1667, 3.33 steps of 0.05,
    // held as 3 (0.15); at (0, 2) and (1, 1) 0.3333, 6.67 steps, held as 7
    // (0.35); at (1, 2) 0.5, 10 steps. Rounded onto the input's step of 0.5
    // on the way they would read 0, 0.5 and 0.5.
    {"channels", channel_mean_onto_a_finer_grid, rows_and_columns,
     {{0, 0.0}, {1, 0.15}, {2, 0.35}, {4, 0.35}, {5, 0.5}}},
    // Output element 3, (0, 3), is the mean at (1, 3), over the padded
    // channels at input row 2, column 1: 2, 1, -6, -7, 1 steps of 0.05 are
    // 0.212, 0.106, -0.638, -0.744, 0.106 steps of 0.4705, held as 0, 0,
    // -1, -1, 0, and the two padded channels are 0: the mean -0.941 / 7 =
    // -0.1344 is -2.69 steps of 0.05, held as -3 (-0.15). On 0.4705 it would
    // be -0.29 steps, 0. Element 4 averages zeros.
    {"padded_channels", padded_mean_onto_a_finer_grid, one_pixel, {{3, -0.15}, {4, 0.0}}},
};

class FinerMeanTest : public refusal_test, public ::testing::WithParamInterface<mean_row> {};

TEST_P(FinerMeanTest, CompilesAndReadsBack) { expect_compiles(GetParam().network()); }

// The numeric oracle on five inputs, then the staged graph on the row's.
TEST_P(FinerMeanTest, KeepsFractionsOfTheInputStep) {
    const mean_row& row = GetParam();
    EXPECT_EQ(check_inputs(row.network(), 5), "");
    ASSERT_NE(graph(), nullptr);
    zun_test_graph_evaluator::result result;
    ASSERT_EQ(zun_test_graph_evaluator::evaluate(*graph(), {{"input", row.input()}}, result), "");
    ASSERT_EQ(result.outputs.size(), 1u);
    const std::vector<double>& got = result.outputs.begin()->second;
    for (const auto& [index, value] : row.expected) {
        ASSERT_LT(index, got.size());
        EXPECT_NEAR(got[index], value, 1e-6) << "element " << index;
    }
}

INSTANTIATE_TEST_SUITE_P(Means, FinerMeanTest, ::testing::ValuesIn(kMeanRows),
                         [](const auto& info) { return std::string(info.param.name); });

// A 1 x 1 convolution `name` of UINT8 `in` (no bias) by INT8 `values`
// ([1, 1, in channels, 1], step `step`) to `out`.
host_op pointwise(const std::string& name, const host_tensor& in, uint32_t weight_id, std::vector<int8_t> values,
                  float step, const host_tensor& out) {
    host_tensor weight(weight_id, name + "_weight", kInt8, {1, 1, static_cast<uint32_t>(values.size()), 1});
    weight.constant(values).per_tensor(step, 0, 8);
    host_op conv(BREM_ADAPTOR_OP_CONV2D, name);
    conv.input(in).input(weight).output(out);
    conv.property(brem_test::int_property(0, {1, 1})).property(brem_test::int_property(1, {0, 0, 0, 0}));
    return conv;
}

// input [1, 4, 3, 2] -> CONV2D 1 x 1 (weights 2, -1, step 0.1) -> [1, 4, 3, 1]
// -> REDUCE `code` over axis 3, keepdims 1 -> [1, 4, 3, 1] -> CONV2D 1 x 1
// (weight 4, step 0.5) -> [1, 4, 3, 1]; every activation UINT8 step 0.05,
// offset -128. The convolutions work channels first: the transposes of the
// first one's output and of the second one's input meet across the
// reduction, which must then reduce the channels (axis 1 of that order), not
// the width of 3.
std::vector<host_op> unit_channel_reduce_between_convolutions(BremAdaptor_OpType_t code) {
    constexpr float kStep = 0.05f;
    const host_tensor in = activation(1, "input", kUint8, {1, 4, 3, 2}, kStep, -128);
    const host_tensor mixed = activation(3, "mixed", kUint8, {1, 4, 3, 1}, kStep, -128);
    const host_tensor reduced = activation(4, "reduced", kUint8, {1, 4, 3, 1}, kStep, -128);
    const host_tensor out = activation(6, "scaled", kUint8, {1, 4, 3, 1}, kStep, -128);
    host_op reduce = brem_test::unary(code, "reduce", mixed, reduced);
    reduce.property(brem_test::int_property(0, {3})).property(brem_test::int_property(1, {1}));
    return {brem_test::graph_input(in), pointwise("mix", in, 2, {2, -1}, 0.1f, mixed), reduce,
            pointwise("scale", reduced, 5, {4}, 0.5f, out), brem_test::graph_output(out)};
}

class UnitChannelReduceTest : public refusal_test, public ::testing::WithParamInterface<BremAdaptor_OpType_t> {};

TEST_P(UnitChannelReduceTest, CompilesAndReadsBack) {
    expect_compiles(unit_channel_reduce_between_convolutions(GetParam()));
}

// The numeric oracle, then the staged graph on x(h, w) = (0.5 (h + 1),
// 0.5 w): mixed = 0.2 x 0.5 (h + 1) - 0.1 x 0.5 w = 0.05 (2 (h + 1) - w), a
// point of its grid; the reduction over one channel leaves it; scaled = 2 x
// mixed = 0.1 (2 (h + 1) - w): 0.2 at (0, 0), 0.6 at (3, 2), 0.5 at (2, 1).
TEST_P(UnitChannelReduceTest, KeepsTheHostsNumbers) {
    EXPECT_EQ(oracle(unit_channel_reduce_between_convolutions(GetParam()), 1107), "");
    ASSERT_NE(graph(), nullptr);
    std::vector<double> x(4 * 3 * 2);
    for (uint32_t h = 0; h < 4; ++h) {
        for (uint32_t w = 0; w < 3; ++w) {
            x[(h * 3 + w) * 2] = 0.5 * (h + 1);
            x[(h * 3 + w) * 2 + 1] = 0.5 * w;
        }
    }
    zun_test_graph_evaluator::result result;
    ASSERT_EQ(zun_test_graph_evaluator::evaluate(*graph(), {{"input", x}}, result), "");
    ASSERT_EQ(result.outputs.size(), 1u);
    const std::vector<double>& got = result.outputs.begin()->second;
    ASSERT_EQ(got.size(), 12u);
    for (uint32_t h = 0; h < 4; ++h) {
        for (uint32_t w = 0; w < 3; ++w) {
            EXPECT_NEAR(got[h * 3 + w], 0.1 * (2.0 * (h + 1) - w), 1e-6) << "h " << h << " w " << w;
        }
    }
}

// The product the fuzzer met, and a sum.
INSTANTIATE_TEST_SUITE_P(Kinds, UnitChannelReduceTest,
                         ::testing::Values(BREM_ADAPTOR_OP_REDUCE_4, BREM_ADAPTOR_OP_REDUCE_SUM),
                         [](const auto& info) {
                             return std::string(info.param == BREM_ADAPTOR_OP_REDUCE_4 ? "product" : "sum");
                         });

}  // namespace
