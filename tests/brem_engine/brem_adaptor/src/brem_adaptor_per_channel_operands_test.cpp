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
using brem_test::networks::kOk;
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
        zun_test_lines_with(mLog, "node mul_1 (MULTIPLY; compiled as mul_1_supernode FUSED_ELEM_MUL) refused: operand c has one encoding per "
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

// x [1, 4, 4, 2] INT8 (step 0.05) -> 1 x 1 convolution conv_1, weights
// [1, 1, 2, 2] with one encoding per output channel (0.01, 0.02) -> y (step
// 0.1); with `float_branch`, beside it f [1, 8] FLOAT32 -> ReLU -> g.
std::vector<host_op> per_channel_conv(bool float_branch) {
    host_tensor x(1, "x", kInt8, {1, 4, 4, 2});
    x.per_tensor(0.05f, 0, 8);
    host_tensor w(2, "w", kInt8, {1, 1, 2, 2});
    w.constant(std::vector<int8_t>{10, 20, 30, 40});
    w.per_channel(3, brem_test::corrections::scales({0.01f, 0.02f}, 8));
    host_tensor y(3, "y", kInt8, {1, 4, 4, 2});
    y.per_tensor(0.1f, 0, 8);
    host_op conv(BREM_ADAPTOR_OP_CONV2D, "conv_1");
    conv.input(x).input(w).output(y);
    conv.property(brem_test::int_property(0, {1, 1}))
        .property(brem_test::int_property(1, {0, 0, 0, 0}))
        .property(brem_test::int_property(3, {1, 1}));
    std::vector<host_op> ops{brem_test::graph_input(x), conv, brem_test::graph_output(y)};
    if (float_branch) {
        const host_tensor f(4, "f", BREM_ADAPTOR_DATATYPE_FLOAT_32, {1, 8});
        const host_tensor g(5, "g", BREM_ADAPTOR_DATATYPE_FLOAT_32, {1, 8});
        ops.push_back(host_op(BREM_ADAPTOR_OP_INPUT, "in_f").output(f));
        ops.push_back(brem_test::unary(BREM_ADAPTOR_OP_RELU, "relu_1", f, g));
        ops.push_back(host_op(BREM_ADAPTOR_OP_OUTPUT, "out_g").input(g));
    }
    return ops;
}

// The refusal of per-channel weights in a network holding float data.
std::string per_channel_refusal(const std::string& node) {
    return "node " + node + ") refused: weight w has one encoding per channel, whose scales only "
                            "a network quantized throughout applies, and this one holds float data; give the weight "
                            "one encoding, or hand the network over quantized";
}

// Float data beside it keeps the network from being fixed-point: the scales
// of the per-channel weights stay in a float post-process tensor that
// nothing turns into the integer multipliers the accelerator applies. With
// layer fusion on, at version 0 as at version 4, the convolution is refused
// by name.
// x [1, 2, 3] INT8 (step 0.05) -> PReLU with one slope per element,
// stored 10, 10, 10 / 20, 20, 20 with one encoding per channel of the last
// axis (steps 0.01, 0.02, 0.03): slopes 0.1, 0.2, 0.3 / 0.2, 0.4, 0.6 -> y
// (step 0.05). The slopes are flattened to one per element before the
// layer reads them; their encodings were left along the last axis, three
// for six values, and the compile stopped at version 4 without a line.
std::vector<host_op> per_element_prelu() {
    host_tensor x(1, "x", kInt8, {1, 2, 3});
    x.per_tensor(0.05f, 0, 8);
    host_tensor slope(2, "slope", kInt8, {1, 2, 3});
    slope.constant(std::vector<int8_t>{10, 10, 10, 20, 20, 20});
    slope.per_channel(2, brem_test::corrections::scales({0.01f, 0.02f, 0.03f}, 8));
    host_tensor y(3, "y", kInt8, {1, 2, 3});
    y.per_tensor(0.05f, 0, 8);
    host_op prelu(BREM_ADAPTOR_OP_PRELU, "prelu_1");
    prelu.input(x).input(slope).output(y);
    return {brem_test::graph_input(x), prelu, brem_test::graph_output(y)};
}

class PerElementPreluTest : public refusal_test, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(PerElementPreluTest, Compiles) {
    ASSERT_EQ(compile(per_element_prelu(), {{BREM_ADAPTOR_CONFIG_VORN_VERSION, GetParam()}}), kOk) << mLog;
    const zun_test_ixo_model read = model();
    EXPECT_EQ(read.faults_text(), "");
}

// x = -1 everywhere: y = -0.1, -0.2, -0.3 / -0.2, -0.4, -0.6 (the slopes in
// steps of 1/2048 move none of them off its grid point). At version 0: from
// version 4 on the layer's channels are padded to 8 and read back through a
// view, which the evaluator does not follow.
TEST_F(PerOperandEncodingTest, PerElementPreluKeepsTheHostsNumbers) {
    ASSERT_EQ(oracle(per_element_prelu(), 1109, 0), "");
    zun_test_graph_evaluator::result after;
    ASSERT_EQ(evaluate_staged({-1.0}, after), "");
    ASSERT_EQ(after.outputs.count("y"), 1u);
    const std::vector<double> expected = {-0.1, -0.2, -0.3, -0.2, -0.4, -0.6};
    const zun_test_graph_evaluator::values& y = after.outputs["y"];
    ASSERT_EQ(y.size(), expected.size());
    for (size_t i = 0; i < y.size(); ++i) {
        EXPECT_NEAR(y[i], expected[i], 1e-6) << "element " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Versions, PerElementPreluTest, ::testing::Values(0u, 4u, 5u),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                             return "version_" + std::to_string(info.param);
                         });

TEST_F(PerOperandEncodingTest, PerChannelConvBesideFloatDataIsRefusedByName) {
    for (uint32_t version : {0u, 4u}) {
        SCOPED_TRACE(version);
        EXPECT_EQ(compile(per_channel_conv(true),
                          {{BREM_ADAPTOR_CONFIG_LAYER_FUSION, 1}, {BREM_ADAPTOR_CONFIG_VORN_VERSION, version}}),
                  BREM_ADAPTOR_ERROR_COMPILE);
        const std::vector<std::string> lines = zun_test_lines_with(mLog, per_channel_refusal("conv_1 (CONV2D"));
        EXPECT_EQ(lines.size(), 1u) << mLog;
        release(mGraph);
        ASSERT_EQ(BremAdaptor_init("g", &mGraph), brem_test::networks::kOk);
    }
}

// per_channel_conv(false) with its weights at one step 0.01 instead.
std::vector<host_op> per_tensor_weights(std::vector<host_op> ops) {
    ops[1].inputs[1].channels.clear();
    ops[1].inputs[1].per_tensor(0.01f, 0, 8);
    return ops;
}

// per_channel_conv(false) with x handed over as FLOAT32 data.
std::vector<host_op> float_input(std::vector<host_op> ops) {
    for (host_tensor* x : {&ops[0].outputs[0], &ops[1].inputs[0]}) {
        x->data_type = BREM_ADAPTOR_DATATYPE_FLOAT_32;
        x->quant = BremAdaptor_QuantizeParams_t{};
        x->quant.encoding = -1;
    }
    return ops;
}

// The output y of per_channel_conv(false) goes on through batch norm bn_1
// (scale 2, 0.5; bias 0.1, -0.25 as FLOAT32, or with `int8_bias` 2, -5 as
// INT8 at step 0.05) to z (step 0.1), the output instead.
std::vector<host_op> with_batchnorm(std::vector<host_op> ops, bool int8_bias = false) {
    host_tensor scale(6, "bn_scale", BREM_ADAPTOR_DATATYPE_FLOAT_32, {2});
    scale.constant(std::vector<float>{2.0f, 0.5f});
    host_tensor bias(7, "bn_bias", BREM_ADAPTOR_DATATYPE_FLOAT_32, {2});
    bias.constant(std::vector<float>{0.1f, -0.25f});
    if (int8_bias) {
        bias = host_tensor(7, "bn_bias", kInt8, {2});
        bias.constant(std::vector<int8_t>{2, -5}).per_tensor(0.05f, 0, 8);
    }
    host_tensor z(8, "z", kInt8, {1, 4, 4, 2});
    z.per_tensor(0.1f, 0, 8);
    host_op bn(BREM_ADAPTOR_OP_BATCHNORM, "bn_1");
    bn.input(ops[1].outputs[0]).input(scale).input(bias).output(z);
    ops.back() = bn;
    ops.push_back(brem_test::graph_output(z));
    return ops;
}

// Beside the network, f [1, 8] FLOAT32 -> reshape_1 -> g [1, 2, 4].
std::vector<host_op> beside_float_data(std::vector<host_op> ops) {
    const host_tensor f(4, "f", BREM_ADAPTOR_DATATYPE_FLOAT_32, {1, 8});
    const host_tensor g(5, "g", BREM_ADAPTOR_DATATYPE_FLOAT_32, {1, 2, 4});
    ops.push_back(host_op(BREM_ADAPTOR_OP_INPUT, "in_f").output(f));
    ops.push_back(brem_test::unary(BREM_ADAPTOR_OP_RESHAPE, "reshape_1", f, g));
    ops.push_back(host_op(BREM_ADAPTOR_OP_OUTPUT, "out_g").input(g));
    return ops;
}

std::vector<BremAdaptor_Config_t> fused_at(uint32_t version) {
    return {{BREM_ADAPTOR_CONFIG_LAYER_FUSION, 1}, {BREM_ADAPTOR_CONFIG_VORN_VERSION, version}};
}

// With layer fusion on, per-channel weights meeting float data are refused
// by name whether the float data sits beside them or is the convolution's
// own input, with a batch norm behind them or not: before the batch norm
// would fold into scales nothing applies, and also ahead of the batch
// norm's own refusal of an INT8 bias (handing the network over quantized,
// as the rule offers, settles both). With per-tensor weights only the INT8
// bias is refused.
TEST_F(PerOperandEncodingTest, PerChannelWeightsMeetingFloatDataAreRefusedByName) {
    const std::string conv_rule = per_channel_refusal("conv_1 (CONV2D");
    const std::string bias_rule =
        "node bn_1 (BATCHNORM) refused: its bias bn_bias is INT8; a batch norm outside a fixed-point model takes "
        "its bias as FLOAT32 or INT32: give it one of these types";
    const std::vector<host_op> conv = per_channel_conv(false);
    const struct {
        const char* name;
        std::vector<host_op> ops;
        std::string line;
    } rows[] = {
        {"batch norm beside float data", beside_float_data(with_batchnorm(conv)), conv_rule},
        {"INT8 bias beside float data", beside_float_data(with_batchnorm(conv, true)), conv_rule},
        {"per-tensor, INT8 bias beside float data", beside_float_data(with_batchnorm(per_tensor_weights(conv), true)),
         bias_rule},
        {"float input", float_input(conv), conv_rule},
        {"float input, batch norm", with_batchnorm(float_input(conv)), conv_rule},
    };
    for (const auto& row : rows) {
        for (uint32_t version : {0u, 4u}) {
            SCOPED_TRACE(std::string(row.name) + " at version " + std::to_string(version));
            EXPECT_EQ(compile(row.ops, fused_at(version)), BREM_ADAPTOR_ERROR_COMPILE);
            EXPECT_EQ(zun_test_lines_with(mLog, row.line).size(), 1u) << mLog;
            EXPECT_EQ(zun_test_lines_with(mLog, ") refused: ").size(), 1u) << mLog;
            release(mGraph);
            ASSERT_EQ(BremAdaptor_init("g", &mGraph), brem_test::networks::kOk);
        }
    }
}

struct neighbour {
    const char* name;
    std::vector<host_op> ops;
    bool float_branch;
};

// The neighbours with per-tensor weights and a float bias: beside float
// data or on a float input.
std::vector<neighbour> per_tensor_neighbours() {
    const std::vector<host_op> conv = per_tensor_weights(per_channel_conv(false));
    return {{"beside float data", beside_float_data(with_batchnorm(conv)), true},
            {"float input", with_batchnorm(float_input(conv)), false}};
}

// They compile, and the test reader accepts their binaries.
TEST_F(PerOperandEncodingTest, PerTensorNeighboursCompile) {
    for (const neighbour& n : per_tensor_neighbours()) {
        for (uint32_t version : {0u, 4u}) {
            SCOPED_TRACE(std::string(n.name) + " at version " + std::to_string(version));
            ASSERT_EQ(compile(n.ops, fused_at(version)), brem_test::networks::kOk) << mLog;
            const zun_test_ixo_model read = model();
            EXPECT_TRUE(read.faults.empty()) << read.faults_text();
            EXPECT_GE(read.graph_layers, 1u);
            release(mGraph);
            ASSERT_EQ(BremAdaptor_init("g", &mGraph), brem_test::networks::kOk);
        }
    }
}

// x = 0.5 on both channels, w[in][out] = 10, 20 / 30, 40 at 0.01: y is
// 0.5 x 0.1 + 0.5 x 0.3 = 0.2 on channel 0 and 0.5 x 0.2 + 0.5 x 0.4 = 0.3
// on channel 1; z = 2 x 0.2 + 0.1 = 0.5 and 0.5 x 0.3 - 0.25 = -0.1, both on
// z's grid. The float branch passes f = 0.5 on.
TEST_F(PerOperandEncodingTest, PerTensorNeighboursKeepTheirNumbers) {
    for (const neighbour& n : per_tensor_neighbours()) {
        SCOPED_TRACE(n.name);
        ASSERT_EQ(oracle(n.ops, 1113, fused_at(4)), "");
        zun_test_graph_evaluator::result after;
        ASSERT_EQ(evaluate_staged({0.5}, after), "");
        ASSERT_EQ(after.outputs.count("z"), 1u);
        const zun_test_graph_evaluator::values& z = after.outputs["z"];
        ASSERT_EQ(z.size(), 32u);
        for (size_t i = 0; i < z.size(); ++i) {
            EXPECT_NEAR(z[i], i % 2 == 0 ? 0.5 : -0.1, 1e-6) << "element " << i;
        }
        ASSERT_EQ(after.outputs.count("g"), n.float_branch ? 1u : 0u);
        if (n.float_branch) {
            EXPECT_EQ(after.outputs["g"], zun_test_graph_evaluator::values(8, 0.5));
        }
        release(mGraph);
        ASSERT_EQ(BremAdaptor_init("g", &mGraph), brem_test::networks::kOk);
    }
}

// Handed over quantized throughout, as the refusal asks, it compiles.
TEST_F(PerOperandEncodingTest, PerChannelConvQuantizedThroughoutCompiles) {
    expect_compiles(per_channel_conv(false));
}

// x = 0.5 on both channels (w[in][out] = 10, 20 / 30, 40): channel 0 gives
// 0.5 x 10 x 0.01 + 0.5 x 30 x 0.01 = 0.2, channel 1 0.5 x 20 x 0.02 + 0.5 x
// 40 x 0.02 = 0.6, each its own weight scale.
TEST_F(PerOperandEncodingTest, PerChannelConvQuantizedThroughoutKeepsItsNumbers) {
    ASSERT_EQ(oracle(per_channel_conv(false), 1111), "");
    zun_test_graph_evaluator::result after;
    ASSERT_EQ(evaluate_staged({0.5}, after), "");
    ASSERT_EQ(after.outputs.size(), 1u);
    const zun_test_graph_evaluator::values& y = after.outputs.begin()->second;
    ASSERT_EQ(y.size(), 32u);
    for (size_t i = 0; i < y.size(); ++i) {
        EXPECT_NEAR(y[i], i % 2 == 0 ? 0.2 : 0.6, 1e-6) << "element " << i;
    }
}

// Encodings along the weights' input channels (dimension 2 of [kh, kw, in,
// out]) give no output channel a scale of its own, so the accelerator's
// post-process cannot apply them: the convolution is refused by name when
// the host adds it.
TEST_F(PerOperandEncodingTest, EncodingsAlongInputChannelsAreRefusedByName) {
    std::vector<host_op> ops = per_channel_conv(false);
    ops[1].inputs[1].quant.u.axisScaleOffsetEncoding.axis = 2;
    for (uint32_t version : {0u, 4u}) {
        SCOPED_TRACE(version);
        EXPECT_EQ(compile(ops, {{BREM_ADAPTOR_CONFIG_VORN_VERSION, version}}), BREM_ADAPTOR_ERROR_NODE);
        const std::vector<std::string> lines = zun_test_lines_with(
            mLog, "node conv_1 (CONV2D) refused: weight w has 2 encodings along dimension 2, but only its output "
                  "channels (dimension 3, 2 of them) take a scale of their own");
        EXPECT_EQ(lines.size(), 1u) << mLog;
        release(mGraph);
        ASSERT_EQ(BremAdaptor_init("g", &mGraph), brem_test::networks::kOk);
    }
}

}  // namespace
