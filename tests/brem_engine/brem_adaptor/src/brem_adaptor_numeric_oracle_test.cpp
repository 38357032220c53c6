// The graph a host hands over and the graph after the last graph-transform
// stage compute the same outputs (the numeric oracle over the whole chain of
// graph rewrites), for networks built through the C API.

#include <gtest/gtest.h>

#include <string>

#include "brem_engine/brem_adaptor/src/brem_adaptor_to_zun.h"
#include "brem_engine/brem_adaptor/src/brem_zun_to_ixo.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_host.h"
#include "tests/common/zun_test_host_networks.h"
#include "tests/common/zun_test_numeric_oracle.h"

namespace {

constexpr uint32_t kSeed = 20261214;

// Runs the oracle on a built and configured host graph.
std::string oracle(BremAdaptor_GraphHandle_t handle) {
    zun_nn_graph* graph = brem_adaptor_to_zun::find_graph(handle);
    const zun_nn_compiler_ixo* compiler = graph != nullptr ? brem_zun_to_ixo::get_compiler(graph) : nullptr;
    if (compiler == nullptr) {
        return "no graph or no compiler behind the handle";
    }
    return zun_test_numeric_oracle::check(*graph, *compiler, kSeed);
}

struct conv_row {
    const char* name;
    zun_test_conv_net desc;
};

class NumericOracleConvNetTest : public brem_test::sandbox_test, public ::testing::WithParamInterface<conv_row> {};

TEST_P(NumericOracleConvNetTest, GraphStagesKeepTheOutputs) {
    zun_test_host_graph host(GetParam().desc, "oracle");
    ASSERT_EQ(host.status(), BREM_ADAPTOR_SUCCESS);
    ASSERT_EQ(host.configure({}), BREM_ADAPTOR_SUCCESS);
    EXPECT_EQ(oracle(host.handle()), "");
}

zun_test_conv_net net(int32_t type, uint32_t convs, bool relu) {
    zun_test_conv_net desc;
    desc.data_type = type;
    desc.convs = convs;
    desc.relu = relu;
    return desc;
}

INSTANTIATE_TEST_SUITE_P(
    HostNetworks, NumericOracleConvNetTest,
    ::testing::Values(conv_row{"Int8ConvRelu", net(BREM_ADAPTOR_DATATYPE_INT_8, 1, true)},
                      conv_row{"Int8TwoConvs", net(BREM_ADAPTOR_DATATYPE_INT_8, 2, false)},
                      conv_row{"Float32ConvRelu", net(BREM_ADAPTOR_DATATYPE_FLOAT_32, 1, true)},
                      conv_row{"Float32TwoConvs", net(BREM_ADAPTOR_DATATYPE_FLOAT_32, 2, false)}),
    [](const ::testing::TestParamInfo<conv_row>& info) { return std::string(info.param.name); });

} // namespace
