// A refusal line names other things than the refused node: tensors and
// other nodes. Where the line passes the logger's 255 characters those
// other names are shortened in their middle whatever characters they hold:
// a name of 400 bytes made of short words separated by blanks is shortened
// like a name without blanks (word by word, every word of it would have
// stayed whole). The refused node's name and the rule stay whole.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "include/BremAdaptor.h"
#include "ir/zun_nn_logging.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"
#include "tests/common/zun_test_log_lines.h"

namespace {

using namespace brem_test;
using namespace brem_test::networks;

const std::vector<BremAdaptor_Config_t> kVersion4 = {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}};

// 400 bytes of short words, `lead` first.
std::string words(const std::string& lead) {
    std::string name = lead;
    while (name.size() < 400) {
        name += " block 3 conv 2d bias add read variable op";
    }
    return name.substr(0, 400);
}

// The name cut to `head` and `tail` characters around "...".
std::string cut(const std::string& name, size_t head, size_t tail) {
    return name.substr(0, head) + "..." + name.substr(name.size() - tail);
}

using OtherNamesCut = refusal_test;

// input x -> conv (3 x 3, 8 -> 16, padding 1) -> y declared [1, 9, 8, 16],
// y named by 400 bytes of words: finalize refuses the declared shape. The
// line without "ERROR: ": "node conv (CONV2D) refused: output " (35) + the
// name + " is declared [1, 9, 8, 16] but the op gives [1, 8, 8, 16]" (57)
// leaves 255 - 92 = 163 for the name: 80 characters, "...", 80.
TEST_F(OtherNamesCut, TensorNamedByWordsInARuleIsShortened) {
    const std::string name = words("y");
    const dims_t image{1, 8, 8, 8};
    const host_tensor y = activation(3, name, {1, 9, 8, 16});
    host_op conv(BREM_ADAPTOR_OP_CONV2D, "conv");
    conv.input(activation(1, "x", image)).input(conv_weight(2, "w", 8, 16, false)).output(y);
    same_conv(conv);
    EXPECT_NE(compile({graph_input(activation(1, "x", image)), conv, graph_output(y)}, kVersion4), kOk);
    const std::vector<std::string> lines = zun_test_lines_with(mLog, ") refused: ");
    ASSERT_EQ(lines.size(), 1u) << mLog;
    EXPECT_EQ(lines[0], "ERROR: node conv (CONV2D) refused: output " + cut(name, 80, 80) +
                            " is declared [1, 9, 8, 16] but the op gives [1, 8, 8, 16]");
}

// Two RELUs write tensor id 2; the first, named by 400 bytes of words, is
// the other node the second's line names. "node relu_b (RELU) refused: "
// (28) + "tensor y (id 2) is already produced by node " (44) + the remedy
// (133) leaves 255 - 205 = 50 for the name: 24 characters, "...", 23.
TEST_F(OtherNamesCut, OtherNodeNamedByWordsIsShortened) {
    const std::string name = words("relu_a");
    const dims_t image{1, 8, 8, 8};
    host_op first = unary(BREM_ADAPTOR_OP_RELU, name, activation(1, "x", image), activation(2, "y", image));
    host_op second = unary(BREM_ADAPTOR_OP_RELU, "relu_b", activation(1, "x", image), activation(2, "y", image));
    host_op input = graph_input(activation(1, "x", image));
    zun_test_log_capture capture(zun_nn_logging::LEVEL_ERROR);
    ASSERT_EQ(add(input), kOk);
    ASSERT_EQ(add(first), kOk);
    EXPECT_EQ(add(second), BREM_ADAPTOR_ERROR_NODE);
    const std::vector<std::string> lines = zun_test_lines_with(capture.take(), ") refused: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "ERROR: node relu_b (RELU) refused: tensor y (id 2) is already produced by node " +
                            cut(name, 24, 23) +
                            "; give a constant's data once (through an INPUT operation, or at its first reader) "
                            "and name the id without data at every other reader");
}

// A tensor record add_node cannot take, named by 400 bytes of words: the
// output of a RELU declared with data type 0x999. "node relu (RELU)
// refused: tensor " (33) + the name + " data type 0x999 is none of the
// BREM_ADAPTOR_DATATYPE_* codes" (61) leaves 255 - 94 = 161 for the name:
// 79 characters, "...", 79.
TEST_F(OtherNamesCut, TensorRecordNamedByWordsIsShortened) {
    const std::string name = words("y");
    const dims_t image{1, 8, 8, 8};
    host_tensor y = activation(2, name, image);
    y.data_type = 0x999;
    host_op relu = unary(BREM_ADAPTOR_OP_RELU, "relu", activation(1, "x", image), y);
    zun_test_log_capture capture(zun_nn_logging::LEVEL_ERROR);
    host_op input = graph_input(activation(1, "x", image));
    ASSERT_EQ(add(input), kOk);
    EXPECT_NE(add(relu), kOk);
    const std::vector<std::string> lines = zun_test_lines_with(capture.take(), ") refused: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "ERROR: node relu (RELU) refused: tensor " + cut(name, 79, 79) +
                            " data type 0x999 is none of the BREM_ADAPTOR_DATATYPE_* codes");
}

}  // namespace
