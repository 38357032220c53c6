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

// An RGB stem: x [1, 8, 8, 3] -> CONV2D conv with `w` -> y [1, 8, 8, 16].
std::vector<host_op> stem_of(host_tensor w) {
    return conv_network(BREM_ADAPTOR_OP_CONV2D, "conv", std::move(w), {1, 8, 8, 3}, {1, 8, 8, 16});
}

// The stem's [3, 3, 3, 16] weight with one encoding per output channel
// along dimension 3, declared `dims`.
host_tensor stem_weight(dims_t dims) {
    host_tensor w = conv_weight(2, "w", 3, 16, true);
    w.dims = std::move(dims);
    return w;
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

// x [1, 4, 4, 8] -> TRANSPOSE_CONV2D deconv (2 x 2, stride 2, no padding:
// 3 x 2 + 2 = 8) -> y [1, 8, 8, 16]; with `output_shape` the inputs come in
// a model file's order: output shape, weight, data, bias.
std::vector<host_op> upsampling_deconv(bool output_shape) {
    const host_tensor x = activation(1, "x", {1, 4, 4, 8});
    const host_tensor y = activation(4, "y", {1, 8, 8, 16}, kInt8, 0.1f);
    host_tensor shape(5, "output_shape", kInt32, {4});
    shape.constant(std::vector<int32_t>{1, 8, 8, 16});
    host_op deconv(BREM_ADAPTOR_OP_TRANSPOSE_CONV2D, "deconv");
    if (output_shape) {
        deconv.input(shape).input(cycled_weight(2, "w", kInt8, 2, 8, 16, 0)).input(x);
    } else {
        deconv.input(x).input(cycled_weight(2, "w", kInt8, 2, 8, 16, 0));
    }
    deconv.input(zero_bias(3, "b", kInt8, 16)).output(y);
    deconv.property(int_property(kStrideKey, {2, 2}));
    return {graph_input(x), deconv, graph_output(y)};
}

// bilinear_upscale of [1, 4, 4, 8] to [1, 8, 8, 8], with `size` the model
// file's size constant (8, 8) as a second input.
std::vector<host_op> upscale(bool size) {
    std::vector<host_op> ops = bilinear_upscale({1, 4, 4, 8}, {1, 8, 8, 8});
    host_tensor sizes(3, "size", kInt32, {2});
    sizes.constant(std::vector<int32_t>{8, 8});
    if (size) {
        ops[1].input(sizes);
    }
    return ops;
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
        // A model file's [16, 3, 3, 3] on 3 input channels holds the 3 in
        // dimension 2 as well; its 16 encodings count the filters of
        // dimension 0. The count was told first ("its 3 output channels lie
        // along dimension 3"), and neither fix it named gave 16 filters.
        fix_case{"stem_weight_in_ohwi_order", [] { return stem_of(stem_weight({16, 3, 3, 3})); },
                 BREM_ADAPTOR_ERROR_INVALID_ARGUMENT, nullptr,
                 "node conv (CONV2D) refused: weight w [16, 3, 3, 3] is in a model file's [O, H, W, I] order: "
                 "transpose it by (1, 2, 3, 0) to [3, 3, 3, 16], its encodings along dimension 3",
                 [] { return stem_of(stem_weight({3, 3, 3, 16})); }},
        // The same 16 encodings given along the filters, dimension 0: the
        // axis was told first ("only its output channels (dimension 3, 3 of
        // them) take a scale of their own").
        fix_case{"stem_weight_in_ohwi_order_encodings_along_the_filters",
                 [] {
                     host_tensor w = stem_weight({16, 3, 3, 3});
                     w.quant.u.axisScaleOffsetEncoding.axis = 0;
                     return stem_of(std::move(w));
                 },
                 BREM_ADAPTOR_ERROR_NODE, nullptr,
                 "node conv (CONV2D) refused: weight w [16, 3, 3, 3] is in a model file's [O, H, W, I] order: "
                 "transpose it by (1, 2, 3, 0) to [3, 3, 3, 16], its encodings along dimension 3",
                 [] { return stem_of(stem_weight({3, 3, 3, 16})); }},
        // A model file's transposed convolution: its output-shape constant
        // was read as the data (rank 1, so the stride of 2 values was
        // refused as one too many).
        fix_case{"transposed_convolution_in_model_file_order", [] { return upsampling_deconv(true); },
                 BREM_ADAPTOR_ERROR_NODE, "invalid adaptor inputs or outputs number, node name: deconv!",
                 "node deconv (TRANSPOSE_CONV2D) refused: 4 inputs given; a TRANSPOSE_CONV2D takes 2 to 3 inputs: "
                 "leave the model file's output-shape input out: give data, weight, bias, and declare that shape as "
                 "the output's",
                 [] { return upsampling_deconv(false); }},
        // A model file's resize with its size input: add_node took it, and
        // finalize refused a region of interest and sizes, given none.
        fix_case{"resize_with_its_size_input", [] { return upscale(true); }, BREM_ADAPTOR_ERROR_NODE,
                 "invalid adaptor inputs or outputs number, node name: resize!",
                 "node resize (RESIZE_BILINEAR) refused: 2 inputs given; a RESIZE_BILINEAR takes 1 input: leave the "
                 "model file's size input out, read here as a region of interest: declare the size as the output's "
                 "shape",
                 [] { return upscale(false); }},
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

// ---- validate_node: the counts given and taken

struct count_case {
    const char* name;
    std::function<host_op()> op;
    const char* message;  // the line validate_node logged before, which stays
    const char* line;     // the line after it, after "ERROR: "
};

void PrintTo(const count_case& c, std::ostream* os) { *os << c.name; }

class ValidatedCounts : public refusal_test, public ::testing::WithParamInterface<count_case> {};

TEST_P(ValidatedCounts, NameTheCountsAfterTheLineBefore) {
    const count_case& c = GetParam();
    host_op op = c.op();
    zun_test_log_capture capture(zun_nn_logging::LEVEL_ERROR);
    EXPECT_EQ(BremAdaptor_validate_node(op.config()), BREM_ADAPTOR_ERROR_NODE);
    const std::string log = capture.take();
    const std::vector<std::string> refused = zun_test_lines_with(log, " refused: ");
    ASSERT_EQ(refused.size(), 1u) << log;
    EXPECT_EQ(refused[0], std::string("ERROR: ") + c.line);
    ASSERT_EQ(zun_test_lines_with(log, c.message).size(), 1u) << log;
    EXPECT_LT(log.find(c.message), log.find(refused[0]));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ValidatedCounts,
    ::testing::Values(
        count_case{"transposed_convolution_in_model_file_order", [] { return upsampling_deconv(true)[1]; },
                   "invalid adaptor inputs or outputs number, node name: deconv!",
                   "node deconv (TRANSPOSE_CONV2D) refused: 4 inputs, 1 output given; a TRANSPOSE_CONV2D takes 2 to "
                   "3 inputs, 1 output: leave the model file's output-shape input out: give data, weight, bias, and "
                   "declare that shape as the output's"},
        count_case{"resize_with_its_size_input", [] { return upscale(true)[1]; },
                   "invalid adaptor inputs or outputs number, node name: resize!",
                   "node resize (RESIZE_BILINEAR) refused: 2 inputs, 1 output given; a RESIZE_BILINEAR takes 1 input, "
                   "1 output: leave the model file's size input out, read here as a region of interest: declare the "
                   "size as the output's shape"},
        // Too few inputs: no model-file form to name.
        count_case{"convolution_without_its_weight",
                   [] {
                       host_op conv = conv_of(conv_weight(2, "w", 8, 16, false))[1];
                       conv.inputs.resize(1);
                       return conv;
                   },
                   "invalid adaptor inputs or outputs number, node name: conv!",
                   "node conv (CONV2D) refused: 1 input, 1 output given; a CONV2D takes 2 to 3 inputs, 1 output"},
        // The element-wise codes keep their own message for inputs.
        count_case{"addition_of_one_operand",
                   [] {
                       host_op add = unary(BREM_ADAPTOR_OP_ADD, "add", activation(1, "x", kImage),
                                           activation(2, "y", kImage));
                       return add;
                   },
                   "invalid adaptor inputs number, node name: add!",
                   "node add (ADD) refused: 1 input, 1 output given; an ADD takes 2 to 3 inputs, 1 output"}),
    [](const ::testing::TestParamInfo<count_case>& info) { return std::string(info.param.name); });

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
