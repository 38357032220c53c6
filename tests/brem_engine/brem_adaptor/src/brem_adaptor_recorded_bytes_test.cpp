// Whole compiles whose model binary and graph file were recorded before the
// compiler's speed work: any changed byte of either fails here.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "include/BremAdaptor.h"
#include "ir/zun_nn_clock.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_host.h"
#include "tests/common/zun_test_host_mobilenet.h"
#include "tests/common/zun_test_host_networks.h"
#include "tests/common/zun_test_ixo_reader.h"
#include "tests/common/zun_test_recorded_bytes.h"

namespace {

using namespace brem_test;

struct recorded_case {
    const char* name;
    zun_test_conv_net net;
    std::vector<BremAdaptor_Config_t> config;
    // The model binary, then the graph file "g_parsed.zun".
    std::vector<zun_test_fingerprint> recorded;
};

void PrintTo(const recorded_case& c, std::ostream* os) { *os << c.name; }

// The graph file carries its creation hour: the clock stands still at
// 2026-01-01 00:00 UTC while these compiles run.
class still_clock_graph_test : public graph_test {
protected:
    void SetUp() override {
        zun_nn_clock::set_source([] { return int64_t{1767225600} * 1000000000; });
        graph_test::SetUp();
    }
    void TearDown() override {
        graph_test::TearDown();
        zun_nn_clock::set_source(nullptr);
    }

    // The model binary, then the graph file "g_parsed.zun", of the compile
    // just made.
    std::vector<zun_test_fingerprint> written() {
        const std::vector<uint8_t> bytes = serialized();
        EXPECT_TRUE(zun_test_read_ixo(bytes).faults.empty());
        std::vector<zun_test_fingerprint> prints = {zun_test_fingerprint().add(bytes)};
        prints.push_back(zun_test_fingerprint().add(zun_test_read_file("g_parsed.zun")));
        return prints;
    }
};

class RecordedCompiles : public still_clock_graph_test, public ::testing::WithParamInterface<recorded_case> {};

TEST_P(RecordedCompiles, WriteTheRecordedBytes) {
    const recorded_case& c = GetParam();
    zun_test_host_network network(c.net);
    ASSERT_EQ(network.build(mGraph), BREM_ADAPTOR_SUCCESS);
    ASSERT_EQ(BremAdaptor_set_config(mGraph, static_cast<uint32_t>(c.config.size()), c.config.data()),
              BREM_ADAPTOR_SUCCESS);
    ASSERT_EQ(BremAdaptor_finalize(mGraph), BREM_ADAPTOR_SUCCESS);
    EXPECT_EQ(written(), c.recorded);
}

// A small MobileNet-v2 (width 0.25, 32 x 32, 10 classes) at version 4: its
// compile sums weights for the bias compensation and pads constant weights,
// which the convolution chains above never do.
using RecordedMobileNet = still_clock_graph_test;

TEST_F(RecordedMobileNet, WritesTheRecordedBytes) {
    zun_test_mobilenet_net desc;
    desc.width = 0.25f;
    desc.resolution = 32;
    desc.classes = 10;
    zun_test_host_mobilenet network(desc);
    ASSERT_EQ(network.build(mGraph), BREM_ADAPTOR_SUCCESS);
    const BremAdaptor_Config_t version4{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4};
    ASSERT_EQ(BremAdaptor_set_config(mGraph, 1, &version4), BREM_ADAPTOR_SUCCESS);
    ASSERT_EQ(BremAdaptor_finalize(mGraph), BREM_ADAPTOR_SUCCESS);
    // Recorded again when the NOP beside its graph input came to lie on the
    // input's bytes (it had been placed apart, and moved nothing).
    const std::vector<zun_test_fingerprint> recorded = {{237120, 0x60eabe6d8a9c8a34ull},
                                                        {315307, 0xc758d73bd82ab603ull}};
    EXPECT_EQ(written(), recorded);
}

zun_test_conv_net net(int32_t type, uint32_t convs, uint32_t size, uint32_t channels, uint32_t filters) {
    zun_test_conv_net n;
    n.data_type = type;
    n.convs = convs;
    n.height = size;
    n.width = size;
    n.channels = channels;
    n.filters = filters;
    return n;
}

constexpr int32_t kInt8 = BREM_ADAPTOR_DATATYPE_INT_8;
constexpr int32_t kFloat = BREM_ADAPTOR_DATATYPE_FLOAT_32;
const BremAdaptor_Config_t kVersion4{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4};
const BremAdaptor_Config_t kVersion5{BREM_ADAPTOR_CONFIG_VORN_VERSION, 5};
const BremAdaptor_Config_t kNone{0, 0};

INSTANTIATE_TEST_SUITE_P(
    Networks, RecordedCompiles,
    ::testing::Values(recorded_case{"int8_one_conv_version_0", net(kInt8, 1, 4, 3, 2), {kNone}, {{1112, 0x63ca49144c6f14a8ull}, {1483, 0xe17fa6cdc0549583ull}}},
                      recorded_case{"int8_three_convs_version_4", net(kInt8, 3, 8, 3, 16), {kVersion4}, {{2832, 0x23c1dd85162b673ull}, {8121, 0xe228abb212c51f7dull}}},
                      recorded_case{"int8_wide_version_4", net(kInt8, 2, 16, 32, 64), {kVersion4}, {{22880, 0x59f2283b01812a5full}, {57963, 0x72a6a27209cc4741ull}}},
                      recorded_case{"int8_two_convs_hal", net(kInt8, 2, 8, 8, 8), {kVersion5}, {{1584, 0x4bb489f606128e3ull}, {3371, 0xeb36f1f8d1c73d55ull}}},
                      recorded_case{"float_one_conv", net(kFloat, 1, 8, 4, 8), {kNone}, {{2312, 0x26c654e2aa58692aull}, {2605, 0x88da9c0abbedaeb8ull}}}),
    [](const ::testing::TestParamInfo<recorded_case>& info) { return std::string(info.param.name); });

}  // namespace
