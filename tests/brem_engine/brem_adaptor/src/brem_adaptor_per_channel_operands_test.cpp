// Element-wise multiplications, divisions and PReLU slopes with one
// encoding per channel, through the C API. A super multiplication reads one
// scale per operand: the compile refuses it, naming the node, its op and the
// operand. A division of the same operands stays a standalone layer and
// keeps its numbers, and so does a 16-bit PReLU with per-channel slopes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"

namespace {

using brem_test::dims_t;
using brem_test::host_op;
using brem_test::host_tensor;
using brem_test::networks::refusal_test;

constexpr int32_t kInt8 = BREM_ADAPTOR_DATATYPE_INT_8;
constexpr int32_t kInt16 = BREM_ADAPTOR_DATATYPE_INT_16;

// x [1, 4, 4, 4] (step 0.05) `code` c -> y (step 0.1); c holds 10, 20, 30,
// 40 at steps 0.01 .. 0.04 along its last axis, or per tensor at 0.01.
std::vector<host_op> with_constant(BremAdaptor_OpType_t code, const std::string& name, dims_t c_dims,
                                   bool per_channel) {
    host_tensor x(1, "x", kInt8, {1, 4, 4, 4});
    x.per_tensor(0.05f, 0, 8);
    host_tensor c(2, "c", kInt8, c_dims);
    c.constant(std::vector<int8_t>{10, 20, 30, 40});
    if (per_channel) {
        c.per_channel(static_cast<int32_t>(c_dims.size()) - 1,
                      brem_test::corrections::scales({0.01f, 0.02f, 0.03f, 0.04f}, 8));
    } else {
        c.per_tensor(0.01f, 0, 8);
    }
    host_tensor y(3, "y", kInt8, {1, 4, 4, 4});
    y.per_tensor(0.1f, 0, 8);
    host_op op(code, name);
    op.input(x).input(c).output(y);
    return {brem_test::graph_input(x), op, brem_test::graph_output(y)};
}

class PerChannelOperandTest : public refusal_test, public ::testing::WithParamInterface<dims_t> {};

TEST_P(PerChannelOperandTest, MultiplicationIsRefusedByName) {
    EXPECT_EQ(compile(with_constant(BREM_ADAPTOR_OP_MULTIPLY, "mul_1", GetParam(), true),
                      {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}}),
              BREM_ADAPTOR_ERROR_COMPILE);
    const std::vector<std::string> lines =
        zun_test_lines_with(mLog, "node mul_1_supernode (FUSED_ELEM_MUL) refused: operand c has one encoding per "
                                  "channel, and a multiplication or division reads one scale per operand; give c "
                                  "one per-tensor encoding");
    EXPECT_EQ(lines.size(), 1u) << mLog;
}

INSTANTIATE_TEST_SUITE_P(Shapes, PerChannelOperandTest, ::testing::Values(dims_t{1, 1, 1, 4}, dims_t{4}));

class PerOperandEncodingTest : public refusal_test {};

TEST_F(PerOperandEncodingTest, PerTensorMultiplicationCompiles) {
    expect_compiles(with_constant(BREM_ADAPTOR_OP_MULTIPLY, "mul_1", {1, 1, 1, 4}, false));
}

TEST_F(PerOperandEncodingTest, PerChannelDivisionCompiles) {
    expect_compiles(with_constant(BREM_ADAPTOR_OP_DIVIDE, "div_1", {1, 1, 1, 4}, true));
}

TEST_F(PerOperandEncodingTest, PerChannelDivisionKeepsItsNumbers) {
    EXPECT_EQ(oracle(with_constant(BREM_ADAPTOR_OP_DIVIDE, "div_1", {1, 1, 1, 4}, true), 1107), "");
}

// The rank-1 constant is aligned to the data's rank first: its channel
// encodings must move with the dimension they belong to.
TEST_F(PerOperandEncodingTest, RankOnePerChannelDivisionCompiles) {
    expect_compiles(with_constant(BREM_ADAPTOR_OP_DIVIDE, "div_1", {4}, true));
}

TEST_F(PerOperandEncodingTest, RankOnePerChannelDivisionKeepsItsNumbers) {
    EXPECT_EQ(oracle(with_constant(BREM_ADAPTOR_OP_DIVIDE, "div_1", {4}, true), 1107), "");
}

// x [2, 8] INT16 (step 0.05) -> PReLU with slopes 20 at steps 0.01 .. 0.04
// (per channel, 16 bits) -> y at step 0.05.
std::vector<host_op> int16_prelu() {
    host_tensor x(1, "x", kInt16, {2, 8});
    x.per_tensor(0.05f, 0, 16);
    host_tensor slope(2, "slope", kInt16, {8});
    slope.constant(std::vector<int16_t>(8, 20));
    slope.per_channel(0, brem_test::corrections::scales({0.01f, 0.02f, 0.03f, 0.04f, 0.01f, 0.02f, 0.03f, 0.04f}, 16));
    host_tensor y(3, "y", kInt16, {2, 8});
    y.per_tensor(0.05f, 0, 16);
    host_op prelu(BREM_ADAPTOR_OP_PRELU, "prelu_1");
    prelu.input(x).input(slope).output(y);
    return {brem_test::graph_input(x), prelu, brem_test::graph_output(y)};
}

TEST_F(PerOperandEncodingTest, Int16PerChannelPreluCompiles) { expect_compiles(int16_prelu()); }

TEST_F(PerOperandEncodingTest, Int16PerChannelPreluKeepsItsNumbers) { EXPECT_EQ(oracle(int16_prelu(), 1109), ""); }

}  // namespace
