// Which accelerator versions a host can compile for through the C API. A
// fixed-point graph compiles at versions 0, 4 and 5 (the end-to-end tests);
// every other version, and a fixed-point graph without layer fusion, is
// refused when finalize builds the compiler's stages, before any stage runs:
// finalize says 1014, writes no model file and leaves no binary. A float
// graph has an engine at versions 0 and 4 only; at any other version its
// compile fails and finalize says 1005.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "include/BremAdaptor.h"
#include "ir/zun_nn_logging.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_host.h"
#include "tests/common/zun_test_host_networks.h"
#include "tests/compiler/zun_test_compiler_fakes.h"

namespace {

using namespace brem_test;

struct version_case {
    const char* name;
    int32_t data_type;
    std::vector<BremAdaptor_Config_t> config;
    int32_t status;
    // A line the refusal logs; empty: not checked.
    const char* logged;
    // Whether finalize got as far as the compile (progress lines, a model file).
    bool compiled;
};

void PrintTo(const version_case& c, std::ostream* os) { *os << c.name; }

class BremAdaptorAcceleratorVersion : public graph_test, public ::testing::WithParamInterface<version_case> {};

TEST_P(BremAdaptorAcceleratorVersion, FinalizeRefusesWhatItCannotCompile) {
    const version_case& c = GetParam();
    zun_test_conv_net net;
    net.data_type = c.data_type;
    zun_test_host_network network(net);
    ASSERT_EQ(network.build(mGraph), BREM_ADAPTOR_SUCCESS);
    ASSERT_EQ(BremAdaptor_set_config(mGraph, static_cast<uint32_t>(c.config.size()), c.config.data()),
              BREM_ADAPTOR_SUCCESS);

    zun_test_log_capture capture(zun_nn_logging::LEVEL_ERROR);
    const int32_t status = BremAdaptor_finalize(mGraph);
    const std::string log = capture.take();

    EXPECT_EQ(status, c.status) << log;
    if (c.logged[0] != '\0') {
        EXPECT_NE(log.find(std::string(c.logged) + "\n"), std::string::npos) << log;
    }
    EXPECT_EQ(log.find("Generated ixo model"), std::string::npos) << log;
    EXPECT_EQ(log.find("Running compiler stage") != std::string::npos, c.compiled) << log;
    EXPECT_EQ(std::filesystem::exists("g.ixo"), c.compiled);
    uint32_t size = 7;
    EXPECT_EQ(BremAdaptor_serialize_size(mGraph, &size), BREM_ADAPTOR_ERROR_BINARY_SIZE);
    EXPECT_EQ(size, 0u);
}

constexpr int32_t kInt8 = BREM_ADAPTOR_DATATYPE_INT_8;
constexpr int32_t kFloat = BREM_ADAPTOR_DATATYPE_FLOAT_32;
constexpr int32_t kRefused = BREM_ADAPTOR_ERROR_UNSUPPORTED;
constexpr const char* kDataFormat = "ERROR: Failed to initialize data_format";

BremAdaptor_Config_t version(uint32_t v) { return {BREM_ADAPTOR_CONFIG_VORN_VERSION, v}; }

INSTANTIATE_TEST_SUITE_P(
    Versions, BremAdaptorAcceleratorVersion,
    ::testing::Values(
        version_case{"fixed_point_version_1", kInt8, {version(1)}, kRefused, kDataFormat, false},
        version_case{"fixed_point_version_2", kInt8, {version(2)}, kRefused, kDataFormat, false},
        version_case{"fixed_point_version_3", kInt8, {version(3)}, kRefused, kDataFormat, false},
        version_case{"fixed_point_version_6", kInt8, {version(6)}, kRefused, kDataFormat, false},
        version_case{"fixed_point_without_fusion", kInt8, {version(4), {BREM_ADAPTOR_CONFIG_LAYER_FUSION, 0}},
                     kRefused, "ERROR: Fixed model don't support --enable_layer_fusion 0 ", false},
        version_case{"float_version_3", kFloat, {version(3)}, BREM_ADAPTOR_ERROR_COMPILE, "", true},
        version_case{"float_version_5", kFloat, {version(5)}, BREM_ADAPTOR_ERROR_COMPILE, "", true}),
    [](const ::testing::TestParamInfo<version_case>& info) { return std::string(info.param.name); });

} // namespace
