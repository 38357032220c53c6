#include "codegen/zun_nn_compiler_dump_ixo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/zun_nn_status.h"
#include "tests/codegen/zun_test_side_output_models.h"
#include "tests/common/zun_test_helper_nodes.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/common/zun_test_scoped_dir.h"

namespace {

constexpr const char* kHeader = "src_data,ixo_layer_id,ixo_tensor_id,shape,src_layout,ixo_layout,ixo_num_per_silce\n";

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class PerLayerCsv : public ::testing::Test {
protected:
    // Runs the stage on the model's graph; the log at warning level and
    // above lands in `log`.
    int run(zun_test_codegen_model& model) {
        zun_nn_compiler_dump_ixo stage(model.compiler);
        int status = ZUN_NN_ERR_FAILED;
        log = zun_test::log_at(zun_nn_logging::LEVEL_WARNING, [&] { status = stage.compile(*model.graph.graph); });
        return status;
    }

    zun_test_scoped_dir dir;
    std::string log;
};

TEST_F(PerLayerCsv, StageName) {
    auto model = zun_test_two_layers("m.zun");
    ASSERT_TRUE(model);
    EXPECT_EQ(zun_nn_compiler_dump_ixo(model->compiler).name(), "info dump");
}

// Both layers mapped: ids from the layer records, tensor ids from the
// first output of each Layer IO entry.
TEST_F(PerLayerCsv, WholeText) {
    ASSERT_TRUE(dir.ok());
    auto model = zun_test_two_layers("model.zun");
    ASSERT_TRUE(model);
    zun_test_add_perlayer(*model, "a:0", {1, 4});
    zun_test_add_perlayer(*model, "b:0", {1, 4});
    ASSERT_EQ(run(*model), ZUN_NN_SUCCESS);
    EXPECT_EQ(dir.files(), std::vector<std::string>{"model_per_layer.csv"});
    EXPECT_EQ(read_file("model_per_layer.csv"),
              std::string(kHeader) + "a:0,0,5,1 4,0 1,0 1,8\n" + "b:0,1,7,1 4,0 1,0 1,8\n");
    // The entries were completed.
    const zun_nn_perlayer_info& a = *model->compiler.perlayers[0];
    EXPECT_EQ(a.layer_id, 0);
    EXPECT_EQ(a.tensor_id, 5);
    EXPECT_EQ(a.shape, (std::vector<int32_t>{1, 4}));
    EXPECT_EQ(a.ixo_layout, (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(a.num_per_slice, 8);
}

// Negative ids print as unsigned 32-bit numbers: a 0xFFFF tensor index and
// a channel block of -1.
TEST_F(PerLayerCsv, NegativeValuesPrintUnsigned) {
    ASSERT_TRUE(dir.ok());
    auto model = zun_test_two_layers("m.zun");
    ASSERT_TRUE(model);
    ASSERT_TRUE(zun_test_install_binary(*model, zun_test_layer_io_binary(96, {{{0}, {2}}, {{0}, {0xFFFF}}})));
    model->graph["a"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->storage().layout.channel_block = -1;
    zun_test_add_perlayer(*model, "a:0", {1, 4});
    ASSERT_EQ(run(*model), ZUN_NN_SUCCESS);
    EXPECT_EQ(read_file("m_per_layer.csv"), std::string(kHeader) + "a:0,0,4294967295,1 4,0 1,0 1,4294967295\n");
}

// A source name is one field whatever it holds: a comma, a quote or a line
// break quotes it (quotes doubled), so every row keeps its seven fields and
// one line; any other name is written as it is.
struct source_name_row {
    std::string name;
    std::string source;
    std::string field;
};
void PrintTo(const source_name_row& row, std::ostream* os) { *os << row.name; }

class PerLayerCsvSourceName : public PerLayerCsv, public ::testing::WithParamInterface<source_name_row> {};

TEST_P(PerLayerCsvSourceName, OneField) {
    ASSERT_TRUE(dir.ok());
    auto model = zun_test_two_layers("m.zun");
    ASSERT_TRUE(model);
    model->graph["a"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->name() = GetParam().source;
    zun_test_add_perlayer(*model, GetParam().source, {1, 4});
    ASSERT_EQ(run(*model), ZUN_NN_SUCCESS);
    EXPECT_EQ(read_file("m_per_layer.csv"), std::string(kHeader) + GetParam().field + ",0,5,1 4,0 1,0 1,8\n");
}

INSTANTIATE_TEST_SUITE_P(Rows, PerLayerCsvSourceName,
                         ::testing::Values(source_name_row{"plain", "relu_out", "relu_out"},
                                           source_name_row{"blank_and_colon", "relu out:0", "relu out:0"},
                                           source_name_row{"comma", "relu,out", "\"relu,out\""},
                                           source_name_row{"line_feed", "relu\nout", "\"relu\nout\""},
                                           source_name_row{"carriage_return", "relu\rout", "\"relu\rout\""},
                                           source_name_row{"quote", "relu\"out", "\"relu\"\"out\""},
                                           source_name_row{"all_three", "\"a,b\"\n", "\"\"\"a,b\"\"\n\""}),
                         zun_test_row_name());

struct name_row {
    std::string name;
    std::string graph;
    std::string file;
};
void PrintTo(const name_row& row, std::ostream* os) { *os << row.name; }

class PerLayerCsvName : public PerLayerCsv, public ::testing::WithParamInterface<name_row> {};

// The graph name less its last 4 characters, a shorter one whole.
TEST_P(PerLayerCsvName, FileName) {
    ASSERT_TRUE(dir.ok());
    auto model = zun_test_two_layers(GetParam().graph);
    ASSERT_TRUE(model);
    zun_test_add_perlayer(*model, "a:0", {1, 4});
    ASSERT_EQ(run(*model), ZUN_NN_SUCCESS);
    EXPECT_EQ(dir.files(), std::vector<std::string>{GetParam().file});
}

INSTANTIATE_TEST_SUITE_P(Rows, PerLayerCsvName,
                         ::testing::Values(name_row{"extension", "model.zun", "model_per_layer.csv"},
                                           name_row{"short", "ab", "ab_per_layer.csv"},
                                           name_row{"four", "abcd", "_per_layer.csv"},
                                           name_row{"five", "abcde", "a_per_layer.csv"},
                                           // Characters, not bytes: three 3-byte characters are used whole.
                                           name_row{"three_wide_characters", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
                                                    "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E_per_layer.csv"},
                                           name_row{"wide_characters_and_extension",
                                                    "\xE6\x97\xA5\xE6\x9C\xAC.zun",
                                                    "\xE6\x97\xA5\xE6\x9C\xAC_per_layer.csv"}),
                         zun_test_row_name());

// What the source layout becomes for a graph of source 2 (channels last):
// permuted when the shapes differ element by element or when the node or a
// consumer is a channels-last operator; the identity otherwise and for
// other sources.
struct layout_row {
    std::string name;
    int source;
    zun_nn_op_type b_op;
    std::vector<int32_t> shape;
    std::vector<int32_t> src_shape;
    std::vector<int32_t> ixo_layout;
    std::string row;  // "" for no row
};
void PrintTo(const layout_row& row, std::ostream* os) { *os << row.name; }

class PerLayerCsvLayout : public PerLayerCsv, public ::testing::WithParamInterface<layout_row> {};

TEST_P(PerLayerCsvLayout, Row) {
    const layout_row& row = GetParam();
    ASSERT_TRUE(dir.ok());
    auto model = zun_test_two_layers("m.zun", row.b_op);
    ASSERT_TRUE(model);
    model->graph.graph->graph_source() = row.source;
    zun_nn_tensor* a = model->graph["a"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    a->shape() = row.shape;
    a->storage().layout.order = row.ixo_layout;
    zun_test_add_perlayer(*model, "a:0", row.src_shape);
    ASSERT_EQ(run(*model), ZUN_NN_SUCCESS);
    EXPECT_EQ(read_file("m_per_layer.csv"), std::string(kHeader) + row.row);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PerLayerCsvLayout,
    ::testing::Values(
        layout_row{"nhwc_to_nchw", 2, RELU, {1, 3, 8, 8}, {1, 8, 8, 3}, {0, 2, 3, 1},
                   "a:0,0,5,1 3 8 8,0 2 3 1,0 2 3 1,8\n"},
        layout_row{"same_shape_pad_consumer", 2, PAD, {1, 3, 8, 8}, {1, 3, 8, 8}, {0, 1, 2, 3},
                   "a:0,0,5,1 3 8 8,0 2 3 1,0 1 2 3,8\n"},
        layout_row{"same_shape_plain_consumer", 2, RELU, {1, 3, 8, 8}, {1, 3, 8, 8}, {0, 1, 2, 3},
                   "a:0,0,5,1 3 8 8,0 1 2 3,0 1 2 3,8\n"},
        layout_row{"rank_2_permuted", 2, FUSED_CONVOLUTION, {1, 4}, {1, 4}, {0, 1}, "a:0,0,5,1 4,0 1,0 1,8\n"},
        layout_row{"other_source", 1, PAD, {1, 3, 8, 8}, {1, 8, 8, 3}, {0, 1, 2, 3},
                   "a:0,0,5,1 3 8 8,0 1 2 3,0 1 2 3,8\n"},
        // Skipped: the counts differ, the ranks differ, an empty shape, an
        // accelerator layout of another length, a rank-1 permutation (two
        // entries for one dimension).
        layout_row{"count_changed", 1, RELU, {1, 4}, {1, 8}, {0, 1}, ""},
        layout_row{"rank_changed", 1, RELU, {4}, {1, 4}, {0}, ""},
        layout_row{"empty_shape", 1, RELU, {}, {}, {}, ""},
        layout_row{"short_ixo_layout", 1, RELU, {1, 4}, {1, 4}, {0}, ""},
        layout_row{"rank_1_channels_last", 2, PAD, {4}, {4}, {0}, ""}),
    zun_test_row_name());

// A source name now labelling two op nodes gives a row for each, in graph
// order; an input node carrying the name gives none.
TEST_F(PerLayerCsv, OneSourceNameOnTwoOpNodes) {
    ASSERT_TRUE(dir.ok());
    auto model = zun_test_two_layers("m.zun");
    ASSERT_TRUE(model);
    model->graph["b"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->name() = "x";
    model->graph["a"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->name() = "x";
    model->graph["in"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->name() = "x";
    zun_test_add_perlayer(*model, "x", {1, 4});
    ASSERT_EQ(run(*model), ZUN_NN_SUCCESS);
    EXPECT_EQ(read_file("m_per_layer.csv"), std::string(kHeader) + "x,0,5,1 4,0 1,0 1,8\n" + "x,1,7,1 4,0 1,0 1,8\n");
}

// Absent entries and names no node produces are passed over.
TEST_F(PerLayerCsv, AbsentEntriesAndUnknownNames) {
    ASSERT_TRUE(dir.ok());
    auto model = zun_test_two_layers("m.zun");
    ASSERT_TRUE(model);
    model->compiler.perlayers.push_back(nullptr);
    zun_test_add_perlayer(*model, "nobody", {1, 4});
    zun_test_add_perlayer(*model, "b:0", {1, 4});
    ASSERT_EQ(run(*model), ZUN_NN_SUCCESS);
    EXPECT_EQ(read_file("m_per_layer.csv"), std::string(kHeader) + "b:0,1,7,1 4,0 1,0 1,8\n");
}

// Nothing to do: no file at all.
TEST_F(PerLayerCsv, NoFileWithoutPropertyOrEntries) {
    ASSERT_TRUE(dir.ok());
    auto model = zun_test_two_layers("m.zun");
    ASSERT_TRUE(model);
    model->compiler.properties[ZUN_NN_COMPILE_PROP_PERLAYER] = 2;
    EXPECT_EQ(run(*model), ZUN_NN_SUCCESS);  // an empty list
    zun_test_add_perlayer(*model, "a:0", {1, 4});
    model->compiler.properties[ZUN_NN_COMPILE_PROP_PERLAYER] = 0;
    EXPECT_EQ(run(*model), ZUN_NN_SUCCESS);
    EXPECT_TRUE(dir.files().empty());
}

// Without a model binary the file holds the header and a warning is logged.
struct no_binary_row {
    std::string name;
    std::function<void(zun_test_codegen_model&)> strip;
};
void PrintTo(const no_binary_row& row, std::ostream* os) { *os << row.name; }

class PerLayerCsvNoBinary : public PerLayerCsv, public ::testing::WithParamInterface<no_binary_row> {};

TEST_P(PerLayerCsvNoBinary, HeaderOnly) {
    ASSERT_TRUE(dir.ok());
    auto model = zun_test_two_layers("m.zun");
    ASSERT_TRUE(model);
    zun_test_add_perlayer(*model, "a:0", {1, 4});
    GetParam().strip(*model);
    ASSERT_EQ(run(*model), ZUN_NN_SUCCESS);
    EXPECT_EQ(read_file("m_per_layer.csv"), kHeader);
    EXPECT_TRUE(zun_test::has_text(log, "No IXO generated!")) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PerLayerCsvNoBinary,
    ::testing::Values(no_binary_row{"no_record", [](zun_test_codegen_model& m) { m.compiler.has_bin_info = false; }},
                      no_binary_row{"no_buffer",
                                    [](zun_test_codegen_model& m) {
                                        m.allocator.free(m.compiler.bin_info.buffer);
                                        m.compiler.bin_info.buffer = nullptr;
                                    }}),
    zun_test_row_name());

// A layer the stage cannot describe fails it with 5; rows written before
// stay.
struct fault_row {
    std::string name;
    std::function<bool(std::unique_ptr<zun_test_codegen_model>&)> spoil;
    std::string rows;  // what is written before the failure
};
void PrintTo(const fault_row& row, std::ostream* os) { *os << row.name; }

class PerLayerCsvFault : public PerLayerCsv, public ::testing::WithParamInterface<fault_row> {};

TEST_P(PerLayerCsvFault, Five) {
    ASSERT_TRUE(dir.ok());
    auto model = zun_test_two_layers("m.zun");
    ASSERT_TRUE(model);
    ASSERT_TRUE(GetParam().spoil(model));
    zun_test_add_perlayer(*model, "b:0", {1, 4});
    zun_test_add_perlayer(*model, "a:0", {1, 4});
    EXPECT_EQ(run(*model), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(read_file("m_per_layer.csv"), std::string(kHeader) + GetParam().rows);
}

using model_ptr = std::unique_ptr<zun_test_codegen_model>;
const std::string kRowB = "b:0,1,7,1 4,0 1,0 1,8\n";

bool binary(model_ptr& m, const std::vector<uint8_t>& bytes) { return zun_test_install_binary(*m, bytes); }

INSTANTIATE_TEST_SUITE_P(
    Rows, PerLayerCsvFault,
    ::testing::Values(
        fault_row{"no_tensor_record",
                  [](model_ptr& m) {
                      m = zun_test_two_layers("m.zun", RELU, false);
                      return m != nullptr;
                  },
                  kRowB},
        fault_row{"no_target",
                  [](model_ptr& m) {
                      m->compiler.targets.erase(m->graph["a"]);
                      return true;
                  },
                  kRowB},
        fault_row{"no_layer_record",
                  [](model_ptr& m) {
                      auto bare = std::make_unique<zun_test_codegen_target>(*m->graph["a"], m->compiler);
                      bare->set_mapper(&m->mapper);
                      m->compiler.targets[m->graph["a"]] = bare.get();
                      m->targets.emplace("a_bare", std::move(bare));
                      return true;
                  },
                  kRowB},
        // The binary: 83 bytes (no Layer IO offset), an offset past the end,
        // entry offsets past the end, an entry with no output, an index of
        // -1 or E - 1.
        fault_row{"binary_83_bytes", [](model_ptr& m) { return binary(m, std::vector<uint8_t>(83, 0)); }, ""},
        fault_row{"layer_io_past_end",
                  [](model_ptr& m) {
                      std::vector<uint8_t> bytes = zun_test_two_layer_binary();
                      const uint32_t past = static_cast<uint32_t>(bytes.size());
                      std::memcpy(bytes.data() + 80, &past, 4);
                      return binary(m, bytes);
                  },
                  ""},
        fault_row{"entry_past_end",
                  [](model_ptr& m) {
                      std::vector<uint8_t> bytes = zun_test_two_layer_binary();
                      const uint32_t far = 0xFFFFFFF0u;
                      std::memcpy(bytes.data() + 96 + 4 + 4 * 2, &far, 4);  // b's entry offset
                      return binary(m, bytes);
                  },
                  ""},
        fault_row{"section_cut_inside_b",
                  [](model_ptr& m) {
                      std::vector<uint8_t> bytes = zun_test_two_layer_binary();
                      bytes.resize(bytes.size() - 3);  // b's first output index is cut
                      return binary(m, bytes);
                  },
                  ""},
        fault_row{"no_output",
                  [](model_ptr& m) {
                      return binary(m, zun_test_layer_io_binary(96, {{{0}, {2}}, {{0}, {5}}, {{5}, {}}}));
                  },
                  ""},
        fault_row{"index_minus_1",
                  [](model_ptr& m) {
                      m->target("b").get_ixo_layer()->index = -1;
                      return true;
                  },
                  ""},
        fault_row{"index_e_minus_1",
                  [](model_ptr& m) {
                      m->target("b").get_ixo_layer()->index = 2;  // E = 3
                      return true;
                  },
                  ""}),
    zun_test_row_name());

// Files: a directory or a full device where the file should be.
TEST_F(PerLayerCsv, DirectoryInTheWayGivesThree) {
    ASSERT_TRUE(dir.ok());
    std::filesystem::create_directory("m_per_layer.csv");
    auto model = zun_test_two_layers("m.zun");
    ASSERT_TRUE(model);
    zun_test_add_perlayer(*model, "a:0", {1, 4});
    EXPECT_EQ(run(*model), ZUN_NN_ERR_IO);
    EXPECT_TRUE(zun_test::has_text(log, "m_per_layer.csv")) << log;
}

TEST_F(PerLayerCsv, FullDiskGivesThree) {
    ASSERT_TRUE(dir.ok());
    if (!std::filesystem::exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full";
    }
    ASSERT_EQ(symlink("/dev/full", "m_per_layer.csv"), 0);
    auto model = zun_test_two_layers("m.zun");
    ASSERT_TRUE(model);
    zun_test_add_perlayer(*model, "a:0", {1, 4});
    EXPECT_EQ(run(*model), ZUN_NN_ERR_IO);
    EXPECT_TRUE(zun_test::has_text(log, "m_per_layer.csv")) << log;
}

TEST(PerLayerCsvMeaningful, ChannelsLastOperators) {
    auto model = zun_test_two_layers("m.zun", MAXPOOL);
    ASSERT_TRUE(model);
    EXPECT_TRUE(zun_nn_compiler_dump_ixo::is_meaningful_op(*model->graph["a"]));  // a feeds a MAXPOOL
    EXPECT_TRUE(zun_nn_compiler_dump_ixo::is_meaningful_op(*model->graph["b"]));  // b is one
    auto plain = zun_test_two_layers("m.zun", RELU);
    ASSERT_TRUE(plain);
    EXPECT_FALSE(zun_nn_compiler_dump_ixo::is_meaningful_op(*plain->graph["a"]));
    EXPECT_FALSE(zun_nn_compiler_dump_ixo::is_meaningful_op(*plain->graph["b"]));  // its consumer is the output
}

}  // namespace
