// Configuration and compilation through the C API: the compiler created on the
// first configuration with the adaptor's defaults and the model kind, the
// host's entries, the call-order refusals, finalize, binary retrieval and
// release.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "brem_engine/brem_adaptor/src/brem_adaptor_to_zun.h"
#include "brem_engine/brem_adaptor/src/brem_zun_to_ixo.h"
#include "compiler/zun_nn_compiler_ixo.h"
#include "compiler/zun_nn_compiler_meta_ixo.h"
#include "compiler_interface/ixo_bin_info.h"
#include "compiler_interface/zun_nn_compiler_property.h"
#include "include/BremAdaptor.h"
#include "ir/zun_nn_buffer.h"
#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_meta_entry.h"
#include "lowering/records/ixo_op_layer_offline.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_correction_networks.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_host.h"
#include "tests/common/zun_test_ixo_reader.h"
#include "tests/common/zun_test_pipeline_stages.h"

namespace {

using namespace brem_test;

constexpr int32_t kOk = BREM_ADAPTOR_SUCCESS;
constexpr uint32_t kAllOnes = 0xFFFFFFFFu;

// Every compiler property after the first configuration of a float graph.
constexpr std::array<uint32_t, ZUN_NN_COMPILER_PROPERTY_COUNT> kFloatProperties = {
    0,         // 0 debug level: the compiler's own start value
    0,  3, 0,  // 1 dump, 2 traverser, 3 per-layer
    0,  1,     // 4 incremental, 5 in-place
    2,  0, 6,  // 6 target, 7 vorn version, 8 model source
    0,  1, 0,  // 9 BN fold, 10 matmul-add fold, 11 analyzer
    0,         // 12 channel align
    0,  0, 0,  // 13 - 15: start values
    1,         // 16 im2col: float model kind
    kAllOnes, kAllOnes, 0, 0, 0,  // 17 - 21: start values
    0,         // 22 layer fusion: float model kind
    0,  0,     // 23 limit q scale, 24 target model type
    1,  0, 0,  // 25 per-tile interleave, 26 memory planning, 27 pad split
    0,  2, 0,  // 28 training aware, 29 code generation, 30 exclude io
    0,  0, 3,  // 31 noxel quant, 32 force NHWC, 33 compression mode
    0,  0, 1,  // 34 force offload, 35 tensor broadcast, 36 ROI
    0,  0,     // 37 optimization, 38 row align
    0,  0,     // 39, 40
};

std::array<uint32_t, ZUN_NN_COMPILER_PROPERTY_COUNT> fixed_point_properties() {
    auto p = kFloatProperties;
    p[IXO_CONFIG_ENABLE_IM2COL] = 0;
    p[IXO_ENABLE_LAYER_FUSION] = 1;
    p[IXO_TARGET_MODEL_TYPE] = 1;
    return p;
}

// A buffer the test owns, standing in for a model binary.
class test_buffer : public zun_nn_buffer {
public:
    explicit test_buffer(std::vector<uint8_t> bytes) : mBytes(std::move(bytes)) {}
    void* native() override { return mBytes.data(); }
    int complete() override { return 0; }

private:
    std::vector<uint8_t> mBytes;
};

class BremAdaptorConfig : public graph_test {
protected:
    zun_nn_graph* graph() { return brem_adaptor_to_zun::find_graph(mGraph); }
    zun_nn_compiler_ixo* compiler() { return brem_zun_to_ixo::get_compiler(graph()); }

    // input -> ReLU -> output of the given element type, generated unless asked not to.
    void build(int32_t type, bool generate = true) {
        host_op in = graph_input(act(1, "a", {1, 4}, type));
        host_op relu = unary(BREM_ADAPTOR_OP_RELU, "relu", act(1, "a", {1, 4}, type), act(2, "b", {1, 4}, type));
        host_op out = graph_output(act(2, "b", {1, 4}, type));
        for (host_op* op : {&in, &relu, &out}) {
            ASSERT_EQ(add(*op), kOk);
        }
        if (generate) {
            ASSERT_EQ(BremAdaptor_graph_generate(mGraph), kOk);
        }
    }

    // An INT8 input [1, 8, 8, 8] -> 3 x 3 convolution -> ReLU -> output,
    // not generated.
    void build_int8_conv_relu() {
        mOps = corrections::channel_aligned_conv(BREM_ADAPTOR_OP_CONV2D, false, 8);
        const host_tensor conv_out = corrections::activation(4, "conv_out", {1, 8, 8, 8}, corrections::kInt8, 0.1f);
        const host_tensor relu_out = corrections::activation(5, "relu_out", {1, 8, 8, 8}, corrections::kInt8, 0.1f);
        mOps.back() = unary(BREM_ADAPTOR_OP_RELU, "relu", conv_out, relu_out);
        mOps.push_back(graph_output(relu_out));
        for (host_op& op : mOps) {
            ASSERT_EQ(add(op), kOk) << op.config()->name;
        }
    }

    int32_t configure(std::vector<BremAdaptor_Config_t> entries = {}) {
        BremAdaptor_Config_t none{0, 0};
        return BremAdaptor_set_config(mGraph, static_cast<uint32_t>(entries.size()),
                                      entries.empty() ? &none : entries.data());
    }

    void expect_properties(const std::array<uint32_t, ZUN_NN_COMPILER_PROPERTY_COUNT>& expected) {
        ASSERT_NE(compiler(), nullptr);
        for (uint32_t i = 0; i < ZUN_NN_COMPILER_PROPERTY_COUNT; ++i) {
            EXPECT_EQ(compiler()->get_property(i), expected[i]) << "property " << i;
        }
    }

    // Gives the compiler a model binary, as a finished compile would.
    void hold_binary(std::vector<uint8_t> bytes, uint32_t offset) {
        zun_nn_compiler_ixo* c = compiler();
        ASSERT_NE(c, nullptr);
        mBinary = std::make_unique<test_buffer>(bytes);
        auto stage = std::make_unique<zun_nn_compiler_meta_ixo>(*c);
        ixo_bin_info& info = stage->get_bin_info();
        info.buffer = mBinary.get();
        info.offset = offset;
        info.size = static_cast<uint32_t>(bytes.size()) - offset;
        info.owned = false;
        c->set_meta_stage(stage.get());
        c->append_stage(std::move(stage));
    }

    std::unique_ptr<test_buffer> mBinary;
    std::vector<host_op> mOps;
};

TEST_F(BremAdaptorConfig, FloatGraphDefaults) {
    build(BREM_ADAPTOR_DATATYPE_FLOAT_32);
    EXPECT_EQ(compiler(), nullptr);
    EXPECT_EQ(configure(), kOk);
    expect_properties(kFloatProperties);
}

TEST_F(BremAdaptorConfig, FixedPointGraphDefaults) {
    build(BREM_ADAPTOR_DATATYPE_INT_8);
    ASSERT_EQ(graph()->graph_type(), ZUN_NN_GRAPH_FIXED_POINT);
    EXPECT_EQ(configure(), kOk);
    expect_properties(fixed_point_properties());
}

TEST_F(BremAdaptorConfig, UngeneratedGraphIsConfiguredAsFloat) {
    build(BREM_ADAPTOR_DATATYPE_INT_8, false);
    EXPECT_EQ(configure(), kOk);
    expect_properties(kFloatProperties);
}

TEST_F(BremAdaptorConfig, HostKeysMapToProperties) {
    build(BREM_ADAPTOR_DATATYPE_FLOAT_32);
    const uint32_t property_of_key[] = {IXO_CONFIG_TARGET,        IXO_CONFIG_VORN_VERSION,
                                        IXO_ENABLE_LAYER_FUSION,  IXO_CONFIG_ENABLE_BN_FOLD,
                                        IXO_CONFIG_ENABLE_CHANNEL_ALIGN, IXO_CONFIG_PAD_SPLIT,
                                        IXO_CONFIG_EXCLUDE_IO};
    std::vector<BremAdaptor_Config_t> entries;
    for (int32_t key = 1; key <= 7; ++key) {
        entries.push_back({key, static_cast<uint32_t>(100 + key)});
    }
    // Unknown keys are ignored.
    entries.push_back({0, 55});
    entries.push_back({8, 55});
    entries.push_back({100, 55});
    entries.push_back({-1, 55});
    EXPECT_EQ(configure(entries), kOk);
    auto expected = kFloatProperties;
    for (int32_t key = 1; key <= 7; ++key) {
        expected[property_of_key[key - 1]] = static_cast<uint32_t>(100 + key);
    }
    expect_properties(expected);
}

TEST_F(BremAdaptorConfig, HostEntriesOverrideTheModelKind) {
    build(BREM_ADAPTOR_DATATYPE_FLOAT_32);
    EXPECT_EQ(configure({{BREM_ADAPTOR_CONFIG_LAYER_FUSION, 1}, {BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}}), kOk);
    EXPECT_EQ(compiler()->get_property(IXO_ENABLE_LAYER_FUSION), 1u);
    EXPECT_EQ(compiler()->get_property(IXO_CONFIG_VORN_VERSION), 4u);
    // Later calls apply only the host's entries: the defaults are not restored.
    zun_nn_compiler_ixo* first = compiler();
    EXPECT_EQ(configure({{BREM_ADAPTOR_CONFIG_TARGET, 9}}), kOk);
    EXPECT_EQ(compiler(), first);
    EXPECT_EQ(compiler()->get_property(IXO_ENABLE_LAYER_FUSION), 1u);
    EXPECT_EQ(compiler()->get_property(IXO_CONFIG_VORN_VERSION), 4u);
    EXPECT_EQ(compiler()->get_property(IXO_CONFIG_TARGET), 9u);
}

TEST_F(BremAdaptorConfig, NullArrayIsRefusedWhateverTheCount) {
    build(BREM_ADAPTOR_DATATYPE_FLOAT_32);
    EXPECT_EQ(BremAdaptor_set_config(mGraph, 0, nullptr), BREM_ADAPTOR_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(BremAdaptor_set_config(mGraph, 3, nullptr), BREM_ADAPTOR_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(compiler(), nullptr);
}

// ---------------------------------------------------------------------------
// Call order

TEST_F(BremAdaptorConfig, FinalizeBeforeGenerateAndBeforeConfiguration) {
    build(BREM_ADAPTOR_DATATYPE_FLOAT_32, false);
    EXPECT_EQ(BremAdaptor_finalize(mGraph), BREM_ADAPTOR_ERROR_NOT_GENERATED);
    ASSERT_EQ(BremAdaptor_graph_generate(mGraph), kOk);
    EXPECT_EQ(BremAdaptor_finalize(mGraph), BREM_ADAPTOR_ERROR_NO_COMPILER);
    EXPECT_FALSE(std::filesystem::exists("g.ixo"));
}

TEST_F(BremAdaptorConfig, FinalizeConfiguredBeforeGenerate) {
    build(BREM_ADAPTOR_DATATYPE_FLOAT_32, false);
    EXPECT_EQ(configure(), kOk);
    EXPECT_EQ(BremAdaptor_finalize(mGraph), BREM_ADAPTOR_ERROR_NOT_GENERATED);
}

// The first set_config makes the compiler for the graph's kind at that
// moment: before graph_generate that is a float compiler, which would take
// the fixed-point graph through the float pipeline. finalize refuses it
// before compiling anything, and no model file is written.
TEST_F(BremAdaptorConfig, FixedPointGraphConfiguredBeforeGenerateIsRefusedAtFinalize) {
    const std::vector<BremAdaptor_Config_t> version4{{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}};
    ASSERT_EQ(configure(version4), kOk);
    build_int8_conv_relu();
    ASSERT_EQ(BremAdaptor_graph_generate(mGraph), kOk);
    ASSERT_EQ(graph()->graph_type(), ZUN_NN_GRAPH_FIXED_POINT);
    expect_properties([] {
        auto p = kFloatProperties;
        p[IXO_CONFIG_VORN_VERSION] = 4;
        return p;
    }());
    ::testing::internal::CaptureStdout();
    const int32_t status = BremAdaptor_finalize(mGraph);
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, BREM_ADAPTOR_ERROR_UNSUPPORTED) << log;
    EXPECT_NE(log.find("set_config came before graph_generate, so the compiler was configured for a float graph; "
                       "deinit, build the graph again, and call set_config after graph_generate\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(zun_test_progress_stages(log).size(), 0u) << log;
    EXPECT_FALSE(std::filesystem::exists("g.ixo"));
    uint32_t size = 7;
    EXPECT_EQ(BremAdaptor_serialize_size(mGraph, &size), BREM_ADAPTOR_ERROR_BINARY_SIZE);
    EXPECT_EQ(size, 0u);
    // Refused again, the same way, however often it is asked.
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(BremAdaptor_finalize(mGraph), BREM_ADAPTOR_ERROR_UNSUPPORTED);
    ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(std::filesystem::exists("g.ixo"));
}

// Where the kind is checked: generate_ixo compares the graph's type with the
// kind its compiler was made for, before the compiler is initialised.
TEST_F(BremAdaptorConfig, GenerateIxoRefusesAFixedPointGraphGivenAFloatCompiler) {
    build_int8_conv_relu();
    const BremAdaptor_Config_t none{0, 0};
    ASSERT_EQ(brem_zun_to_ixo::set_cfg(graph(), 0, &none), kOk);
    ASSERT_EQ(BremAdaptor_graph_generate(mGraph), kOk);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(brem_zun_to_ixo::generate_ixo(graph()), BREM_ADAPTOR_ERROR_UNSUPPORTED);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(compiler()->get_allocator(), nullptr);
}

// The same network in the documented order compiles as a fixed-point model
// (flag word 1): the ReLU is fused into its convolution, one fused
// convolution layer and no ReLU or plain convolution layer (the layout
// transposes at the graph's edges aside).
TEST_F(BremAdaptorConfig, FixedPointGraphConfiguredAfterGenerateCompilesFused) {
    build_int8_conv_relu();
    ASSERT_EQ(BremAdaptor_graph_generate(mGraph), kOk);
    ASSERT_EQ(configure({{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}}), kOk);
    ::testing::internal::CaptureStdout();
    const int32_t status = BremAdaptor_finalize(mGraph);
    const std::string log = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(status, kOk) << log;
    const zun_test_ixo_model model = zun_test_read_ixo(serialized());
    ASSERT_TRUE(model.faults.empty()) << model.faults_text();
    EXPECT_EQ(model.flags, 1u);
    std::map<uint32_t, int> layers;
    for (const zun_test_ixo_layer& layer : model.layers) {
        ++layers[layer.op_code];
    }
    EXPECT_EQ(layers[IXO_OP_FUSED_CONVOLUTION], 1);
    EXPECT_EQ(layers.count(IXO_OP_CONV), 0u);
    EXPECT_EQ(layers.count(IXO_OP_RELU), 0u);
}

// A float graph configured before graph_generate is what the compiler was
// made for: it compiles.
TEST_F(BremAdaptorConfig, FloatGraphConfiguredBeforeGenerateCompiles) {
    build(BREM_ADAPTOR_DATATYPE_FLOAT_32, false);
    ASSERT_EQ(configure(), kOk);
    ASSERT_EQ(BremAdaptor_graph_generate(mGraph), kOk);
    ::testing::internal::CaptureStdout();
    const int32_t status = BremAdaptor_finalize(mGraph);
    const std::string log = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(status, kOk) << log;
    const zun_test_ixo_model model = zun_test_read_ixo(serialized());
    EXPECT_TRUE(model.faults.empty()) << model.faults_text();
}

TEST_F(BremAdaptorConfig, AddAfterGenerate) {
    build(BREM_ADAPTOR_DATATYPE_FLOAT_32);
    host_op late = unary(BREM_ADAPTOR_OP_RELU, "late", act(2, "b", {1, 4}), act(3, "c", {1, 4}));
    EXPECT_EQ(add(late), BREM_ADAPTOR_ERROR_ALREADY_GENERATED);
    EXPECT_EQ(graph()->get_node_by_name("late"), nullptr);
}

TEST_F(BremAdaptorConfig, DeinitWithoutCompilerKeepsTheGraph) {
    build(BREM_ADAPTOR_DATATYPE_FLOAT_32, false);
    EXPECT_EQ(BremAdaptor_deinit(mGraph), BREM_ADAPTOR_ERROR_NO_COMPILER_DELETE);
    // Still alive and usable.
    ASSERT_NE(graph(), nullptr);
    host_op more = unary(BREM_ADAPTOR_OP_TANH, "tanh", act(2, "b", {1, 4}), act(3, "c", {1, 4}));
    EXPECT_EQ(add(more), kOk);
    EXPECT_EQ(configure(), kOk);
    EXPECT_EQ(BremAdaptor_deinit(mGraph), kOk);
    EXPECT_EQ(graph(), nullptr);
    EXPECT_EQ(BremAdaptor_deinit(mGraph), BREM_ADAPTOR_ERROR_INVALID_HANDLE);
    mGraph = nullptr;
}

TEST_F(BremAdaptorConfig, BinaryQueriesWithoutCompiler) {
    build(BREM_ADAPTOR_DATATYPE_FLOAT_32);
    uint32_t size = 5;
    uint8_t buffer[8] = {};
    EXPECT_EQ(BremAdaptor_serialize_size(mGraph, &size), BREM_ADAPTOR_ERROR_NO_COMPILER);
    EXPECT_EQ(BremAdaptor_serialize(mGraph, buffer, sizeof(buffer)), BREM_ADAPTOR_ERROR_NO_COMPILER);
    EXPECT_EQ(BremAdaptor_serialize_size(mGraph, nullptr), BREM_ADAPTOR_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(BremAdaptor_serialize(mGraph, nullptr, 8), BREM_ADAPTOR_ERROR_INVALID_ARGUMENT);
}

TEST_F(BremAdaptorConfig, BinaryQueriesBeforeACompile) {
    build(BREM_ADAPTOR_DATATYPE_FLOAT_32);
    ASSERT_EQ(configure(), kOk);
    uint32_t size = 5;
    uint8_t buffer[8] = {};
    EXPECT_EQ(BremAdaptor_serialize_size(mGraph, &size), BREM_ADAPTOR_ERROR_BINARY_SIZE);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(BremAdaptor_serialize(mGraph, buffer, sizeof(buffer)), BREM_ADAPTOR_ERROR_NO_COMPILER);
}

TEST_F(BremAdaptorConfig, HeldBinaryIsCopiedOutAndBlocksConfiguration) {
    build(BREM_ADAPTOR_DATATYPE_FLOAT_32);
    ASSERT_EQ(configure({{BREM_ADAPTOR_CONFIG_VORN_VERSION, 3}}), kOk);
    hold_binary({0xEE, 0xEE, 1, 2, 3, 4, 5}, 2);

    EXPECT_EQ(configure({{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}}), BREM_ADAPTOR_ERROR_CONFIG_AFTER_BINARY);
    EXPECT_EQ(compiler()->get_property(IXO_CONFIG_VORN_VERSION), 3u);

    uint32_t size = 0;
    EXPECT_EQ(BremAdaptor_serialize_size(mGraph, &size), kOk);
    EXPECT_EQ(size, 5u);
    std::vector<uint8_t> out(8, 0);
    EXPECT_EQ(BremAdaptor_serialize(mGraph, out.data(), 4), BREM_ADAPTOR_ERROR_BINARY_COPY);
    EXPECT_EQ(BremAdaptor_serialize(mGraph, out.data(), 8), kOk);
    EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3, 4, 5, 0, 0, 0}));
}

// A FLOAT_32 graph goes through the float pipeline and compiles on the first
// finalize, which writes "g.ixo". The allocator handed to the compiler is one
// per compiler, whatever the number of finalize calls (a second finalize
// compiles nothing: it writes the model again).
TEST_F(BremAdaptorConfig, FinalizeCompilesWithOneAllocator) {
    build(BREM_ADAPTOR_DATATYPE_FLOAT_32);
    ASSERT_EQ(configure(), kOk);
    EXPECT_EQ(BremAdaptor_finalize(mGraph), kOk);
    EXPECT_TRUE(std::filesystem::exists("g.ixo"));
    zun_nn_allocator* allocator = compiler()->get_allocator();
    ASSERT_NE(allocator, nullptr);
    BremAdaptor_finalize(mGraph);
    EXPECT_EQ(compiler()->get_allocator(), allocator);
}

// The float pipeline compiles the RELU graph: the model binary is written to
// "g.ixo" and handed out whole by serialize.
TEST_F(BremAdaptorConfig, FinalizeWritesWhatSerializeHandsOut) {
    build(BREM_ADAPTOR_DATATYPE_FLOAT_32);
    ASSERT_EQ(configure(), kOk);
    ASSERT_EQ(BremAdaptor_finalize(mGraph), kOk);

    uint32_t size = 7;
    ASSERT_EQ(BremAdaptor_serialize_size(mGraph, &size), kOk);
    ASSERT_GE(size, 40u);
    std::vector<uint8_t> bytes(size);
    ASSERT_EQ(BremAdaptor_serialize(mGraph, bytes.data(), size), kOk);
    uint32_t total = 0;
    std::memcpy(&total, bytes.data() + 16, sizeof(total));
    EXPECT_EQ(total, size);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "ixo2");
    std::ifstream file("g.ixo", std::ios::binary);
    EXPECT_EQ(std::vector<uint8_t>(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()), bytes);
    // One byte short: the copy is refused.
    EXPECT_EQ(BremAdaptor_serialize(mGraph, bytes.data(), size - 1), BREM_ADAPTOR_ERROR_BINARY_COPY);
    // The compiler now holds a model: configuration is closed.
    EXPECT_EQ(configure({{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}}), BREM_ADAPTOR_ERROR_CONFIG_AFTER_BINARY);
}

// A float GELU has no lowering, so target optimization fails the compile:
// finalize still opens the file and writes what the compiler holds, here
// nothing.
TEST_F(BremAdaptorConfig, FinalizeWhoseCompileFailsLeavesAnEmptyFile) {
    const int32_t type = BREM_ADAPTOR_DATATYPE_FLOAT_32;
    host_op in = graph_input(act(1, "a", {1, 4}, type));
    host_op gelu = unary(BREM_ADAPTOR_OP_GELU, "gelu", act(1, "a", {1, 4}, type), act(2, "b", {1, 4}, type));
    host_op out = graph_output(act(2, "b", {1, 4}, type));
    for (host_op* op : {&in, &gelu, &out}) {
        ASSERT_EQ(add(*op), kOk);
    }
    ASSERT_EQ(BremAdaptor_graph_generate(mGraph), kOk);
    ASSERT_EQ(configure(), kOk);
    ::testing::internal::CaptureStdout();
    const int32_t status = BremAdaptor_finalize(mGraph);
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, BREM_ADAPTOR_ERROR_COMPILE) << log;
    EXPECT_NE(log.find("Failed compiler stage: target optimization"), std::string::npos) << log;
    // The loop stops at the failing stage.
    const zun_test_stage_names ran = zun_test_progress_stages(log);
    ASSERT_FALSE(ran.empty());
    EXPECT_EQ(ran.back(), "target optimization");
    EXPECT_EQ(log.find("Generated ixo model"), std::string::npos) << log;
    EXPECT_NE(log.find("the compiler compiler is error"), std::string::npos) << log;
    EXPECT_NE(log.find("don't generate the ixo model"), std::string::npos) << log;
    ASSERT_TRUE(std::filesystem::exists("g.ixo"));
    EXPECT_EQ(std::filesystem::file_size("g.ixo"), 0u);
    uint32_t size = 7;
    EXPECT_EQ(BremAdaptor_serialize_size(mGraph, &size), BREM_ADAPTOR_ERROR_BINARY_SIZE);
    EXPECT_EQ(size, 0u);
}

TEST_F(BremAdaptorConfig, DeinitReleasesCompilerAndGraph) {
    build(BREM_ADAPTOR_DATATYPE_FLOAT_32);
    ASSERT_EQ(configure(), kOk);
    zun_nn_graph* g = graph();
    EXPECT_EQ(BremAdaptor_finalize(mGraph), kOk);
    EXPECT_EQ(BremAdaptor_deinit(mGraph), kOk);
    EXPECT_EQ(brem_zun_to_ixo::get_compiler(g), nullptr);
    EXPECT_EQ(brem_adaptor_to_zun::find_graph(mGraph), nullptr);
    mGraph = nullptr;
}

} // namespace
