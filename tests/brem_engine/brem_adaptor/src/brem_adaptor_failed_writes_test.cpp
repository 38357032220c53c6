// Files the file system refuses: a file size limit or a directory in the
// file's place at finalize (the model binary) and at graph_generate (the
// parsed graph). A refused write leaves an empty file, never a cut one, and
// the log names the path and the system's reason after the step's own line.
// A finalize after a failed write writes the model the compiler holds
// without running the stages again; a finalize after a failed compile says
// to build the graph again.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "include/BremAdaptor.h"
#include "ir/zun_nn_logging.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"
#include "tests/common/zun_test_file_size_limit.h"
#include "tests/common/zun_test_host_networks.h"
#include "tests/common/zun_test_ixo_reader.h"
#include "tests/compiler/zun_test_compiler_fakes.h"

namespace {

using namespace brem_test;
using brem_test::networks::kOk;

// The limit sits above what a compile logs at the error level (one line per
// stage, about 1.5 KiB, into the captured output, which the limit holds too)
// and below the parsed graph and the model of kNetwork (checked in the rows).
constexpr rlim_t kLimit = 4096;
// Two 3 x 3 INT8 convolutions of 32 filters over 8 x 8 x 16: 4608 and 9216
// weight bytes.
const zun_test_conv_net kNetwork{BREM_ADAPTOR_DATATYPE_INT_8, 2, true, 8, 8, 16, 32, 3};

// "" when `log` holds each of `texts` after the one before it; else the
// first one missing.
std::string in_order(const std::string& log, const std::vector<std::string>& texts) {
    size_t from = 0;
    for (const std::string& text : texts) {
        const size_t at = log.find(text, from);
        if (at == std::string::npos) {
            return "missing after offset " + std::to_string(from) + ": " + text;
        }
        from = at + text.size();
    }
    return "";
}

struct refused_path_case {
    const char* name;
    bool directory;  // a directory in the file's place, else the size limit
    // The lines finalize and graph_generate log, each in its order.
    std::vector<std::string> ixo_lines;
    std::vector<std::string> parsed_lines;
};

void PrintTo(const refused_path_case& c, std::ostream* os) { *os << c.name; }

class BremAdaptorRefusedPath : public graph_test, public ::testing::WithParamInterface<refused_path_case> {
protected:
    // Runs `call` with the case's obstacle at `path` and returns its status;
    // `log` gets the error lines. The directory stays until lift().
    int32_t blocked(const std::string& path, int32_t (*call)(BremAdaptor_GraphHandle_t), std::string& log) {
        if (GetParam().directory) {
            EXPECT_TRUE(std::filesystem::create_directory(path));
            zun_test_log_capture capture(zun_nn_logging::LEVEL_ERROR);
            const int32_t status = call(mGraph);
            log = capture.take();
            return status;
        }
        zun_test_file_size_limit limit(kLimit);
        EXPECT_TRUE(limit.ok());
        zun_test_log_capture capture(zun_nn_logging::LEVEL_ERROR);
        const int32_t status = call(mGraph);
        log = capture.take();
        return status;
    }
    // What the obstacle left at `path`: still a directory, or an empty file.
    void expect_left_empty(const std::string& path) {
        if (GetParam().directory) {
            EXPECT_TRUE(std::filesystem::is_directory(path));
        } else {
            EXPECT_EQ(std::filesystem::file_size(path), 0u);
        }
    }
    void lift(const std::string& path) {
        if (GetParam().directory) {
            EXPECT_TRUE(std::filesystem::remove(path));
        }
    }
};

// The first finalize compiles but cannot write "g.ixo": 1005, the file empty
// (or the directory untouched), the whole model still handed out by
// serialize. Once the path can be written, finalize again writes that model
// without running a stage, and returns 0.
TEST_P(BremAdaptorRefusedPath, FinalizeAgainWritesTheModelHeld) {
    zun_test_host_network network(kNetwork);
    ASSERT_EQ(network.build(mGraph), kOk);
    const BremAdaptor_Config_t version{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4};
    ASSERT_EQ(BremAdaptor_set_config(mGraph, 1, &version), kOk);

    std::string log;
    EXPECT_EQ(blocked("g.ixo", BremAdaptor_finalize, log), BREM_ADAPTOR_ERROR_COMPILE);
    EXPECT_EQ(in_order(log, GetParam().ixo_lines), "") << log;
    expect_left_empty("g.ixo");
    const std::vector<uint8_t> model = serialized();
    ASSERT_GT(model.size(), kLimit);
    lift("g.ixo");

    zun_test_log_capture capture(zun_nn_logging::LEVEL_ERROR);
    EXPECT_EQ(BremAdaptor_finalize(mGraph), kOk);
    log = capture.take();
    EXPECT_EQ(log.find("Running compiler stage"), std::string::npos) << log;
    EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
    EXPECT_EQ(serialized(), model);
    EXPECT_EQ(zun_test_read_file("g.ixo"), model);
    const zun_test_ixo_model read = zun_test_read_ixo(model);
    EXPECT_EQ(read.faults_text(), "");
    EXPECT_EQ(read.total, model.size());
}

// graph_generate cannot write "g_parsed.zun": 1005 and no cut parsed graph.
TEST_P(BremAdaptorRefusedPath, GenerateLeavesNoCutParsedGraph) {
    zun_test_host_network network(kNetwork);
    for (size_t k = 0; k < network.op_count(); ++k) {
        ASSERT_EQ(BremAdaptor_add_node(mGraph, &network.op_config(k)), kOk);
    }
    std::string log;
    EXPECT_EQ(blocked("g_parsed.zun", BremAdaptor_graph_generate, log), BREM_ADAPTOR_ERROR_COMPILE);
    EXPECT_EQ(in_order(log, GetParam().parsed_lines), "") << log;
    expect_left_empty("g_parsed.zun");
}

INSTANTIATE_TEST_SUITE_P(
    Rows, BremAdaptorRefusedPath,
    ::testing::Values(
        refused_path_case{"file_size_limit",
                          false,
                          {"ERROR: fail to write the ixo file g.ixo\n",
                           "ERROR: cannot write g.ixo: File too large; the file is left empty\n"},
                          {"ERROR: Writing g_parsed.zun failed\n",
                           "ERROR: cannot write g_parsed.zun: File too large; the file is left empty\n",
                           "ERROR: cannot write the parsed graph g_parsed.zun\n"}},
        refused_path_case{"directory_in_its_place",
                          true,
                          {"ERROR: fail to open the ixo file\n", "ERROR: cannot open g.ixo: Is a directory\n"},
                          {"ERROR: Cannot open g_parsed.zun for writing\n",
                           "ERROR: cannot open g_parsed.zun: Is a directory\n",
                           "ERROR: cannot write the parsed graph g_parsed.zun\n"}}),
    [](const ::testing::TestParamInfo<refused_path_case>& info) { return std::string(info.param.name); });

// The parsed graph and the model of kNetwork both pass the limit, so the
// rows above fail on the limit and not elsewhere.
class BremAdaptorRefusedPathNetwork : public graph_test {};

TEST_F(BremAdaptorRefusedPathNetwork, ParsedGraphPassesTheLimit) {
    zun_test_host_network network(kNetwork);
    ASSERT_EQ(network.build(mGraph), kOk);
    EXPECT_GT(std::filesystem::file_size("g_parsed.zun"), kLimit);
}

class BremAdaptorFailedCompile : public networks::refusal_test {};

// input [1, 16, 16, 1] -> reshape declared [1, 105] -> output: 256 elements
// cannot be 105, which the compile refuses. finalize again runs no stage over
// the half-compiled graph: 1005, a line saying to build the graph again, no
// second refusal, and the file left as the first finalize left it (empty:
// the compiler holds no model).
TEST_F(BremAdaptorFailedCompile, FinalizeAgainSaysToBuildTheGraphAgain) {
    host_op reshape(BREM_ADAPTOR_OP_RESHAPE, "node");
    reshape.input(corrections::activation(1, "input", {1, 16, 16, 1}))
        .output(corrections::activation(2, "node_out", {1, 105}));
    std::vector<host_op> ops{graph_input(corrections::activation(1, "input", {1, 16, 16, 1})), reshape,
                             graph_output(corrections::activation(2, "node_out", {1, 105}))};
    ASSERT_EQ(compile(std::move(ops), {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}}), BREM_ADAPTOR_ERROR_COMPILE) << mLog;
    ASSERT_NE(mLog.find("the compiler compiler is error"), std::string::npos) << mLog;
    EXPECT_EQ(std::filesystem::file_size("g.ixo"), 0u);

    zun_test_log_capture capture(zun_nn_logging::LEVEL_ERROR);
    EXPECT_EQ(BremAdaptor_finalize(mGraph), BREM_ADAPTOR_ERROR_COMPILE);
    const std::string log = capture.take();
    EXPECT_EQ(in_order(log, {"ERROR: the compile of graph g failed and left the graph half compiled: build the "
                             "graph again to compile it\n",
                             "ERROR: don't generate the ixo model\n"}),
              "")
        << log;
    EXPECT_EQ(log.find("Running compiler stage"), std::string::npos) << log;
    EXPECT_EQ(log.find("refused"), std::string::npos) << log;
    EXPECT_EQ(std::filesystem::file_size("g.ixo"), 0u);
    uint32_t size = 7;
    EXPECT_EQ(BremAdaptor_serialize_size(mGraph, &size), BREM_ADAPTOR_ERROR_BINARY_SIZE);
    EXPECT_EQ(size, 0u);
}

} // namespace
