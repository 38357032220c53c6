// Networks and call sequences the compile and call-sequence fuzzers of the
// C API found mishandled, made as a host makes them.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "brem_engine/brem_adaptor/src/brem_adaptor_to_zun.h"
#include "brem_engine/brem_adaptor/src/brem_zun_to_ixo.h"
#include "fuzz/brem_adaptor_compile_fuzz_network_v1.h"
#include "include/BremAdaptor.h"
#include "ir/zun_nn_logging.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_host.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_oracle.h"
#include "tests/common/zun_test_host_networks.h"
#include "tests/common/zun_test_ixo_dimensions.h"
#include "tests/common/zun_test_ixo_reader.h"
#include "tests/common/zun_test_graph_evaluator.h"
#include "tests/common/zun_test_numeric_oracle.h"
#include "tests/compiler/zun_test_compiler_fakes.h"
#include "tests/common/zun_test_cpu_timer.h"

namespace {

using brem_test::host_op;
using brem_test::host_tensor;

// The search's limit is about four seconds of an optimised build; a
// sanitizer build on a loaded machine took 40 seconds for the whole compile.
constexpr double kSecondsAllowed = 120;

class FuzzFindings : public brem_test::graph_test {
protected:
    host_tensor activation(brem_test::dims_t dims) {
        const uint32_t id = ++mId;
        host_tensor t(id, "t" + std::to_string(id), BREM_ADAPTOR_DATATYPE_INT_8, std::move(dims));
        t.per_tensor(0.05f, 0, 8);
        return t;
    }
    // `count` 1 x 1 filters over `channels`: values cycle -3 .. 3.
    host_tensor filters(uint32_t channels, uint32_t count) {
        const uint32_t id = ++mId;
        host_tensor t(id, "c" + std::to_string(id), BREM_ADAPTOR_DATATYPE_INT_8, {1, 1, channels, count});
        std::vector<int8_t> values(channels * count);
        for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int8_t>(static_cast<int>(i % 7) - 3);
        t.constant(values).per_tensor(0.01f, 0, 8);
        return t;
    }
    int32_t add_all() {
        for (host_op& op : mOps) {
            const int32_t status = add(op);
            if (status != BREM_ADAPTOR_SUCCESS) {
                return status;
            }
        }
        return BremAdaptor_graph_generate(mGraph);
    }

    uint32_t mId = 0;
    std::vector<host_op> mOps;
};

// A MATMUL of [1, 8, 6, 2] by an INT8 [2, 12] (0.01) with an INT32 addend
// [6, 12] (0.0005), then an ADD of an INT8 constant [12] (0.01): folding the
// addition into the addend would sum stored values of two types and grids.
// The ADD stays, and the compile goes on to the rule that refuses a
// fixed-point MATMUL of a constant, by name; the fold failed the compile
// with "Failed graph transform: fold matmul + add", naming no node.
TEST_F(FuzzFindings, AnAdditionOnAnotherGridThanTheMatmulAddendStays) {
    const host_tensor x = activation({1, 8, 6, 2});
    host_tensor w(++mId, "w", BREM_ADAPTOR_DATATYPE_INT_8, {2, 12});
    std::vector<int8_t> weights(24);
    for (size_t i = 0; i < weights.size(); ++i) weights[i] = static_cast<int8_t>(static_cast<int>(i % 7) - 3);
    w.constant(weights).per_tensor(0.01f, 0, 8);
    host_tensor addend(++mId, "addend", BREM_ADAPTOR_DATATYPE_INT_32, {6, 12});
    addend.constant(std::vector<int32_t>(72, 100)).per_tensor(0.0005f, 0, 32);
    host_tensor k(++mId, "k", BREM_ADAPTOR_DATATYPE_INT_8, {12});
    k.constant(std::vector<int8_t>{1, -2, 3, -4, 5, -6, 7, -8, 9, -10, 11, -12}).per_tensor(0.01f, 0, 8);
    const host_tensor product = activation({1, 8, 6, 12});
    const host_tensor sum = activation({1, 8, 6, 12});
    mOps = {brem_test::graph_input(x),
            host_op(BREM_ADAPTOR_OP_MATMUL, "matmul").input(x).input(w).input(addend).output(product),
            host_op(BREM_ADAPTOR_OP_ADD, "add").input(product).input(k).output(sum), brem_test::graph_output(sum)};
    ASSERT_EQ(add_all(), BREM_ADAPTOR_SUCCESS);
    const BremAdaptor_Config_t version{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4};
    ASSERT_EQ(BremAdaptor_set_config(mGraph, 1, &version), BREM_ADAPTOR_SUCCESS);
    zun_test_log_capture capture(zun_nn_logging::LEVEL_ERROR);
    EXPECT_NE(BremAdaptor_finalize(mGraph), BREM_ADAPTOR_SUCCESS);
    const std::string log = capture.take();
    EXPECT_EQ(zun_test_lines_with(log, "fold matmul + add").size(), 0u) << log;
    EXPECT_EQ(zun_test_lines_with(log, "node matmul (MATMUL) refused: a fixed-point matmul multiplies two computed "
                                       "operands; a constant operand is taken in float models only")
                  .size(),
              1u)
        << log;
}

// Input 3 x 4 x 3; two transposes of it, two softmaxes of the first, an
// average pool and a ReLU of the second softmax, then 22 convolutions of
// eight 1 x 1 filters in a chain; the second transpose, the first softmax,
// the pool and the last convolution are the graph's outputs. No packing
// order of its scratch pool reaches the pool's lower bound, so only the
// search clock or the bound on orders ends the random orders. They were
// counted at R x R units each (R the pool's rectangles), a small fraction
// of what a trial costs at
// the clock rate's calibration size (1,000 units a rectangle): the search of
// the fuzzed network this one stands for (83 rectangles) ran 168,385 orders,
// 83 seconds in a sanitizer build, where its limit is worth about 34; the
// clock alone ends it after 13,976, the bound of 4,096 orders first.
TEST_F(FuzzFindings, SmallPoolSearchStaysWithinItsLimit) {
    const host_tensor input = activation({1, 3, 4, 3});
    mOps.push_back(brem_test::graph_input(input));
    const host_tensor first = activation({1, 3, 3, 4});
    const host_tensor second = activation({1, 4, 3, 3});
    mOps.push_back(host_op(BREM_ADAPTOR_OP_TRANSPOSE, "first")
                       .input(input)
                       .output(first)
                       .property(brem_test::int_property(0, {0, 3, 1, 2})));
    mOps.push_back(host_op(BREM_ADAPTOR_OP_TRANSPOSE, "second")
                       .input(input)
                       .output(second)
                       .property(brem_test::int_property(0, {0, 2, 3, 1})));
    std::vector<host_tensor> softmaxes;
    for (const char* name : {"softmax_a", "softmax_b"}) {
        host_tensor out = activation({1, 3, 3, 4});
        out.per_tensor(1.0f / 256, 128, 8);  // q + 128 over 256: [0, 1)
        mOps.push_back(host_op(BREM_ADAPTOR_OP_SOFTMAX, name)
                           .input(first)
                           .output(out)
                           .property(brem_test::int_property(0, {3}))
                           .property(brem_test::float_property(1, {1.0f})));
        softmaxes.push_back(out);
    }
    const host_tensor pooled = activation({1, 1, 1, 4});
    mOps.push_back(host_op(BREM_ADAPTOR_OP_AVG_POOL, "pool")
                       .input(softmaxes[1])
                       .output(pooled)
                       .property(brem_test::int_property(0, {3, 3}))
                       .property(brem_test::int_property(1, {2, 2}))
                       .property(brem_test::int_property(2, {0, 0, 0, 0})));
    host_tensor chain = activation({1, 3, 3, 4});
    mOps.push_back(brem_test::unary(BREM_ADAPTOR_OP_RELU, "relu", softmaxes[1], chain));
    for (int k = 0; k < 22; ++k) {
        const host_tensor out = activation({1, 3, 3, 8});
        mOps.push_back(host_op(BREM_ADAPTOR_OP_CONV2D, "conv" + std::to_string(k))
                           .input(chain)
                           .input(filters(chain.dims.back(), 8))
                           .output(out)
                           .property(brem_test::int_property(0, {1, 1}))
                           .property(brem_test::int_property(1, {0, 0, 0, 0}))
                           .property(brem_test::int_property(3, {1, 1})));
        chain = out;
    }
    int outputs = 0;
    for (const host_tensor& out : {second, softmaxes[0], pooled, chain}) {
        mOps.push_back(host_op(BREM_ADAPTOR_OP_OUTPUT, "output" + std::to_string(outputs++)).input(out));
    }
    ASSERT_EQ(add_all(), BREM_ADAPTOR_SUCCESS);
    const BremAdaptor_Config_t version{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4};
    ASSERT_EQ(BremAdaptor_set_config(mGraph, 1, &version), BREM_ADAPTOR_SUCCESS);

    const zun_test_cpu_timer timer;
    ASSERT_EQ(BremAdaptor_finalize(mGraph), BREM_ADAPTOR_SUCCESS);
    const double seconds = timer.seconds();
    EXPECT_LT(seconds, kSecondsAllowed);
    const zun_test_ixo_model model = zun_test_read_ixo(serialized());
    EXPECT_EQ(model.faults_text(), "");
    EXPECT_EQ(zun_test_ixo_dimension_faults(model), std::vector<std::string>{});
}

// ---- Two graphs may carry one name, and so write one model file. A
// second finalize of a compiled graph kept its model but left the file to
// whatever the other graph wrote last: a successful finalize whose file was
// not its model. It writes the file again.
TEST_F(FuzzFindings, RepeatedFinalizeWritesItsModelAgain) {
    const BremAdaptor_Config_t version{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4};
    zun_test_host_network mine({BREM_ADAPTOR_DATATYPE_INT_8, 1, true, 4, 4, 3, 2});
    ASSERT_EQ(mine.build(mGraph), BREM_ADAPTOR_SUCCESS);
    ASSERT_EQ(BremAdaptor_set_config(mGraph, 1, &version), BREM_ADAPTOR_SUCCESS);
    ASSERT_EQ(BremAdaptor_finalize(mGraph), BREM_ADAPTOR_SUCCESS);
    const std::vector<uint8_t> model = serialized();
    ASSERT_EQ(zun_test_read_file("g.ixo"), model);

    BremAdaptor_GraphHandle_t other = nullptr;
    ASSERT_EQ(BremAdaptor_init("g", &other), BREM_ADAPTOR_SUCCESS);
    zun_test_host_network theirs({BREM_ADAPTOR_DATATYPE_INT_8, 2, false, 6, 5, 2, 3});
    EXPECT_EQ(theirs.build(other), BREM_ADAPTOR_SUCCESS);
    EXPECT_EQ(BremAdaptor_set_config(other, 1, &version), BREM_ADAPTOR_SUCCESS);
    EXPECT_EQ(BremAdaptor_finalize(other), BREM_ADAPTOR_SUCCESS);
    EXPECT_NE(zun_test_read_file("g.ixo"), model);
    release(other);

    EXPECT_EQ(BremAdaptor_finalize(mGraph), BREM_ADAPTOR_SUCCESS);
    EXPECT_EQ(serialized(), model);
    EXPECT_EQ(zun_test_read_file("g.ixo"), model);
}

// ---- A depthwise weight given as (kernel height, kernel width, channels,
// 1) was taken for one filter over every channel: FLOAT32 compiled into a
// layer whose weight disagrees with its output's channels, INT8 failed the
// compile in a bias rewrite without saying why. It is refused when added,
// naming the node and the weight's expected shape.

// Generates, compiles at version 4 and reads back the model binary a host
// would be handed: the reader finds no fault, convolutions' channel counts
// agree.
// Adds the compile harness's network of `bytes` (its first byte layout, in
// which these inputs were found) to `graph`.
void add_fuzzed_network(BremAdaptor_GraphHandle_t graph, const std::vector<uint8_t>& bytes) {
    fuzz_util::byte_source source(bytes.data(), bytes.size());
    brem_fuzz_network_v1 net(source);
    for (host_op& op : net.ops()) {
        ASSERT_EQ(BremAdaptor_add_node(graph, op.config()), BREM_ADAPTOR_SUCCESS) << op.config()->name;
    }
}

// Compiles `graph` at version 4 and reads its model binary back (into
// `model` when given): it must break no rule of the format.
void expect_compiled_model(BremAdaptor_GraphHandle_t graph, zun_test_ixo_model* model = nullptr) {
    ASSERT_NO_FATAL_FAILURE(brem_test::generate_at_version_4(graph));
    ASSERT_EQ(BremAdaptor_finalize(graph), BREM_ADAPTOR_SUCCESS);
    uint32_t size = 0;
    ASSERT_EQ(BremAdaptor_serialize_size(graph, &size), BREM_ADAPTOR_SUCCESS);
    std::vector<uint8_t> bytes(size);
    ASSERT_EQ(BremAdaptor_serialize(graph, bytes.data(), size), BREM_ADAPTOR_SUCCESS);
    const zun_test_ixo_model read = zun_test_read_ixo(bytes);
    EXPECT_EQ(read.faults_text(), "");
    EXPECT_EQ(zun_test_ixo_dimension_faults(read), std::vector<std::string>{});
    if (model != nullptr) {
        *model = read;
    }
}

struct depthwise_case {
    const char* name;
    int32_t type;
    uint32_t channels;              // input
    brem_test::dims_t weight;       // host layout
    uint32_t outputs;               // output channels
    bool accepted;
};
void PrintTo(const depthwise_case& c, std::ostream* os) { *os << c.name; }

class FuzzFindingsDepthwise : public brem_test::graph_test,
                              public ::testing::WithParamInterface<depthwise_case> {};

TEST_P(FuzzFindingsDepthwise, WeightHoldsOneChannelPerFilter) {
    const depthwise_case& c = GetParam();
    const bool fixed = c.type == BREM_ADAPTOR_DATATYPE_INT_8;
    host_tensor input(1, "input", c.type, {1, 8, 2, c.channels});
    host_tensor output(4, "dw_out", c.type, {1, 4, 1, c.outputs});
    host_tensor weight(2, "dw_weight", c.type, c.weight);
    const size_t count = c.weight[0] * c.weight[1] * c.weight[2] * c.weight[3];
    if (fixed) {
        input.per_tensor(0.05f, 0, 8);
        output.per_tensor(0.05f, 0, 8);
        weight.constant(std::vector<int8_t>(count, 2)).per_tensor(0.01f, 0, 8);
    } else {
        weight.constant(std::vector<float>(count, 0.5f));
    }
    host_op dw(BREM_ADAPTOR_OP_DEPTHWISE_CONV2D, "dw");
    dw.input(input).input(weight).output(output);
    dw.property(brem_test::int_property(0, {2, 2}))
        .property(brem_test::int_property(1, {1, 1, 1, 1}))
        .property(brem_test::int_property(3, {2, 2}));
    host_op in = brem_test::graph_input(input);
    host_op out = brem_test::graph_output(output);
    ASSERT_EQ(add(in), BREM_ADAPTOR_SUCCESS);
    zun_test_log_capture capture(zun_nn_logging::LEVEL_ERROR);
    const int32_t status = add(dw);
    const std::string log = capture.take();
    if (!c.accepted) {
        EXPECT_NE(status, BREM_ADAPTOR_SUCCESS);
        EXPECT_NE(log.find("invalid depthwise weight"), std::string::npos) << log;
        EXPECT_NE(log.find("node name: dw (DEPTHWISE_CONV2D)"), std::string::npos) << log;
        return;
    }
    ASSERT_EQ(status, BREM_ADAPTOR_SUCCESS) << log;
    ASSERT_EQ(add(out), BREM_ADAPTOR_SUCCESS);
    expect_compiled_model(mGraph);
}

constexpr int32_t kInt8 = BREM_ADAPTOR_DATATYPE_INT_8;
constexpr int32_t kFloat = BREM_ADAPTOR_DATATYPE_FLOAT_32;

// Input 8 x 2, kernel 2 x 2, stride 2, padding 1, dilation 2: output 4 x 1.
INSTANTIATE_TEST_SUITE_P(
    Weights, FuzzFindingsDepthwise,
    ::testing::Values(depthwise_case{"float_channels_last_one", kFloat, 2, {2, 2, 2, 1}, 2, false},
                      depthwise_case{"int8_channels_last_one", kInt8, 8, {2, 2, 8, 1}, 8, false},
                      depthwise_case{"filters_short_of_outputs", kFloat, 2, {2, 2, 1, 1}, 2, false},
                      depthwise_case{"float_one_per_filter", kFloat, 2, {2, 2, 1, 2}, 2, true},
                      depthwise_case{"int8_one_per_filter", kInt8, 8, {2, 2, 1, 8}, 8, true},
                      depthwise_case{"one_channel_both_ways", kFloat, 1, {2, 2, 1, 1}, 1, true}),
    [](const ::testing::TestParamInfo<depthwise_case>& info) { return std::string(info.param.name); });

// ---- A FLOAT32 convolution over a map one column wide: the graph stages
// must leave its outputs as the host's graph computes them (a map of W = 1
// holds its values in another order once its channels come first, unless
// its height or its channels are 1).

struct narrow_map_case {
    const char* name;
    brem_test::dims_t input;  // host layout NHWC
    uint32_t kernel;          // square, padding keeps the map's size
    uint32_t filters;
};
void PrintTo(const narrow_map_case& c, std::ostream* os) { *os << c.name; }

class FuzzFindingsNarrowMap : public brem_test::graph_test,
                              public ::testing::WithParamInterface<narrow_map_case> {
protected:
    // Input -> one convolution of `weights` (host layout; cycling -0.75 ..
    // 0.75 when empty) -> output, generated and configured; the graph.
    zun_nn_graph* build(const narrow_map_case& c, std::vector<float> weights = {}) {
        const uint32_t channels = c.input[3];
        host_tensor input(1, "input", kFloat, c.input);
        host_tensor weight(2, "conv_weight", kFloat, {c.kernel, c.kernel, channels, c.filters});
        if (weights.empty()) {
            weights.resize(c.kernel * c.kernel * channels * c.filters);
            for (size_t i = 0; i < weights.size(); ++i) {
                weights[i] = 0.25f * static_cast<float>(static_cast<int>(i % 7) - 3);
            }
        }
        weight.constant(weights);
        host_tensor output(3, "conv_out", kFloat, {c.input[0], c.input[1], c.input[2], c.filters});
        const int32_t pad = static_cast<int32_t>(c.kernel / 2);
        host_op conv(BREM_ADAPTOR_OP_CONV2D, "conv");
        conv.input(input).input(weight).output(output);
        conv.property(brem_test::int_property(0, {1, 1}))
            .property(brem_test::int_property(1, {pad, pad, pad, pad}))
            .property(brem_test::int_property(3, {1, 1}));
        host_op in = brem_test::graph_input(input);
        host_op out = brem_test::graph_output(output);
        EXPECT_EQ(add(in), BREM_ADAPTOR_SUCCESS);
        EXPECT_EQ(add(conv), BREM_ADAPTOR_SUCCESS);
        EXPECT_EQ(add(out), BREM_ADAPTOR_SUCCESS);
        EXPECT_EQ(BremAdaptor_graph_generate(mGraph), BREM_ADAPTOR_SUCCESS);
        const BremAdaptor_Config_t version{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4};
        EXPECT_EQ(BremAdaptor_set_config(mGraph, 1, &version), BREM_ADAPTOR_SUCCESS);
        return brem_adaptor_to_zun::find_graph(mGraph);
    }
    static std::string oracle(zun_nn_graph& graph) {
        const zun_nn_compiler_ixo* compiler = brem_zun_to_ixo::get_compiler(&graph);
        return compiler != nullptr ? zun_test_numeric_oracle::check(graph, *compiler, 20261215) : "no compiler";
    }
};

TEST_P(FuzzFindingsNarrowMap, GraphStagesKeepTheOutputs) {
    zun_nn_graph* graph = build(GetParam());
    ASSERT_NE(graph, nullptr);
    EXPECT_EQ(oracle(*graph), "");
}

// Input (h, c) = 2h + c on a 5 x 1 map of two channels; filters that swap
// the channels. After the graph stages the convolution reads and writes its
// channels first, through NOPs (W = 1 leaves the bytes in place), and its
// output is still 2h + 1 - c: 1, 0, 3, 2, ... 9, 8.
TEST_F(FuzzFindingsNarrowMap, ChannelSwapAfterTheGraphStages) {
    zun_nn_graph* graph = build({"swap", {1, 5, 1, 2}, 1, 2}, {0.0f, 1.0f, 1.0f, 0.0f});
    ASSERT_NE(graph, nullptr);
    ASSERT_EQ(oracle(*graph), "");
    std::vector<double> x(10);
    for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<double>(i);
    zun_test_graph_evaluator::result result;
    ASSERT_EQ(zun_test_graph_evaluator::evaluate(*graph, {{"input", x}}, result), "");
    ASSERT_EQ(result.outputs.size(), 1u);
    EXPECT_EQ(result.outputs.begin()->second, (std::vector<double>{1, 0, 3, 2, 5, 4, 7, 6, 9, 8}));
}

INSTANTIATE_TEST_SUITE_P(
    Maps, FuzzFindingsNarrowMap,
    ::testing::Values(narrow_map_case{"one_column_1x1", {1, 5, 1, 2}, 1, 3},
                      narrow_map_case{"one_column_3x3", {1, 5, 1, 2}, 3, 3},
                      narrow_map_case{"one_column_one_filter", {1, 5, 1, 2}, 1, 1},
                      narrow_map_case{"one_row_1x1", {1, 1, 5, 2}, 1, 3},
                      narrow_map_case{"one_channel_1x1", {1, 5, 1, 1}, 1, 3}),
    [](const ::testing::TestParamInfo<narrow_map_case>& info) { return std::string(info.param.name); });


// ---- The compile harness's network of these bytes: an input of 3 x 4 x 3
// transposed two ways, softmaxes, an average pool and a ReLU, then 22
// one-filter 1 x 1 convolutions. Each output channel is aligned to eight and
// cut back to one, and a transpose into the next layer's layout follows the
// cut; moving that transpose above the cut gave it the eight channels with a
// block that spans one, a layout no layer can write, and the network was
// refused ("(TRANSPOSE) refused: its layer cannot be written").
TEST_F(FuzzFindings, OneFilterConvolutionsAfterChannelCutsCompile) {
    add_fuzzed_network(mGraph, {0x00, 0x32, 0x33, 0x7a, 0x75, 0x6e, 0x5f, 0x6e, 0x6e, 0x5f, 0x63, 0x6f, 0x6d,
                                0x6d, 0x6f, 0x6e, 0x5f, 0x69, 0x6e, 0x74, 0x65, 0x72, 0x66, 0x61, 0x63});
    expect_compiled_model(mGraph);
}

// ---- A max pool over a 7 x 7 plane of seven INT8 channels, window 1,
// stride 2 (output 4 x 4), beside a depthwise convolution of the same input,
// was reported to change its numbers in the graph stages. The input's
// channels-last to channels-first transpose, placed once after the input for
// both branches, stores its output channels last and so became a NOP that
// moves no bytes; the evaluator read that NOP's values in logical order, as
// if the bytes had been transposed, and saw the pool read other pixels. With
// a 7 x 7 x 7 input the NOP's shapes even look alike. The evaluator now reads
// a NOP through its tensors' storage orders. The pool alone (padded windows
// among them, whose padding must not win over the values) keeps its numbers.

constexpr uint32_t kOracleSeed = 81;

struct pool_case {
    const char* name;
    uint32_t size;      // input height and width
    uint32_t channels;
    int32_t kernel;
    int32_t stride;
    int32_t pad;
};
void PrintTo(const pool_case& c, std::ostream* os) { *os << c.name; }

// The numeric oracle's answer for a built and configured host graph.
std::string oracle(BremAdaptor_GraphHandle_t handle) { return brem_test::oracle(handle, kOracleSeed); }

class FuzzFindingsMaxPool : public brem_test::graph_test, public ::testing::WithParamInterface<pool_case> {};

TEST_P(FuzzFindingsMaxPool, GraphStagesKeepThePooledNumbers) {
    const pool_case& c = GetParam();
    const int32_t out_size = (static_cast<int32_t>(c.size) + 2 * c.pad - c.kernel) / c.stride + 1;
    host_tensor input(1, "input", BREM_ADAPTOR_DATATYPE_INT_8, {1, c.size, c.size, c.channels});
    host_tensor output(2, "pooled", BREM_ADAPTOR_DATATYPE_INT_8,
                       {1, static_cast<uint32_t>(out_size), static_cast<uint32_t>(out_size), c.channels});
    input.per_tensor(0.05f, 0, 8);
    output.per_tensor(0.05f, 0, 8);
    host_op in = brem_test::graph_input(input);
    host_op pool(BREM_ADAPTOR_OP_MAX_POOL, "pool");
    pool.input(input)
        .output(output)
        .property(brem_test::int_property(0, {c.kernel, c.kernel}))
        .property(brem_test::int_property(1, {c.stride, c.stride}))
        .property(brem_test::int_property(2, {c.pad, c.pad, c.pad, c.pad}));
    host_op out = brem_test::graph_output(output);
    ASSERT_EQ(add(in), BREM_ADAPTOR_SUCCESS);
    ASSERT_EQ(add(pool), BREM_ADAPTOR_SUCCESS);
    ASSERT_EQ(add(out), BREM_ADAPTOR_SUCCESS);
    ASSERT_NO_FATAL_FAILURE(brem_test::generate_at_version_4(mGraph));
    EXPECT_EQ(oracle(mGraph), "");
}

INSTANTIATE_TEST_SUITE_P(
    Windows, FuzzFindingsMaxPool,
    ::testing::Values(pool_case{"window1_stride2_channels7", 7, 7, 1, 2, 0},
                      pool_case{"window1_stride2_channels8", 7, 8, 1, 2, 0},
                      pool_case{"window2_stride2_pad1_channels7", 7, 7, 2, 2, 1},
                      pool_case{"window3_stride2_pad1_channels7", 7, 7, 3, 2, 1},
                      pool_case{"window3_stride2_pad1_channels8", 7, 8, 3, 2, 1}),
    [](const ::testing::TestParamInfo<pool_case>& info) { return std::string(info.param.name); });

// The compile harness's bytes: the 11 x 8 input reshaped to 88 x 1 x 1, the
// sum of that with itself (its buffer padded to 96 bytes), then a pad of the
// sum and a reshape-and-pad of it, among other branches. The compiled model
// views the sum twice through NOP layers as 1 x 88 x 1, on its first 88
// bytes; the model-binary reader took a view smaller than its input's
// buffer for a write over a live tensor.
const std::vector<uint8_t> kViewsOfAPaddedSum = {
    0x00, 0x2e, 0x07, 0x00, 0x07, 0x07, 0x03, 0x01, 0x04, 0x04, 0x05, 0x04, 0x04, 0x74, 0x36, 0x04, 0x04, 0xfc, 0xff, 0xff,
    0xfd, 0x0f, 0xff, 0xff, 0xff, 0x05, 0x01, 0x01, 0x03, 0x01, 0x01, 0x0e, 0x66, 0x69, 0x6e, 0x61, 0x6c, 0x5f, 0x67};

TEST_F(FuzzFindings, ViewsOfAPaddedSumKeepItsBytes) {
    add_fuzzed_network(mGraph, kViewsOfAPaddedSum);
    zun_test_ixo_model model;
    expect_compiled_model(mGraph, &model);
    // The two views: NOP layers reading the sum's buffer and handing on its
    // first 88 bytes.
    constexpr uint32_t kNopLayer = 20;
    int views = 0;
    for (size_t layer = 0; layer < model.layers.size(); ++layer) {
        if (model.layers[layer].op_code != kNopLayer) {
            continue;
        }
        const zun_test_ixo_io_entry& io = model.io[layer + 1];
        ASSERT_EQ(io.inputs.size(), 1u);
        ASSERT_EQ(io.outputs.size(), 1u);
        const auto record = [&model](uint16_t index) {
            return *std::find_if(model.scratch_tensors.begin(), model.scratch_tensors.end(),
                                 [index](const zun_test_ixo_scratch& t) { return t.index == index; });
        };
        const zun_test_ixo_scratch in = record(io.inputs[0]);
        const zun_test_ixo_scratch out = record(io.outputs[0]);
        if (in.size == 96 && out.size == 88) {
            EXPECT_EQ(out.offset, in.offset);
            ++views;
        }
    }
    EXPECT_EQ(views, 2);
}

// Fuzzed networks (the compile harness's bytes): the max pool above and
// beside it a depthwise convolution (3 x 1) of the input, followed by five
// 1 x 1 convolutions in the network as found; a 6 wide input, eight channels
// (no channel padding), or a ReLU instead of the depthwise convolution.
struct fuzzed_case {
    const char* name;
    std::vector<uint8_t> bytes;
};
void PrintTo(const fuzzed_case& c, std::ostream* os) { *os << c.name; }

class FuzzFindingsNetwork : public brem_test::graph_test, public ::testing::WithParamInterface<fuzzed_case> {};

TEST_P(FuzzFindingsNetwork, GraphStagesKeepTheNumbers) {
    add_fuzzed_network(mGraph, GetParam().bytes);
    ASSERT_NO_FATAL_FAILURE(brem_test::generate_at_version_4(mGraph));
    EXPECT_EQ(oracle(mGraph), "");
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, FuzzFindingsNetwork,
    ::testing::Values(
        fuzzed_case{"as_found", {0x00, 0x7e, 0x7e, 0x7e, 0x7e, 0x02, 0x02, 0x00, 0x01, 0x00, 0x01, 0x01, 0x0e, 0x00}},
        fuzzed_case{"pool_and_depthwise", {0x00, 0x7e, 0x7e, 0x7e, 0x01, 0x02, 0x02, 0x00, 0x01, 0x00, 0x01, 0x01, 0x0e, 0x00}},
        fuzzed_case{"pool_and_depthwise_6_wide", {0x00, 0x7e, 0x05, 0x7e, 0x01, 0x02, 0x02, 0x00, 0x01, 0x00, 0x01, 0x01, 0x0e, 0x00}},
        fuzzed_case{"pool_and_depthwise_8_channels", {0x00, 0x7e, 0x7e, 0x07, 0x01, 0x02, 0x02, 0x00, 0x01, 0x00, 0x01, 0x01, 0x0e, 0x00}},
        fuzzed_case{"pool_and_relu", {0x00, 0x7e, 0x7e, 0x7e, 0x01, 0x02, 0x02, 0x00, 0x01, 0x00, 0x0e, 0x01}},
        fuzzed_case{"views_of_a_padded_sum", kViewsOfAPaddedSum}),
    [](const ::testing::TestParamInfo<fuzzed_case>& info) { return std::string(info.param.name); });

// Adds `ops` to `graph` and to a second graph named `compiled_name`: the
// numeric oracle reads `graph` before finalize (it stays generated and
// configured at version 4), the second is compiled and read back.
void expect_oracle_and_compiled_model(BremAdaptor_GraphHandle_t graph, std::vector<host_op>& ops,
                                      const char* compiled_name) {
    BremAdaptor_GraphHandle_t compiled = nullptr;
    ASSERT_EQ(BremAdaptor_init(compiled_name, &compiled), BREM_ADAPTOR_SUCCESS);
    for (host_op& op : ops) {
        ASSERT_EQ(BremAdaptor_add_node(graph, op.config()), BREM_ADAPTOR_SUCCESS) << op.config()->name;
        EXPECT_EQ(BremAdaptor_add_node(compiled, op.config()), BREM_ADAPTOR_SUCCESS) << op.config()->name;
    }
    ASSERT_NO_FATAL_FAILURE(brem_test::generate_at_version_4(graph));
    EXPECT_EQ(oracle(graph), "");
    EXPECT_NO_FATAL_FAILURE(expect_compiled_model(compiled));
    EXPECT_EQ(BremAdaptor_deinit(compiled), BREM_ADAPTOR_SUCCESS);
}

// One tensor [1, 8, 8, 8] read as both operands of a matmul: eight 8 x 8
// products X x X. Aligning K pads X's columns as A's and its rows as B's;
// both pads reached the one tensor, the product came out 16 x 16 and its
// readers took it for 8 x 8. Alone, or before a transposed convolution (3 x 3
// over the 8 channels to 3, pad 2 rows before: [1, 8, 10, 3]), which then
// saw 16 channels.
struct shared_operand_case {
    const char* name;
    int32_t type;
    bool transposed_conv;
};
void PrintTo(const shared_operand_case& c, std::ostream* os) { *os << c.name; }

class FuzzFindingsSharedOperand : public brem_test::graph_test,
                                  public ::testing::WithParamInterface<shared_operand_case> {};

TEST_P(FuzzFindingsSharedOperand, ProductKeepsItsShape) {
    const shared_operand_case& c = GetParam();
    const int32_t offset = c.type == BREM_ADAPTOR_DATATYPE_UINT_8 ? -128 : 0;  // zero point 128
    host_tensor input(1, "input", c.type, {1, 8, 8, 8});
    input.per_tensor(0.05f, offset, 8);
    host_tensor product(2, "product", c.type, {1, 8, 8, 8});
    product.per_tensor(0.5f, offset, 8);
    std::vector<host_op> ops = {
        brem_test::graph_input(input),
        host_op(BREM_ADAPTOR_OP_MATMUL, "matmul").input(input).input(input).output(product)};
    if (c.transposed_conv) {
        host_tensor weight(3, "weight", BREM_ADAPTOR_DATATYPE_INT_8, {3, 3, 8, 3});
        std::vector<int8_t> values(3 * 3 * 8 * 3);
        for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int8_t>(static_cast<int>(i % 5) - 2);
        weight.constant(values).per_tensor(0.01f, 0, 8);
        host_tensor out(4, "deconv", c.type, {1, 8, 10, 3});
        out.per_tensor(0.25f, offset, 8);
        ops.push_back(host_op(BREM_ADAPTOR_OP_TRANSPOSE_CONV2D, "deconv")
                          .input(product)
                          .input(weight)
                          .output(out)
                          .property(brem_test::int_property(0, {1, 1}))
                          .property(brem_test::int_property(1, {2, 0, 0, 0})));
        ops.push_back(brem_test::graph_output(out));
    } else {
        ops.push_back(brem_test::graph_output(product));
    }
    expect_oracle_and_compiled_model(mGraph, ops, "shared_operand_compiled");
}

INSTANTIATE_TEST_SUITE_P(
    Rows, FuzzFindingsSharedOperand,
    ::testing::Values(shared_operand_case{"uint8", BREM_ADAPTOR_DATATYPE_UINT_8, false},
                      shared_operand_case{"int8", BREM_ADAPTOR_DATATYPE_INT_8, false},
                      shared_operand_case{"uint8_then_transposed_conv", BREM_ADAPTOR_DATATYPE_UINT_8, true}),
    [](const ::testing::TestParamInfo<shared_operand_case>& info) { return std::string(info.param.name); });

// ---- A reduction over the one channel of an INT8 map [1, 8, 2, 1], its
// shape kept, before a max pool of window 1 and stride 2 ([1, 4, 1, 1]).
// The pool's lowering puts a transpose to channels first in front of it,
// which moved up across the reduction without taking the reduced axis along:
// on [1, 1, 8, 2] the last axis is the two columns, the reduction's output
// came out [1, 1, 8, 1] and the requantizing add after it kept [1, 1, 8, 2],
// a layer the model binary cannot hold. A reduction of one element gives it
// back, so the pool picks x(2h, 0).
struct unit_reduction_case {
    const char* name;
    BremAdaptor_OpType_t code;
    int32_t axis;
};
void PrintTo(const unit_reduction_case& c, std::ostream* os) { *os << c.name; }

class FuzzFindingsUnitReduction : public brem_test::graph_test,
                                  public ::testing::WithParamInterface<unit_reduction_case> {};

TEST_P(FuzzFindingsUnitReduction, PoolReadsTheReducedMap) {
    const unit_reduction_case& c = GetParam();
    host_tensor input(1, "input", kInt8, {1, 8, 2, 1});
    host_tensor reduced(2, "reduced", kInt8, {1, 8, 2, 1});
    host_tensor pooled(3, "pooled", kInt8, {1, 4, 1, 1});
    for (host_tensor* t : {&input, &reduced, &pooled}) {
        t->per_tensor(0.05f, 0, 8);
    }
    std::vector<host_op> ops = {
        brem_test::graph_input(input),
        brem_test::unary(c.code, "reduce", input, reduced)
            .property(brem_test::int_property(0, {c.axis}))
            .property(brem_test::int_property(1, {1})),
        brem_test::unary(BREM_ADAPTOR_OP_MAX_POOL, "pool", reduced, pooled)
            .property(brem_test::int_property(0, {1, 1}))
            .property(brem_test::int_property(1, {2, 2}))
            .property(brem_test::int_property(2, {0, 0, 0, 0})),
        brem_test::graph_output(pooled)};
    ASSERT_NO_FATAL_FAILURE(expect_oracle_and_compiled_model(mGraph, ops, "unit_reduction_compiled"));

    // x(h, w) = 0.05 (2h + w + 1): the pool's rows 0 .. 3 read x(0, 0),
    // x(2, 0), x(4, 0), x(6, 0), 1, 5, 9 and 13 steps.
    zun_nn_graph* staged = brem_adaptor_to_zun::find_graph(mGraph);
    ASSERT_NE(staged, nullptr);
    std::vector<double> x(16);
    for (size_t i = 0; i < x.size(); ++i) x[i] = 0.05 * static_cast<double>(i + 1);
    zun_test_graph_evaluator::result result;
    ASSERT_EQ(zun_test_graph_evaluator::evaluate(*staged, {{"input", x}}, result), "");
    ASSERT_EQ(result.outputs.size(), 1u);
    const std::vector<double>& got = result.outputs.begin()->second;
    const std::vector<double> expected = {0.05, 0.25, 0.45, 0.65};
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_NEAR(got[i], expected[i], 1e-6) << "row " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, FuzzFindingsUnitReduction,
    ::testing::Values(unit_reduction_case{"product_last_axis", BREM_ADAPTOR_OP_REDUCE_4, -1},
                      unit_reduction_case{"mean_axis_3", BREM_ADAPTOR_OP_REDUCE_0, 3}),
    [](const ::testing::TestParamInfo<unit_reduction_case>& info) { return std::string(info.param.name); });

}  // namespace
