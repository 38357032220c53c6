// Networks compiled the way a host compiles them, each one a shape that once
// broke a compile: duplicate float constants, bilinear upscales of
// channel-last tensors, views of graph inputs kept out of the scratch pool,
// a float graph input that is also a graph output, and calls repeated after
// a compile. Every model binary must pass the model-binary test reader,
// overlapping live scratch tensors included.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "include/BremAdaptor.h"
#include "ir/zun_nn_logging.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_correction_networks.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_host.h"
#include "tests/common/zun_test_ixo_reader.h"
#include "tests/compiler/zun_test_compiler_fakes.h"

namespace {

using namespace brem_test;

constexpr int32_t kOk = BREM_ADAPTOR_SUCCESS;
constexpr int32_t kInt8 = BREM_ADAPTOR_DATATYPE_INT_8;
constexpr int32_t kFloat = BREM_ADAPTOR_DATATYPE_FLOAT_32;
const std::vector<BremAdaptor_Config_t> kVersion4 = {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}};
const std::vector<BremAdaptor_Config_t> kVersion4ExcludeIo = {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4},
                                                              {BREM_ADAPTOR_CONFIG_EXCLUDE_IO, 1}};

// An activation of the given type; INT8 ones are quantized per tensor.
host_tensor activation(uint32_t id, const std::string& name, int32_t type, dims_t dims, float scale = 0.05f) {
    host_tensor t(id, name, type, std::move(dims));
    if (type == kInt8) {
        t.per_tensor(scale, 0, 8);
    }
    return t;
}

// A graph of the fixture compiled as a host compiles it.
class host_faults_test : public graph_test {
protected:
    int32_t add_all(std::vector<host_op>& ops) {
        for (host_op& op : ops) {
            const int32_t status = add(op);
            if (status != kOk) {
                return status;
            }
        }
        return kOk;
    }
    int32_t configure(const std::vector<BremAdaptor_Config_t>& config) {
        BremAdaptor_Config_t none{0, 0};
        return BremAdaptor_set_config(mGraph, static_cast<uint32_t>(config.size()),
                                      config.empty() ? &none : config.data());
    }
    int32_t finalize() {
        zun_test_log_capture capture(zun_nn_logging::LEVEL_ERROR);
        const int32_t status = BremAdaptor_finalize(mGraph);
        mLog = capture.take();
        return status;
    }
    // Adds, generates, configures and finalizes.
    int32_t compile(std::vector<host_op> ops, const std::vector<BremAdaptor_Config_t>& config) {
        EXPECT_EQ(add_all(ops), kOk);
        EXPECT_EQ(BremAdaptor_graph_generate(mGraph), kOk);
        EXPECT_EQ(configure(config), kOk);
        return finalize();
    }
    // The model file equals serialize's bytes and the reader finds no fault.
    void expect_sound_model() {
        const std::vector<uint8_t> bytes = serialized();
        EXPECT_EQ(zun_test_read_file("g.ixo"), bytes);
        const zun_test_ixo_model model = zun_test_read_ixo(bytes);
        EXPECT_TRUE(model.faults.empty()) << model.faults_text();
        EXPECT_GE(model.tensor_count, 1u);
    }

    std::string mLog;
};

// ---- Duplicate constants in a float model ------------------------------------

// Two 1x1 convolutions of a [1,4,4,8] input whose biases (all zero) or
// weights hold the same bytes: the merged duplicate leaves every list that
// held it, so memory planning reads only live records.
struct duplicate_case {
    const char* name;
    int32_t type;
    bool same_weights;
    bool config_first;  // set_config before graph_generate: configured as float (a fixed-point
                        // graph configured so is refused at finalize)
};

class HostDuplicateConstants : public host_faults_test, public ::testing::WithParamInterface<duplicate_case> {};

TEST_P(HostDuplicateConstants, CompileToASoundModel) {
    const duplicate_case& c = GetParam();
    std::vector<host_op> ops = corrections::duplicate_constants(c.type, c.same_weights);
    ASSERT_EQ(add_all(ops), kOk);
    if (c.config_first) {
        ASSERT_EQ(configure(kVersion4), kOk);
        ASSERT_EQ(BremAdaptor_graph_generate(mGraph), kOk);
    } else {
        ASSERT_EQ(BremAdaptor_graph_generate(mGraph), kOk);
        ASSERT_EQ(configure(kVersion4), kOk);
    }
    ASSERT_EQ(finalize(), kOk) << mLog;
    expect_sound_model();
}

INSTANTIATE_TEST_SUITE_P(Networks, HostDuplicateConstants,
                         ::testing::Values(duplicate_case{"float_same_biases", kFloat, false, false},
                                           duplicate_case{"float_same_weights_and_biases", kFloat, true, false},
                                           duplicate_case{"float_configured_before_generate", kFloat, false, true}),
                         [](const ::testing::TestParamInfo<duplicate_case>& info) {
                             return std::string(info.param.name);
                         });

// ---- Bilinear upscale of a channel-last tensor ---------------------------------

struct resize_case {
    const char* name;
    dims_t input;
    dims_t output;
};

class HostBilinearResize : public host_faults_test, public ::testing::WithParamInterface<resize_case> {};

TEST_P(HostBilinearResize, CompilesToASoundModel) {
    const resize_case& c = GetParam();
    ASSERT_EQ(compile(corrections::bilinear_upscale(c.input, c.output), kVersion4), kOk) << mLog;
    expect_sound_model();
}

INSTANTIATE_TEST_SUITE_P(Networks, HostBilinearResize,
                         ::testing::Values(resize_case{"x2_of_2x2x8", {1, 2, 2, 8}, {1, 4, 4, 8}},
                                           resize_case{"x2_of_4x4x8", {1, 4, 4, 8}, {1, 8, 8, 8}},
                                           resize_case{"x2_of_6x5x3", {1, 6, 5, 3}, {1, 12, 10, 3}}),
                         [](const ::testing::TestParamInfo<resize_case>& info) {
                             return std::string(info.param.name);
                         });

// ---- Views of graph inputs kept out of the scratch pool -----------------------

// INPUT [1,16] -> RESHAPE [1,1,1,16] -> AVG_POOL 1x1 -> AVG_POOL 1x1 ->
// OUTPUT, and, with `flat`, the same reshape -> RESHAPE [1,16] -> a second
// OUTPUT.
host_op pool_1x1(const std::string& name, host_tensor in, host_tensor out) {
    host_op pool = unary(BREM_ADAPTOR_OP_AVG_POOL, name, std::move(in), std::move(out));
    pool.property(int_property(0, {1, 1})).property(int_property(1, {1, 1}));
    return pool;
}
std::vector<host_op> views_of_an_excluded_input(bool flat) {
    std::vector<host_op> ops;
    ops.push_back(graph_input(activation(1, "input", kInt8, {1, 16})));
    ops.push_back(unary(BREM_ADAPTOR_OP_RESHAPE, "view", activation(1, "input", kInt8, {1, 16}),
                        activation(2, "view_out", kInt8, {1, 1, 1, 16})));
    ops.push_back(pool_1x1("pool", activation(2, "view_out", kInt8, {1, 1, 1, 16}),
                           activation(3, "pool_out", kInt8, {1, 1, 1, 16})));
    ops.push_back(pool_1x1("pool2", activation(3, "pool_out", kInt8, {1, 1, 1, 16}),
                           activation(5, "pool2_out", kInt8, {1, 1, 1, 16})));
    ops.push_back(graph_output(activation(5, "pool2_out", kInt8, {1, 1, 1, 16})));
    if (flat) {
        ops.push_back(unary(BREM_ADAPTOR_OP_RESHAPE, "flat", activation(2, "view_out", kInt8, {1, 1, 1, 16}),
                            activation(4, "flat_out", kInt8, {1, 16})));
        ops.push_back(graph_output(activation(4, "flat_out", kInt8, {1, 16})));
    }
    return ops;
}

// The reshape moves no data: its output addresses the host's input buffer,
// so it has no scratch bytes of its own that the first pool's output could
// be placed on, and the pool reads the host's input.
TEST_F(host_faults_test, ViewsOfAnExcludedInputShareNoScratchByte) {
    ASSERT_EQ(compile(views_of_an_excluded_input(false), kVersion4ExcludeIo), kOk) << mLog;
    expect_sound_model();
}

// The second reshape would hand the host's input buffer on as the host's
// second output buffer: no layer writes that buffer, and with both kept out
// of the pools no placement makes them one memory. Refused, naming it.
TEST_F(host_faults_test, ViewOfAnExcludedInputAsAnExcludedOutputIsRefused) {
    EXPECT_NE(compile(views_of_an_excluded_input(true), kVersion4ExcludeIo), kOk);
    EXPECT_NE(mLog.find("node flat_nop (RESHAPE) refused: its output flat_out cannot lie on the bytes of its input "
                        "view_out: IXO_CONFIG_EXCLUDE_IO keeps the graph's inputs and outputs in buffers of their "
                        "own, and the layer moves no data"),
              std::string::npos)
        << mLog;
}

// ---- A float graph input that is also a graph output ---------------------------

TEST_F(host_faults_test, FloatInputThatIsAnOutputCompiles) {
    std::vector<host_op> ops;
    ops.push_back(graph_input(activation(1, "input", kFloat, {1, 4, 4, 2})));
    ops.push_back(graph_output(activation(1, "input", kFloat, {1, 4, 4, 2})));
    ASSERT_EQ(compile(std::move(ops), kVersion4), kOk) << mLog;
    expect_sound_model();
}

TEST_F(host_faults_test, FloatInputOutputBesideAReluCompiles) {
    std::vector<host_op> ops;
    ops.push_back(graph_input(activation(1, "input1", kFloat, {1, 4, 4, 2})));
    ops.push_back(graph_input(activation(2, "input2", kFloat, {1, 4, 4, 2})));
    ops.push_back(unary(BREM_ADAPTOR_OP_RELU, "relu", activation(2, "input2", kFloat, {1, 4, 4, 2}),
                        activation(3, "relu_out", kFloat, {1, 4, 4, 2})));
    ops.push_back(graph_output(activation(1, "input1", kFloat, {1, 4, 4, 2})));
    ops.push_back(graph_output(activation(3, "relu_out", kFloat, {1, 4, 4, 2})));
    ASSERT_EQ(compile(std::move(ops), kVersion4), kOk) << mLog;
    expect_sound_model();
}

// ---- Calls repeated after a compile ----------------------------------------------

// INPUT [1,4,4,2] -> 3x3 convolution (padding 1) -> RELU -> OUTPUT.
std::vector<host_op> conv_relu(int32_t type, dims_t dims = {1, 4, 4, 2}) {
    const uint32_t channels = dims[3];
    dims_t out_dims = dims;
    out_dims[3] = 2;
    std::vector<host_op> ops;
    ops.push_back(graph_input(activation(1, "input", type, dims)));
    ops.push_back(corrections::padded_conv("conv", activation(1, "input", type, dims),
                                           corrections::cycled_weight(2, "w", type, 3, channels, 2, 0),
                                           corrections::zero_bias(3, "b", type, 2),
                                           activation(4, "c", type, out_dims, 0.1f), 1));
    ops.push_back(unary(BREM_ADAPTOR_OP_RELU, "relu", activation(4, "c", type, out_dims, 0.1f),
                        activation(5, "r", type, out_dims, 0.1f)));
    ops.push_back(graph_output(activation(5, "r", type, out_dims, 0.1f)));
    return ops;
}

class HostRepeatedFinalize : public host_faults_test, public ::testing::WithParamInterface<int32_t> {};

// A second finalize compiles nothing: the model file and serialize's bytes
// stay as the first one left them.
TEST_P(HostRepeatedFinalize, KeepsTheFirstModel) {
    ASSERT_EQ(compile(conv_relu(GetParam()), kVersion4), kOk) << mLog;
    const std::vector<uint8_t> first = serialized();
    ASSERT_EQ(zun_test_read_file("g.ixo"), first);
    EXPECT_TRUE(zun_test_read_ixo(first).faults.empty()) << zun_test_read_ixo(first).faults_text();

    EXPECT_EQ(finalize(), kOk) << mLog;
    EXPECT_EQ(serialized(), first);
    EXPECT_EQ(zun_test_read_file("g.ixo"), first);
    EXPECT_EQ(finalize(), kOk) << mLog;
    EXPECT_EQ(zun_test_read_file("g.ixo"), first);
}

INSTANTIATE_TEST_SUITE_P(Pipelines, HostRepeatedFinalize, ::testing::Values(kInt8, kFloat),
                         [](const ::testing::TestParamInfo<int32_t>& info) {
                             return std::string(info.param == kInt8 ? "fixed_point" : "float");
                         });

// After a compile the recorded edges name ports the compile may have
// removed: a repeated generate is refused and leaves the parsed graph file,
// the model file and the graph's state alone.
TEST_F(host_faults_test, GenerateAfterACompileIsRefused) {
    ASSERT_EQ(compile(conv_relu(kInt8, {1, 1, 1, 1}), kVersion4), kOk) << mLog;
    const std::vector<uint8_t> parsed = zun_test_read_file("g_parsed.zun");
    const std::vector<uint8_t> model = serialized();
    ASSERT_FALSE(parsed.empty());

    zun_test_log_capture capture(zun_nn_logging::LEVEL_ERROR);
    EXPECT_EQ(BremAdaptor_graph_generate(mGraph), BREM_ADAPTOR_ERROR_EDGE);
    EXPECT_NE(capture.take().find("the recorded edges can no longer be connected"), std::string::npos);
    EXPECT_EQ(zun_test_read_file("g_parsed.zun"), parsed);
    EXPECT_EQ(BremAdaptor_graph_generate(mGraph), BREM_ADAPTOR_ERROR_EDGE);
    EXPECT_EQ(finalize(), kOk) << mLog;
    EXPECT_EQ(serialized(), model);
    EXPECT_EQ(zun_test_read_file("g.ixo"), model);
}

// Before any compile a repeated generate runs the connection again, as it
// always did (the edges are there already: "add edge fail", 1008), and the
// graph still compiles.
TEST_F(host_faults_test, GenerateBeforeACompileMayBeRepeated) {
    std::vector<host_op> ops = conv_relu(kInt8);
    ASSERT_EQ(add_all(ops), kOk);
    ASSERT_EQ(BremAdaptor_graph_generate(mGraph), kOk);
    {
        zun_test_log_capture capture(zun_nn_logging::LEVEL_ERROR);
        EXPECT_EQ(BremAdaptor_graph_generate(mGraph), BREM_ADAPTOR_ERROR_EDGE);
        const std::string log = capture.take();
        EXPECT_NE(log.find("add edge fail"), std::string::npos) << log;
        EXPECT_EQ(log.find("no longer"), std::string::npos) << log;
    }
    ASSERT_EQ(configure(kVersion4), kOk);
    ASSERT_EQ(finalize(), kOk) << mLog;
    expect_sound_model();
}

} // namespace
