#ifndef BREM_ADAPTOR_TEST_HOST_H
#define BREM_ADAPTOR_TEST_HOST_H

// The test's side of the C API: the host records (brem_adaptor_host_records.h),
// a working-directory sandbox, and a graph handle that is always released.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "include/BremAdaptor.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_host_records.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_staged_records.h"
#include "tests/common/zun_test_ixo_dimensions.h"
#include "tests/common/zun_test_ixo_reader.h"

namespace brem_test {

// Files are written relative to the working directory: each test runs in a
// fresh temporary directory, removed afterwards.
class sandbox_test : public ::testing::Test {
protected:
    void SetUp() override {
        mOld = std::filesystem::current_path();
        std::string pattern = (std::filesystem::temp_directory_path() / "brem_adaptor_XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        mDir = pattern;
        std::filesystem::current_path(mDir);
    }
    void TearDown() override {
        std::filesystem::current_path(mOld);
        std::error_code ignored;
        std::filesystem::remove_all(mDir, ignored);
    }
    std::filesystem::path mOld;
    std::filesystem::path mDir;
};

// A sandbox with one live graph; the graph is released at the end whatever
// state the test left it in (a configuration first, since deinit needs a
// compiler).
// Generates `graph` and configures it for accelerator version 4, the version
// the C API tests compile at.
inline void generate_at_version_4(BremAdaptor_GraphHandle_t graph) {
    ASSERT_EQ(BremAdaptor_graph_generate(graph), BREM_ADAPTOR_SUCCESS);
    const BremAdaptor_Config_t version{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4};
    ASSERT_EQ(BremAdaptor_set_config(graph, 1, &version), BREM_ADAPTOR_SUCCESS);
}

class graph_test : public sandbox_test {
protected:
    void SetUp() override {
        sandbox_test::SetUp();
        ASSERT_EQ(BremAdaptor_init(graph_name().c_str(), &mGraph), BREM_ADAPTOR_SUCCESS);
    }
    void TearDown() override {
        if (mGraph != nullptr) {
            // Whatever the test read of it, the binary it left holds what
            // the graph stages decided.
            EXPECT_EQ(staged_record_faults(mGraph), "");
            release(mGraph);
        }
        sandbox_test::TearDown();
    }
    // Whatever a test checks of it, a binary the graph holds writes each
    // element-wise layer's output in the broadcast shape of its operands,
    // and every NOP's output on its input's bytes.
    static void expect_sound_records(BremAdaptor_GraphHandle_t graph) {
        const std::vector<uint8_t> bytes = compiled_binary(graph);
        if (bytes.empty()) {
            return;
        }
        const zun_test_ixo_model model = zun_test_read_ixo(bytes);
        for (const std::string& fault : zun_test_ixo_elementwise_faults(model)) {
            ADD_FAILURE() << fault;
        }
        for (const std::string& fault : model.nop_faults) {
            ADD_FAILURE() << fault;
        }
    }
    // Every graph a test releases, the fixture's own or another, has its
    // binary's records checked first.
    static void release(BremAdaptor_GraphHandle_t graph) {
        expect_sound_records(graph);
        if (BremAdaptor_deinit(graph) == BREM_ADAPTOR_ERROR_NO_COMPILER_DELETE) {
            BremAdaptor_Config_t none{0, 0};
            BremAdaptor_set_config(graph, 0, &none);
            EXPECT_EQ(BremAdaptor_deinit(graph), BREM_ADAPTOR_SUCCESS);
        }
    }
    virtual std::string graph_name() const { return "g"; }
    // Releases the graph and starts an empty one of the same name, for a test
    // that builds one network after another (a numeric check on several
    // inputs runs the graph stages in place).
    void restart_graph() {
        release(mGraph);
        mGraph = nullptr;
        ASSERT_EQ(BremAdaptor_init(graph_name().c_str(), &mGraph), BREM_ADAPTOR_SUCCESS);
    }
    int32_t add(host_op& op) { return BremAdaptor_add_node(mGraph, op.config()); }
    // The model binary serialize hands out; empty when there is none.
    std::vector<uint8_t> serialized() {
        uint32_t size = 0;
        EXPECT_EQ(BremAdaptor_serialize_size(mGraph, &size), BREM_ADAPTOR_SUCCESS);
        std::vector<uint8_t> bytes(size);
        if (size != 0) {
            EXPECT_EQ(BremAdaptor_serialize(mGraph, bytes.data(), size), BREM_ADAPTOR_SUCCESS);
        }
        return bytes;
    }

    BremAdaptor_GraphHandle_t mGraph = nullptr;
};

} // namespace brem_test

#endif
