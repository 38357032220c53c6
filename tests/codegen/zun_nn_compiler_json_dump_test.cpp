#include "codegen/zun_nn_compiler_json_dump.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "codegen/zun_nn_compiler_dump_ixo.h"
#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/zun_nn_clock.h"
#include "ir/zun_nn_enums.h"
#include "ir/zun_nn_status.h"
#include "tests/codegen/zun_test_side_output_models.h"
#include "tests/common/zun_test_annotations.h"
#include "tests/common/zun_test_helper_nodes.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/common/zun_test_scoped_dir.h"

namespace {

using json = nlohmann::json;

// 2 h 30 min after the epoch: the timestamp reads "2".
int64_t fixed_clock() { return int64_t{9000} * 1000000000; }

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// zun_test_two_layers with the record lists of every target: in writes its
// record (graph input, offset 32, 4 bytes), a reads it and writes its own
// (offset 0, 16 bytes), b reads a's and writes its own (offset 16, 16
// bytes), out reads b's. Every record is [1, 4] INT8: 4 bytes of memory in
// the replay.
std::unique_ptr<zun_test_codegen_model> listed_two_layers(const std::string& name = "m.zun") {
    auto model = zun_test_two_layers(name);
    if (!model) {
        return nullptr;
    }
    using storage = zun_nn_tensor_storage;
    ixo_tensor* in = model->map_output("in", 0, storage::MEMORY_GRAPH_INPUT,
                                       IXO_TENSOR_FLAG_BUFFER | IXO_TENSOR_FLAG_GRAPH_INPUT, 32, 4);
    ixo_tensor* a = model->mapper.get_ixo_tensor(model->graph["a"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0));
    ixo_tensor* b = model->mapper.get_ixo_tensor(model->graph["b"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0));
    if (in == nullptr || a == nullptr || b == nullptr) {
        return nullptr;
    }
    model->target("in").list(IXO_TENSOR_KIND_OUTPUT) = {in};
    model->target("a").list(IXO_TENSOR_KIND_INPUT) = {in};
    model->target("a").list(IXO_TENSOR_KIND_OUTPUT) = {a};
    model->target("b").list(IXO_TENSOR_KIND_INPUT) = {a};
    model->target("b").list(IXO_TENSOR_KIND_OUTPUT) = {b};
    model->target("out").list(IXO_TENSOR_KIND_INPUT) = {b};
    model->compiler.properties[ZUN_NN_COMPILE_PROP_DUMP] = 4;
    return model;
}

class MetadataJson : public ::testing::Test {
protected:
    MetadataJson() { zun_nn_clock::set_source(fixed_clock); }
    ~MetadataJson() override { zun_nn_clock::set_source(nullptr); }

    int run(zun_test_codegen_model& model) {
        zun_nn_compiler_json_dump stage(model.compiler);
        int status = ZUN_NN_ERR_FAILED;
        log = zun_test::log_at(zun_nn_logging::LEVEL_WARNING, [&] { status = stage.compile(*model.graph.graph); });
        return status;
    }

    // The "cmd" value of a compiler whose properties are all 0 but these.
    static std::string cmd_with(const std::vector<std::pair<uint32_t, uint32_t>>& set) {
        std::string text;
        for (uint32_t i = 0; i < 39; ++i) {
            uint32_t value = 0;
            for (const auto& property : set) {
                value = property.first == i ? property.second : value;
            }
            text += std::string(zun_nn_compiler_properties[i]) + " " + std::to_string(value) + "; ";
        }
        return text;
    }

    zun_test_scoped_dir dir;
    std::string log;
};

TEST_F(MetadataJson, StageNameAndHelpers) {
    auto model = listed_two_layers();
    ASSERT_TRUE(model);
    zun_nn_compiler_json_dump stage(model->compiler);
    EXPECT_EQ(stage.name(), "meta_json_dump");
    EXPECT_EQ(zun_nn_compiler_json_dump::get_os_name(), "linux");
    EXPECT_EQ(zun_nn_compiler_json_dump::get_release_version(), "3_17");
    EXPECT_EQ(zun_nn_compiler_json_dump::get_timestamp(), "2");
    model->compiler.properties[ZUN_NN_COMPILE_PROP_DEBUG_LEVEL] = 3;
    const std::string cmd = stage.get_cmd_line_args();
    EXPECT_EQ(cmd.rfind("ZUN_NN_COMPILE_PROP_DEBUG_LEVEL 3; ZUN_NN_COMPILE_PROP_DUMP 4; ", 0), 0u) << cmd;
    EXPECT_EQ(cmd.size() - cmd.rfind("IXO_CONFIG_ENABLE_ROW_ALIGN 0; "), std::strlen("IXO_CONFIG_ENABLE_ROW_ALIGN 0; "));
}

// The two-layer chain, written out by hand: two weightless RELU layers (ratio
// 1.0, "NONE", graph ratios null as 0 / 0), the three scratch records in
// gathering order (in, a, b), and the replay: a is born with the graph
// input and consumes it; b consumes a.
TEST_F(MetadataJson, WholeFile) {
    ASSERT_TRUE(dir.ok());
    auto model = listed_two_layers();
    ASSERT_TRUE(model);
    ASSERT_EQ(run(*model), ZUN_NN_SUCCESS);
    EXPECT_EQ(dir.files(), std::vector<std::string>{"m_metadata.json"});
    const std::string relu = std::to_string(static_cast<int>(RELU));
    const std::string expected =
        std::string("{\"compressionData\":{\"dimensions\":[\"id\",\"compressionRatio\",\"compressible\",") +
        "\"compressionTypeString\",\"compressedSize\",\"uncompressedSize\"],\"source\":[[0,1.0,false,\"NONE\",0.0,0.0]," +
        "[1,1.0,false,\"NONE\",0.0,0.0]]}," + "\"environment\":{\"cmd\":\"" +
        cmd_with({{ZUN_NN_COMPILE_PROP_DUMP, 4}, {ZUN_NN_COMPILE_PROP_PERLAYER, 1}}) +
        "\",\"options\":\"\",\"os\":\"linux\",\"release\":\"3_17\",\"sdk\":\"3_17\",\"timestamp\":\"2\"}," +
        "\"graph\":{\"compressionRatio\":null,\"compressionRatioCompressible\":null}," +
        "\"jobPlan\":{\"dimensions\":[\"id\",\"cycleCount\",\"memTransferSize\",\"opType\",\"opTypeString\"]," +
        "\"source\":[[0,0,0," + relu + ",\"RELU\"],[1,0,0," + relu + ",\"RELU\"]]}," +
        "\"memoryPlan\":{\"dimensions\":[\"tensor_id\",\"mem_pool\",\"start\",\"end\",\"alignment\"]," +
        "\"source\":[[0,\"scratch\",32,36,16],[1,\"scratch\",0,16,16],[2,\"scratch\",16,32,16]]}," +
        "\"memoryUsage\":{\"dimensions\":[\"node_id\",\"born\",\"active\",\"dead\",\"size_theo\",\"size_actual\"]," +
        "\"source\":[[0,[0,1],[0,1],[0],8,36],[1,[2],[1,2],[1],8,20]]}," +
        "\"nodes\":{\"dimensions\":[\"id\",\"type\",\"name\",\"opType\",\"offloadability\",\"flags\"]," +
        "\"source\":[[0,20,\"a\",\"RELU\",false,0],[1,20,\"b\",\"RELU\",false,0]]}}\n";
    EXPECT_EQ(read_file("m_metadata.json"), expected);
}

// Property 1: only bit 2 asks for the file.
struct dump_row {
    std::string name;
    uint32_t dump;
    bool file;
};
void PrintTo(const dump_row& row, std::ostream* os) { *os << row.name; }

class MetadataJsonDump : public MetadataJson, public ::testing::WithParamInterface<dump_row> {};

TEST_P(MetadataJsonDump, File) {
    ASSERT_TRUE(dir.ok());
    auto model = listed_two_layers();
    ASSERT_TRUE(model);
    model->compiler.properties[ZUN_NN_COMPILE_PROP_DUMP] = GetParam().dump;
    ASSERT_EQ(run(*model), ZUN_NN_SUCCESS);
    EXPECT_EQ(dir.files().size(), GetParam().file ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Rows, MetadataJsonDump,
                         ::testing::Values(dump_row{"off", 0, false}, dump_row{"snapshots_only", 1, false},
                                           dump_row{"json", 4, true}, dump_row{"both", 5, true}),
                         zun_test_row_name());

// A costed and compressible layer: in -> a (RELU) -> g (FUSED_GEMM of a's
// [2, 3] output and a [3, 5] constant) -> out. g's weight record holds a
// DBNC slice header claiming 8 stored bytes of a [1, 16, 1, 1] INT8 weight
// (16 bytes unformatted: one row of 16 bytes needs no padding).
TEST_F(MetadataJson, GemmCostAndCompression) {
    ASSERT_TRUE(dir.ok());
    zun_test_graph graph = zun_test_build("g.zun",
                                          {{"in", 0, INPUT_NODE},
                                           {"a", 1, OP_NODE, 1, RELU},
                                           {"w", 2, CONSTANT_NODE},
                                           {"g", 3, OP_NODE, 2, FUSED_GEMM},
                                           {"out", 4, OUTPUT_NODE}},
                                          {{"in", 0, "a", 0}, {"a", 0, "g", 0}, {"w", 0, "g", 1}, {"g", 0, "out", 0}});
    ASSERT_TRUE(graph);
    zun_test_codegen_model model(std::move(graph));
    model.graph["a"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->shape() = {2, 3};
    model.graph["w"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->shape() = {3, 5};
    model.graph["g"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->shape() = {2, 5};
    zun_test_annotate_ports(*model.graph["g"]);
    model.order({"in", "a", "g", "out"});
    ASSERT_NE(model.target("a").give_layer(IXO_OP_NOP), nullptr);
    ASSERT_NE(model.target("g").give_layer(IXO_OP_NOP), nullptr);
    ixo_tensor* weight = model.loose_record(IXO_TENSOR_FLAG_CONSTANT | IXO_TENSOR_FLAG_SLICED, 0, 24);
    weight->rank = 4;
    weight->dims[0] = 1;
    weight->dims[1] = 16;
    weight->dims[2] = 1;
    weight->dims[3] = 1;
    ASSERT_TRUE(ixo_tensor_alloc_data(*weight, 24));
    const uint32_t stored = 8;
    std::memcpy(weight->data, &stored, 4);
    weight->data[6] = 1 << 1;  // DBNC
    weight->data[7] = 1;       // one slice
    model.target("g").list(IXO_TENSOR_KIND_WEIGHT) = {weight};

    zun_nn_compiler_json_dump stage(model.compiler);
    json root = json::object();
    ASSERT_EQ(stage.get_compression_data(root), 0u);
    EXPECT_EQ(root["compressionData"]["source"].dump(),
              "[[0,1.0,false,\"NONE\",0.0,0.0],[1,0.5,true,\"ALGO_A\",8.0,16.0]]");
    EXPECT_EQ(root["graph"].dump(), "{\"compressionRatio\":0.5,\"compressionRatioCompressible\":0.5}");

    // MACs 2 x 3 x 5; bytes moved (6 + 15 + 10) FLOAT32 elements x 4.
    ASSERT_EQ(stage.get_cycle_count_data(root), 0u);
    EXPECT_EQ(root["jobPlan"]["source"][1].dump(),
              "[1,30,124," + std::to_string(static_cast<int>(FUSED_GEMM)) + ",\"FUSED_GEMM\"]");
}

// A failing part stops the stage with its status and writes no file.
struct part_fault_row {
    std::string name;
    std::function<void(zun_test_codegen_model&)> spoil;
    int status;
};
void PrintTo(const part_fault_row& row, std::ostream* os) { *os << row.name; }

class MetadataJsonFault : public MetadataJson, public ::testing::WithParamInterface<part_fault_row> {};

TEST_P(MetadataJsonFault, NoFile) {
    ASSERT_TRUE(dir.ok());
    auto model = listed_two_layers();
    ASSERT_TRUE(model);
    GetParam().spoil(*model);
    EXPECT_EQ(run(*model), GetParam().status);
    EXPECT_TRUE(dir.files().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, MetadataJsonFault,
    ::testing::Values(
        part_fault_row{"no_traverser", [](zun_test_codegen_model& m) { m.compiler.traverser.reset(); },
                       ZUN_NN_ERR_INVALID},
        part_fault_row{"node_without_target",
                       [](zun_test_codegen_model& m) { m.compiler.targets.erase(m.graph["b"]); }, ZUN_NN_ERR_INVALID},
        // The layer part lists nothing; the compression part's weight query
        // is the first to fail.
        part_fault_row{"weight_query_fails",
                       [](zun_test_codegen_model& m) { m.target("b").query_status = ZUN_NN_ERR_FAILED; }, 8},
        // A record read by b that no layer made alive.
        part_fault_row{"consumer_of_a_dead_record",
                       [](zun_test_codegen_model& m) {
                           m.target("b").list(IXO_TENSOR_KIND_INPUT) = {m.loose_record(IXO_TENSOR_FLAG_BUFFER, 64, 4)};
                       },
                       ZUN_NN_ERR_INVALID},
        // A scratch record of size 0 cannot be planned.
        part_fault_row{"zero_size_record",
                       [](zun_test_codegen_model& m) {
                           m.target("a").list(IXO_TENSOR_KIND_OUTPUT)[0]->descriptor.size = 0;
                       },
                       ZUN_NN_ERR_INVALID}),
    zun_test_row_name());

// ---- the memory part's functions --------------------------------------------------

TEST(MetadataJsonMemory, SizesOfALiveSet) {
    // 64 bytes at 0 and 32 bytes at 128: 96 in use, 160 spanned.
    ixo_tensor_ptr first = zun_test_record(IXO_TENSOR_FLAG_BUFFER, 0, 64, {1, 64});
    ixo_tensor_ptr second = zun_test_record(IXO_TENSOR_FLAG_BUFFER, 128, 32, {1, 32});
    // Not counted: null and a buffer flagged 0x10.
    ixo_tensor_ptr borrowed = zun_test_record(IXO_TENSOR_FLAG_BUFFER | 0x10, 4096, 8, {1, 8});
    const std::vector<ixo_tensor*> live = {first.get(), nullptr, second.get(), borrowed.get()};
    int64_t theo = -1;
    int64_t actual = -1;
    EXPECT_EQ(get_current_mem_usage_theo(live, theo), ZUN_NN_SUCCESS);
    EXPECT_EQ(get_current_mem_usage_actual(live, actual), ZUN_NN_SUCCESS);
    EXPECT_EQ(theo, 96);
    EXPECT_EQ(actual, 160);
    // A constant counts its byte size, not its elements.
    ixo_tensor_ptr constant = zun_test_record(IXO_TENSOR_FLAG_CONSTANT, 0, 24, {1, 4});
    EXPECT_EQ(get_current_mem_usage_theo({constant.get()}, theo), ZUN_NN_SUCCESS);
    EXPECT_EQ(theo, 24);
    // Nothing counted: 0.
    EXPECT_EQ(get_current_mem_usage_actual({nullptr, borrowed.get()}, actual), ZUN_NN_SUCCESS);
    EXPECT_EQ(actual, 0);
    // A counted record of no memory: 5.
    ixo_tensor_ptr empty = zun_test_record(IXO_TENSOR_FLAG_BUFFER, 0, 0, {1, 0});
    EXPECT_EQ(get_current_mem_usage_theo({empty.get()}, theo), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(get_current_mem_usage_actual({empty.get()}, actual), ZUN_NN_ERR_INVALID);
}

// A record without a planned offset (0xFFFFFFFF: graph IO the host places)
// has start and end -1 in the plan; in the replay it counts towards the
// theoretical size but spans nothing.
TEST(MetadataJsonMemory, UnplacedRecord) {
    ixo_tensor_ptr placed = zun_test_record(IXO_TENSOR_FLAG_BUFFER, 0, 1024, {1, 1024});
    ixo_tensor_ptr unplaced = zun_test_record(IXO_TENSOR_FLAG_BUFFER, 0xFFFFFFFFu, 512, {1, 512});
    json table;
    ASSERT_EQ(get_tensor_data({placed.get(), unplaced.get()}, table), ZUN_NN_SUCCESS);
    EXPECT_EQ(table["source"].dump(), "[[0,\"scratch\",0,1024,16],[1,\"scratch\",-1,-1,16]]");
    int64_t theo = -1;
    int64_t actual = -1;
    EXPECT_EQ(get_current_mem_usage_theo({placed.get(), unplaced.get()}, theo), ZUN_NN_SUCCESS);
    EXPECT_EQ(get_current_mem_usage_actual({placed.get(), unplaced.get()}, actual), ZUN_NN_SUCCESS);
    EXPECT_EQ(theo, 1536);
    EXPECT_EQ(actual, 1024);
    EXPECT_EQ(get_current_mem_usage_actual({unplaced.get()}, actual), ZUN_NN_SUCCESS);
    EXPECT_EQ(actual, 0);
}

TEST(MetadataJsonMemory, PlanRowsAndIds) {
    ixo_tensor_ptr constant = zun_test_record(IXO_TENSOR_FLAG_CONSTANT, 0, 16);
    ixo_tensor_ptr persistent = zun_test_record(IXO_TENSOR_FLAG_BUFFER | IXO_TENSOR_FLAG_PERSISTENT, 64, 8);
    ixo_tensor_ptr scratch = zun_test_record(IXO_TENSOR_FLAG_BUFFER, 32, 4);
    json table;
    ASSERT_EQ(get_tensor_data({constant.get(), scratch.get(), persistent.get()}, table), ZUN_NN_SUCCESS);
    EXPECT_EQ(table["source"].dump(),
              "[[0,\"constant\",0,16,16],[1,\"scratch\",32,36,16],[2,\"persistent\",64,72,16]]");
    // A null record or one of size 0 ends the table there.
    json cut;
    ixo_tensor_ptr empty = zun_test_record(IXO_TENSOR_FLAG_BUFFER, 0, 0);
    EXPECT_EQ(get_tensor_data({constant.get(), empty.get(), scratch.get()}, cut), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(cut["source"].size(), 1u);
    json none;
    EXPECT_EQ(get_tensor_data({nullptr}, none), ZUN_NN_ERR_INVALID);
    json nothing;
    EXPECT_EQ(get_tensor_data({}, nothing), ZUN_NN_SUCCESS);
    EXPECT_FALSE(nothing.contains("source"));

    const zun_nn_tensor_id_map ids = {{constant.get(), 0}, {scratch.get(), 1}};
    std::vector<uint32_t> out = {9};
    EXPECT_EQ(convert_list_tensor_to_id({scratch.get(), nullptr, constant.get()}, ids, out), ZUN_NN_SUCCESS);
    EXPECT_EQ(out, (std::vector<uint32_t>{1, 0}));
    EXPECT_EQ(convert_list_tensor_to_id({persistent.get()}, ids, out), ZUN_NN_ERR_NOT_FOUND);
}

// A record read by two layers stays alive until the second; a temporary is
// born, alive and dead at its own layer.
TEST_F(MetadataJson, SharedRecordAndTemporary) {
    auto model = listed_two_layers();
    ASSERT_TRUE(model);
    ixo_tensor* in = model->target("in").list(IXO_TENSOR_KIND_OUTPUT)[0];
    ixo_tensor* temp = model->loose_record(IXO_TENSOR_FLAG_BUFFER | IXO_TENSOR_FLAG_TEMPORARY, 48, 4);
    model->target("a").list(IXO_TENSOR_KIND_TEMP) = {temp};
    model->target("b").list(IXO_TENSOR_KIND_INPUT) = {model->target("a").list(IXO_TENSOR_KIND_OUTPUT)[0], in};
    zun_nn_compiler_json_dump stage(model->compiler);
    json root = json::object();
    ASSERT_EQ(stage.get_memory_data(root), 0u);
    // Scratch in gathering order: in 0, a 1, temp 2, b 3.
    // Row a: born in, a, temp; dead in (still read by b) and temp.
    // Row b: born b; active a, in, b; dead a, in.
    EXPECT_EQ(root["memoryUsage"]["source"].dump(),
              "[[0,[0,1,2],[0,1,2],[0,2],12,52],[1,[3],[0,1,3],[1,0],12,36]]");
}

// ---- graph names, shared by both side outputs -----------------------------------

struct bad_name_row {
    std::string name;
    std::string graph;
};
void PrintTo(const bad_name_row& row, std::ostream* os) { *os << row.name; }

class SideOutputName : public MetadataJson, public ::testing::WithParamInterface<bad_name_row> {};

TEST_P(SideOutputName, RefusedByBothStages) {
    ASSERT_TRUE(dir.ok());
    auto model = listed_two_layers(GetParam().graph);
    ASSERT_TRUE(model);
    zun_test_add_perlayer(*model, "a:0", {1, 4});
    EXPECT_EQ(run(*model), ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(zun_test::has_text(log, "graph name")) << log;
    zun_nn_compiler_dump_ixo csv(model->compiler);
    int csv_status = ZUN_NN_SUCCESS;
    const std::string csv_log =
        zun_test::log_at(zun_nn_logging::LEVEL_WARNING, [&] { csv_status = csv.compile(*model->graph.graph); });
    EXPECT_EQ(csv_status, ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(zun_test::has_text(csv_log, "graph name")) << csv_log;
    EXPECT_TRUE(dir.files().empty());
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(dir.path()).parent_path() / "x_metadata.json"));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(dir.path()).parent_path() / "x_per_layer.csv"));

    // With both side outputs off the name is never used.
    model->compiler.properties[ZUN_NN_COMPILE_PROP_DUMP] = 0;
    model->compiler.properties[ZUN_NN_COMPILE_PROP_PERLAYER] = 0;
    EXPECT_EQ(run(*model), ZUN_NN_SUCCESS);
    EXPECT_EQ(csv.compile(*model->graph.graph), ZUN_NN_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Rows, SideOutputName,
                         ::testing::Values(bad_name_row{"parent", "../x.zun"}, bad_name_row{"slash", "a/b.zun"},
                                           bad_name_row{"backslash", "a\\b.zun"}, bad_name_row{"dots", ".."},
                                           bad_name_row{"newline", "x\ny.zun"}),
                         zun_test_row_name());

TEST_F(MetadataJson, FitNameWritesInsideTheWorkingDirectory) {
    ASSERT_TRUE(dir.ok());
    auto model = listed_two_layers("model.zun");
    ASSERT_TRUE(model);
    zun_test_add_perlayer(*model, "a:0", {1, 4});
    ASSERT_EQ(run(*model), ZUN_NN_SUCCESS);
    zun_nn_compiler_dump_ixo csv(model->compiler);
    ASSERT_EQ(csv.compile(*model->graph.graph), ZUN_NN_SUCCESS);
    EXPECT_EQ(dir.files(), (std::vector<std::string>{"model_metadata.json", "model_per_layer.csv"}));
}

// ---- file failures -------------------------------------------------------------------

TEST_F(MetadataJson, DirectoryInTheWayGivesThree) {
    ASSERT_TRUE(dir.ok());
    std::filesystem::create_directory("m_metadata.json");
    auto model = listed_two_layers();
    ASSERT_TRUE(model);
    EXPECT_EQ(run(*model), ZUN_NN_ERR_IO);
    EXPECT_TRUE(zun_test::has_text(log, "m_metadata.json")) << log;
}

TEST_F(MetadataJson, FullDiskGivesThree) {
    ASSERT_TRUE(dir.ok());
    if (!std::filesystem::exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full";
    }
    ASSERT_EQ(symlink("/dev/full", "m_metadata.json"), 0);
    auto model = listed_two_layers();
    ASSERT_TRUE(model);
    EXPECT_EQ(run(*model), ZUN_NN_ERR_IO);
    EXPECT_TRUE(zun_test::has_text(log, "m_metadata.json")) << log;
}

// Two compilers on two builds, clock fixed: the same bytes.
TEST_F(MetadataJson, Deterministic) {
    ASSERT_TRUE(dir.ok());
    std::vector<std::string> texts;
    for (int round = 0; round < 2; ++round) {
        std::vector<std::unique_ptr<int>> unrelated(round * 17 + 3);  // shifts the heap between builds
        for (auto& p : unrelated) {
            p = std::make_unique<int>(round);
        }
        auto model = listed_two_layers();
        ASSERT_TRUE(model);
        zun_test_add_perlayer(*model, "a:0", {1, 4});
        ASSERT_EQ(run(*model), ZUN_NN_SUCCESS);
        zun_nn_compiler_dump_ixo csv(model->compiler);
        ASSERT_EQ(csv.compile(*model->graph.graph), ZUN_NN_SUCCESS);
        texts.push_back(read_file("m_metadata.json") + read_file("m_per_layer.csv"));
    }
    EXPECT_EQ(texts[0], texts[1]);
}

}  // namespace
