// A UINT8 convolution with per-channel weights whose output is converted to
// INT16, where an output channel's exact value falls on a half step of the
// UINT8 grid: the graph as generated and the graph after the stages put it
// on the same grid point, and the INT16 output (a hundred times finer)
// carries that point unchanged.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"
#include "tests/common/zun_test_graph_evaluator.h"

namespace {

using brem_test::host_op;
using brem_test::host_tensor;
using brem_test::networks::kOk;
using brem_test::networks::refusal_test;

constexpr float kStep = 0.05f;  // input and convolution output, UINT8 offset -128

// A 4-channel pixel on the input grid: stored 251, 235, 87, 96, real 6.15,
// 5.35, -2.05, -1.6.
const double kPixel[4] = {123 * static_cast<double>(kStep), 107 * static_cast<double>(kStep),
                          -41 * static_cast<double>(kStep), -32 * static_cast<double>(kStep)};

// input [1, 8, 8, 4] UINT8 -> CONV2D 1 x 1, stride 1, no padding, dilation
// (2, 1), weight [1, 1, 4, 8] INT8 w(i, o) = -3 at 0, else (8 i + o) mod 7
// - 3, per output channel o step 0.01 (1 + o mod 3);
// bias INT32 -17, then 10, on the input step times each channel's ->
// [1, 8, 8, 8] UINT8 -> CONVERT -> [1, 8, 8, 8] INT16 step 0.0005.
std::vector<host_op> uint8_conv_to_int16() {
    host_tensor in(1, "input", BREM_ADAPTOR_DATATYPE_UINT_8, {1, 8, 8, 4});
    in.per_tensor(kStep, -128, 8);
    std::vector<int8_t> w(32);
    for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<int8_t>(i == 0 ? -3 : static_cast<int>(i % 7) - 3);
    std::vector<BremAdaptor_ScaleOffset_t> w_channels(8), b_channels(8);
    for (size_t o = 0; o < 8; ++o) {
        const float scale = 0.01f * static_cast<float>(1 + o % 3);
        w_channels[o] = {scale, 0, 8};
        b_channels[o] = {kStep * scale, 0, 32};
    }
    host_tensor weight(2, "weight", BREM_ADAPTOR_DATATYPE_INT_8, {1, 1, 4, 8});
    weight.constant(w).per_channel(3, w_channels);
    std::vector<int32_t> b(8, 10);
    b[0] = -17;
    host_tensor bias(3, "bias", BREM_ADAPTOR_DATATYPE_INT_32, {8});
    bias.constant(b).per_channel(0, b_channels);
    host_tensor conv_out(4, "conv_out", BREM_ADAPTOR_DATATYPE_UINT_8, {1, 8, 8, 8});
    conv_out.per_tensor(kStep, -128, 8);
    host_tensor out(5, "converted", BREM_ADAPTOR_DATATYPE_INT_16, {1, 8, 8, 8});
    out.per_tensor(0.0005f, 0, 16);
    host_op conv(BREM_ADAPTOR_OP_CONV2D, "conv");
    conv.input(in).input(weight).input(bias).output(conv_out);
    conv.property(brem_test::int_property(0, {1, 1}))
        .property(brem_test::int_property(1, {0, 0, 0, 0}))
        .property(brem_test::int_property(3, {2, 1}));
    return {brem_test::graph_input(in), conv, brem_test::unary(BREM_ADAPTOR_OP_CONVERT, "convert", conv_out, out),
            brem_test::graph_output(out)};
}

// Every pixel kPixel. Channel 0: 0.01 (-3 x 6.15 - 2 x 5.35 + 2.05) - 17 x
// 0.0005 = -0.2795, -5.59 steps -> -0.3. Channel 1: 0.02 (-2 x 6.15 - 5.35
// - 1.6) + 10 x 0.001 = -0.375, exactly -7.5 steps -> -8 steps (half away
// from zero), -0.4; on float scales the sum lands 2e-7 steps short of the
// half, which rounded as it stands gave -0.35.
void expect_hand_values(zun_nn_graph& graph) {
    std::vector<double> x(256);
    for (size_t i = 0; i < x.size(); ++i) x[i] = kPixel[i % 4];
    zun_test_graph_evaluator::result result;
    ASSERT_EQ(zun_test_graph_evaluator::evaluate(graph, {{"input", x}}, result), "");
    ASSERT_EQ(result.outputs.size(), 1u);
    const std::vector<double>& y = result.outputs.begin()->second;
    ASSERT_EQ(y.size(), 512u);
    for (size_t pixel = 0; pixel < 64; ++pixel) {
        EXPECT_NEAR(y[pixel * 8], -0.3, 1e-6) << pixel;
        EXPECT_NEAR(y[pixel * 8 + 1], -0.4, 1e-6) << pixel;
    }
}

class Uint8ConvTieTest : public refusal_test {};

TEST_F(Uint8ConvTieTest, CompilesAndReadsBack) { expect_compiles(uint8_conv_to_int16()); }

// The evaluator on the graph as generated.
TEST_F(Uint8ConvTieTest, HalfStepRoundsAwayFromZeroAsGenerated) {
    mOps = uint8_conv_to_int16();
    for (host_op& op : mOps) {
        ASSERT_EQ(add(op), kOk);
    }
    ASSERT_EQ(BremAdaptor_graph_generate(mGraph), kOk);
    ASSERT_NE(graph(), nullptr);
    expect_hand_values(*graph());
}

// The oracle on the inputs the compile fuzzer drew (seed 81), where output
// element 201 (pixel (3, 1), channel 1) is that tie; then the graph the
// stages leave behind on the hand pixel.
TEST_F(Uint8ConvTieTest, GraphStagesKeepTheHalfStep) {
    EXPECT_EQ(oracle(uint8_conv_to_int16(), 81), "");
    ASSERT_NE(graph(), nullptr);
    expect_hand_values(*graph());
}

}  // namespace
