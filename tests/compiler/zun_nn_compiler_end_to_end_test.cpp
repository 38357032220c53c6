// Whole compiles through the compiler class on networks a host built: the
// version-5 hardware-configuration pipeline, the side outputs of a
// fixed-point compile, and the same bytes (model, JSON, CSV) from two
// compilers and from one compiler given a fresh build.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "brem_engine/brem_adaptor/src/brem_adaptor_to_zun.h"
#include "brem_engine/brem_adaptor/src/brem_zun_to_ixo.h"
#include "compiler/zun_nn_compiler_ixo.h"
#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/zun_nn_allocator_linux.h"
#include "ir/zun_nn_clock.h"
#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_host_networks.h"
#include "tests/common/zun_test_ixo_reader.h"
#include "tests/common/zun_test_ixo_stage_records.h"
#include "tests/common/zun_test_pipeline_stages.h"
#include "tests/common/zun_test_scoped_dir.h"
#include "tests/compiler/zun_test_compiler_fakes.h"

namespace {

std::string text_of(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

using property_list = std::vector<std::pair<uint32_t, uint32_t>>;

// The model kind's properties as the adaptor sets them.
const property_list kFixedPoint = {{IXO_TARGET_MODEL_TYPE, 1}};
const property_list kFloat = {{IXO_CONFIG_ENABLE_IM2COL, 1}, {IXO_ENABLE_LAYER_FUSION, 0}};

// A compiler configured as the adaptor configures one (defaults, then the
// model kind, fixed-point unless given), then with the test's own properties.
struct configured_compiler {
    zun_nn_allocator_linux allocator;
    zun_nn_compiler_ixo compiler;

    explicit configured_compiler(property_list properties, const property_list& kind = kFixedPoint) {
        EXPECT_EQ(brem_zun_to_ixo::set_default_cfg(&compiler), ZUN_NN_SUCCESS);
        properties.insert(properties.begin(), kind.begin(), kind.end());
        for (const auto& p : properties) {
            EXPECT_EQ(compiler.set_property(p.first, p.second), ZUN_NN_SUCCESS);
        }
    }
};

struct compile_result {
    int status = -1;
    std::string log;
    std::vector<uint8_t> bytes;
};

// init (a second one keeps the pipeline), compile, and the binary.
compile_result compile(configured_compiler& c, const zun_test_host_graph& host) {
    compile_result result;
    zun_nn_graph* graph = brem_adaptor_to_zun::find_graph(host.handle());
    if (host.status() != BREM_ADAPTOR_SUCCESS || graph == nullptr) {
        ADD_FAILURE() << "the host network was not built: " << host.status();
        return result;
    }
    zun_test_log_capture capture(zun_nn_logging::LEVEL_ERROR);
    result.status = c.compiler.init(c.allocator);
    if (result.status == ZUN_NN_SUCCESS) {
        result.status = c.compiler.compile(*graph);
    }
    result.log = capture.take();
    result.bytes.resize(c.compiler.get_binary_size());
    if (!result.bytes.empty()) {
        EXPECT_EQ(c.compiler.get_binary(result.bytes.data(), static_cast<uint32_t>(result.bytes.size())),
                  ZUN_NN_SUCCESS);
        // Whatever a test reads of it, every layer record holds what the
        // graph stages decided. A training model has a sixth section.
        zun_test_ixo_model model = zun_test_read_ixo(result.bytes);
        if (model.sections.size() == 6) {
            model = zun_test_read_ixo(result.bytes, true);
        }
        EXPECT_EQ(zun_test_ixo_stage_faults(model, c.compiler), std::vector<std::string>{});
    }
    return result;
}

class CompilerEndToEnd : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(mDir.ok()); }
    zun_test_scoped_dir mDir;
    zun_test_conv_net mNet;
};

// The pipeline has no buffer tensors for software layers, so it lowers only
// layers the accelerator runs: 8 input channels and 8 filters offload, where
// the 3 and 2 of the other networks do not.
TEST_F(CompilerEndToEnd, HardwareConfigurationPipelineCompilesAsVersion4) {
    mNet.height = mNet.width = mNet.channels = mNet.filters = 8;
    zun_test_host_graph host(mNet, "g");
    configured_compiler c({{IXO_CONFIG_VORN_VERSION, 5}, {39, 1}});
    const compile_result r = compile(c, host);
    ASSERT_EQ(r.status, ZUN_NN_SUCCESS) << r.log;

    EXPECT_EQ(zun_test_progress_stages(r.log), zun_test_hardware_configuration_stages()) << r.log;
    // 11 stages: 1 / 11 x 100 = 9.09.
    EXPECT_NE(r.log.find("[  9%] Running compiler stage: shape_inference\n"), std::string::npos) << r.log;
    const zun_test_ixo_model model = zun_test_read_ixo(r.bytes);
    EXPECT_TRUE(model.faults.empty()) << model.faults_text();
    EXPECT_EQ(model.version, 4);
    EXPECT_EQ(model.flags, 1u);  // compression; a fixed-point model
    EXPECT_EQ(c.compiler.get_property(IXO_CONFIG_VORN_VERSION), 4u);
}

// SGD with a momentum of 1.0 for each of the 54 weights of the convolution
// (3 x 3 x 3 x 2) under the name `weight`.
std::string sgd_config(const std::string& weight) {
    std::string hex;
    for (int i = 0; i < 54; ++i) {
        hex += "3f800000";
    }
    return R"({"optim_type": "SGD", "optim_options": {"lr": 0.01, "momentum": 0.9},
 "state_params": {")" + weight + R"(": {"trainable": true, "initialized": true,
   "momentum_buffer": {"num_elem": 54, "ixo_data_type": 0, "data_in_hex": ")" +
           hex + R"("}}},
 "train2infer_tensor_map": {")" + weight + R"(": "conv0_weight"},
 "inference_onnx_model": "0a0b0c"})";
}

// ADAM with step 3 and both moments 1.0 for the 54 weights of `weight`.
std::string adam_config(const std::string& weight) {
    std::string hex;
    for (int i = 0; i < 54; ++i) {
        hex += "3f800000";
    }
    const std::string moment = R"({"num_elem": 54, "ixo_data_type": 0, "data_in_hex": ")" + hex + R"("})";
    return R"({"optim_type": "ADAM", "optim_options": {"lr": 0.001, "betas": [0.9, 0.999], "eps": 1e-8},
 "state_params": {")" + weight + R"(": {"trainable": true, "initialized": true, "step": 3,
   "exp_avg": )" + moment + R"(, "exp_avg_sq": )" + moment + R"(}},
 "train2infer_tensor_map": {")" + weight + R"(": "conv0_weight"},
 "inference_onnx_model": "0a0b0c"})";
}

// A training compile of the float network with the configuration `config`.
compile_result compile_training_with(const zun_test_scoped_dir& dir, const std::string& config) {
    zun_test_conv_net net;
    net.data_type = BREM_ADAPTOR_DATATYPE_FLOAT_32;
    zun_test_host_graph host(net, "g");
    const std::string path = dir.write_file("train.json", config);
    configured_compiler c({}, kFloat);
    EXPECT_EQ(c.compiler.set_training_json_file(path), ZUN_NN_SUCCESS);
    return compile(c, host);
}

// A training compile of the float network with the SGD configuration naming
// `weight`.
compile_result compile_training(const zun_test_scoped_dir& dir, const std::string& weight) {
    zun_test_conv_net net;
    net.data_type = BREM_ADAPTOR_DATATYPE_FLOAT_32;
    zun_test_host_graph host(net, "g");
    const std::string path = dir.write_file("train.json", sgd_config(weight));
    configured_compiler c({}, kFloat);
    EXPECT_EQ(c.compiler.set_training_json_file(path), ZUN_NN_SUCCESS);
    return compile(c, host);
}

TEST_F(CompilerEndToEnd, TrainingPipelineAddsTheTrainingSection) {
    const compile_result r = compile_training(mDir, "conv0_weight");
    ASSERT_EQ(r.status, ZUN_NN_SUCCESS) << r.log;

    EXPECT_EQ(zun_test_progress_stages(r.log), zun_test_training_stages()) << r.log;
    // 16 stages: 1 / 16 x 100 = 6.25.
    EXPECT_NE(r.log.find("[  6%] Running compiler stage: shape_inference\n"), std::string::npos) << r.log;
    const zun_test_ixo_model model = zun_test_read_ixo(r.bytes, true);
    EXPECT_TRUE(model.faults.empty()) << model.faults_text();
    EXPECT_EQ(model.flags, 6u);  // training, float; no compression at version 0
    ASSERT_EQ(model.sections.size(), 6u);
    EXPECT_GT(model.sections.back().size, 0u);

    // The named weight is trained: it gets a gradient and a momentum tensor,
    // which a configuration naming no tensor of the graph does not give.
    const compile_result unnamed = compile_training(mDir, "elsewhere");
    ASSERT_EQ(unnamed.status, ZUN_NN_SUCCESS) << unnamed.log;
    EXPECT_EQ(zun_test_read_ixo(unnamed.bytes, true).tensor_count + 2, model.tensor_count);
}

// Gradients are buffers of their own: the graph input and output flags stay
// on the tensors the graph entry of the layer IO section lists, whatever the
// optimizer, so a loader that finds the inputs by flag binds the host's data
// to the input and nothing else.
TEST_F(CompilerEndToEnd, TrainingModelsFlagOnlyTheGraphsOwnInputsAndOutputs) {
    const std::pair<const char*, std::string> configs[] = {{"SGD", sgd_config("conv0_weight")},
                                                           {"ADAM", adam_config("conv0_weight")}};
    for (const auto& config : configs) {
        SCOPED_TRACE(config.first);
        const compile_result r = compile_training_with(mDir, config.second);
        ASSERT_EQ(r.status, ZUN_NN_SUCCESS) << r.log;
        const zun_test_ixo_model model = zun_test_read_ixo(r.bytes, true);
        EXPECT_TRUE(model.faults.empty()) << model.faults_text();
    }
}

// A training configuration the reader refuses (the SGD file with its last
// 200 bytes cut) fails the compile, where it once compiled a model with an
// empty training section and a zero momentum tensor.
TEST_F(CompilerEndToEnd, RefusedTrainingConfigurationFailsTheCompile) {
    const std::string full = sgd_config("conv0_weight");
    const compile_result r = compile_training_with(mDir, full.substr(0, full.size() - 200));
    EXPECT_EQ(r.status, ZUN_NN_ERR_INVALID) << r.log;
    EXPECT_NE(r.log.find("the text ends early"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("Parsing training config failed"), std::string::npos) << r.log;
    EXPECT_NE(r.log.find("Failed compiler stage: generating training-related information"), std::string::npos)
        << r.log;
}

// With the graph's inputs and outputs left to the host (exclude-IO), their
// records have no planned offset: the metadata JSON gives them start and end
// -1 and leaves them out of the spans, so no size exceeds the scratch pool.
TEST_F(CompilerEndToEnd, MetadataJsonOfUnplacedGraphIo) {
    zun_test_host_graph host(mNet, "g");
    configured_compiler c({{IXO_CONFIG_VORN_VERSION, 4}, {IXO_CONFIG_EXCLUDE_IO, 1}, {ZUN_NN_COMPILE_PROP_DUMP, 4}});
    const compile_result r = compile(c, host);
    ASSERT_EQ(r.status, ZUN_NN_SUCCESS) << r.log;
    const zun_test_ixo_model model = zun_test_read_ixo(r.bytes);
    EXPECT_TRUE(model.faults.empty()) << model.faults_text();
    const nlohmann::json json = nlohmann::json::parse(text_of("g_metadata.json"), nullptr, false);
    ASSERT_FALSE(json.is_discarded());
    size_t unplaced = 0;
    for (const nlohmann::json& row : json["memoryPlan"]["source"]) {
        const int64_t start = row[2].get<int64_t>();
        const int64_t end = row[3].get<int64_t>();
        if (start == -1) {
            EXPECT_EQ(end, -1) << row.dump();
            ++unplaced;
        } else {
            EXPECT_LT(start, end) << row.dump();
            EXPECT_LE(end, int64_t{0xFFFFFFFF}) << row.dump();
        }
    }
    EXPECT_EQ(unplaced, 2u);  // the graph's input and output
    for (const nlohmann::json& row : json["memoryUsage"]["source"]) {
        EXPECT_LE(row[5].get<int64_t>(), int64_t{model.scratch} + model.persistent) << row.dump();
    }
}

// Snapshots after every stage and transform (property 1 bit 0), the JSON
// (bit 2) and the per-layer CSV (property 3 = 1, which also adds the layer
// mapping stage): all of them in the working directory, nothing beside it.
TEST_F(CompilerEndToEnd, SideOutputsLandInTheWorkingDirectory) {
    const std::filesystem::path work = std::filesystem::path(mDir.path()) / "work";
    std::filesystem::create_directory(work);
    std::filesystem::current_path(work);
    {
        zun_test_host_graph host(mNet, "g");
        configured_compiler c({{IXO_CONFIG_VORN_VERSION, 4}, {ZUN_NN_COMPILE_PROP_DUMP, 5},
                               {ZUN_NN_COMPILE_PROP_PERLAYER, 1}});
        const compile_result r = compile(c, host);
        ASSERT_EQ(r.status, ZUN_NN_SUCCESS) << r.log;
        const zun_test_stage_names stages = zun_test_fixed_point_stages(true, true);
        EXPECT_EQ(zun_test_progress_stages(r.log), stages);

        std::vector<std::string> expected;
        for (size_t i = 0; i < stages.size(); ++i) {
            std::string name = stages[i];
            std::replace(name.begin(), name.end(), ' ', '_');
            expected.push_back("compiler_" + std::to_string(i) + "_" + name + ".zun");
        }
        EXPECT_EQ(expected.front(), "compiler_0_shape_inference.zun");
        EXPECT_EQ(expected[24], "compiler_24_target_optimization.zun");
        std::vector<std::string> snapshots;
        std::vector<std::string> others;
        for (const auto& entry : std::filesystem::directory_iterator(work)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("compiler_", 0) == 0) {
                snapshots.push_back(name);
            } else if (name.rfind("transform_", 0) != 0) {
                others.push_back(name);
            }
        }
        std::sort(snapshots.begin(), snapshots.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(snapshots, expected);
        std::sort(others.begin(), others.end());
        EXPECT_EQ(others, (std::vector<std::string>{"g_metadata.json", "g_parsed.zun", "g_per_layer.csv"}));

        const std::string csv = text_of("g_per_layer.csv");
        EXPECT_EQ(csv.substr(0, csv.find('\n') + 1),
                  "src_data,ixo_layer_id,ixo_tensor_id,shape,src_layout,ixo_layout,ixo_num_per_silce\n");
        const nlohmann::json json = nlohmann::json::parse(text_of("g_metadata.json"), nullptr, false);
        ASSERT_FALSE(json.is_discarded());
        EXPECT_EQ(json["environment"]["release"], "3_17");
        // One "nodes" row per layer of the model.
        const zun_test_ixo_model model = zun_test_read_ixo(r.bytes);
        EXPECT_TRUE(model.faults.empty()) << model.faults_text();
        EXPECT_EQ(json["nodes"]["source"].size(), model.graph_layers);
    }
    std::filesystem::current_path(mDir.path());
    EXPECT_EQ(mDir.files(), std::vector<std::string>{"work"});
}

// Fixes the wall clock (the JSON's time stamp) for the life of the object.
class fixed_wall_clock {
public:
    fixed_wall_clock() {
        zun_nn_clock::set_source([]() -> int64_t { return int64_t{1700000000} * 1000000000; });
    }
    ~fixed_wall_clock() { zun_nn_clock::set_source(nullptr); }
};

struct side_outputs {
    std::vector<uint8_t> model;
    std::string json;
    std::string csv;
};

// A fresh build of the network compiled by a fresh compiler with the JSON
// and the CSV; the graph is gone before the next one is made.
side_outputs compile_fresh(const zun_test_conv_net& net) {
    zun_test_host_graph host(net, "g");
    configured_compiler c({{IXO_CONFIG_VORN_VERSION, 4}, {ZUN_NN_COMPILE_PROP_DUMP, 4},
                           {ZUN_NN_COMPILE_PROP_PERLAYER, 1}});
    const compile_result r = compile(c, host);
    EXPECT_EQ(r.status, ZUN_NN_SUCCESS) << r.log;
    return {r.bytes, text_of("g_metadata.json"), text_of("g_per_layer.csv")};
}

TEST_F(CompilerEndToEnd, TwoCompilersOnTwoBuildsGiveTheSameFiles) {
    fixed_wall_clock clock;
    const side_outputs first = compile_fresh(mNet);
    std::vector<std::unique_ptr<uint8_t[]>> clutter;
    for (size_t size = 40; size < 40 * 1024; size *= 2) {
        clutter.push_back(std::make_unique<uint8_t[]>(size));
    }
    const side_outputs second = compile_fresh(mNet);
    ASSERT_FALSE(first.model.empty());
    ASSERT_FALSE(first.json.empty());
    ASSERT_FALSE(first.csv.empty());
    EXPECT_EQ(first.model, second.model);
    EXPECT_EQ(first.json, second.json);
    EXPECT_EQ(first.csv, second.csv);
}

// The fixed-point pipeline compiles a second, freshly built graph with the
// same compiler to the same bytes as the first.
TEST_F(CompilerEndToEnd, OneCompilerCompilesAFreshBuildAgain) {
    configured_compiler c({{IXO_CONFIG_VORN_VERSION, 4}});
    std::vector<uint8_t> first;
    {
        zun_test_host_graph host(mNet, "g");
        const compile_result r = compile(c, host);
        ASSERT_EQ(r.status, ZUN_NN_SUCCESS) << r.log;
        first = r.bytes;
    }
    zun_test_host_graph again(mNet, "g");
    const compile_result r = compile(c, again);
    ASSERT_EQ(r.status, ZUN_NN_SUCCESS) << r.log;
    EXPECT_EQ(r.bytes, first);
}

} // namespace
