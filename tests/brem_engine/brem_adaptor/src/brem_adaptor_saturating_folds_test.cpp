// Batch norms and PReLUs behind a layer whose output record is narrower than
// the values the layer can compute, through the C API. The host saturates
// the layer's result to that record (and rounds it onto its grid) before the
// batch norm or PReLU reads it; a fold that computes the second node from
// the layer's unsaturated result must carry the clamp into the merged layer
// (a batch norm's result clamped to the image of the layer's range), or
// leave both nodes. Each network compiles, reads back cleanly, keeps its
// numbers on twenty inputs, and gives the values worked by hand below.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "ir/zun_nn_postprocess_properties.h"
#include "ir/zun_nn_properties.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_tensor.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"
#include "tests/common/zun_test_graph_evaluator.h"

namespace {

using brem_test::dims_t;
using brem_test::host_op;
using brem_test::host_tensor;
using brem_test::int_property;
using brem_test::networks::refusal_test;
using values = zun_test_graph_evaluator::values;

constexpr int32_t kInt8 = BREM_ADAPTOR_DATATYPE_INT_8;
constexpr int32_t kUint8 = BREM_ADAPTOR_DATATYPE_UINT_8;
constexpr int32_t kInt16 = BREM_ADAPTOR_DATATYPE_INT_16;
constexpr int32_t kInt32 = BREM_ADAPTOR_DATATYPE_INT_32;
constexpr int32_t kFloat = BREM_ADAPTOR_DATATYPE_FLOAT_32;
constexpr uint32_t kInputs = 20;

// An 8-bit tensor on `step`; `offset` is the record's (the negated zero
// point).
host_tensor map8(uint32_t id, const std::string& name, dims_t dims, float step, int32_t offset = 0,
                 int32_t type = kInt8) {
    host_tensor t(id, name, type, std::move(dims));
    t.per_tensor(step, offset, 8);
    return t;
}

// A constant of stored values `stored` on `step` (offset `offset`).
template <typename T>
host_tensor constant(uint32_t id, const std::string& name, int32_t type, dims_t dims, std::vector<T> stored,
                     float step, int32_t offset = 0, int32_t bits = 8) {
    host_tensor t(id, name, type, std::move(dims));
    t.constant(stored).per_tensor(step, offset, bits);
    return t;
}

// A convolution (or depthwise convolution) with `strides` and `pads`,
// dilation 1.
host_op conv(BremAdaptor_OpType_t code, const std::string& name, const host_tensor& in, const host_tensor& weight,
             const host_tensor& bias, const host_tensor& out, std::vector<int32_t> strides,
             std::vector<int32_t> pads) {
    host_op op(code, name);
    op.input(in).input(weight).input(bias).output(out);
    op.property(int_property(0, std::move(strides))).property(int_property(1, std::move(pads)));
    op.property(int_property(3, {1, 1}));
    return op;
}

// A batch norm of `in` with one INT8 scale and offset per channel, stored
// `scales` on `scale_step` and `offsets` on `offset_step`.
host_op batchnorm(const host_tensor& in, const host_tensor& out, const std::vector<int8_t>& scales, float scale_step,
                  const std::vector<int8_t>& offsets, float offset_step) {
    const uint32_t channels = static_cast<uint32_t>(scales.size());
    host_op op(BREM_ADAPTOR_OP_BATCHNORM, "bn");
    op.input(in)
        .input(constant(20, "bn_scale", kInt8, {channels}, scales, scale_step))
        .input(constant(21, "bn_offset", kInt8, {channels}, offsets, offset_step))
        .output(out);
    return op;
}

// As above, the same scale and offset for every channel.
host_op batchnorm(const host_tensor& in, const host_tensor& out, int8_t scale, float scale_step, int8_t offset,
                  float offset_step) {
    const size_t channels = in.dims.back();
    return batchnorm(in, out, std::vector<int8_t>(channels, scale), scale_step, std::vector<int8_t>(channels, offset),
                     offset_step);
}

// x [1, 1, 1, 1] INT8 on 0.1 -> 1x1 CONV2D, weight 30 on 0.01 (0.3), bias 0
// -> d INT8 on 0.01 ([-1.28, 1.27]) -> BATCH_NORM (scale stored `scale` on
// 0.01, offset stored `offset` on 0.01) -> y INT8 on `y_step`. The
// convolution reaches 0.3 x [-12.8, 12.7] = [-3.84, 3.81].
std::vector<host_op> conv_batchnorm(int8_t scale, int8_t offset, float y_step) {
    const host_tensor x = map8(1, "x", {1, 1, 1, 1}, 0.1f);
    const host_tensor d = map8(4, "d", {1, 1, 1, 1}, 0.01f);
    const host_tensor y = map8(5, "y", {1, 1, 1, 1}, y_step);
    const host_tensor w = constant(2, "w", kInt8, {1, 1, 1, 1}, std::vector<int8_t>{30}, 0.01f);
    const host_tensor b = constant(3, "b", kInt32, {1}, std::vector<int32_t>{0}, 0.001f, 0, 32);
    return {brem_test::graph_input(x), conv(BREM_ADAPTOR_OP_CONV2D, "conv", x, w, b, d, {1, 1}, {0, 0, 0, 0}),
            batchnorm(d, y, scale, 0.01f, offset, 0.01f), brem_test::graph_output(y)};
}

// x [1, 1, 1, 1] INT8 on 0.1 -> 1x1 CONV2D of whole weight 2 (2 on 1.0),
// bias 0 -> d INT8 on 0.1 ([-12.8, 12.7]) -> BATCH_NORM 4, -50 -> y INT8 on
// 0.1. Every value the convolution makes lies on d's grid (its rounding
// loses nothing), but it reaches [-25.6, 25.4].
std::vector<host_op> whole_weight_conv_batchnorm() {
    const host_tensor x = map8(1, "x", {1, 1, 1, 1}, 0.1f);
    const host_tensor d = map8(4, "d", {1, 1, 1, 1}, 0.1f);
    const host_tensor y = map8(5, "y", {1, 1, 1, 1}, 0.1f);
    const host_tensor w = constant(2, "w", kInt8, {1, 1, 1, 1}, std::vector<int8_t>{2}, 1.0f);
    const host_tensor b = constant(3, "b", kInt32, {1}, std::vector<int32_t>{0}, 0.1f, 0, 32);
    return {brem_test::graph_input(x), conv(BREM_ADAPTOR_OP_CONV2D, "conv", x, w, b, d, {1, 1}, {0, 0, 0, 0}),
            batchnorm(d, y, 4, 1.0f, -50, 1.0f), brem_test::graph_output(y)};
}

// x -> MAX_POOL 2x2, stride 2 -> d -> the batch norm `bn` of d -> its
// output.
std::vector<host_op> pool_then(const host_tensor& x, const host_tensor& d, const host_op& bn) {
    host_op pool = brem_test::unary(BREM_ADAPTOR_OP_MAX_POOL, "pool", x, d);
    pool.property(int_property(0, {2, 2})).property(int_property(1, {2, 2})).property(int_property(2, {0, 0, 0, 0}));
    return {brem_test::graph_input(x), pool, bn, brem_test::graph_output(bn.outputs[0])};
}

// x [1, 2, 2, 1] INT8 on 0.1 -> MAX_POOL 2x2 -> d [1, 1, 1, 1] INT8 on 0.05
// ([-6.4, 6.35]) -> BATCH_NORM 4, -24 -> y INT8 on 0.05.
std::vector<host_op> pool_batchnorm() {
    const host_tensor d = map8(4, "d", {1, 1, 1, 1}, 0.05f);
    return pool_then(map8(1, "x", {1, 2, 2, 1}, 0.1f), d,
                     batchnorm(d, map8(5, "y", {1, 1, 1, 1}, 0.05f), 4, 1.0f, -24, 1.0f));
}

// x [1, 16, 16, 2] INT8 on 0.05 -> MAX_POOL 2x2 -> d [1, 8, 8, 2] INT8 on
// 0.00625 ([-0.8, 0.79375]) -> BATCH_NORM of scales (-0.03, -0.01) and
// offsets (-0.01, -0.01) -> y INT8 on 0.05. Each channel's saturation of d
// is a clamp of y to its own range, channel 0 [-0.0338125, 0.014], channel 1
// [-0.0179375, -0.002]; one clip range for both would be channel 1's, whose
// bottom lies less than a step of y from channel 0's but on another grid
// point (-0.36 steps -> 0 against -0.68 -> -1).
std::vector<host_op> pool_two_channel_batchnorm() {
    const host_tensor d = map8(4, "d", {1, 8, 8, 2}, 0.00625f);
    return pool_then(map8(1, "x", {1, 16, 16, 2}, 0.05f), d,
                     batchnorm(d, map8(5, "y", {1, 8, 8, 2}, 0.05f), {-3, -1}, 0.01f, {-1, -1}, 0.01f));
}

// x [1, 8, 8, 16] INT8 on 1/64 -> 3x3 CONV2D (padding 1) to 16 channels,
// every weight 100 on 0.01 (1.0), bias 0 -> d INT8 on 0.05 ([-6.4, 6.35]) ->
// BATCH_NORM 0.5 (50 on 0.01), offset 0 -> y INT8 on 0.05. The convolution
// reaches 144 x [-2, 1.984].
std::vector<host_op> wide_conv_batchnorm() {
    const host_tensor x = map8(1, "x", {1, 8, 8, 16}, 1.0f / 64.0f);
    const host_tensor d = map8(4, "d", {1, 8, 8, 16}, 0.05f);
    const host_tensor y = map8(5, "y", {1, 8, 8, 16}, 0.05f);
    const host_tensor w =
        constant(2, "w", kInt8, {3, 3, 16, 16}, std::vector<int8_t>(size_t{9} * 16 * 16, 100), 0.01f);
    const host_tensor b = constant(3, "b", kInt32, {16}, std::vector<int32_t>(16, 0), 0.01f / 64.0f, 0, 32);
    return {brem_test::graph_input(x), conv(BREM_ADAPTOR_OP_CONV2D, "conv", x, w, b, d, {1, 1}, {1, 1, 1, 1}),
            batchnorm(d, y, 50, 0.01f, 0, 0.01f), brem_test::graph_output(y)};
}

// x [1, 7, 13, 1] UINT8 (0.0281809, zero point 124) -> DEPTHWISE_CONV2D 3x3,
// stride 2, padding 1, every weight stored 255 (UINT8 on 0.0155944, zero
// point 127: 1.99608), bias 0 (INT32 on 0.000439464) -> d [1, 4, 7, 1] UINT8
// (0.0139547, zero point 138: [-1.92575, 1.63270]) -> PRELU, one UINT8 slope
// stored 150 (0.002, zero point 125: 0.05) -> y UINT8 (0.0341892, zero point
// 134: [-4.58135, 4.13689]).
std::vector<host_op> depthwise_prelu() {
    const host_tensor x = map8(1, "x", {1, 7, 13, 1}, 0.0281809f, -124, kUint8);
    const host_tensor d = map8(4, "d", {1, 4, 7, 1}, 0.0139547f, -138, kUint8);
    const host_tensor y = map8(6, "y", {1, 4, 7, 1}, 0.0341892f, -134, kUint8);
    const host_tensor w = constant(2, "w", kUint8, {3, 3, 1, 1}, std::vector<uint8_t>(9, 255), 0.0155944f, -127);
    const host_tensor b = constant(3, "b", kInt32, {1}, std::vector<int32_t>{0}, 0.000439464f, 0, 32);
    const host_tensor slope = constant(5, "slope", kUint8, {1}, std::vector<uint8_t>{150}, 0.002f, -125);
    host_op prelu(BREM_ADAPTOR_OP_PRELU, "prelu");
    prelu.input(d).input(slope).output(y);
    return {brem_test::graph_input(x),
            conv(BREM_ADAPTOR_OP_DEPTHWISE_CONV2D, "dw", x, w, b, d, {2, 2}, {1, 1, 1, 1}), prelu,
            brem_test::graph_output(y)};
}

// x [1, h, w, 100] UINT8 (0.05, zero point 128) -> 1x1 CONV2D to 32
// channels, every weight 10 (INT8 on 0.01: 0.1), bias 0 -> d UINT8
// (0.139777, zero point 134: bottom -18.730118) -> PRELU with 32 INT8
// slopes, channel c stored 5 + c on 0.01 (one encoding each) -> y UINT8
// (0.0343187, zero point 131: bottom -4.4957497).
std::vector<host_op> wide_conv_prelu(uint32_t h, uint32_t w) {
    const host_tensor x = map8(1, "x", {1, h, w, 100}, 0.05f, -128, kUint8);
    const host_tensor d = map8(4, "d", {1, h, w, 32}, 0.139777f, -134, kUint8);
    const host_tensor y = map8(6, "y", {1, h, w, 32}, 0.0343187f, -131, kUint8);
    const host_tensor weight =
        constant(2, "w", kInt8, {1, 1, 100, 32}, std::vector<int8_t>(size_t{100} * 32, 10), 0.01f);
    const host_tensor b = constant(3, "b", kInt32, {32}, std::vector<int32_t>(32, 0), 0.0005f, 0, 32);
    std::vector<int8_t> stored(32);
    for (size_t c = 0; c < stored.size(); ++c) stored[c] = static_cast<int8_t>(5 + c);
    host_tensor slope(5, "slope", kInt8, {32});
    slope.constant(stored).per_channel(0, std::vector<BremAdaptor_ScaleOffset_t>(32, {0.01f, 0, 8}));
    host_op prelu(BREM_ADAPTOR_OP_PRELU, "prelu");
    prelu.input(d).input(slope).output(y);
    return {brem_test::graph_input(x), conv(BREM_ADAPTOR_OP_CONV2D, "conv", x, weight, b, d, {1, 1}, {0, 0, 0, 0}),
            prelu, brem_test::graph_output(y)};
}

// x [1, 4, 4, 8] UINT8 (0.05, zero point 128) -> 1x1 CONV2D, every weight
// 10 (INT8 on 0.01), bias 0 -> c UINT8 (0.04, zero point 128: [-5.12,
// 5.08]) -> MAX_POOL 3x3, stride 1 (odd: the convolution cannot pool it
// itself) -> p [1, 2, 2, 8] UINT8 (0.02, zero point 128: [-2.56, 2.54]) ->
// PRELU, one INT8 slope 25 on 0.01 (0.25) -> y UINT8 (0.05, zero point 128).
std::vector<host_op> conv_pool_prelu() {
    const host_tensor x = map8(1, "x", {1, 4, 4, 8}, 0.05f, -128, kUint8);
    const host_tensor c = map8(4, "c", {1, 4, 4, 8}, 0.04f, -128, kUint8);
    const host_tensor p = map8(5, "p", {1, 2, 2, 8}, 0.02f, -128, kUint8);
    const host_tensor y = map8(7, "y", {1, 2, 2, 8}, 0.05f, -128, kUint8);
    const host_tensor w = constant(2, "w", kInt8, {1, 1, 8, 8}, std::vector<int8_t>(64, 10), 0.01f);
    const host_tensor b = constant(3, "b", kInt32, {8}, std::vector<int32_t>(8, 0), 0.0005f, 0, 32);
    const host_tensor slope = constant(6, "slope", kInt8, {1}, std::vector<int8_t>{25}, 0.01f);
    host_op pool = brem_test::unary(BREM_ADAPTOR_OP_MAX_POOL, "pool", c, p);
    pool.property(int_property(0, {3, 3})).property(int_property(1, {1, 1})).property(int_property(2, {0, 0, 0, 0}));
    host_op prelu(BREM_ADAPTOR_OP_PRELU, "prelu");
    prelu.input(p).input(slope).output(y);
    return {brem_test::graph_input(x), conv(BREM_ADAPTOR_OP_CONV2D, "conv", x, w, b, c, {1, 1}, {0, 0, 0, 0}), pool,
            prelu, brem_test::graph_output(y)};
}

// x [1, 16, 16, 16] INT8 (0.03243, zero point -79: [-1.58907, 6.68058]) ->
// 1x1 CONV2D to 16 channels, weight (i + 3 o) mod 201 - 100 on 0.01 at
// element i of output channel o's filter, bias `kLeakyBias` on 0.03243 x
// 0.01 -> d INT8 (0.049025, zero point 63: [-9.3638, 3.1376]) -> PRELU of
// one FLOAT32 slope 0.1 (a LEAKY_RELU as the host hands it over) -> y INT8
// on `y_step` at zero point `y_zero`. The convolution reaches far beyond d.
const std::vector<int32_t> kLeakyBias = {1300, -2000, 1750, 0,    -1250, 250,  1000, -500,
                                         2000, -1750, 500,  -250, 1500,  -1000, 750, -1500};

std::vector<host_op> conv_leaky_relu(float y_step, int32_t y_zero) {
    const host_tensor x = map8(1, "x", {1, 16, 16, 16}, 0.03243f, 79);
    const host_tensor d = map8(4, "d", {1, 16, 16, 16}, 0.049025f, -63);
    const host_tensor y = map8(6, "y", {1, 16, 16, 16}, y_step, -y_zero);
    std::vector<int8_t> weights(16 * 16);
    for (size_t i = 0; i < weights.size(); ++i) weights[i] = static_cast<int8_t>((i % 16 + 3 * (i / 16)) % 201 - 100);
    const host_tensor w = constant(2, "w", kInt8, {1, 1, 16, 16}, weights, 0.01f);
    const host_tensor b = constant(3, "b", kInt32, {16}, kLeakyBias, 0.03243f * 0.01f, 0, 32);
    host_tensor alpha(5, "alpha", kFloat, {1});
    alpha.constant(std::vector<float>{0.1f});
    host_op prelu(BREM_ADAPTOR_OP_PRELU, "prelu");
    prelu.input(d).input(alpha).output(y);
    return {brem_test::graph_input(x), conv(BREM_ADAPTOR_OP_CONV2D, "conv", x, w, b, d, {1, 1}, {0, 0, 0, 0}),
            prelu, brem_test::graph_output(y)};
}

// x INT16 `dims` on 0.0650154 (zero point 0) -> PRELU, INT16 slopes (-100,
// -150, -404, -300) on 1.38505e-05 (-0.00138505, -0.00207758, -0.0055956,
// -0.00415515) along the last dimension -> y INT16 on 0.00365235 (zero point
// 0), 17.8 times finer than x.
std::vector<host_op> fine_prelu(dims_t dims) {
    host_tensor x(1, "x", kInt16, dims);
    x.per_tensor(0.0650154f, 0, 16);
    host_tensor y(3, "y", kInt16, dims);
    y.per_tensor(0.00365235f, 0, 16);
    const host_tensor slope =
        constant(2, "slope", kInt16, {4}, std::vector<int16_t>{-100, -150, -404, -300}, 1.38505e-05f, 0, 16);
    host_op prelu(BREM_ADAPTOR_OP_PRELU, "prelu");
    prelu.input(x).input(slope).output(y);
    return {brem_test::graph_input(x), prelu, brem_test::graph_output(y)};
}

class SaturatingFoldsTest : public refusal_test {
protected:
    // With `x` on every input element (or one value per element), the graph
    // as generated and the graph after the stages both give `expected` on
    // output y, element by element (one value: every element; a
    // list shorter than the output: repeated, so that a list of one value per
    // channel covers a channel-last map; NaN: not compared).
    void expect_host_values(const std::vector<host_op>& ops, const values& x, const values& expected) {
        fresh();
        const zun_nn_compiler_ixo* compiler = nullptr;
        ASSERT_EQ(configure(ops, {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}}, compiler), "");
        zun_test_graph_evaluator::result before;
        ASSERT_EQ(evaluate_on_inputs(*graph(), x, before), "");
        expect_values(before, expected, "as generated");
        fresh();
        ASSERT_EQ(run_graph_stages(ops), "");
        zun_test_graph_evaluator::result after;
        ASSERT_EQ(evaluate_staged(x, after), "");
        expect_values(after, expected, "after the stages");
    }

private:
    static void expect_values(zun_test_graph_evaluator::result& result, const values& expected, const char* when) {
        ASSERT_EQ(result.outputs.count("y"), 1u) << when;
        const values& got = result.outputs["y"];
        for (size_t i = 0; i < got.size(); ++i) {
            const double want = expected.size() == 1 ? expected[0] : expected[i % expected.size()];
            if (std::isnan(want)) {
                continue;
            }
            EXPECT_NEAR(got[i], want, 1e-6) << when << ", element " << i;
        }
    }
};

// ---- Batch norms ---------------------------------------------------------------

// x = 10: the convolution gives 3.0, d saturates to 1.27, y = 0.635 -> 0.64
// (31.75 steps of 0.02 -> 32). Folded without the clamp: 1.5.
TEST_F(SaturatingFoldsTest, BatchnormBehindSaturatingConvolution) {
    const std::vector<host_op> ops = conv_batchnorm(50, 0, 0.02f);
    expect_compiles(ops);
    EXPECT_EQ(check_inputs(ops, kInputs), "");
    // The fold stays, with the clamp: the convolution writes y.
    EXPECT_EQ(output_of("conv_supernode"), "y");
    expect_host_values(ops, {10.0}, {0.64});
}

// Scale -1, offset 1.0, y on 0.01. x = 10: d = 1.27, y = -0.27; x = -10: d
// = -1.28, y = 2.28 -> 1.27 (y's top). Folded without the clamp: -2 -> -1.28.
TEST_F(SaturatingFoldsTest, NegativeScaleTurnsTheClampOver) {
    const std::vector<host_op> ops = conv_batchnorm(-100, 100, 0.01f);
    expect_compiles(ops);
    EXPECT_EQ(check_inputs(ops, kInputs), "");
    EXPECT_EQ(output_of("conv_supernode"), "y");
    expect_host_values(ops, {10.0}, {-0.27});
    expect_host_values(ops, {-10.0}, {1.27});
}

// x = 10: the convolution gives 20 (on d's grid), d saturates to 12.7, y =
// 4 x 12.7 - 50 = 0.8. Folded without the clamp: 30 -> 12.7.
TEST_F(SaturatingFoldsTest, BatchnormBehindConvolutionOnItsGrid) {
    const std::vector<host_op> ops = whole_weight_conv_batchnorm();
    expect_compiles(ops);
    EXPECT_EQ(check_inputs(ops, kInputs), "");
    expect_host_values(ops, {10.0}, {0.8});
}

// x = (10, 1, 2, 3): max 10, d saturates to 6.35, y = 4 x 6.35 - 24 = 1.4.
// Folded without the clamp: 16 -> 6.35.
TEST_F(SaturatingFoldsTest, BatchnormBehindSaturatingMaxPool) {
    const std::vector<host_op> ops = pool_batchnorm();
    expect_compiles(ops);
    EXPECT_EQ(check_inputs(ops, kInputs), "");
    expect_host_values(ops, {10.0, 1.0, 2.0, 3.0}, {1.4});
}

// x = 1.0 everywhere: d saturates to 0.79375 in both channels; channel 0
// gives -0.03 x 0.79375 - 0.01 = -0.0338125 (-0.68 steps) -> -0.05, channel
// 1 -0.01 x 0.79375 - 0.01 = -0.0179375 (-0.36 steps) -> 0. Folded with
// channel 1's clamp for both, channel 0 gives -0.0179375 -> 0: a step up on
// every element where d saturates, which calibrated records make most of
// them (nine in ten of the random inputs' pools here). The batch norm
// stays, and runs from d's saturated values.
TEST_F(SaturatingFoldsTest, ClampsOnOtherGridPointsKeepTheBatchnorm) {
    const std::vector<host_op> ops = pool_two_channel_batchnorm();
    expect_compiles(ops);
    EXPECT_EQ(check_inputs(ops, kInputs), "");
    EXPECT_EQ(output_of("pool_supernode"), "d");
    expect_host_values(ops, {1.0}, {-0.05, 0.0});
}

// x = -2 everywhere: a corner output sums 4 taps x 16 channels x -2 = -128,
// an inner one -288; d saturates to -6.4 and y = -3.2 everywhere. Folded
// without the clamp: -64 or -144 -> -6.4.
TEST_F(SaturatingFoldsTest, BatchnormBehindWideConvolution) {
    const std::vector<host_op> ops = wide_conv_batchnorm();
    expect_compiles(ops);
    EXPECT_EQ(check_inputs(ops, kInputs), "");
    EXPECT_EQ(output_of("conv_supernode"), "y");
    expect_host_values(ops, {-2.0}, {-3.2});
}

// A batch norm within the convolution's reach folds as before: with d on
// 0.1 ([-12.8, 12.7]) the convolution above (reach [-3.84, 3.81]) never
// saturates, and the fold needs no clamp (y on 0.05: half a step of d
// scaled by 0.5 is half a step of y).
TEST_F(SaturatingFoldsTest, BatchnormWithinTheReachFoldsWithoutClamp) {
    std::vector<host_op> ops = conv_batchnorm(50, 0, 0.05f);
    ops[1].outputs[0].quant.u.scaleOffsetEncoding.scale = 0.1f;
    ops[2].inputs[0].quant.u.scaleOffsetEncoding.scale = 0.1f;
    EXPECT_EQ(check_inputs(ops, 3), "");
    EXPECT_EQ(output_of("conv_supernode"), "y");
    const zun_nn_node* conv = graph()->get_node_by_name("conv_supernode");
    ASSERT_NE(conv, nullptr);
    const auto* record = dynamic_cast<const zun_nn_postprocess_properties*>(conv->properties());
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->get_fused_activation(), ZUN_NN_ACT_NONE);
    // x = 10: 3.0 on d's grid, y = 1.5 (30 steps).
    expect_host_values(ops, {10.0}, {1.5});
}

// ---- PReLUs ----------------------------------------------------------------------

// x stored 255 (3.6917) everywhere: a corner output sums 4 taps x 3.6917 x
// 1.99608 = 29.48, an edge 6 and an inner 9 taps: d saturates to 1.6327, y
// = 1.6327 -> 48 steps, 1.641082. x stored 0 (-3.4944): d saturates to
// -1.925749, y = 0.05 x -1.925749 = -0.096287 -> -2.82 steps -> -3,
// -0.102568. Folded, the slope reads the unsaturated sum: 29.48 -> y's top
// 4.137, and -13.95 x 0.05 -> -20 steps.
TEST_F(SaturatingFoldsTest, PreluBehindSaturatingDepthwise) {
    const std::vector<host_op> ops = depthwise_prelu();
    expect_compiles(ops);
    EXPECT_EQ(check_inputs(ops, kInputs), "");
    expect_host_values(ops, {131 * 0.0281809}, {48 * 0.0341892});
    expect_host_values(ops, {-124 * 0.0281809}, {-3 * 0.0341892});
}

// x stored 0 (-6.4) everywhere: d = 0.1 x 100 x -6.4 = -64 saturates to
// -18.730118; channel c gives (5 + c) 0.01 x -18.730118: channel 0 -0.936506
// -> -27.29 steps -> -27, -0.926605; channel 10 -2.809518 -> -81.87 -> -82,
// -2.814133; channel 31 -6.742842 -> -196.5, y's bottom -131, -4.495750.
// The numeric check runs on a 5 x 6 map of the same layers (every pixel
// computes alike; the 55 x 56 map takes minutes twenty times over).
TEST_F(SaturatingFoldsTest, PerChannelPreluBehindWideConvolution) {
    const std::vector<host_op> ops = wide_conv_prelu(55, 56);
    expect_compiles(ops);
    EXPECT_EQ(check_inputs(wide_conv_prelu(5, 6), kInputs), "");
    // Channels not worked by hand are not compared.
    values expected(32, std::nan(""));
    expected[0] = -27 * 0.0343187;
    expected[10] = -82 * 0.0343187;
    expected[31] = -131 * 0.0343187;
    expect_host_values(ops, {-128 * 0.05}, expected);
}

// x stored 255 (6.35): c = 8 x 0.1 x 6.35 = 5.08 (127 steps), the pool's max
// saturates to 2.54 on p, y = 2.54 -> 2.55 (50.8 steps -> 51). x stored 0
// (-6.4): c = -5.12, p = -2.56, y = 0.25 x -2.56 = -0.64 -> -0.65 (-12.8
// steps -> -13). Folded into the pool: 5.1 and -1.3.
TEST_F(SaturatingFoldsTest, PreluBehindSaturatingPoolOfConvolution) {
    const std::vector<host_op> ops = conv_pool_prelu();
    expect_compiles(ops);
    EXPECT_EQ(check_inputs(ops, kInputs), "");
    expect_host_values(ops, {127 * 0.05}, {2.55});
    expect_host_values(ops, {-128 * 0.05}, {-0.65});
}

// ---- A PReLU onto a record of its own ---------------------------------------------

// Where the convolution cannot carry the slope (d's rounding moved by the
// slope is more than a step of y), a 1x1 pool reads d, applies the slope and
// writes y: d's values lie on the pool's own grid, so nothing rounds before
// the slope, and the pool's rescaling 0.049025 / 0.015978 = 3.06828 is held
// as 50271 / 2^14, within 2^-15 (x 191 steps of d x slope 1: under a step).
// No 32-bit software PRELU.
// x = 0 everywhere: each channel computes its bias x 0.0003243 exactly.
// Channel 0: 0.42159 = 8.5995 steps of d -> 9, 0.441225; y = 0.441225 =
// 27.6145 steps -> 28, 0.447384 (folded into the convolution: 26.386 -> 26,
// two steps off). Channel 1: -0.6486 = -13.23 -> -13, -0.637325; y = 0.1 x
// -0.637325 = -3.9888 steps (held slope 205 / 2048: -3.9927) -> -4,
// -0.063912. Channel 2: 0.567525 = 11.576 -> 12, 0.5883 = 36.819 -> 37,
// 0.591186 (folded: 35.52 -> 36).
TEST_F(SaturatingFoldsTest, LeakyReluOntoItsOwnScaleTakesThePoolForm) {
    const std::vector<host_op> ops = conv_leaky_relu(0.015978f, -69);
    expect_compiles(ops);
    const zun_test_ixo_model read = model();
    EXPECT_EQ(read.graph_layers, 4u);
    EXPECT_EQ(check_inputs(ops, kInputs), "");
    EXPECT_EQ(output_of("prelu_maxpool_before"), "y");
    EXPECT_EQ(graph()->get_node_by_name("prelu"), nullptr);
    values expected(16, std::nan(""));
    expected[0] = 28 * 0.015978;
    expected[1] = -4 * 0.015978;
    expected[2] = 37 * 0.015978;
    expect_host_values(ops, {0.0}, expected);
}

// y on d's own record: the slope rides in the pool as before. Channel 0:
// 0.441225; channel 1: 0.1 x -0.637325 = -1.3 steps -> -1, -0.049025;
// channel 2: 0.5883.
TEST_F(SaturatingFoldsTest, LeakyReluOnItsInputsRecordRidesInThePool) {
    const std::vector<host_op> ops = conv_leaky_relu(0.049025f, 63);
    expect_compiles(ops);
    EXPECT_EQ(model().graph_layers, 4u);
    EXPECT_EQ(check_inputs(ops, kInputs), "");
    EXPECT_EQ(output_of("prelu_maxpool_before"), "y");
    values expected(16, std::nan(""));
    expected[0] = 9 * 0.049025;
    expected[1] = -1 * 0.049025;
    expected[2] = 12 * 0.049025;
    expect_host_values(ops, {0.0}, expected);
}

// A PReLU result on an output grid finer than its input's, in both forms: a
// [1, 6, 8, 4] map in the pool, and a [48, 4] matrix (no map for a pool to
// read) as the 32-bit software PRELU, whose 32-bit record takes y's step
// 0.00365235 where its own 2 x 2130.42 / 65535 = 0.0650164 is 17.8 times
// coarser. x = -5.851386 (stored -90); the layer holds each slope on 2^-11:
// -3, -4, -11, -9 / 2048. Channel 2 on the host: -0.0055956 x -5.851386 =
// 0.032742 = 8.9646 steps -> 9, 0.0328712; the pool gives -90 x -11/2048 x
// 17.801 = 8.605 -> 9, the 32-bit form -1602 (x on y's step) x -11/2048 =
// 8.6045 -> 9 (on the 16-bit record's step: -90 x -11/2048 = 0.48 -> 0,
// nine steps off). Channels 0, 1, 3: 2.219 -> 2, 3.328 -> 3, 6.657 -> 7
// (held slopes 2.347, 3.129, 7.04; 32-bit form 2.347, 3.129, 7.04).
// x = +5.851386: 1602.09 -> 1602 steps, 5.851065 in every channel.
struct fine_prelu_row {
    const char* name;
    dims_t dims;
    bool software;  // the PRELU stays a layer of its own on 32-bit data
};

class FinePreluTest : public SaturatingFoldsTest, public ::testing::WithParamInterface<fine_prelu_row> {};

TEST_P(FinePreluTest, ResultKeepsTheOutputsGrid) {
    const std::vector<host_op> ops = fine_prelu(GetParam().dims);
    expect_compiles(ops);
    EXPECT_EQ(check_inputs(ops, kInputs), "");
    const zun_nn_node* prelu = graph()->get_node_by_name("prelu");
    EXPECT_EQ(prelu != nullptr, GetParam().software);
    if (prelu != nullptr) {
        ASSERT_NE(prelu->get_tensor(ZUN_NN_PORT_OUTPUT, 0), nullptr);
        EXPECT_FLOAT_EQ(prelu->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->quantization().encoding.scale, 0.00365235f);
    }
    const double step = 0.00365235;
    expect_host_values(ops, {-90 * 0.0650154}, {2 * step, 3 * step, 9 * step, 7 * step});
    expect_host_values(ops, {90 * 0.0650154}, {1602 * step});
}

INSTANTIATE_TEST_SUITE_P(Rows, FinePreluTest,
                         ::testing::Values(fine_prelu_row{"PoolForm", {1, 6, 8, 4}, false},
                                           fine_prelu_row{"SoftwareForm", {48, 4}, true}),
                         [](const ::testing::TestParamInfo<fine_prelu_row>& info) { return info.param.name; });

}  // namespace
