// The graph a host hands over and the graph after the last graph-transform
// stage compute the same outputs (the numeric oracle over the whole chain of
// graph rewrites), for networks built through the C API.

#include <gtest/gtest.h>

#include <string>

#include "brem_engine/brem_adaptor/src/brem_adaptor_to_zun.h"
#include "brem_engine/brem_adaptor/src/brem_zun_to_ixo.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_host.h"
#include "tests/common/zun_test_host_networks.h"
#include "tests/common/zun_test_numeric_oracle.h"

namespace {

constexpr uint32_t kSeed = 20261214;

// Runs the oracle on a built and configured host graph.
std::string oracle(BremAdaptor_GraphHandle_t handle) {
    zun_nn_graph* graph = brem_adaptor_to_zun::find_graph(handle);
    const zun_nn_compiler_ixo* compiler = graph != nullptr ? brem_zun_to_ixo::get_compiler(graph) : nullptr;
    if (compiler == nullptr) {
        return "no graph or no compiler behind the handle";
    }
    return zun_test_numeric_oracle::check(*graph, *compiler, kSeed);
}

struct conv_row {
    const char* name;
    zun_test_conv_net desc;
};

class NumericOracleConvNetTest : public brem_test::sandbox_test, public ::testing::WithParamInterface<conv_row> {};

TEST_P(NumericOracleConvNetTest, GraphStagesKeepTheOutputs) {
    zun_test_host_graph host(GetParam().desc, "oracle");
    ASSERT_EQ(host.status(), BREM_ADAPTOR_SUCCESS);
    ASSERT_EQ(host.configure({}), BREM_ADAPTOR_SUCCESS);
    EXPECT_EQ(oracle(host.handle()), "");
}

zun_test_conv_net net(int32_t type, uint32_t convs, bool relu) {
    zun_test_conv_net desc;
    desc.data_type = type;
    desc.convs = convs;
    desc.relu = relu;
    return desc;
}

INSTANTIATE_TEST_SUITE_P(
    HostNetworks, NumericOracleConvNetTest,
    // The first row is the demonstration network (examples/brem_demo.c).
    ::testing::Values(conv_row{"DemoNetwork", net(BREM_ADAPTOR_DATATYPE_INT_8, 1, true)},
                      conv_row{"Int8TwoConvs", net(BREM_ADAPTOR_DATATYPE_INT_8, 2, false)},
                      conv_row{"Float32ConvRelu", net(BREM_ADAPTOR_DATATYPE_FLOAT_32, 1, true)},
                      conv_row{"Float32TwoConvs", net(BREM_ADAPTOR_DATATYPE_FLOAT_32, 2, false)}),
    [](const ::testing::TestParamInfo<conv_row>& info) { return std::string(info.param.name); });

// ---- Networks of several operator kinds, INT8 (per-tensor or per-channel
// weights) or FLOAT32.

enum class numbers { int8_per_tensor, int8_per_channel, float32 };

using brem_test::host_op;
using brem_test::host_tensor;

// Builds host tensors and operations of one number kind; the operations are
// added to the graph in order.
class net_builder {
public:
    explicit net_builder(numbers kind) : mKind(kind) {}

    bool fixed() const { return mKind != numbers::float32; }

    host_tensor activation(const std::string& name, brem_test::dims_t dims, float scale) {
        host_tensor t(++mId, name, fixed() ? BREM_ADAPTOR_DATATYPE_INT_8 : BREM_ADAPTOR_DATATYPE_FLOAT_32,
                      std::move(dims));
        if (fixed()) t.per_tensor(scale, 0, 8);
        return t;
    }
    // Weight of `count` values over `channels` output channels (last
    // dimension); per-channel scales 0.01 * (1 + c % 3).
    host_tensor weight(const std::string& name, brem_test::dims_t dims) {
        const uint32_t channels = dims.back();
        size_t count = 1;
        for (uint32_t d : dims) count *= d;
        host_tensor t(++mId, name, fixed() ? BREM_ADAPTOR_DATATYPE_INT_8 : BREM_ADAPTOR_DATATYPE_FLOAT_32, dims);
        std::vector<int8_t> q(count);
        std::vector<float> f(count);
        for (size_t i = 0; i < count; ++i) {
            q[i] = static_cast<int8_t>(static_cast<int>((i * 37) % 15) - 7);
            f[i] = 0.02f * static_cast<float>(q[i]);
        }
        if (mKind == numbers::int8_per_channel) {
            std::vector<BremAdaptor_ScaleOffset_t> entries;
            for (uint32_t c = 0; c < channels; ++c) entries.push_back({channel_scale(c), 0, 8});
            t.per_channel(static_cast<int32_t>(dims.size()) - 1, entries);
        } else if (fixed()) {
            t.per_tensor(0.01f, 0, 8);
        }
        return fixed() ? std::move(t.constant(q)) : std::move(t.constant(f));
    }
    // Bias for an input of scale `input_scale`: INT32 on the product scale.
    host_tensor bias(const std::string& name, uint32_t channels, float input_scale) {
        host_tensor t(++mId, name, fixed() ? BREM_ADAPTOR_DATATYPE_INT_32 : BREM_ADAPTOR_DATATYPE_FLOAT_32,
                      {channels});
        std::vector<int32_t> q(channels);
        std::vector<float> f(channels);
        for (uint32_t c = 0; c < channels; ++c) {
            q[c] = static_cast<int32_t>((c * 13) % 21) * 10 - 100;
            f[c] = 0.001f * static_cast<float>(q[c]);
        }
        if (mKind == numbers::int8_per_channel) {
            std::vector<BremAdaptor_ScaleOffset_t> entries;
            for (uint32_t c = 0; c < channels; ++c) entries.push_back({input_scale * channel_scale(c), 0, 32});
            t.per_channel(0, entries);
        } else if (fixed()) {
            t.per_tensor(input_scale * 0.01f, 0, 32);
        }
        return fixed() ? std::move(t.constant(q)) : std::move(t.constant(f));
    }

    static host_op conv(BremAdaptor_OpType_t code, const std::string& name, host_tensor in, host_tensor w,
                        host_tensor b, host_tensor out, int32_t pad) {
        host_op op(code, name);
        op.input(std::move(in)).input(std::move(w)).input(std::move(b)).output(std::move(out));
        op.property(brem_test::int_property(0, {1, 1}))
            .property(brem_test::int_property(1, {pad, pad, pad, pad}))
            .property(brem_test::int_property(3, {1, 1}));
        return op;
    }

private:
    static float channel_scale(uint32_t c) { return 0.01f * static_cast<float>(1 + c % 3); }

    numbers mKind;
    uint32_t mId = 0;
};

// input [1, 4, 4, 4] -> 1x1 expansion to 8 channels -> ReLU -> 3x3
// depthwise -> ReLU -> 1x1 projection to 4 channels -> add the input ->
// output.
std::vector<host_op> mobilenet_block(numbers kind) {
    net_builder b(kind);
    const host_tensor input = b.activation("input", {1, 4, 4, 4}, 0.05f);
    const host_tensor expanded = b.activation("expand_out", {1, 4, 4, 8}, 0.1f);
    const host_tensor expanded_relu = b.activation("expand_relu_out", {1, 4, 4, 8}, 0.1f);
    const host_tensor depthwise = b.activation("dw_out", {1, 4, 4, 8}, 0.1f);
    const host_tensor depthwise_relu = b.activation("dw_relu_out", {1, 4, 4, 8}, 0.1f);
    const host_tensor projected = b.activation("project_out", {1, 4, 4, 4}, 0.1f);
    const host_tensor sum = b.activation("add_out", {1, 4, 4, 4}, 0.1f);
    std::vector<host_op> ops;
    ops.push_back(brem_test::graph_input(input));
    ops.push_back(net_builder::conv(BREM_ADAPTOR_OP_CONV2D, "expand", input, b.weight("expand_weight", {1, 1, 4, 8}),
                                    b.bias("expand_bias", 8, 0.05f), expanded, 0));
    ops.push_back(brem_test::unary(BREM_ADAPTOR_OP_RELU, "expand_relu", expanded, expanded_relu));
    ops.push_back(net_builder::conv(BREM_ADAPTOR_OP_DEPTHWISE_CONV2D, "dw", expanded_relu,
                                    b.weight("dw_weight", {3, 3, 1, 8}), b.bias("dw_bias", 8, 0.1f), depthwise, 1));
    ops.push_back(brem_test::unary(BREM_ADAPTOR_OP_RELU, "dw_relu", depthwise, depthwise_relu));
    ops.push_back(net_builder::conv(BREM_ADAPTOR_OP_CONV2D, "project", depthwise_relu,
                                    b.weight("project_weight", {1, 1, 8, 4}), b.bias("project_bias", 4, 0.1f),
                                    projected, 0));
    ops.push_back(host_op(BREM_ADAPTOR_OP_ADD, "add").input(input).input(projected).output(sum));
    ops.push_back(brem_test::graph_output(sum));
    return ops;
}

// input [1, 4, 4, in_channels] -> one 3x3 convolution of the kind `code`
// (padding 1) to 4 channels -> output.
std::vector<host_op> one_window(numbers kind, BremAdaptor_OpType_t code, const std::string& name,
                                uint32_t in_channels, brem_test::dims_t weight_dims) {
    net_builder b(kind);
    const host_tensor input = b.activation("input", {1, 4, 4, in_channels}, 0.05f);
    const host_tensor out = b.activation(name + "_out", {1, 4, 4, 4}, 0.1f);
    std::vector<host_op> ops;
    ops.push_back(brem_test::graph_input(input));
    ops.push_back(net_builder::conv(code, name, input, b.weight(name + "_weight", std::move(weight_dims)),
                                    b.bias(name + "_bias", 4, 0.05f), out, 1));
    ops.push_back(brem_test::graph_output(out));
    return ops;
}

std::vector<host_op> single_conv(numbers kind) {
    return one_window(kind, BREM_ADAPTOR_OP_CONV2D, "conv", 3, {3, 3, 3, 4});
}

std::vector<host_op> single_depthwise(numbers kind) {
    return one_window(kind, BREM_ADAPTOR_OP_DEPTHWISE_CONV2D, "dw", 4, {3, 3, 1, 4});
}

// Two inputs added, then ReLU.
std::vector<host_op> add_relu(numbers kind) {
    net_builder b(kind);
    const host_tensor x = b.activation("x", {1, 4, 4, 2}, 0.05f);
    const host_tensor y = b.activation("y", {1, 4, 4, 2}, 0.05f);
    const host_tensor sum = b.activation("sum", {1, 4, 4, 2}, 0.1f);
    const host_tensor out = b.activation("relu_out", {1, 4, 4, 2}, 0.1f);
    std::vector<host_op> ops;
    ops.push_back(host_op(BREM_ADAPTOR_OP_INPUT, "x_in").output(x));
    ops.push_back(host_op(BREM_ADAPTOR_OP_INPUT, "y_in").output(y));
    ops.push_back(host_op(BREM_ADAPTOR_OP_ADD, "add").input(x).input(y).output(sum));
    ops.push_back(brem_test::unary(BREM_ADAPTOR_OP_RELU, "relu", sum, out));
    ops.push_back(brem_test::graph_output(out));
    return ops;
}

struct network_row {
    const char* name;
    std::vector<host_op> (*build)(numbers);
    numbers kind;
};

class NumericOracleNetworkTest : public brem_test::graph_test, public ::testing::WithParamInterface<network_row> {};

TEST_P(NumericOracleNetworkTest, GraphStagesKeepTheOutputs) {
    std::vector<host_op> ops = GetParam().build(GetParam().kind);
    for (host_op& op : ops) {
        ASSERT_EQ(add(op), BREM_ADAPTOR_SUCCESS);
    }
    ASSERT_EQ(BremAdaptor_graph_generate(mGraph), BREM_ADAPTOR_SUCCESS);
    BremAdaptor_Config_t none{0, 0};
    ASSERT_EQ(BremAdaptor_set_config(mGraph, 0, &none), BREM_ADAPTOR_SUCCESS);
    EXPECT_EQ(oracle(mGraph), "");
}

INSTANTIATE_TEST_SUITE_P(
    HostNetworks, NumericOracleNetworkTest,
    ::testing::Values(network_row{"ConvInt8PerTensor", single_conv, numbers::int8_per_tensor},
                      network_row{"ConvInt8PerChannel", single_conv, numbers::int8_per_channel},
                      network_row{"ConvFloat32", single_conv, numbers::float32},
                      network_row{"DepthwiseInt8PerTensor", single_depthwise, numbers::int8_per_tensor},
                      network_row{"DepthwiseInt8PerChannel", single_depthwise, numbers::int8_per_channel},
                      network_row{"DepthwiseFloat32", single_depthwise, numbers::float32},
                      network_row{"AddReluInt8", add_relu, numbers::int8_per_tensor},
                      network_row{"AddReluFloat32", add_relu, numbers::float32},
                      network_row{"MobileNetBlockInt8PerTensor", mobilenet_block, numbers::int8_per_tensor},
                      network_row{"MobileNetBlockInt8PerChannel", mobilenet_block, numbers::int8_per_channel},
                      network_row{"MobileNetBlockFloat32", mobilenet_block, numbers::float32}),
    [](const ::testing::TestParamInfo<network_row>& info) { return std::string(info.param.name); });

// ---- The evaluator against hand-computed values, on graphs as generated.

class NumericEvaluatorTest : public brem_test::graph_test {
protected:
    // Generates the network and evaluates it with `inputs`; the values of
    // its one output.
    std::vector<double> run(std::vector<host_op> ops, const zun_test_graph_evaluator::tensor_values& inputs) {
        for (host_op& op : ops) {
            EXPECT_EQ(add(op), BREM_ADAPTOR_SUCCESS);
        }
        EXPECT_EQ(BremAdaptor_graph_generate(mGraph), BREM_ADAPTOR_SUCCESS);
        zun_test_graph_evaluator::result result;
        EXPECT_EQ(zun_test_graph_evaluator::evaluate(*brem_adaptor_to_zun::find_graph(mGraph), inputs, result), "");
        EXPECT_EQ(result.outputs.size(), 1u);
        return result.outputs.empty() ? std::vector<double>() : result.outputs.begin()->second;
    }
};

// All-zero input: every output pixel is the bias, -0.1, 0.03, -0.05, 0.08
// ((13 c mod 21) x 10 - 100 thousandths), channels last.
TEST_F(NumericEvaluatorTest, FloatConvolutionOfZerosIsTheBias) {
    const std::vector<double> out = run(single_conv(numbers::float32), {{"input", std::vector<double>(48, 0.0)}});
    ASSERT_EQ(out.size(), 64u);
    const double bias[4] = {-0.1, 0.03, -0.05, 0.08};
    for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_NEAR(out[i], bias[i % 4], 1e-6) << i;
    }
}

// x = y = -0.1, -0.05, 0, 0.05, 0.1, ... (INT8, step 0.05): the sum lands
// on the 0.1 grid of the sum tensor and ReLU keeps 0, 0, 0, 0.1, 0.2.
TEST_F(NumericEvaluatorTest, Int8AdditionAndReluOnTheOutputGrid) {
    std::vector<double> x(32);
    for (size_t i = 0; i < x.size(); ++i) {
        x[i] = 0.05 * (static_cast<double>(i % 5) - 2.0);
    }
    const std::vector<double> out = run(add_relu(numbers::int8_per_tensor), {{"x", x}, {"y", x}});
    ASSERT_EQ(out.size(), 32u);
    const double expected[5] = {0.0, 0.0, 0.0, 0.1, 0.2};
    for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_NEAR(out[i], expected[i % 5], 1e-6) << i;
    }
}

// ---- The comparison: tolerances and the tensor it names.

zun_test_graph_evaluator::result evaluation(std::vector<double> out, double step, std::vector<double> b) {
    zun_test_graph_evaluator::result r;
    r.outputs["out"] = std::move(out);
    r.output_step["out"] = step;
    r.order = {"a", "b"};
    r.tensors["a"] = {1.0, 1.0};
    r.tensors["b"] = std::move(b);
    r.step["a"] = step;
    r.step["b"] = step;
    r.producer["a"] = "node_a";
    r.producer["b"] = "node_b";
    return r;
}

TEST(NumericOracleCompareTest, FixedPointOutputsAgreeWithinTwoSteps) {
    EXPECT_EQ(zun_test_numeric_oracle::compare(evaluation({1.0, 2.0}, 0.1, {3.0, 3.0}),
                                               evaluation({1.0, 2.2}, 0.1, {3.0, 3.0})),
              "");
}

TEST(NumericOracleCompareTest, FloatOutputsAgreeWithinARelativeTenThousandth) {
    EXPECT_EQ(zun_test_numeric_oracle::compare(evaluation({100.0}, 0.0, {3.0, 3.0}),
                                               evaluation({100.005}, 0.0, {3.0, 3.0})),
              "");
    EXPECT_NE(zun_test_numeric_oracle::compare(evaluation({100.0}, 0.0, {3.0, 3.0}),
                                               evaluation({100.02}, 0.0, {3.0, 3.0})),
              "");
}

TEST(NumericOracleCompareTest, AMismatchNamesTheFirstSharedTensorThatDiffers) {
    const std::string report = zun_test_numeric_oracle::compare(evaluation({1.0, 2.0}, 0.1, {3.0, 3.0}),
                                                                 evaluation({1.0, 2.5}, 0.1, {3.0, 3.5}));
    EXPECT_NE(report.find("output out differs at element 1"), std::string::npos) << report;
    EXPECT_NE(report.find("\"b\" (made by node_b)"), std::string::npos) << report;
}

} // namespace
