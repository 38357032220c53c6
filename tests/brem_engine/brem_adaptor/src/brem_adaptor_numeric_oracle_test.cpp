// The graph a host hands over and the graph after the last graph-transform
// stage compute the same outputs (the numeric oracle over the whole chain of
// graph rewrites), for networks built through the C API.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "brem_engine/brem_adaptor/src/brem_adaptor_to_zun.h"
#include "brem_engine/brem_adaptor/src/brem_zun_to_ixo.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_softmax_properties.h"
#include "ir/zun_nn_tensor.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_correction_networks.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_host.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_oracle.h"
#include "tests/common/zun_test_graph_kit.h"
#include "tests/common/zun_test_host_networks.h"
#include "tests/common/zun_test_graph_stage_compiler.h"
#include "tests/common/zun_test_numeric_oracle.h"

namespace {

// Builds small networks, most through the C API and a few straight from graph-kit nodes, and
// checks numbers on them. One half compares a graph as the host hands it over with the graph after
// the rewrite stages; the other checks the evaluator and the comparison against values worked out
// by hand. Builder functions return operations in graph order, a parameter row pairs a builder
// with a number kind, and a fixture adds the operations, generates the graph and passes it on. A
// graph must be generated before it is evaluated, and configured as well before the oracle runs.
// This seed goes into each oracle run here, so a failure repeats with the same inputs.
constexpr uint32_t kSeed = 20261214;

// Runs the oracle on a built and configured host graph.
std::string oracle(BremAdaptor_GraphHandle_t handle) { return brem_test::oracle(handle, kSeed); }

// One parameter of the suite below. The name becomes the test's suffix, so within one
// instantiation it must be unique and made of letters and digits, as googletest requires.
struct conv_row {
    const char* name;
    // Held by value: the row is made during test registration and read much later, when the test
    // body runs.
    zun_test_conv_net desc;
};

// Takes the sandbox fixture and not the graph fixture, because the host graph object in the test
// body makes the graph and hands out its handle.
class NumericOracleConvNetTest : public brem_test::sandbox_test, public ::testing::WithParamInterface<conv_row> {};

TEST_P(NumericOracleConvNetTest, GraphStagesKeepTheOutputs) {
    // Constructing the object builds the whole network, and a constructor has no return code. The
    // outcome is therefore read from status() first, and a network that did not build stops the
    // test before it is configured.
    zun_test_host_graph host(GetParam().desc, "oracle");
    ASSERT_EQ(host.status(), BREM_ADAPTOR_SUCCESS);
    // Configuring comes between building and the oracle, which expects a built and configured
    // graph. The empty argument asks for no particular setting.
    ASSERT_EQ(host.configure({}), BREM_ADAPTOR_SUCCESS);
    // Comparing the returned text, not a flag, makes a failure print the oracle's whole report,
    // which names the output and the element that differ.
    EXPECT_EQ(oracle(host.handle()), "");
}

// Sets the three fields in which the rows differ. The remaining fields keep what the descriptor's
// own declaration gives them, so a new default there changes these networks too.
zun_test_conv_net net(int32_t type, uint32_t convs, bool relu) {
    zun_test_conv_net desc;
    desc.data_type = type;
    desc.convs = convs;
    desc.relu = relu;
    return desc;
}

// Each data type gets a one-convolution row with ReLU and a two-convolution row without it, so a
// failing pair of rows points at the chain or at the activation, and a failing single row at one
// type.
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
    // The number kind is set once for the whole network. The same builder function therefore
    // yields the INT8 and the FLOAT32 form of one topology, with the same names and shapes.
    explicit net_builder(numbers kind) : mKind(kind) {}

    // True for both INT8 kinds. Code that treats per-channel weights differently must therefore
    // test for that kind first and fall back to fixed() afterwards, as weight() and bias() do.
    bool fixed() const { return mKind != numbers::float32; }

    // Activations take one scale for the whole tensor even in the per-channel kind, which concerns
    // weights and biases alone. A step of 0.05 with offset 0 covers -6.4 to 6.35 in INT8. For
    // FLOAT32 the scale argument is ignored.
    host_tensor activation(const std::string& name, brem_test::dims_t dims, float scale) {
        // The id is taken from the builder's counter, so tensors of one builder never share one. A
        // second builder starts again at 1, which is why the functions that extend an existing
        // network set their ids by hand.
        host_tensor t(++mId, name, fixed() ? BREM_ADAPTOR_DATATYPE_INT_8 : BREM_ADAPTOR_DATATYPE_FLOAT_32,
                      std::move(dims));
        if (fixed()) t.per_tensor(scale, 0, 8);
        return t;
    }
    // Weight of `count` values over the output channels of dimension
    // `axis` (the last one when negative); per-channel scales
    // 0.01 * (1 + c % 3).
    host_tensor weight(const std::string& name, brem_test::dims_t dims, int32_t axis = -1) {
        // The last dimension holds the output channels in the convolution layouts used here, for
        // example 8 in {1, 1, 4, 8}. The fully connected weight {8, 16} has its outputs first, so
        // its caller passes axis 0 to get 8 channels and not 16.
        if (axis < 0) axis = static_cast<int32_t>(dims.size()) - 1;
        const uint32_t channels = dims[static_cast<size_t>(axis)];
        size_t count = 1;
        for (uint32_t d : dims) count *= d;
        host_tensor t(++mId, name, fixed() ? BREM_ADAPTOR_DATATYPE_INT_8 : BREM_ADAPTOR_DATATYPE_FLOAT_32, dims);
        std::vector<int8_t> q(count);
        std::vector<float> f(count);
        for (size_t i = 0; i < count; ++i) {
            // The remainder is cast to int before 7 is taken off, since in size_t a remainder
            // below 7 would wrap. The values run -7, 0, 7, -1, ... within -7 to 7. As 37 and 15
            // share no factor, any 15 neighbours hold each value once and sum to 0, which the
            // fully connected test's expected numbers make use of.
            q[i] = static_cast<int8_t>(static_cast<int>((i * 37) % 15) - 7);
            // Float weights are the stored integers times 0.02, while the per-tensor INT8 form has
            // step 0.01. The two forms of a network thus have different real weights: their
            // outputs are not meant to match each other, just each graph its own rewritten form.
            f[i] = 0.02f * static_cast<float>(q[i]);
        }
        // Asked before fixed(), which is also true for this kind. One entry is needed for each
        // channel along the axis; the steps repeat 0.01, 0.02, 0.03, so channels 0 and 3 share one
        // and neighbouring channels do not.
        if (mKind == numbers::int8_per_channel) {
            std::vector<BremAdaptor_ScaleOffset_t> entries;
            for (uint32_t c = 0; c < channels; ++c) entries.push_back({channel_scale(c), 0, 8});
            t.per_channel(axis, entries);
        } else if (fixed()) {
            t.per_tensor(0.01f, 0, 8);
        }
        // Both arrays are filled whatever the kind, but just one is attached, the one matching the
        // data type chosen when the tensor was made.
        return fixed() ? std::move(t.constant(q)) : std::move(t.constant(f));
    }
    // Bias for an input of scale `input_scale`: INT32 on the product scale.
    host_tensor bias(const std::string& name, uint32_t channels, float input_scale) {
        // The caller must pass the step of the tensor the operation really reads, for example 0.05
        // after the network input and 0.1 after an inner activation. With another value the INT32
        // bias would no longer lie on the product of input and weight steps.
        host_tensor t(++mId, name, fixed() ? BREM_ADAPTOR_DATATYPE_INT_32 : BREM_ADAPTOR_DATATYPE_FLOAT_32,
                      {channels});
        std::vector<int32_t> q(channels);
        std::vector<float> f(channels);
        for (uint32_t c = 0; c < channels; ++c) {
            // The cast makes the arithmetic signed before 100 is taken off. Channels 0 to 7 get
            // -100, 30, -50, 80, 0, -80, 50 and -30, so biases of both signs and a zero occur. In
            // FLOAT32 these are thousandths: -0.1, 0.03, -0.05 and so on.
            q[c] = static_cast<int32_t>((c * 13) % 21) * 10 - 100;
            f[c] = 0.001f * static_cast<float>(q[c]);
        }
        if (mKind == numbers::int8_per_channel) {
            std::vector<BremAdaptor_ScaleOffset_t> entries;
            // Uses the same channel_scale() as weight(), so the two change together. Channel 1 of
            // an input at 0.05 gets 0.05 x 0.02 = 0.001, and its stored 30 means 0.03.
            for (uint32_t c = 0; c < channels; ++c) entries.push_back({input_scale * channel_scale(c), 0, 32});
            t.per_channel(0, entries);
        } else if (fixed()) {
            // The 0.01 repeats the per-tensor step in weight() and must change along with it. For
            // an input at 0.05 the bias step is 0.0005, so a stored -100 means -0.05.
            t.per_tensor(input_scale * 0.01f, 0, 32);
        }
        return fixed() ? std::move(t.constant(q)) : std::move(t.constant(f));
    }

    // PReLU slopes, one per channel: 0.125 (c + 1), and -0.25 for the last
    // (INT8 at step 1/64).
    host_tensor slope(const std::string& name, uint32_t channels) {
        // The slopes take one scale for the whole tensor in both INT8 kinds. The negative slope of
        // the last channel makes negative inputs come out positive there, so a rewrite that
        // assumes slopes of one sign shows up.
        host_tensor t(++mId, name, fixed() ? BREM_ADAPTOR_DATATYPE_INT_8 : BREM_ADAPTOR_DATATYPE_FLOAT_32,
                      {channels});
        std::vector<int8_t> q(channels);
        std::vector<float> f(channels);
        for (uint32_t c = 0; c < channels; ++c) {
            // For 4 channels the stored values are 8, 16, 24 and -16, that is 0.125, 0.25, 0.375
            // and -0.25. The rule fits INT8 up to 16 channels, where the largest value is 8 x 15 =
            // 120; with 17, the sixteenth channel would need 128.
            q[c] = static_cast<int8_t>(c + 1 == channels ? -16 : 8 * (c + 1));
            // Dividing by 64 is exact in binary floating point, so the FLOAT32 and INT8 forms hold
            // exactly the same slopes.
            f[c] = static_cast<float>(q[c]) / 64.0f;
        }
        if (fixed()) t.per_tensor(1.0f / 64.0f, 0, 8);
        return fixed() ? std::move(t.constant(q)) : std::move(t.constant(f));
    }

    // Static, as it needs nothing from a builder: callers build the weight and bias in the
    // argument list itself. The order in which those two arguments are evaluated is open in C++,
    // so which of them gets the lower id is not fixed, just that the ids differ.
    static host_op conv(BremAdaptor_OpType_t code, const std::string& name, host_tensor in, host_tensor w,
                        host_tensor b, host_tensor out, int32_t pad) {
        host_op op(code, name);
        op.input(std::move(in)).input(std::move(w)).input(std::move(b)).output(std::move(out));
        // Key 0 is the stride and key 1 the padding of the four sides, as strided_conv() sets them
        // too. The stride is fixed at 1 here, so with a 3 x 3 kernel and padding 1, or a 1 x 1
        // kernel and padding 0, the map keeps its height and width.
        op.property(brem_test::int_property(0, {1, 1}))
            .property(brem_test::int_property(1, {pad, pad, pad, pad}))
            .property(brem_test::int_property(3, {1, 1}));
        return op;
    }

private:
    // The one source of the per-channel weight steps. The weight reads it directly and the bias
    // multiplies it by the input step.
    static float channel_scale(uint32_t c) { return 0.01f * static_cast<float>(1 + c % 3); }

    numbers mKind;
    // Incremented before use, so the first tensor has id 1 and 0 is never handed out.
    uint32_t mId = 0;
};

// input [1, 4, 4, 4] -> 1x1 expansion to 8 channels -> ReLU -> 3x3
// depthwise -> ReLU -> 1x1 projection to 4 channels -> add the input ->
// output.
std::vector<host_op> mobilenet_block(numbers kind) {
    net_builder b(kind);
    // The input is read twice, by the expansion and again by the addition at the end, so it has to
    // stay alive across the whole block. It is on step 0.05 and the projection on 0.1, which makes
    // the INT8 addition bring two different grids onto one.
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
    // The depthwise weight has 1 in the input-channel place and 8 output channels, one filter per
    // channel. Its bias is given 0.1, the step of expand_relu_out, not the 0.05 of the network
    // input; padding 1 keeps the 4 x 4 map for the later addition.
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
    // The result is exactly three operations: input, window, output. The functions that append an
    // activation, a pool or a batch norm rely on this: they take the tensor from ops[1] and remove
    // the last entry. An operation added here would break them.
    net_builder b(kind);
    const host_tensor input = b.activation("input", {1, 4, 4, in_channels}, 0.05f);
    // The output has 4 channels whatever the arguments say, so weight_dims must end in 4, and the
    // bias below has 4 entries to match.
    const host_tensor out = b.activation(name + "_out", {1, 4, 4, 4}, 0.1f);
    std::vector<host_op> ops;
    ops.push_back(brem_test::graph_input(input));
    ops.push_back(net_builder::conv(code, name, input, b.weight(name + "_weight", std::move(weight_dims)),
                                    b.bias(name + "_bias", 4, 0.05f), out, 1));
    ops.push_back(brem_test::graph_output(out));
    return ops;
}

// Three input channels against four outputs, so input and output channels cannot be swapped
// unnoticed. The input holds 4 x 4 x 3 = 48 values, a count the zero-input test relies on.
std::vector<host_op> single_conv(numbers kind) {
    return one_window(kind, BREM_ADAPTOR_OP_CONV2D, "conv", 3, {3, 3, 3, 4});
}

// A depthwise convolution filters each channel on its own, so here the input must have as many
// channels as the output, 4.
std::vector<host_op> single_depthwise(numbers kind) {
    return one_window(kind, BREM_ADAPTOR_OP_DEPTHWISE_CONV2D, "dw", 4, {3, 3, 1, 4});
}

// Two inputs added, then ReLU.
std::vector<host_op> add_relu(numbers kind) {
    // Both inputs share the step 0.05 and the sum has 0.1, room for the sum of two full-range
    // inputs. The tensor names x and y are the keys under which the evaluator test supplies its
    // values.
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

// ---- One network per host operator kind: input(s) [1, 4, 4, 4] (INT8 at
// step 0.05, or FLOAT32) -> the operator -> output.

const brem_test::dims_t kMap{1, 4, 4, 4};

// input -> `code` (properties `props`) -> output of `out_dims` at step 0.1.
std::vector<host_op> single_op(numbers kind, BremAdaptor_OpType_t code, const std::string& name,
                               brem_test::dims_t in_dims, brem_test::dims_t out_dims,
                               std::vector<brem_test::host_property> props, float out_scale = 0.1f) {
    // The operation is at index 1 of the returned list, and a test that adds a further property
    // reaches it there. The tensor is named "input" whatever the operation, so tests can supply
    // values under one key. The output step matters for the INT8 kinds alone.
    net_builder b(kind);
    const host_tensor input = b.activation("input", std::move(in_dims), 0.05f);
    const host_tensor out = b.activation(name + "_out", std::move(out_dims), out_scale);
    host_op op = brem_test::unary(code, name, input, out);
    for (brem_test::host_property& p : props) op.property(std::move(p));
    return {brem_test::graph_input(input), op, brem_test::graph_output(out)};
}

// Two inputs x, y of `dims` -> `code` -> output.
std::vector<host_op> binary_op(numbers kind, BremAdaptor_OpType_t code, const std::string& name,
                               brem_test::dims_t out_dims, std::vector<brem_test::host_property> props = {}) {
    // The inputs have different steps, 0.05 and 0.04, so in INT8 the operation cannot work on the
    // stored integers as they are: 0.2 is 4 steps of x and 5 of y. The output shape comes from the
    // caller because a concat is wider than its inputs.
    net_builder b(kind);
    const host_tensor x = b.activation("x", kMap, 0.05f);
    const host_tensor y = b.activation("y", kMap, 0.04f);
    const host_tensor out = b.activation(name + "_out", std::move(out_dims), 0.1f);
    host_op op = host_op(code, name).input(x).input(y).output(out);
    for (brem_test::host_property& p : props) op.property(std::move(p));
    return {host_op(BREM_ADAPTOR_OP_INPUT, "x_in").output(x), host_op(BREM_ADAPTOR_OP_INPUT, "y_in").output(y), op,
            brem_test::graph_output(out)};
}

// Keys 0, 1 and 2 are kernel, stride and padding. Each side of the result is (5 + 2 x 1 - 3) / 2 +
// 1 = 3, a division without remainder, so rounding up or down gives the same size.
std::vector<host_op> max_pool(numbers kind) {
    // 3 x 3, stride 2, padding 1 of a 5 x 5 map: 3 x 3.
    return single_op(kind, BREM_ADAPTOR_OP_MAX_POOL, "maxpool", {1, 5, 5, 4}, {1, 3, 3, 4},
                     {brem_test::int_property(0, {3, 3}), brem_test::int_property(1, {2, 2}),
                      brem_test::int_property(2, {1, 1, 1, 1})});
}

// The same windows as the maximum pool above. The output keeps the input's step 0.05, since a mean
// never leaves the range of the values it is taken over. Without key 3 the divisor is the number
// of cells inside the map.
std::vector<host_op> avg_pool(numbers kind) {
    return single_op(kind, BREM_ADAPTOR_OP_AVG_POOL, "avgpool", {1, 5, 5, 4}, {1, 3, 3, 4},
                     {brem_test::int_property(0, {3, 3}), brem_test::int_property(1, {2, 2}),
                      brem_test::int_property(2, {1, 1, 1, 1})}, 0.05f);
}

// A kernel as large as the 4 x 4 map, without padding, leaves one position per channel, (4 - 4) /
// 1 + 1 = 1.
std::vector<host_op> avg_pool_global(numbers kind) {
    return single_op(kind, BREM_ADAPTOR_OP_AVG_POOL, "gap", kMap, {1, 1, 1, 4},
                     {brem_test::int_property(0, {4, 4}), brem_test::int_property(1, {1, 1}),
                      brem_test::int_property(2, {0, 0, 0, 0})}, 0.05f);
}

// (5 - 2) / 2 is 1.5: rounded down there would be 2 windows per side, rounded up there are 3, the
// last of which covers just row or column 4. For the maximum pool the ceil flag is key 3; for the
// average pool it is key 4.
std::vector<host_op> max_pool_ceil(numbers kind) {
    // 2 x 2, stride 2 of a 5 x 5 map, ceil: 3 x 3.
    return single_op(kind, BREM_ADAPTOR_OP_MAX_POOL, "maxpool", {1, 5, 5, 4}, {1, 3, 3, 4},
                     {brem_test::int_property(0, {2, 2}), brem_test::int_property(1, {2, 2}),
                      brem_test::int_property(2, {0, 0, 0, 0}),
                      {3, brem_test::property_value(BREM_ADAPTOR_DATATYPE_BOOL_8, {1})}});
}

std::vector<host_op> fully_connected(numbers kind) {
    net_builder b(kind);
    const host_tensor input = b.activation("input", {1, 16}, 0.05f);
    const host_tensor out = b.activation("fc_out", {1, 8}, 0.1f);
    host_op fc(BREM_ADAPTOR_OP_FULLY_CONNECTED, "fc");
    // The weight is given as outputs by inputs, {8, 16}, so the channel axis is 0. The bias has
    // one entry per output and is on the product of the input step 0.05 and the weight step.
    fc.input(input).input(b.weight("fc_weight", {8, 16}, 0)).input(b.bias("fc_bias", 8, 0.05f)).output(out);
    fc.property(brem_test::int_property(0, {0}));
    return {brem_test::graph_input(input), fc, brem_test::graph_output(out)};
}

// Rewrites the list of fully_connected(): its last entry, the graph output on fc_out, is
// overwritten with the ReLU, and a new graph output is put after it. Afterwards fc_out is an inner
// tensor, so the stages are free to merge the ReLU into the layer.
std::vector<host_op> fully_connected_relu(numbers kind) {
    std::vector<host_op> ops = fully_connected(kind);
    // A copy, not a reference: the push_back below may move the vector's elements and would leave
    // a reference dangling.
    const host_tensor fc_out = ops[1].outputs[0];
    host_tensor out = fc_out;
    // The builder that gave out the ids is gone, so the new tensor is moved well clear of them:
    // fc_out has id 2 and the ReLU output gets 102.
    out.id += 100;
    out.name = "relu_out";
    ops.back() = brem_test::unary(BREM_ADAPTOR_OP_RELU, "relu", fc_out, out);
    ops.push_back(brem_test::graph_output(out));
    return ops;
}

std::vector<host_op> transposed_conv(numbers kind) {
    // 2 x 2 kernel, stride 2: [1, 4, 4, 4] -> [1, 8, 8, 4].
    net_builder b(kind);
    // Without padding each side grows to (4 - 1) x 2 + 2 = 8. As kernel and stride are equal, the
    // patches written by neighbouring inputs touch but do not overlap, so each output pixel comes
    // from one input pixel.
    const host_tensor input = b.activation("input", kMap, 0.05f);
    const host_tensor out = b.activation("deconv_out", {1, 8, 8, 4}, 0.1f);
    host_op op(BREM_ADAPTOR_OP_TRANSPOSE_CONV2D, "deconv");
    op.input(input).input(b.weight("deconv_weight", {2, 2, 4, 4})).input(b.bias("deconv_bias", 4, 0.05f)).output(out);
    op.property(brem_test::int_property(0, {2, 2})).property(brem_test::int_property(1, {0, 0, 0, 0}));
    return {brem_test::graph_input(input), op, brem_test::graph_output(out)};
}

std::vector<host_op> multiply(numbers kind) { return binary_op(kind, BREM_ADAPTOR_OP_MULTIPLY, "mul", kMap); }
std::vector<host_op> subtract(numbers kind) { return binary_op(kind, BREM_ADAPTOR_OP_SUBTRACT, "sub", kMap); }
std::vector<host_op> maximum(numbers kind) { return binary_op(kind, BREM_ADAPTOR_OP_MAXIMUM, "max", kMap); }
std::vector<host_op> minimum(numbers kind) { return binary_op(kind, BREM_ADAPTOR_OP_MINIMUM, "min", kMap); }
// Key 0 is the axis: joining along axis 3 gives 4 + 4 = 8 channels. The two inputs arrive on
// different steps and leave on one, so the INT8 form has values to rescale as well as to copy.
std::vector<host_op> concat(numbers kind) {
    return binary_op(kind, BREM_ADAPTOR_OP_CONCAT, "concat", {1, 4, 4, 8}, {brem_test::int_property(0, {3})});
}

// Key 0 holds a begin, end and stride for each dimension, with the end left out: (0, 1, 1), (0, 4,
// 2), (0, 4, 1), (1, 3, 1). The extents are therefore 1, 2, 4 and 2. Input and output share the
// step 0.05, so values are moved and not rescaled.
std::vector<host_op> strided_slice(numbers kind) {
    // Channels 1 .. 3 of rows 0 and 2.
    return single_op(kind, BREM_ADAPTOR_OP_STRIDED_SLICE, "slice", kMap, {1, 2, 4, 2},
                     {brem_test::int_property(0, {0, 1, 1, 0, 4, 2, 0, 4, 1, 1, 3, 1})}, 0.05f);
}

// Key 1 holds a before and after pair for each dimension: none for batch and channels, one each
// for height and width, so 4 + 1 + 1 = 6. The border of this network reads as zeros.
std::vector<host_op> pad(numbers kind) {
    return single_op(kind, BREM_ADAPTOR_OP_PAD, "pad", kMap, {1, 6, 6, 4},
                     {brem_test::int_property(0, {0}), brem_test::int_property(1, {0, 0, 1, 1, 1, 1, 0, 0})}, 0.05f);
}

// Key 0 asks for aligned corners and key 1 for half-pixel centres. This one takes half-pixel
// centres, the form that has a fixed-point lowering, so it can run in INT8 as well as in FLOAT32.
std::vector<host_op> resize_bilinear(numbers kind) {
    return single_op(kind, BREM_ADAPTOR_OP_RESIZE_BILINEAR, "resize", kMap, {1, 8, 8, 4},
                     {{0, brem_test::property_value(BREM_ADAPTOR_DATATYPE_BOOL_8, {0})},
                      {1, brem_test::property_value(BREM_ADAPTOR_DATATYPE_BOOL_8, {1})}}, 0.05f);
}

// Key 0 is the axis, here the last of the two. The step is 1/256 because softmax results lie
// between 0 and 1 and eight of them share a sum of 1: on the usual 0.1 most of them would round to
// 0 or 0.1.
std::vector<host_op> softmax(numbers kind) {
    return single_op(kind, BREM_ADAPTOR_OP_SOFTMAX, "softmax", {1, 8}, {1, 8}, {brem_test::int_property(0, {1})},
                     1.0f / 256.0f);
}

std::vector<host_op> sigmoid(numbers kind) {
    return single_op(kind, BREM_ADAPTOR_OP_SIGMOID, "sigmoid", kMap, kMap, {}, 1.0f / 256.0f);
}
// At step 1/128 an INT8 value reaches from -1 to 127/128, which matches the range of tanh almost
// exactly and uses nearly all stored values.
std::vector<host_op> tanh_op(numbers kind) {
    return single_op(kind, BREM_ADAPTOR_OP_TANH, "tanh", kMap, kMap, {}, 1.0f / 128.0f);
}
// Key 0 is the lower bound and key 1 the upper. Both lie on the 0.05 grid, at -10 and 40 steps, so
// clipping before or after rounding gives the same INT8 result.
std::vector<host_op> clip(numbers kind) {
    return single_op(kind, BREM_ADAPTOR_OP_CLIP, "clip", kMap, kMap,
                     {brem_test::float_property(0, {-0.5f}), brem_test::float_property(1, {2.0f})}, 0.05f);
}

// The slope is a second input, a constant with one value per channel. Positive values pass
// unchanged and the slopes are at most 0.375 in size, so the output fits the input's step of 0.05.
std::vector<host_op> prelu(numbers kind) {
    net_builder b(kind);
    const host_tensor input = b.activation("input", kMap, 0.05f);
    const host_tensor out = b.activation("prelu_out", kMap, 0.05f);
    host_op op(BREM_ADAPTOR_OP_PRELU, "prelu");
    op.input(input).input(b.slope("prelu_slope", 4)).output(out);
    return {brem_test::graph_input(input), op, brem_test::graph_output(out)};
}

// Key 0 lists the axes to average, height and width, and key 1 keeps them with extent 1, so the
// result is still of rank 4.
std::vector<host_op> reduce_mean(numbers kind) {
    return single_op(kind, BREM_ADAPTOR_OP_REDUCE_0, "mean", kMap, {1, 1, 1, 4},
                     {brem_test::int_property(0, {1, 2}), brem_test::int_property(1, {1})}, 0.05f);
}

// input [1, 4, 4, 4] -> 3 x 3 convolution (padding 1) to 4 channels ->
// optional ReLU -> pooling `code` (kernel k, stride k) -> output: a pool a
// fused convolution may take over.
std::vector<host_op> conv_then_pool(numbers kind, bool relu, BremAdaptor_OpType_t code, int32_t k) {
    std::vector<host_op> ops = one_window(kind, BREM_ADAPTOR_OP_CONV2D, "conv", 4, {3, 3, 4, 4});
    net_builder b(kind);
    // The convolution's output is copied before the list changes. Removing the graph output then
    // makes that tensor an inner one; while it was still an output of the graph, its values would
    // have to be kept and the pool could not simply replace them.
    host_tensor current = ops[1].outputs[0];
    ops.pop_back();
    if (relu) {
        host_tensor r = current;
        // Ids are moved away from those of one_window(), which end at 4: the ReLU output gets 102,
        // and the pool output 302 after a ReLU or 202 without one.
        r.id += 100;
        r.name = "relu_out";
        ops.push_back(brem_test::unary(BREM_ADAPTOR_OP_RELU, "relu", current, r));
        current = r;
    }
    host_tensor pooled = current;
    pooled.id += 200;
    pooled.name = "pool_out";
    // The division is exact for the kernels used, 2 and 4, and gives maps of 2 x 2 and 1 x 1. With
    // stride k and no padding, a k that does not divide 4 would drop the cells at the edge.
    const uint32_t extent = static_cast<uint32_t>(4 / k);
    pooled.dims = {1, extent, extent, 4};
    ops.push_back(brem_test::unary(code, "pool", current, pooled)
                      .property(brem_test::int_property(0, {k, k}))
                      .property(brem_test::int_property(1, {k, k}))
                      .property(brem_test::int_property(2, {0, 0, 0, 0})));
    ops.push_back(brem_test::graph_output(pooled));
    return ops;
}

// The four variants cross maximum and average with and without ReLU, and a kernel that leaves a
// map with one that covers it whole.
std::vector<host_op> conv_relu_maxpool2(numbers kind) { return conv_then_pool(kind, true, BREM_ADAPTOR_OP_MAX_POOL, 2); }
std::vector<host_op> conv_avgpool2(numbers kind) { return conv_then_pool(kind, false, BREM_ADAPTOR_OP_AVG_POOL, 2); }
std::vector<host_op> conv_relu_avgpool4(numbers kind) {
    return conv_then_pool(kind, true, BREM_ADAPTOR_OP_AVG_POOL, 4);
}
std::vector<host_op> conv_maxpool4(numbers kind) { return conv_then_pool(kind, false, BREM_ADAPTOR_OP_MAX_POOL, 4); }

// input -> 3 x 3 convolution (4 channels) -> batch normalisation (scale,
// bias, mean, variance per channel; INT8 at their own steps) -> output.
std::vector<host_op> conv_batchnorm(numbers kind) {
    std::vector<host_op> ops = one_window(kind, BREM_ADAPTOR_OP_CONV2D, "conv", 4, {3, 3, 4, 4});
    const host_tensor conv_out = ops[1].outputs[0];
    ops.pop_back();
    net_builder b(kind);
    // Every constant is a multiple of 0.05 and within INT8 at that step, so the INT8 form stores
    // them without loss: scale 0.5, 1.5, -1, 2 becomes 10, 30, -20, 40, and the largest, variance
    // 4, becomes 80. One scale is negative, and one mean and one bias entry are zero.
    const std::vector<float> scale{0.5f, 1.5f, -1.0f, 2.0f}, bias{0.1f, -0.2f, 0.3f, 0.0f};
    const std::vector<float> mean{0.05f, -0.1f, 0.0f, 0.2f}, var{1.0f, 0.25f, 4.0f, 0.5f};
    host_op bn(BREM_ADAPTOR_OP_BATCHNORM, "bn");
    bn.input(conv_out);
    uint32_t id = 300;
    // The order of this list is the order of the operation's inputs after the data: scale, bias,
    // mean, variance. Swapping two entries still builds, as all four have the same shape, but
    // computes something else. Ids run from 301 to 304, clear of the convolution's own.
    for (const auto& [name, v] : {std::pair{"bn_scale", scale}, {"bn_bias", bias}, {"bn_mean", mean}, {"bn_var", var}}) {
        host_tensor t(++id, name, b.fixed() ? BREM_ADAPTOR_DATATYPE_INT_8 : BREM_ADAPTOR_DATATYPE_FLOAT_32, {4});
        if (b.fixed()) {
            std::vector<int8_t> q;
            // Rounded and not cast, since a quotient of floats such as 0.25 / 0.05 may land just
            // below 5 and a cast would then store 4.
            for (float f : v) q.push_back(static_cast<int8_t>(std::lround(f / 0.05f)));
            t.per_tensor(0.05f, 0, 8).constant(q);
        } else {
            t.constant(v);
        }
        bn.input(t);
    }
    // Copying the convolution's output keeps its shape, type and step of 0.1 for the result; just
    // the id and the name must be new.
    host_tensor out = conv_out;
    out.id = 400;
    out.name = "bn_out";
    bn.output(out);
    ops.push_back(std::move(bn));
    ops.push_back(brem_test::graph_output(out));
    return ops;
}

// A rank-0 constant `value` (INT8 at step 0.05, or FLOAT32).
host_tensor scalar(numbers kind, uint32_t id, const std::string& name, float value) {
    // The id comes from the caller because no builder is involved; it must stay clear of the
    // builder's own, which in this network do not go past 5. In INT8 the largest value that fits
    // is 6.35, so 3 is stored as 60 and 6 as 120.
    host_tensor t(id, name, kind == numbers::float32 ? BREM_ADAPTOR_DATATYPE_FLOAT_32 : BREM_ADAPTOR_DATATYPE_INT_8,
                  {});
    if (kind == numbers::float32) {
        t.constant(std::vector<float>{value});
    } else {
        t.per_tensor(0.05f, 0, 8).constant(std::vector<int8_t>{static_cast<int8_t>(std::lround(value / 0.05f))});
    }
    return t;
}

// The hard sigmoid spelled out, relu6(x + 3) / 6 (ADD, CLIP, DIVIDE), and
// with `swish` the input times it (MULTIPLY).
std::vector<host_op> hard_sigmoid_spelled(numbers kind, bool swish) {
    // An input of 0 goes to 3, stays 3 and gives 0.5. On the 0.05 grid the shifted tensor ends at
    // 6.35, so an input above 3.35 saturates there, but the clip at 6 would have cut it anyway and
    // the result does not change.
    net_builder b(kind);
    const host_tensor input = b.activation("input", kMap, 0.05f);
    const host_tensor shifted = b.activation("shifted", kMap, 0.05f);
    const host_tensor clipped = b.activation("clipped", kMap, 0.05f);
    const host_tensor hs = b.activation("hs_out", kMap, 1.0f / 128.0f);
    std::vector<host_op> ops{brem_test::graph_input(input)};
    ops.push_back(host_op(BREM_ADAPTOR_OP_ADD, "plus3").input(input).input(scalar(kind, 50, "three", 3.0f)).output(shifted));
    ops.push_back(brem_test::unary(BREM_ADAPTOR_OP_CLIP, "relu6", shifted, clipped)
                      .property(brem_test::float_property(0, {0.0f}))
                      .property(brem_test::float_property(1, {6.0f})));
    ops.push_back(host_op(BREM_ADAPTOR_OP_DIVIDE, "div6").input(clipped).input(scalar(kind, 51, "six", 6.0f)).output(hs));
    // Without the multiplication hs is the graph's output. With it hs stays an inner tensor, so
    // the stages see one unbroken chain they may replace by a single operation, and the input has
    // two readers.
    if (!swish) {
        ops.push_back(brem_test::graph_output(hs));
        return ops;
    }
    const host_tensor out = b.activation("hswish_out", kMap, 0.05f);
    ops.push_back(host_op(BREM_ADAPTOR_OP_MULTIPLY, "times_x").input(input).input(hs).output(out));
    ops.push_back(brem_test::graph_output(out));
    return ops;
}

std::vector<host_op> hard_sigmoid(numbers kind) { return hard_sigmoid_spelled(kind, false); }
std::vector<host_op> hard_swish(numbers kind) { return hard_sigmoid_spelled(kind, true); }

// input -> 3 x 3 convolution (padding 1, 4 channels) -> `code` on its
// output (properties `props`, output step `scale`) -> output: an activation
// a fused convolution may take over. With `conv_step` the convolution's
// output takes that step instead of 0.1.
//
// A fused activation reads the accumulator, not the convolution's output
// grid, which leaves the graph: for a steep activation on a fine output
// grid the rounding that vanishes is worth several output steps (tanh of a
// value within 0.05 of 0 on a 1/128 grid), so those rows give the
// convolution a grid as fine as the activation needs.
std::vector<host_op> conv_then(numbers kind, BremAdaptor_OpType_t code, std::vector<brem_test::host_property> props,
                               float scale, bool slope = false, float conv_step = 0.0f) {
    // Starts from the three operations of one_window(), swaps the closing graph output for the
    // activation and closes the graph again behind it, so the convolution's output is left as an
    // inner tensor.
    std::vector<host_op> ops = one_window(kind, BREM_ADAPTOR_OP_CONV2D, "conv", 4, {3, 3, 4, 4});
    if (conv_step > 0.0f && kind != numbers::float32) {
        // The step is changed in the operation itself and before conv_out is copied from it. Done
        // after the copy, the convolution would write on one grid and the activation would read
        // the same tensor id on another.
        ops[1].outputs[0].per_tensor(conv_step, 0, 8);
    }
    const host_tensor conv_out = ops[1].outputs[0];
    ops.pop_back();
    host_tensor out = conv_out;
    out.id = 400;
    out.name = "act_out";
    // The copy still carries the convolution's step, which the activation's own step now replaces.
    // FLOAT32 tensors have no step to set.
    if (kind != numbers::float32) out.per_tensor(scale, 0, 8);
    host_op op = brem_test::unary(code, "act", conv_out, out);
    if (slope) {
        net_builder b(kind);
        host_tensor s = b.slope("act_slope", 4);
        // This second builder counts from 1 again, so the slope would share its id with the
        // network's input. 401 follows the activation output's 400.
        s.id = 401;
        // The slope has to follow the data input, which sits at index 0.
        op.inputs.insert(op.inputs.begin() + 1, s);
    }
    for (brem_test::host_property& p : props) op.property(std::move(p));
    ops.push_back(std::move(op));
    ops.push_back(brem_test::graph_output(out));
    return ops;
}

// Both bounds lie on the 0.05 output grid, the upper one at 120 steps and so below the INT8 limit
// of 127: the clip at 6 takes effect before saturation does.
std::vector<host_op> conv_relu6(numbers kind) {
    return conv_then(kind, BREM_ADAPTOR_OP_CLIP,
                     {brem_test::float_property(0, {0.0f}), brem_test::float_property(1, {6.0f})}, 0.05f);
}
std::vector<host_op> conv_prelu(numbers kind) { return conv_then(kind, BREM_ADAPTOR_OP_PRELU, {}, 0.05f, true); }
// The convolution's step of 1/32 covers -4 to 3.97, the stretch where a sigmoid still changes
// noticeably. The output step of 1/256 is eight times finer.
std::vector<host_op> conv_sigmoid(numbers kind) {
    return conv_then(kind, BREM_ADAPTOR_OP_SIGMOID, {}, 1.0f / 256.0f, false, 1.0f / 32.0f);
}
// Tanh is steeper than a sigmoid and flattens sooner, so the convolution's grid is finer and
// narrower here: 1/64, covering -2 to 1.98.
std::vector<host_op> conv_tanh(numbers kind) {
    return conv_then(kind, BREM_ADAPTOR_OP_TANH, {}, 1.0f / 128.0f, false, 1.0f / 64.0f);
}

// input [1, 5, 5, 4] -> 3 x 3 convolution, stride 2, padding 1 -> [1, 3, 3, 4].
std::vector<host_op> strided_conv(numbers kind) {
    // Written out and not built with net_builder::conv(), which fixes the stride at 1. Each side
    // becomes (5 + 2 - 3) / 2 + 1 = 3.
    net_builder b(kind);
    const host_tensor input = b.activation("input", {1, 5, 5, 4}, 0.05f);
    const host_tensor out = b.activation("conv_out", {1, 3, 3, 4}, 0.1f);
    host_op op(BREM_ADAPTOR_OP_CONV2D, "conv");
    op.input(input).input(b.weight("conv_weight", {3, 3, 4, 4})).input(b.bias("conv_bias", 4, 0.05f)).output(out);
    op.property(brem_test::int_property(0, {2, 2}))
        .property(brem_test::int_property(1, {1, 1, 1, 1}))
        .property(brem_test::int_property(3, {1, 1}));
    return {brem_test::graph_input(input), op, brem_test::graph_output(out)};
}

// Average pooling 2 x 2, stride 2 of a 5 x 5 map with the ceil rule: 3 x 3.
std::vector<host_op> avg_pool_ceil(numbers kind) {
    // The average pool has two flags: key 3 counts the cells of the padding in the divisor, key 4
    // rounds the output size up. For the maximum pool key 3 is the rounding flag, so the keys
    // cannot be carried over from one pool to the other.
    return single_op(kind, BREM_ADAPTOR_OP_AVG_POOL, "avgpool", {1, 5, 5, 4}, {1, 3, 3, 4},
                     {brem_test::int_property(0, {2, 2}), brem_test::int_property(1, {2, 2}),
                      brem_test::int_property(2, {0, 0, 0, 0}),
                      {3, brem_test::property_value(BREM_ADAPTOR_DATATYPE_BOOL_8, {1})},
                      {4, brem_test::property_value(BREM_ADAPTOR_DATATYPE_BOOL_8, {1})}},
                     0.05f);
}

// The input times (or plus) a per-channel constant [4] broadcast over the
// map.
std::vector<host_op> with_channel_constant(numbers kind, BremAdaptor_OpType_t code, const std::string& name) {
    net_builder b(kind);
    const host_tensor input = b.activation("input", kMap, 0.05f);
    const host_tensor out = b.activation(name + "_out", kMap, 0.1f);
    // Uses the PReLU slopes as plain constants, 0.125, 0.25, 0.375 and -0.25. Their rank is 1, so
    // they line up with the last dimension, the channels, and the negative one flips or lowers its
    // channel.
    host_tensor k = b.slope(name + "_k", 4);
    return {brem_test::graph_input(input), host_op(code, name).input(input).input(k).output(out),
            brem_test::graph_output(out)};
}
std::vector<host_op> multiply_constant(numbers kind) {
    return with_channel_constant(kind, BREM_ADAPTOR_OP_MULTIPLY, "scale");
}
std::vector<host_op> add_constant(numbers kind) { return with_channel_constant(kind, BREM_ADAPTOR_OP_ADD, "shift"); }

// Mean over height and width without keeping them: [1, 4].
std::vector<host_op> reduce_mean_flat(numbers kind) {
    // With key 1 at 0 the averaged axes vanish and the result has rank 2, so the stages must deal
    // with a change of rank as well as with the mean.
    return single_op(kind, BREM_ADAPTOR_OP_REDUCE_0, "mean", kMap, {1, 4},
                     {brem_test::int_property(0, {1, 2}), brem_test::int_property(1, {0})}, 0.05f);
}

// Bilinear resize with aligned corners (float: the fixed-point lowering
// takes half-pixel coordinates only, and refuses this one).
std::vector<host_op> resize_align_corners(numbers kind) {
    return single_op(kind, BREM_ADAPTOR_OP_RESIZE_BILINEAR, "resize", kMap, {1, 8, 8, 4},
                     {{0, brem_test::property_value(BREM_ADAPTOR_DATATYPE_BOOL_8, {1})},
                      {1, brem_test::property_value(BREM_ADAPTOR_DATATYPE_BOOL_8, {0})}}, 0.05f);
}

// The builder is a plain function pointer, so each network function has to take exactly the number
// kind. A variant with more arguments gets a small wrapper, as conv_then_pool() and conv_then()
// do.
struct network_row {
    const char* name;
    std::vector<host_op> (*build)(numbers);
    numbers kind;
};

// The graph fixture supplies an initialised mGraph and add(); the parameter supplies the network.
class NumericOracleNetworkTest : public brem_test::graph_test, public ::testing::WithParamInterface<network_row> {};

TEST_P(NumericOracleNetworkTest, GraphStagesKeepTheOutputs) {
    // A fresh list for each row, so the loop may pass its operations as mutable references without
    // touching another test. The order of calls is fixed: add all operations, generate, configure,
    // then run the oracle.
    std::vector<host_op> ops = GetParam().build(GetParam().kind);
    for (host_op& op : ops) {
        ASSERT_EQ(add(op), BREM_ADAPTOR_SUCCESS);
    }
    ASSERT_EQ(BremAdaptor_graph_generate(mGraph), BREM_ADAPTOR_SUCCESS);
    // The count passed is 0, so no entry is handed over; the variable gives the call a valid
    // address to go with it.
    BremAdaptor_Config_t none{0, 0};
    ASSERT_EQ(BremAdaptor_set_config(mGraph, 0, &none), BREM_ADAPTOR_SUCCESS);
    EXPECT_EQ(oracle(mGraph), "");
}

// The weighted networks run in all three number kinds. Add with ReLU has no weights, so the
// per-channel kind would build the same network as the per-tensor one and has no row.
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

// Chiefly activations a convolution can take over, with strides, ceil pooling and broadcast
// constants beside them. Each instantiation needs its own prefix because the suites share one
// fixture; row names have to be unique just within a prefix.
INSTANTIATE_TEST_SUITE_P(
    FusedActivations, NumericOracleNetworkTest,
    ::testing::Values(network_row{"ConvRelu6Int8", conv_relu6, numbers::int8_per_tensor},
                      network_row{"ConvRelu6Int8PerChannel", conv_relu6, numbers::int8_per_channel},
                      network_row{"ConvRelu6Float32", conv_relu6, numbers::float32},
                      network_row{"ConvPreluInt8", conv_prelu, numbers::int8_per_tensor},
                      network_row{"ConvPreluInt8PerChannel", conv_prelu, numbers::int8_per_channel},
                      network_row{"ConvPreluFloat32", conv_prelu, numbers::float32},
                      network_row{"ConvSigmoidInt8", conv_sigmoid, numbers::int8_per_tensor},
                      network_row{"ConvSigmoidFloat32", conv_sigmoid, numbers::float32},
                      network_row{"ConvTanhInt8", conv_tanh, numbers::int8_per_tensor},
                      network_row{"ConvTanhFloat32", conv_tanh, numbers::float32},
                      network_row{"StridedConvInt8", strided_conv, numbers::int8_per_tensor},
                      network_row{"StridedConvInt8PerChannel", strided_conv, numbers::int8_per_channel},
                      network_row{"StridedConvFloat32", strided_conv, numbers::float32},
                      network_row{"AvgPoolCeilInt8", avg_pool_ceil, numbers::int8_per_tensor},
                      network_row{"AvgPoolCeilFloat32", avg_pool_ceil, numbers::float32},
                      network_row{"MultiplyChannelConstantInt8", multiply_constant, numbers::int8_per_tensor},
                      network_row{"MultiplyChannelConstantFloat32", multiply_constant, numbers::float32},
                      network_row{"AddChannelConstantInt8", add_constant, numbers::int8_per_tensor},
                      network_row{"AddChannelConstantFloat32", add_constant, numbers::float32},
                      network_row{"ReduceMeanFlatInt8", reduce_mean_flat, numbers::int8_per_tensor},
                      network_row{"ReduceMeanFlatFloat32", reduce_mean_flat, numbers::float32},
                      network_row{"ResizeAlignCornersFloat32", resize_align_corners, numbers::float32}),
    [](const ::testing::TestParamInfo<network_row>& info) { return std::string(info.param.name); });

// Operations the stages may fold into a convolution, and the hard sigmoid and hard swish written
// as separate steps. The two pools over the whole map run in one number kind each, per tensor and
// per channel.
INSTANTIATE_TEST_SUITE_P(
    FusedPooling, NumericOracleNetworkTest,
    ::testing::Values(network_row{"ConvReluMaxPool2Int8", conv_relu_maxpool2, numbers::int8_per_tensor},
                      network_row{"ConvReluMaxPool2Int8PerChannel", conv_relu_maxpool2, numbers::int8_per_channel},
                      network_row{"ConvReluMaxPool2Float32", conv_relu_maxpool2, numbers::float32},
                      network_row{"ConvAvgPool2Int8", conv_avgpool2, numbers::int8_per_tensor},
                      network_row{"ConvAvgPool2Int8PerChannel", conv_avgpool2, numbers::int8_per_channel},
                      network_row{"ConvAvgPool2Float32", conv_avgpool2, numbers::float32},
                      network_row{"ConvReluAvgPool4Int8", conv_relu_avgpool4, numbers::int8_per_tensor},
                      network_row{"ConvMaxPool4Int8PerChannel", conv_maxpool4, numbers::int8_per_channel},
                      network_row{"ConvBatchNormInt8", conv_batchnorm, numbers::int8_per_tensor},
                      network_row{"ConvBatchNormInt8PerChannel", conv_batchnorm, numbers::int8_per_channel},
                      network_row{"ConvBatchNormFloat32", conv_batchnorm, numbers::float32},
                      network_row{"HardSigmoidSpelledInt8", hard_sigmoid, numbers::int8_per_tensor},
                      network_row{"HardSigmoidSpelledFloat32", hard_sigmoid, numbers::float32},
                      network_row{"HardSwishSpelledInt8", hard_swish, numbers::int8_per_tensor},
                      network_row{"HardSwishSpelledFloat32", hard_swish, numbers::float32}),
    [](const ::testing::TestParamInfo<network_row>& info) { return std::string(info.param.name); });

// One operation at a time, so a failure here points at that operation's own lowering and not at a
// fusion. The transposed convolution alone adds a per-channel row.
INSTANTIATE_TEST_SUITE_P(
    HostOpKinds, NumericOracleNetworkTest,
    ::testing::Values(network_row{"MaxPoolInt8", max_pool, numbers::int8_per_tensor},
                      network_row{"MaxPoolFloat32", max_pool, numbers::float32},
                      network_row{"MaxPoolCeilInt8", max_pool_ceil, numbers::int8_per_tensor},
                      network_row{"MaxPoolCeilFloat32", max_pool_ceil, numbers::float32},
                      network_row{"AvgPoolInt8", avg_pool, numbers::int8_per_tensor},
                      network_row{"AvgPoolFloat32", avg_pool, numbers::float32},
                      network_row{"GlobalAvgPoolInt8", avg_pool_global, numbers::int8_per_tensor},
                      network_row{"GlobalAvgPoolFloat32", avg_pool_global, numbers::float32},
                      network_row{"FullyConnectedInt8", fully_connected, numbers::int8_per_tensor},
                      network_row{"FullyConnectedFloat32", fully_connected, numbers::float32},
                      network_row{"FullyConnectedReluInt8", fully_connected_relu, numbers::int8_per_tensor},
                      network_row{"FullyConnectedReluFloat32", fully_connected_relu, numbers::float32},
                      network_row{"TransposedConvInt8", transposed_conv, numbers::int8_per_tensor},
                      network_row{"TransposedConvInt8PerChannel", transposed_conv, numbers::int8_per_channel},
                      network_row{"TransposedConvFloat32", transposed_conv, numbers::float32},
                      network_row{"MultiplyInt8", multiply, numbers::int8_per_tensor},
                      network_row{"MultiplyFloat32", multiply, numbers::float32},
                      network_row{"SubtractInt8", subtract, numbers::int8_per_tensor},
                      network_row{"SubtractFloat32", subtract, numbers::float32},
                      network_row{"MaximumInt8", maximum, numbers::int8_per_tensor},
                      network_row{"MaximumFloat32", maximum, numbers::float32},
                      network_row{"MinimumInt8", minimum, numbers::int8_per_tensor},
                      network_row{"MinimumFloat32", minimum, numbers::float32},
                      network_row{"ConcatInt8", concat, numbers::int8_per_tensor},
                      network_row{"ConcatFloat32", concat, numbers::float32},
                      network_row{"StridedSliceInt8", strided_slice, numbers::int8_per_tensor},
                      network_row{"StridedSliceFloat32", strided_slice, numbers::float32},
                      network_row{"PadInt8", pad, numbers::int8_per_tensor},
                      network_row{"PadFloat32", pad, numbers::float32},
                      network_row{"ResizeBilinearInt8", resize_bilinear, numbers::int8_per_tensor},
                      network_row{"ResizeBilinearFloat32", resize_bilinear, numbers::float32},
                      network_row{"SoftmaxInt8", softmax, numbers::int8_per_tensor},
                      network_row{"SoftmaxFloat32", softmax, numbers::float32},
                      network_row{"SigmoidInt8", sigmoid, numbers::int8_per_tensor},
                      network_row{"SigmoidFloat32", sigmoid, numbers::float32},
                      network_row{"TanhInt8", tanh_op, numbers::int8_per_tensor},
                      network_row{"TanhFloat32", tanh_op, numbers::float32},
                      network_row{"ClipInt8", clip, numbers::int8_per_tensor},
                      network_row{"ClipFloat32", clip, numbers::float32},
                      network_row{"PreluInt8", prelu, numbers::int8_per_tensor},
                      network_row{"PreluFloat32", prelu, numbers::float32},
                      network_row{"ReduceMeanInt8", reduce_mean, numbers::int8_per_tensor},
                      network_row{"ReduceMeanFloat32", reduce_mean, numbers::float32}),
    [](const ::testing::TestParamInfo<network_row>& info) { return std::string(info.param.name); });

// ---- The networks of corrections already made: each once compiled to
// wrong numbers or not at all.

namespace fixes = brem_test::corrections;

// The builder takes no number kind: each of these networks fixes its own types and steps, since
// the case depends on them.
struct correction_row {
    const char* name;
    std::vector<host_op> (*build)();
};

// A class of its own, as its parameter type differs from network_row and the graph is generated by
// another helper.
class NumericOracleCorrectionTest : public brem_test::graph_test,
                                    public ::testing::WithParamInterface<correction_row> {};

TEST_P(NumericOracleCorrectionTest, GraphStagesKeepTheOutputs) {
    std::vector<host_op> ops = GetParam().build();
    for (host_op& op : ops) {
        ASSERT_EQ(add(op), BREM_ADAPTOR_SUCCESS);
    }
    // The helper takes the place of the separate generate and configure calls above. A fatal
    // failure inside a called function ends just that function, so this wrapper is what stops the
    // test before the oracle sees a half-made graph.
    ASSERT_NO_FATAL_FAILURE(brem_test::generate_at_version_4(mGraph));
    EXPECT_EQ(oracle(mGraph), "");
}

// The lambdas bind the arguments of each network. They capture nothing, which is what lets them
// convert to the plain function pointer in the row; a capturing lambda would not compile here.
INSTANTIATE_TEST_SUITE_P(
    Corrections, NumericOracleCorrectionTest,
    ::testing::Values(
        correction_row{"BilinearX2Of2x2x8", [] { return fixes::bilinear_upscale({1, 2, 2, 8}, {1, 4, 4, 8}); }},
        correction_row{"BilinearX2Of6x5x3", [] { return fixes::bilinear_upscale({1, 6, 5, 3}, {1, 12, 10, 3}); }},
        correction_row{"FloatSameBiases", [] { return fixes::duplicate_constants(fixes::kFloat, false); }},
        correction_row{"FloatSameWeightsAndBiases", [] { return fixes::duplicate_constants(fixes::kFloat, true); }},
        correction_row{"AlignedConvPerTensor3",
                       [] { return fixes::channel_aligned_conv(BREM_ADAPTOR_OP_CONV2D, false, 3); }},
        correction_row{"AlignedConvPerChannel3",
                       [] { return fixes::channel_aligned_conv(BREM_ADAPTOR_OP_CONV2D, true, 3); }},
        correction_row{"AlignedConvPerChannel5",
                       [] { return fixes::channel_aligned_conv(BREM_ADAPTOR_OP_CONV2D, true, 5); }},
        correction_row{"ReadsTwiceAdd", [] { return fixes::reads_twice(BREM_ADAPTOR_OP_ADD, 8); }},
        correction_row{"ReadsTwiceMultiply", [] { return fixes::reads_twice(BREM_ADAPTOR_OP_MULTIPLY, 8); }},
        correction_row{"ReadsTwiceConcat", [] { return fixes::reads_twice(BREM_ADAPTOR_OP_CONCAT, 16); }},
        correction_row{"FloatPreluChannelsLast", [] { return fixes::standalone_float_prelu({1, 8, 8, 16}); }}),
    [](const ::testing::TestParamInfo<correction_row>& info) { return std::string(info.param.name); });

// ---- The evaluator against hand-computed values, on graphs as generated.

class NumericEvaluatorTest : public brem_test::graph_test {
protected:
    // Generates the network and evaluates it with `inputs`; the values of
    // its one output.
    std::vector<double> run(std::vector<host_op> ops, const zun_test_graph_evaluator::tensor_values& inputs) {
        // EXPECT and not ASSERT throughout, because the fatal form needs a function returning
        // void. Execution thus goes on after a failure, and callers check the size of the result
        // before they index it.
        for (host_op& op : ops) {
            EXPECT_EQ(add(op), BREM_ADAPTOR_SUCCESS);
        }
        EXPECT_EQ(BremAdaptor_graph_generate(mGraph), BREM_ADAPTOR_SUCCESS);
        zun_test_graph_evaluator::result result;
        // Evaluates the generated graph directly: no rewrite stage runs and no configuration is
        // set, so the values depend on the import and the evaluator alone. Inputs are keyed by
        // tensor name, in the tensor's own order.
        EXPECT_EQ(zun_test_graph_evaluator::evaluate(*brem_adaptor_to_zun::find_graph(mGraph), inputs, result), "");
        EXPECT_EQ(result.outputs.size(), 1u);
        // With no output there is no first entry to read, so an empty list is returned and the
        // caller's size check fails in an orderly way.
        return result.outputs.empty() ? std::vector<double>() : result.outputs.begin()->second;
    }
    // The graph run() generated, evaluated again with `inputs` and the sides
    // another evaluation took for ties; the values of its one output.
    std::vector<double> run_sided(const zun_test_graph_evaluator::tensor_values& inputs,
                                  const zun_test_graph_evaluator::tensor_values& sides) {
        // Needs a run() before it in the same test, which leaves its graph in mGraph; nothing is
        // added or generated here. The sides are keyed by tensor name like the inputs.
        zun_test_graph_evaluator::result result;
        EXPECT_EQ(zun_test_graph_evaluator::evaluate(*brem_adaptor_to_zun::find_graph(mGraph), inputs, result, sides),
                  "");
        EXPECT_EQ(result.outputs.size(), 1u);
        return result.outputs.empty() ? std::vector<double>() : result.outputs.begin()->second;
    }
    // A new graph for a test's next network.
    void fresh() {
        // Needed between two run() calls of one test: their networks reuse the same tensor ids and
        // names and would otherwise land in one graph. The pointer is cleared before the new graph
        // is requested, so a failed init does not leave the released handle behind.
        release(mGraph);
        mGraph = nullptr;
        ASSERT_EQ(BremAdaptor_init(graph_name().c_str(), &mGraph), BREM_ADAPTOR_SUCCESS);
    }
};

// All-zero input: every output pixel is the bias, -0.1, 0.03, -0.05, 0.08
// ((13 c mod 21) x 10 - 100 thousandths), channels last.
TEST_F(NumericEvaluatorTest, FloatConvolutionOfZerosIsTheBias) {
    const std::vector<double> out = run(single_conv(numbers::float32), {{"input", std::vector<double>(48, 0.0)}});
    ASSERT_EQ(out.size(), 64u);
    const double bias[4] = {-0.1, 0.03, -0.05, 0.08};
    for (size_t i = 0; i < out.size(); ++i) {
        // With channels last, i % 4 is the output channel, so each of the 16 pixels is held
        // against all four biases.
        EXPECT_NEAR(out[i], bias[i % 4], 1e-6) << i;
    }
}

// x = y = -0.1, -0.05, 0, 0.05, 0.1, ... (INT8, step 0.05): the sum lands
// on the 0.1 grid of the sum tensor and ReLU keeps 0, 0, 0, 0.1, 0.2.
TEST_F(NumericEvaluatorTest, Int8AdditionAndReluOnTheOutputGrid) {
    std::vector<double> x(32);
    for (size_t i = 0; i < x.size(); ++i) {
        // The index becomes a double before 2 is taken off, since the unsigned value would wrap.
        // Twice these inputs gives -0.2, -0.1, 0, 0.1 and 0.2, all on the 0.1 grid, so rounding
        // plays no part in the result.
        x[i] = 0.05 * (static_cast<double>(i % 5) - 2.0);
    }
    const std::vector<double> out = run(add_relu(numbers::int8_per_tensor), {{"x", x}, {"y", x}});
    ASSERT_EQ(out.size(), 32u);
    const double expected[5] = {0.0, 0.0, 0.0, 0.1, 0.2};
    for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_NEAR(out[i], expected[i % 5], 1e-6) << i;
    }
}

// The mean of 10, 10, 10, 9, 9, 9 steps of 0.05 is 9.5 steps, a tie: half
// away from zero it is 0.5; given 0.45 as the side of the tie, 0.45. The
// mean of 10, 10, 10, 10, 10, 9 (9.83 steps) is 0.5 whatever side is given.
// x [1, 1, 2, `count`] -> mean over the last axis, kept -> m, both INT8 on
// 0.05.
std::vector<host_op> two_means(int32_t count) {
    // The values are read row by row: the first `count` inputs give the first mean and the next
    // `count` the second, so a test has to supply 2 x count of them. Key 0 names axis 3 and key 1
    // keeps it with extent 1.
    host_tensor x(1, "x", BREM_ADAPTOR_DATATYPE_INT_8, {1, 1, 2, static_cast<uint32_t>(count)});
    x.per_tensor(0.05f, 0, 8);
    host_tensor m(2, "m", BREM_ADAPTOR_DATATYPE_INT_8, {1, 1, 2, 1});
    m.per_tensor(0.05f, 0, 8);
    host_op mean = brem_test::unary(BREM_ADAPTOR_OP_REDUCE_0, "mean", x, m);
    mean.property(brem_test::int_property(0, {3})).property(brem_test::int_property(1, {1}));
    return {brem_test::graph_input(x), mean, brem_test::graph_output(m)};
}

TEST_F(NumericEvaluatorTest, ATieTakesTheSideGiven) {
    const zun_test_graph_evaluator::tensor_values inputs{
        {"x", {0.5, 0.5, 0.5, 0.45, 0.45, 0.45, 0.5, 0.5, 0.5, 0.5, 0.5, 0.45}}};
    const std::vector<double> plain = run(two_means(6), inputs);
    ASSERT_EQ(plain.size(), 2u);
    EXPECT_NEAR(plain[0], 0.5, 1e-6);
    EXPECT_NEAR(plain[1], 0.5, 1e-6);

    // The same graph and inputs again, now with 0.45 offered for both means. The second mean stays
    // at 0.5, which shows that a side is a choice between the two neighbours of a tie and not a
    // value simply copied.
    const std::vector<double> out = run_sided(inputs, {{"m", {0.45, 0.45}}});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_NEAR(out[0], 0.45, 1e-6);
    EXPECT_NEAR(out[1], 0.5, 1e-6);
    // A side list of another length is not this tensor's.
    const std::vector<double> other = run_sided(inputs, {{"m", {0.45}}});
    ASSERT_FALSE(other.empty());
    EXPECT_NEAR(other[0], 0.5, 1e-6);
}

// Means of 32 values on 0.05: 303 steps / 32 = 9.46875 steps, 1/32 step from
// the tie, and 301 / 32 = 9.40625 steps, 3/32 from it. Both round to 9
// (0.45); given 0.5 as the side, the first takes it and the second, outside
// 1/16 step of the tie, does not.
TEST_F(NumericEvaluatorTest, ANearTieTakesTheSideGiven) {
    std::vector<double> values;
    for (int row = 0; row < 2; ++row) {
        // The sums are 15 x 10 + 17 x 9 = 303 and 13 x 10 + 19 x 9 = 301 steps. The count of 32
        // makes one step in the sum worth 1/32 step in the mean, fine enough to place one mean on
        // each side of the 1/16 limit.
        const int tens = row == 0 ? 15 : 13;  // values of 10 steps, the rest 9
        for (int i = 0; i < 32; ++i) {
            values.push_back(i < tens ? 0.5 : 0.45);
        }
    }
    const zun_test_graph_evaluator::tensor_values inputs{{"x", values}};
    const std::vector<double> plain = run(two_means(32), inputs);
    ASSERT_EQ(plain.size(), 2u);
    EXPECT_NEAR(plain[0], 0.45, 1e-6);
    EXPECT_NEAR(plain[1], 0.45, 1e-6);
    const std::vector<double> out = run_sided(inputs, {{"m", {0.5, 0.5}}});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_NEAR(out[0], 0.5, 1e-6);
    EXPECT_NEAR(out[1], 0.45, 1e-6);
}

// x = 0.5, 0.5, -5.4, 0.5, 0.5, -5.35, 0.5, -5.4, -5.25, 0.5 (INT8 on 0.05):
// the arg min is 2, the first of the two -5.4. Given 7 (the other -5.4) or
// 5 (-5.35, one step above) as another evaluation's index it takes that
// one; given 8 (-5.25, three steps above) it keeps 2.
TEST_F(NumericEvaluatorTest, AnArgMinTakesAnIndexGivenWithinTwoSteps) {
    host_tensor x(1, "x", BREM_ADAPTOR_DATATYPE_INT_8, {1, 1, 10, 1});
    x.per_tensor(0.05f, 0, 8);
    const host_tensor a(2, "a", BREM_ADAPTOR_DATATYPE_INT_32, {1, 1, 1, 1});
    host_op argmin(BREM_ADAPTOR_OP_ARGMIN, "argmin");
    argmin.input(x).output(a).property(brem_test::int_property(0, {2})).property(brem_test::int_property(1, {1}));
    const zun_test_graph_evaluator::tensor_values inputs{{"x", {0.5, 0.5, -5.4, 0.5, 0.5, -5.35, 0.5, -5.4, -5.25, 0.5}}};
    // This call generates the graph that the loop below evaluates four more times; without a side
    // given, the first smallest value wins.
    EXPECT_EQ(run({brem_test::graph_input(x), argmin, brem_test::graph_output(a)}, inputs), std::vector<double>{2.0});
    // The last pair offers index 12 on an axis of 10 values: it names no element, so the result
    // stays at 2.
    for (const auto& [given, taken] : std::vector<std::pair<double, double>>{{7, 7}, {5, 5}, {8, 2}, {12, 2}}) {
        EXPECT_EQ(run_sided(inputs, {{"a", {given}}}), std::vector<double>{taken}) << "given " << given;
    }
}

// A 5 x 5 x 4 input, (h, w, c) = 5h + w.
std::vector<double> numbered_map() {
    std::vector<double> x(100);
    for (size_t i = 0; i < x.size(); ++i) {
        // i / 4 is the pixel number, and splitting it into row times 5 plus column gives it back:
        // i = 27 is pixel 6, row 1 and column 1, so 5 + 1 = 6. All four channels hold the same
        // value.
        x[i] = static_cast<double>(i / 4 / 5 * 5 + i / 4 % 5);
    }
    return x;
}

// input (h, w, c) = 5h + w on a 5 x 5 map; 3 x 3 windows, stride 2,
// padding 1. Max: 6, 8, 9 / 16, 18, 19 / 21, 23, 24. Average over the
// whole window area (9), cells outside counting as zeros: the corner
// (0, 1, 5, 6) gives 12 / 9, the centre (rows and columns 1 .. 3) 108 / 9.
TEST_F(NumericEvaluatorTest, PoolingWindowsClippedToTheInput) {
    const std::vector<double> x = numbered_map();
    const std::vector<double> max = run(max_pool(numbers::float32), {{"input", x}});
    ASSERT_EQ(max.size(), 36u);
    const double expected[9] = {6, 8, 9, 16, 18, 19, 21, 23, 24};
    for (size_t i = 0; i < max.size(); ++i) {
        // The channels are equal, so i / 4 picks the window for all four. Cells of the padding
        // cannot win: no input is negative, and the windows are cut to the map.
        EXPECT_NEAR(max[i], expected[i / 4], 1e-9) << i;
    }
}

// Without include_padding the corner window holds 4 cells: 12 / 4; with
// it, the whole window area: 12 / 9. The centre holds all 9 either way.
TEST_F(NumericEvaluatorTest, AveragePoolingDividesByTheCellsInside) {
    const std::vector<double> x = numbered_map();
    const std::vector<double> avg = run(avg_pool(numbers::float32), {{"input", x}});
    ASSERT_EQ(avg.size(), 36u);
    // The first window covers just the values 0, 1, 5 and 6 of the map, so it gives 3. Index 4 x 4
    // is channel 0 of the fifth of nine windows, the centre one.
    EXPECT_NEAR(avg[0], 12.0 / 4.0, 1e-9);
    EXPECT_NEAR(avg[4 * 4], 12.0, 1e-9);
}

TEST_F(NumericEvaluatorTest, AveragePoolingWithPaddingDividesByTheWholeWindow) {
    const std::vector<double> x = numbered_map();
    std::vector<host_op> ops = avg_pool(numbers::float32);
    // Index 1 is the pool, between the graph's input and output. Key 3 on an average pool counts
    // the padding in the divisor, so the corner drops from 3 to 1.33 while the full centre window
    // stays at 12.
    ops[1].property({3, brem_test::property_value(BREM_ADAPTOR_DATATYPE_BOOL_8, {1})});
    const std::vector<double> avg = run(std::move(ops), {{"input", x}});
    ASSERT_EQ(avg.size(), 36u);
    EXPECT_NEAR(avg[0], 12.0 / 9.0, 1e-9);
    EXPECT_NEAR(avg[4 * 4], 12.0, 1e-9);
}

// All-one input: output o is 0.02 x the sum of weight row o's stored
// values ((37 i mod 15) - 7) plus bias o.
TEST_F(NumericEvaluatorTest, FullyConnectedRowsTimesTheInput) {
    const std::vector<double> out = run(fully_connected(numbers::float32), {{"input", std::vector<double>(16, 1.0)}});
    // Any 15 neighbouring weights sum to 0, so of a row's 16 just one is left over, equal to the
    // row's first. Row 0 leaves -7: 0.02 x -7 - 0.1 = -0.24. Row 2 leaves 7: 0.14 - 0.05 = 0.09.
    const std::vector<double> expected{-0.24, 0.03, 0.09, 0.06, 0.12, -0.12, 0.15, -0.09};
    ASSERT_EQ(out.size(), expected.size());
    for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_NEAR(out[i], expected[i], 1e-6) << i;
    }
}

// A one at input (0, 0, channel 0) spreads over output rows and columns
// 0 .. 1 (2 x 2 kernel, stride 2): weight (kh, kw, 0, oc) plus the bias;
// every other output pixel is the bias.
TEST_F(NumericEvaluatorTest, TransposedConvolutionSpreadsEachInput) {
    std::vector<double> x(64, 0.0);
    x[0] = 1.0;
    const std::vector<double> out = run(transposed_conv(numbers::float32), {{"input", x}});
    ASSERT_EQ(out.size(), 256u);
    // Indexed by kernel row, kernel column and output channel. The weight for (kh, kw, 0, oc) is
    // number (2 kh + kw) x 16 + oc: for (1, 0, 0, 0) that is 32, stored as 7, and 0.14 - 0.1 =
    // 0.04.
    const double corner[2][2][4] = {{{-0.24, 0.03, 0.09, 0.06}, {-0.1, 0.17, -0.07, 0.2}},
                                    {{0.04, 0.01, 0.07, 0.04}, {-0.12, 0.15, -0.09, 0.18}}};
    for (int oh = 0; oh < 2; ++oh) {
        for (int ow = 0; ow < 2; ++ow) {
            for (int oc = 0; oc < 4; ++oc) {
                EXPECT_NEAR(out[static_cast<size_t>((oh * 8 + ow) * 4 + oc)], corner[oh][ow][oc], 1e-6);
            }
        }
    }
    // Pixel (2, 2) is the first diagonally beyond the patch the single one can reach, so channel 3
    // shows its bare bias 0.08.
    EXPECT_NEAR(out[(2 * 8 + 2) * 4 + 3], 0.08, 1e-6);
}

// A transposed convolution of rank-3 data given without a padding key: x
// [1, 3, 2] = (1, 2), (-1, 3), (2, 1); weight [3, 2, 2] as [tap][input
// channel][output channel] a0 [[1, 0], [0, 1]], a1 [[2, 1], [1, -1]], a2
// [[0, 1], [-1, 2]]; bias (0.5, -0.5); stride 2. Input i reaches output
// 2i + a with x_i . w_a (worked out beside the rank-3 transposed
// convolution's own rows): positions 0 .. 6 hold (1, 2), (4, -1), (-3, 8),
// (1, -4), (-1, 6), (5, 1), (-1, 4), none dropped ((3 - 1) x 2 + 3 = 7),
// each plus the bias.
TEST_F(NumericEvaluatorTest, ARankThreeTransposedConvolutionWithoutPadsReadsNone) {
    const brem_test::host_tensor x(1, "x", BREM_ADAPTOR_DATATYPE_FLOAT_32, {1, 3, 2});
    brem_test::host_tensor weight(2, "weight", BREM_ADAPTOR_DATATYPE_FLOAT_32, {3, 2, 2});
    weight.constant(std::vector<float>{1, 0, 0, 1, 2, 1, 1, -1, 0, 1, -1, 2});
    brem_test::host_tensor bias(3, "bias", BREM_ADAPTOR_DATATYPE_FLOAT_32, {2});
    bias.constant(std::vector<float>{0.5f, -0.5f});
    const brem_test::host_tensor y(4, "y", BREM_ADAPTOR_DATATYPE_FLOAT_32, {1, 7, 2});
    brem_test::host_op tc(BREM_ADAPTOR_OP_TRANSPOSE_CONV2D, "tc");
    // Just the stride under key 0, a single number as there is one spatial axis; key 1, the
    // padding, is left out on purpose. Position 2 shows the overlap: input 0 gives (-2, 5) through
    // a2 and input 1 gives (-1, 3) through a0, together (-3, 8), and with the bias (-2.5, 7.5).
    tc.input(x).input(weight).input(bias).output(y).property(brem_test::int_property(0, {2}));
    const std::vector<double> out =
        run({brem_test::graph_input(x), tc, brem_test::graph_output(y)}, {{"x", {1, 2, -1, 3, 2, 1}}});
    const std::vector<double> expected = {1.5, 1.5, 4.5, -1.5, -2.5, 7.5, 1.5, -4.5, -0.5, 5.5, 5.5, 0.5, -0.5, 3.5};
    ASSERT_EQ(out.size(), expected.size());
    for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_NEAR(out[i], expected[i], 1e-6) << i;
    }
}

TEST_F(NumericEvaluatorTest, SoftmaxAlongTheLastAxis) {
    std::vector<double> x(8);
    for (size_t i = 0; i < x.size(); ++i) x[i] = 0.1 * static_cast<double>(i);
    const std::vector<double> out = run(softmax(numbers::float32), {{"input", x}});
    // Each value is e^0.1 = 1.10517 times the one before, and the first is 1 over the sum of the
    // eight exponentials, 11.6528. A softmax taken over the other axis, of extent 1, would give
    // eight ones.
    const std::vector<double> expected{0.085816, 0.094841, 0.104816, 0.115839,
                                       0.128022, 0.141487, 0.156367, 0.172812};
    ASSERT_EQ(out.size(), expected.size());
    for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_NEAR(out[i], expected[i], 1e-6) << i;
    }
}

// A softmax that took over a multiplication by 2 computes softmax(2 x):
// x = 0, 0.5, 1, 1.5 gives e^k / (1 + e + e^2 + e^3), k = 0 .. 3.
TEST(NumericEvaluatorSoftmaxTest, FusedMultiplicationScalesTheInput) {
    // Built from kit nodes and not through the host API, because the scalar of a fused
    // multiplication lives in the node's own record, where a fusion would leave it.
    zun_test_graph g = zun_test_kit_build({{"in", 0, INPUT_NODE, NOP, {{1, 4}, ZUN_NN_FLOAT32}},
                                           {"softmax", 1, OP_NODE, SOFTMAX, {{1, 4}, ZUN_NN_FLOAT32}},
                                           {"out", 2, OUTPUT_NODE}},
                                          {{"in", "softmax", "out"}});
    ASSERT_TRUE(g);
    auto* record = zun_test_record<zun_nn_softmax_properties>(g, "softmax");
    ASSERT_NE(record, nullptr);
    // Has to be set before the evaluation, which reads the record. Left at a neutral 1, the ratio
    // of neighbouring results would be e^0.5 and not e.
    record->fused_mul_scalar() = 2.0f;
    zun_test_graph_evaluator::result result;
    // Evaluation inputs are keyed by tensor name, and the kit names the tensors itself, so the
    // name is read from the input node's output port and not assumed.
    const zun_nn_tensor* input = g["in"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    ASSERT_NE(input, nullptr);
    ASSERT_EQ(zun_test_graph_evaluator::evaluate(*g.graph, {{input->name(), {0.0, 0.5, 1.0, 1.5}}}, result), "");
    ASSERT_EQ(result.outputs.size(), 1u);
    const std::vector<double> expected{0.032059, 0.087144, 0.236883, 0.643914};
    const std::vector<double>& out = result.outputs.begin()->second;
    ASSERT_EQ(out.size(), expected.size());
    for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_NEAR(out[i], expected[i], 1e-6) << i;
    }
}

// Rows 0 and 2, channels 1 .. 2 of input values 0 .. 63 (the flat index):
// output (r, w, c) = ((2 r) x 4 + w) x 4 + 1 + c. Padding one pixel of
// zeros around: output (1, 1, c) is input (0, 0, c), the border 0.
TEST_F(NumericEvaluatorTest, SliceAndPadByPosition) {
    std::vector<double> x(64);
    for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<double>(i);
    const std::vector<double> sliced = run(strided_slice(numbers::float32), {{"input", x}});
    ASSERT_EQ(sliced.size(), 16u);
    for (size_t i = 0; i < sliced.size(); ++i) {
        // Splits the flat output index over an output of 2 rows, 4 columns and 2 channels. For i =
        // 8 that is row 1, column 0, channel 0, expected to be 2 x 4 x 4 + 1 = 33.
        const size_t r = i / 8, w = i / 2 % 4, c = i % 2;
        EXPECT_EQ(sliced[i], static_cast<double>(((2 * r) * 4 + w) * 4 + 1 + c)) << i;
    }
}

TEST_F(NumericEvaluatorTest, PadSurroundsWithZeros) {
    std::vector<double> x(64);
    // Counts from 1 so that a 0 in the result can come from the border alone.
    for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<double>(i + 1);
    const std::vector<double> padded = run(pad(numbers::float32), {{"input", x}});
    ASSERT_EQ(padded.size(), 144u);
    EXPECT_EQ(padded[0], 0.0);
    // Output (1, 1, 2) is input (0, 0, 2), the third value, and (4, 4, 3) below is the last input
    // value, 64. The two corners tested around them belong to the border, so a shift by one pixel
    // in either direction is noticed.
    EXPECT_EQ(padded[(1 * 6 + 1) * 4 + 2], 3.0);
    EXPECT_EQ(padded[(4 * 6 + 4) * 4 + 3], 64.0);
    EXPECT_EQ(padded[(5 * 6 + 5) * 4 + 3], 0.0);
}

// Batch norm in float: channel 1 takes 1.5 x (x + 0.1) / sqrt(0.25) - 0.2.
// Zero input, so the convolution gives its bias 0.03 there:
// 3 x 0.13 - 0.2 = 0.19.
TEST_F(NumericEvaluatorTest, BatchNormWithMeanAndVariance) {
    const std::vector<double> out = run(conv_batchnorm(numbers::float32), {{"input", std::vector<double>(64, 0.0)}});
    ASSERT_EQ(out.size(), 64u);
    // Index 1 is channel 1 of the first pixel. That channel has a mean, a variance and a bias that
    // are all off their neutral values, so leaving out any of the three changes the number.
    EXPECT_NEAR(out[1], 0.19, 1e-5);
}

// ---- A NOP hands its input's bytes on under its output's shape and storage
// order. Input (h, w, c) = 6 h + 2 w + c on 2 x 3 x 2, stored as it reads;
// a transpose to (c, h, w) whose output is stored channels last moves no
// bytes and became a NOP: output (c, h, w) is still 6 h + 2 w + c, that is
// 0, 2, 4, 6, 8, 10, then 1, 3, .., 11. Orders alike (a reshape) keep the
// values in their order.
struct nop_row {
    // out_order lists the output's dimensions from the outermost in memory to the innermost, while
    // expected is in the logical order of out_shape. When the two orders differ, the values seem
    // to be permuted although no byte has moved.
    const char* name;
    zun_nn_tensor_shape in_shape;
    zun_nn_tensor_shape out_shape;
    std::vector<int32_t> out_order;
    std::vector<double> expected;
};
// Found by googletest through the parameter's namespace; it prints the row's name in place of a
// dump of the object's bytes.
void PrintTo(const nop_row& r, std::ostream* os) { *os << r.name; }

class NumericEvaluatorNopTest : public ::testing::TestWithParam<nop_row> {};

TEST_P(NumericEvaluatorNopTest, OutputReadsTheInputsBytes) {
    const nop_row& r = GetParam();
    zun_test_tensor_desc in{r.in_shape};
    // The input is stored in the plain order of its dimensions, so value i sits at place i. The
    // output below gets its order from the row, and the difference between the two is what the
    // test is about.
    in.layout.set_default(static_cast<int>(r.in_shape.size()));
    zun_test_tensor_desc out{r.out_shape};
    out.layout.order = r.out_order;
    zun_test_graph g = zun_test_kit_build(
        {{"in", 0, INPUT_NODE, NOP, in}, {"view", 1, OP_NODE, NOP, out}, {"out", 2, OUTPUT_NODE}},
        {{"in", "view", "out"}});
    ASSERT_TRUE(g);
    std::vector<double> x(12);
    for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<double>(i);
    zun_test_graph_evaluator::result result;
    const zun_nn_tensor* input = g["in"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    ASSERT_NE(input, nullptr);
    ASSERT_EQ(zun_test_graph_evaluator::evaluate(*g.graph, {{input->name(), x}}, result), "");
    ASSERT_EQ(result.outputs.size(), 1u);
    EXPECT_EQ(result.outputs.begin()->second, r.expected);
}

// In the first row, output (c, h, w) = (1, 0, 2) is entry 8 of the list; its place in memory is 6
// x 0 + 2 x 2 + 1 = 5, hence the value 5. The second row changes the rank but not the order, so
// the list counts up.
INSTANTIATE_TEST_SUITE_P(
    Views, NumericEvaluatorNopTest,
    ::testing::Values(nop_row{"TransposeStoredAsItsInput", {1, 2, 3, 2}, {1, 2, 2, 3}, {0, 2, 3, 1},
                              {0, 2, 4, 6, 8, 10, 1, 3, 5, 7, 9, 11}},
                      nop_row{"ReshapeInStorageOrder", {1, 2, 3, 2}, {1, 3, 4}, {0, 1, 2},
                              {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}}),
    [](const ::testing::TestParamInfo<nop_row>& info) { return std::string(info.param.name); });

// A node kind without arithmetic in the evaluator (an error function here)
// is reported apart from a mismatch, so that a caller can skip the graph.
TEST(NumericEvaluatorUnknownKindTest, AnUnknownNodeKindIsReportedApart) {
    zun_test_graph g = zun_test_kit_build({{"in", 0, INPUT_NODE, NOP, {{1, 4}, ZUN_NN_FLOAT32}},
                                           {"erf", 1, OP_NODE, ERF, {{1, 4}, ZUN_NN_FLOAT32}},
                                           {"out", 2, OUTPUT_NODE}},
                                          {{"in", "erf", "out"}});
    ASSERT_TRUE(g);
    const zun_nn_tensor* input = g["in"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    ASSERT_NE(input, nullptr);
    zun_test_graph_evaluator::result result;
    const std::string report = zun_test_graph_evaluator::evaluate(*g.graph, {{input->name(), {0.0, 0.5, 1.0, 1.5}}},
                                                                  result);
    // Two things are asked of the report: that it is recognised as a kind without arithmetic, and
    // that it names the node, so a skipped graph can be traced to its cause.
    EXPECT_TRUE(zun_test_numeric_oracle::unevaluable(report)) << report;
    EXPECT_NE(report.find("node erf"), std::string::npos) << report;
}

// ---- The comparison: tolerances and the tensor it names.

zun_test_graph_evaluator::result evaluation(std::vector<double> out, double step, std::vector<double> b) {
    // Makes an evaluation by hand, with one output "out" and two inner tensors in the order a, b.
    // A step of 0 stands for FLOAT32 data and selects the relative tolerance. Tensor "a" is the
    // same in each result, so a difference in "b" is the first one unless a test alters "a"
    // afterwards.
    zun_test_graph_evaluator::result r;
    r.outputs["out"] = std::move(out);
    r.output_step["out"] = step;
    r.order = {"a", "b"};
    // The size is read before b is moved into its view, after which it could no longer be relied
    // on.
    const int32_t count = static_cast<int32_t>(b.size());
    r.views["a"] = {{{1.0, 1.0}, {2}, {0}, step, "node_a"}};
    r.views["b"] = {{std::move(b), {count}, {0}, step, "node_b"}};
    return r;
}

TEST(NumericOracleCompareTest, FixedPointOutputsAgreeWithinTwoSteps) {
    // The second element differs by 0.2, exactly two steps of 0.1, so this pins the limit itself
    // as still accepted.
    EXPECT_EQ(zun_test_numeric_oracle::compare(evaluation({1.0, 2.0}, 0.1, {3.0, 3.0}),
                                               evaluation({1.0, 2.2}, 0.1, {3.0, 3.0})),
              "");
}

TEST(NumericOracleCompareTest, FloatOutputsAgreeWithinARelativeTenThousandth) {
    // For a value of 100 a ten-thousandth is 0.01: a difference of 0.005 passes and one of 0.02
    // does not.
    EXPECT_EQ(zun_test_numeric_oracle::compare(evaluation({100.0}, 0.0, {3.0, 3.0}),
                                               evaluation({100.005}, 0.0, {3.0, 3.0})),
              "");
    EXPECT_NE(zun_test_numeric_oracle::compare(evaluation({100.0}, 0.0, {3.0, 3.0}),
                                               evaluation({100.02}, 0.0, {3.0, 3.0})),
              "");
}

TEST(NumericOracleCompareTest, NotANumberAgreesOnlyWithNotANumber) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Any ordering comparison with NaN is false, so a plain test for a difference above the
    // tolerance would let NaN agree with everything. The cases cover NaN on both sides, on one
    // side in FLOAT32, and on one side with a fixed-point step.
    EXPECT_EQ(zun_test_numeric_oracle::compare(evaluation({nan, 2.0}, 0.0, {3.0, 3.0}),
                                               evaluation({nan, 2.0}, 0.0, {3.0, 3.0})),
              "");
    EXPECT_NE(zun_test_numeric_oracle::compare(evaluation({nan, 2.0}, 0.0, {3.0, 3.0}),
                                               evaluation({0.0, 2.0}, 0.0, {3.0, 3.0})),
              "");
    EXPECT_NE(zun_test_numeric_oracle::compare(evaluation({1.0, 2.0}, 0.1, {3.0, 3.0}),
                                               evaluation({nan, 2.0}, 0.1, {3.0, 3.0})),
              "");
}

TEST(NumericOracleCompareTest, AMismatchNamesTheFirstSharedTensorThatDiffers) {
    // The output is off by five steps and so is b, while a, which comes earlier in the order,
    // agrees. The report must therefore pass over a and name b along with the node that made it.
    const std::string report = zun_test_numeric_oracle::compare(evaluation({1.0, 2.0}, 0.1, {3.0, 3.0}),
                                                                 evaluation({1.0, 2.5}, 0.1, {3.0, 3.5}));
    EXPECT_FALSE(zun_test_numeric_oracle::unevaluable(report));
    EXPECT_NE(report.find("output out differs at element 1"), std::string::npos) << report;
    EXPECT_NE(report.find("\"b\" (made by node_b)"), std::string::npos) << report;
}

// "b" holds logical extents [1, 2] before the stages and [2, 1] after,
// which no annotation relates: not named; "a", of one shape, is compared.
TEST(NumericOracleCompareTest, ATensorOfAnotherShapeIsNotNamed) {
    // Element by element the two lists for b differ by ten steps, yet they may be one tensor
    // stored transposed. The test wants the output mismatch reported without b being blamed for
    // it.
    zun_test_graph_evaluator::result before = evaluation({1.0, 2.0}, 0.1, {3.0, 4.0});
    zun_test_graph_evaluator::result after = evaluation({1.0, 2.5}, 0.1, {4.0, 3.0});
    before.views["b"].front().extent = {1, 2};
    before.views["b"].front().dims = {0, 1};
    after.views["b"].front().extent = {2, 1};
    after.views["b"].front().dims = {0, 1};
    EXPECT_NE(zun_test_numeric_oracle::compare(before, after).find("no shared intermediate tensor differs"),
              std::string::npos);
    // Now a, whose shape is the same on both sides, differs too. It has to be named, which shows
    // that the search goes on being useful while b is left out of it.
    after.views["a"].front().logical = {1.0, 1.5};
    EXPECT_NE(zun_test_numeric_oracle::compare(before, after).find("\"a\" (made by node_a) differs at element 1"),
              std::string::npos);
}

// ---- Arithmetic of the operations a host may add: hand-computed values.

// A = [[1, 2, 3], [4, 5, 6]] times B = [[1, 0], [0, 1], [1, 1]] is
// [[4, 5], [10, 11]]. A bias C of shape [2, 1] adds 10 to row 0 and 20 to
// row 1: [[14, 15], [30, 31]]; one of shape [1, 2] adds 10 to column 0 and
// 20 to column 1: [[14, 25], [20, 31]].
struct gemm_bias_row {
    // Both shapes hold the same two values, 10 and 20, so the shape alone decides between one
    // value per row and one per column.
    const char* name;
    zun_nn_tensor_shape bias_shape;
    std::vector<double> expected;
};

void PrintTo(const gemm_bias_row& row, std::ostream* os) { *os << row.name; }

class NumericEvaluatorGemmBiasTest : public ::testing::TestWithParam<gemm_bias_row> {};

TEST_P(NumericEvaluatorGemmBiasTest, BiasIsReadByItsShape) {
    const gemm_bias_row& row = GetParam();
    zun_test_graph g = zun_test_kit_graph();
    ASSERT_NE(zun_test_add_input(g, "a", 0, {{2, 3}, ZUN_NN_FLOAT32}), nullptr);
    ASSERT_NE(zun_test_add_constant<float>(g, "b", 1, {{3, 2}, ZUN_NN_FLOAT32}, {1, 0, 0, 1, 1, 1}), nullptr);
    ASSERT_NE(zun_test_add_constant<float>(g, "c", 2, {row.bias_shape, ZUN_NN_FLOAT32}, {10, 20}), nullptr);
    zun_nn_node* gemm = zun_test_add_op(g, "gemm", 3, GEMM, {{2, 2}, ZUN_NN_FLOAT32});
    ASSERT_NE(gemm, nullptr);
    ASSERT_NE(zun_test_add_output(g, "out", 4), nullptr);
    // Links the main path through the first ports. The two constants are then connected to ports 1
    // and 2 by hand, as a chain cannot express a node with several inputs.
    ASSERT_EQ(zun_test_link(g, {"a", "gemm", "out"}), 0);
    ASSERT_EQ(zun_test_connect(g, "b", 0, "gemm", 1), 0);
    ASSERT_EQ(zun_test_connect(g, "c", 0, "gemm", 2), 0);
    zun_nn_shape_annotation rows_columns;
    rows_columns.order = {0, 1};
    // The two matrices and port 3 are marked as rows by columns. The bias on port 2 gets no
    // annotation, so its shape is all there is to say how it spreads over the product.
    for (int port : {0, 1, 3}) {
        ASSERT_EQ(gemm->set_shape_annotation(port, rows_columns), 0);
    }
    const zun_nn_tensor* input = g["a"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    zun_test_graph_evaluator::result result;
    ASSERT_EQ(zun_test_graph_evaluator::evaluate(*g.graph, {{input->name(), {1, 2, 3, 4, 5, 6}}}, result), "");
    ASSERT_EQ(result.outputs.size(), 1u);
    EXPECT_EQ(result.outputs.begin()->second, row.expected);
}

INSTANTIATE_TEST_SUITE_P(Shapes, NumericEvaluatorGemmBiasTest,
                         ::testing::Values(gemm_bias_row{"PerRow", {2, 1}, {14, 15, 30, 31}},
                                           gemm_bias_row{"PerColumn", {1, 2}, {14, 25, 20, 31}}),
                         [](const ::testing::TestParamInfo<gemm_bias_row>& info) {
                             return std::string(info.param.name);
                         });

// Float input [1, 2, 4]: row 0 = 0.5, 2, 2, -1; row 1 = 3, -2, 0, -2. Arg
// max along the last axis takes the first largest: 1, 0; arg min the first
// smallest: 3, 1.
struct arg_row {
    // expected is given as doubles since the evaluator returns values of any tensor type, INT32
    // indices among them, in that form.
    const char* name;
    BremAdaptor_OpType_t code;
    std::vector<double> expected;
};

void PrintTo(const arg_row& row, std::ostream* os) { *os << row.name; }

// Combines the helpers of the evaluator fixture with a parameter, so the tests can call run()
// directly.
class NumericEvaluatorArgTest : public NumericEvaluatorTest, public ::testing::WithParamInterface<arg_row> {};

TEST_P(NumericEvaluatorArgTest, TakesTheFirstIndex) {
    // Each row holds its extreme value twice where it matters: 2 at indices 1 and 2 of the first
    // row and -2 at 1 and 3 of the second, so taking the last index in place of the first would
    // show. Without key 1 the axis is dropped, which gives the index shape {1, 2}.
    const host_tensor input(1, "input", BREM_ADAPTOR_DATATYPE_FLOAT_32, {1, 2, 4});
    const host_tensor index(2, "index", BREM_ADAPTOR_DATATYPE_INT_32, {1, 2});
    const std::vector<double> out =
        run({brem_test::graph_input(input),
             host_op(GetParam().code, "arg").input(input).output(index).property(brem_test::int_property(0, {2})),
             brem_test::graph_output(index)},
            {{"input", {0.5, 2, 2, -1, 3, -2, 0, -2}}});
    EXPECT_EQ(out, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Kinds, NumericEvaluatorArgTest,
                         ::testing::Values(arg_row{"ArgMax", BREM_ADAPTOR_OP_ARGMAX, {1, 0}},
                                           arg_row{"ArgMin", BREM_ADAPTOR_OP_ARGMIN, {3, 1}}),
                         [](const ::testing::TestParamInfo<arg_row>& info) { return std::string(info.param.name); });

// Input [1, 3, 2] = 0 .. 5; indices 2 and -3 along axis 1 pick rows 2 and
// 0: 4, 5, 0, 1.
TEST_F(NumericEvaluatorTest, GatherPicksRowsCountingNegativeIndicesFromTheEnd) {
    const host_tensor input(1, "input", BREM_ADAPTOR_DATATYPE_FLOAT_32, {1, 3, 2});
    host_tensor indices(2, "indices", BREM_ADAPTOR_DATATYPE_INT_32, {2});
    // Axis 1 has 3 rows, so -3 means 3 - 3 = 0, the lowest index that is still valid. The picks
    // are out of order, so a gather that sorted them would fail.
    indices.constant(std::vector<int32_t>{2, -3});
    const host_tensor out_t(3, "gathered", BREM_ADAPTOR_DATATYPE_FLOAT_32, {1, 2, 2});
    const std::vector<double> out =
        run({brem_test::graph_input(input),
             host_op(BREM_ADAPTOR_OP_GATHER, "gather").input(input).input(indices).output(out_t).property(
                 brem_test::int_property(0, {1})),
             brem_test::graph_output(out_t)},
            {{"input", {0, 1, 2, 3, 4, 5}}});
    EXPECT_EQ(out, (std::vector<double>{4, 5, 0, 1}));
}

// A cast to INT32 rounds toward zero and saturates: 1.7 -> 1, -1.7 -> -1,
// 3e10 -> 2147483647, -0.2 -> 0.
TEST_F(NumericEvaluatorTest, CastToAnIntegerRoundsTowardZeroAndSaturates) {
    const host_tensor input(1, "input", BREM_ADAPTOR_DATATYPE_FLOAT_32, {1, 4});
    const host_tensor out_t(2, "cast", BREM_ADAPTOR_DATATYPE_INT_32, {1, 4});
    // 3e10 is above the INT32 limit and has to stop there. -1.7 tells rounding toward zero, -1,
    // from rounding down or to nearest, both -2. The exact comparison is sound as a double holds
    // every INT32 value.
    const std::vector<double> out = run({brem_test::graph_input(input),
                                         brem_test::unary(BREM_ADAPTOR_OP_CAST, "cast", input, out_t),
                                         brem_test::graph_output(out_t)},
                                        {{"input", {1.7, -1.7, 3e10, -0.2}}});
    EXPECT_EQ(out, (std::vector<double>{1, -1, 2147483647.0, 0}));
}

// [1, 2, 3] = [[1, 2, 3], [4, 5, 6]] times [[1, 0], [0, 1], [1, 1]] plus
// the bias (0.5, -1) per column: [[4.5, 4], [10.5, 10]].
TEST_F(NumericEvaluatorTest, MatMulOverTheLastTwoDimensionsPlusBias) {
    const host_tensor input(1, "input", BREM_ADAPTOR_DATATYPE_FLOAT_32, {1, 2, 3});
    host_tensor b(2, "b", BREM_ADAPTOR_DATATYPE_FLOAT_32, {3, 2});
    // Row 0 traced: 1 x 1 + 2 x 0 + 3 x 1 = 4 and 1 x 0 + 2 x 1 + 3 x 1 = 5, then 4 + 0.5 and 5 -
    // 1. The constant has rank 2 and serves the batch of one, and the bias runs along the last
    // dimension.
    b.constant(std::vector<float>{1, 0, 0, 1, 1, 1});
    host_tensor bias(3, "bias", BREM_ADAPTOR_DATATYPE_FLOAT_32, {2});
    bias.constant(std::vector<float>{0.5f, -1.0f});
    const host_tensor out_t(4, "product", BREM_ADAPTOR_DATATYPE_FLOAT_32, {1, 2, 2});
    const std::vector<double> out =
        run({brem_test::graph_input(input),
             host_op(BREM_ADAPTOR_OP_MATMUL, "matmul").input(input).input(b).input(bias).output(out_t),
             brem_test::graph_output(out_t)},
            {{"input", {1, 2, 3, 4, 5, 6}}});
    EXPECT_EQ(out, (std::vector<double>{4.5, 4, 10.5, 10}));
}

// ---- Host meanings the evaluator reads: nearest rounding, pytorch half
// pixel, IEEE results on FLOAT32 data.

brem_test::host_property int_key(uint32_t key, int32_t value) { return brem_test::int_property(key, {value}); }

// mode is the raw number handed over under key 3 of the resize operation; the instantiation below
// pairs each number with its rounding.
struct nearest_row {
    const char* name;
    int32_t mode;
    std::vector<double> expected;
};

class NumericEvaluatorNearestTest : public NumericEvaluatorTest, public ::testing::WithParamInterface<nearest_row> {};

// Width 4 -> 3 at half pixel: source positions 1/6, 1.5 and 17/6 of
// x = 10, 20, 30, 40. Only the position 1.5 tells a half rounded down
// (index 1) from one rounded up (2); floor and ceil differ everywhere.
TEST_P(NumericEvaluatorNearestTest, RoundsBySourcePositionAsTheModeSays) {
    const std::vector<double> out = run(
        single_op(numbers::float32, BREM_ADAPTOR_OP_RESIZE, "resize", {1, 1, 4, 1}, {1, 1, 3, 1},
                  {int_key(1, 0), int_key(2, 0), int_key(3, GetParam().mode)}),
        {{"input", {10, 20, 30, 40}}});
    EXPECT_EQ(out, GetParam().expected);
}

// The first position, 1/6, gives source 0 in all modes but ceil, and the last, 17/6, gives source
// 3 in all but floor. With the tie in the middle, no two modes share a result.
INSTANTIATE_TEST_SUITE_P(
    Modes, NumericEvaluatorNearestTest,
    ::testing::Values(nearest_row{"HalfDown", 0, {10, 20, 40}}, nearest_row{"HalfUp", 1, {10, 30, 40}},
                      nearest_row{"Floor", 2, {10, 20, 30}}, nearest_row{"Ceil", 3, {20, 30, 40}}),
    [](const ::testing::TestParamInfo<nearest_row>& info) { return std::string(info.param.name); });

// Width 4 -> 1, bilinear: pytorch half pixel reads source 0 (10); half
// pixel reads position 4 / 2 - 0.5 = 1.5, between 20 and 30 (25).
TEST_F(NumericEvaluatorTest, PytorchHalfPixelReadsTheFirstSourceForExtentOne) {
    const std::vector<double> x{10, 20, 30, 40};
    // Key 1 chooses the coordinate rule, which is the one thing that varies, and key 2 at 1
    // selects bilinear sampling. Both networks carry the same tensor names and ids, hence the new
    // graph between the two runs.
    const auto resize = [](int32_t transformation) {
        return single_op(numbers::float32, BREM_ADAPTOR_OP_RESIZE, "resize", {1, 1, 4, 1}, {1, 1, 1, 1},
                         {int_key(1, transformation), int_key(2, 1)});
    };
    EXPECT_EQ(run(resize(1), {{"input", x}}), (std::vector<double>{10}));
    fresh();
    EXPECT_EQ(run(resize(0), {{"input", x}}), (std::vector<double>{25}));
}

// FLOAT32: 1 / 0 = +inf, -1 / 0 = -inf, 0 / 0 = NaN, 3 / 2 = 1.5.
TEST_F(NumericEvaluatorTest, FloatDivisionByZeroIsInfinityOrNan) {
    std::vector<double> x(64, 3.0), y(64, 2.0);
    x[0] = 1.0;
    x[1] = -1.0;
    x[2] = 0.0;
    // The first three divisors are zero and the rest stay 2, so one run covers both infinities,
    // the undefined case and an ordinary quotient.
    y[0] = y[1] = y[2] = 0.0;
    const std::vector<double> out =
        run(binary_op(numbers::float32, BREM_ADAPTOR_OP_DIVIDE, "div", kMap), {{"x", x}, {"y", y}});
    ASSERT_EQ(out.size(), 64u);
    EXPECT_EQ(out[0], std::numeric_limits<double>::infinity());
    EXPECT_EQ(out[1], -std::numeric_limits<double>::infinity());
    EXPECT_TRUE(std::isnan(out[2]));
    EXPECT_EQ(out[3], 1.5);
}

// FLOAT32 outside the domain gives the host's floats: log(-1) = NaN,
// log 0 = -inf (log 1 = 0); sqrt(-4) = NaN (sqrt 0 = 0, sqrt 9 = 3).
TEST_F(NumericEvaluatorTest, FloatLogAndSqrtOutsideTheDomainAreNanOrInfinity) {
    constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
    constexpr double kInf = std::numeric_limits<double>::infinity();
    struct row {
        BremAdaptor_OpType_t code;
        std::vector<double> in, expected;
    };
    // Each row mixes inputs outside the domain, on its edge and inside it, so a special case that
    // spread to ordinary values would be noticed too.
    const row rows[] = {{BREM_ADAPTOR_OP_LOG, {-1, 0, 1}, {kNan, -kInf, 0}},
                        {BREM_ADAPTOR_OP_SQRT, {-4, 0, 9}, {kNan, 0, 3}}};
    for (const row& r : rows) {
        const std::vector<double> out =
            run(single_op(numbers::float32, r.code, "f", {1, 3}, {1, 3}, {}), {{"input", r.in}});
        ASSERT_EQ(out.size(), r.expected.size()) << r.code;
        for (size_t i = 0; i < out.size(); ++i) {
            // NaN is unequal to itself, so an equality check against it could never pass;
            // infinities do compare equal and take the other branch.
            if (std::isnan(r.expected[i])) {
                EXPECT_TRUE(std::isnan(out[i])) << r.code << " " << i;
            } else {
                EXPECT_EQ(out[i], r.expected[i]) << r.code << " " << i;
            }
        }
        // Both rows build a network with the same ids and names, so each starts from an empty
        // graph. After the last row this leaves an empty graph for the fixture to tear down.
        fresh();
    }
}

// INT8 (input step 0.05, output step 0.1): a grid holds no NaN, so the
// square root of -0.5 reads 0; sqrt 0.25 = 0.5, sqrt 1 = 1.
TEST_F(NumericEvaluatorTest, FixedPointSqrtOfANegativeReadsZero) {
    const std::vector<double> out =
        run(single_op(numbers::int8_per_tensor, BREM_ADAPTOR_OP_SQRT, "sqrt", {1, 3}, {1, 3}, {}),
            {{"input", {-0.5, 0.25, 1}}});
    ASSERT_EQ(out.size(), 3u);
    // The tolerance is tight here because 0 is exact on any grid with offset 0. The other two
    // allow 1e-6, as the steps are floats and 5 x 0.1f is not exactly 0.5.
    EXPECT_NEAR(out[0], 0.0, 1e-9);
    EXPECT_NEAR(out[1], 0.5, 1e-6);
    EXPECT_NEAR(out[2], 1.0, 1e-6);
}

} // namespace

namespace {

// The stage compiler copies a host compiler's settings, but not its debug
// level: that is the process's one log level, and a copy made while the
// oracle runs would silence (or flood) every later compile in the process.
TEST(NumericOracleStageCompiler, LeavesTheProcessLogLevelAlone) {
    // Remembered so the last line can put it back: the level belongs to the process, and a changed
    // one would follow into each later test.
    const unsigned before = zun_nn_logging::level();
    zun_nn_compiler_ixo source;
    // One above the level set next, so a stage compiler that copied this setting would visibly
    // move the process's level.
    ASSERT_EQ(source.set_property(ZUN_NN_COMPILE_PROP_DEBUG_LEVEL, zun_nn_logging::LEVEL_ERROR + 1), 0);
    // Comes after set_property() on purpose, as setting the debug level on the source changes the
    // process's level as well. From here on any change must come from the stage compiler, which is
    // made and destroyed in the block below.
    zun_nn_logging::set_level(zun_nn_logging::LEVEL_ERROR);
    { zun_test_graph_stage_compiler stages(source); }
    // Not a fatal check, so the level is restored below even when this comparison fails.
    EXPECT_EQ(zun_nn_logging::level(), static_cast<unsigned>(zun_nn_logging::LEVEL_ERROR));
    zun_nn_logging::set_level(before);
}

} // namespace
