// Host names are printed, never obeyed: a newline, carriage return, ESC or
// any other control byte in a node's or a tensor's name shows as an escape
// in every line that names it (add_node's and validate_node's lines, the
// refusal line, the INFO lines of a compile), so a name can neither start a
// line of its own nor drive the terminal. The names themselves stay as the
// host gave them. Also the lines that follow messages saying too little: a
// model file that cannot be opened, a graph generated without operations.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "include/BremAdaptor.h"
#include "ir/zun_nn_logging.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"

namespace {

using namespace brem_test;
using namespace brem_test::corrections;
using namespace brem_test::networks;

// The first control byte of the log that is not a line's end; -1 for none.
int stray_control(const std::string& log) {
    for (char c : log) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && byte != '\n') || byte == 0x7F) {
            return byte;
        }
    }
    return -1;
}

// Lines of the log that start with `text`.
size_t lines_starting(const std::string& log, const std::string& text) {
    size_t count = 0;
    for (const std::string& line : zun_test_lines_with(log, text)) {
        count += line.compare(0, text.size(), text) == 0 ? 1 : 0;
    }
    return count;
}

const std::string kForged = "relu\nFORGED: node x (CONV2D) refused: fake";

class BremAdaptorNameEscapes : public refusal_test {};

// One refusal is one line, whatever the node's name holds.
TEST_F(BremAdaptorNameEscapes, ForgedNodeNameGivesOneEscapedRefusalLine) {
    host_op softmax = unary(BREM_ADAPTOR_OP_SOFTMAX, kForged, activation(1, "x", {1, 8, 8, 8}, kFloat),
                            activation(2, "y", {1, 8, 8, 8}, kFloat));
    softmax.property(int_property(9, {1}));
    zun_test_log_capture capture(zun_nn_logging::LEVEL_ERROR);
    EXPECT_EQ(add(softmax), BREM_ADAPTOR_ERROR_NODE);
    const std::string log = capture.take();
    EXPECT_EQ(stray_control(log), -1) << log;
    EXPECT_EQ(lines_starting(log, "FORGED"), 0u) << log;
    const std::vector<std::string> refusals = zun_test_lines_with(log, " refused: ");
    ASSERT_EQ(refusals.size(), 1u) << log;
    EXPECT_EQ(refusals[0].rfind("ERROR: node relu\\nFORGED: node x (CONV2D) refused: fake (SOFTMAX) refused: property key 9",
                                0),
              0u)
        << log;
}

struct escape_row {
    const char* name;
    // Builds the call's operation from the name under test; the call runs
    // validate_node when `validate`, else add_node.
    host_op (*make)(const std::string& name);
    bool validate;
};

void PrintTo(const escape_row& row, std::ostream* os) { *os << row.name; }

// Every control byte and DEL, in one name.
std::string all_controls() {
    std::string text = "n";
    for (int byte = 1; byte < 0x20; ++byte) {
        text += static_cast<char>(byte);
    }
    return text + '\x7f';
}

// The same name as a line shows it.
std::string all_controls_shown() {
    std::string text = "n";
    for (int byte = 1; byte < 0x20; ++byte) {
        static const char kHex[] = "0123456789abcdef";
        text += byte == '\t' ? std::string("\\t")
                : byte == '\n' ? std::string("\\n")
                : byte == '\r' ? std::string("\\r")
                               : std::string("\\x") + kHex[byte >> 4] + kHex[byte & 15];
    }
    return text + "\\x7f";
}

class BremAdaptorNameEscapeRow : public refusal_test, public ::testing::WithParamInterface<escape_row> {};

TEST_P(BremAdaptorNameEscapeRow, LinesShowTheNameEscaped) {
    const escape_row& row = GetParam();
    host_op op = row.make(all_controls());
    zun_test_log_capture capture(zun_nn_logging::LEVEL_ERROR);
    const int32_t status = row.validate ? BremAdaptor_validate_node(op.config()) : add(op);
    const std::string log = capture.take();
    EXPECT_NE(status, BREM_ADAPTOR_SUCCESS);
    EXPECT_EQ(stray_control(log), -1) << log;
    EXPECT_NE(log.find(all_controls_shown()), std::string::npos) << log;
}

const escape_row kRows[] = {
    // validate_node: a RELU of two inputs, named by its node name.
    {"validate_node_node_name",
     [](const std::string& name) {
         host_op relu = unary(BREM_ADAPTOR_OP_RELU, name, activation(1, "x", {1, 8, 8, 8}, kFloat),
                              activation(2, "y", {1, 8, 8, 8}, kFloat));
         return relu.input(activation(3, "z", {1, 8, 8, 8}, kFloat));
     },
     true},
    // add_node: a graph input whose tensor has rank 6, above the model's 5,
    // named by the tensor's name.
    {"add_node_tensor_name",
     [](const std::string& name) { return graph_input(host_tensor(1, name, kFloat, {1, 1, 1, 1, 1, 1})); },
     false},
    // add_node: a property the operation does not read, in the refusal line.
    {"add_node_refusal",
     [](const std::string& name) {
         host_op softmax = unary(BREM_ADAPTOR_OP_SOFTMAX, name, activation(1, "x", {1, 8, 8, 8}, kFloat),
                                 activation(2, "y", {1, 8, 8, 8}, kFloat));
         return softmax.property(int_property(9, {1}));
     },
     false},
};

INSTANTIATE_TEST_SUITE_P(Calls, BremAdaptorNameEscapeRow, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<escape_row>& info) { return std::string(info.param.name); });

// A network whose names hold control bytes and multibyte characters compiles
// as any other; at level 3 no control byte of a name reaches the log.
TEST_F(BremAdaptorNameEscapes, InfoLinesOfACompileShowNamesEscaped) {
    const std::string input = "in\x1b[2J\xe6\x97\xa5";
    const std::string output = "out\r\x07\x7f";
    host_op conv(BREM_ADAPTOR_OP_CONV2D, "conv\n\b");
    conv.input(activation(1, input, {1, 8, 8, 8}))
        .input(conv_weight(2, "weight\t", 8, 8, false))
        .input(conv_bias(3, "bias\x01", 8, false))
        .output(activation(4, output, {1, 8, 8, 8}, kInt8, 0.1f));
    same_conv(conv);
    mOps = {graph_input(activation(1, input, {1, 8, 8, 8})), conv,
            graph_output(activation(4, output, {1, 8, 8, 8}, kInt8, 0.1f))};
    std::string log;
    {
        zun_test_log_capture capture(zun_nn_logging::LEVEL_INFO);
        ASSERT_EQ(build_and_finalize({{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}}), kOk);
        log = capture.take();
    }
    EXPECT_EQ(stray_control(log), -1) << log;
    const zun_test_ixo_model read = model();
    EXPECT_TRUE(read.faults.empty()) << read.faults_text();
    EXPECT_GE(read.graph_layers, 1u);
}

// ---- messages that say too little ------------------------------------------

class BremAdaptorPlainReasons : public refusal_test {};

// The model file's place is taken by a directory: the open fails, and the
// line after it names the path and the system's reason.
TEST_F(BremAdaptorPlainReasons, ModelFileThatCannotBeOpenedIsNamedWithTheReason) {
    ASSERT_TRUE(std::filesystem::create_directory("g.ixo"));
    ASSERT_EQ(compile(channel_aligned_conv(BREM_ADAPTOR_OP_CONV2D, false, 8), {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}}),
              BREM_ADAPTOR_ERROR_COMPILE);
    const std::vector<std::string> lines = zun_test_lines_with(mLog, "ERROR: ");
    size_t at = 0;
    while (at < lines.size() && lines[at] != "ERROR: fail to open the ixo file") {
        ++at;
    }
    ASSERT_LT(at + 1, lines.size()) << mLog;
    EXPECT_EQ(lines[at + 1], "ERROR: cannot open g.ixo: Is a directory") << mLog;
}

// A graph generated before any operation was added: the edge message is
// followed by one saying the graph has none.
TEST_F(BremAdaptorPlainReasons, EmptyGraphAtGenerateSaysItHasNoOperation) {
    zun_test_log_capture capture(zun_nn_logging::LEVEL_ERROR);
    EXPECT_EQ(BremAdaptor_graph_generate(mGraph), BREM_ADAPTOR_ERROR_EDGE);
    const std::vector<std::string> lines = zun_test_lines_with(capture.take(), "ERROR: ");
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "ERROR: can't find edge in the zun graph map to edge");
    EXPECT_EQ(lines[1],
              "ERROR: graph g has no operation, so there is nothing to connect: add its inputs, operations and "
              "outputs with add_node before graph_generate");
}

}  // namespace
