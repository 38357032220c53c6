// A fixed-point division by zero: x / 0 holds the output record's end in
// x's sign, and 0 / 0 is 0, whether the divisor is a graph input, a
// constant the division layer reads, or a constant the compile folds with
// the dividend. Each network compiles into a binary the test reader
// accepts, the graph stages keep the host's numbers, and the staged graph
// gives the outputs worked by hand.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"
#include "tests/common/zun_test_graph_evaluator.h"

namespace {

using brem_test::dims_t;
using brem_test::host_op;
using brem_test::host_tensor;
using values = zun_test_graph_evaluator::values;

constexpr int32_t kInt8 = BREM_ADAPTOR_DATATYPE_INT_8;
constexpr int32_t kInt16 = BREM_ADAPTOR_DATATYPE_INT_16;
constexpr uint32_t kOracleSeed = 159;
const dims_t kDims{1, 4};

// Where the divisor comes from.
enum class divisor { graph_input, constant, folded };

// The dividend x = [1.5, -1.5, 0, 1.5] over the divisor k = [0, 0, 0, 0.5]
// (x on `in_step`, k on the same step), into y on `out_step`.
struct zero_divisor_case {
    const char* name;
    int32_t type;
    float in_step;
    float out_step;
    divisor from;
    values expected;  // y, worked by hand in the rows below
};
void PrintTo(const zero_divisor_case& c, std::ostream* os) { *os << c.name; }

int32_t bits(int32_t type) { return type == kInt16 ? 16 : 8; }

host_tensor quantized(uint32_t id, const std::string& name, int32_t type, float step) {
    host_tensor t(id, name, type, kDims);
    t.per_tensor(step, 0, bits(type));
    return t;
}

// The stored integers of `reals` on `step`, as a constant of `type`.
host_tensor constant_of(uint32_t id, const std::string& name, int32_t type, float step, const values& reals) {
    host_tensor t = quantized(id, name, type, step);
    if (type == kInt16) {
        std::vector<int16_t> stored;
        for (double r : reals) stored.push_back(static_cast<int16_t>(r / step + (r < 0 ? -0.5 : 0.5)));
        t.constant(stored);
    } else {
        std::vector<int8_t> stored;
        for (double r : reals) stored.push_back(static_cast<int8_t>(r / step + (r < 0 ? -0.5 : 0.5)));
        t.constant(stored);
    }
    return t;
}

const values kDividend{1.5, -1.5, 0.0, 1.5};
const values kDivisor{0.0, 0.0, 0.0, 0.5};

// graph_input, constant: x (graph input) / k -> y -> output.
// folded: the constant x / the constant k -> q, q + z (graph input, given
// zeros) -> y -> output: the compile folds the division.
std::vector<host_op> network(const zero_divisor_case& c) {
    const host_tensor y = quantized(3, "y", c.type, c.out_step);
    host_op div(BREM_ADAPTOR_OP_DIVIDE, "div");
    std::vector<host_op> ops;
    if (c.from == divisor::folded) {
        const host_tensor q = quantized(4, "q", c.type, c.out_step);
        const host_tensor z = quantized(5, "z", c.type, c.out_step);
        div.input(constant_of(1, "x", c.type, c.in_step, kDividend))
            .input(constant_of(2, "k", c.type, c.in_step, kDivisor))
            .output(q);
        host_op add(BREM_ADAPTOR_OP_ADD, "add");
        add.input(q).input(z).output(y);
        return {brem_test::graph_input(z), div, add, brem_test::graph_output(y)};
    }
    const host_tensor x = quantized(1, "x", c.type, c.in_step);
    ops.push_back(brem_test::graph_input(x));
    if (c.from == divisor::graph_input) {
        const host_tensor k = quantized(2, "k", c.type, c.in_step);
        ops.push_back(brem_test::graph_input(k));
        div.input(x).input(k);
    } else {
        div.input(x).input(constant_of(2, "k", c.type, c.in_step, kDivisor));
    }
    ops.push_back(div.output(y));
    ops.push_back(brem_test::graph_output(y));
    return ops;
}

class ZeroDivisor : public brem_test::networks::refusal_test,
                    public ::testing::WithParamInterface<zero_divisor_case> {};

TEST_P(ZeroDivisor, HoldsTheOutputRecordsEnds) {
    const zero_divisor_case& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(expect_compiles(network(c)));

    ASSERT_NO_FATAL_FAILURE(restart_graph());
    // The evaluator takes no division of constants alone as generated: the
    // folded rows run the graph stages without the numeric check.
    if (c.from == divisor::folded) {
        ASSERT_EQ(run_graph_stages(network(c)), "");
    } else {
        EXPECT_EQ(oracle(network(c), kOracleSeed), "");
    }
    zun_test_graph_evaluator::tensor_values inputs;
    if (c.from == divisor::folded) {
        inputs["z"] = values(4, 0.0);
    } else {
        inputs["x"] = kDividend;
        if (c.from == divisor::graph_input) {
            inputs["k"] = kDivisor;
        }
    }
    zun_test_graph_evaluator::result after;
    ASSERT_EQ(zun_test_graph_evaluator::evaluate(*graph(), inputs, after), "");
    ASSERT_EQ(after.outputs.size(), 1u);
    const values& got = after.outputs.begin()->second;
    ASSERT_EQ(got.size(), c.expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
        // Within float's reading of the steps (0.01f x 32767 is 327.669993).
        EXPECT_NEAR(got[i], c.expected[i], 1e-4) << "element " << i;
    }
}

// INT8, y on 0.05: q in -128 .. 127 holds -6.4 .. 6.35, so 1.5 / 0 = +inf
// is 6.35, -1.5 / 0 = -inf is -6.4, 0 / 0 is 0 and 1.5 / 0.5 = 3 (60
// steps). INT16, x and k on 0.001 (1500 and 500), y on 0.01: q in
// -32768 .. 32767 holds -327.68 .. 327.67, and 1.5 / 0.5 = 3 is 300 steps.
// The folded rows add zeros on y's grid to the quotient.
INSTANTIATE_TEST_SUITE_P(
    Rows, ZeroDivisor,
    ::testing::Values(
        zero_divisor_case{"int8_input_divisor", kInt8, 0.05f, 0.05f, divisor::graph_input, {6.35, -6.4, 0.0, 3.0}},
        zero_divisor_case{"int8_constant_divisor", kInt8, 0.05f, 0.05f, divisor::constant, {6.35, -6.4, 0.0, 3.0}},
        zero_divisor_case{"int8_folded_division", kInt8, 0.05f, 0.05f, divisor::folded, {6.35, -6.4, 0.0, 3.0}},
        zero_divisor_case{"int16_input_divisor", kInt16, 0.001f, 0.01f, divisor::graph_input,
                          {327.67, -327.68, 0.0, 3.0}},
        zero_divisor_case{"int16_constant_divisor", kInt16, 0.001f, 0.01f, divisor::constant,
                          {327.67, -327.68, 0.0, 3.0}},
        zero_divisor_case{"int16_folded_division", kInt16, 0.001f, 0.01f, divisor::folded,
                          {327.67, -327.68, 0.0, 3.0}}),
    [](const ::testing::TestParamInfo<zero_divisor_case>& info) { return std::string(info.param.name); });

}  // namespace
