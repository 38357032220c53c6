// Networks a compile stage refuses after the host's records were taken:
// per-channel weights the accelerator cannot hold, INT8 activations handed
// over without quantization in a fixed-point network, an INT32 index read as
// data. Each refusal names the host's node, its op and the rule it breaks,
// besides the messages the refusing step logs.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"

namespace {

using brem_test::dims_t;
using brem_test::host_op;
using brem_test::host_tensor;
using brem_test::networks::kOk;
using brem_test::networks::refusal_test;

constexpr int32_t kInt8 = BREM_ADAPTOR_DATATYPE_INT_8;
constexpr int32_t kUint8 = BREM_ADAPTOR_DATATYPE_UINT_8;

const dims_t kData{1, 4, 4, 2};

host_tensor quantized(uint32_t id, const std::string& name, int32_t type, dims_t dims, float scale, int32_t offset) {
    host_tensor t(id, name, type, std::move(dims));
    t.per_tensor(scale, offset, 8);
    return t;
}

// x [1, 4, 4, 2] -> 1 x 1 convolution conv_1 with weight `w` [1, 1, 2, 2]
// -> y [1, 4, 4, 2].
std::vector<host_op> conv_with(int32_t type, host_tensor w) {
    const int32_t offset = type == kUint8 ? -128 : 0;
    host_tensor x = quantized(1, "x", type, kData, 0.05f, offset);
    host_tensor y = quantized(3, "y", type, kData, 0.1f, offset);
    host_op conv(BREM_ADAPTOR_OP_CONV2D, "conv_1");
    conv.input(x).input(w).output(y);
    conv.property(brem_test::int_property(0, {1, 1}))
        .property(brem_test::int_property(1, {0, 0, 0, 0}))
        .property(brem_test::int_property(3, {1, 1}));
    return {brem_test::graph_input(x), conv, brem_test::graph_output(y)};
}

// UINT8 weight [1, 1, 2, 2] per output channel with zero points 0 and 3
// (offsets 0 and -3).
std::vector<host_op> uint8_offsets_differ() {
    host_tensor w(2, "w", kUint8, {1, 1, 2, 2});
    w.constant(std::vector<uint8_t>{10, 20, 30, 40});
    w.per_channel(3, {{0.01f, 0, 8}, {0.02f, -3, 8}});
    return conv_with(kUint8, w);
}

// a (quantized) `code` t (INT8 without quantization) -> y, both graph inputs.
std::vector<host_op> unquantized_operand(BremAdaptor_OpType_t code, const std::string& name) {
    host_tensor a = quantized(1, "a", kInt8, kData, 0.05f, 0);
    host_tensor t(2, "t", kInt8, kData);
    host_tensor y = quantized(3, "y", kInt8, kData, 0.1f, 0);
    host_op op(code, name);
    op.input(a).input(t).output(y);
    return {brem_test::graph_input(a), brem_test::graph_input(t), op, brem_test::graph_output(y)};
}

struct stage_case {
    const char* name;
    std::function<std::vector<host_op>()> network;
    const char* node;  // the host's node the refusal line names
    const char* rule;  // the rule the line gives
};

void PrintTo(const stage_case& c, std::ostream* os) { *os << c.name; }

class NamedStageRefusalTest : public refusal_test, public ::testing::WithParamInterface<stage_case> {};

TEST_P(NamedStageRefusalTest, NamesTheHostNode) {
    const stage_case& c = GetParam();
    EXPECT_NE(compile(c.network(), {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}}), kOk);
    const std::vector<std::string> lines =
        zun_test_lines_with(mLog, std::string("node ") + c.node + " (");
    ASSERT_EQ(lines.size(), 1u) << mLog;
    EXPECT_NE(lines[0].find(") refused: " + std::string(c.rule)), std::string::npos) << lines[0];
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NamedStageRefusalTest,
    ::testing::Values(stage_case{"uint8_offsets_differ", uint8_offsets_differ, "conv_1",
                                 "weight w has per-channel offsets that differ (channel 0 and channel 1); a per-channel "
                                 "weight takes one offset for all channels"},
                      stage_case{"unquantized_divisor", [] { return unquantized_operand(BREM_ADAPTOR_OP_DIVIDE, "div_1"); }, "div_1",
                                 "input t is INT8 without quantization in a network holding fixed-point data, which compiles as fixed "
                                 "point throughout: hand t over quantized"},
                      stage_case{"unquantized_subtrahend", [] { return unquantized_operand(BREM_ADAPTOR_OP_SUBTRACT, "sub_1"); }, "sub_1",
                                 "input t is INT8 without quantization in a network holding fixed-point data, which compiles as fixed "
                                 "point throughout: hand t over quantized"}),
    [](const ::testing::TestParamInfo<stage_case>& info) { return std::string(info.param.name); });

}  // namespace
