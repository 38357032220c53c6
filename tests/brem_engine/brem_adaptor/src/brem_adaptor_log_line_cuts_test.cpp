// Lines that carry a host's names, however long the names: every line the
// logger cuts at its 255 bytes ends between two characters and outside an
// escape of a control byte, so the lines of UTF-8 names are UTF-8; a refusal
// keeps the node's name and its rule whole and shortens the other names. Also the records
// whose counts and ranks used to be taken as given: a property count far
// past the array, a property value of a rank no record holds, a count above
// 0 without an array; and the advice about a weight left in a model file's
// [O, H, W, I] order, which names that order at add_node.

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "include/BremAdaptor.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_refusal.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"
#include "tests/common/zun_test_host_records_file.h"
#include "tests/common/zun_test_log_lines.h"

namespace {

using namespace brem_test;
using namespace brem_test::networks;

constexpr int32_t kInvalid = BREM_ADAPTOR_ERROR_INVALID_ARGUMENT;
constexpr int32_t kUint8 = BREM_ADAPTOR_DATATYPE_UINT_8;
constexpr int32_t kInt16 = BREM_ADAPTOR_DATATYPE_INT_16;
const dims_t kImage{1, 8, 8, 8};
const std::vector<BremAdaptor_Config_t> kVersion4 = {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}};

// One character of each UTF-8 width, and control bytes a line shows as an
// escape of 4 characters ("\x08") and of 2 ("\n").
const char* const kCharacters[] = {"\xc3\xa9", "\xe6\x97\xa5", "\xf0\x9f\x98\x80", "\b", "\n"};
constexpr size_t kFirstControl = 3;

// `lead`, then `pad` letters, then the character until the name holds about
// 400 bytes: of the pads 0 .. 3, one puts a character or an escape across
// byte 255 of each line below.
std::string long_name(const std::string& lead, size_t pad, const char* character) {
    std::string name = lead + std::string(pad, 'p');
    while (name.size() < 400) {
        name += character;
    }
    return name;
}

// A 200-character name as converters write them, `lead` first.
std::string converter_name(const std::string& lead) {
    std::string name = lead;
    while (name.size() < 200) {
        name += "/functional_1/conv2d_3/BiasAdd;ReadVariableOp";
    }
    return name.substr(0, 200);
}

// A 200-character name of short words, `lead` first: a name with blanks,
// which a rule's own shortening, word by word, would leave whole.
std::string name_of_words(const std::string& lead) {
    std::string name = lead;
    while (name.size() < 200) {
        name += " block 3/conv 2d/Bias Add; Read Variable Op";
    }
    return name.substr(0, 200);
}

// input -> conv (3 x 3, 8 -> 16 channels, padding 1) -> output, the
// operation named `name` and its weight `w`.
std::vector<host_op> conv_network(const std::string& name, host_tensor w, dims_t out = {1, 8, 8, 16}) {
    host_op conv(BREM_ADAPTOR_OP_CONV2D, name);
    conv.input(activation(1, "x", kImage)).input(std::move(w)).output(activation(3, "y", out));
    same_conv(conv);
    return {graph_input(activation(1, "x", kImage)), conv, graph_output(activation(3, "y", out))};
}

// A [3, 3, 8, 16] weight of `type` on a four-bit record (scale 0.01, zero
// point 0), all values 1 but element 5, which holds `outside`.
host_tensor four_bit_weight(const std::string& name, int32_t type, int32_t outside) {
    host_tensor w(2, name, type, {3, 3, 8, 16});
    if (type == kInt16) {
        std::vector<int16_t> values(3 * 3 * 8 * 16, 1);
        values[5] = static_cast<int16_t>(outside);
        w.constant(values);
    } else {
        std::vector<uint8_t> values(3 * 3 * 8 * 16, 1);
        values[5] = static_cast<uint8_t>(outside);
        w.constant(values);
    }
    return w.per_tensor(0.01f, 0, 4);
}

// ohwi_weight with one scale per output channel, along O (along C_out when
// transposed).
host_tensor per_channel_ohwi_weight(const std::string& name, bool transposed) {
    host_tensor t = ohwi_weight(name, transposed);
    std::vector<float> s;
    for (int c = 0; c < 16; ++c) {
        s.push_back(0.01f * static_cast<float>(c + 1));
    }
    t.per_channel(transposed ? 3 : 0, scales(s, 8));
    return t;
}

class LogLineCuts : public refusal_test {
protected:
    // A new graph for the next network, named `name`.
    void fresh_graph(const std::string& name = "g") {
        release(mGraph);
        mGraph = nullptr;
        ASSERT_EQ(BremAdaptor_init(name.c_str(), &mGraph), kOk);
    }
    // add_node of one operation on a fresh graph; its log at level `level`.
    std::string added(host_op op, unsigned level = zun_nn_logging::LEVEL_ERROR) {
        fresh_graph();
        zun_test_log_capture capture(level);
        add(op);
        return capture.take();
    }
    static std::string validated(host_op op) {
        zun_test_log_capture capture(zun_nn_logging::LEVEL_ERROR);
        BremAdaptor_validate_node(op.config());
        return capture.take();
    }
    // The whole compile of `ops` on a fresh graph named `graph`, its log at
    // warning level.
    std::string compiled(std::vector<host_op> ops, const std::string& graph = "g") {
        fresh_graph(graph);
        mOps = std::move(ops);
        zun_test_log_capture capture(zun_nn_logging::LEVEL_WARNING);
        build_and_finalize(kVersion4);
        return capture.take();
    }

    // Runs `scenario` with names of every character width (and of control
    // bytes, where `controls`) and every pad: the log holds `message`, and
    // no line of it ends inside a character or an escape.
    template <class Scenario>
    void expect_whole_lines(const std::string& message, bool controls, Scenario scenario) {
        for (size_t c = 0; c < (controls ? std::size(kCharacters) : kFirstControl); ++c) {
            for (size_t pad = 0; pad < 4; ++pad) {
                SCOPED_TRACE("character " + std::to_string(c) + ", pad " + std::to_string(pad));
                const std::string log = scenario(long_name("n", pad, kCharacters[c]));
                EXPECT_NE(log.find(message), std::string::npos) << log;
                EXPECT_EQ(zun_test_broken_line(log), "") << log;
            }
        }
    }
};

// validate_node of a RELU given one property: "invalid property number,
// node name: <name>!" holds the name from byte 44 on.
TEST_F(LogLineCuts, InvalidPropertyNumberLine) {
    expect_whole_lines("ERROR: invalid property number, node name: n", true, [](const std::string& name) {
        host_op relu = unary(BREM_ADAPTOR_OP_RELU, name, activation(1, "x", kImage), activation(2, "y", kImage));
        return validated(relu.property(int_property(0, {1})));
    });
}

// validate_node of a graph input given an input tensor.
TEST_F(LogLineCuts, InputWithInputTensorLine) {
    expect_whole_lines("ERROR: adaptor input node can't have input tensor, node name: n", true,
                       [](const std::string& name) {
                           host_op input(BREM_ADAPTOR_OP_INPUT, name);
                           return validated(input.input(activation(1, "x", kImage)).output(activation(2, "y", kImage)));
                       });
}

// add_node of a convolution whose four-bit INT8 weight holds 9: the line
// names the weight, then what it holds.
TEST_F(LogLineCuts, FourBitValuesLine) {
    expect_whole_lines("ERROR: The four-bit values cannot be held: tensor n", true, [this](const std::string& name) {
        host_tensor w = conv_weight(2, name, 8, 16, false);
        w.per_tensor(0.01f, 0, 4);
        w.bytes[5] = 9;
        return added(conv_network("conv", w)[1]);
    });
}

// A bias on 0.001 where input x weight is 0.05 x 0.01 = 0.0005: finalize
// moves it and warns with its name.
TEST_F(LogLineCuts, OverridingBiasLine) {
    expect_whole_lines("WARNING: Overriding bias tensor quant: n", true, [this](const std::string& name) {
        std::vector<host_op> ops = conv_network("conv", conv_weight(2, "w", 8, 16, false));
        ops[1].input(conv_bias(4, name, 16, false).per_tensor(0.001f, 0, 32));
        return compiled(ops);
    });
}

// A graph name of about 400 bytes is no file name: generate says so with
// the name (a graph name holds no control byte).
TEST_F(LogLineCuts, ParsedGraphNotWrittenLine) {
    expect_whole_lines("ERROR: cannot write the parsed graph n", false, [this](const std::string& name) {
        return compiled(conv_network("conv", conv_weight(2, "w", 8, 16, false)), name);
    });
}

// Lines of single-byte characters are still cut at 255 bytes.
TEST_F(LogLineCuts, SingleByteLinesKeep255Bytes) {
    const std::string log = validated(unary(BREM_ADAPTOR_OP_RELU, std::string(400, 'r'), activation(1, "x", kImage),
                                            activation(2, "y", kImage))
                                          .property(int_property(0, {1})));
    const std::vector<std::string> lines = zun_test_lines_with(log, "invalid property number");
    ASSERT_EQ(lines.size(), 1u) << log;
    EXPECT_EQ(lines[0], "ERROR: invalid property number, node name: " + std::string(255 - 36, 'r'));
}

// ---- Item: a refusal keeps its rule beside names of 200 characters

struct rule_row {
    const char* name;
    std::vector<host_op> (*network)(const std::string& name);
    std::string last_words;  // how the refusal line ends
};

void PrintTo(const rule_row& row, std::ostream* os) { *os << row.name; }

class RuleKeptBesideLongNames : public LogLineCuts, public ::testing::WithParamInterface<rule_row> {};

// The first refusal names the node by its whole name (the line is longer
// than the logger's 255 bytes and written whole), its other names shortened
// by "..." and its rule whole; no line of the log is cut inside a character.
TEST_P(RuleKeptBesideLongNames, EndsWithTheRule) {
    const rule_row& row = GetParam();
    EXPECT_NE(compile(row.network(converter_name("node")), kVersion4), kOk);
    const std::vector<std::string> lines = zun_test_lines_with(mLog, ") refused: ");
    ASSERT_GE(lines.size(), 1u) << mLog;
    const std::string& line = lines[0];
    EXPECT_EQ(line.find("ERROR: node " + converter_name("node")), 0u) << line;
    EXPECT_NE(line.find("..."), std::string::npos) << line;
    ASSERT_GE(line.size(), row.last_words.size());
    EXPECT_EQ(line.substr(line.size() - row.last_words.size()), row.last_words) << line;
    EXPECT_EQ(zun_test_broken_line(mLog), "") << mLog;
}

std::vector<host_op> four_bit_uint8(const std::string& name) {
    return conv_network(name, four_bit_weight(converter_name("weight"), kUint8, 16));
}

std::vector<host_op> four_bit_int16(const std::string& name) {
    return conv_network(name, four_bit_weight(converter_name("weight"), kInt16, -9));
}

// Two RELUs feeding each other, their names holding blanks and control
// bytes as well.
std::vector<host_op> cycle(const std::string& name) {
    const std::string a = name + " \b\x1b[2J node x (RELU) refused: fake";
    const std::string b = converter_name("other") + " \b\x7f";
    return {unary(BREM_ADAPTOR_OP_RELU, a, activation(2, "b_out", kImage), activation(1, "a_out", kImage)),
            unary(BREM_ADAPTOR_OP_RELU, b, activation(1, "a_out", kImage), activation(2, "b_out", kImage)),
            graph_output(activation(1, "a_out", kImage))};
}

// 16 encodings along the kernel height of a [3, 3, 8, 16] weight.
std::vector<host_op> encodings_off_their_dimension(const std::string& name) {
    host_tensor w = conv_weight(2, converter_name("weight"), 8, 16, true);
    w.quant.u.axisScaleOffsetEncoding.axis = 0;
    return conv_network(name, w);
}

// A per-tensor weight in a model file's [O, H, W, I] order: finalize reads
// a kernel 16 high.
std::vector<host_op> weight_layout(const std::string& name) {
    return conv_network(name, ohwi_weight(converter_name("weight"), false));
}

// The output declared 9 rows high where the convolution gives 8.
std::vector<host_op> declared_shape(const std::string& name) {
    std::vector<host_op> ops = conv_network(name, conv_weight(2, "w", 8, 16, false), {1, 9, 8, 16});
    ops[1].outputs[0].name = converter_name("output");
    ops[2].inputs[0].name = converter_name("output");
    return ops;
}

// x (INT8) -> CAST -> y, INT8 without quantization in a network of
// fixed-point data: finalize names y twice, by a name of words.
std::vector<host_op> unquantized_output(const std::string& name) {
    const host_tensor x = activation(1, "x", kImage);
    const host_tensor y(2, name_of_words("y"), BREM_ADAPTOR_DATATYPE_INT_8, kImage);
    return {graph_input(x), unary(BREM_ADAPTOR_OP_CAST, name, x, y), graph_output(y)};
}

// A RELU whose output carries 10 bytes of data.
std::vector<host_op> output_with_data(const std::string& name) {
    host_tensor y = activation(2, name_of_words("y"), kImage);
    y.constant(std::vector<uint8_t>(10, 1));
    return {graph_input(activation(1, "x", kImage)), unary(BREM_ADAPTOR_OP_RELU, name, activation(1, "x", kImage), y)};
}

// The RELU reads x at step 0.1 where the graph input writes it at 0.05:
// the line names the input operation and x, two names of words.
std::vector<host_op> disagreeing_record(const std::string& name) {
    const host_tensor x = activation(1, name_of_words("x"), kImage);
    const host_op input = host_op(BREM_ADAPTOR_OP_INPUT, name_of_words("input")).output(x);
    const host_tensor y = activation(2, "y", kImage);
    return {input, unary(BREM_ADAPTOR_OP_RELU, name, activation(1, x.name, kImage, kInt8, 0.1f), y),
            graph_output(y)};
}

// A graph input x with one encoding per channel: the line names x twice.
std::vector<host_op> per_channel_data(const std::string& name) {
    host_tensor x(1, name_of_words("x"), BREM_ADAPTOR_DATATYPE_INT_8, kImage);
    x.per_channel(3, scales(std::vector<float>(8, 0.05f), 8));
    const host_op input = host_op(BREM_ADAPTOR_OP_INPUT, name).output(x);
    const host_tensor y = activation(2, "y", kImage);
    return {input, unary(BREM_ADAPTOR_OP_RELU, "relu", x, y), graph_output(y)};
}

// A fully connected layer of 12 input channels on rows of 16: the line
// names input and weight.
std::vector<host_op> rows_off_the_weight(const std::string& name) {
    const host_tensor x = activation(1, name_of_words("x"), {1, 16});
    host_tensor w(2, name_of_words("w"), kInt8, {8, 12});
    w.constant(std::vector<int8_t>(8 * 12, 1)).per_tensor(0.01f, 0, 8);
    host_op fc(BREM_ADAPTOR_OP_FULLY_CONNECTED, name);
    fc.input(x).input(w).input(zero_bias(3, "b", kInt8, 8)).output(activation(4, "y", {1, 8}));
    fc.property(int_property(0, {0}));
    return {graph_input(x), fc, graph_output(activation(4, "y", {1, 8}))};
}

// A [1, 4, 16] x [12, 8] product: the line names both operands.
std::vector<host_op> product_of_other_extents(const std::string& name) {
    const host_tensor a = activation(1, name_of_words("a"), {1, 4, 16}, BREM_ADAPTOR_DATATYPE_FLOAT_32);
    host_tensor b(2, name_of_words("b"), BREM_ADAPTOR_DATATYPE_FLOAT_32, {12, 8});
    b.constant(std::vector<float>(12 * 8, 0.5f));
    const host_tensor p = activation(3, "p", {1, 4, 8}, BREM_ADAPTOR_DATATYPE_FLOAT_32);
    return {graph_input(a), host_op(BREM_ADAPTOR_OP_MATMUL, name).input(a).input(b).output(p), graph_output(p)};
}

// An INT32 operand of a product: the line names it twice.
std::vector<host_op> int32_product_operand(const std::string& name) {
    const host_tensor a = activation(1, "a", {1, 4});
    host_tensor b(2, name_of_words("b"), BREM_ADAPTOR_DATATYPE_INT_32, {4, 2});
    b.per_tensor(1.0f, 0, 32);
    const host_tensor p = activation(3, "p", {1, 2});
    return {graph_input(a), graph_input(b), host_op(BREM_ADAPTOR_OP_MATMUL, name).input(a).input(b).output(p),
            graph_output(p)};
}

// A fully connected bias declared [1, 1, 1, 16]: the line names bias and
// output.
std::vector<host_op> bias_off_the_output(const std::string& name) {
    host_tensor w(2, "w", kInt8, {16, 16});
    w.constant(std::vector<int8_t>(256, 1)).per_tensor(0.01f, 0, 8);
    host_tensor b(3, name_of_words("b"), BREM_ADAPTOR_DATATYPE_INT_32, {1, 1, 1, 16});
    b.constant(std::vector<int32_t>(16, 5)).per_tensor(0.0005f, 0, 32);
    const host_tensor y = activation(4, name_of_words("y"), {1, 16});
    host_op fc(BREM_ADAPTOR_OP_FULLY_CONNECTED, name);
    fc.input(activation(1, "x", {1, 16})).input(w).input(b).output(y).property(int_property(0, {0}));
    return {graph_input(activation(1, "x", {1, 16})), fc, graph_output(y)};
}

// A PReLU of seven slopes on 16 channels: the line names slope and output.
std::vector<host_op> slopes_off_the_channels(const std::string& name) {
    host_tensor alpha(2, name_of_words("alpha"), kInt8, {7});
    alpha.constant(std::vector<int8_t>(7, 3)).per_tensor(0.01f, 0, 8);
    const host_tensor y = activation(3, name_of_words("y"), {1, 4, 4, 16});
    host_op prelu(BREM_ADAPTOR_OP_PRELU, name);
    prelu.input(activation(1, "x", {1, 4, 4, 16})).input(alpha).output(y);
    return {graph_input(activation(1, "x", {1, 4, 4, 16})), prelu, graph_output(y)};
}

// A PReLU whose FLOAT32 slope, named by 400 bytes of short words, holds
// `value` at channel 5.
std::vector<host_op> slope_holding(const std::string& name, float value) {
    std::vector<float> slopes(16, 0.25f);
    slopes[5] = value;
    host_tensor alpha(2, name_of_words("alpha") + name_of_words(" and more"), BREM_ADAPTOR_DATATYPE_FLOAT_32, {16});
    alpha.constant(slopes);
    host_op prelu(BREM_ADAPTOR_OP_PRELU, name);
    prelu.input(activation(1, "x", {1, 4, 4, 16})).input(alpha).output(activation(3, "y", {1, 4, 4, 16}));
    return {graph_input(activation(1, "x", {1, 4, 4, 16})), prelu, graph_output(activation(3, "y", {1, 4, 4, 16}))};
}

std::vector<host_op> nan_slope(const std::string& name) {
    return slope_holding(name, std::numeric_limits<float>::quiet_NaN());
}

std::vector<host_op> slope_off_the_grid(const std::string& name) { return slope_holding(name, 20.0f); }

INSTANTIATE_TEST_SUITE_P(
    Kinds, RuleKeptBesideLongNames,
    ::testing::Values(rule_row{"four_bit_uint8", four_bit_uint8, "give values in range, or bitwidth 5 to 8"},
                      rule_row{"four_bit_int16", four_bit_int16, "give values in range, or bitwidth 5 to 8"},
                      rule_row{"cycle", cycle, "every node must be computable from the inputs and constants"},
                      rule_row{"per_channel_encodings", encodings_off_their_dimension,
                               "give one encoding, or 16 along dimension 3"},
                      rule_row{"weight_layout", weight_layout, "transpose it by (1, 2, 3, 0) to [3, 3, 8, 16]"},
                      rule_row{"declared_shape", declared_shape, "but the op gives [1, 8, 8, 16]"},
                      rule_row{"unquantized_output", unquantized_output, "over quantized"},
                      rule_row{"output_with_data", output_with_data, "(NONE storage, or RAW with 0 bytes)"},
                      rule_row{"disagreeing_record", disagreeing_record,
                               "but read here with 0.1; every record of a tensor must agree"},
                      rule_row{"per_channel_data", per_channel_data, "give it one per-tensor encoding"},
                      rule_row{"rows_off_the_weight", rows_off_the_weight, " [8, 12])"},
                      rule_row{"product_of_other_extents", product_of_other_extents, " [12, 8] reads 12"},
                      rule_row{"int32_product_operand", int32_product_operand, " over as one of them"},
                      rule_row{"bias_off_the_output", bias_off_the_output,
                               " [1, 16]: give the bias as [16], one value per output channel"},
                      rule_row{"slopes_off_the_channels", slopes_off_the_channels,
                               "; give one slope, or one per channel (16)"},
                      rule_row{"nan_slope", nan_slope, "holds NaN at channel 5; a fixed-point layer stores it as an "
                                                       "integer, and that value has none: give a finite number"},
                      rule_row{"slope_off_the_grid", slope_off_the_grid,
                               "holds 20 at channel 5; a fixed-point layer stores a slope in 16 bits with 11 fraction "
                               "bits, 15.9995 at most in magnitude: give a slope between -15.9995 and 15.9995"}),
    [](const ::testing::TestParamInfo<rule_row>& info) { return std::string(info.param.name); });

// ---- Item: the node's name and the advice whole beside long names

// The keyword spotter's first layers (input, conv_2d_0, its RELU,
// depthwise_conv_2d_1), conv_2d_0's output numbered 1001, and the depthwise
// layer writing id 1001 under its own long name. "node " 5 + the name 19 +
// " (DEPTHWISE_CONV2D) refused: " 29 + "tensor " 7 + " (id 1001) is already
// produced by node " 39 + "conv_2d_0" 9 + the remedy 133 = 241 leaves 14 of
// 255 for the tensor's name: it gets its shortest, 16 (7 + "..." + 6), and
// the line of 257 is written whole. The node's name was cut to
// "depthwi...v_2d_1" to make room.
TEST_F(LogLineCuts, ReusedTensorIdAmongLongNamesKeepsTheNodesName) {
    const zun_test_host_records_file file =
        zun_test_host_records_file::read(std::string(ZUN_TEST_DATA_DIR) + "/mlperf-tiny/kws_ref_model.json");
    ASSERT_EQ(file.error(), "");
    std::vector<host_op> ops = file.host_ops();
    ASSERT_EQ(ops[1].outputs[0].id, 36u);
    ASSERT_EQ(ops[2].inputs[0].id, 36u);
    ops[1].outputs[0].id = 1001;
    ops[2].inputs[0].id = 1001;
    host_op& depthwise = ops[3];
    ASSERT_STREQ(depthwise.config()->name, "depthwise_conv_2d_1");
    depthwise.outputs[0].id = 1001;
    const std::string tensor = depthwise.outputs[0].name;
    ASSERT_GT(tensor.size(), 16u);
    zun_test_log_capture capture(zun_nn_logging::LEVEL_ERROR);
    for (size_t k = 0; k < 3; ++k) {
        ASSERT_EQ(add(ops[k]), kOk) << k;
    }
    EXPECT_EQ(add(depthwise), BREM_ADAPTOR_ERROR_NODE);
    const std::vector<std::string> lines = zun_test_lines_with(capture.take(), ") refused: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "ERROR: node depthwise_conv_2d_1 (DEPTHWISE_CONV2D) refused: tensor " + tensor.substr(0, 7) +
                            "..." + tensor.substr(tensor.size() - 6) +
                            " (id 1001) is already produced by node conv_2d_0; give a constant's data once (through "
                            "an INPUT operation, or at its first reader) and name the id without data at every "
                            "other reader");
}

// A fully connected layer whose bias is declared [1, 1, 1, 16]: the
// transform that lays the layer out refuses it by name, and no line about
// the transform follows ("Failed graph transform: ..." and "transform ...
// stopped ... before naming a node" did).
TEST_F(LogLineCuts, NamedRefusalInATransformIsTheLastWord) {
    host_tensor w(2, "fc_w", kInt8, {16, 16});
    w.constant(std::vector<int8_t>(256, 1)).per_tensor(0.01f, 0, 8);
    host_tensor b(3, "fc_b", BREM_ADAPTOR_DATATYPE_INT_32, {1, 1, 1, 16});
    b.constant(std::vector<int32_t>(16, 5)).per_tensor(0.0005f, 0, 32);
    host_op fc(BREM_ADAPTOR_OP_FULLY_CONNECTED, "fc");
    fc.input(activation(1, "x", {1, 16})).input(w).input(b).output(activation(4, "y", {1, 16}));
    fc.property(int_property(0, {0}));
    EXPECT_EQ(compile({graph_input(activation(1, "x", {1, 16})), fc, graph_output(activation(4, "y", {1, 16}))},
                      kVersion4),
              BREM_ADAPTOR_ERROR_COMPILE);
    EXPECT_EQ(zun_test_lines_with(mLog, " refused: ").size(), 1u) << mLog;
    EXPECT_EQ(zun_test_lines_with(mLog, "Failed graph transform").size(), 0u) << mLog;
    EXPECT_EQ(zun_test_lines_with(mLog, "before naming a node").size(), 0u) << mLog;
    EXPECT_EQ(zun_test_lines_with(mLog, "stopped at node").size(), 0u) << mLog;
}

// ---- Item: a property count far past the array

// A CONV2D of three properties whose count says 0x7FFFFFFF: read as given,
// the check of the record walked two billion entries of 96 bytes.
TEST_F(LogLineCuts, PropertyCountAboveTheOperationsLargestIsRefused) {
    host_op conv = conv_network("conv", conv_weight(2, "w", 8, 16, false))[1];
    conv.property_count = 0x7FFFFFFF;
    zun_test_log_capture capture(zun_nn_logging::LEVEL_ERROR);
    EXPECT_EQ(add(conv), kInvalid);
    EXPECT_EQ(BremAdaptor_validate_node(conv.config()), kInvalid);
    const std::string log = capture.take();
    EXPECT_EQ(zun_test_lines_with(log, "node conv (CONV2D) refused: property count 2147483647 is above the 4 "
                                       "properties a CONV2D takes at most: give the number of entries in the "
                                       "property array")
                  .size(),
              1u)
        << log;
}

// One above the largest count is refused the same way; counts up to it
// stay the validator's to judge (a CONVERT takes exactly 2, yet add_node
// of one property reaches the property checks).
TEST_F(LogLineCuts, PropertyCountsUpToTheLargestReachThePropertyChecks) {
    host_op relu = unary(BREM_ADAPTOR_OP_RELU, "relu", activation(1, "x", kImage), activation(2, "y", kImage));
    relu.property(int_property(0, {1}));
    const std::string log = added(relu);
    // The host counted its one property right: the line names it and says
    // that a RELU reads none, rather than asking for a recount.
    EXPECT_NE(log.find("node relu (RELU) refused: property key 0 (value 1) is not a key this operation reads; a RELU "
                       "reads none: give no property (a count of 0)"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("give the number of entries in the property array"), std::string::npos) << log;
    host_op convert = unary(BREM_ADAPTOR_OP_CONVERT, "convert", activation(1, "x", kImage), activation(2, "y", kImage));
    convert.property(int_property(0, {0}));
    fresh_graph();
    EXPECT_EQ(add(convert), kOk);
}

// ---- Item: a property value of a rank no record holds

class PropertyValueRank : public LogLineCuts, public ::testing::WithParamInterface<int32_t> {};

TEST_P(PropertyValueRank, IsRefusedNamingNodeAndProperty) {
    host_op conv = conv_network("conv", conv_weight(2, "w", 8, 16, false))[1];
    conv.properties[0].value.rank = GetParam();
    const std::string rule = "node conv (CONV2D) refused: property key 0 value has rank " + std::to_string(GetParam()) +
                             ", and a rank is 0 (a scalar) .. 5: give the number of its dimensions";
    std::string log = validated(conv);
    EXPECT_EQ(zun_test_lines_with(log, rule).size(), 1u) << log;
    log = added(conv);
    EXPECT_EQ(zun_test_lines_with(log, rule).size(), 1u) << log;
    fresh_graph();
    EXPECT_EQ(add(conv), kInvalid);
    EXPECT_EQ(BremAdaptor_validate_node(conv.config()), kInvalid);
}

INSTANTIATE_TEST_SUITE_P(Ranks, PropertyValueRank,
                         ::testing::Values(-1, std::numeric_limits<int32_t>::min(), 6));

// ---- Item: a count above 0 without a property array

// The line each check logs stays; the refusal line naming the node follows.
TEST_F(LogLineCuts, MissingPropertyTableGetsTheRefusalLine) {
    host_op conv = conv_network("conv", conv_weight(2, "w", 8, 16, false))[1];
    conv.properties.clear();
    conv.property_count = 2;
    const std::string missing = "property count 2 given without a property table (a null array): give the table, "
                                "or a count of 0";
    std::string log = added(conv);
    EXPECT_EQ(zun_test_lines_with(log, "ERROR: ").back(), "ERROR: node conv (CONV2D) refused: " + missing) << log;
    EXPECT_LT(log.find("ERROR: Invalid properties! node name: conv!"), log.find(missing)) << log;
    host_op relu = unary(BREM_ADAPTOR_OP_RELU, "relu", activation(1, "x", kImage), activation(2, "y", kImage));
    relu.property_count = 1;
    log = validated(relu);
    EXPECT_EQ(zun_test_lines_with(log, "ERROR: ").back(),
              "ERROR: node relu (RELU) refused: property count 1 given without a property table (a null array): give "
              "the table, or a count of 0")
        << log;
    EXPECT_LT(log.find("ERROR: invalid property number, node name: relu!"), log.find("relu (RELU) refused")) << log;
}

// ---- Item: the advice about a weight in [O, H, W, I] order leads to it

// 16 encodings along O of a [16, 3, 3, 8] weight, and 16 along its I of 8:
// add_node names the layout and the transpose, which then compiles.
TEST_F(LogLineCuts, WeightInModelFileOrderIsNamedAtAddNode) {
    const std::string advice = "ERROR: node conv (CONV2D) refused: weight w [16, 3, 3, 8] is in a model file's [O, H, "
                               "W, I] order: transpose it by (1, 2, 3, 0) to [3, 3, 8, 16], its encodings along "
                               "dimension 3";
    for (int32_t axis : {0, 3}) {
        SCOPED_TRACE("encodings along dimension " + std::to_string(axis));
        host_tensor w = per_channel_ohwi_weight("w", false);
        w.quant.u.axisScaleOffsetEncoding.axis = axis;
        fresh_graph();
        EXPECT_NE(compile(conv_network("conv", w), kVersion4), kOk);
        EXPECT_EQ(zun_test_lines_with(mLog, " refused: "), std::vector<std::string>{advice}) << mLog;
        EXPECT_EQ(zun_test_lines_with(mLog, "quantization channel count").size(), 0u) << mLog;
        EXPECT_EQ(zun_test_lines_with(mLog, "create zun node failed for op type").size(), 0u) << mLog;
    }
    fresh_graph();
    expect_compiles(conv_network("conv", per_channel_ohwi_weight("w", true)));
}

}  // namespace
