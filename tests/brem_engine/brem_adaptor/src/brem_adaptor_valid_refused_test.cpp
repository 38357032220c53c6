// Valid networks that a fault in lowering or in a rewrite used to refuse:
// each compiles into a model binary the reader accepts, and the graph stages
// keep its numbers (the numeric oracle). Networks that break a rule of the
// model format are refused with one line naming the node, its op and the
// rule.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "brem_engine/brem_adaptor/src/brem_adaptor_to_zun.h"
#include "brem_engine/brem_adaptor/src/brem_zun_to_ixo.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"
#include "tests/common/zun_test_graph_evaluator.h"
#include "tests/common/zun_test_ixo_dimensions.h"
#include "tests/common/zun_test_numeric_oracle.h"
#include "tests/common/zun_test_param_names.h"

namespace {

using namespace brem_test;
using namespace brem_test::networks;

constexpr uint32_t kOracleSeed = 20261215;

// Property keys of PAD: scheme (3: edge), the (before, after) pairs, the fill value.
constexpr uint32_t kPadSchemeKey = 0;
constexpr uint32_t kPadPairsKey = 1;
constexpr int32_t kEdgeScheme = 3;
constexpr int32_t kConstantScheme = 0;

host_op pad_op(const std::string& name, host_tensor in, host_tensor out, int32_t scheme, std::vector<int32_t> pairs) {
    host_op op = unary(BREM_ADAPTOR_OP_PAD, name, std::move(in), std::move(out));
    op.property(int_property(kPadSchemeKey, {scheme})).property(int_property(kPadPairsKey, std::move(pairs)));
    return op;
}

// input [1, 28, 28, 4] -> ReLU -> edge pad of `pairs` -> output `padded`.
std::vector<host_op> relu_edge_pad(std::vector<int32_t> pairs, dims_t padded) {
    const dims_t d{1, 28, 28, 4};
    return {graph_input(activation(1, "input", d)),
            unary(BREM_ADAPTOR_OP_RELU, "relu_1", activation(1, "input", d), activation(2, "relu_out", d)),
            pad_op("pad_15", activation(2, "relu_out", d), activation(3, "pad_out", padded), kEdgeScheme,
                   std::move(pairs)),
            graph_output(activation(3, "pad_out", padded))};
}

host_op bilinear(const std::string& name, host_tensor in, host_tensor out) {
    host_op op = unary(BREM_ADAPTOR_OP_RESIZE_BILINEAR, name, std::move(in), std::move(out));
    op.property({0, property_value(BREM_ADAPTOR_DATATYPE_BOOL_8, {0})});
    op.property({1, property_value(BREM_ADAPTOR_DATATYPE_BOOL_8, {1})});
    return op;
}

// x, y [1, 1, 1, 8] -> element-wise maximum -> bilinear resize to 2 x 2
// (the resize pads its input at the edges first).
std::vector<host_op> maximum_resize() {
    const dims_t one{1, 1, 1, 8};
    const dims_t up{1, 2, 2, 8};
    return {host_op(BREM_ADAPTOR_OP_INPUT, "x_in").output(activation(1, "x", one)),
            host_op(BREM_ADAPTOR_OP_INPUT, "y_in").output(activation(2, "y", one)),
            host_op(BREM_ADAPTOR_OP_MAXIMUM, "max_1")
                .input(activation(1, "x", one))
                .input(activation(2, "y", one))
                .output(activation(3, "larger", one)),
            bilinear("resize_5", activation(3, "larger", one), activation(4, "up", up)),
            graph_output(activation(4, "up", up))};
}

// input [1, 4, 4, 8] -> pad of one on H and W -> [1, 6, 6, 8] -> bilinear
// resize to 12 x 12.
std::vector<host_op> pad_resize() {
    const dims_t d{1, 4, 4, 8};
    const dims_t padded{1, 6, 6, 8};
    const dims_t up{1, 12, 12, 8};
    return {graph_input(activation(1, "input", d)),
            pad_op("pad_1", activation(1, "input", d), activation(2, "padded", padded), kConstantScheme,
                   {0, 0, 1, 1, 1, 1, 0, 0}),
            bilinear("resize_5", activation(2, "padded", padded), activation(3, "up", up)),
            graph_output(activation(3, "up", up))};
}

// Float input [1, 4, 4, 4] -> 2 x 2 transposed convolution, stride 2 ->
// [1, 8, 8, 4]: without a bias, or with one of zeros.
std::vector<host_op> float_transposed_conv(bool zero_bias_given) {
    const dims_t in{1, 4, 4, 4};
    const dims_t out{1, 8, 8, 4};
    host_op op(BREM_ADAPTOR_OP_TRANSPOSE_CONV2D, "deconv_1");
    op.input(activation(1, "input", in, kFloat)).input(cycled_weight(2, "weight", kFloat, 2, 4, 4, 0));
    if (zero_bias_given) {
        op.input(zero_bias(3, "bias", kFloat, 4));
    }
    op.output(activation(4, "deconv_out", out, kFloat));
    op.property(int_property(kStrideKey, {2, 2})).property(int_property(kPaddingKey, {0, 0, 0, 0}));
    return {graph_input(activation(1, "input", in, kFloat)), op, graph_output(activation(4, "deconv_out", out, kFloat))};
}

// input [1, 4, 4, 8] (INT8 at 0.05) -> log softmax (0.1) -> ReLU onto a
// new scale (0.05) -> 3 x 3 convolution (per-channel weights, or a
// depthwise one) -> output.
std::vector<host_op> logsoftmax_relu_conv(BremAdaptor_OpType_t code) {
    const dims_t d{1, 4, 4, 8};
    host_op softmax = unary(BREM_ADAPTOR_OP_LOG_SOFTMAX, "logsoftmax_1", activation(1, "input", d),
                            activation(2, "logsoftmax_out", d, kInt8, 0.1f));
    softmax.property(int_property(0, {3}));
    const bool depthwise = code == BREM_ADAPTOR_OP_DEPTHWISE_CONV2D;
    host_tensor weight = conv_weight(4, "weight", depthwise ? 1 : 8, 8, true);
    host_op conv(code, "conv_33");
    conv.input(activation(3, "relu_out", d))
        .input(weight)
        .input(conv_bias(5, "bias", 8, true))
        .output(activation(6, "conv_out", d, kInt8, 0.1f));
    same_conv(conv);
    return {graph_input(activation(1, "input", d)), softmax,
            unary(BREM_ADAPTOR_OP_RELU, "relu_1", activation(2, "logsoftmax_out", d, kInt8, 0.1f),
                  activation(3, "relu_out", d)),
            conv, graph_output(activation(6, "conv_out", d, kInt8, 0.1f))};
}

// input [1, 4, 4, 8] (INT8 at 0.05) -> log (0.1) -> ReLU onto the input's
// scale (0.05) -> subtract the input -> output.
std::vector<host_op> log_relu_sub() {
    const dims_t d{1, 4, 4, 8};
    return {graph_input(activation(1, "input", d)),
            unary(BREM_ADAPTOR_OP_LOG, "log_1", activation(1, "input", d), activation(2, "log_out", d, kInt8, 0.1f)),
            unary(BREM_ADAPTOR_OP_RELU, "relu_1", activation(2, "log_out", d, kInt8, 0.1f),
                  activation(3, "relu_out", d)),
            host_op(BREM_ADAPTOR_OP_SUBTRACT, "sub_1")
                .input(activation(3, "relu_out", d))
                .input(activation(1, "input", d))
                .output(activation(4, "sub_out", d, kInt8, 0.1f)),
            graph_output(activation(4, "sub_out", d, kInt8, 0.1f))};
}

// input [1, 8] INT16 at 0.1 (-3276.8 .. 3276.7) -> softmax -> INT16 at
// 2^-15: the input is requantized to the layer's Q20 on a grid that ends at
// the input's bound (the unit rows of the softmax set-up work its numbers).
std::vector<host_op> int16_softmax() {
    const dims_t d{1, 8};
    host_tensor in(1, "input", BREM_ADAPTOR_DATATYPE_INT_16, d);
    in.per_tensor(0.1f, 0, 16);
    host_tensor out(2, "probabilities", BREM_ADAPTOR_DATATYPE_INT_16, d);
    out.per_tensor(1.0f / 32768.0f, 0, 16);
    host_op softmax = unary(BREM_ADAPTOR_OP_SOFTMAX, "softmax_1", in, out);
    softmax.property(int_property(0, {1}));
    return {graph_input(in), softmax, graph_output(out)};
}

// input [.., 8] -> matmul with a constant INT8 [8, 4] -> batch norm of 4
// channels (scales 0.5, 1, `third_scale` / 10, 2) -> output; the product's
// leading dimensions are `lead`.
std::vector<host_op> matmul_batchnorm(dims_t lead, int8_t third_scale = 1) {
    dims_t in = lead;
    in.push_back(8);
    dims_t out = lead;
    out.push_back(4);
    std::vector<int8_t> values(32);
    for (size_t i = 0; i < values.size(); ++i) {
        values[i] = static_cast<int8_t>(static_cast<int>(i % 5) - 2);
    }
    host_tensor weight(2, "weight", kInt8, {8, 4});
    weight.per_tensor(0.01f, 0, 8).constant(values);
    host_op matmul(BREM_ADAPTOR_OP_MATMUL, "matmul_1");
    matmul.input(activation(1, "input", in)).input(weight).output(activation(3, "product", out, kInt8, 0.1f));
    host_tensor scale(5, "bn_scale", kInt8, {4});
    scale.constant(std::vector<int8_t>{5, 10, third_scale, 20}).per_tensor(0.1f, 0, 8);
    host_tensor offset(6, "bn_offset", kInt8, {4});
    offset.constant(std::vector<int8_t>{2, -2, 0, 4}).per_tensor(0.1f, 0, 8);
    host_op bn(BREM_ADAPTOR_OP_BATCHNORM, "batchnorm_3");
    bn.input(activation(3, "product", out, kInt8, 0.1f))
        .input(scale)
        .input(offset)
        .output(activation(7, "bn_out", out, kInt8, 0.1f));
    return {graph_input(activation(1, "input", in)), matmul, bn, graph_output(activation(7, "bn_out", out, kInt8, 0.1f))};
}

// input [1, 8, 8, 4] (INT8 at 0.05) -> strided slice keeping channel 1 ->
// [1, 8, 8, 1] -> 3 x 3 depthwise convolution of `filters` filters (weights
// cycling -3 .. 3 at 0.01 (f + 1), one scale for the tensor or one per
// filter, bias +-10 on the accumulator's grid) -> [1, 8, 8, filters] at
// 0.001: tensors of one or two channels, which no channel block of 8 holds.
// One channel cannot carry a per-channel encoding, so the per-channel
// weight has two filters.
std::vector<host_op> slice_depthwise(bool per_channel, uint32_t filters) {
    const dims_t in{1, 8, 8, 4};
    const dims_t one{1, 8, 8, 1};
    const dims_t out{1, 8, 8, filters};
    host_op slice = unary(BREM_ADAPTOR_OP_STRIDED_SLICE, "slice_1", activation(1, "input", in),
                          activation(2, "sliced", one));
    slice.property(int_property(0, {0, 1, 1, 0, 8, 1, 0, 8, 1, 1, 2, 1}));
    host_op conv(BREM_ADAPTOR_OP_DEPTHWISE_CONV2D, "depthwise_1");
    conv.input(activation(2, "sliced", one))
        .input(conv_weight(3, "weight", 1, filters, per_channel))
        .input(conv_bias(4, "bias", filters, per_channel))
        .output(activation(5, "dw_out", out, kInt8, 0.001f));
    same_conv(conv);
    return {graph_input(activation(1, "input", in)), slice, conv,
            graph_output(activation(5, "dw_out", out, kInt8, 0.001f))};
}

// Compiles the network through the C API, and runs the numeric oracle on
// the same network in a second graph.
class BremAdaptorValidRefused : public refusal_test {
protected:
    // With `staged`, the graph the stages leave behind is evaluated there
    // with the values `x` on every graph input.
    std::string oracle(std::vector<host_op> ops,
                       std::vector<BremAdaptor_Config_t> config = {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}},
                       const std::vector<double>& x = {}, zun_test_graph_evaluator::result* staged = nullptr) {
        BremAdaptor_GraphHandle_t handle = nullptr;
        if (BremAdaptor_init("oracle", &handle) != kOk) {
            return "no graph";
        }
        std::string report = "a host operation was refused";
        bool added = true;
        for (host_op& op : ops) {
            added = added && BremAdaptor_add_node(handle, op.config()) == kOk;
        }
        if (added && BremAdaptor_graph_generate(handle) == kOk &&
            BremAdaptor_set_config(handle, static_cast<uint32_t>(config.size()), config.data()) == kOk) {
            zun_nn_graph* graph = brem_adaptor_to_zun::find_graph(handle);
            const zun_nn_compiler_ixo* compiler = graph != nullptr ? brem_zun_to_ixo::get_compiler(graph) : nullptr;
            report = compiler != nullptr ? zun_test_numeric_oracle::check(*graph, *compiler, kOracleSeed)
                                         : "no compiler behind the handle";
            if (report.empty() && staged != nullptr) {
                report = evaluate_on_inputs(*graph, x, *staged);
            }
        }
        release(handle);
        return report;
    }

    // The one output of the graph refusal_test::oracle leaves behind, on
    // the values of the graph input "input"; empty (and a failure) when it
    // cannot be evaluated.
    std::vector<double> staged_output(std::vector<double> input) {
        zun_nn_graph* staged = graph();
        if (staged == nullptr) {
            ADD_FAILURE() << "no staged graph";
            return {};
        }
        zun_test_graph_evaluator::result result;
        const std::string failure = zun_test_graph_evaluator::evaluate(*staged, {{"input", std::move(input)}}, result);
        if (!failure.empty() || result.outputs.size() != 1) {
            ADD_FAILURE() << failure << "\n" << zun_test_graph_evaluator::listing(*staged);
            return {};
        }
        return result.outputs.begin()->second;
    }

    void expect_compiles_with_numbers(std::vector<host_op> (*network)()) {
        expect_compiles(network());
        EXPECT_EQ(oracle(network()), "");
    }

    // The compile fails with one refusal line, which names `node` and holds
    // `rule`.
    void expect_refused(std::vector<host_op> ops, const std::string& node, const std::string& rule,
                        std::vector<BremAdaptor_Config_t> config = {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}}) {
        EXPECT_EQ(compile(std::move(ops), std::move(config)), BREM_ADAPTOR_ERROR_COMPILE);
        const std::vector<std::string> lines = zun_test_lines_with(mLog, " refused: ");
        ASSERT_EQ(lines.size(), 1u) << mLog;
        EXPECT_NE(lines[0].find("node " + node + " ("), std::string::npos) << mLog;
        EXPECT_NE(lines[0].find(rule), std::string::npos) << mLog;
    }
};

// ---- Edge padding on channel-last host graphs ----

TEST_F(BremAdaptorValidRefused, EdgePadOfTheHeightCompiles) {
    expect_compiles_with_numbers([] { return relu_edge_pad({0, 0, 1, 0, 0, 0, 0, 0}, {1, 29, 28, 4}); });
    // The pad layer (op code 58) reads [1, 4, 28, 28]: its pairs, after the
    // 16-byte header, the mode and the fill value, name the height alone,
    // with the batch and channel pairs zero in that order.
    const zun_test_ixo_model read = model();
    size_t found = 0;
    for (size_t k = 0; k < read.layers.size() && k + 1 < read.io.size(); ++k) {
        const zun_test_ixo_layer& layer = read.layers[k];
        if (layer.op_code != 58 || layer.bytes.size() < 56 || read.io[k + 1].inputs.empty()) {
            continue;
        }
        ++found;
        std::vector<uint32_t> pairs(8);
        std::memcpy(pairs.data(), layer.bytes.data() + 24, 32);
        EXPECT_EQ(pairs, (std::vector<uint32_t>{0, 0, 0, 0, 1, 0, 0, 0}));
        const zun_test_ixo_tensor_shape& input = read.tensors.at(read.io[k + 1].inputs[0]);
        EXPECT_EQ(std::vector<uint32_t>(input.dims, input.dims + input.rank), (std::vector<uint32_t>{1, 4, 28, 28}));
    }
    EXPECT_EQ(found, 1u);
}

TEST_F(BremAdaptorValidRefused, ResizeOfOnePixelAfterMaximumCompiles) { expect_compiles_with_numbers(maximum_resize); }

TEST_F(BremAdaptorValidRefused, ResizeAfterPadCompiles) { expect_compiles_with_numbers(pad_resize); }

// Edge padding repeats the border of the spatial dimensions only: a pad of
// the channels is refused, naming the pad.
TEST_F(BremAdaptorValidRefused, EdgePadOfTheChannelsIsRefused) {
    expect_refused(relu_edge_pad({0, 0, 0, 0, 0, 0, 0, 1}, {1, 28, 28, 5}), "pad_15", "edge padding");
}

// ---- Transposed convolutions whose bias is zero ----

TEST_F(BremAdaptorValidRefused, FloatTransposedConvWithoutBiasCompiles) {
    expect_compiles_with_numbers([] { return float_transposed_conv(false); });
}

TEST_F(BremAdaptorValidRefused, FloatTransposedConvWithZeroBiasCompiles) {
    expect_compiles_with_numbers([] { return float_transposed_conv(true); });
}

// ---- A ReLU onto a new scale behind an op with a fixed output format ----

TEST_F(BremAdaptorValidRefused, LogSoftmaxReluConvCompiles) {
    expect_compiles_with_numbers([] { return logsoftmax_relu_conv(BREM_ADAPTOR_OP_CONV2D); });
}

TEST_F(BremAdaptorValidRefused, LogSoftmaxReluDepthwiseCompiles) {
    expect_compiles_with_numbers([] { return logsoftmax_relu_conv(BREM_ADAPTOR_OP_DEPTHWISE_CONV2D); });
}

TEST_F(BremAdaptorValidRefused, LogReluSubtractCompiles) { expect_compiles_with_numbers(log_relu_sub); }

// ---- Refusals that name the node holding the limit ----

// input [1, 1, 1, 5536] -> bilinear resize to 4 x 4: the transposed
// convolution would need a 5536 x 5536 x 8 x 8 float weight (7.8 GB).
TEST_F(BremAdaptorValidRefused, ResizeWhoseWeightPassesFourGigabytesIsRefused) {
    const dims_t in{1, 1, 1, 5536};
    const dims_t out{1, 4, 4, 5536};
    expect_refused({graph_input(activation(1, "input", in)),
                    bilinear("resize_1", activation(1, "input", in), activation(2, "up", out)),
                    graph_output(activation(2, "up", out))},
                   "resize_1", "4 GiB");
}

// A float bilinear resize: the float pipeline has no layer for it.
TEST_F(BremAdaptorValidRefused, FloatResizeIsRefusedNamingTheResize) {
    const dims_t in{1, 4, 4, 8};
    const dims_t out{1, 8, 8, 8};
    expect_refused({graph_input(activation(1, "input", in, kFloat)),
                    bilinear("resize_1", activation(1, "input", in, kFloat), activation(2, "up", out, kFloat)),
                    graph_output(activation(2, "up", out, kFloat))},
                   "resize_1", "no layer");
}

// input [1, 4, 4, 8] -> reduce of kind 1 over H and W -> [1, 1, 1, 8]:
// no layer runs that kind.
TEST_F(BremAdaptorValidRefused, ReduceKindWithoutLayerIsRefusedNamingTheKind) {
    const dims_t in{1, 4, 4, 8};
    const dims_t out{1, 1, 1, 8};
    host_op reduce = unary(BREM_ADAPTOR_OP_REDUCE_1, "reduce_1", activation(1, "input", in),
                           activation(2, "reduced", out));
    reduce.property(int_property(0, {1, 2})).property(int_property(1, {1}));
    expect_refused({graph_input(activation(1, "input", in)), reduce, graph_output(activation(2, "reduced", out))},
                   "reduce_1", "reduce type 1");
}

// A constant INT8 [2, 4, 8] x input [2, 8, 4] -> [2, 4, 4]: a fixed-point
// matmul takes two computed operands only.
TEST_F(BremAdaptorValidRefused, ConstantInt8MatmulIsRefusedNamingTheMatmul) {
    const dims_t in{2, 8, 4};
    const dims_t out{2, 4, 4};
    std::vector<int8_t> values(64);
    for (size_t i = 0; i < values.size(); ++i) {
        values[i] = static_cast<int8_t>(static_cast<int>(i % 5) - 2);
    }
    host_tensor weight(2, "weight", kInt8, {2, 4, 8});
    weight.per_tensor(0.01f, 0, 8).constant(values);
    host_op matmul(BREM_ADAPTOR_OP_MATMUL, "matmul_1");
    matmul.input(weight).input(activation(1, "input", in)).output(activation(3, "product", out, kInt8, 0.1f));
    expect_refused({graph_input(activation(1, "input", in)), matmul,
                    graph_output(activation(3, "product", out, kInt8, 0.1f))},
                   "matmul_1", "constant");
}

// ---- A softmax whose input passes the layer's Q20 range ----

TEST_F(BremAdaptorValidRefused, Int16SoftmaxCompilesWithItsNumbers) { expect_compiles_with_numbers(int16_softmax); }

// ---- A batch norm behind a matmul turned into a fully connected layer ----

// The product is squeezed to [rows, 4] and the batch norm runs on [1, 4,
// rows, 1]: its channels at dimension 1, not where the host's channel-last
// annotation put them.
TEST_F(BremAdaptorValidRefused, MatmulBatchnormOfRank3Compiles) { expect_compiles(matmul_batchnorm({1, 3})); }

TEST_F(BremAdaptorValidRefused, MatmulBatchnormOfRank4Compiles) { expect_compiles(matmul_batchnorm({1, 1, 1})); }

// A negative scale: the batch norm folds into a 1x1 depthwise convolution.
TEST_F(BremAdaptorValidRefused, MatmulBatchnormWithANegativeScaleCompiles) {
    expect_compiles(matmul_batchnorm({1, 3}, -5));
}

struct matmul_batchnorm_row {
    const char* name;
    dims_t lead;
    int8_t third_scale;
    // Channels 1, 2 and 3 of every row for an input of 6.0 everywhere,
    // worked below.
    std::vector<double> expected;
};
void PrintTo(const matmul_batchnorm_row& row, std::ostream* os) { *os << row.name; }

// The weight's columns sum to 1, -1, -3 and 0, so an input of 6.0 gives the
// products 0.06, -0.06, -0.18 and 0, which the product's grid of 0.1 makes
// 0.1, -0.1, -0.2 and 0. Channel 1: -0.1 x 1 - 0.2 = -0.3 (-0.26 unrounded,
// also -0.3 on the grid). Channel 2: -0.2 x 0.1 = -0.02 -> 0 (-0.018 -> 0);
// with the scale -0.5, 0.1 (0.09 -> 0.1). Channel 3: 0 x 2 + 0.4 = 0.4.
// (Channel 0 gives 0.25 rounded first and 0.23 fused: a half step apart, so
// it is left to the oracle.)
const matmul_batchnorm_row kMatmulBatchnormRows[] = {
    {"rank_3", {1, 3}, 1, {-0.3, 0.0, 0.4}},
    {"negative_scale", {1, 3}, -5, {-0.3, 0.1, 0.4}},
};

class MatmulBatchnormNumbers : public BremAdaptorValidRefused,
                               public ::testing::WithParamInterface<matmul_batchnorm_row> {};

// The oracle over the graph stages, then the staged graph on an input of
// 6.0 everywhere.
TEST_P(MatmulBatchnormNumbers, KeepsTheHostsNumbers) {
    const matmul_batchnorm_row& row = GetParam();
    EXPECT_EQ(refusal_test::oracle(matmul_batchnorm(row.lead, row.third_scale), kOracleSeed), "");
    size_t rows = 1;
    for (uint32_t d : row.lead) {
        rows *= d;
    }
    const std::vector<double> got = staged_output(std::vector<double>(rows * 8, 6.0));
    ASSERT_EQ(got.size(), rows * 4);
    for (size_t r = 0; r < rows; ++r) {
        for (size_t c = 1; c < 4; ++c) {
            EXPECT_NEAR(got[r * 4 + c], row.expected[c - 1], 1e-6) << "row " << r << " channel " << c;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, MatmulBatchnormNumbers, ::testing::ValuesIn(kMatmulBatchnormRows),
                         zun_test_row_name());

// ---- A one-channel slice into a depthwise convolution ----

// An output element (h, w, filter) and its real value.
struct map_element {
    uint32_t h;
    uint32_t w;
    uint32_t f;
    double value;
};

struct slice_depthwise_row {
    const char* name;
    bool per_channel;
    uint32_t filters;
    // For channel 1 of the input x(h, w) = 0.05 n, n = 8 h + w (every other
    // channel -1 - 0.05 c), worked by hand inside the map, where all nine
    // taps read: with the offsets o = 8 (kh - 1) + (kw - 1), filter f's
    // weights sum to S and weigh the offsets to T, so y = 0.01 (f + 1) x
    // 0.05 (S n + T) + bias.
    std::vector<map_element> expected;
};
void PrintTo(const slice_depthwise_row& row, std::ostream* os) { *os << row.name; }

const slice_depthwise_row kSliceDepthwiseRows[] = {
    // Weights -3 -2 -1 / 0 1 2 / 3 -3 -2: S = -5, T = 31, bias 0.005:
    // y = 0.0005 (41 - 5 n): n = 37 gives -0.072, n = 13 gives -0.012.
    {"per_tensor", false, 1, {{4, 5, 0, -0.072}, {1, 5, 0, -0.012}}},
    // Filter 0 -3 -1 1 / 3 -2 0 / 2 -3 -1: S = -4, T = 6, bias 0.005:
    // y = 0.0005 (16 - 4 n). Filter 1 -2 0 2 / -3 -1 1 / 3 -2 0 at 0.02:
    // S = -2, T = 13, bias -0.01: y = 0.001 (3 - 2 n).
    {"per_channel", true, 2, {{4, 5, 0, -0.066}, {1, 5, 0, -0.018}, {4, 5, 1, -0.071}, {1, 5, 1, -0.023}}},
};

class SliceDepthwise : public BremAdaptorValidRefused, public ::testing::WithParamInterface<slice_depthwise_row> {};

TEST_P(SliceDepthwise, Compiles) { expect_compiles(slice_depthwise(GetParam().per_channel, GetParam().filters)); }

// The oracle over the graph stages, then the staged graph on x.
TEST_P(SliceDepthwise, KeepsTheHostsNumbers) {
    const slice_depthwise_row& row = GetParam();
    EXPECT_EQ(refusal_test::oracle(slice_depthwise(row.per_channel, row.filters), kOracleSeed), "");
    std::vector<double> x(8 * 8 * 4);
    for (uint32_t h = 0; h < 8; ++h) {
        for (uint32_t w = 0; w < 8; ++w) {
            for (uint32_t c = 0; c < 4; ++c) {
                x[(h * 8 + w) * 4 + c] = c == 1 ? 0.05 * (8 * h + w) : -1.0 - 0.05 * c;
            }
        }
    }
    const std::vector<double> got = staged_output(std::move(x));
    ASSERT_EQ(got.size(), 64u * row.filters);
    for (const map_element& e : row.expected) {
        EXPECT_NEAR(got[(e.h * 8 + e.w) * row.filters + e.f], e.value, 1e-6) << "h " << e.h << " w " << e.w
                                                                              << " filter " << e.f;
    }
}

INSTANTIATE_TEST_SUITE_P(Weights, SliceDepthwise, ::testing::ValuesIn(kSliceDepthwiseRows), zun_test_row_name());

// ---- Refusals of the graph transforms that name the node in hand ----

// A float input [1, 8, 8, 4] converted to INT16 (or INT8) -> 3 x 3
// transposed convolution (INT8 weight, pads 2, 0, 0, 0) -> [1, 8, 10, 3]:
// the float input chooses the float pipeline, and the convert's fold leaves
// a fixed-point model there, whose weights that pipeline does not format.
std::vector<host_op> converted_transposed_conv(int32_t type) {
    const int32_t bits = type == kInt8 ? 8 : 16;
    host_tensor input(1, "input", kFloat, {1, 8, 8, 4});
    host_tensor converted(2, "converted", type, {1, 8, 8, 4});
    converted.per_tensor(0.05f, 0, bits);
    host_tensor output(4, "deconv_out", type, {1, 8, 10, 3});
    output.per_tensor(0.1f, 0, bits);
    host_op deconv(BREM_ADAPTOR_OP_TRANSPOSE_CONV2D, "deconv_1");
    deconv.input(converted).input(cycled_weight(3, "weight", kInt8, 3, 4, 3, 0)).output(output);
    deconv.property(int_property(kStrideKey, {1, 1})).property(int_property(kPaddingKey, {2, 0, 0, 0}));
    return {graph_input(input), unary(BREM_ADAPTOR_OP_CONVERT, "convert_1", input, converted), deconv,
            graph_output(output)};
}

TEST_F(BremAdaptorValidRefused, ConvertedFloatInputIsRefusedNamingTheConvert) {
    for (int32_t type : {BREM_ADAPTOR_DATATYPE_INT_16, kInt8}) {
        SCOPED_TRACE(type);
        expect_refused(converted_transposed_conv(type), "convert_1", "the float pipeline it compiles in");
        release(mGraph);
        ASSERT_EQ(BremAdaptor_init("g", &mGraph), kOk);
    }
}

// With layer fusion turned on by the host the float input still leaves the
// stages built for a float model: the convert's fold is refused alike, at
// version 4 and at version 5 (which builds for 4).
TEST_F(BremAdaptorValidRefused, ConvertedFloatInputWithLayerFusionIsRefusedNamingTheConvert) {
    for (uint32_t version : {4u, 5u}) {
        SCOPED_TRACE(version);
        expect_refused(converted_transposed_conv(kInt8), "convert_1", "stages built for a float model",
                       {{BREM_ADAPTOR_CONFIG_LAYER_FUSION, 1}, {BREM_ADAPTOR_CONFIG_VORN_VERSION, version}});
        release(mGraph);
        ASSERT_EQ(BremAdaptor_init("g", &mGraph), kOk);
    }
}

// The network handed over quantized, as the refusal asks: an INT16 input
// compiles, with its numbers.
std::vector<host_op> int16_transposed_conv() {
    std::vector<host_op> ops = converted_transposed_conv(BREM_ADAPTOR_DATATYPE_INT_16);
    ops[2].inputs[0].id = 1;
    return {graph_input(ops[2].inputs[0]), ops[2], ops[3]};
}

TEST_F(BremAdaptorValidRefused, Int16TransposedConvCompiles) { expect_compiles_with_numbers(int16_transposed_conv); }

// Without an accelerator (version 0) the float pipeline takes the converted
// input: float [1, 2, 2, 2] -> CONVERT -> INT8 at 0.05 -> 1 x 1 convolution
// (weights 0.5, -1.0) -> INT8 at 0.1 -> 1 x 1 convolution (weight -0.5) ->
// INT8 at 0.1. The first convolution's 32-bit sum is narrowed to INT8 for
// the second, and that narrowed tensor is then permuted for the layer.
std::vector<host_op> converted_conv_chain() {
    const dims_t in{1, 2, 2, 2};
    const dims_t out{1, 2, 2, 1};
    host_tensor input(1, "input", kFloat, in);
    host_tensor first_weight(3, "weight_1", kInt8, {1, 1, 2, 1});
    first_weight.constant(std::vector<int8_t>{50, -100}).per_tensor(0.01f, 0, 8);
    host_tensor first_bias(4, "bias_1", kInt32, {1});
    first_bias.constant(std::vector<int32_t>{0}).per_tensor(0.0005f, 0, 32);
    host_tensor second_weight(6, "weight_2", kInt8, {1, 1, 1, 1});
    second_weight.constant(std::vector<int8_t>{-50}).per_tensor(0.01f, 0, 8);
    host_tensor second_bias(7, "bias_2", kInt32, {1});
    second_bias.constant(std::vector<int32_t>{0}).per_tensor(0.001f, 0, 32);
    const host_tensor converted = activation(2, "converted", in);
    const host_tensor mid = activation(5, "conv_1_out", out, kInt8, 0.1f);
    const host_tensor result = activation(8, "conv_2_out", out, kInt8, 0.1f);
    return {graph_input(input), unary(BREM_ADAPTOR_OP_CONVERT, "convert_1", input, converted),
            padded_conv("conv_1", converted, first_weight, first_bias, mid),
            padded_conv("conv_2", mid, second_weight, second_bias, result), graph_output(result)};
}

TEST_F(BremAdaptorValidRefused, ConvertedConvChainCompilesWithoutAccelerator) {
    ASSERT_EQ(compile(converted_conv_chain(), {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 0}}), kOk) << mLog;
    const zun_test_ixo_model read = model();
    EXPECT_TRUE(read.faults.empty()) << read.faults_text();
    EXPECT_GE(read.graph_layers, 2u);
}

// Pixels (c0, c1) -> 0.5 c0 - c1 -> -0.5 times that, every value on its
// grid: (1, 0.3) -> 0.2 -> -0.1; (-0.6, 0.5) -> -0.8 -> 0.4; (2, -1) -> 2
// -> -1; (0.4, 0.4) -> -0.2 -> 0.1.
TEST_F(BremAdaptorValidRefused, ConvertedConvChainKeepsItsNumbersWithoutAccelerator) {
    ASSERT_EQ(refusal_test::oracle(converted_conv_chain(), kOracleSeed, 0), "");
    const std::vector<double> got = staged_output({1.0, 0.3, -0.6, 0.5, 2.0, -1.0, 0.4, 0.4});
    ASSERT_EQ(got.size(), 4u);
    const double expected[4] = {-0.1, 0.4, -1.0, 0.1};
    for (size_t k = 0; k < 4; ++k) {
        EXPECT_NEAR(got[k], expected[k], 1e-6) << "pixel " << k;
    }
}

// input [1, 4, 4, 2] INT8 -> batch norm (INT8 scale and shift) -> 1 x 1
// convolution -> [1, 4, 4, 2]: batch-norm folding rewrites float weights
// only. With folding off (the default) the network compiles.
std::vector<host_op> batchnorm_conv() {
    const dims_t d{1, 4, 4, 2};
    host_tensor scale(2, "bn_scale", kInt8, {2});
    scale.constant(std::vector<int8_t>{5, 10}).per_tensor(0.1f, 0, 8);
    host_tensor shift(3, "bn_shift", kInt8, {2});
    shift.constant(std::vector<int8_t>{2, -2}).per_tensor(0.1f, 0, 8);
    host_op bn(BREM_ADAPTOR_OP_BATCHNORM, "bn_1");
    bn.input(activation(1, "input", d)).input(scale).input(shift).output(activation(4, "bn_out", d));
    return {graph_input(activation(1, "input", d)), bn,
            padded_conv("conv_1", activation(4, "bn_out", d), cycled_weight(5, "weight", kInt8, 1, 2, 2, 0),
                        zero_bias(6, "bias", kInt8, 2), activation(7, "conv_out", d, kInt8, 0.1f)),
            graph_output(activation(7, "conv_out", d, kInt8, 0.1f))};
}

TEST_F(BremAdaptorValidRefused, BatchnormFoldIntoInt8WeightsIsRefusedNamingTheBatchnorm) {
    expect_refused(batchnorm_conv(), "bn_1", "the weight weight of its fold into conv_1 (",
                   {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}, {BREM_ADAPTOR_CONFIG_BN_FOLD, 1}});
}

TEST_F(BremAdaptorValidRefused, BatchnormBeforeInt8ConvWithoutFoldingCompiles) {
    expect_compiles_with_numbers(batchnorm_conv);
}

// ---- Unsigned graph data and float layers beside fixed-point data ----

constexpr int32_t kUint8 = BREM_ADAPTOR_DATATYPE_UINT_8;

// x [1, 1, 1, 3] (UINT8 at 0.05, offset -128) -> ReLU -> r (`r_type` at
// 0.05) -> output; f [1, 3] (`f_type`; INT8 at 0.1) -> convert (ReLU for an
// INT8 f) -> c (INT8 at 0.1) -> output. A FLOAT32 f makes the float
// pipeline compile the network; the convert's fold leaves it fixed-point,
// which at version 0 stands.
std::vector<host_op> unsigned_beside_convert(int32_t r_type, int32_t f_type) {
    host_tensor x(1, "x", kUint8, {1, 1, 1, 3});
    x.per_tensor(0.05f, -128, 8);
    host_tensor r(2, "r", r_type, {1, 1, 1, 3});
    r.per_tensor(0.05f, r_type == kUint8 ? -128 : 0, 8);
    host_tensor f = activation(3, "f", {1, 3}, f_type, 0.1f);
    host_tensor c = activation(4, "c", {1, 3}, kInt8, 0.1f);
    return {host_op(BREM_ADAPTOR_OP_INPUT, "x_in").output(x),
            host_op(BREM_ADAPTOR_OP_INPUT, "f_in").output(f),
            unary(BREM_ADAPTOR_OP_RELU, "relu_1", x, r),
            unary(f_type == kFloat ? BREM_ADAPTOR_OP_CONVERT : BREM_ADAPTOR_OP_RELU, "convert_1", f, c),
            host_op(BREM_ADAPTOR_OP_OUTPUT, "r_out").input(r),
            host_op(BREM_ADAPTOR_OP_OUTPUT, "c_out").input(c)};
}

// The float pipeline computes in INT8, INT16 and INT32: the conversion
// that would hand r out as UINT8 is refused, named with what it writes and
// what its output is read as.
TEST_F(BremAdaptorValidRefused, UnsignedOutputInTheFloatPipelineIsRefused) {
    expect_refused(unsigned_beside_convert(kUint8, kFloat), "rrequant_before",
                   "it writes INT8 or INT16 and output r is read as UINT8; the float pipeline",
                   {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 0}});
}

struct unsigned_row {
    const char* name;
    int32_t r_type;
    int32_t f_type;
    std::vector<double> c;  // c for the inputs -1, 0.5, 2
};
void PrintTo(const unsigned_row& row, std::ostream* os) { *os << row.name; }

class UnsignedAsTheRefusalAsks : public BremAdaptorValidRefused, public ::testing::WithParamInterface<unsigned_row> {};

// Either change the refusal names compiles at version 0, and the stages
// keep the numbers: ReLU of -1, 0.5, 2 is 0, 0.5, 2; the convert keeps
// -1, 0.5, 2 on its grid of 0.1.
TEST_P(UnsignedAsTheRefusalAsks, CompilesWithItsNumbers) {
    const unsigned_row& row = GetParam();
    ASSERT_EQ(compile(unsigned_beside_convert(row.r_type, row.f_type), {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 0}}), kOk)
        << mLog;
    const zun_test_ixo_model read = model();
    EXPECT_TRUE(read.faults.empty()) << read.faults_text();
    EXPECT_GE(read.graph_layers, 1u);

    zun_test_graph_evaluator::result staged;
    ASSERT_EQ(oracle(unsigned_beside_convert(row.r_type, row.f_type), {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 0}},
                     {-1.0, 0.5, 2.0}, &staged), "");
    ASSERT_EQ(staged.outputs.size(), 2u);
    const std::map<std::string, std::vector<double>> expected = {{"r", {0.0, 0.5, 2.0}}, {"c", row.c}};
    for (const auto& [name, values] : expected) {
        ASSERT_EQ(staged.outputs.count(name), 1u) << name;
        const std::vector<double>& got = staged.outputs.at(name);
        ASSERT_EQ(got.size(), 3u) << name;
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_NEAR(got[i], values[i], 1e-6) << name << " " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Changes, UnsignedAsTheRefusalAsks,
                         ::testing::Values(unsigned_row{"signed_output", kInt8, kFloat, {-1.0, 0.5, 2.0}},
                                           unsigned_row{"quantized_input", kUint8, kInt8, {0.0, 0.5, 2.0}}),
                         zun_test_row_name());

// f [1, 4] -> (a FLOAT32 f: convert ->) c INT16 at 0.0005 -> cast to the same
// type and record -> d -> output. The float input puts the network in the
// float pipeline, whose integer type tables hold no cast.
std::vector<host_op> int16_cast(bool float_input) {
    const int32_t kInt16 = BREM_ADAPTOR_DATATYPE_INT_16;
    host_tensor f = float_input ? activation(1, "f", {1, 4}, kFloat) : host_tensor(1, "f", kInt16, {1, 4});
    host_tensor c(2, "c", kInt16, {1, 4});
    host_tensor d(3, "d", kInt16, {1, 4});
    for (host_tensor* t : {&c, &d}) {
        t->per_tensor(0.0005f, 0, 16);
    }
    std::vector<host_op> ops;
    if (float_input) {
        ops = {host_op(BREM_ADAPTOR_OP_INPUT, "f_in").output(f), unary(BREM_ADAPTOR_OP_CONVERT, "convert_1", f, c)};
    } else {
        f.per_tensor(0.0005f, 0, 16);
        c = f;
        ops = {host_op(BREM_ADAPTOR_OP_INPUT, "f_in").output(f)};
    }
    ops.push_back(unary(BREM_ADAPTOR_OP_CAST, "cast_1", c, d));
    ops.push_back(host_op(BREM_ADAPTOR_OP_OUTPUT, "d_out").input(d));
    return ops;
}

TEST_F(BremAdaptorValidRefused, CastInTheFloatPipelineIsRefusedByName) {
    expect_refused(int16_cast(true), "cast_1", "the float pipeline has no integer types for this op",
                   {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 0}});
}

// As the refusal asks, the input handed over quantized: the cast compiles
// and keeps -1, 0.5 and 2 (whole steps of 0.0005).
TEST_F(BremAdaptorValidRefused, CastOfQuantizedInputCompilesWithItsNumbers) {
    ASSERT_EQ(compile(int16_cast(false), {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 0}}), kOk) << mLog;
    const zun_test_ixo_model read = model();
    EXPECT_TRUE(read.faults.empty()) << read.faults_text();
    zun_test_graph_evaluator::result staged;
    ASSERT_EQ(oracle(int16_cast(false), {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 0}}, {-1.0, 0.5, 2.0, 0.5}, &staged), "");
    ASSERT_EQ(staged.outputs.count("d"), 1u);
    const std::vector<double> expected = {-1.0, 0.5, 2.0, 0.5};
    ASSERT_EQ(staged.outputs.at("d").size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_NEAR(staged.outputs.at("d")[i], expected[i], 1e-6) << i;
    }
}

// f [1, 4] FLOAT32 -> matmul with a FLOAT32 [4, 2] constant -> p [1, 2]
// FLOAT32 -> output, beside x [1, 4] INT8 (0.05) -> convert -> y INT16
// (0.0005) -> output, or alone.
std::vector<host_op> float_matmul(bool beside_fixed_point) {
    host_tensor f = activation(1, "f", {1, 4}, kFloat);
    host_tensor w(2, "w", kFloat, {4, 2});
    w.constant(std::vector<float>{1.0f, 2.0f, 3.0f, 4.0f, -1.0f, -2.0f, 0.5f, 0.0f});
    host_tensor p = activation(3, "p", {1, 2}, kFloat);
    host_op matmul(BREM_ADAPTOR_OP_MATMUL, "matmul_1");
    matmul.input(f).input(w).output(p);
    std::vector<host_op> ops = {host_op(BREM_ADAPTOR_OP_INPUT, "f_in").output(f), matmul,
                                host_op(BREM_ADAPTOR_OP_OUTPUT, "p_out").input(p)};
    if (beside_fixed_point) {
        host_tensor x = activation(4, "x", {1, 4});
        host_tensor y(5, "y", BREM_ADAPTOR_DATATYPE_INT_16, {1, 4});
        y.per_tensor(0.0005f, 0, 16);
        ops.push_back(host_op(BREM_ADAPTOR_OP_INPUT, "x_in").output(x));
        ops.push_back(unary(BREM_ADAPTOR_OP_CONVERT, "convert_1", x, y));
        ops.push_back(host_op(BREM_ADAPTOR_OP_OUTPUT, "y_out").input(y));
    }
    return ops;
}

// Layer fusion on compiles a network holding fixed-point data as fixed
// point throughout: the float matmul beside the convert is refused, naming
// its unquantized input.
TEST_F(BremAdaptorValidRefused, FloatMatmulBesideFixedPointDataIsRefused) {
    expect_refused(float_matmul(true), "matmul_1",
                   "its data input f is FLOAT32 without quantization in a network holding fixed-point data",
                   {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 0}, {BREM_ADAPTOR_CONFIG_LAYER_FUSION, 1}});
}

// Alone, the float matmul compiles with layer fusion on: [1, 0.5, -1, 2] x
// w = [1 + 1.5 + 1 + 1, 2 + 2 + 2 + 0] = [4.5, 6].
TEST_F(BremAdaptorValidRefused, FloatMatmulAloneCompilesWithLayerFusionOn) {
    const std::vector<BremAdaptor_Config_t> config = {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4},
                                                      {BREM_ADAPTOR_CONFIG_LAYER_FUSION, 1}};
    ASSERT_EQ(compile(float_matmul(false), config), kOk) << mLog;
    const zun_test_ixo_model read = model();
    EXPECT_TRUE(read.faults.empty()) << read.faults_text();
    zun_test_graph_evaluator::result staged;
    ASSERT_EQ(oracle(float_matmul(false), config, {1.0, 0.5, -1.0, 2.0}, &staged), "");
    ASSERT_EQ(staged.outputs.size(), 1u);
    const std::vector<double>& got = staged.outputs.begin()->second;
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NEAR(got[0], 4.5, 1e-5);
    EXPECT_NEAR(got[1], 6.0, 1e-5);
}

// ---- A constant pad of the channels into a 1 x 1 convolution ----

// input x [1, 1, 1, 1] (INT8 at 0.05) -> constant pad of `pairs` (H, W and
// C before-after pairs among them) -> [1, h, w, c] -> 1 x 1 convolution of
// one filter, weights (0, 0.01, 0.02) over the three channels -> [1, h, w,
// 1] at 0.001.
struct channel_pad_row {
    const char* name;
    std::vector<int32_t> pairs;
    dims_t padded;
    size_t x_at;         // where x lands in the output (h * w_out + w)
    double weight_of_x;  // the weight of the channel x lands in
};
void PrintTo(const channel_pad_row& row, std::ostream* os) { *os << row.name; }

std::vector<host_op> channel_pad_conv(const channel_pad_row& row) {
    const dims_t one{1, 1, 1, 1};
    const dims_t out{1, row.padded[1], row.padded[2], 1};
    host_op conv(BREM_ADAPTOR_OP_CONV2D, "conv_1");
    conv.input(activation(2, "padded", row.padded))
        .input(cycled_weight(3, "weight", kInt8, 1, 3, 1, 2))
        .output(activation(4, "conv_out", out, kInt8, 0.001f))
        .property(int_property(kStrideKey, {1, 1}))
        .property(int_property(kPaddingKey, {0, 0, 0, 0}));
    return {graph_input(activation(1, "input", one)),
            pad_op("pad_1", activation(1, "input", one), activation(2, "padded", row.padded), kConstantScheme,
                   row.pairs),
            conv, graph_output(activation(4, "conv_out", out, kInt8, 0.001f))};
}

class ChannelPadConv : public BremAdaptorValidRefused, public ::testing::WithParamInterface<channel_pad_row> {};

// The convolution reads its 3 channels innermost in one block of 3; the
// relayout into it was moved above the pad, onto the one-channel input,
// which no tensor record could then hold. It stays below the pad. x = -2
// lands on one channel and meets that channel's weight; every other output
// is the pad's zeros through the weights.
TEST_P(ChannelPadConv, CompilesWithItsNumbers) {
    const channel_pad_row& row = GetParam();
    expect_compiles(channel_pad_conv(row));
    const zun_test_ixo_model read = model();
    EXPECT_EQ(zun_test_ixo_dimension_faults(read), std::vector<std::string>{});
    zun_test_graph_evaluator::result staged;
    ASSERT_EQ(oracle(channel_pad_conv(row), {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}}, {-2.0}, &staged), "");
    ASSERT_EQ(staged.outputs.count("conv_out"), 1u);
    const std::vector<double>& got = staged.outputs.at("conv_out");
    std::vector<double> expected(static_cast<size_t>(row.padded[1]) * row.padded[2], 0.0);
    expected[row.x_at] = -2.0 * row.weight_of_x;
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_NEAR(got[i], expected[i], 1e-6) << i;
    }
}

// Pairs in the host's order: N, H, W, C.
const channel_pad_row kChannelPadRows[] = {
    // 2 before on H, W and C: x at (2, 2) on channel 2.
    {"two_before_every_spatial_and_channel_dimension", {0, 0, 2, 0, 2, 0, 2, 0}, {1, 3, 3, 3}, 8, 0.02},
    // 1 before on H, 1 after on W, 2 before on C: x at (1, 0) on channel 2.
    {"height_before_width_after", {0, 0, 1, 0, 0, 1, 2, 0}, {1, 2, 2, 3}, 2, 0.02},
    // 1 after on H, 1 before on W, 1 either side of C: x at (0, 1) on channel 1.
    {"channels_on_both_sides", {0, 0, 0, 1, 1, 0, 1, 1}, {1, 2, 2, 3}, 1, 0.01},
};

INSTANTIATE_TEST_SUITE_P(Pads, ChannelPadConv, ::testing::ValuesIn(kChannelPadRows), zun_test_row_name());

}  // namespace
