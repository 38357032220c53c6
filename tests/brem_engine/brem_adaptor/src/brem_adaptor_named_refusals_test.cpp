// Host mistakes the library once took in silence or answered late, without
// naming what is wrong: a convolution without its dilation or stride list, a
// tensor held by a memory handle, a tensor read but never produced, a graph
// holding a refused operation, finalize after a failed generate, a compiler
// set-up refused and then corrected, and messages that named the wrong thing.
// Each network is built as examples/brem_demo.c builds one:
// input -> convolution -> ReLU -> output.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "include/BremAdaptor.h"
#include "ir/zun_nn_logging.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"
#include "tests/common/zun_test_host_networks.h"

namespace {

using namespace brem_test;
using namespace brem_test::corrections;
using namespace brem_test::networks;

constexpr int32_t kNode = BREM_ADAPTOR_ERROR_NODE;
constexpr int32_t kEdge = BREM_ADAPTOR_ERROR_EDGE;
constexpr int32_t kNotGenerated = BREM_ADAPTOR_ERROR_NOT_GENERATED;
constexpr int32_t kUnsupported = BREM_ADAPTOR_ERROR_UNSUPPORTED;
constexpr uint32_t kUnknownKey = 7;

const dims_t kData{1, 8, 8, 8};

// The demonstration's convolution: [1, 8, 8, 8] -> 3 x 3, 8 filters, padding
// 1 -> [1, 8, 8, 8]; the depthwise form takes a [3, 3, 1, 8] weight.
host_op demo_conv(BremAdaptor_OpType_t code) {
    host_op conv(code, "conv");
    host_tensor weight = code == BREM_ADAPTOR_OP_DEPTHWISE_CONV2D ? conv_weight(2, "weight", 1, 8, false)
                                                                   : conv_weight(2, "weight", 8, 8, false);
    conv.input(activation(1, "input", kData))
        .input(weight)
        .input(conv_bias(3, "bias", 8, false))
        .output(activation(4, "conv_out", kData, kInt8, 0.1f));
    return conv;
}

// input -> conv -> ReLU -> output.
std::vector<host_op> demo_network(host_op conv) {
    return {graph_input(activation(1, "input", kData)), std::move(conv),
            unary(BREM_ADAPTOR_OP_RELU, "relu", activation(4, "conv_out", kData, kInt8, 0.1f),
                  activation(5, "relu_out", kData, kInt8, 0.1f)),
            graph_output(activation(5, "relu_out", kData, kInt8, 0.1f))};
}

bool has(const std::string& log, const std::string& text) { return log.find(text) != std::string::npos; }

// ---- A convolution without its dilation or its stride list ----

struct window_case {
    const char* name;
    BremAdaptor_OpType_t code;
};

void PrintTo(const window_case& c, std::ostream* os) { *os << c.name; }

class BremAdaptorConvWindow : public refusal_test, public ::testing::WithParamInterface<window_case> {};

// Without key 3 the dilation is one along every strided axis, as a host
// framework reads a missing dilation: the same model as dilation (1, 1).
TEST_P(BremAdaptorConvWindow, MissingDilationCompilesAsOnes) {
    host_op conv = demo_conv(GetParam().code);
    conv.property(int_property(kStrideKey, {1, 1})).property(int_property(kPaddingKey, {1, 1, 1, 1}));
    expect_compiles(demo_network(conv));
    const std::vector<uint8_t> without = serialized();

    release(mGraph);
    ASSERT_EQ(BremAdaptor_init("g", &mGraph), kOk);
    host_op dilated = demo_conv(GetParam().code);
    same_conv(dilated);
    expect_compiles(demo_network(dilated));
    EXPECT_EQ(serialized(), without);
}

// A stride under a key the operator does not know would leave the
// convolution without stride: add_node refuses the unknown key, naming the
// node and key 7, before anything is built.
TEST_P(BremAdaptorConvWindow, MissingStrideIsRefusedByAddNode) {
    host_op conv = demo_conv(GetParam().code);
    conv.property(int_property(kUnknownKey, {1, 1}))
        .property(int_property(kPaddingKey, {1, 1, 1, 1}))
        .property(int_property(kDilationKey, {1, 1}));
    mOps = demo_network(conv);
    zun_test_log_capture capture(zun_nn_logging::LEVEL_ERROR);
    ASSERT_EQ(add(mOps[0]), kOk);
    EXPECT_EQ(add(mOps[1]), kNode);
    const std::string log = capture.take();
    const std::vector<std::string> lines = naming(log, "conv");
    ASSERT_EQ(lines.size(), 1u) << log;
    EXPECT_TRUE(has(lines[0], "property key 7 (value [1, 1]) is not a key this operation reads")) << log;
}

INSTANTIATE_TEST_SUITE_P(Convolutions, BremAdaptorConvWindow,
                         ::testing::Values(window_case{"conv", BREM_ADAPTOR_OP_CONV2D},
                                           window_case{"depthwise", BREM_ADAPTOR_OP_DEPTHWISE_CONV2D}),
                         [](const ::testing::TestParamInfo<window_case>& info) {
                             return std::string(info.param.name);
                         });

// ---- Tensors held by a memory handle ----

struct memhandle_case {
    const char* name;
    size_t op;      // which operation of the demo network
    bool input;     // an input tensor of it, else an output
    size_t tensor;  // which one
    const char* tensor_name;
};

void PrintTo(const memhandle_case& c, std::ostream* os) { *os << c.name; }

class BremAdaptorMemHandle : public refusal_test, public ::testing::WithParamInterface<memhandle_case> {};

TEST_P(BremAdaptorMemHandle, IsRefusedByAddNodeNamingTheTensor) {
    const memhandle_case& c = GetParam();
    host_op conv = demo_conv(BREM_ADAPTOR_OP_CONV2D);
    same_conv(conv);
    mOps = demo_network(conv);
    host_tensor& t = c.input ? mOps[c.op].inputs[c.tensor] : mOps[c.op].outputs[c.tensor];
    t.storage = BREM_ADAPTOR_STORAGE_TYPE_MEMHANDLE;

    zun_test_log_capture capture(zun_nn_logging::LEVEL_ERROR);
    for (size_t i = 0; i < c.op; ++i) {
        ASSERT_EQ(add(mOps[i]), kOk);
    }
    EXPECT_EQ(add(mOps[c.op]), kNode);
    const std::string log = capture.take();
    EXPECT_TRUE(has(log, "ERROR: Storage type is BREM_ADAPTOR_STORAGE_TYPE_MEMHANDLE, not support now\n")) << log;
    EXPECT_EQ(zun_test_lines_with(log, "tensor " + std::string(c.tensor_name) + " ").size(), 1u) << log;
}

INSTANTIATE_TEST_SUITE_P(Tensors, BremAdaptorMemHandle,
                         ::testing::Values(memhandle_case{"graph_input", 0, false, 0, "input"},
                                           memhandle_case{"weight", 1, true, 1, "weight"},
                                           memhandle_case{"activation_read", 1, true, 0, "input"},
                                           memhandle_case{"op_output", 2, false, 0, "relu_out"}),
                         [](const ::testing::TestParamInfo<memhandle_case>& info) {
                             return std::string(info.param.name);
                         });

// ---- Generate and finalize of a graph that cannot be connected ----

class BremAdaptorGenerate : public refusal_test {
protected:
    std::vector<host_op> demo() {
        host_op conv = demo_conv(BREM_ADAPTOR_OP_CONV2D);
        same_conv(conv);
        return demo_network(conv);
    }
    // Adds every operation (statuses as listed), generates and returns
    // generate's status; mLog holds the error lines.
    int32_t add_and_generate(std::vector<int32_t> statuses) {
        zun_test_log_capture capture(zun_nn_logging::LEVEL_ERROR);
        for (size_t i = 0; i < mOps.size(); ++i) {
            EXPECT_EQ(add(mOps[i]), statuses[i]) << mOps[i].config()->name;
        }
        const int32_t status = BremAdaptor_graph_generate(mGraph);
        mLog = capture.take();
        return status;
    }
    // After a refused generate: finalize refuses too and compiles nothing,
    // while the graph file generate wrote stays.
    void expect_not_compiled() {
        const BremAdaptor_Config_t version{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4};
        ASSERT_EQ(BremAdaptor_set_config(mGraph, 1, &version), kOk);
        zun_test_log_capture capture(zun_nn_logging::LEVEL_ERROR);
        EXPECT_EQ(BremAdaptor_finalize(mGraph), kNotGenerated);
        const std::string log = capture.take();
        EXPECT_TRUE(has(log, "ERROR: Need to generate zun graph before generate ixo graph\n")) << log;
        EXPECT_FALSE(has(log, "Running compiler stage")) << log;
        EXPECT_FALSE(std::filesystem::exists("g.ixo"));
        EXPECT_TRUE(std::filesystem::exists("g_parsed.zun"));
        uint32_t size = 7;
        EXPECT_EQ(BremAdaptor_serialize_size(mGraph, &size), BREM_ADAPTOR_ERROR_BINARY_SIZE);
    }
};

// A tensor id with a reader but no producer, or a producer but no reader:
// the line after the quoted one names the id and the operation on its end.
struct unconnected_case {
    const char* name;
    size_t op;         // the operation of the demo network whose input is redirected
    uint32_t read_id;  // the id it reads instead
    const char* id;    // the id generate names
    const char* what;
    const char* refusal;  // the named line on the operation at the tensor's other end
};

void PrintTo(const unconnected_case& c, std::ostream* os) { *os << c.name; }

class BremAdaptorUnconnected : public BremAdaptorGenerate, public ::testing::WithParamInterface<unconnected_case> {};

TEST_P(BremAdaptorUnconnected, GenerateNamesTheIdAndItsOperation) {
    const unconnected_case& c = GetParam();
    mOps = demo();
    mOps[c.op].inputs[0].id = c.read_id;
    ASSERT_EQ(add_and_generate({kOk, kOk, kOk, kOk}), kEdge);
    EXPECT_TRUE(has(mLog, "ERROR: the edge from port is empty or to port is empty\n")) << mLog;
    const std::vector<std::string> lines = zun_test_lines_with(mLog, std::string("tensor id ") + c.id + " ");
    ASSERT_EQ(lines.size(), 1u) << mLog;
    EXPECT_TRUE(has(lines[0], "relu")) << mLog;
    EXPECT_TRUE(has(lines[0], c.what)) << mLog;
    const std::vector<std::string> refused = zun_test_lines_with(mLog, ") refused: ");
    ASSERT_EQ(refused.size(), 1u) << mLog;
    EXPECT_TRUE(has(refused[0], c.refusal)) << mLog;
    expect_not_compiled();
}

INSTANTIATE_TEST_SUITE_P(
    Ids, BremAdaptorUnconnected,
    // The ReLU reads id 0, which nobody produces (the first id generate
    // connects); the output reads the convolution, so nobody reads the ReLU's.
    ::testing::Values(unconnected_case{"read_never_produced", 2, 0, "0", "no operation produces it",
                                       "node relu (RELU) refused: its input (tensor id 0) is produced by no "
                                       "operation"},
                      unconnected_case{"produced_never_read", 3, 4, "5", "no operation reads it",
                                       "node relu (RELU) refused: its output (tensor id 5) is read by no "
                                       "operation; give it to an output operation"}),
    [](const ::testing::TestParamInfo<unconnected_case>& info) { return std::string(info.param.name); });

// A second producer of the convolution's output (id 4) is refused by
// add_node and stays in the graph; generate then refuses the graph naming it.
TEST_F(BremAdaptorGenerate, GraphHoldingARefusedOperationIsRefused) {
    mOps = demo();
    host_op second = unary(BREM_ADAPTOR_OP_TANH, "tanh", activation(1, "input", kData),
                           activation(4, "conv_out", kData, kInt8, 0.1f));
    mOps.insert(mOps.begin() + 2, second);
    ASSERT_EQ(add_and_generate({kOk, kOk, kNode, kOk, kOk}), kEdge);
    EXPECT_TRUE(has(mLog, "ERROR: set output tensor failed, adaptor node name: tanh!\n")) << mLog;
    const std::vector<std::string> lines = zun_test_lines_with(mLog, "add_node refused");
    ASSERT_EQ(lines.size(), 1u) << mLog;
    EXPECT_TRUE(has(lines[0], "tanh")) << mLog;
    expect_not_compiled();
}

// A refusal that leaves nothing in the graph does not spoil it.
TEST_F(BremAdaptorGenerate, RefusalThatAddedNothingLeavesTheGraphWhole) {
    mOps = demo();
    host_op unknown(1, "unknown");
    mOps.insert(mOps.begin() + 2, unknown);
    ASSERT_EQ(add_and_generate({kOk, kOk, kNode, kOk, kOk}), kOk) << mLog;
    const BremAdaptor_Config_t version{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4};
    ASSERT_EQ(BremAdaptor_set_config(mGraph, 1, &version), kOk);
    EXPECT_EQ(BremAdaptor_finalize(mGraph), kOk);
}

// ---- A refused compiler set-up, then a usable one ----

struct setup_case {
    const char* name;
    BremAdaptor_Config_t refused;  // refused when finalize sets up the compiler
    BremAdaptor_Config_t usable;   // the same key with a value that compiles
    std::vector<const char*> named;  // what the added line names
};

void PrintTo(const setup_case& c, std::ostream* os) { *os << c.name; }

class BremAdaptorCompilerSetup : public sandbox_test, public ::testing::WithParamInterface<setup_case> {
protected:
    // The demo-sized conv net compiled at version 4 on a fresh graph.
    static std::vector<uint8_t> fresh_model() {
        zun_test_host_graph fresh(zun_test_conv_net{}, "g");
        EXPECT_EQ(fresh.status(), kOk);
        EXPECT_EQ(fresh.configure({{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}}), kOk);
        EXPECT_EQ(BremAdaptor_finalize(fresh.handle()), kOk);
        return serialized(fresh.handle());
    }
    static std::vector<uint8_t> serialized(BremAdaptor_GraphHandle_t graph) {
        uint32_t size = 0;
        EXPECT_EQ(BremAdaptor_serialize_size(graph, &size), kOk);
        std::vector<uint8_t> bytes(size);
        EXPECT_EQ(BremAdaptor_serialize(graph, bytes.data(), size), kOk);
        return bytes;
    }
};

TEST_P(BremAdaptorCompilerSetup, LeavesNothingBehindAndNamesTheOption) {
    const setup_case& c = GetParam();
    const std::vector<uint8_t> expected = fresh_model();
    ASSERT_FALSE(expected.empty());

    zun_test_host_graph graph(zun_test_conv_net{}, "g");
    ASSERT_EQ(graph.status(), kOk);
    ASSERT_EQ(graph.configure({{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}, c.refused}), kOk);
    zun_test_log_capture capture(zun_nn_logging::LEVEL_ERROR);
    EXPECT_EQ(BremAdaptor_finalize(graph.handle()), kUnsupported);
    const std::string log = capture.take();
    EXPECT_TRUE(has(log, "ERROR: the compiler init is error\n")) << log;
    for (const char* text : c.named) {
        EXPECT_TRUE(has(log, text)) << text << "\n" << log;
    }

    ASSERT_EQ(graph.configure({c.usable}), kOk);
    ASSERT_EQ(BremAdaptor_finalize(graph.handle()), kOk);
    EXPECT_EQ(serialized(graph.handle()), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Options, BremAdaptorCompilerSetup,
    ::testing::Values(setup_case{"version_1",
                                 {BREM_ADAPTOR_CONFIG_VORN_VERSION, 1},
                                 {BREM_ADAPTOR_CONFIG_VORN_VERSION, 4},
                                 {"ERROR: Failed to initialize data_format\n",
                                  "ERROR: configuration BREM_ADAPTOR_CONFIG_VORN_VERSION = 1 refused: "}},
                      setup_case{"version_6",
                                 {BREM_ADAPTOR_CONFIG_VORN_VERSION, 6},
                                 {BREM_ADAPTOR_CONFIG_VORN_VERSION, 4},
                                 {"ERROR: configuration BREM_ADAPTOR_CONFIG_VORN_VERSION = 6 refused: "}},
                      setup_case{"layer_fusion_0",
                                 {BREM_ADAPTOR_CONFIG_LAYER_FUSION, 0},
                                 {BREM_ADAPTOR_CONFIG_LAYER_FUSION, 1},
                                 {"ERROR: Fixed model don't support --enable_layer_fusion 0 \n",
                                  "ERROR: configuration BREM_ADAPTOR_CONFIG_LAYER_FUSION = 0 refused: a fixed-point "
                                  "model compiles only with layer fusion on\n"}}),
    [](const ::testing::TestParamInfo<setup_case>& info) { return std::string(info.param.name); });

// ---- Compiles refused at finalize, named by the node or the configuration ----

// input [1, 8, 8, 4] -> RESIZE (key 1 transformation mode, 2 interpolation
// mode, 3 nearest mode) -> output, handed to add_node without validate_node.
std::vector<host_op> resize_network(int32_t interpolation, const dims_t& out) {
    const dims_t in{1, 8, 8, 4};
    host_op resize = unary(BREM_ADAPTOR_OP_RESIZE, "resize_1", activation(1, "input", in),
                           activation(2, "resized", out));
    resize.property(int_property(1, {1})).property(int_property(2, {interpolation})).property(int_property(3, {0}));
    return {graph_input(activation(1, "input", in)), resize, graph_output(activation(2, "resized", out))};
}

std::vector<host_op> nearest_upsampling() { return resize_network(0, {1, 16, 16, 4}); }
std::vector<host_op> bilinear_height_downscale() { return resize_network(1, {1, 1, 8, 4}); }
// The float network that compiles at version 4 (the refusals test).
std::vector<host_op> float_prelu_net() { return standalone_float_prelu({1, 8, 8, 16}); }
// The float PReLU on [1, 8, 8] with a slope for every element, [1, 8, 8]:
// the layer pairs slopes per channel (the last dimension, 8), and the float
// pipeline has no step that spreads the elements over channels.
std::vector<host_op> per_element_float_prelu() {
    const dims_t dims{1, 8, 8};
    host_op prelu = float_prelu(dims, 64);
    prelu.inputs[1].dims = dims;
    return {graph_input(activation(1, "input", dims, kFloat)), prelu,
            graph_output(activation(3, "prelu_out", dims, kFloat))};
}

struct finalize_case {
    const char* name;
    std::vector<host_op> (*network)();
    std::vector<BremAdaptor_Config_t> config;
    const char* line;  // the one refusal line of the log
};

void PrintTo(const finalize_case& c, std::ostream* os) { *os << c.name; }

class BremAdaptorFinalizeRefusal : public refusal_test, public ::testing::WithParamInterface<finalize_case> {};

TEST_P(BremAdaptorFinalizeRefusal, NamesWhatIsRefused) {
    const finalize_case& c = GetParam();
    EXPECT_EQ(compile(c.network(), c.config), BREM_ADAPTOR_ERROR_COMPILE) << mLog;
    EXPECT_EQ(zun_test_lines_with(mLog, " refused: ").size(), 1u) << mLog;
    EXPECT_TRUE(has(mLog, std::string("ERROR: ") + c.line + "\n")) << mLog;
}

INSTANTIATE_TEST_SUITE_P(
    Networks, BremAdaptorFinalizeRefusal,
    ::testing::Values(
        finalize_case{"nearest_resize",
                      nearest_upsampling,
                      {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}},
                      "node resize_1 (RESIZE) refused: only bilinear interpolation has a layer (nearest "
                      "and the other modes do not)"},
        finalize_case{"resize_downscaling_the_height",
                      bilinear_height_downscale,
                      {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}},
                      "node resize_1 (RESIZE) refused: output height 1 is not a whole multiple of 2 or "
                      "more of input height 8: a resize lowers only as an upsampling by an integer factor of at "
                      "least 2 on every spatial axis"},
        finalize_case{"float_prelu_with_a_slope_per_element",
                      per_element_float_prelu,
                      {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}},
                      "node prelu_1 (PRELU) refused: slope slope [1, 8, 8] holds 64 values that do not lie along "
                      "the channel dimension 2 of input input [1, 8, 8]: the layer takes one slope, or one per "
                      "channel along that dimension; give it 1 slope, or 8 along that dimension"},
        // Version 5 stands for 4 in the fixed-point pipelines only.
        finalize_case{"float_model_at_version_5",
                      float_prelu_net,
                      {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 5}},
                      "configuration BREM_ADAPTOR_CONFIG_VORN_VERSION = 5 refused: implementations can be chosen "
                      "only at version 0 (no accelerator) or 4, the version with an offload checker (5 stands for "
                      "4 in fixed-point models only)"}),
    [](const ::testing::TestParamInfo<finalize_case>& info) { return std::string(info.param.name); });

// ---- An unknown data type ----

TEST_F(BremAdaptorGenerate, UnknownDataTypeIsNamedAsUnknown) {
    host_op conv = demo_conv(BREM_ADAPTOR_OP_CONV2D);
    same_conv(conv);
    conv.inputs[1].data_type = 0x999;
    mOps = demo_network(conv);
    zun_test_log_capture capture(zun_nn_logging::LEVEL_ERROR);
    ASSERT_EQ(add(mOps[0]), kOk);
    EXPECT_EQ(add(mOps[1]), kNode);
    const std::string log = capture.take();
    EXPECT_TRUE(has(log, "ERROR: zun tensor data size mismatch, tensor name: weight!\n")) << log;
    const std::vector<std::string> lines = zun_test_lines_with(log, "0x999");
    ASSERT_EQ(lines.size(), 1u) << log;
    EXPECT_TRUE(has(lines[0], "unknown data type")) << log;
    EXPECT_TRUE(has(lines[0], "weight")) << log;
}

// ---- A grouped convolution of 5 input channels per group ----

// input [1, 16, 16, `channels`] UINT8 -> CONV2D of group 2, 2 x 2, 16
// filters -> [1, 15, 15, 16]. The accelerator runs no grouped convolution
// but a depthwise one. With 8 or 16 channels code generation refused it by
// name; with 10 the weight formatting before it stopped first, and the log
// named no node ("format stage error: node 1 op_type: 83").
std::vector<host_op> grouped_conv(uint32_t channels) {
    host_tensor x(1, "input", BREM_ADAPTOR_DATATYPE_UINT_8, {1, 16, 16, channels});
    x.per_tensor(0.05f, -128, 8);
    host_tensor w(2, "weight", kInt8, {2, 2, channels / 2, 16});
    w.constant(std::vector<int8_t>(4 * channels / 2 * 16, 3)).per_tensor(0.01f, 0, 8);
    host_tensor y(3, "conv_out", BREM_ADAPTOR_DATATYPE_UINT_8, {1, 15, 15, 16});
    y.per_tensor(0.05f, -128, 8);
    host_op conv(BREM_ADAPTOR_OP_CONV2D, "conv");
    conv.input(x).input(w).output(y)
        .property(int_property(0, {1, 1}))
        .property(int_property(1, {0, 0, 0, 0}))
        .property(int_property(2, {2}));
    return {graph_input(x), conv, graph_output(y)};
}

class BremAdaptorGroupedConv : public refusal_test, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(BremAdaptorGroupedConv, IsRefusedNamingTheConvolution) {
    EXPECT_EQ(compile(grouped_conv(GetParam()), {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}}), BREM_ADAPTOR_ERROR_COMPILE);
    EXPECT_EQ(zun_test_lines_with(mLog, "FUSED_CONVOLUTION) refused: a grouped convolution (group 2) runs only as "
                                        "a depthwise convolution")
                  .size(),
              1u)
        << mLog;
    EXPECT_FALSE(has(mLog, "format stage error")) << mLog;
}

INSTANTIATE_TEST_SUITE_P(InputChannels, BremAdaptorGroupedConv, ::testing::Values(8u, 10u, 16u));

// ---- A graph output named twice ----

// input x -> RELU relu -> y (id 2) and -> TANH tanh -> z (id 3), named
// `second_name`; then the OUTPUT operations `outputs` (each one's tensors).
std::vector<host_op> two_branches(const std::string& second_name, std::vector<host_op> outputs) {
    std::vector<host_op> ops{graph_input(activation(1, "x", kData)),
                             unary(BREM_ADAPTOR_OP_RELU, "relu", activation(1, "x", kData), activation(2, "y", kData)),
                             unary(BREM_ADAPTOR_OP_TANH, "tanh", activation(1, "x", kData),
                                   activation(3, second_name, kData))};
    for (host_op& op : outputs) {
        ops.push_back(std::move(op));
    }
    return ops;
}

host_op output_op(const std::string& name, std::vector<host_tensor> tensors) {
    host_op op(BREM_ADAPTOR_OP_OUTPUT, name);
    for (host_tensor& t : tensors) {
        op.input(std::move(t));
    }
    return op;
}

struct repeated_output_case {
    const char* name;
    std::function<std::vector<host_op>()> network;
    const char* line;  // after "ERROR: "
    unsigned nodes;    // the nodes of the operations added before
};

void PrintTo(const repeated_output_case& c, std::ostream* os) { *os << c.name; }

class BremAdaptorRepeatedOutput : public refusal_test, public ::testing::WithParamInterface<repeated_output_case> {};

TEST_P(BremAdaptorRepeatedOutput, IsRefusedByAddNodeBeforeItsNodeIsBuilt) {
    mOps = GetParam().network();
    std::string log;
    EXPECT_EQ(add_until_refused(log), kNode);
    const std::vector<std::string> refused = zun_test_lines_with(log, " refused: ");
    ASSERT_EQ(refused.size(), 1u) << log;
    EXPECT_EQ(refused[0], std::string("ERROR: ") + GetParam().line);
    // Nothing of the refused operation stays.
    EXPECT_EQ(graph()->get_node_count(ZUN_NN_ANY_NODE_TYPE, ZUN_NN_ANY_OP), GetParam().nodes);
}

const repeated_output_case kRepeatedOutputCases[] = {
    {"one_tensor_two_output_operations",
     [] {
         return two_branches("z", {output_op("out_a", {activation(2, "y", kData), activation(3, "z", kData)}),
                                   output_op("out_b", {activation(2, "y", kData)})});
     },
     "node out_b (OUTPUT) refused: tensor y (id 2) is already a graph output, named by OUTPUT operation out_a; a "
     "graph output is named once: give each output tensor one OUTPUT entry",
     5},  // x, relu, tanh, and out_a's y and z
    {"one_tensor_twice_in_one_output_operation",
     [] {
         return two_branches("z", {output_op("out", {activation(2, "y", kData), activation(3, "z", kData),
                                                     activation(2, "y", kData)})});
     },
     "node out (OUTPUT) refused: tensor y (id 2) is already a graph output, named by OUTPUT operation out; a graph "
     "output is named once: give each output tensor one OUTPUT entry",
     3},  // x, relu, tanh
    {"two_outputs_of_one_name",
     [] {
         return two_branches("y", {output_op("out_a", {activation(2, "y", kData)}),
                                   output_op("out_b", {activation(3, "y", kData)})});
     },
     "node out_b (OUTPUT) refused: tensor y (id 3) has the name of graph output id 2 (named by OUTPUT operation "
     "out_a); a host tells graph outputs apart by name: give each output tensor a name of its own",
     4},  // x, relu, tanh, out_a's y
};

INSTANTIATE_TEST_SUITE_P(Cases, BremAdaptorRepeatedOutput, ::testing::ValuesIn(kRepeatedOutputCases),
                         [](const ::testing::TestParamInfo<repeated_output_case>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
