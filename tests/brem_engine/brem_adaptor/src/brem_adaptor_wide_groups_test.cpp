// A convolution layer's group is 16 bits wide in both convolution records.
// A depthwise convolution's group is its channel count, and the graph stages
// put a depthwise convolution of a unit weight in front of a batch norm that
// stands alone: over more channels than 16 bits count, the group used to be
// written cut (109568 channels as group 44032, 109568 - 65536), and the layer
// read 44032 channels of a map that has 109568. Now such a batch norm stays a
// layer of its own, and a host's depthwise convolution of that many channels,
// which no layer holds, is refused naming node and limit.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"
#include "tests/common/zun_test_ixo_dimensions.h"
#include "tests/common/zun_test_param_names.h"

namespace {

using brem_test::host_op;
using brem_test::host_tensor;
using brem_test::networks::refusal_test;

constexpr uint32_t kBatchNorm = 14;
constexpr uint32_t kFusedConvolution = 61;
constexpr size_t kFusedGroupAt = 18;

host_tensor map(uint32_t id, const std::string& name, brem_test::dims_t dims, float scale) {
    return brem_test::corrections::activation(id, name, std::move(dims), BREM_ADAPTOR_DATATYPE_INT_8, scale);
}

// x [1, channels] INT8 on 0.1 -> BATCHNORM (FLOAT32 scale, bias and mean
// 0.5, variance 1 per channel) -> y on 0.05.
std::vector<host_op> batchnorm(uint32_t channels) {
    const host_tensor x = map(1, "x", {1, channels}, 0.1f);
    const host_tensor y = map(8, "y", {1, channels}, 0.05f);
    host_op bn(BREM_ADAPTOR_OP_BATCHNORM, "bn");
    bn.input(x);
    const char* names[] = {"bn_scale", "bn_bias", "bn_mean", "bn_var"};
    for (uint32_t i = 0; i < 4; ++i) {
        host_tensor t(4 + i, names[i], BREM_ADAPTOR_DATATYPE_FLOAT_32, {channels});
        t.constant(std::vector<float>(channels, i == 3 ? 1.0f : 0.5f));
        bn.input(t);
    }
    bn.output(y);
    return {brem_test::graph_input(x), bn, brem_test::graph_output(y)};
}

// x [1, 1, 1, channels] -> DEPTHWISE_CONV2D "dw" 1 x 1 (weight 3 on 0.01) -> y.
std::vector<host_op> depthwise(uint32_t channels) {
    const host_tensor x = map(1, "x", {1, 1, 1, channels}, 0.1f);
    const host_tensor y = map(4, "y", {1, 1, 1, channels}, 0.1f);
    host_tensor w(2, "w", BREM_ADAPTOR_DATATYPE_INT_8, {1, 1, 1, channels});
    w.constant(std::vector<int8_t>(channels, 3)).per_tensor(0.01f, 0, 8);
    host_op op(BREM_ADAPTOR_OP_DEPTHWISE_CONV2D, "dw");
    op.input(x).input(w).output(y);
    op.property(brem_test::int_property(0, {1, 1}))
        .property(brem_test::int_property(1, {0, 0, 0, 0}))
        .property(brem_test::int_property(3, {1, 1}));
    return {brem_test::graph_input(x), op, brem_test::graph_output(y)};
}

struct group_row {
    const char* name;
    std::vector<host_op> (*network)(uint32_t);
    uint32_t channels;
    // The layer that holds the channels and, for the fused convolution, its
    // group; 0: refused, with `line` in the log.
    uint32_t layer;
    uint32_t group;
    const char* line;
};
void PrintTo(const group_row& row, std::ostream* os) { *os << row.name; }

class WideGroupTest : public refusal_test, public ::testing::WithParamInterface<group_row> {};

TEST_P(WideGroupTest, GroupIsHeldOrTheLayerGoesWhereItIs) {
    const group_row& row = GetParam();
    const int32_t status = compile(row.network(row.channels), {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}});
    if (row.layer == 0) {
        EXPECT_NE(status, brem_test::networks::kOk);
        EXPECT_NE(mLog.find(row.line), std::string::npos) << mLog;
        return;
    }
    ASSERT_EQ(status, brem_test::networks::kOk) << mLog;
    const zun_test_ixo_model read = model();
    ASSERT_TRUE(read.faults.empty()) << read.faults_text();
    EXPECT_TRUE(zun_test_ixo_dimension_faults(read).empty());
    std::vector<uint32_t> groups;
    bool held = false;
    for (const zun_test_ixo_layer& layer : read.layers) {
        held = held || layer.op_code == row.layer;
        if (layer.op_code == kFusedConvolution && layer.bytes.size() > kFusedGroupAt + 1) {
            groups.push_back(layer.bytes[kFusedGroupAt] | (layer.bytes[kFusedGroupAt + 1] << 8));
        }
    }
    EXPECT_TRUE(held) << "no layer of op code " << row.layer;
    EXPECT_EQ(groups, row.group != 0 ? std::vector<uint32_t>{row.group} : std::vector<uint32_t>{});
}

INSTANTIATE_TEST_SUITE_P(
    Rows, WideGroupTest,
    ::testing::Values(
        // 65535 channels: the largest group 16 bits hold, on the depthwise
        // convolution the batch norm folds into.
        group_row{"batchnorm_65535", batchnorm, 65535, kFusedConvolution, 65535, ""},
        group_row{"batchnorm_65536", batchnorm, 65536, kBatchNorm, 0, ""},
        group_row{"batchnorm_109568", batchnorm, 109568, kBatchNorm, 0, ""},
        group_row{"depthwise_65535", depthwise, 65535, kFusedConvolution, 65535, ""},
        group_row{"depthwise_65536", depthwise, 65536, 0, 0,
                  "node dw (DEPTHWISE_CONV2D; compiled as dw_supernode FUSED_CONVOLUTION) refused: its convolution "
                  "record holds groups up to 65535 (group 65536)"}),
    zun_test_row_name());

}  // namespace
