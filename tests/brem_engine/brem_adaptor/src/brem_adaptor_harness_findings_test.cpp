// Networks the compile harness found mishandled, made as a host makes them:
// a slice of a depthwise convolution's leading channel, read by a
// convolution, failed the memory plan without a named refusal; a cast to
// INT8 without quantization took its input's step instead of converting
// each real value to an integer; a fully connected layer of a UINT8 input;
// a mean whose tie the stages round the other way, converted to a finer grid;
// a convolution of a converted float input whose INT32 bias has scale 0; a
// crop onto a coarser grid in front of a softmax, whose rounding the softmax
// lost; a multiplication by a scalar in front of a softmax, whose rounding
// the softmax lost too.

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"

namespace {

using brem_test::dims_t;
using brem_test::host_op;
using brem_test::host_tensor;
using brem_test::int_property;
using brem_test::networks::kOk;
using brem_test::networks::refusal_test;

constexpr int32_t kInt8 = BREM_ADAPTOR_DATATYPE_INT_8;
constexpr int32_t kUint8 = BREM_ADAPTOR_DATATYPE_UINT_8;
constexpr int32_t kInt32 = BREM_ADAPTOR_DATATYPE_INT_32;
constexpr uint32_t kOracleSeed = 110;

// Step 0.05 at the type's zero (offset -128 for UINT8), or no quantization.
host_tensor data(uint32_t id, const std::string& name, const dims_t& dims, int32_t type = kInt8,
                 bool quantized = true) {
    host_tensor t(id, name, type, dims);
    if (quantized) {
        t.per_tensor(0.05f, type == kUint8 ? -128 : 0, 8);
    }
    return t;
}

class HarnessFindings : public refusal_test {};

// ---- A slice of a leading channel read by a convolution ----
//
// x [1, 2, 2, 3] -> relu -> r (output); x -> depthwise 2 x 2 (stride 1, no
// padding) -> d [1, 1, 1, 3] (output) -> slice of channel 0 -> s [1, 1, 1, 1]
// -> 1 x 1 convolution -> y [1, 1, 1, 1] (output). All INT8 at step 0.05,
// weights at 0.01. The slice reads the start of d's storage, which its
// channel alignment holds in a block of eight: the memory plan placed the
// slice's output in that block, where it failed for a view of d's three
// channels.
std::vector<host_op> sliced_depthwise() {
    const host_tensor x = data(1, "x", {1, 2, 2, 3});
    const host_tensor r = data(2, "r", {1, 2, 2, 3});
    const host_tensor d = data(3, "d", {1, 1, 1, 3});
    const host_tensor s = data(4, "s", {1, 1, 1, 1});
    const host_tensor y = data(5, "y", {1, 1, 1, 1});
    // (kh, kw, 1, c): 0.10 on channel 0, 0.05 on channels 1 and 2.
    host_tensor w(6, "w", kInt8, {2, 2, 1, 3});
    w.constant(std::vector<int8_t>{10, 5, 5, 10, 5, 5, 10, 5, 5, 10, 5, 5}).per_tensor(0.01f, 0, 8);
    host_tensor b(7, "b", kInt32, {3});
    b.constant(std::vector<int32_t>{0, 0, 0}).per_tensor(0.0005f, 0, 32);
    host_tensor k(8, "k", kInt8, {1, 1, 1, 1});
    k.constant(std::vector<int8_t>{50}).per_tensor(0.01f, 0, 8);  // 0.5
    host_op depthwise(BREM_ADAPTOR_OP_DEPTHWISE_CONV2D, "dw_1");
    depthwise.input(x).input(w).input(b).output(d);
    depthwise.property(int_property(0, {1, 1}))
        .property(int_property(1, {0, 0, 0, 0}))
        .property(int_property(3, {1, 1}));
    host_op slice = brem_test::unary(BREM_ADAPTOR_OP_STRIDED_SLICE, "slice_1", d, s);
    slice.property(int_property(0, {0, 1, 1, 0, 1, 1, 0, 1, 1, 0, 1, 1}));
    host_op conv(BREM_ADAPTOR_OP_CONV2D, "conv_1");
    conv.input(s).input(k).output(y).property(int_property(0, {1, 1})).property(int_property(1, {0, 0, 0, 0}));
    return {brem_test::graph_input(x),
            brem_test::unary(BREM_ADAPTOR_OP_RELU, "relu_1", x, r),
            depthwise,
            slice,
            conv,
            host_op(BREM_ADAPTOR_OP_OUTPUT, "out_r").input(r),
            host_op(BREM_ADAPTOR_OP_OUTPUT, "out_d").input(d),
            host_op(BREM_ADAPTOR_OP_OUTPUT, "out_y").input(y)};
}

TEST_F(HarnessFindings, SliceOfDepthwiseLeadingChannelCompiles) { expect_compiles(sliced_depthwise()); }

// x = 1.0 everywhere: r = 1.0; d = 4 taps x 1.0 x (0.10, 0.05, 0.05) =
// (0.4, 0.2, 0.2); s = 0.4; y = 0.4 x 0.5 = 0.2. Every value on the grid.
TEST_F(HarnessFindings, SliceOfDepthwiseLeadingChannelKeepsItsNumbers) {
    ASSERT_EQ(oracle(sliced_depthwise(), kOracleSeed), "");
    expect_staged_outputs({1.0}, "r", std::vector<double>(12, 1.0));
    expect_staged_outputs({1.0}, "d", {0.4, 0.2, 0.2});
    expect_staged_outputs({1.0}, "y", {0.2});
}

// ---- A cast to an integer type without quantization ----
//
// x [1, 4, 4, 2] INT8 at step 0.05 -> cast_1 -> y INT8 without
// quantization -> output. The host means the integer conversion of each
// real value (-5.4 to -5), which the input's step does not give.
TEST_F(HarnessFindings, CastToUnquantizedIntegerIsRefusedNamingIt) {
    const host_tensor x = data(1, "x", {1, 4, 4, 2});
    const host_tensor y = data(2, "y", {1, 4, 4, 2}, kInt8, false);
    EXPECT_NE(compile({brem_test::graph_input(x), brem_test::unary(BREM_ADAPTOR_OP_CAST, "cast_1", x, y),
                       brem_test::graph_output(y)},
                      {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}}),
              kOk);
    const std::vector<std::string> lines = zun_test_lines_with(mLog, ") refused: ");
    ASSERT_EQ(lines.size(), 1u) << mLog;
    EXPECT_NE(lines[0].find("node cast_1 (CAST) refused: output y is INT8 without quantization in a network "
                            "holding fixed-point data, which compiles as fixed point throughout: hand y over "
                            "quantized"),
              std::string::npos)
        << lines[0];
}

// ---- A fully connected layer of a UINT8 input ----
//
// x [1, 16] UINT8 at step 0.05 (offset -128) -> fc_1 (INT8 weight [4, 16]
// at 0.01, INT32 bias [4] at 0.0005) -> o [1, 4] UINT8 at step 0.05.
std::vector<host_op> uint8_fully_connected() {
    const host_tensor x = data(1, "x", {1, 16}, kUint8);
    const host_tensor o = data(2, "o", {1, 4}, kUint8);
    // Rows of 0.10, -0.05, 0.05 and 0.
    std::vector<int8_t> weights;
    for (int8_t q : {10, -5, 5, 0}) {
        weights.insert(weights.end(), 16, q);
    }
    host_tensor w(3, "w", kInt8, {4, 16});
    w.constant(weights).per_tensor(0.01f, 0, 8);
    host_tensor b(4, "b", kInt32, {4});
    b.constant(std::vector<int32_t>{200, 0, 0, -100}).per_tensor(0.0005f, 0, 32);  // 0.1, 0, 0, -0.05
    host_op fc(BREM_ADAPTOR_OP_FULLY_CONNECTED, "fc_1");
    fc.input(x).input(w).input(b).output(o).property(int_property(0, {0}));
    return {brem_test::graph_input(x), fc, brem_test::graph_output(o)};
}

TEST_F(HarnessFindings, Uint8FullyConnectedCompiles) { expect_compiles(uint8_fully_connected()); }

// x = 0.5 everywhere: o_j = 16 x 0.5 x w_j + b_j = (0.8 + 0.1, -0.4, 0.4,
// -0.05) = (0.9, -0.4, 0.4, -0.05), every value on the grid.
TEST_F(HarnessFindings, Uint8FullyConnectedKeepsItsNumbers) {
    ASSERT_EQ(oracle(uint8_fully_connected(), kOracleSeed), "");
    expect_staged_outputs({0.5}, "o", {0.9, -0.4, 0.4, -0.05});
}

// ---- A mean rounded the other way, then converted to a finer grid ----
//
// x [1, 9, 2, 8] INT8 at 0.05 -> mean over the channels -> m [1, 9, 2]
// (0.05) -> pad_1 (2 rows before, 1 after, 1 column after) -> p [1, 12, 3];
// m -> relu_1 -> r (0.05) -> cvt_1 -> w INT16 at 0.0005. The stages compute
// the mean on a 2^-13 grid and round that to 0.05, so where the host's mean
// is a tie of the 0.05 grid they may take the other side: one step of m,
// which the exact conversion to w carries as 100 steps of w's own grid.
std::vector<host_op> mean_converted_to_finer_grid() {
    const host_tensor x = data(1, "x", {1, 9, 2, 8});
    const host_tensor m = data(2, "m", {1, 9, 2});
    const host_tensor p = data(3, "p", {1, 12, 3});
    const host_tensor r = data(4, "r", {1, 9, 2});
    host_tensor w(5, "w", BREM_ADAPTOR_DATATYPE_INT_16, {1, 9, 2});
    w.per_tensor(0.0005f, 0, 16);
    host_op mean(BREM_ADAPTOR_OP_REDUCE_0, "mean_1");
    mean.input(x).output(m).property(int_property(0, {3})).property(int_property(1, {0}));
    host_op pad(BREM_ADAPTOR_OP_PAD, "pad_1");
    pad.input(m).output(p).property(int_property(0, {0})).property(int_property(1, {0, 0, 2, 1, 0, 1}));
    host_op cvt(BREM_ADAPTOR_OP_CONVERT, "cvt_1");
    cvt.input(r).output(w).property(int_property(0, {0})).property(int_property(1, {0}));
    return {brem_test::graph_input(x), mean, pad, brem_test::unary(BREM_ADAPTOR_OP_RELU, "relu_1", m, r), cvt,
            host_op(BREM_ADAPTOR_OP_OUTPUT, "out_m").input(m), host_op(BREM_ADAPTOR_OP_OUTPUT, "out_p").input(p),
            host_op(BREM_ADAPTOR_OP_OUTPUT, "out_w").input(w)};
}

// The compile harness's input (its oracle seed, 81) had such a tie: the
// check now holds w to the 0.05 grid its values came from.
TEST_F(HarnessFindings, MeanConvertedToAFinerGridKeepsItsNumbers) {
    EXPECT_EQ(oracle(mean_converted_to_finer_grid(), 81), "");
}

TEST_F(HarnessFindings, MeanConvertedToAFinerGridCompiles) { expect_compiles(mean_converted_to_finer_grid()); }

// Channels 1.2 x 4 and 1.25 x 4 at every pixel: the mean is 1.225, a tie
// of the 0.05 grid; w holds one of its two sides, 1.2 or 1.25, exactly.
TEST_F(HarnessFindings, MeanConvertedToAFinerGridIsWithinAStepOfTheHostsMean) {
    ASSERT_EQ(run_graph_stages(mean_converted_to_finer_grid()), "");
    zun_test_graph_evaluator::values x;
    for (size_t pixel = 0; pixel < 18; ++pixel) {
        for (size_t c = 0; c < 8; ++c) {
            x.push_back(c < 4 ? 1.2 : 1.25);
        }
    }
    zun_test_graph_evaluator::result after;
    ASSERT_EQ(evaluate_staged(x, after), "");
    ASSERT_EQ(after.outputs["w"].size(), 18u);
    for (double v : after.outputs["w"]) {
        EXPECT_NEAR(v, 1.225, 0.025 + 1e-6);
        EXPECT_NEAR(std::round(v / 0.05) * 0.05, v, 1e-6);
    }
}

// ---- An INT32 bias of scale 0 behind a conversion of float data ----
//
// f [1, 8, 8, 8] FLOAT32 -> cvt_1 (to INT8 at 0.05) -> x -> conv_1 of 8
// groups (weight [1, 1, 1, 16] INT8 at 0.01: one input channel and two
// outputs per group; INT32 bias [16] of scale 0; strides 1, pads 0, 1, 0,
// 0: one row at the bottom) -> y [1, 9, 8, 16] (0.05) -> output. Version 0
// compiles a converted float input on its own quantization path, which
// left the bias's record as the host gave it: the compile stopped at bias
// compensation on a line without a rule. Integers without a real value of
// their own are the sums on the accumulator grid (0.05 x 0.01 = 0.0005),
// as everywhere else.
std::vector<host_op> grouped_conv_with_zero_scale_bias() {
    host_tensor f(1, "f", BREM_ADAPTOR_DATATYPE_FLOAT_32, {1, 8, 8, 8});
    const host_tensor x = data(2, "x", {1, 8, 8, 8});
    const host_tensor y = data(3, "y", {1, 9, 8, 16});
    // Output channel o (group o / 2): 0.5 when o is even, 1.0 when odd.
    std::vector<int8_t> weights;
    for (int o = 0; o < 16; ++o) {
        weights.push_back(static_cast<int8_t>(o % 2 == 0 ? 50 : 100));
    }
    host_tensor w(4, "w", kInt8, {1, 1, 1, 16});
    w.constant(weights).per_tensor(0.01f, 0, 8);
    host_tensor b(5, "b", kInt32, {16});
    b.constant(std::vector<int32_t>(16, 100)).per_tensor(0.0f, 0, 32);  // 100 x 0.0005 = 0.05
    host_op cvt(BREM_ADAPTOR_OP_CONVERT, "cvt_1");
    cvt.input(f).output(x).property(int_property(0, {0})).property(int_property(1, {0}));
    host_op conv(BREM_ADAPTOR_OP_CONV2D, "conv_1");
    conv.input(x).input(w).input(b).output(y);
    conv.property(int_property(0, {1, 1}))
        .property(int_property(1, {0, 1, 0, 0}))
        .property(int_property(2, {8}))
        .property(int_property(3, {1, 1}));
    return {brem_test::graph_input(f), cvt, conv, brem_test::graph_output(y)};
}

TEST_F(HarnessFindings, GroupedConvWithZeroScaleBiasCompilesAtVersion0) {
    expect_compiles(grouped_conv_with_zero_scale_bias(), 0);
}

// Input channel c holds 0.1 x (c + 1) at every pixel. Output channel o
// reads input channel g = o / 2 only: rows 0 to 7 give 0.1 (g + 1) x 0.5 +
// 0.05 = 0.05 (g + 2) for even o and 0.1 (g + 1) x 1.0 + 0.05 for odd o;
// row 8 reads the padding, 0, and gives the bias, 0.05.
TEST_F(HarnessFindings, GroupedConvWithZeroScaleBiasKeepsItsNumbers) {
    ASSERT_EQ(oracle(grouped_conv_with_zero_scale_bias(), kOracleSeed, 0), "");
    zun_test_graph_evaluator::values f;
    for (size_t pixel = 0; pixel < 64; ++pixel) {
        for (size_t c = 0; c < 8; ++c) {
            f.push_back(0.1 * static_cast<double>(c + 1));
        }
    }
    std::vector<double> y;
    for (size_t row = 0; row < 9; ++row) {
        for (size_t column = 0; column < 8; ++column) {
            for (size_t o = 0; o < 16; ++o) {
                const double g = static_cast<double>(o / 2);
                y.push_back(row == 8 ? 0.05 : o % 2 == 0 ? 0.05 * (g + 2) : 0.1 * (g + 1) + 0.05);
            }
        }
    }
    expect_staged_outputs(f, "y", y);
}

// ---- A crop onto a coarser grid in front of a softmax ----
//
// x [1, 2, 3, 1] INT16 at 2^-10 -> pad_1 cropping the first column onto q
// [1, 2, 2, 1] INT16 at 2^-5 -> softmax_1 over the rows (axis 1) -> s INT16
// at 2^-15 -> output. The stages cut the column away with a slice on x's
// grid and requantize onto q's; the softmax took that requantization into
// its input conversion and read the slice unrounded: each value up to half
// a step of q (2^-6) off, which moves a softmax of two rows by up to 2^-7,
// 256 steps of s.
std::vector<host_op> crop_onto_a_coarser_grid_before_a_softmax() {
    const auto int16 = [](uint32_t id, const std::string& name, const dims_t& dims, float scale) {
        host_tensor t(id, name, BREM_ADAPTOR_DATATYPE_INT_16, dims);
        t.per_tensor(scale, 0, 16);
        return t;
    };
    const host_tensor x = int16(1, "x", {1, 2, 3, 1}, std::ldexp(1.0f, -10));
    const host_tensor q = int16(2, "q", {1, 2, 2, 1}, std::ldexp(1.0f, -5));
    const host_tensor s = int16(3, "s", {1, 2, 2, 1}, std::ldexp(1.0f, -15));
    host_op softmax = brem_test::unary(BREM_ADAPTOR_OP_SOFTMAX, "softmax_1", q, s);
    softmax.property(int_property(0, {1}));
    return {brem_test::graph_input(x), brem_test::pad("pad_1", x, q, 0, {0, 0, 0, 0, -1, 0, 0, 0}), softmax,
            brem_test::graph_output(s)};
}

TEST_F(HarnessFindings, CropOntoACoarserGridBeforeASoftmaxCompiles) {
    expect_compiles(crop_onto_a_coarser_grid_before_a_softmax());
}

// x rows (1.0, 102, 0) and (1.0, 0, 12) in steps of 2^-10 (1.0 is cropped
// away): q rows (0.099609375 -> 3.19 -> 3 steps of 2^-5 = 0.09375, 0) and
// (0, 0.01171875 -> 0.38 -> 0). Column 0: 1 / (1 + e^-0.09375) = 1 /
// 1.9105104 = 0.5234203 -> 17151.44 -> 17151 steps of 2^-15, and 1 - that,
// 15616.56 -> 15617; column 1: q equal, 0.5 each. Read unrounded, column 0
// would be 1 / (1 + e^-0.0996) = 0.524882 -> 17199.3, and column 1 1 / (1 +
// e^0.0117) = 0.497070 -> 16288.0.
TEST_F(HarnessFindings, CropOntoACoarserGridBeforeASoftmaxKeepsItsNumbers) {
    EXPECT_EQ(check_inputs(crop_onto_a_coarser_grid_before_a_softmax(), 2), "");
    fresh();
    ASSERT_EQ(oracle(crop_onto_a_coarser_grid_before_a_softmax(), 81), "");
    expect_staged_outputs({1.0, 0.099609375, 0.0, 1.0, 0.0, 0.01171875}, "s",
                          {17151.0 / 32768, 0.5, 15617.0 / 32768, 0.5});
}

// ---- A multiplication by a scalar in front of a softmax ----
//
// x [1, 2, 2, 1] INT8 at 0.05 -> mul_1 by c = 64 x 2^-7 = 0.5 -> m INT8 at
// 0.05 -> softmax_1 over the rows (axis 1) -> s INT16 at 2^-15 -> output.
// m holds x x 0.5, a grid of 0.025, rounded onto its own 0.05: every odd
// step of x is half a step of m. The softmax took the multiplication over
// as its fused scalar and read x x 0.5 unrounded.
std::vector<host_op> scalar_multiplication_before_a_softmax() {
    const host_tensor x = data(1, "x", {1, 2, 2, 1});
    const host_tensor m = data(2, "m", {1, 2, 2, 1});
    host_tensor s(3, "s", BREM_ADAPTOR_DATATYPE_INT_16, {1, 2, 2, 1});
    s.per_tensor(std::ldexp(1.0f, -15), 0, 16);
    host_tensor c(4, "c", kInt8, {1});
    c.constant(std::vector<int8_t>{64}).per_tensor(std::ldexp(1.0f, -7), 0, 8);
    host_op mul(BREM_ADAPTOR_OP_MULTIPLY, "mul_1");
    mul.input(x).input(c).output(m);
    host_op softmax = brem_test::unary(BREM_ADAPTOR_OP_SOFTMAX, "softmax_1", m, s);
    softmax.property(int_property(0, {1}));
    return {brem_test::graph_input(x), mul, softmax, brem_test::graph_output(s)};
}

TEST_F(HarnessFindings, ScalarMultiplicationBeforeASoftmaxCompiles) {
    expect_compiles(scalar_multiplication_before_a_softmax());
}

// x rows (0.35, 0.1) and (0, 0.1): m column 0 holds 0.175 = 3.5 steps of
// 0.05, half away from zero 4 steps = 0.2, and 0; column 1 0.05 twice.
// Column 0: 1 / (1 + e^-0.2) = 1 / 1.8187308 = 0.5498340 -> 18016.96 ->
// 18017 steps of 2^-15, and 1 - that, 14751.04 -> 14751; column 1 equal,
// 0.5 each. Read unrounded, column 0 would be 1 / (1 + e^-0.175) =
// 0.5436387 -> 17813.95 -> 17814, 203 steps low.
TEST_F(HarnessFindings, ScalarMultiplicationBeforeASoftmaxKeepsItsNumbers) {
    EXPECT_EQ(check_inputs(scalar_multiplication_before_a_softmax(), 2), "");
    fresh();
    ASSERT_EQ(oracle(scalar_multiplication_before_a_softmax(), 81), "");
    expect_staged_outputs({0.35, 0.1, 0.0, 0.1}, "s", {18017.0 / 32768, 0.5, 14751.0 / 32768, 0.5});
}

}  // namespace
