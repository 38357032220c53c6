// Networks a host hands over whole, compiled through the C API: valid layers
// that must compile into a model binary the reader accepts, and layers the
// library refuses, whose refusal names the node, its op and the rule.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "include/BremAdaptor.h"
#include "ir/zun_nn_logging.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"

namespace {

using namespace brem_test;
using namespace brem_test::corrections;
using namespace brem_test::networks;

// ---- Convolutions whose output channels need aligning ----

struct aligned_case {
    const char* name;
    BremAdaptor_OpType_t op;
    bool per_channel;
    uint32_t filters;
};

void PrintTo(const aligned_case& c, std::ostream* os) { *os << c.name; }

class BremAdaptorChannelAlign : public refusal_test, public ::testing::WithParamInterface<aligned_case> {};

// The output channels grow to 8 and a slice takes them back
// (channel_aligned_conv).
TEST_P(BremAdaptorChannelAlign, CompilesWhateverTheWeightEncoding) {
    const aligned_case& c = GetParam();
    expect_compiles(channel_aligned_conv(c.op, c.per_channel, c.filters));
}

INSTANTIATE_TEST_SUITE_P(
    Layers, BremAdaptorChannelAlign,
    ::testing::Values(aligned_case{"conv_per_tensor", BREM_ADAPTOR_OP_CONV2D, false, 3},
                      aligned_case{"conv_per_channel", BREM_ADAPTOR_OP_CONV2D, true, 3},
                      aligned_case{"conv_per_channel_5", BREM_ADAPTOR_OP_CONV2D, true, 5}),
    [](const ::testing::TestParamInfo<aligned_case>& info) { return std::string(info.param.name); });


// ---- A node that reads one tensor on two ports ----

struct twice_case {
    const char* name;
    BremAdaptor_OpType_t op;
    uint32_t joined_channels;  // channels of the node's output
};

void PrintTo(const twice_case& c, std::ostream* os) { *os << c.name; }

class BremAdaptorReadsTwice : public refusal_test, public ::testing::WithParamInterface<twice_case> {};

// input [1, 4, 4, 8] -> node(x, x) -> 3 x 3 convolution (8 filters) ->
// output: the transposes around the convolution cannot be moved across the
// node as one; they stay where they are and the network compiles.
TEST_P(BremAdaptorReadsTwice, InFrontOfAConvolutionCompiles) {
    const twice_case& c = GetParam();
    expect_compiles(reads_twice(c.op, c.joined_channels));
}

INSTANTIATE_TEST_SUITE_P(Nodes, BremAdaptorReadsTwice,
                         ::testing::Values(twice_case{"add", BREM_ADAPTOR_OP_ADD, 8},
                                           twice_case{"multiply", BREM_ADAPTOR_OP_MULTIPLY, 8},
                                           twice_case{"concat", BREM_ADAPTOR_OP_CONCAT, 16}),
                         [](const ::testing::TestParamInfo<twice_case>& info) {
                             return std::string(info.param.name);
                         });

// ---- Float PReLU ----

// A standalone float PReLU whose channels (last, as the host lays them out)
// differ from its height: one slope per channel.
TEST_F(refusal_test, FloatPreluReadsItsChannelsLast) {
    expect_compiles(standalone_float_prelu({1, 8, 8, 16}));
}

// A float network with an integer output (an arg max) is of mixed type; a
// PReLU in it keeps float slopes, and without PReLU there is nothing to
// rewrite at all.
TEST_F(refusal_test, FloatNetworkWithIntegerOutputCompiles) {
    const dims_t dims{1, 4, 4, 8};
    host_op argmax(BREM_ADAPTOR_OP_ARGMAX, "argmax_1");
    argmax.input(activation(3, "prelu_out", dims, kFloat))
        .output(host_tensor(4, "index", kInt32, {1, 4, 4}))
        .property(int_property(0, {3}));
    expect_compiles({graph_input(activation(1, "input", dims, kFloat)), float_prelu(dims, 8), argmax,
                     graph_output(host_tensor(4, "index", kInt32, {1, 4, 4}))});
}

TEST_F(refusal_test, FloatNetworkWithIntegerOutputAndNoPreluCompiles) {
    const dims_t dims{1, 4, 4, 8};
    host_op relu = unary(BREM_ADAPTOR_OP_RELU, "relu_1", activation(1, "input", dims, kFloat),
                         activation(3, "relu_out", dims, kFloat));
    host_op argmax(BREM_ADAPTOR_OP_ARGMAX, "argmax_1");
    argmax.input(activation(3, "relu_out", dims, kFloat))
        .output(host_tensor(4, "index", kInt32, {1, 4, 4}))
        .property(int_property(0, {3}));
    expect_compiles({graph_input(activation(1, "input", dims, kFloat)), relu, argmax,
                     graph_output(host_tensor(4, "index", kInt32, {1, 4, 4}))});
}

// ---- Refusals that stay: the log names the node, its op and the rule ----

struct refused_case {
    const char* name;
    std::vector<host_op> (*network)();
    std::vector<BremAdaptor_Config_t> config;
    int32_t status;
    const char* node;    // the refused node's name
    const char* op;      // its op, as the line names it
    const char* rule;    // a part of the rule the line gives
    const char* quoted;  // a message that stays as it was, or null
};

void PrintTo(const refused_case& c, std::ostream* os) { *os << c.name; }

// input [1, 8, 8, 2] -> depthwise 3 x 3, channel multiplier 2 -> output.
std::vector<host_op> depthwise_multiplier_2() {
    host_op dw(BREM_ADAPTOR_OP_DEPTHWISE_CONV2D, "dw_1");
    dw.input(activation(1, "input", {1, 8, 8, 2}))
        .input(conv_weight(2, "weight", 1, 4, false))
        .input(conv_bias(3, "bias", 4, false))
        .output(activation(4, "dw_out", {1, 8, 8, 4}, kInt8, 0.1f));
    same_conv(dw);
    return {graph_input(activation(1, "input", {1, 8, 8, 2})), dw,
            graph_output(activation(4, "dw_out", {1, 8, 8, 4}, kInt8, 0.1f))};
}

// input [1, 16] -> fully connected, 4 outputs, one weight scale per output.
std::vector<host_op> fully_connected_per_channel() {
    std::vector<int8_t> values(64);
    for (size_t i = 0; i < values.size(); ++i) {
        values[i] = static_cast<int8_t>(static_cast<int>(i % 5) - 2);
    }
    host_tensor weight(2, "fc_weight", kInt8, {4, 16});
    weight.constant(values).per_channel(0, scales({0.01f, 0.02f, 0.03f, 0.04f}, 8));
    host_tensor bias(3, "fc_bias", kInt32, {4});
    bias.constant(std::vector<int32_t>{1, 2, 3, 4}).per_channel(0, scales({0.0005f, 0.001f, 0.0015f, 0.002f}, 32));
    host_op fc(BREM_ADAPTOR_OP_FULLY_CONNECTED, "fc_1");
    fc.input(activation(1, "input", {1, 16})).input(weight).input(bias).output(activation(4, "fc_out", {1, 4}));
    fc.property(int_property(0, {0}));
    return {graph_input(activation(1, "input", {1, 16})), fc, graph_output(activation(4, "fc_out", {1, 4}))};
}

// A float GELU alone: no layer of the model format takes it.
std::vector<host_op> float_gelu() {
    const dims_t d{1, 4, 4, 8};
    return {graph_input(activation(1, "input", d, kFloat)),
            unary(BREM_ADAPTOR_OP_GELU, "gelu_1", activation(1, "input", d, kFloat), activation(2, "gelu_out", d, kFloat)),
            graph_output(activation(2, "gelu_out", d, kFloat))};
}

// A weight whose per-channel encoding lists one channel.
std::vector<host_op> one_channel_encoding() {
    host_op conv(BREM_ADAPTOR_OP_CONV2D, "conv_1");
    host_tensor weight = conv_weight(2, "weight", 8, 1, true);
    conv.input(activation(1, "input", {1, 8, 8, 8}))
        .input(weight)
        .input(conv_bias(3, "bias", 1, false))
        .output(activation(4, "conv_out", {1, 8, 8, 1}, kInt8, 0.1f));
    same_conv(conv);
    return {graph_input(activation(1, "input", {1, 8, 8, 8})), conv,
            graph_output(activation(4, "conv_out", {1, 8, 8, 1}, kInt8, 0.1f))};
}

class BremAdaptorRefusal : public refusal_test, public ::testing::WithParamInterface<refused_case> {};

TEST_P(BremAdaptorRefusal, KeepsItsStatusAndNamesTheNode) {
    const refused_case& c = GetParam();
    const int32_t status = compile(c.network(), c.config);
    const std::string& log = mLog;
    EXPECT_EQ(status, c.status) << log;
    const std::string head = std::string("node ") + c.node + " (" + c.op + ") refused: ";
    const std::vector<std::string> lines = naming(log, c.node);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        const size_t at = line.find(head);
        return at != std::string::npos && line.find(c.rule, at) != std::string::npos;
    })) << log;
    if (c.quoted != nullptr) {
        EXPECT_NE(log.find(c.quoted), std::string::npos) << log;
    }
}

const std::vector<BremAdaptor_Config_t> kVersion4 = {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}};

INSTANTIATE_TEST_SUITE_P(
    Networks, BremAdaptorRefusal,
    ::testing::Values(
        refused_case{"depthwise_multiplier", depthwise_multiplier_2, kVersion4, BREM_ADAPTOR_ERROR_COMPILE,
                     "dw_1", "DEPTHWISE_CONV2D", "channel multiplier 1",
                     "group conv is not supported"},
        refused_case{"fully_connected_per_channel", fully_connected_per_channel, kVersion4,
                     BREM_ADAPTOR_ERROR_COMPILE, "fc_1", "FULLY_CONNECTED", "per-channel weights",
                     "Failed to set default quantization on node fc_1"},
        refused_case{"float_gelu", float_gelu, {}, BREM_ADAPTOR_ERROR_COMPILE, "gelu_1", "GELU",
                     "the model format has no layer for this op", "Could not process target: gelu_1"},
        refused_case{"one_channel_encoding", one_channel_encoding, kVersion4, BREM_ADAPTOR_ERROR_NODE, "conv_1",
                     "CONV2D", "fewer than two channels", "Invalid quantization per channel number"}),
    [](const ::testing::TestParamInfo<refused_case>& info) { return std::string(info.param.name); });

}  // namespace
