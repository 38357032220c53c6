// Refusals whose messages named no rule or no host node now add the line
// "node <name> (<OP>) refused: <rule>": a depthwise weight of the wrong shape,
// both resize flags, a convolution of rank-3 data, an operation given more
// inputs than it reads or no output, a graph input or output of no tensor, a
// property part without data, a PReLU slope that does not broadcast, a graph
// tensor of an unknown type, a buffer beyond 32 bits, a graph output folded
// to a constant, pads whose pad or crop leaves the 32-bit range. Graph inputs
// and outputs are called INPUT and OUTPUT, as the host calls them. Every
// message the refusing step logged before stays, and so does the status.
// A large quantization loss is followed by a line naming the host's node,
// the tensor, the factor and its relative error.

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"

namespace {

using namespace brem_test;
using namespace brem_test::corrections;
using namespace brem_test::networks;

constexpr int32_t kUint8 = BREM_ADAPTOR_DATATYPE_UINT_8;
constexpr int32_t kNode = BREM_ADAPTOR_ERROR_NODE;
constexpr int32_t kCompile = BREM_ADAPTOR_ERROR_COMPILE;

const dims_t kData{1, 4, 4, 2};

// ---- The networks

// x [1, 8, 8, 16] -> depthwise convolution of weight [3, 3, 2, 16] (two
// input channels per filter) -> y.
std::vector<host_op> depthwise_of_two_channels() {
    const dims_t d{1, 8, 8, 16};
    host_tensor w(2, "w", kInt8, {3, 3, 2, 16});
    w.constant(std::vector<int8_t>(3 * 3 * 2 * 16, 1)).per_tensor(0.01f, 0, 8);
    host_op dw(BREM_ADAPTOR_OP_DEPTHWISE_CONV2D, "dw");
    dw.input(activation(1, "x", d)).input(w).output(activation(3, "y", d));
    same_conv(dw);
    return {graph_input(activation(1, "x", d)), dw, graph_output(activation(3, "y", d))};
}

// A bilinear resize with align corners and the second flag both set.
std::vector<host_op> resize_of_both_flags() {
    std::vector<host_op> ops = bilinear_upscale(kData, {1, 8, 8, 2});
    ops[1].properties[0].value.bytes = {1};
    return ops;
}

// x [1, 8, 8] -> convolution of one stride and one padding pair -> y.
std::vector<host_op> rank3_conv() {
    const dims_t d{1, 8, 8};
    host_tensor w(2, "w", kInt8, {3, 8, 8});
    w.constant(std::vector<int8_t>(3 * 8 * 8, 1)).per_tensor(0.01f, 0, 8);
    host_op conv(BREM_ADAPTOR_OP_CONV2D, "conv");
    conv.input(activation(1, "x", d)).input(w).output(activation(3, "y", d));
    conv.property(int_property(0, {1})).property(int_property(1, {1, 1}));
    return {graph_input(activation(1, "x", d)), conv, graph_output(activation(3, "y", d))};
}

// A RELU reading x on two inputs.
std::vector<host_op> relu_of_x_twice() {
    host_op relu(BREM_ADAPTOR_OP_RELU, "relu");
    relu.input(activation(1, "x", kData)).input(activation(1, "x", kData)).output(activation(2, "y", kData));
    return {graph_input(activation(1, "x", kData)), relu, graph_output(activation(2, "y", kData))};
}

// A RELU without an output; x is also the graph output.
std::vector<host_op> relu_without_output() {
    host_op relu(BREM_ADAPTOR_OP_RELU, "relu");
    relu.input(activation(1, "x", kData));
    return {graph_input(activation(1, "x", kData)), relu, graph_output(activation(1, "x", kData))};
}

std::vector<host_op> output_without_input() {
    return {graph_input(activation(1, "x", kData)), host_op(BREM_ADAPTOR_OP_OUTPUT, "output")};
}

std::vector<host_op> input_without_output() { return {host_op(BREM_ADAPTOR_OP_INPUT, "input")}; }

// A convolution whose padding comes in two parts, the second of storage NONE.
std::vector<host_op> padding_part_without_data() {
    const dims_t d{1, 8, 8, 8};
    host_op conv(BREM_ADAPTOR_OP_CONV2D, "conv");
    conv.input(activation(1, "x", d)).input(conv_weight(2, "w", 8, 8, false)).output(activation(3, "y", d));
    conv.property(int_property(0, {1, 1})).property(int_property(1, {1, 1, 1, 1}));
    conv.property({1, property_value(BREM_ADAPTOR_DATATYPE_INT_32, {}, BREM_ADAPTOR_STORAGE_TYPE_NONE)});
    return {graph_input(activation(1, "x", d)), conv, graph_output(activation(3, "y", d))};
}

// An INT8 PReLU of 7 slopes on 16 channels.
std::vector<host_op> prelu_of_seven_slopes() {
    const dims_t d{1, 4, 4, 16};
    host_tensor alpha(2, "alpha", kInt8, {7});
    alpha.constant(std::vector<int8_t>(7, 3)).per_tensor(0.01f, 0, 8);
    host_op prelu(BREM_ADAPTOR_OP_PRELU, "prelu");
    prelu.input(activation(1, "x", d)).input(alpha).output(activation(3, "y", d));
    return {graph_input(activation(1, "x", d)), prelu, graph_output(activation(3, "y", d))};
}

// A graph input of data-type code 0x999.
std::vector<host_op> input_of_unknown_type() {
    host_op image(BREM_ADAPTOR_OP_INPUT, "image");
    image.output(host_tensor(1, "image", 0x999, kData));
    return {image};
}

// x [1, 32768, 32768, 2] INT8 (2^31 bytes) -> 1 x 1 convolution -> y.
std::vector<host_op> conv_of_2_pow_31_bytes() {
    const dims_t d{1, 32768, 32768, 2};
    host_tensor w(2, "w", kInt8, {1, 1, 2, 2});
    w.constant(std::vector<int8_t>(4, 1)).per_tensor(0.01f, 0, 8);
    host_op conv(BREM_ADAPTOR_OP_CONV2D, "conv");
    conv.input(activation(1, "x", d)).input(w).output(activation(3, "y", d));
    conv.property(int_property(0, {1, 1})).property(int_property(1, {0, 0, 0, 0}));
    return {graph_input(activation(1, "x", d)), conv, graph_output(activation(3, "y", d))};
}

// Two constants added into the graph output y.
std::vector<host_op> constants_added_into_output() {
    host_tensor a(1, "a", kInt8, kData);
    a.constant(std::vector<int8_t>(32, 1)).per_tensor(0.05f, 0, 8);
    host_tensor b(2, "b", kInt8, kData);
    b.constant(std::vector<int8_t>(32, 2)).per_tensor(0.05f, 0, 8);
    host_op add(BREM_ADAPTOR_OP_ADD, "add");
    add.input(a).input(b).output(activation(3, "y", kData));
    return {add, graph_output(activation(3, "y", kData))};
}

// x [1, 4, 4, 2] -> PAD of (INT32_MAX, INT32_MIN) on dimension 1 -> y
// [1, 3, 4, 2] (4 + 2147483647 - 2147483648 = 3).
std::vector<host_op> pad_of_extreme_pairs(const std::string& name) {
    host_op pad(BREM_ADAPTOR_OP_PAD, name);
    pad.input(activation(1, "x", kData)).output(activation(2, "y", {1, 3, 4, 2}));
    pad.property(int_property(1, {0, 0, INT_MAX, INT_MIN, 0, 0, 0, 0}));
    return {graph_input(activation(1, "x", kData)), pad, graph_output(activation(2, "y", {1, 3, 4, 2}))};
}

// A UINT8 graph input of offset 128: zero point -128.
std::vector<host_op> input_of_offset_128() {
    host_tensor t(1, "image", kUint8, kData);
    t.per_tensor(0.05f, 128, 8);
    host_op image(BREM_ADAPTOR_OP_INPUT, "image");
    image.output(t);
    return {image};
}

// ---- Building a network as a host would, step by step

// The call a network stops at and its status.
struct stop {
    std::string call;  // "add_node N", "graph_generate" or "finalize"
    int32_t status;
};

bool operator==(const stop& a, const stop& b) { return a.call == b.call && a.status == b.status; }
void PrintTo(const stop& s, std::ostream* os) { *os << s.call << " -> " << s.status; }

class NamedLinesTest : public refusal_test {
protected:
    // Adds, generates, configures at version 4 and finalizes; the call it
    // stopped at (finalize when none failed). mLog holds the lines of
    // warning level and above.
    stop build(std::vector<host_op> ops) {
        mOps = std::move(ops);
        zun_test_log_capture capture(zun_nn_logging::LEVEL_WARNING);
        const stop reached = steps();
        mLog = capture.take();
        return reached;
    }

private:
    stop steps() {
        for (size_t i = 0; i < mOps.size(); ++i) {
            const int32_t added = add(mOps[i]);
            if (added != kOk) {
                return {"add_node " + std::to_string(i), added};
            }
        }
        const int32_t generated = BremAdaptor_graph_generate(mGraph);
        if (generated != kOk) {
            return {"graph_generate", generated};
        }
        const BremAdaptor_Config_t version{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4};
        const int32_t configured = BremAdaptor_set_config(mGraph, 1, &version);
        if (configured != kOk) {
            return {"set_config", configured};
        }
        return {"finalize", BremAdaptor_finalize(mGraph)};
    }
};

// ---- Refusals

struct line_case {
    const char* name;
    std::function<std::vector<host_op>()> network;
    stop expected;
    const char* kept;  // the message the refusing step logged before, which stays
    const char* line;  // the named line, after "ERROR: "
};

void PrintTo(const line_case& c, std::ostream* os) { *os << c.name; }

class NamedRefusalLines : public NamedLinesTest, public ::testing::WithParamInterface<line_case> {};

TEST_P(NamedRefusalLines, StateTheRuleWithTheHostsName) {
    const line_case& c = GetParam();
    EXPECT_EQ(build(c.network()), c.expected);
    EXPECT_EQ(zun_test_lines_with(mLog, c.kept).size(), 1u) << mLog;
    const std::vector<std::string> refused = zun_test_lines_with(mLog, " refused: ");
    ASSERT_EQ(refused.size(), 1u) << mLog;
    EXPECT_EQ(refused[0], std::string("ERROR: ") + c.line);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NamedRefusalLines,
    ::testing::Values(
        line_case{"depthwise_weight_of_two_channels", depthwise_of_two_channels, {"add_node 1", kNode},
                  "ERROR: invalid depthwise weight: shape [3, 3, 2, 16] is not [kernel height, kernel width, 1, output "
                  "channels 16], node name: dw (DEPTHWISE_CONV2D)!",
                  "node dw (DEPTHWISE_CONV2D) refused: weight w has shape [3, 3, 2, 16]; a depthwise weight is "
                  "[kernel height, kernel width, 1, 16]: one input channel per filter, one filter per output channel"},
        line_case{"resize_of_both_flags", resize_of_both_flags, {"add_node 1", kNode},
                  "ERROR: unsupport transformation mode, node name: resize!",
                  "node resize (RESIZE_BILINEAR) refused: property key 0 (align corners) and key 1 (second "
                  "transformation flag) are both true, and each chooses its own coordinate rule: set at most one"},
        line_case{"rank3_convolution", rank3_conv, {"add_node 1", kNode},
                  "ERROR: invalid filter size, not 2D spatial axes!",
                  "node conv (CONV2D) refused: property key 0 (stride) holds 1 value; input x is rank 3; a "
                  "convolution strides over 2 spatial axes: give rank-4 data [batch, height, width, channels] and 2 "
                  "strides"},
        // Refused on its count before a node is built (its port was
        // looked for after the node was).
        line_case{"relu_of_one_tensor_twice", relu_of_x_twice, {"add_node 1", kNode},
                  "ERROR: invalid adaptor inputs or outputs number, node name: relu!",
                  "node relu (RELU) refused: 2 inputs given; a RELU takes 1 input"},
        line_case{"relu_without_output", relu_without_output, {"graph_generate", kCompile},
                  "ERROR: Graph file: output port 0 of node relu holds no tensor",
                  "node relu (RELU) refused: no tensor given for output 0; an operation names every tensor it writes"},
        line_case{"output_without_input", output_without_input, {"add_node 1", kNode},
                  "ERROR: create zun node failed for op OUTPUT, node name: output!",
                  "node output (OUTPUT) refused: no input given; an OUTPUT operation names the tensors the network "
                  "hands out"},
        line_case{"input_without_output", input_without_output, {"add_node 0", kNode},
                  "ERROR: create zun node failed for op INPUT, node name: input!",
                  "node input (INPUT) refused: no output given; an INPUT operation declares the tensors the network "
                  "takes in"},
        line_case{"padding_part_without_data", padding_part_without_data, {"add_node 1", kNode},
                  "ERROR: data size is 0 or byte width is 0 or data size % byte width is 0",
                  "node conv (CONV2D) refused: property key 1 holds no data (storage NONE); give every property, and "
                  "every part of one, its values"},
        line_case{"prelu_of_seven_slopes", prelu_of_seven_slopes, {"finalize", kCompile},
                  "ERROR: ERROR: node prelu can't be broadcasted.",
                  "node prelu (PRELU) refused: slope alpha [7] does not broadcast to output y [1, 4, 4, 16]; give one "
                  "slope, or one per channel (16)"},
        // Before, finalize stopped with "Failed to populate storage on
        // tensors." and no name.
        line_case{"input_of_unknown_type", input_of_unknown_type, {"add_node 0", kNode},
                  "ERROR: unknown data type 0x999 of tensor image: give one of the BREM_ADAPTOR_DATATYPE_* codes",
                  "node image (INPUT) refused: tensor image data type 0x999 is none of the BREM_ADAPTOR_DATATYPE_* "
                  "codes"},
        // The 32-bit accumulator of 2^31 elements takes 4 x 2^31 = 2^33
        // bytes, laid out channel first.
        line_case{"conv_of_2_pow_31_bytes", conv_of_2_pow_31_bytes, {"finalize", kCompile},
                  "ERROR: Failed to populate storage on tensors.",
                  "node conv (CONV2D; compiled as conv_supernode FUSED_CONVOLUTION) refused: working buffer y_output32 "
                  "[1, 2, 32768, 32768] "
                  "INT32 takes 8589934592 bytes; a tensor's buffer holds at most 4294967295 bytes"},
        line_case{"constants_added_into_output", constants_added_into_output, {"finalize", kCompile},
                  "ERROR: Failed to pack tensors.",
                  "node out_op (OUTPUT) refused: the graph output y holds a constant after folding: no layer computes "
                  "it, so the model has no tensor to mark as its output"},
        // Padding by 2147483647 first makes dimension 1 hold 2147483651.
        // The transform refused the PAD by name: no line about the
        // transform follows, the stage's failure does.
        line_case{"pad_of_extreme_pairs", [] { return pad_of_extreme_pairs("pad"); }, {"finalize", kCompile},
                  "ERROR: Failed compiler stage: unsup_op_gt",
                  "node pad (PAD) refused: pads (2147483647, -2147483648) on dimension 1 of input x [1, 4, 4, 2] are "
                  "done as a pad by the positive counts and a crop by the negative ones, and that pad or crop does not "
                  "fit a 32-bit dimension"},
        line_case{"input_of_offset_128", input_of_offset_128, {"add_node 0", kNode},
                  "ERROR: The quantization record cannot be held: offset 128 puts the zero point at -128, outside "
                  "UINT8 (0 .. 255)",
                  "node image (INPUT) refused: tensor image offset 128 puts the zero point at -128, outside UINT8 (0 "
                  ".. 255)"}),
    [](const ::testing::TestParamInfo<line_case>& info) { return std::string(info.param.name); });

// A host name of 230 characters: the line keeps the name and the rule
// whole, longer than the logger's 255 characters.
TEST_F(NamedLinesTest, RuleSurvivesALongHostName) {
    const std::string name = "converter/block_7/" + std::string(212, 'p');
    ASSERT_EQ(name.size(), 230u);
    EXPECT_EQ(build(pad_of_extreme_pairs(name)), (stop{"finalize", kCompile}));
    const std::vector<std::string> refused = zun_test_lines_with(mLog, " refused: ");
    ASSERT_EQ(refused.size(), 1u) << mLog;
    EXPECT_EQ(refused[0],
              "ERROR: node " + name +
                  " (PAD) refused: pads (2147483647, -2147483648) on dimension 1 of input x [1, 4, 4, 2] are done as "
                  "a pad by the positive counts and a crop by the negative ones, and that pad or crop does not fit a "
                  "32-bit dimension");
}

// ---- The large quantization loss

// An INT8 network whose one rescaling ratio is 40000.4: the requantizer's
// mantissa holds at most 65535, so only shift 0 fits (shift 1 asks for
// 80000.8), m = 40000 and the error is 0.4^2 = 0.16, above 0.01. The
// relative error 0.4 / 40000.4 = 1.0e-5 is below 2^-16 = 1.5e-5: the line
// names the host's node and says no action is needed.
struct loss_case {
    const char* name;
    std::function<std::vector<host_op>()> network;
    const char* line;  // what follows every warning, after "WARNING: "
};

void PrintTo(const loss_case& c, std::ostream* os) { *os << c.name; }

// x (scale 1.0) -> 3 x 3 convolution of weight scale 0.01 -> y (scale
// 0.01 / 40000.4): the accumulator's 0.01 over y's scale.
std::vector<host_op> conv_of_ratio_40000_4() {
    const dims_t d{1, 8, 8, 8};
    const float out = 0.01f / 40000.4f;
    host_op conv(BREM_ADAPTOR_OP_CONV2D, "conv");
    conv.input(activation(1, "x", d, kInt8, 1.0f)).input(conv_weight(2, "w", 8, 8, false))
        .output(activation(3, "y", d, kInt8, out));
    same_conv(conv);
    return {graph_input(activation(1, "x", d, kInt8, 1.0f)), conv, graph_output(activation(3, "y", d, kInt8, out))};
}

// x (scale 40000.4) -> RELU -> y (scale 1.0).
std::vector<host_op> relu_of_ratio_40000_4() {
    host_op relu(BREM_ADAPTOR_OP_RELU, "relu");
    relu.input(activation(1, "x", kData, kInt8, 40000.4f)).output(activation(2, "y", kData, kInt8, 1.0f));
    return {graph_input(activation(1, "x", kData, kInt8, 40000.4f)), relu,
            graph_output(activation(2, "y", kData, kInt8, 1.0f))};
}

class LargeLossLines : public NamedLinesTest, public ::testing::WithParamInterface<loss_case> {};

TEST_P(LargeLossLines, NameTheNodeAndTensorAfterTheWarning) {
    EXPECT_EQ(build(GetParam().network()), (stop{"finalize", kOk})) << mLog;
    const std::string warning = "WARNING: Potential large quantization loss";
    const std::vector<std::string> lines = zun_test_lines_with(mLog, "WARNING: ");
    size_t warnings = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] != warning) {
            continue;
        }
        ++warnings;
        ASSERT_LT(i + 1, lines.size()) << mLog;
        EXPECT_EQ(lines[i + 1], std::string("WARNING: ") + GetParam().line);
    }
    EXPECT_GE(warnings, 1u) << mLog;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LargeLossLines,
    ::testing::Values(loss_case{"convolution", conv_of_ratio_40000_4,
                                "node conv (CONV2D): the loss above is in its rescaling to tensor y by 40000.4, held "
                                "as 40000 / 2^0: relative error 1e-05, below 2^-16, no action needed"},
                      loss_case{"relu", relu_of_ratio_40000_4,
                                "node relu (RELU): the loss above is in its rescaling to tensor y by 40000.4, held as "
                                "40000 / 2^0: relative error 1e-05, below 2^-16, no action needed"}),
    [](const ::testing::TestParamInfo<loss_case>& info) { return std::string(info.param.name); });

}  // namespace
