// Networks with 16-bit activations through the C API: convolutions, pooling
// and transposed convolutions of INT16 maps (INT8 or INT16 weights), and maps
// whose channel count a 16-bit channel block cannot hold, compile to model
// binaries the reader accepts, and the graph stages keep their numbers.

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "brem_engine/brem_adaptor/src/brem_adaptor_to_zun.h"
#include "brem_engine/brem_adaptor/src/brem_zun_to_ixo.h"
#include "include/BremAdaptor.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_host_records.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_host.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"
#include "tests/common/zun_test_numeric_oracle.h"

namespace {

using brem_test::host_op;
using brem_test::host_tensor;

constexpr int32_t kInt8 = BREM_ADAPTOR_DATATYPE_INT_8;
constexpr int32_t kInt16 = BREM_ADAPTOR_DATATYPE_INT_16;
constexpr int32_t kInt32 = BREM_ADAPTOR_DATATYPE_INT_32;
constexpr uint32_t kOracleSeed = 20261215;

// One INT16 convolution: input [1, 4, 4, in] at 0.001, a k x k convolution
// (padding k / 2) to `out` filters, output INT16 at 0.01.
struct conv16_case {
    const char* name;
    uint32_t k;
    uint32_t in;
    uint32_t out;
    int32_t weight_type;  // INT8 or INT16
    bool per_channel;
};
void PrintTo(const conv16_case& c, std::ostream* os) { *os << c.name; }

constexpr float kInputStep = 0.001f;
constexpr float kOutputStep = 0.01f;

host_tensor int16_map(uint32_t id, const std::string& name, brem_test::dims_t dims, float step) {
    host_tensor t(id, name, kInt16, std::move(dims));
    t.per_tensor(step, 0, 16);
    return t;
}

// Weight step of output channel c: 0.01 (c % 3 + 1) per channel, else 0.01;
// an INT16 weight takes a hundredth of that.
float weight_step(const conv16_case& c, uint32_t channel) {
    const float base = c.weight_type == kInt16 ? 0.0001f : 0.01f;
    return c.per_channel ? base * static_cast<float>(channel % 3 + 1) : base;
}

host_tensor weight(const conv16_case& c) {
    host_tensor t(2, "weight", c.weight_type, {c.k, c.k, c.in, c.out});
    const size_t count = size_t{c.k} * c.k * c.in * c.out;
    const int magnitude = c.weight_type == kInt16 ? 100 : 1;
    if (c.weight_type == kInt16) {
        std::vector<int16_t> v(count);
        for (size_t i = 0; i < count; ++i) v[i] = static_cast<int16_t>((static_cast<int>(i * 37 % 15) - 7) * magnitude);
        t.constant(v);
    } else {
        std::vector<int8_t> v(count);
        for (size_t i = 0; i < count; ++i) v[i] = static_cast<int8_t>(static_cast<int>(i * 37 % 15) - 7);
        t.constant(v);
    }
    const int32_t bits = c.weight_type == kInt16 ? 16 : 8;
    if (c.per_channel) {
        std::vector<BremAdaptor_ScaleOffset_t> entries;
        for (uint32_t o = 0; o < c.out; ++o) entries.push_back({weight_step(c, o), 0, bits});
        t.per_channel(3, entries);
    } else {
        t.per_tensor(weight_step(c, 0), 0, bits);
    }
    return t;
}

// INT32 bias on the accumulator grid (input step x weight step).
host_tensor bias(const conv16_case& c) {
    host_tensor t(3, "bias", kInt32, {c.out});
    std::vector<int32_t> v(c.out);
    for (uint32_t o = 0; o < c.out; ++o) v[o] = static_cast<int32_t>(o % 5) * 40 - 80;
    t.constant(v);
    if (c.per_channel) {
        std::vector<BremAdaptor_ScaleOffset_t> entries;
        for (uint32_t o = 0; o < c.out; ++o) entries.push_back({kInputStep * weight_step(c, o), 0, 32});
        t.per_channel(0, entries);
    } else {
        t.per_tensor(kInputStep * weight_step(c, 0), 0, 32);
    }
    return t;
}

std::vector<host_op> int16_conv(const conv16_case& c) {
    const int32_t pad = static_cast<int32_t>(c.k / 2);
    host_op conv(BREM_ADAPTOR_OP_CONV2D, "conv_1");
    conv.input(int16_map(1, "input", {1, 4, 4, c.in}, kInputStep))
        .input(weight(c))
        .input(bias(c))
        .output(int16_map(4, "conv_out", {1, 4, 4, c.out}, kOutputStep));
    conv.property(brem_test::int_property(0, {1, 1}))
        .property(brem_test::int_property(1, {pad, pad, pad, pad}))
        .property(brem_test::int_property(3, {1, 1}));
    return {brem_test::graph_input(int16_map(1, "input", {1, 4, 4, c.in}, kInputStep)), conv,
            brem_test::graph_output(int16_map(4, "conv_out", {1, 4, 4, c.out}, kOutputStep))};
}

std::string oracle(BremAdaptor_GraphHandle_t handle) {
    zun_nn_graph* graph = brem_adaptor_to_zun::find_graph(handle);
    const zun_nn_compiler_ixo* compiler = graph != nullptr ? brem_zun_to_ixo::get_compiler(graph) : nullptr;
    if (compiler == nullptr) {
        return "no graph or no compiler behind the handle";
    }
    return zun_test_numeric_oracle::check(*graph, *compiler, kOracleSeed);
}

class SixteenBitConv : public brem_test::networks::refusal_test,
                       public ::testing::WithParamInterface<conv16_case> {};

TEST_P(SixteenBitConv, Compiles) {
    ASSERT_NO_FATAL_FAILURE(expect_compiles(int16_conv(GetParam())));
    const std::vector<std::string> faults = zun_test_ixo_convolution_faults(model());
    EXPECT_TRUE(faults.empty()) << faults.front();
}

class SixteenBitConvNumbers : public brem_test::graph_test, public ::testing::WithParamInterface<conv16_case> {};

TEST_P(SixteenBitConvNumbers, GraphStagesKeepTheNumbers) {
    for (host_op& op : int16_conv(GetParam())) {
        ASSERT_EQ(add(op), BREM_ADAPTOR_SUCCESS);
    }
    ASSERT_NO_FATAL_FAILURE(brem_test::generate_at_version_4(mGraph));
    EXPECT_EQ(oracle(mGraph), "");
}

const auto kConvCases = ::testing::Values(
    conv16_case{"k1_in8_out16_int8_weights", 1, 8, 16, kInt8, false},
    conv16_case{"k1_in8_out16_int16_weights", 1, 8, 16, kInt16, false},
    conv16_case{"k3_in8_out8_int8_per_channel", 3, 8, 8, kInt8, true},
    conv16_case{"k3_in1_out8_int16_weights", 3, 1, 8, kInt16, false},
    conv16_case{"k3_in3_out16_int16_per_channel", 3, 3, 16, kInt16, true},
    conv16_case{"k1_in4_out12_int8_weights", 1, 4, 12, kInt8, false},
    conv16_case{"k3_in5_out8_int8_weights", 3, 5, 8, kInt8, false});

auto case_name = [](const ::testing::TestParamInfo<conv16_case>& info) { return std::string(info.param.name); };

INSTANTIATE_TEST_SUITE_P(Int16Activations, SixteenBitConv, kConvCases, case_name);
INSTANTIATE_TEST_SUITE_P(Int16Activations, SixteenBitConvNumbers, kConvCases, case_name);

// ---- other windows over 16-bit maps

// An INT8 weight of `dims` (values cycling -7 .. 7) at 0.01.
host_tensor int8_weight(uint32_t id, const std::string& name, brem_test::dims_t dims) {
    size_t count = 1;
    for (uint32_t d : dims) count *= d;
    std::vector<int8_t> v(count);
    for (size_t i = 0; i < count; ++i) v[i] = static_cast<int8_t>(static_cast<int>(i * 37 % 15) - 7);
    host_tensor t(id, name, kInt8, std::move(dims));
    t.per_tensor(0.01f, 0, 8).constant(v);
    return t;
}

host_tensor int32_bias(uint32_t id, const std::string& name, uint32_t channels, float step) {
    std::vector<int32_t> v(channels);
    for (uint32_t c = 0; c < channels; ++c) v[c] = static_cast<int32_t>(c % 5) * 40 - 80;
    host_tensor t(id, name, kInt32, {channels});
    t.per_tensor(step, 0, 32).constant(v);
    return t;
}

// 3 x 3 pooling, stride 2, padding 1: [1, 5, 5, 8] -> [1, 3, 3, 8].
std::vector<host_op> pool16(BremAdaptor_OpType_t code) {
    const host_tensor in = int16_map(1, "input", {1, 5, 5, 8}, kInputStep);
    const host_tensor out = int16_map(2, "pool_out", {1, 3, 3, 8}, kInputStep);
    host_op pool = brem_test::unary(code, "pool_1", in, out);
    pool.property(brem_test::int_property(0, {3, 3}))
        .property(brem_test::int_property(1, {2, 2}))
        .property(brem_test::int_property(2, {1, 1, 1, 1}));
    return {brem_test::graph_input(in), pool, brem_test::graph_output(out)};
}
std::vector<host_op> max_pool16() { return pool16(BREM_ADAPTOR_OP_MAX_POOL); }

std::vector<host_op> depthwise16() {
    const host_tensor in = int16_map(1, "input", {1, 4, 4, 8}, kInputStep);
    const host_tensor out = int16_map(4, "dw_out", {1, 4, 4, 8}, kOutputStep);
    host_op dw(BREM_ADAPTOR_OP_DEPTHWISE_CONV2D, "dw_1");
    dw.input(in).input(int8_weight(2, "dw_weight", {3, 3, 1, 8})).input(int32_bias(3, "dw_bias", 8, 0.00001f));
    dw.output(out);
    dw.property(brem_test::int_property(0, {1, 1}))
        .property(brem_test::int_property(1, {1, 1, 1, 1}))
        .property(brem_test::int_property(3, {1, 1}));
    return {brem_test::graph_input(in), dw, brem_test::graph_output(out)};
}

std::vector<host_op> transposed16() {
    const host_tensor in = int16_map(1, "input", {1, 4, 4, 8}, kInputStep);
    const host_tensor out = int16_map(4, "deconv_out", {1, 8, 8, 8}, kOutputStep);
    host_op op(BREM_ADAPTOR_OP_TRANSPOSE_CONV2D, "deconv_1");
    op.input(in).input(int8_weight(2, "deconv_weight", {2, 2, 8, 8})).input(int32_bias(3, "deconv_bias", 8, 0.00001f));
    op.output(out);
    op.property(brem_test::int_property(0, {2, 2})).property(brem_test::int_property(1, {0, 0, 0, 0}));
    return {brem_test::graph_input(in), op, brem_test::graph_output(out)};
}

// ---- 16-bit maps whose channel count a block of 4 cannot hold (12, 68, 76)

// An INT16 `k` x `k` convolution (padding k / 2) of the [1, 4, 4,
// in_channels] map `in` to `filters` channels at `out_step`; ids from
// `first_id`.
host_op conv16(const std::string& name, uint32_t first_id, const host_tensor& in, uint32_t in_channels,
               uint32_t filters, uint32_t k, float out_step) {
    const int32_t pad = static_cast<int32_t>(k / 2);
    const float in_step = in.quant.u.scaleOffsetEncoding.scale;
    host_op conv(BREM_ADAPTOR_OP_CONV2D, name);
    conv.input(in)
        .input(int8_weight(first_id, name + "_weight", {k, k, in_channels, filters}))
        .input(int32_bias(first_id + 1, name + "_bias", filters, in_step * 0.01f))
        .output(int16_map(first_id + 2, name + "_out", {1, 4, 4, filters}, out_step));
    conv.property(brem_test::int_property(0, {1, 1}))
        .property(brem_test::int_property(1, {pad, pad, pad, pad}))
        .property(brem_test::int_property(3, {1, 1}));
    return conv;
}

// 3x3 convolutions 8 -> 12 -> 8 channels: the second one's input of 12
// channels was required in blocks of 4.
std::vector<host_op> twelve_channels_into_conv() {
    const host_tensor in = int16_map(1, "input", {1, 4, 4, 8}, kInputStep);
    const host_op first = conv16("conv_1", 10, in, 8, 12, 3, kOutputStep);
    const host_op second = conv16("conv_2", 20, first.outputs[0], 12, 8, 3, 0.1f);
    return {brem_test::graph_input(in), first, second, brem_test::graph_output(second.outputs[0])};
}

// Two 1x1 convolutions of the input to 64 and `narrow` channels,
// concatenated: the concatenation took the blocks of its first input.
std::vector<host_op> concat_64_and(uint32_t narrow, bool into_conv) {
    const host_tensor in = int16_map(1, "input", {1, 4, 4, 8}, kInputStep);
    const host_op wide_conv = conv16("conv_a", 10, in, 8, 64, 1, kOutputStep);
    const host_op narrow_conv = conv16("conv_b", 20, in, 8, narrow, 1, kOutputStep);
    const host_tensor joined = int16_map(30, "joined", {1, 4, 4, 64 + narrow}, kOutputStep);
    host_op join(BREM_ADAPTOR_OP_CONCAT, "concat_1");
    join.input(wide_conv.outputs[0]).input(narrow_conv.outputs[0]).output(joined);
    join.property(brem_test::int_property(0, {3}));
    std::vector<host_op> ops{brem_test::graph_input(in), wide_conv, narrow_conv, join};
    if (!into_conv) {
        ops.push_back(brem_test::graph_output(joined));
        return ops;
    }
    ops.push_back(conv16("conv_c", 40, joined, 64 + narrow, 8, 3, 0.1f));
    ops.push_back(brem_test::graph_output(ops.back().outputs[0]));
    return ops;
}
std::vector<host_op> concat_64_and_4() { return concat_64_and(4, false); }
std::vector<host_op> concat_64_and_12_into_conv() { return concat_64_and(12, true); }

struct network_case {
    const char* name;
    std::vector<host_op> (*build)();
};
void PrintTo(const network_case& c, std::ostream* os) { *os << c.name; }

class BlockedNetworks : public brem_test::networks::refusal_test,
                        public ::testing::WithParamInterface<network_case> {};

TEST_P(BlockedNetworks, Compiles) { expect_compiles(GetParam().build()); }

class BlockedNetworkNumbers : public brem_test::graph_test, public ::testing::WithParamInterface<network_case> {};

TEST_P(BlockedNetworkNumbers, GraphStagesKeepTheNumbers) {
    for (host_op& op : GetParam().build()) {
        ASSERT_EQ(add(op), BREM_ADAPTOR_SUCCESS);
    }
    ASSERT_NO_FATAL_FAILURE(brem_test::generate_at_version_4(mGraph));
    EXPECT_EQ(oracle(mGraph), "");
}

const auto kNetworkCases =
    ::testing::Values(network_case{"int16_max_pool", max_pool16}, network_case{"int16_depthwise", depthwise16},
                      network_case{"int16_transposed_conv", transposed16},
                      network_case{"int16_12_channels_into_conv", twelve_channels_into_conv},
                      network_case{"int16_concat_64_and_4", concat_64_and_4},
                      network_case{"int16_concat_64_and_12_into_conv", concat_64_and_12_into_conv});

auto network_name = [](const ::testing::TestParamInfo<network_case>& info) { return std::string(info.param.name); };

INSTANTIATE_TEST_SUITE_P(Networks, BlockedNetworks, kNetworkCases, network_name);
INSTANTIATE_TEST_SUITE_P(Networks, BlockedNetworkNumbers, kNetworkCases, network_name);

}  // namespace
