// Host graphs whose structure no compile can follow: nodes that feed
// themselves, a concatenation of nothing, an output of a tensor nobody
// makes, a tensor too large for the pools. Each is refused with a line that
// names the node (and the tensor), never left to a later stage that cannot
// say which. And a refusal keeps its rule when the host's names are long.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "include/BremAdaptor.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"

namespace {

using namespace brem_test;
using namespace brem_test::networks;

const std::vector<BremAdaptor_Config_t> kVersion4 = {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}};
constexpr int32_t kEdge = BREM_ADAPTOR_ERROR_EDGE;
constexpr int32_t kNode = BREM_ADAPTOR_ERROR_NODE;

const dims_t kDims = {1, 4, 4, 8};

host_tensor act(uint32_t id, const std::string& name) { return activation(id, name, kDims); }

host_op relu(const std::string& name, host_tensor in, host_tensor out) {
    return unary(BREM_ADAPTOR_OP_RELU, name, std::move(in), std::move(out));
}

host_op add_op(const std::string& name, host_tensor a, host_tensor b, host_tensor out) {
    host_op op(BREM_ADAPTOR_OP_ADD, name);
    op.input(std::move(a)).input(std::move(b)).output(std::move(out));
    return op;
}

struct structure_case {
    const char* name;
    std::function<std::vector<host_op>()> network;
    int32_t status;
    const char* node;  // the node the refusal line names
    std::string line;  // the whole refusal line
};

void PrintTo(const structure_case& c, std::ostream* os) { *os << c.name; }

class BremAdaptorGraphStructure : public refusal_test, public ::testing::WithParamInterface<structure_case> {};

TEST_P(BremAdaptorGraphStructure, IsRefusedNamingTheNodes) {
    const structure_case& c = GetParam();
    EXPECT_EQ(compile(c.network(), kVersion4), c.status) << mLog;
    const std::vector<std::string> lines = naming(mLog, c.node);
    ASSERT_EQ(lines.size(), 1u) << mLog;
    EXPECT_EQ(lines[0], "ERROR: " + c.line) << mLog;
}

const std::string kComputable = "; every node must be computable from the inputs and constants";

INSTANTIATE_TEST_SUITE_P(
    Cycles, BremAdaptorGraphStructure,
    ::testing::Values(
        // x -> add_1(x, loop) -> loop -> output: add_1 reads its own output.
        structure_case{"add_reading_its_own_output",
                       [] {
                           return std::vector<host_op>{graph_input(act(1, "x")),
                                                       add_op("add_1", act(1, "x"), act(2, "loop"), act(2, "loop")),
                                                       graph_output(act(2, "loop"))};
                       },
                       kEdge, "add_1",
                       "node add_1 (ADD) refused: its output comes back to its input through a cycle of "
                       "1 node: it -> it" + kComputable},
        // add_1(x, back) -> fwd -> relu_2 -> back: the pair feeds each other.
        // The adds come before the relus in the graph's order, so the walk
        // starts at add_1.
        structure_case{"two_nodes_feeding_each_other",
                       [] {
                           return std::vector<host_op>{graph_input(act(1, "x")),
                                                       add_op("add_1", act(1, "x"), act(3, "back"), act(2, "fwd")),
                                                       relu("relu_2", act(2, "fwd"), act(3, "back")),
                                                       graph_output(act(2, "fwd"))};
                       },
                       kEdge, "add_1",
                       "node add_1 (ADD) refused: its output comes back to its input through a cycle of "
                       "2 nodes: it -> relu_2 -> it" + kComputable},
        // No graph input at all: every tensor has a producer and a reader.
        structure_case{"cycle_without_graph_input",
                       [] {
                           return std::vector<host_op>{relu("relu_a", act(2, "b_out"), act(1, "a_out")),
                                                       relu("relu_b", act(1, "a_out"), act(2, "b_out")),
                                                       graph_output(act(1, "a_out"))};
                       },
                       kEdge, "relu_a",
                       "node relu_a (RELU) refused: its output comes back to its input through a cycle of 2 nodes: "
                       "it -> relu_b -> it" + kComputable},
        // A ring of six after a sound head (x -> relu_0): four names, then
        // the count. relu_0 and the output below the ring are not on it.
        structure_case{"ring_of_six_named_by_four",
                       [] {
                           std::vector<host_op> ops{graph_input(act(1, "x")), relu("relu_0", act(1, "x"), act(2, "h"))};
                           // relu_k reads t(k - 1) (relu_1 reads t6) and writes t(k).
                           for (uint32_t k = 1; k <= 6; ++k) {
                               const uint32_t from = k == 1 ? 6 : k - 1;
                               ops.push_back(relu("relu_" + std::to_string(k),
                                                  act(10 + from, "t" + std::to_string(from)),
                                                  act(10 + k, "t" + std::to_string(k))));
                           }
                           ops.push_back(graph_output(act(2, "h")));
                           ops.push_back(graph_output(act(16, "t6")));
                           return ops;
                       },
                       kEdge, "relu_1",
                       "node relu_1 (RELU) refused: its output comes back to its input through a cycle of 6 nodes: "
                       "it -> relu_2 -> relu_3 -> relu_4 -> ... -> it" + kComputable}),
    [](const ::testing::TestParamInfo<structure_case>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Counts, BremAdaptorGraphStructure,
    ::testing::Values(structure_case{
        "concat_of_no_input",
        [] {
            host_op concat(BREM_ADAPTOR_OP_CONCAT, "concat_1");
            concat.output(act(2, "joined"));
            return std::vector<host_op>{graph_input(act(1, "x")), concat, graph_output(act(2, "joined"))};
        },
        kNode, "concat_1", "node concat_1 (CONCAT) refused: 0 inputs given; a concatenation joins at least two"},
        // One input used to reach shape inference, which refused it saying
        // only that the output shape could not be worked out.
        structure_case{"concat_of_one_input",
                       [] {
                           host_op concat(BREM_ADAPTOR_OP_CONCAT, "concat_1");
                           concat.input(act(1, "x")).output(act(2, "joined"));
                           return std::vector<host_op>{graph_input(act(1, "x")), concat,
                                                       graph_output(act(2, "joined"))};
                       },
                       kNode, "concat_1", "node concat_1 (CONCAT) refused: 1 input given; a concatenation joins at least two"},
        // validate_node refuses it; add_node, which does not count, used to
        // build it, and finalize failed naming no node.
        structure_case{"maximum_of_no_input",
                       [] {
                           host_op maximum(BREM_ADAPTOR_OP_MAXIMUM, "max_1");
                           maximum.output(act(2, "largest"));
                           return std::vector<host_op>{graph_input(act(1, "x")), maximum,
                                                       graph_output(act(2, "largest"))};
                       },
                       kNode, "max_1",
                       "node max_1 (MAXIMUM) refused: no input given; an element-wise operation reads at least one"}),
    [](const ::testing::TestParamInfo<structure_case>& info) { return std::string(info.param.name); });

// A negative tensor count is no count. MAXIMUM's count rule takes any input
// count but 0, so validate_node used to pass an input count of -1, and
// add_node, which does not count, built the node from either: both refuse
// the record now (validate_node's count rule still answers first for the
// outputs).
TEST_F(refusal_test, NegativeTensorCountIsRefused) {
    host_op maximum(BREM_ADAPTOR_OP_MAXIMUM, "max_1");
    maximum.input(act(1, "x")).output(act(2, "largest"));
    struct {
        bool inputs;
        int32_t validated;
    } const rows[] = {{true, BREM_ADAPTOR_ERROR_INVALID_ARGUMENT}, {false, kNode}};
    for (const auto& row : rows) {
        BremAdaptor_OpConfig_t config = *maximum.config();
        (row.inputs ? config.numOfInputs : config.numOfOutputs) = -1;
        EXPECT_EQ(BremAdaptor_validate_node(&config), row.validated) << row.inputs;
        EXPECT_EQ(BremAdaptor_add_node(mGraph, &config), BREM_ADAPTOR_ERROR_INVALID_ARGUMENT) << row.inputs;
    }
}

// A diamond (x feeds two relus that an add joins) has no cycle: the walk
// must not take a node with two producers for one.
TEST_F(refusal_test, DiamondIsNoCycle) {
    expect_compiles({graph_input(act(1, "x")), relu("left", act(1, "x"), act(2, "l")),
                     relu("right", act(1, "x"), act(3, "r")), add_op("join", act(2, "l"), act(3, "r"), act(4, "sum")),
                     graph_output(act(4, "sum"))});
}

// The output operation is named, not the graph output node it makes (which
// carries the tensor's name).
TEST_F(refusal_test, OutputOfATensorNobodyMakesNamesTheOperation) {
    host_op ghost_output(BREM_ADAPTOR_OP_OUTPUT, "out_ghost");
    ghost_output.input(act(77, "ghost"));
    EXPECT_EQ(compile({graph_input(act(1, "x")), relu("relu_1", act(1, "x"), act(2, "y")), graph_output(act(2, "y")),
                       ghost_output},
                      kVersion4),
              kEdge)
        << mLog;
    EXPECT_NE(mLog.find("ERROR: tensor id 77 is read by out_ghost (the graph output ghost) but no operation produces "
                        "it\n"),
              std::string::npos)
        << mLog;
}

// x [1, 32768, 32768, 2] INT8 is 2^31 bytes, and so is relu_1's output: both
// are alive at relu_1, and the second to be placed would end at 2^32, one
// byte past what 32-bit offsets reach. The compile has made relu_1 part of
// a node of its own by then, whose name holds relu_1's.
TEST_F(refusal_test, TensorOf2To31ElementsNamesTensorAndNode) {
    const dims_t huge = {1, 32768, 32768, 2};
    EXPECT_NE(compile({graph_input(activation(1, "x", huge)),
                       relu("relu_1", activation(1, "x", huge), activation(2, "big_out", huge)),
                       graph_output(activation(2, "big_out", huge))},
                      kVersion4),
              kOk)
        << mLog;
    EXPECT_NE(mLog.find("ERROR: Tensor id 2 does not fit below 4 GiB\n"), std::string::npos) << mLog;
    const std::vector<std::string> lines = zun_test_lines_with(
        mLog, ") refused: output big_out (tensor id 2, 2147483648 bytes) does not fit below 4 GiB beside the tensors "
              "alive with it");
    ASSERT_EQ(lines.size(), 1u) << mLog;
    EXPECT_EQ(lines[0].rfind("ERROR: node ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("relu_1 ("), std::string::npos) << lines[0];
}

// Names of 200 characters, as converters write them: the line keeps the
// node's name whole and ends with the rule and its shapes. "node " 5 + the
// name 200 + " (RESHAPE) refused: " 20 + "output " 7 + " is declared [1,
// 105] but the op gives 256 elements" 51 + " (input [1, 16, 16, 1])" 23 = 306
// characters beside the tensor's name, past the 255: it gets its shortest,
// 16: 7 characters, "...", 6 characters.
TEST_F(refusal_test, LongNamesKeepTheRule) {
    const std::string node = std::string(100, 'a') + std::string(100, 'b');
    const std::string tensor = std::string(100, 'c') + std::string(100, 'd');
    host_op reshape(BREM_ADAPTOR_OP_RESHAPE, node);
    reshape.input(activation(1, "input", {1, 16, 16, 1})).output(activation(2, tensor, {1, 105}));
    EXPECT_NE(compile({graph_input(activation(1, "input", {1, 16, 16, 1})), reshape,
                       graph_output(activation(2, tensor, {1, 105}))},
                      kVersion4),
              kOk)
        << mLog;
    const std::string short_tensor = std::string(7, 'c') + "..." + std::string(6, 'd');
    const std::vector<std::string> lines = naming(mLog, node);
    ASSERT_EQ(lines.size(), 1u) << mLog;
    EXPECT_EQ(lines[0], "ERROR: node " + node + " (RESHAPE) refused: output " + short_tensor +
                            " is declared [1, 105] but the op gives 256 elements (input [1, 16, 16, 1])")
        << mLog;
}

}  // namespace
