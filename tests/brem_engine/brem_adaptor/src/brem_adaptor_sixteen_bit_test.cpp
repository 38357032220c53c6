// Networks with 16-bit activations through the C API: convolutions, pooling
// and transposed convolutions of INT16 maps (INT8 or INT16 weights), and maps
// whose channel count a 16-bit channel block cannot hold, compile to model
// binaries the reader accepts, and the graph stages keep their numbers.

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "include/BremAdaptor.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_host_records.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_host.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_oracle.h"
#include "tests/common/zun_test_ixo_dimensions.h"
#include "tests/common/zun_test_ixo_reader.h"

namespace {

using brem_test::host_op;
using brem_test::host_tensor;

constexpr int32_t kInt8 = BREM_ADAPTOR_DATATYPE_INT_8;
constexpr int32_t kInt16 = BREM_ADAPTOR_DATATYPE_INT_16;
constexpr int32_t kInt32 = BREM_ADAPTOR_DATATYPE_INT_32;
constexpr uint32_t kOracleSeed = 20261215;

constexpr float kInputStep = 0.001f;
constexpr float kOutputStep = 0.01f;

host_tensor int16_map(uint32_t id, const std::string& name, brem_test::dims_t dims, float step) {
    host_tensor t(id, name, kInt16, std::move(dims));
    t.per_tensor(step, 0, 16);
    return t;
}

// A weight of `dims` (values cycling -7 .. 7, times 100 for INT16) whose
// output channels (the last dimension) take `steps`, one each, or the one
// step of a per-tensor encoding.
host_tensor weight(uint32_t id, const std::string& name, int32_t type, brem_test::dims_t dims,
                   const std::vector<float>& steps) {
    size_t count = 1;
    for (uint32_t d : dims) count *= d;
    const auto value = [](size_t i) { return static_cast<int>(i * 37 % 15) - 7; };
    const int32_t axis = static_cast<int32_t>(dims.size()) - 1;
    host_tensor t(id, name, type, std::move(dims));
    const int32_t bits = type == kInt16 ? 16 : 8;
    if (type == kInt16) {
        std::vector<int16_t> v(count);
        for (size_t i = 0; i < count; ++i) v[i] = static_cast<int16_t>(value(i) * 100);
        t.constant(v);
    } else {
        std::vector<int8_t> v(count);
        for (size_t i = 0; i < count; ++i) v[i] = static_cast<int8_t>(value(i));
        t.constant(v);
    }
    if (steps.size() == 1) {
        return std::move(t.per_tensor(steps[0], 0, bits));
    }
    std::vector<BremAdaptor_ScaleOffset_t> entries;
    for (float s : steps) entries.push_back({s, 0, bits});
    return std::move(t.per_channel(axis, entries));
}

// INT32 bias of `channels` on the accumulator grid: `input_step` times the
// weight's steps.
host_tensor bias(uint32_t id, const std::string& name, uint32_t channels, float input_step,
                 const std::vector<float>& weight_steps) {
    std::vector<int32_t> v(channels);
    for (uint32_t c = 0; c < channels; ++c) v[c] = static_cast<int32_t>(c % 5) * 40 - 80;
    host_tensor t(id, name, kInt32, {channels});
    t.constant(v);
    if (weight_steps.size() == 1) {
        return std::move(t.per_tensor(input_step * weight_steps[0], 0, 32));
    }
    std::vector<BremAdaptor_ScaleOffset_t> entries;
    for (float s : weight_steps) entries.push_back({input_step * s, 0, 32});
    return std::move(t.per_channel(0, entries));
}

// A window operation `code` of `in` ([1, h, w, in_channels]) with a `k` x `k`
// weight of `type` (`weight_dims`, steps `steps`), stride `stride`, padding
// `pad`, writing `out`; weight and bias ids from `first_id`.
host_op window(BremAdaptor_OpType_t code, const std::string& name, uint32_t first_id, const host_tensor& in,
               brem_test::dims_t weight_dims, int32_t type, const std::vector<float>& steps, const host_tensor& out,
               int32_t stride, int32_t pad) {
    const uint32_t channels = weight_dims.back();
    const float in_step = in.quant.u.scaleOffsetEncoding.scale;
    host_op op(code, name);
    op.input(in)
        .input(weight(first_id, name + "_weight", type, std::move(weight_dims), steps))
        .input(bias(first_id + 1, name + "_bias", channels, in_step, steps))
        .output(out);
    op.property(brem_test::int_property(0, {stride, stride}))
        .property(brem_test::int_property(1, {pad, pad, pad, pad}));
    if (code != BREM_ADAPTOR_OP_TRANSPOSE_CONV2D) {
        op.property(brem_test::int_property(3, {1, 1}));
    }
    return op;
}

// ---- convolutions of INT16 maps: input [1, 4, 4, in] at 0.001, a k x k
// convolution (padding k / 2) to `out` filters, output INT16 at 0.01.

// Weight steps: 0.01 (c % 3 + 1) per output channel c, or 0.01 for all; an
// INT16 weight takes a hundredth of that.
std::vector<float> weight_steps(int32_t type, uint32_t filters, bool per_channel) {
    const float base = type == kInt16 ? 0.0001f : 0.01f;
    if (!per_channel) return {base};
    std::vector<float> steps;
    for (uint32_t c = 0; c < filters; ++c) steps.push_back(base * static_cast<float>(c % 3 + 1));
    return steps;
}

std::vector<host_op> int16_conv(uint32_t k, uint32_t in, uint32_t out, int32_t weight_type, bool per_channel) {
    const host_tensor input = int16_map(1, "input", {1, 4, 4, in}, kInputStep);
    const host_tensor result = int16_map(4, "conv_out", {1, 4, 4, out}, kOutputStep);
    return {brem_test::graph_input(input),
            window(BREM_ADAPTOR_OP_CONV2D, "conv_1", 2, input, {k, k, in, out}, weight_type,
                   weight_steps(weight_type, out, per_channel), result, 1, static_cast<int32_t>(k / 2)),
            brem_test::graph_output(result)};
}

// ---- other windows over INT16 maps

// 3 x 3 max pooling, stride 2, padding 1: [1, 5, 5, 8] -> [1, 3, 3, 8].
std::vector<host_op> max_pool16() {
    const host_tensor in = int16_map(1, "input", {1, 5, 5, 8}, kInputStep);
    const host_tensor out = int16_map(2, "pool_out", {1, 3, 3, 8}, kInputStep);
    host_op pool = brem_test::unary(BREM_ADAPTOR_OP_MAX_POOL, "pool_1", in, out);
    pool.property(brem_test::int_property(0, {3, 3}))
        .property(brem_test::int_property(1, {2, 2}))
        .property(brem_test::int_property(2, {1, 1, 1, 1}));
    return {brem_test::graph_input(in), pool, brem_test::graph_output(out)};
}

std::vector<host_op> depthwise16() {
    const host_tensor in = int16_map(1, "input", {1, 4, 4, 8}, kInputStep);
    const host_tensor out = int16_map(4, "dw_out", {1, 4, 4, 8}, kOutputStep);
    return {brem_test::graph_input(in),
            window(BREM_ADAPTOR_OP_DEPTHWISE_CONV2D, "dw_1", 2, in, {3, 3, 1, 8}, kInt8, {0.01f}, out, 1, 1),
            brem_test::graph_output(out)};
}

// 2 x 2 kernel, stride 2: [1, 4, 4, 8] -> [1, 8, 8, 8].
std::vector<host_op> transposed16() {
    const host_tensor in = int16_map(1, "input", {1, 4, 4, 8}, kInputStep);
    const host_tensor out = int16_map(4, "deconv_out", {1, 8, 8, 8}, kOutputStep);
    return {brem_test::graph_input(in),
            window(BREM_ADAPTOR_OP_TRANSPOSE_CONV2D, "deconv_1", 2, in, {2, 2, 8, 8}, kInt8, {0.01f}, out, 2, 0),
            brem_test::graph_output(out)};
}

// ---- INT16 maps whose channel count a block of 4 cannot hold (12, 68, 76)

// A `k` x `k` convolution (padding k / 2, INT8 weights at 0.01) of the
// [1, 4, 4, in_channels] map `in` to `filters` channels at `out_step`.
host_op conv16(const std::string& name, uint32_t first_id, const host_tensor& in, uint32_t in_channels,
               uint32_t filters, uint32_t k, float out_step) {
    return window(BREM_ADAPTOR_OP_CONV2D, name, first_id, in, {k, k, in_channels, filters}, kInt8, {0.01f},
                  int16_map(first_id + 2, name + "_out", {1, 4, 4, filters}, out_step), 1,
                  static_cast<int32_t>(k / 2));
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
    if (into_conv) {
        ops.push_back(conv16("conv_c", 40, joined, 64 + narrow, 8, 3, 0.1f));
    }
    ops.push_back(brem_test::graph_output(ops.back().outputs[0]));
    return ops;
}

// ---- the rows

struct network_case {
    const char* name;
    std::vector<host_op> (*build)();
};
void PrintTo(const network_case& c, std::ostream* os) { *os << c.name; }

class SixteenBit : public brem_test::networks::refusal_test, public ::testing::WithParamInterface<network_case> {};

TEST_P(SixteenBit, Compiles) {
    ASSERT_NO_FATAL_FAILURE(expect_compiles(GetParam().build()));
    const std::vector<std::string> faults = zun_test_ixo_dimension_faults(model());
    EXPECT_TRUE(faults.empty()) << faults.front();
}

class SixteenBitNumbers : public brem_test::graph_test, public ::testing::WithParamInterface<network_case> {};

TEST_P(SixteenBitNumbers, GraphStagesKeepTheNumbers) {
    for (host_op& op : GetParam().build()) {
        ASSERT_EQ(add(op), BREM_ADAPTOR_SUCCESS);
    }
    ASSERT_NO_FATAL_FAILURE(brem_test::generate_at_version_4(mGraph));
    EXPECT_EQ(brem_test::oracle(mGraph, kOracleSeed), "");
}

const auto kConvolutions = ::testing::Values(
    network_case{"k1_in8_out16_int8_weights", [] { return int16_conv(1, 8, 16, kInt8, false); }},
    network_case{"k1_in8_out16_int16_weights", [] { return int16_conv(1, 8, 16, kInt16, false); }},
    network_case{"k3_in8_out8_int8_per_channel", [] { return int16_conv(3, 8, 8, kInt8, true); }},
    network_case{"k3_in1_out8_int16_weights", [] { return int16_conv(3, 1, 8, kInt16, false); }},
    network_case{"k3_in3_out16_int16_per_channel", [] { return int16_conv(3, 3, 16, kInt16, true); }},
    network_case{"k1_in4_out12_int8_weights", [] { return int16_conv(1, 4, 12, kInt8, false); }},
    network_case{"k3_in5_out8_int8_weights", [] { return int16_conv(3, 5, 8, kInt8, false); }});

const auto kOtherWindows = ::testing::Values(network_case{"max_pool", max_pool16},
                                             network_case{"depthwise", depthwise16},
                                             network_case{"transposed_conv", transposed16});

const auto kUnblockableChannels = ::testing::Values(
    network_case{"twelve_channels_into_conv", twelve_channels_into_conv},
    network_case{"concat_64_and_4", [] { return concat_64_and(4, false); }},
    network_case{"concat_64_and_12_into_conv", [] { return concat_64_and(12, true); }});

auto row_name = [](const ::testing::TestParamInfo<network_case>& info) { return std::string(info.param.name); };

INSTANTIATE_TEST_SUITE_P(Int16Convolutions, SixteenBit, kConvolutions, row_name);
INSTANTIATE_TEST_SUITE_P(Int16Convolutions, SixteenBitNumbers, kConvolutions, row_name);
INSTANTIATE_TEST_SUITE_P(Int16Windows, SixteenBit, kOtherWindows, row_name);
INSTANTIATE_TEST_SUITE_P(Int16Windows, SixteenBitNumbers, kOtherWindows, row_name);
INSTANTIATE_TEST_SUITE_P(Int16UnblockableChannels, SixteenBit, kUnblockableChannels, row_name);
INSTANTIATE_TEST_SUITE_P(Int16UnblockableChannels, SixteenBitNumbers, kUnblockableChannels, row_name);

}  // namespace
