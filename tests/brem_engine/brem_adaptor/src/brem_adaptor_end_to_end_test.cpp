// Whole compiles through the C API: a host network in, the model binary out,
// written to "<graph>.ixo" and handed out by serialize; the pipeline's
// progress; a file that cannot be written; the same bytes from two builds;
// the demonstration program.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "include/BremAdaptor.h"
#include "ir/zun_nn_logging.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_host.h"
#include "tests/common/zun_test_host_networks.h"
#include "tests/common/zun_test_ixo_reader.h"
#include "tests/common/zun_test_pipeline_stages.h"
#include "tests/compiler/zun_test_compiler_fakes.h"

namespace {

using namespace brem_test;

constexpr int32_t kOk = BREM_ADAPTOR_SUCCESS;

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines) {
        out += line + "\n";
    }
    return out;
}

// A graph of the fixture: the network built, configured and finalized.
class compile_test : public graph_test {
protected:
    // Returns finalize's status and leaves the lines logged during finalize in mLog. The build and
    // the configuration are checked with EXPECT because gtest's ASSERT macros need a void
    // function; a failure there marks the test failed and finalize still runs.
    int32_t compile(const zun_test_conv_net& net, std::vector<BremAdaptor_Config_t> config) {
        mNetwork = std::make_unique<zun_test_host_network>(net);
        EXPECT_EQ(mNetwork->build(mGraph), kOk);
        // An empty vector's data() may be null, so a call with a count of 0 still gets a valid
        // pointer.
        BremAdaptor_Config_t none{0, 0};
        EXPECT_EQ(BremAdaptor_set_config(mGraph, static_cast<uint32_t>(config.size()),
                                         config.empty() ? &none : config.data()),
                  kOk);
        // The capture starts only after the build and the configuration, so their lines stay out
        // of mLog. The progress lines are logged at the error level, which is why this level is
        // enough to catch them.
        zun_test_log_capture capture(zun_nn_logging::LEVEL_ERROR);
        const int32_t status = BremAdaptor_finalize(mGraph);
        mLog = capture.take();
        return status;
    }


    // Held by the fixture, so the host's network outlives compile() and stays alive while the test
    // calls serialize; the next compile() replaces it.
    std::unique_ptr<zun_test_host_network> mNetwork;
    std::string mLog;
};

struct pipeline_case {
    const char* name;
    int32_t data_type;
    // Empty leaves the version unset; the rows that do so expect version byte 0.
    std::vector<BremAdaptor_Config_t> config;
    zun_test_stage_names stages;
    // Header: flags (bit 0 compression for version 2 and up with the
    // adaptor's compression mode 3, bit 2 float model) and version byte.
    uint32_t flags;
    uint8_t version;
    // The first progress line: 1 / n x 100 truncated (n = 28: 3.57).
    const char* first_line;
};

// gtest finds this by argument-dependent lookup and prints the row's name in failure messages
// instead of the struct's raw bytes.
void PrintTo(const pipeline_case& c, std::ostream* os) { *os << c.name; }

class BremAdaptorEndToEnd : public compile_test, public ::testing::WithParamInterface<pipeline_case> {};

TEST_P(BremAdaptorEndToEnd, FinalizeWritesTheModelThatSerializeHandsOut) {
    const pipeline_case& c = GetParam();
    zun_test_conv_net net;
    net.data_type = c.data_type;
    ASSERT_EQ(compile(net, c.config), kOk) << mLog;

    const std::vector<uint8_t> bytes = serialized();
    // The file and serialize must agree byte for byte, so the checks on the parsed model below
    // hold for both.
    EXPECT_EQ(zun_test_read_file("g.ixo"), bytes);
    const zun_test_ixo_model model = zun_test_read_ixo(bytes);
    EXPECT_TRUE(model.faults.empty()) << model.faults_text();
    EXPECT_EQ(model.total, bytes.size());
    EXPECT_EQ(model.flags, c.flags);
    EXPECT_EQ(model.target, 2);
    EXPECT_EQ(model.version, c.version);
    EXPECT_GE(model.graph_layers, 1u);

    // Compares the whole list, so a stage that is missing, added, repeated or out of order fails
    // the row.
    EXPECT_EQ(zun_test_progress_stages(mLog), c.stages) << mLog;
    const size_t start = mLog.find("Starting compilation - ixo_builder v3.17\n");
    // The newline closes the match, so a stage whose name merely begins with this text does not
    // count.
    const size_t first = mLog.find(std::string(c.first_line) + "\n");
    const size_t last = mLog.find("[100%] Running compiler stage: " + c.stages.back() + "\n");
    const size_t done = mLog.find("Generated ixo model: g\n");
    // find gives npos, the largest size_t, for a missing line. Without these four checks a missing
    // "first" or "done" would pass the EXPECT_LT comparisons below.
    ASSERT_NE(start, std::string::npos) << mLog;
    ASSERT_NE(first, std::string::npos) << mLog;
    ASSERT_NE(last, std::string::npos) << mLog;
    ASSERT_NE(done, std::string::npos) << mLog;
    EXPECT_LT(start, first);
    EXPECT_LT(last, done);
    EXPECT_EQ(mLog.find("Failed compiler stage"), std::string::npos) << mLog;
}

INSTANTIATE_TEST_SUITE_P(
    Pipelines, BremAdaptorEndToEnd,
    ::testing::Values(
        pipeline_case{"fixed_point_version_0", BREM_ADAPTOR_DATATYPE_INT_8, {},
                      zun_test_fixed_point_stages(false, true), 0, 0,
                      "[  3%] Running compiler stage: shape_inference"},
        pipeline_case{"fixed_point_version_4", BREM_ADAPTOR_DATATYPE_INT_8, {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}},
                      zun_test_fixed_point_stages(false, true), 1, 4,
                      "[  3%] Running compiler stage: shape_inference"},
        // Version 5 compiles as version 4.
        pipeline_case{"hal", BREM_ADAPTOR_DATATYPE_INT_8, {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 5}},
                      zun_test_fixed_point_stages(false, true), 1, 4,
                      "[  3%] Running compiler stage: shape_inference"},
        // 23 stages: 1 / 23 x 100 = 4.35; no compression below version 2.
        pipeline_case{"float", BREM_ADAPTOR_DATATYPE_FLOAT_32, {}, zun_test_float_stages(), 4, 0,
                      "[  4%] Running compiler stage: shape_inference"}),
    [](const ::testing::TestParamInfo<pipeline_case>& info) { return std::string(info.param.name); });

// The ".ixo" file on a full disk: the write fails, and finalize says so.
TEST_F(compile_test, FullDiskFailsFinalizeNamingTheFile) {
    // Opening "g.ixo" for writing follows the link to /dev/full, where Linux fails each write with
    // "no space left". The open itself succeeds, so it is the write that is tested.
    std::error_code error;
    std::filesystem::create_symlink("/dev/full", "g.ixo", error);
    if (error) {
        GTEST_SKIP() << "no symlink to /dev/full: " << error.message();
    }
    zun_test_conv_net net;
    EXPECT_EQ(compile(net, {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}}), BREM_ADAPTOR_ERROR_COMPILE);
    EXPECT_NE(mLog.find("fail to write the ixo file g.ixo"), std::string::npos) << mLog;
    // The compile itself succeeded: the model is still handed out.
    EXPECT_FALSE(serialized().empty());
}

// Two builds of one network, with unrelated allocations between them that
// move every later heap address: the same bytes.
TEST_F(compile_test, TwoBuildsOfOneNetworkGiveTheSameBytes) {
    zun_test_conv_net net;
    ASSERT_EQ(compile(net, {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}}), kOk) << mLog;
    // A copy of the bytes, which outlives the graph released next.
    const std::vector<uint8_t> first = serialized();
    release(mGraph);
    // The released handle must not be used again; init below stores the new one here.
    mGraph = nullptr;

    std::vector<std::unique_ptr<uint8_t[]>> clutter;
    // Sizes grow by half, rounded down: 24, 36, 54, 81, 121 and so on to 23377, 18 blocks in all.
    // The vector keeps them allocated to the end of the test, so the second build cannot reuse
    // their space.
    for (size_t size = 24; size < 24 * 1024; size = size * 3 / 2) {
        clutter.push_back(std::make_unique<uint8_t[]>(size));
    }
    ASSERT_EQ(BremAdaptor_init("g", &mGraph), kOk);
    ASSERT_EQ(compile(net, {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}}), kOk) << mLog;
    const std::vector<uint8_t> second = serialized();
    // Two empty models would compare equal and prove nothing.
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first, second);
    // The second finalize replaced the first build's file under the same name.
    EXPECT_EQ(zun_test_read_file("g.ixo"), second);
}

// The demonstration program beside the test executables (the build tree's
// root; the tests sit in its tests/ folder).
std::filesystem::path demo_program() {
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    // Two steps up from the executable: /build/tests/some_test gives /build/brem_demo. An
    // unreadable link gives an empty path, which the caller takes as a reason to skip.
    return error ? std::filesystem::path() : self.parent_path().parent_path() / "brem_demo";
}

// A file that cannot be opened gives an empty list, not an error.
std::vector<std::string> lines_of(const std::string& path) {
    std::ifstream file(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) {
        lines.push_back(line);
    }
    return lines;
}

TEST_F(sandbox_test, DemonstrationPrintsOneLinePerSection) {
    const std::filesystem::path demo = demo_program();
    if (demo.empty() || !std::filesystem::exists(demo)) {
        GTEST_SKIP() << "brem_demo is not built beside the tests";
    }
    // The quotes keep a path with spaces in one piece. Both output streams go to demo.txt, so a
    // failed run's error text shows up in the assertion message.
    const std::string command = "'" + demo.string() + "' > demo.txt 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << joined(lines_of("demo.txt"));

    const std::vector<std::string> lines = lines_of("demo.txt");
    std::vector<std::string> sections;
    for (const std::string& line : lines) {
        const std::string prefix = "brem_demo: section ";
        // A prefix test; a line shorter than the prefix compares unequal and is passed over.
        if (line.compare(0, prefix.size(), prefix) == 0) {
            std::istringstream fields(line.substr(prefix.size()));
            std::string word;
            std::string name;
            // A section name can be several words, so words are gathered until "size": "Tensor
            // Meta size 96" gives "Tensor Meta". Joining with single spaces drops any column
            // padding.
            while (fields >> word && word != "size") {
                name += (name.empty() ? "" : " ") + word;
            }
            sections.push_back(name);
        }
    }
    // Exact comparison: each section once, in this order.
    EXPECT_EQ(sections, (std::vector<std::string>{"Graph", "Tensor Meta", "Layer IO", "Exec Table", "Tensor data"}))
        << joined(lines);
    const std::vector<uint8_t> model = zun_test_read_file("brem_demo.ixo");
    const zun_test_ixo_model read = zun_test_read_ixo(model);
    EXPECT_TRUE(read.faults.empty()) << read.faults_text();
    // The expected numbers come from the file the program wrote, so its printed sizes and layer
    // count are checked against the real model.
    const std::string total = "brem_demo: model binary of " + std::to_string(model.size()) + " bytes";
    const std::string layers = "brem_demo: " + std::to_string(read.graph_layers) + " layers";
    const std::string wrote = "brem_demo: wrote brem_demo.ixo (" + std::to_string(model.size()) + " bytes)";
    // Each text must be a whole line of the output; their order is not checked. The explicit
    // std::string gives the braced list a single element type, which the loop needs to deduce it.
    for (const std::string& expected : {total, layers, wrote, std::string("brem_demo: done")}) {
        EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end()) << expected << "\n" << joined(lines);
    }
}

} // namespace
