// The files a host's graph name turns into: a name that cannot name a file
// is refused at init, and a parsed graph that cannot be written fails
// graph_generate instead of passing for a success.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "include/BremAdaptor.h"
#include "ir/zun_nn_logging.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_host.h"
#include "tests/compiler/zun_test_compiler_fakes.h"

namespace {

using namespace brem_test;

constexpr int32_t kOk = BREM_ADAPTOR_SUCCESS;

// What the working directory holds, by name.
std::vector<std::string> files_here() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(".")) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

class BremAdaptorOutputs : public sandbox_test {
protected:
    // input -> ReLU -> output under `name`; the graph is released at the end.
    void build(const std::string& name) {
        ASSERT_EQ(BremAdaptor_init(name.c_str(), &mHandle), kOk);
        host_op in = graph_input(act(1, "x"));
        host_op relu = unary(BREM_ADAPTOR_OP_RELU, "relu", act(1, "x"), act(2, "y"));
        host_op out = graph_output(act(2, "y"));
        for (host_op* op : {&in, &relu, &out}) {
            ASSERT_EQ(BremAdaptor_add_node(mHandle, op->config()), kOk);
        }
    }
    void TearDown() override {
        if (mHandle != nullptr) {
            BremAdaptor_Config_t none{0, 0};
            EXPECT_EQ(BremAdaptor_set_config(mHandle, 0, &none), kOk);
            EXPECT_EQ(BremAdaptor_deinit(mHandle), kOk);
        }
        sandbox_test::TearDown();
    }

    BremAdaptor_GraphHandle_t mHandle = nullptr;
};

// The empty name would write the hidden files ".ixo" and "_parsed.zun": it is
// refused like the other names that cannot name a file, and no graph is made.
TEST_F(BremAdaptorOutputs, EmptyGraphNameIsRefused) {
    BremAdaptor_GraphHandle_t handle = nullptr;
    zun_test_log_capture capture(zun_nn_logging::LEVEL_ERROR);
    EXPECT_EQ(BremAdaptor_init("", &handle), BREM_ADAPTOR_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(handle, nullptr);
    EXPECT_NE(capture.take().find("graph name is empty"), std::string::npos);
    EXPECT_TRUE(files_here().empty());
}

// A name the file system cannot take (300 characters, past its 255-byte
// limit): the parsed graph cannot be written, and graph_generate says so
// with 1005 instead of 0.
TEST_F(BremAdaptorOutputs, ParsedGraphThatCannotBeWrittenFailsGenerate) {
    const std::string name(300, 'n');
    ASSERT_NO_FATAL_FAILURE(build(name));
    zun_test_log_capture capture(zun_nn_logging::LEVEL_ERROR);
    EXPECT_EQ(BremAdaptor_graph_generate(mHandle), BREM_ADAPTOR_ERROR_COMPILE);
    const std::string log = capture.take();
    EXPECT_NE(log.find("Cannot open nnn"), std::string::npos) << log;
    EXPECT_NE(log.find("cannot write the parsed graph"), std::string::npos) << log;
    EXPECT_TRUE(files_here().empty());
}

// The same network under a name the file system takes generates with 0 and
// writes the parsed graph: the refusal above is the name's, not the graph's.
TEST_F(BremAdaptorOutputs, ParsedGraphUnderAFitNameIsWritten) {
    const std::string name(200, 'n');
    ASSERT_NO_FATAL_FAILURE(build(name));
    EXPECT_EQ(BremAdaptor_graph_generate(mHandle), kOk);
    EXPECT_EQ(files_here(), std::vector<std::string>{name + "_parsed.zun"});
}

}  // namespace
