// Channels whose weights are all zero on a tiny per-channel weight scale,
// with a bias that carries the channel's value (pruned, calibrated models):
// each channel's multiplier is held relative to the layer's largest with
// one shared shift, and a multiplier of 1e-7 of the largest rounds to a
// mantissa of 0 or 1. Compiled, every channel gives the host's value within
// one step, through the C API, at accelerator versions 0 and 4.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "ir/zun_nn_refusal.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"

namespace {

using brem_test::dims_t;
using brem_test::host_op;
using brem_test::host_tensor;

constexpr int32_t kInt8 = BREM_ADAPTOR_DATATYPE_INT_8;
constexpr int32_t kInt32 = BREM_ADAPTOR_DATATYPE_INT_32;
constexpr uint32_t kSeed = 20261217;

// ---- the pose model's first convolution ----------------------------------
//
// CONV2D 3x3, stride 2, padding (top 0, bottom 1, left 0, right 1), RELU6
// (a CLIP 0 .. 6 on the convolution's own record), 32 output channels. Input
// INT8 on 0.00784314 with offset 1 (real = s x (q + 1): -0.99608 .. 1.00392),
// output INT8 on 0.0235294 with offset 128 (0 .. 6). Weight scales and
// biases as the model holds them; channels 3, 7, 11, 12, 13, 19 and 28 have
// all-zero weights. The live channels' weights are ours: every one of the
// 27 taps of channel c holds 1 + c mod 3.
constexpr float kPoseIn = 0.007843137718737125f;
constexpr float kPoseOut = 0.0235294122248888f;

const std::vector<float> kPoseWeightScales = {
    0.01000944897532463f,    0.029472170397639275f,  0.021706774830818176f, 1.4435103423693363e-07f,
    0.02118638902902603f,    0.003655564971268177f,  0.03105996921658516f,  3.0193933753253077e-07f,
    0.006591735407710075f,   0.0045546372421085835f, 0.029691990464925766f, 3.547290461369812e-08f,
    2.3200721344096564e-08f, 1.5955073706663825e-07f, 0.020321235060691833f, 0.0047121611423790455f,
    0.00092081050388515f,    0.007003701291978359f,  0.042212922126054764f, 1.5537527531250817e-07f,
    0.01813456416130066f,    0.0040098922327160835f, 0.01926177367568016f,  0.0037008312065154314f,
    0.003542897757142782f,   0.005348988343030214f,  0.014608641155064106f, 0.04140724986791611f,
    1.0402836814193961e-08f, 0.0039069922640919685f, 0.04699673876166344f,  0.0002710139669943601f};

const std::vector<int32_t> kPoseBias = {
    41574,  14195,  3560,  -1073741824, 17445,       126761, -29640, -1073741824, 32381,       79555, -14946,
    -1073741824, -1073741824, -1073741824, 18170, 101998, 39983, 32845, -13289, -1073741824, 23720, 157887,
    14051,  77567,  129563, 75267, 32849, 8718, 1073741760, 132278, -9321, 2954446};

bool pose_dead(uint32_t c) {
    for (uint32_t d : {3u, 7u, 11u, 12u, 13u, 19u, 28u}) {
        if (c == d) {
            return true;
        }
    }
    return false;
}

// The INT32 bias on input step x weight step, channel by channel.
host_tensor channel_bias(uint32_t id, float in_scale, const std::vector<float>& weight_scales,
                         const std::vector<int32_t>& values) {
    std::vector<float> steps;
    for (float s : weight_scales) {
        steps.push_back(in_scale * s);
    }
    host_tensor b(id, "bias", kInt32, {static_cast<uint32_t>(values.size())});
    b.constant(values).per_channel(0, brem_test::corrections::scales(steps, 32));
    return b;
}

std::vector<host_op> pose_layer() {
    host_tensor x(1, "image", kInt8, {1, 5, 5, 3});
    x.per_tensor(kPoseIn, 1, 8);
    std::vector<int8_t> w(3 * 3 * 3 * 32);
    for (size_t i = 0; i < w.size(); ++i) {
        const uint32_t c = static_cast<uint32_t>(i % 32);  // [kh, kw, in, out]: the channel is the last
        w[i] = pose_dead(c) ? 0 : static_cast<int8_t>(1 + c % 3);
    }
    host_tensor weight(2, "weight", kInt8, {3, 3, 3, 32});
    weight.constant(w).per_channel(3, brem_test::corrections::scales(kPoseWeightScales, 8));
    host_tensor t(4, "conv_out", kInt8, {1, 2, 2, 32});
    t.per_tensor(kPoseOut, 128, 8);
    host_tensor y(5, "features", kInt8, {1, 2, 2, 32});
    y.per_tensor(kPoseOut, 128, 8);
    host_op conv(BREM_ADAPTOR_OP_CONV2D, "conv");
    conv.input(x).input(weight).input(channel_bias(3, kPoseIn, kPoseWeightScales, kPoseBias)).output(t);
    conv.property(brem_test::int_property(0, {2, 2})).property(brem_test::int_property(1, {0, 1, 0, 1}));
    host_op relu6 = brem_test::unary(BREM_ADAPTOR_OP_CLIP, "relu6", t, y);
    relu6.property(brem_test::float_property(0, {0.0f})).property(brem_test::float_property(1, {6.0f}));
    return {brem_test::graph_input(x), conv, relu6, brem_test::graph_output(y)};
}

// The output levels q (real (q + 128) x 0.0235294) of the 32 channels, the
// same at all four pixels, for the input held at one value x (no padded tap
// is read: the windows of the 2 x 2 output lie inside the 5 x 5 input).
// Channel c computes v = x x 27 x w_c x s_w[c] + B[c] x 0.00784314 x s_w[c]
// (w_c = 1 + c mod 3, 0 for a dead channel), then q = clamp(round(v /
// 0.0235294), 0, 255) - 128.
//
// x = 0 (q_x = -1): the bias alone.
//   c 28: 1073741760 x 0.00784314 x 1.0402837e-08 = 0.0876075 = 3.723 steps -> 4 -> -124
//   c 3:  -1073741824 x 0.00784314 x 1.4435103e-07 = -1.21565 -> 0 -> -128 (and 7, 11, 12, 13, 19)
//   c 0:  41574 x 0.00784314 x 0.0100094 = 3.26379 = 138.711 -> 139 -> 11
//   c 16: 39983 x 0.00784314 x 0.00092081 = 0.288759 = 12.272 -> 12 -> -116
//   c 31: 2954446 x 0.00784314 x 0.000271014 = 6.27997 = 266.9 -> 255 -> 127
//   the others alike: c 1 139.452, 2 25.759, 4 123.199, 5 154.461, 6 -306.873,
//   8 71.149, 9 120.781, 10 -147.926, 14 123.079, 15 160.21, 17 76.679,
//   18 -186.989, 20 143.384, 21 211.037, 22 90.216, 23 95.687, 24 153.009,
//   25 134.201, 26 159.96, 27 120.329, 29 172.27, 30 -146.019 steps.
const std::vector<int32_t> kPoseAtZero = {11,   11,   -102, -128, -5,   26,  -128, -128, -57, -7,  -128,
                                          -128, -128, -128, -5,   32,   -116, -51, -128, -128, 15, 83,
                                          -38,  -32,  25,   6,    32,   -8,   -124, 44,  -128, 127};
// x = 1.00392 (q_x = 127): 27 x w_c x s_w[c] x 1.00392 more.
//   c 0: 3.26379 + 27 x 1 x 0.0100094 x 1.00392 = 3.5351 = 150.242 -> 22
//   c 1: 3.28124 + 27 x 2 x 0.0294722 x 1.00392 = 4.87897 = 207.356 -> 79
//   c 28 and the -2^30 channels as at x = 0; the others: c 2 100.777,
//   4 172.012, 5 167.095, 6 -271.091, 8 93.93, 9 126.028, 10 -79.515,
//   14 193.309, 15 165.639, 16 14.394, 17 100.884, 18 -138.36, 20 206.057,
//   21 215.656, 22 134.595, 23 108.478, 24 157.091, 25 146.525, 26 210.447,
//   27 168.031, 29 185.772, 30 -91.879, 31 267.523 steps.
const std::vector<int32_t> kPoseAtTop = {22,   79,   -27,  -128, 44,   39,   -128, -128, -34, -2,  -128,
                                         -128, -128, -128, 65,   38,   -114, -27,  -128, -128, 78, 88,
                                         7,    -20,  29,   19,   82,   40,   -124, 58,   -128, 127};

std::vector<double> pixels_of(const std::vector<int32_t>& levels, size_t pixels, float step, int32_t offset) {
    std::vector<double> out;
    for (size_t p = 0; p < pixels; ++p) {
        for (int32_t q : levels) {
            out.push_back(static_cast<double>(step) * (q + offset));
        }
    }
    return out;
}

class DeadChannelTest : public brem_test::networks::refusal_test,
                        public ::testing::WithParamInterface<uint32_t> {
protected:
    // The numeric check on `inputs` inputs at the version, each on the
    // network built afresh.
    std::string check_at(const std::vector<host_op>& ops, uint32_t inputs) {
        for (uint32_t seed = kSeed; seed < kSeed + inputs; ++seed) {
            fresh();
            const std::string failure = oracle(ops, seed, GetParam());
            if (!failure.empty()) {
                return "seed " + std::to_string(seed) + ": " + failure;
            }
        }
        return "";
    }
};

TEST_P(DeadChannelTest, PoseLayerGivesTheHostsValueOnEveryChannel) {
    ASSERT_EQ(oracle(pose_layer(), kSeed, GetParam()), "");
    expect_staged_outputs({0.0}, "features", pixels_of(kPoseAtZero, 4, kPoseOut, 128));
    expect_staged_outputs({128 * static_cast<double>(kPoseIn)}, "features", pixels_of(kPoseAtTop, 4, kPoseOut, 128));
}

TEST_P(DeadChannelTest, PoseLayerCompilesToABinaryTheReaderTakes) {
    ASSERT_NO_FATAL_FAILURE(expect_compiles(pose_layer(), GetParam()));
}

// ---- a dead channel beside live ones, in each layer kind -----------------
//
// x (INT8 on 0.05, offset 0, unless the row says otherwise) -> the layer ->
// y (the same record: -6.4 .. 6.35, no activation). Channel c of the weight
// has scale s[c] and every tap taps[c] (0: a dead channel); its INT32 bias
// B[c] lies on x's step x s[c]. At x = 0 every output element of channel c
// is B[c] x x's step x s[c], put on y's grid.
struct layer_row {
    const char* name;
    BremAdaptor_OpType_t code;
    dims_t in, weight, out;
    int32_t axis;  // the weight's output-channel dimension
    std::vector<float> scales;
    std::vector<int8_t> taps;
    std::vector<int32_t> bias;
    std::vector<double> at_zero;  // y per channel at x = 0
    int32_t data = kInt8;         // x and y: INT8, or INT16
    float step = 0.05f;           // x's and y's step
    std::vector<float> float_bias{};  // given: a FLOAT32 bias of these values instead
    int32_t y_offset = 0;
    float y_step = 0.0f;  // y's step where it is not x's
};
void PrintTo(const layer_row& r, std::ostream* os) { *os << r.name; }

std::vector<host_op> layer(const layer_row& r) {
    const int32_t bits = r.data == kInt8 ? 8 : 16;
    host_tensor x(1, "x", r.data, r.in);
    x.per_tensor(r.step, 0, bits);
    size_t count = 1;
    for (uint32_t d : r.weight) {
        count *= d;
    }
    size_t inner = 1;
    for (size_t d = static_cast<size_t>(r.axis) + 1; d < r.weight.size(); ++d) {
        inner *= r.weight[d];
    }
    std::vector<int8_t> w(count);
    for (size_t i = 0; i < count; ++i) {
        w[i] = r.taps[(i / inner) % r.taps.size()];
    }
    host_tensor weight(2, "w", kInt8, r.weight);
    weight.constant(w);
    if (r.scales.size() == 1) {
        weight.per_tensor(r.scales[0], 0, 8);
    } else {
        weight.per_channel(r.axis, brem_test::corrections::scales(r.scales, 8));
    }
    host_tensor bias = r.scales.size() == 1 ? host_tensor(3, "bias", kInt32, {static_cast<uint32_t>(r.bias.size())})
                                            : channel_bias(3, r.step, r.scales, r.bias);
    if (r.scales.size() == 1) {
        bias.constant(r.bias).per_tensor(r.step * r.scales[0], 0, 32);
    }
    if (!r.float_bias.empty()) {
        bias = host_tensor(3, "bias", BREM_ADAPTOR_DATATYPE_FLOAT_32, {static_cast<uint32_t>(r.float_bias.size())});
        bias.constant(r.float_bias);
    }
    host_tensor y(4, "y", r.data, r.out);
    y.per_tensor(r.y_step > 0.0f ? r.y_step : r.step, r.y_offset, bits);
    host_op op(r.code, "layer");
    op.input(x).input(weight).input(bias).output(y);
    if (r.code == BREM_ADAPTOR_OP_FULLY_CONNECTED) {
        op.property(brem_test::int_property(0, {0}));
    } else {
        const int32_t pad = r.weight[0] == 3 ? 1 : 0;
        op.property(brem_test::int_property(0, {1, 1})).property(brem_test::int_property(1, {pad, pad, pad, pad}));
    }
    if (r.code == BREM_ADAPTOR_OP_DEPTHWISE_CONV2D) {
        op.property(brem_test::int_property(2, {static_cast<int32_t>(r.in.back())}));
    }
    return {brem_test::graph_input(x), op, brem_test::graph_output(y)};
}

class DeadChannelLayerTest : public brem_test::networks::refusal_test,
                             public ::testing::WithParamInterface<std::tuple<layer_row, uint32_t>> {};

TEST_P(DeadChannelLayerTest, EveryChannelGivesTheHostsValue) {
    const auto& [row, version] = GetParam();
    ASSERT_EQ(oracle(layer(row), kSeed, version), "");
    size_t elements = 1;
    for (uint32_t d : row.out) {
        elements *= d;
    }
    std::vector<double> expected;
    for (size_t i = 0; i < elements; ++i) {
        expected.push_back(row.at_zero[i % row.at_zero.size()]);
    }
    expect_staged_outputs({0.0}, "y", expected);
}

TEST_P(DeadChannelLayerTest, CompilesToABinaryTheReaderTakes) {
    const auto& [row, version] = GetParam();
    ASSERT_NO_FATAL_FAILURE(expect_compiles(layer(row), version));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DeadChannelLayerTest,
    ::testing::Combine(
        ::testing::Values(
            // 3 x 3 depthwise, padding 1, four channels; 1 and 3 dead.
            //   c 0: 500 x 0.05 x 0.02 = 0.5 = 10 steps
            //   c 1: 1073741760 x 0.05 x 1e-08 = 0.536871 = 10.74 steps -> 11 (0.55); its
            //        multiplier 1e-8 / 0.02 = 5e-07 is 0.52 of 2^-20 and was held as 1
            //        (0.95e-06): 1.02, 20 steps
            //   c 2: -300 x 0.05 x 0.01 = -0.15 = -3 steps
            //   c 3: -1073741824 x 0.05 x 3e-08 = -1.61061 = -32.2 steps -> -32 (-1.6); held
            //        as 2 of 2^-20 for 1.57: -2.05, -41 steps
            layer_row{"Depthwise", BREM_ADAPTOR_OP_DEPTHWISE_CONV2D, {1, 4, 4, 4}, {3, 3, 1, 4}, {1, 4, 4, 4}, 3,
                      {0.02f, 1e-08f, 0.01f, 3e-08f}, {1, 0, 2, 0}, {500, 1073741760, -300, -1073741824},
                      {0.5, 0.55, -0.15, -1.6}},
            // 1 x 1 transposed convolution, two inputs to three channels; 1 dead.
            //   c 0: 700 x 0.05 x 0.04 = 1.4 = 28 steps
            //   c 1: 1073741760 x 0.05 x 4e-08 = 2.14748 = 42.95 steps -> 43 (2.15); its
            //        multiplier 1e-06 of the largest is 1.05 of 2^-20, held as 1: 2.04, 41 steps
            //   c 2: -1000 x 0.05 x 0.02 = -1.0 = -20 steps
            layer_row{"Transposed", BREM_ADAPTOR_OP_TRANSPOSE_CONV2D, {1, 3, 3, 2}, {1, 1, 2, 3}, {1, 3, 3, 3}, 3,
                      {0.04f, 4e-08f, 0.02f}, {1, 0, -1}, {700, 1073741760, -1000}, {1.4, 2.15, -1.0}},
            // A fully connected layer takes one weight scale for all its rows
            // (per-channel weights are refused there), so a zero row has no
            // scale of its own: its bias rides on the layer's one multiplier.
            //   row 0: 400 x 0.05 x 0.01 = 0.2 = 4 steps; row 1 (all zero): -2000 x
            //   0.0005 = -1.0 = -20 steps; row 2: 90 x 0.0005 = 0.045 = 0.9 steps -> 1 (0.05)
            layer_row{"FullyConnected", BREM_ADAPTOR_OP_FULLY_CONNECTED, {1, 8}, {3, 8}, {1, 3}, 0, {0.01f},
                      {2, 0, -1}, {400, -2000, 90}, {0.2, -1.0, 0.05}},
            // The 16-bit path: x and y INT16 on 0.0005 (-16.384 .. 16.3835), a 1 x 1
            // convolution of two inputs to two channels; 1 dead.
            //   c 0: 500 x 0.0005 x 0.02 = 0.005 = 10 steps
            //   c 1: 1073741760 x 0.0005 x 1e-08 = 0.00536871 = 10.74 steps -> 11 (0.0055);
            //        held as 1 of 2^-20 for 0.52: 0.0102, 20 steps
            layer_row{"SixteenBit", BREM_ADAPTOR_OP_CONV2D, {1, 2, 2, 2}, {1, 1, 2, 2}, {1, 2, 2, 2}, 3,
                      {0.02f, 1e-08f}, {1, 0}, {500, 1073741760}, {0.005, 0.0055}, BREM_ADAPTOR_DATATYPE_INT_16,
                      0.0005f},
            // The depthwise row with a FLOAT32 bias, quantized by the compile:
            // on channel 1's own step 0.05 x 1e-08 its 5.0 would be 1e10
            // integers, saturated to 2147483647 (1.07374, 21 steps); on the
            // largest channel's, 0.05 x 0.02, it is 5000.
            //   c 0: 0.5 = 10 steps; c 1: 5.0 = 100 steps; c 2: -0.15 = -3 steps;
            //   c 3: -1.6 = -32 steps
            layer_row{"FloatBias", BREM_ADAPTOR_OP_DEPTHWISE_CONV2D, {1, 4, 4, 4}, {3, 3, 1, 4}, {1, 4, 4, 4}, 3,
                      {0.02f, 1e-08f, 0.01f, 3e-08f}, {1, 0, 2, 0}, {}, {0.5, 5.0, -0.15, -1.6}, kInt8, 0.05f,
                      {0.5f, 5.0f, -0.15f, -1.6f}},
            // An output step finer than half the accumulator's: x on 0.05, y on 0.001
            // (-0.128 .. 0.127), a 1 x 1 convolution of two inputs to two channels;
            // channel 0 on 0.1 with taps 1, channel 1 dead on 0.01.
            //   c 0: 0
            //   c 1: 6 x 0.05 x 0.01 = 0.003 = 3 steps. Put on the accumulator's step,
            //        0.05 x 0.1 = 0.005, it would be round(0.6) = 1: 0.005, 5 steps. On its
            //        own step its multiplier 0.1 is 104857.6 of 2^-20, held as 104858:
            //        6 x 0.005 x 104858 / 2^20 = 0.0030000.
            layer_row{"FineOutput", BREM_ADAPTOR_OP_CONV2D, {1, 2, 2, 2}, {1, 1, 2, 2}, {1, 2, 2, 2}, 3,
                      {0.1f, 0.01f}, {1, 0}, {0, 6}, {0.0, 0.003}, kInt8, 0.05f, {}, 0, 0.001f},
            // The same in INT16: x on 0.001, y on 1e-05 (-0.32768 .. 0.32767).
            //   c 1: 6 x 0.001 x 0.01 = 6e-05 = 6 steps; on the accumulator's step
            //        0.001 x 0.1 = 1e-04 round(0.6) = 1 would give 10 steps.
            layer_row{"FineOutputSixteenBit", BREM_ADAPTOR_OP_CONV2D, {1, 2, 2, 2}, {1, 1, 2, 2}, {1, 2, 2, 2}, 3,
                      {0.1f, 0.01f}, {1, 0}, {0, 6}, {0.0, 6e-05}, BREM_ADAPTOR_DATATYPE_INT_16, 0.001f, {}, 0,
                      1e-05f},
            // The same with a FLOAT32 bias (0, 0.003): on channel 1's own step
            // 0.05 x 0.01 = 0.0005 it is 6, and 0.003 comes out.
            layer_row{"FineOutputFloatBias", BREM_ADAPTOR_OP_CONV2D, {1, 2, 2, 2}, {1, 1, 2, 2}, {1, 2, 2, 2}, 3,
                      {0.1f, 0.01f}, {1, 0}, {}, {0.0, 0.003}, kInt8, 0.05f, {0.0f, 0.003f}, 0, 0.001f},
            // A dead channel holds the layer's largest scale: x on 0.05, y on 0.01
            // (-1.28 .. 1.27); channel 0 on 0.02 with taps 1 and bias 20, channel 1
            // dead on 2e+05 with bias -1. Measured against channel 1, channel 0's
            // multiplier would be 1e-07; the live channel 0 is the reference.
            //   c 0: 20 x 0.05 x 0.02 = 0.02 = 2 steps
            //   c 1: -1 x 0.05 x 2e+05 = -10000, clamped to -1.28; on channel 0's step
            //        0.001 its bias is -1e+07, the same -10000.
            layer_row{"DeadChannelOfTheLargestScale", BREM_ADAPTOR_OP_CONV2D, {1, 2, 2, 2}, {1, 1, 2, 2},
                      {1, 2, 2, 2}, 3, {0.02f, 2e+05f}, {1, 0}, {20, -1}, {0.02, -1.28}, kInt8, 0.05f, {}, 0,
                      0.01f}),
        ::testing::Values(0u, 4u)),
    [](const ::testing::TestParamInfo<std::tuple<layer_row, uint32_t>>& info) {
        return std::string(std::get<0>(info.param).name) + "Version" + std::to_string(std::get<1>(info.param));
    });

// ---- a pointwise convolution of mostly dead channels ---------------------
//
// As the benchmark's wake-word classifier holds them: 1 x 1, 16 -> 128
// channels, x and y on 0.05 (no activation), 109 channels dead. Live:
// every 7th channel (19), weight scales 0.01 .. 0.05, taps (i + c) mod 5 -
// 2 over the inputs i, biases (37c mod 200) - 100. Dead channel k (0 ..
// 108): scale 0.05 x 10^-(1 + 8k/108), down to 1e-9 of the largest, bias
// +2^30 for even k and -2^30 for odd. Its constant 2^30 x 0.05 x s is
// 2.68e5 x 10^(-8k/108): saturated up to k = 62, 6.3 at k = 63 down to 0.03
// at k = 94, and below half a step beyond. Held relative to the largest
// channel at 2^-20, k = 63's multiplier 2.1e-06 of it was 2 for 2.24 (11%,
// 14 steps off), and the smaller ones worse.
std::vector<host_op> mostly_dead() {
    constexpr uint32_t kIn = 16;
    constexpr uint32_t kOut = 128;
    std::vector<float> scales(kOut);
    std::vector<int32_t> bias(kOut);
    std::vector<bool> live(kOut);
    uint32_t k = 0;
    for (uint32_t c = 0; c < kOut; ++c) {
        live[c] = c % 7 == 0;
        if (live[c]) {
            scales[c] = 0.01f + 0.04f * static_cast<float>(c) / 126.0f;
            bias[c] = static_cast<int32_t>((37 * c) % 200) - 100;
        } else {
            scales[c] = static_cast<float>(0.05 * std::pow(10.0, -1.0 - 8.0 * k / 108.0));
            bias[c] = k % 2 == 0 ? 1073741824 : -1073741824;
            ++k;
        }
    }
    std::vector<int8_t> w(kIn * kOut);
    for (size_t i = 0; i < w.size(); ++i) {
        const uint32_t c = static_cast<uint32_t>(i % kOut);
        const uint32_t input = static_cast<uint32_t>(i / kOut);
        w[i] = live[c] ? static_cast<int8_t>(static_cast<int>((input + c) % 5) - 2) : 0;
    }
    host_tensor x(1, "x", kInt8, {1, 2, 2, kIn});
    x.per_tensor(0.05f, 0, 8);
    host_tensor weight(2, "w", kInt8, {1, 1, kIn, kOut});
    weight.constant(w).per_channel(3, brem_test::corrections::scales(scales, 8));
    host_tensor y(4, "y", kInt8, {1, 2, 2, kOut});
    y.per_tensor(0.05f, 0, 8);
    host_op conv(BREM_ADAPTOR_OP_CONV2D, "pointwise");
    conv.input(x).input(weight).input(channel_bias(3, 0.05f, scales, bias)).output(y);
    conv.property(brem_test::int_property(0, {1, 1})).property(brem_test::int_property(1, {0, 0, 0, 0}));
    return {brem_test::graph_input(x), conv, brem_test::graph_output(y)};
}

TEST_P(DeadChannelTest, MostlyDeadPointwiseIsWithinAStepOnEveryChannel) {
    EXPECT_EQ(check_at(mostly_dead(), 3), "");
}

// A live channel whose multiplier is far below the largest and whose
// weights move it by many steps: 1 x 1, two inputs to two channels, taps 1
// on channel 0 (on 0.05) and 127 on channel 1 (on 5e-09), y on 1e-07
// (-1.28e-05 .. 1.27e-05). Channel 1's data reach 2 x 6.4 x 127 x 5e-09 =
// 8.13e-06, 81 steps of y: from 2 x 127 x 5e-09 x -6.4 = -8.128e-06 (-81.28
// steps, grid point -81) to 2 x 127 x 5e-09 x 6.35 = 8.0645e-06 (80.65,
// point 81). Its multiplier 1e-07 of the largest is 0.1 of 2^-20, held as
// 0 at every shift: all its data are lost (every value 0), and no additive
// term holds data; the grid points move by up to 81. The layer is refused,
// naming the channel.
TEST_P(DeadChannelTest, ALiveChannelNoFormHoldsIsRefusedByName) {
    const layer_row row{"live", BREM_ADAPTOR_OP_CONV2D, {1, 2, 2, 2}, {1, 1, 2, 2}, {1, 2, 2, 2}, 3,
                        {0.05f, 5e-09f}, {1, 127}, {0, 0}, {}, kInt8, 0.05f, {}, 0, 1e-07f};
    EXPECT_EQ(compile(layer(row), {{BREM_ADAPTOR_CONFIG_VORN_VERSION, GetParam()}}), BREM_ADAPTOR_ERROR_COMPILE);
    const std::vector<std::string> lines = brem_test::networks::naming(mLog, "layer");
    ASSERT_EQ(lines.size(), 1u) << mLog;
    // Every shift holds 1e-07 as 0; the least squared error ties and the
    // first allowed shift, 0, is taken.
    EXPECT_NE(lines[0].find("node layer (CONV2D) refused: output channel 1's multiplier, 1e-07 of the largest, is "
                            "held as 0 / 2^0 (one shift for all channels): its values move up to 81 output steps"),
              std::string::npos)
        << lines[0];
}

// A channel that once was refused: channel 1 on 5e-09 (1e-07 of the
// largest, held as 0) with taps 1 and a bias of 1073741760, y on 0.05. Its
// weights move it by at most 2 x 6.4 x 5e-09 = 6.4e-08 (1.3e-06 steps):
// a constant in all but name, 1073741760 x 0.05 x 5e-09 = 0.268435 = 5.37
// steps -> 5 (0.25), held in its additive term on the accumulator's step
// 0.05 x 0.05 = 0.0025: round(107.37) = 107, 0.2675, 5.35 steps -> 5.
// Channel 0 at x = 0: 20 x 0.0025 = 0.05, one step.
TEST_P(DeadChannelTest, ALiveChannelItsWeightsBarelyMoveKeepsItsConstant) {
    const layer_row row{"live", BREM_ADAPTOR_OP_CONV2D, {1, 2, 2, 2}, {1, 1, 2, 2}, {1, 2, 2, 2}, 3,
                        {0.05f, 5e-09f}, {1, 1}, {20, 1073741760}, {}};
    ASSERT_EQ(oracle(layer(row), kSeed, GetParam()), "");
    expect_staged_outputs({0.0}, "y", {0.05, 0.25, 0.05, 0.25, 0.05, 0.25, 0.05, 0.25});
    fresh();
    ASSERT_NO_FATAL_FAILURE(expect_compiles(layer(row), GetParam()));
}

// The bound judges through the activation behind the layer. x INT8 on
// 0.05 -> 1 x 1 convolution, two inputs to two channels, taps 1; channel 0
// on 0.05 with bias 20, channel 1 on 2.5e-08 with bias 40000000 -> t INT8
// on 0.05 -> TANH onto 1/128 (or SIGMOID onto 1/256, offset 128) -> y.
//   t: 20 x 0.05 x 0.05 = 0.05 and 40000000 x 0.05 x 2.5e-08 = 0.05, one step
//   y: tanh(0.05) = 0.0499584 = 6.39/128 -> 6/128; sigmoid(0.05) = 0.512497 =
//      131.20/256 -> 131/256, both channels
// Channel 1's multiplier 5e-07 of the largest is 0.52 of 2^-20, held as 1
// (9.54e-07): t = 0.0954, 0.91 of t's step and under it, but through the
// TANH (slope 1 there) 0.0454 x 128 = 5.8 steps of y: tanh(0.1) = 12.76/128
// -> 13/128 was 7 steps off (sigmoid, 3). Its constant goes into its
// additive term instead.
// With both biases negated (t = -0.05, one step below 0) and a PRELU of one
// slope 4 onto y on 0.05 instead: y = 4 x -0.05 = -0.2, 4 steps; held,
// channel 1's t = -0.0954 rounds to -0.1, and y = -0.4 (8 steps, 4 off): the
// slope makes 0.91 of t's step 3.6 of y's.
struct behind_row {
    const char* name;
    BremAdaptor_OpType_t code;
    float step;
    int32_t offset;
    double y;  // both channels at x = 0
    int32_t sign = 1;  // of both biases
};
void PrintTo(const behind_row& r, std::ostream* os) { *os << r.name; }

std::vector<host_op> bent_behind(const behind_row& row) {
    const layer_row conv{"conv", BREM_ADAPTOR_OP_CONV2D, {1, 2, 2, 2}, {1, 1, 2, 2}, {1, 2, 2, 2}, 3,
                         {0.05f, 2.5e-08f}, {1, 1}, {20 * row.sign, 40000000 * row.sign}, {}};
    std::vector<host_op> ops = layer(conv);
    ops.pop_back();  // the layer's y is the activation's input t
    host_tensor t(4, "y", kInt8, {1, 2, 2, 2});
    t.per_tensor(0.05f, 0, 8);
    host_tensor y(5, "out", kInt8, {1, 2, 2, 2});
    y.per_tensor(row.step, row.offset, 8);
    host_op act = brem_test::unary(row.code, "act", t, y);
    if (row.code == BREM_ADAPTOR_OP_PRELU) {
        host_tensor slope(10, "slope", BREM_ADAPTOR_DATATYPE_FLOAT_32, {1});
        act.input(slope.constant(std::vector<float>{4.0f}));
    }
    ops.push_back(act);
    ops.push_back(brem_test::graph_output(y));
    return ops;
}

class BentBehindTest : public brem_test::networks::refusal_test,
                       public ::testing::WithParamInterface<std::tuple<behind_row, uint32_t>> {};

TEST_P(BentBehindTest, GivesTheHostsValue) {
    const auto& [row, version] = GetParam();
    ASSERT_EQ(oracle(bent_behind(row), kSeed, version), "");
    expect_staged_outputs({0.0}, "out", std::vector<double>(8, row.y));
    fresh();
    ASSERT_NO_FATAL_FAILURE(expect_compiles(bent_behind(row), version));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, BentBehindTest,
    ::testing::Combine(::testing::Values(behind_row{"Tanh", BREM_ADAPTOR_OP_TANH, 1.0f / 128.0f, 0, 6.0 / 128.0},
                                         behind_row{"Sigmoid", BREM_ADAPTOR_OP_SIGMOID, 1.0f / 256.0f, 128,
                                                    131.0 / 256.0},
                                         behind_row{"SteepPrelu", BREM_ADAPTOR_OP_PRELU, 0.05f, 0, -0.2, -1}),
                       ::testing::Values(0u, 4u)),
    [](const ::testing::TestParamInfo<std::tuple<behind_row, uint32_t>>& info) {
        return std::string(std::get<0>(info.param).name) + "Version" + std::to_string(std::get<1>(info.param));
    });

// The same live channel with a bias of -1073741824 behind a ReLU6 (a CLIP 0
// .. 6 on the layer's record, y on 0.05 with offset 128: 0 .. 12.75): its
// values, -0.268435 and at most 6e-08 from it, all lie below the clamp, and
// 0, what its multiplier is held as, gives the same 0. Only the values the
// clamp lets through count: the layer compiles, at x = 0 channel 1 at 0 and
// channel 0 at 24 x 0.05 x 0.05 = 0.06 (1.2 steps: 1, 0.05).
TEST_P(DeadChannelTest, ALiveChannelTheClampHoldsCompiles) {
    const layer_row row{"live", BREM_ADAPTOR_OP_CONV2D, {1, 2, 2, 2}, {1, 1, 2, 2}, {1, 2, 2, 2}, 3,
                        {0.05f, 5e-09f}, {1, 1}, {24, -1073741824}, {}, kInt8, 0.05f, {}, 128};
    std::vector<host_op> ops = layer(row);
    ops.pop_back();  // the layer's y is the ReLU6's input
    host_tensor t(4, "y", kInt8, {1, 2, 2, 2});
    t.per_tensor(0.05f, 128, 8);
    host_tensor y(5, "relu6_out", kInt8, {1, 2, 2, 2});
    y.per_tensor(0.05f, 128, 8);
    host_op relu6 = brem_test::unary(BREM_ADAPTOR_OP_CLIP, "relu6", t, y);
    relu6.property(brem_test::float_property(0, {0.0f})).property(brem_test::float_property(1, {6.0f}));
    ops.push_back(relu6);
    ops.push_back(brem_test::graph_output(y));
    ASSERT_EQ(oracle(ops, kSeed, GetParam()), "");
    expect_staged_outputs({0.0}, "relu6_out", {0.05, 0.0, 0.05, 0.0, 0.05, 0.0, 0.05, 0.0});
}

// A batch norm behind a convolution with a dead channel, folded into the
// convolution's per-channel multipliers: x (INT8 on 0.05) -> 1 x 1
// convolution, two inputs to two channels -> t (INT8 on 0.05) -> batch
// norm (scale 2, 0.5; bias 0.1, -0.21) -> y (INT8 on 0.05). Channel 0 on
// 0.02 with taps 1 and bias 500; channel 1 dead on 1e-08 with bias
// 1073741760. At x = 0:
//   c 0: t = 500 x 0.05 x 0.02 = 0.5; y = 0.5 x 2 + 0.1 = 1.1 = 22 steps
//   c 1: t = 1073741760 x 0.05 x 1e-08 = 0.536871 (0.55 on t's grid); y = 0.55 x
//        0.5 - 0.21 = 0.065 = 1.3 steps -> 1 (0.05); the fold reads t unrounded,
//        0.0584 = 1.17 steps, the same. Its multiplier 5e-07 of the largest, held
//        as 1 of 2^-20 (0.95e-06) and then halved by the batch norm: 1.024 x 0.5 -
//        0.21 = 0.302, 6 steps.
std::vector<host_op> batch_norm_behind() {
    const layer_row row{"conv", BREM_ADAPTOR_OP_CONV2D, {1, 2, 2, 2}, {1, 1, 2, 2}, {1, 2, 2, 2}, 3,
                        {0.02f, 1e-08f}, {1, 0}, {500, 1073741760}, {}};
    std::vector<host_op> ops = layer(row);
    ops.pop_back();  // the graph output: y becomes the batch norm's input t
    host_tensor t(4, "y", kInt8, {1, 2, 2, 2});
    t.per_tensor(0.05f, 0, 8);
    host_tensor scale(10, "bn_scale", BREM_ADAPTOR_DATATYPE_FLOAT_32, {2});
    scale.constant(std::vector<float>{2.0f, 0.5f});
    host_tensor shift(11, "bn_bias", BREM_ADAPTOR_DATATYPE_FLOAT_32, {2});
    shift.constant(std::vector<float>{0.1f, -0.21f});
    host_tensor y(12, "normed", kInt8, {1, 2, 2, 2});
    y.per_tensor(0.05f, 0, 8);
    ops.push_back(host_op(BREM_ADAPTOR_OP_BATCHNORM, "bn").input(t).input(scale).input(shift).output(y));
    ops.push_back(brem_test::graph_output(y));
    return ops;
}

TEST_P(DeadChannelTest, BatchNormFoldedBehindADeadChannelKeepsTheHostsValue) {
    ASSERT_EQ(oracle(batch_norm_behind(), kSeed, GetParam()), "");
    expect_staged_outputs({0.0}, "normed", {1.1, 0.05, 1.1, 0.05, 1.1, 0.05, 1.1, 0.05});
}

// ---- a channel its weights barely move, read by each activation ---------
//
// As the wake-word classifier's depthwise layer 21 holds one: a live
// channel on a weight scale 5.3e-6 of the layer's largest, its full-range
// weights moving it by a hundredth of a step, on a bias of 22.83 output
// steps. x INT8 [1, 2, 2, 2] on 0.02 (-2.56 .. 2.54) -> 1 x 1 CONV2D "conv",
// channel 0 on 0.08 with taps 1 and bias 0, channel 1 on 4.24e-07 (0.08 x
// 5.3e-06) with taps 127 and bias 107688679 on 0.02 x 4.24e-07 = 8.48e-09
// -> t INT8 on 0.04 (-5.12 .. 5.08) -> the activation -> y.
//   channel 1's bias: 107688679 x 8.48e-09 = 0.913200 = 22.83 steps of t
//   its weights: at most 2 x 2.56 x 127 x 4.24e-07 = 2.76e-04 = 0.0069 steps
//   host t at x = 0: channel 0 0, channel 1 round(22.83) = 23 steps, 0.92
// Its multiplier 5.3e-06 of the largest is 5.557 of 2^-20, held as 6: the
// bias riding on it moves (6 / 5.557 - 1) x 22.83 = 1.82 steps (0.985922,
// grid point 25). Its additive term, on the accumulator's step 0.02 x 0.08
// = 0.0016, takes the difference: (0.9132 - 0.985922) / 0.0016 = -45.45 ->
// -45, 0.913922 in all (22.85 steps), and 23 steps after the rounding.
// Through each activation at x = 0 (the host reads t = 0.92; where the
// compile reads the conv's value unrounded, 0.9132 or 0.9139, the same grid
// point comes out):
struct constant_row {
    const char* name;
    std::vector<double> at_zero;  // y of channels 0 and 1 at x = 0
    // Appends the activation reading t (id 4, "t") and writing y (id 6,
    // "y"), with the graph output.
    void (*behind)(std::vector<host_op>& ops, const host_tensor& t);
};
void PrintTo(const constant_row& r, std::ostream* os) { *os << r.name; }

host_tensor int8(uint32_t id, const std::string& name, float step, int32_t offset) {
    host_tensor t(id, name, kInt8, {1, 2, 2, 2});
    t.per_tensor(step, offset, 8);
    return t;
}

void unary_behind(std::vector<host_op>& ops, const host_tensor& t, BremAdaptor_OpType_t code, float step,
                  int32_t offset) {
    const host_tensor y = int8(6, "y", step, offset);
    ops.push_back(brem_test::unary(code, "act", t, y));
    ops.push_back(brem_test::graph_output(y));
}

std::vector<host_op> constant_channel(const constant_row& row) {
    const std::vector<float> scales = {0.08f, 4.24e-07f};
    host_tensor x = int8(1, "x", 0.02f, 0);
    std::vector<int8_t> w(4);
    for (size_t i = 0; i < w.size(); ++i) {
        w[i] = i % 2 == 0 ? 1 : 127;  // [1, 1, in, out]: the channel is the last
    }
    host_tensor weight(2, "w", kInt8, {1, 1, 2, 2});
    weight.constant(w).per_channel(3, brem_test::corrections::scales(scales, 8));
    const host_tensor t = int8(4, "t", 0.04f, 0);
    host_op conv(BREM_ADAPTOR_OP_CONV2D, "conv");
    conv.input(x).input(weight).input(channel_bias(3, 0.02f, scales, {0, 107688679})).output(t);
    conv.property(brem_test::int_property(0, {1, 1})).property(brem_test::int_property(1, {0, 0, 0, 0}));
    std::vector<host_op> ops = {brem_test::graph_input(x), conv};
    if (row.behind == nullptr) {
        ops.push_back(brem_test::graph_output(t));
    } else {
        row.behind(ops, t);
    }
    return ops;
}

const constant_row kConstantRows[] = {
    // t itself: 0 and 0.92.
    {"Nothing", {0.0, 0.92}, nullptr},
    // max(t, 0) on t's grid: 0 and 0.92.
    {"Relu", {0.0, 0.92},
     [](std::vector<host_op>& ops, const host_tensor& t) {
         unary_behind(ops, t, BREM_ADAPTOR_OP_RELU, 0.04f, 0);
     }},
    // Onto 1/256 with offset 128 (0 .. 0.996): sigmoid(0) = 0.5 = 128/256;
    // sigmoid(0.92) = 0.715042 = 183.05/256 -> 183/256 = 0.71484375
    // (sigmoid(0.9132) = 182.70/256, the same point).
    {"Sigmoid", {0.5, 183.0 / 256.0},
     [](std::vector<host_op>& ops, const host_tensor& t) {
         unary_behind(ops, t, BREM_ADAPTOR_OP_SIGMOID, 1.0f / 256.0f, 128);
     }},
    // Onto 1/128: tanh(0) = 0; tanh(0.92) = 0.725897 = 92.91/128 -> 93/128
    // (tanh(0.9139) = 92.55/128, the same point).
    {"Tanh", {0.0, 93.0 / 128.0},
     [](std::vector<host_op>& ops, const host_tensor& t) {
         unary_behind(ops, t, BREM_ADAPTOR_OP_TANH, 1.0f / 128.0f, 0);
     }},
    // On t's grid: 0; 0.92 x (0.92 + 3) / 6 = 0.601067 = 15.03 steps -> 0.6
    // (0.9139 gives 14.90, the same point).
    {"HardSwish", {0.0, 0.6},
     [](std::vector<host_op>& ops, const host_tensor& t) {
         unary_behind(ops, t, BREM_ADAPTOR_OP_HARD_SWISH, 0.04f, 0);
     }},
    // One slope 0.25 for all channels, on t's grid: t is not negative, so
    // 0 and 0.92.
    {"Prelu", {0.0, 0.92},
     [](std::vector<host_op>& ops, const host_tensor& t) {
         host_tensor slope(10, "slope", BREM_ADAPTOR_DATATYPE_FLOAT_32, {1});
         slope.constant(std::vector<float>{0.25f});
         const host_tensor y = int8(6, "y", 0.04f, 0);
         ops.push_back(host_op(BREM_ADAPTOR_OP_PRELU, "act").input(t).input(slope).output(y));
         ops.push_back(brem_test::graph_output(y));
     }},
    // s = sigmoid(t) onto 1/256 with offset 128 (0.5 and 183/256), then
    // y = t x s on t's grid: 0; 0.92 x 0.71484375 = 0.657656 = 16.44 steps
    // -> 0.64 (unrounded, 0.9139 x sigmoid(0.9139) = 16.31, the same point).
    {"SigmoidMultiply", {0.0, 0.64},
     [](std::vector<host_op>& ops, const host_tensor& t) {
         const host_tensor s = int8(5, "s", 1.0f / 256.0f, 128);
         const host_tensor y = int8(6, "y", 0.04f, 0);
         ops.push_back(brem_test::unary(BREM_ADAPTOR_OP_SIGMOID, "gate", t, s));
         ops.push_back(host_op(BREM_ADAPTOR_OP_MULTIPLY, "act").input(t).input(s).output(y));
         ops.push_back(brem_test::graph_output(y));
     }},
    // A CLIP 0 .. 6 on t's grid: 0 and 0.92.
    {"Relu6", {0.0, 0.92},
     [](std::vector<host_op>& ops, const host_tensor& t) {
         const host_tensor y = int8(6, "y", 0.04f, 0);
         host_op clip = brem_test::unary(BREM_ADAPTOR_OP_CLIP, "act", t, y);
         clip.property(brem_test::float_property(0, {0.0f})).property(brem_test::float_property(1, {6.0f}));
         ops.push_back(clip);
         ops.push_back(brem_test::graph_output(y));
     }},
};

class ConstantChannelTest : public brem_test::networks::refusal_test,
                            public ::testing::WithParamInterface<std::tuple<constant_row, uint32_t>> {};

TEST_P(ConstantChannelTest, GivesTheHostsValue) {
    const auto& [row, version] = GetParam();
    ASSERT_EQ(oracle(constant_channel(row), kSeed, version), "");
    std::vector<double> expected;
    for (size_t pixel = 0; pixel < 4; ++pixel) {
        expected.insert(expected.end(), row.at_zero.begin(), row.at_zero.end());
    }
    expect_staged_outputs({0.0}, row.behind == nullptr ? "t" : "y", expected);
}

TEST_P(ConstantChannelTest, CompilesToABinaryTheReaderTakes) {
    const auto& [row, version] = GetParam();
    ASSERT_NO_FATAL_FAILURE(expect_compiles(constant_channel(row), version));
}

INSTANTIATE_TEST_SUITE_P(Activations, ConstantChannelTest,
                         ::testing::Combine(::testing::ValuesIn(kConstantRows), ::testing::Values(0u, 4u)),
                         [](const ::testing::TestParamInfo<std::tuple<constant_row, uint32_t>>& info) {
                             return std::string(std::get<0>(info.param).name) + "Version" +
                                    std::to_string(std::get<1>(info.param));
                         });

INSTANTIATE_TEST_SUITE_P(Versions, DeadChannelTest, ::testing::Values(0u, 4u),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                             return "Version" + std::to_string(info.param);
                         });

}  // namespace
