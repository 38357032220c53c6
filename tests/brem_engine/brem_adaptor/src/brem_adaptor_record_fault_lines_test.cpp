// Refusal lines of records that say less than the host meant, each naming
// the host's node, the tensor, the rule and what to do:
// - integer data handed over without quantization by a layer with weights
//   (once given the accumulator's record in silence, then refused as a
//   rescaling onto the step "nan");
// - a record whose fields are those of the other encoding code (a per-channel
//   record's axis, count and pointer read as one scale, offset and bitwidth,
//   and the other way round), and bitwidths no record holds;
// - a CONV2D whose group (one per channel) makes it a depthwise convolution
//   of more channels than the layer record holds, named as the host gave it.
// Every line is written out whole, worked from the rule and the record.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "include/BremAdaptor.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"

namespace {

using namespace brem_test;
using namespace brem_test::corrections;
using namespace brem_test::networks;

constexpr int32_t kNode = BREM_ADAPTOR_ERROR_NODE;
constexpr int32_t kCompile = BREM_ADAPTOR_ERROR_COMPILE;

const dims_t kMap{1, 8, 8, 8};

// The error lines of a log, whole.
std::vector<std::string> error_lines(const std::string& log) { return zun_test_lines_with(log, "ERROR: "); }

// ---- Integer data without quantization out of a layer with weights

// x [1, 8, 8, 8] on 0.05 -> CONV2D op3_conv_2d (3 x 3, 8 filters on 0.01,
// bias on 0.0005, padding 1) -> t [1, 8, 8, 8] INT8 without quantization ->
// RELU op4_relu -> y on 0.05.
std::vector<host_op> conv_then_relu_unquantized() {
    host_op conv(BREM_ADAPTOR_OP_CONV2D, "op3_conv_2d");
    conv.input(activation(1, "x", kMap))
        .input(conv_weight(2, "w", 8, 8, false))
        .input(conv_bias(3, "b", 8, false))
        .output(host_tensor(4, "t", kInt8, kMap));
    same_conv(conv);
    return {graph_input(activation(1, "x", kMap)), conv,
            unary(BREM_ADAPTOR_OP_RELU, "op4_relu", host_tensor(4, "t", kInt8, kMap), activation(5, "y", kMap)),
            graph_output(activation(5, "y", kMap))};
}

// x [1, 16] on 0.05 -> FULLY_CONNECTED fc_1 (weight [4, 16] on 0.01, no
// bias) -> y [1, 4] INT8 without quantization, the graph output.
std::vector<host_op> fully_connected_unquantized() {
    host_tensor w(2, "fc_w", kInt8, {4, 16});
    w.constant(std::vector<int8_t>(64, 1)).per_tensor(0.01f, 0, 8);
    host_op fc(BREM_ADAPTOR_OP_FULLY_CONNECTED, "fc_1");
    fc.input(activation(1, "x", {1, 16})).input(w).output(host_tensor(3, "y", kInt8, {1, 4}));
    fc.property(int_property(0, {0}));
    return {graph_input(activation(1, "x", {1, 16})), fc, graph_output(host_tensor(3, "y", kInt8, {1, 4}))};
}

struct unquantized_row {
    const char* name;
    std::vector<host_op> (*network)();
    const char* line;
};
void PrintTo(const unquantized_row& row, std::ostream* os) { *os << row.name; }

class UnquantizedLayerOutput : public refusal_test, public ::testing::WithParamInterface<unquantized_row> {};

// The layer that writes the integers is refused, naming the tensor: its
// output has no step but the host's, and the accumulator's 32-bit record is
// not what the host hands over or reads.
TEST_P(UnquantizedLayerOutput, RefusedNamingLayerAndTensor) {
    EXPECT_EQ(compile(GetParam().network(), {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}}), kCompile) << mLog;
    const std::vector<std::string> refused = zun_test_lines_with(mLog, ") refused: ");
    ASSERT_EQ(refused.size(), 1u) << mLog;
    EXPECT_EQ(refused[0], GetParam().line) << mLog;
    EXPECT_EQ(mLog.find("nan"), std::string::npos) << mLog;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, UnquantizedLayerOutput,
    ::testing::Values(
        unquantized_row{"conv_before_relu", conv_then_relu_unquantized,
                        "ERROR: node op3_conv_2d (CONV2D) refused: output t is INT8 without quantization in a network "
                        "holding fixed-point data, which compiles as fixed point throughout: hand t over quantized"},
        unquantized_row{"fully_connected", fully_connected_unquantized,
                        "ERROR: node fc_1 (FULLY_CONNECTED) refused: output y is INT8 without quantization in a "
                        "network holding fixed-point data, which compiles as fixed point throughout: hand y over "
                        "quantized"}),
    [](const ::testing::TestParamInfo<unquantized_row>& info) { return std::string(info.param.name); });

// With t on a record of its own the same network compiles, and the model
// reads back.
TEST_F(UnquantizedLayerOutput, CompilesWithTheRecord) {
    std::vector<host_op> ops = conv_then_relu_unquantized();
    ops[1].outputs[0].per_tensor(0.1f, 0, 8);
    ops[2].inputs[0].per_tensor(0.1f, 0, 8);
    expect_compiles(ops);
}

// ---- Records whose fields are the other code's, and bitwidths no record holds

// A per-channel record's fields under encoding 0: axis 0 is read as scale
// 0.0 (its bits), the count 8 as offset 8, and the low half of the entry
// pointer 0x00005555_12345678 as bitwidth 0x12345678 = 305419896. The
// pointer is never followed: only the fields code 0 defines are read.
host_tensor per_channel_fields_under_code_0(host_tensor t) {
    t.quant.encoding = BREM_ADAPTOR_QUANTIZE_SCALE_OFFSET;
    t.quant.u.axisScaleOffsetEncoding.axis = 0;
    t.quant.u.axisScaleOffsetEncoding.numScaleOffsets = 8;
    t.quant.u.axisScaleOffsetEncoding.scaleOffset =
        reinterpret_cast<BremAdaptor_ScaleOffset_t*>(uintptr_t{0x0000555512345678});
    return t;
}

// x [1, 8, 8, 8] on 0.05 -> CONV2D op1_conv_2d (weight `w`, bias `b1`) -> y.
std::vector<host_op> conv_of(host_tensor w, host_tensor b1) {
    host_op conv(BREM_ADAPTOR_OP_CONV2D, "op1_conv_2d");
    conv.input(activation(1, "x", kMap)).input(std::move(w)).input(std::move(b1)).output(activation(4, "y", kMap));
    same_conv(conv);
    return {graph_input(activation(1, "x", kMap)), conv, graph_output(activation(4, "y", kMap))};
}

std::vector<host_op> bias_with_per_channel_fields() {
    return conv_of(conv_weight(2, "w", 8, 8, false), per_channel_fields_under_code_0(conv_bias(3, "b1", 8, false)));
}

// Bitwidth 2 on the INT8 weight: narrower than INT8, which a weight may be,
// but no record's width.
std::vector<host_op> weight_of_bitwidth_2() {
    host_tensor w = conv_weight(2, "w", 8, 8, false);
    w.per_tensor(0.01f, 0, 2);
    return conv_of(w, conv_bias(3, "b1", 8, false));
}

// Per channel, channel 1 of bitwidth 3.
std::vector<host_op> weight_channel_of_bitwidth_3() {
    host_tensor w = conv_weight(2, "w", 8, 8, true);
    w.channels[1].bitwidth = 3;
    return conv_of(w, conv_bias(3, "b1", 8, true));
}

// A FLOAT32 graph input whose record is zero-filled: encoding 0, scale 0,
// offset 0, bitwidth 0.
std::vector<host_op> float_input_zero_filled() {
    host_tensor x(1, "x", kFloat, kMap);
    x.per_tensor(0.0f, 0, 0);
    return {graph_input(x), unary(BREM_ADAPTOR_OP_RELU, "relu", x, host_tensor(2, "y", kFloat, kMap)),
            graph_output(host_tensor(2, "y", kFloat, kMap))};
}

// One encoding's fields under encoding 1: the scale 0.05 is read as axis
// 0x3D4CCCCD = 1028443341 (its bits), outside every rank, so the count and
// the entry pointer (the bitwidth's bytes and the four after it) are never
// read.
std::vector<host_op> per_tensor_fields_under_code_1() {
    host_tensor x = activation(1, "x", kMap);
    x.quant.encoding = BREM_ADAPTOR_QUANTIZE_AXIS_SCALE_OFFSET;
    return {graph_input(x), unary(BREM_ADAPTOR_OP_RELU, "relu", x, activation(2, "y", kMap)),
            graph_output(activation(2, "y", kMap))};
}

struct record_row {
    const char* name;
    std::vector<host_op> (*network)();
    int32_t status;
    // The error lines add_node logs, whole, in order, up to the refusal
    // line (the lines of the steps it stops follow).
    std::vector<std::string> lines;
};
void PrintTo(const record_row& row, std::ostream* os) { *os << row.name; }

class RecordFaultLines : public refusal_test, public ::testing::WithParamInterface<record_row> {};

TEST_P(RecordFaultLines, RefusedAtAddNodeNamingNodeTensorAndRule) {
    const record_row& row = GetParam();
    mOps = row.network();
    std::string log;
    EXPECT_EQ(add_until_refused(log), row.status) << log;
    std::vector<std::string> lines = error_lines(log);
    ASSERT_GE(lines.size(), row.lines.size()) << log;
    lines.resize(row.lines.size());
    EXPECT_EQ(lines, row.lines) << log;
    EXPECT_EQ(zun_test_lines_with(log, ") refused: ").size(), 1u) << log;
}

const std::string kHeld = "is none a record may hold (4, 5, 6, 7, 8, 16, 32 or 64)";
const std::string kCode0 =
    ", and the encoding code may not match the fields given: encoding 0 reads one scale, offset and bitwidth; give ";
const std::string kPerChannelCode = "encoding 1 for per-channel fields";

INSTANTIATE_TEST_SUITE_P(
    Rows, RecordFaultLines,
    ::testing::Values(
        record_row{"bias_with_per_channel_fields", bias_with_per_channel_fields, kNode,
                   {"ERROR: Scale offset bitwidth is out of range",
                    "ERROR: The quantization record cannot be held: bitwidth 305419896 " + kHeld + kCode0 +
                        "bitwidth 32 (INT32), or " + kPerChannelCode,
                    "ERROR: node op1_conv_2d (CONV2D) refused: tensor b1 bitwidth 305419896 " + kHeld + kCode0 +
                        "bitwidth 32 (INT32), or " + kPerChannelCode}},
        record_row{"weight_of_bitwidth_2", weight_of_bitwidth_2, kNode,
                   {"ERROR: Scale offset quantization type is not supported",
                    "ERROR: The quantization record cannot be held: bitwidth 2 " + kHeld + kCode0 +
                        "bitwidth 8 (INT8), or " + kPerChannelCode,
                    "ERROR: node op1_conv_2d (CONV2D) refused: tensor w bitwidth 2 " + kHeld + kCode0 +
                        "bitwidth 8 (INT8), or " + kPerChannelCode}},
        record_row{"weight_channel_of_bitwidth_3", weight_channel_of_bitwidth_3, kNode,
                   {"ERROR: Per channel quantization type is not supported",
                    "ERROR: The quantization record cannot be held: channel 1 bitwidth 3 " + kHeld +
                        ": give bitwidth 8 (INT8)",
                    "ERROR: node op1_conv_2d (CONV2D) refused: tensor w channel 1 bitwidth 3 " + kHeld +
                        ": give bitwidth 8 (INT8)"}},
        record_row{"float_input_zero_filled", float_input_zero_filled, kNode,
                   {"ERROR: Scale offset bitwidth is out of range",
                    "ERROR: The quantization record cannot be held: bitwidth 0 " + kHeld + kCode0 +
                        "one of those bitwidths, " + kPerChannelCode + ", or another encoding code for a tensor that "
                        "is not quantized",
                    "ERROR: node in_op (INPUT) refused: tensor x bitwidth 0 " + kHeld + kCode0 +
                        "one of those bitwidths, " + kPerChannelCode + ", or another encoding code for a tensor that "
                        "is not quantized"}},
        record_row{"per_tensor_fields_under_code_1", per_tensor_fields_under_code_1,
                   BREM_ADAPTOR_ERROR_INVALID_ARGUMENT,
                   {"ERROR: quantization axis 1028443341 is outside rank 4, tensor name: x!",
                    "ERROR: node in_op (INPUT) refused: tensor x has its encodings along dimension 1028443341, which "
                    "its rank 4 does not have, and the encoding code may not match the fields given: encoding 1 "
                    "reads an axis, a count and a pointer to the entries; give the dimension the entries lie along, "
                    "or encoding 0 for one scale, offset and bitwidth"}}),
    [](const ::testing::TestParamInfo<record_row>& info) { return std::string(info.param.name); });

// ---- Convolutions of one group per channel beyond the layer record's groups

// x [1, 1, 1, channels] on 0.1 -> `code` "conv" 1 x 1 of group `channels`
// (weight [1, 1, 1, channels], 3 on 0.01) -> y on 0.1: one input channel per
// group, so a CONV2D is compiled as a depthwise convolution.
std::vector<host_op> grouped_conv(BremAdaptor_OpType_t code, uint32_t channels) {
    const dims_t d{1, 1, 1, channels};
    host_tensor w(2, "w", kInt8, {1, 1, 1, channels});
    w.constant(std::vector<int8_t>(channels, 3)).per_tensor(0.01f, 0, 8);
    host_op conv(code, "conv");
    conv.input(activation(1, "x", d, kInt8, 0.1f)).input(w).output(activation(3, "y", d, kInt8, 0.1f));
    conv.property(int_property(0, {1, 1}))
        .property(int_property(1, {0, 0, 0, 0}))
        .property(int_property(2, {static_cast<int32_t>(channels)}))
        .property(int_property(3, {1, 1}));
    return {graph_input(activation(1, "x", d, kInt8, 0.1f)), conv, graph_output(activation(3, "y", d, kInt8, 0.1f))};
}

struct group_row {
    const char* name;
    BremAdaptor_OpType_t code;
    const char* line;
};
void PrintTo(const group_row& row, std::ostream* os) { *os << row.name; }

class GroupedConvLine : public refusal_test, public ::testing::WithParamInterface<group_row> {};

// 65536 groups, one above the 16-bit field's 65535: one line names the
// host's operation, then the layer the compiler made of it.
TEST_P(GroupedConvLine, NamesTheHostsConvolutionOnce) {
    EXPECT_NE(compile(grouped_conv(GetParam().code, 65536), {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}}), kOk);
    const std::vector<std::string> refused = zun_test_lines_with(mLog, ") refused: ");
    ASSERT_EQ(refused.size(), 1u) << mLog;
    EXPECT_EQ(refused[0], GetParam().line) << mLog;
}

// 65535 groups fit: the same network compiles and reads back.
TEST_P(GroupedConvLine, LargestGroupCompiles) { expect_compiles(grouped_conv(GetParam().code, 65535)); }

INSTANTIATE_TEST_SUITE_P(
    Rows, GroupedConvLine,
    ::testing::Values(group_row{"conv2d", BREM_ADAPTOR_OP_CONV2D,
                                "ERROR: node conv (CONV2D; compiled as conv_supernode FUSED_CONVOLUTION) refused: its "
                                "convolution record holds groups up to 65535 (group 65536)"},
                      group_row{"depthwise", BREM_ADAPTOR_OP_DEPTHWISE_CONV2D,
                                "ERROR: node conv (DEPTHWISE_CONV2D; compiled as conv_supernode FUSED_CONVOLUTION) "
                                "refused: its convolution record holds groups up to 65535 (group 65536)"}),
    [](const ::testing::TestParamInfo<group_row>& info) { return std::string(info.param.name); });

}  // namespace
