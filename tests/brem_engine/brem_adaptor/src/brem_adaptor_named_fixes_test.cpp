// Converter mistakes whose refusal line gives the fix that works: the
// messages logged before it stay, the line names the host's node and what
// to give instead, and the network with that fix applied compiles (its
// binary read back). Lines that named no node or rule before name both
// now: a nearest resize at validate_node, a fully connected bias of rank 4,
// a FLOAT32 multiplier without a record in a fixed-point network. A
// depthwise weight of another shape is told its shape rule, and the
// transpose, before its encodings are counted.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"

namespace {

using namespace brem_test;
using namespace brem_test::corrections;
using namespace brem_test::networks;

const dims_t kImage{1, 8, 8, 8};

// x `in` -> 3 x 3 convolution `name` of `code` (stride 1, padding 1) with
// `w` -> y `out`.
std::vector<host_op> conv_network(BremAdaptor_OpType_t code, const std::string& name, host_tensor w,
                                  const dims_t& in, const dims_t& out) {
    host_op conv(code, name);
    conv.input(activation(1, "x", in)).input(std::move(w)).output(activation(3, "y", out));
    same_conv(conv);
    return {graph_input(activation(1, "x", in)), conv, graph_output(activation(3, "y", out))};
}

// x [1, 8, 8, 8] -> CONV2D conv with `w` -> y [1, 8, 8, 16].
std::vector<host_op> conv_of(host_tensor w) {
    return conv_network(BREM_ADAPTOR_OP_CONV2D, "conv", std::move(w), kImage, {1, 8, 8, 16});
}

// The 3 x 3 x 8 x 16 weight of conv_weight with one encoding per output
// channel, given along `axis`.
host_tensor per_channel_along(int32_t axis) {
    host_tensor w = conv_weight(2, "w", 8, 16, true);
    w.quant.u.axisScaleOffsetEncoding.axis = axis;
    return w;
}

// x [1, 16] -> FULLY_CONNECTED fc (weight [4, 16], bias fc_b) -> y [1, 4].
std::vector<host_op> fully_connected_with(host_tensor bias) {
    host_tensor w(2, "fc_w", kInt8, {4, 16});
    w.constant(std::vector<int8_t>(64, 1)).per_tensor(0.01f, 0, 8);
    host_op fc(BREM_ADAPTOR_OP_FULLY_CONNECTED, "fc");
    fc.input(activation(1, "x", {1, 16})).input(w).input(std::move(bias)).output(activation(4, "y", {1, 4}));
    fc.property(int_property(0, {0}));
    return {graph_input(activation(1, "x", {1, 16})), fc, graph_output(activation(4, "y", {1, 4}))};
}

// An INT32 bias on input scale x weight scale (0.05 x 0.01) holding
// `values`, declared `dims`.
host_tensor fc_bias(dims_t dims, std::vector<int32_t> values) {
    host_tensor b(3, "fc_b", kInt32, std::move(dims));
    b.constant(values).per_tensor(0.0005f, 0, 32);
    return b;
}

// Depthwise taps dw[h][w][0][o] = (h + 2w + o) mod 5 - 2 of a 3 x 3
// depthwise weight of channel multiplier 2 on 8 channels ([3, 3, 1, 16]),
// or the CONV2D weight [3, 3, 8, 16] that computes the same: output channel
// o reads input channel o / 2 with those taps, and every other input channel
// with zeros.
int8_t tap(int h, int w, int o) { return static_cast<int8_t>((h + 2 * w + o) % 5 - 2); }

host_tensor multiplier_2_weight(bool as_conv) {
    const uint32_t inputs = as_conv ? 8 : 1;
    std::vector<int8_t> values(size_t{9} * inputs * 16, 0);
    for (int h = 0; h < 3; ++h) {
        for (int w = 0; w < 3; ++w) {
            for (int o = 0; o < 16; ++o) {
                const int i = as_conv ? o / 2 : 0;
                values[static_cast<size_t>(((h * 3 + w) * static_cast<int>(inputs) + i) * 16 + o)] = tap(h, w, o);
            }
        }
    }
    host_tensor t(2, "w", kInt8, {3, 3, inputs, 16});
    t.constant(values).per_tensor(0.01f, 0, 8);
    return t;
}

std::vector<host_op> depthwise_multiplier_2() {
    return conv_network(BREM_ADAPTOR_OP_DEPTHWISE_CONV2D, "dw", multiplier_2_weight(false), kImage, {1, 8, 8, 16});
}

// A 3 x 3 depthwise weight of 16 channels (values cycling -3 .. 3), one
// scale per output channel along dimension 3, declared `dims`: [3, 3, 1, 16]
// as the operation reads it, or the [3, 3, 16, 1] a convolution's transpose
// (1, 2, 3, 0) makes of a model file's [1, 3, 3, 16]. Both hold the same
// bytes: only a dimension of 1 moves.
host_tensor depthwise_weight(dims_t dims) {
    std::vector<int8_t> values(size_t{9} * 16);
    for (size_t i = 0; i < values.size(); ++i) {
        values[i] = static_cast<int8_t>(static_cast<int>(i % 7) - 3);
    }
    std::vector<float> s;
    for (int c = 0; c < 16; ++c) {
        s.push_back(0.01f * static_cast<float>(c + 1));
    }
    host_tensor t(2, "w", kInt8, std::move(dims));
    t.constant(values).per_channel(3, scales(s, 8));
    return t;
}

// x [1, 8, 8, 16] -> DEPTHWISE_CONV2D dw with `w` -> y [1, 8, 8, 16].
std::vector<host_op> depthwise_of(host_tensor w) {
    return conv_network(BREM_ADAPTOR_OP_DEPTHWISE_CONV2D, "dw", std::move(w), {1, 8, 8, 16}, {1, 8, 8, 16});
}

// ---- Mistakes and the fix each line names

struct fix_case {
    const char* name;
    std::function<std::vector<host_op>()> mistake;
    int32_t status;    // where the mistake stops
    const char* kept;  // a message logged before the line, which stays (or null)
    const char* line;  // the line, after "ERROR: "
    std::function<std::vector<host_op>()> fixed;  // the mistake with the line's fix applied
};

void PrintTo(const fix_case& c, std::ostream* os) { *os << c.name; }

class NamedFixes : public refusal_test, public ::testing::WithParamInterface<fix_case> {};

TEST_P(NamedFixes, NameTheFixAndTheFixCompiles) {
    const fix_case& c = GetParam();
    EXPECT_EQ(compile(c.mistake(), {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}}), c.status);
    const std::vector<std::string> refused = zun_test_lines_with(mLog, " refused: ");
    ASSERT_GE(refused.size(), 1u) << mLog;
    EXPECT_EQ(refused[0], std::string("ERROR: ") + c.line);
    if (c.kept != nullptr) {
        EXPECT_EQ(zun_test_lines_with(mLog, c.kept).size(), 1u) << mLog;
        EXPECT_LT(mLog.find(c.kept), mLog.find(refused[0])) << "the line follows the messages before it";
    }
    // A fresh graph for the fixed network.
    release(mGraph);
    mGraph = nullptr;
    ASSERT_EQ(BremAdaptor_init("fixed", &mGraph), kOk);
    expect_compiles(c.fixed());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NamedFixes,
    ::testing::Values(
        // "give one encoding per channel of the dimension" led to 3
        // encodings along dimension 0, which the next check refuses.
        fix_case{"encodings_along_the_kernel_height", [] { return conv_of(per_channel_along(0)); },
                 BREM_ADAPTOR_ERROR_INVALID_ARGUMENT, nullptr,
                 "node conv (CONV2D) refused: tensor w has 16 encodings along dimension 0, which holds 3 channels; its "
                 "16 output channels lie along dimension 3: give one encoding, or 16 along dimension 3",
                 [] { return conv_of(per_channel_along(3)); }},
        // [16, 3, 3, 8] read as [kh, kw, C_in, C_out]: a kernel 16 high on
        // the 8 + 1 + 1 padded rows.
        fix_case{"weight_in_ohwi_order", [] { return conv_of(ohwi_weight("w", false)); }, BREM_ADAPTOR_ERROR_COMPILE,
                 nullptr,
                 "node conv (CONV2D) refused: kernel of 16 (16 dilated) given on spatial axis 0; it must fit the padded "
                 "input of 10; weight w [16, 3, 3, 8] is in a model file's [O, H, W, I] order: transpose it by (1, 2, "
                 "3, 0) to [3, 3, 8, 16]",
                 [] { return conv_of(ohwi_weight("w", true)); }},
        // 3 values of 4 bytes for a bias of 4: 4 x 4 = 16 bytes needed.
        fix_case{"bias_bytes_short", [] { return fully_connected_with(fc_bias({4}, {1, 2, 3})); },
                 BREM_ADAPTOR_ERROR_NODE, "zun tensor data size mismatch, tensor name: fc_b!",
                 "node fc (FULLY_CONNECTED) refused: tensor fc_b [4] INT32 takes 16 bytes (4 elements of 4), and 12 "
                 "were given: give the data in 16 bytes, or declare the shape and type the bytes hold",
                 [] { return fully_connected_with(fc_bias({4}, {1, 2, 3, 4})); }},
        // 16 encodings along the 1 of [3, 3, 16, 1]: the count was told
        // first ("its 1 output channels lie along dimension 3"), and neither
        // fix it named reached the shape, whose transpose is the fix.
        fix_case{"depthwise_weight_after_a_convolutions_transpose",
                 [] { return depthwise_of(depthwise_weight({3, 3, 16, 1})); }, BREM_ADAPTOR_ERROR_INVALID_ARGUMENT,
                 nullptr,
                 "node dw (DEPTHWISE_CONV2D) refused: weight w has shape [3, 3, 16, 1]; a depthwise weight is [kernel "
                 "height, kernel width, 1, 16]: transpose it by (0, 1, 3, 2) to [3, 3, 1, 16], its encodings "
                 "along dimension 3",
                 [] { return depthwise_of(depthwise_weight({3, 3, 1, 16})); }},
        fix_case{"depthwise_multiplier_2", depthwise_multiplier_2, BREM_ADAPTOR_ERROR_COMPILE,
                 "group conv is not supported",
                 "node dw (DEPTHWISE_CONV2D; compiled as dw_supernode FUSED_CONVOLUTION) refused: channel multiplier 2 "
                 "has no layer (only channel multiplier 1 has): give a CONV2D of weight [3, 3, 8, 16] with output "
                 "channel o's taps at input channel o / 2, zeros elsewhere",
                 [] { return conv_of(multiplier_2_weight(true)); }}),
    [](const ::testing::TestParamInfo<fix_case>& info) { return std::string(info.param.name); });

// ---- A depthwise weight's shape before its encodings

struct depthwise_shape_case {
    const char* name;
    dims_t weight;
    int32_t validated;  // validate_node's status
    int32_t added;      // add_node's
    const char* line;   // the line, after "ERROR: "
};

void PrintTo(const depthwise_shape_case& c, std::ostream* os) { *os << c.name; }

class DepthwiseShapeFirst : public refusal_test, public ::testing::WithParamInterface<depthwise_shape_case> {};

// Each call gives the shape rule as its first line; the statuses are those
// the records gave before (the record's count check at validate_node and
// add_node, 1002; the operation's shape rule, 1013).
TEST_P(DepthwiseShapeFirst, NamesTheShapeRuleAndItsTranspose) {
    const depthwise_shape_case& c = GetParam();
    mOps = depthwise_of(depthwise_weight(c.weight));
    host_op& dw = mOps[1];
    {
        zun_test_log_capture capture(zun_nn_logging::LEVEL_ERROR);
        EXPECT_EQ(BremAdaptor_validate_node(dw.config()), c.validated);
        const std::vector<std::string> refused = zun_test_lines_with(capture.take(), " refused: ");
        if (c.validated != kOk) {
            ASSERT_EQ(refused.size(), 1u);
            EXPECT_EQ(refused[0], std::string("ERROR: ") + c.line);
        }
    }
    std::string log;
    EXPECT_EQ(add_until_refused(log), c.added);
    const std::vector<std::string> refused = zun_test_lines_with(log, " refused: ");
    ASSERT_EQ(refused.size(), 1u) << log;
    EXPECT_EQ(refused[0], std::string("ERROR: ") + c.line);
}

INSTANTIATE_TEST_SUITE_P(
    Weights, DepthwiseShapeFirst,
    ::testing::Values(
        // A model file's [1, 3, 3, 16] run through a convolution's (1, 2,
        // 3, 0): its 16 encodings lie along a dimension of 1.
        depthwise_shape_case{"after_a_convolutions_transpose", {3, 3, 16, 1}, BREM_ADAPTOR_ERROR_INVALID_ARGUMENT,
                             BREM_ADAPTOR_ERROR_INVALID_ARGUMENT,
                             "node dw (DEPTHWISE_CONV2D) refused: weight w has shape [3, 3, 16, 1]; a depthwise "
                             "weight is [kernel height, kernel width, 1, 16]: transpose it by (0, 1, 3, 2) to [3, 3, "
                             "1, 16], its encodings along dimension 3"},
        // The model file's [1, 3, 3, 16] as it is: its encodings fit their
        // dimension, and the operation's own rule refuses the shape.
        depthwise_shape_case{"in_a_model_files_order", {1, 3, 3, 16}, kOk, BREM_ADAPTOR_ERROR_NODE,
                             "node dw (DEPTHWISE_CONV2D) refused: weight w has shape [1, 3, 3, 16]; a depthwise "
                             "weight is [kernel height, kernel width, 1, 16]: transpose it by (1, 2, 0, 3) to [3, 3, "
                             "1, 16]"}),
    [](const ::testing::TestParamInfo<depthwise_shape_case>& info) { return std::string(info.param.name); });

// ---- Lines that named no node or rule before

class NamedBefore : public refusal_test {};

// validate_node's message for a nearest resize stays, and the line after it
// names node, key and value.
TEST_F(NamedBefore, NearestResizeAtValidateNode) {
    host_op up(BREM_ADAPTOR_OP_RESIZE, "up");
    up.input(activation(1, "x", {1, 4, 4, 2})).output(activation(2, "y", {1, 8, 8, 2}));
    up.property(int_property(2, {0}));
    zun_test_log_capture capture(zun_nn_logging::LEVEL_ERROR);
    EXPECT_EQ(BremAdaptor_validate_node(up.config()), BREM_ADAPTOR_ERROR_UNSUPPORTED);
    const std::vector<std::string> lines = zun_test_lines_with(capture.take(), "ERROR: ");
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "ERROR: invalid RESIZE properties: interpolation mode must be linear, node name: up!",
                         "ERROR: node up (RESIZE) refused: property key 2 (interpolation) is 0; only linear "
                         "interpolation has a layer: give key 2 = 1 (linear), or map a nearest resize as the host "
                         "reference's guide to converting says"}));
}

// A bias declared [1, 1, 1, 16] on a fully connected layer of 16 outputs:
// the transform that lays biases out stopped before naming a node. The GEMM
// super node that does the layer names it.
TEST_F(NamedBefore, RankFourFullyConnectedBias) {
    host_tensor w(2, "fc_w", kInt8, {16, 16});
    w.constant(std::vector<int8_t>(256, 1)).per_tensor(0.01f, 0, 8);
    host_op fc(BREM_ADAPTOR_OP_FULLY_CONNECTED, "fc");
    fc.input(activation(1, "x", {1, 16}))
        .input(w)
        .input(fc_bias({1, 1, 1, 16}, std::vector<int32_t>(16, 5)))
        .output(activation(4, "y", {1, 16}));
    fc.property(int_property(0, {0}));
    EXPECT_EQ(compile({graph_input(activation(1, "x", {1, 16})), fc, graph_output(activation(4, "y", {1, 16}))},
                      {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}}),
              BREM_ADAPTOR_ERROR_COMPILE);
    const std::vector<std::string> refused = zun_test_lines_with(mLog, " refused: ");
    ASSERT_EQ(refused.size(), 1u) << mLog;
    EXPECT_EQ(refused[0],
              "ERROR: node fc (FULLY_CONNECTED; compiled as fc_gemm_supernode FUSED_GEMM) refused: bias fc_b "
              "[1, 1, 1, 16] does not broadcast to output y [1, 16]: give the bias as [16], one value per output "
              "channel")
        << mLog;
}

// x (INT8) x c, a FLOAT32 constant 0.5 without a record: every integer of a
// fixed-point network needs a step, and the constant has none.
TEST_F(NamedBefore, FloatMultiplierWithoutRecord) {
    host_tensor c(2, "c", BREM_ADAPTOR_DATATYPE_FLOAT_32, {1});
    c.constant(std::vector<float>{0.5f});
    const dims_t d{1, 4, 4, 2};
    host_op mul(BREM_ADAPTOR_OP_MULTIPLY, "mul");
    mul.input(activation(1, "x", d)).input(c).output(activation(3, "y", d));
    EXPECT_EQ(compile({graph_input(activation(1, "x", d)), mul, graph_output(activation(3, "y", d))},
                      {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}}),
              BREM_ADAPTOR_ERROR_COMPILE);
    const std::vector<std::string> refused = zun_test_lines_with(mLog, " refused: ");
    ASSERT_EQ(refused.size(), 1u) << mLog;
    EXPECT_EQ(refused[0],
              "ERROR: node mul (MULTIPLY) refused: constant c is FLOAT32 "
              "without quantization in a network holding fixed-point data, which compiles as fixed point throughout: "
              "hand c over quantized")
        << mLog;
}

}  // namespace
