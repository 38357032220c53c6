// A bias that holds no data reaches the quantization rules as a graph input
// (a constant handed over without its data) or as another node's output.
// The layer carries its bias converted onto the accumulator's grid, which
// needs the bias's values: the rule refuses the node naming the bias and
// where it comes from, before any record or datum changes.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "compiler/stages/zun_nn_compiler_apply_quant.h"
#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_meta_entry.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/compiler/stages/zun_test_apply_quant.h"

using namespace zun_test_apply_quant;

namespace {

struct computed_bias_case {
    const char* name;
    zun_nn_op_type op;
    bool through_relu;  // the bias is a ReLU's output, not the graph input itself
    const char* refusal;
};

void PrintTo(const computed_bias_case& c, std::ostream* os) { *os << c.name; }

// in -> conv input 0, constant w -> conv input 1, graph input bsrc (no data)
// -> conv input 2, directly or through relu; conv -> out. Records as in
// conv_graph: in TF8 0.5, w TF8 0.25; bsrc FLOAT32 [2].
zun_test_graph conv_of_computed_bias(zun_nn_op_type op, bool through_relu) {
    std::vector<zun_test_node_desc> nodes = {{"in", 0, INPUT_NODE},
                                             {"w", 1, CONSTANT_NODE},
                                             {"bsrc", 2, INPUT_NODE},
                                             {"conv", 3, OP_NODE, -1, op},
                                             {"out", 4, OUTPUT_NODE}};
    std::vector<zun_test_edge_desc> edges = {{"in", 0, "conv", 0}, {"w", 0, "conv", 1}, {"conv", 0, "out", 0}};
    if (through_relu) {
        nodes.push_back({"relu", 5, OP_NODE, -1, RELU});
        edges.push_back({"bsrc", 0, "relu", 0});
        edges.push_back({"relu", 0, "conv", 2});
    } else {
        edges.push_back({"bsrc", 0, "conv", 2});
    }
    zun_test_graph g = zun_test_build("computed_bias", nodes, edges);
    if (!g) {
        return g;
    }
    set_tensor(output(g, "in"), ZUN_NN_INT8, {1, 2, 4, 4}, tf8(0.5f));
    set_tensor<int8_t>(output(g, "w"), ZUN_NN_INT8, {2, 2, 1, 1}, tf8(0.25f), {4, 8, -4, 0});
    set_tensor(output(g, "bsrc"), ZUN_NN_FLOAT32, {2});
    if (through_relu) {
        set_tensor(output(g, "relu"), ZUN_NN_FLOAT32, {2});
    }
    set_tensor(output(g, "conv"), ZUN_NN_FLOAT32, {1, 2, 4, 4});
    return g;
}

class ComputedBias : public ApplyQuantTest, public ::testing::WithParamInterface<computed_bias_case> {};

TEST_P(ComputedBias, IsRefusedNamingTheNodeAndTheBias) {
    const computed_bias_case& c = GetParam();
    zun_test_graph g = conv_of_computed_bias(c.op, c.through_relu);
    ASSERT_TRUE(g);
    g.graph->graph_type() = ZUN_NN_GRAPH_FLOAT;
    EXPECT_EQ(compile(*stage(), g), ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(logged_line(c.refusal)) << log_;
    EXPECT_TRUE(logged_line("ERROR: Failed to set default quantization on node conv")) << log_;
    EXPECT_EQ(log_.find("Missing data"), std::string::npos) << log_;
    // Nothing took a record, and the graph is not marked fixed-point.
    const zun_nn_tensor& bias = output(g, c.through_relu ? "relu" : "bsrc");
    EXPECT_EQ(bias.get_data_type(), ZUN_NN_FLOAT32);
    EXPECT_EQ(bias.quantization().type, ZUN_NN_QUANT_NONE);
    EXPECT_EQ(output(g, "conv").quantization().type, ZUN_NN_QUANT_NONE);
    EXPECT_EQ(g.graph->graph_type(), ZUN_NN_GRAPH_FLOAT);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ComputedBias,
    ::testing::Values(
        computed_bias_case{"graph_input", CONV2D, false,
                           "ERROR: node conv (CONV2D) refused: its bias bsrc:0 is a graph input without data; a bias "
                           "is a constant: give its data (through an INPUT operation, or at its first reader)"},
        computed_bias_case{"fully_connected_graph_input", FULLY_CONNECTED, false,
                           "ERROR: node conv (FULLY_CONNECTED) refused: its bias bsrc:0 is a graph input without data; "
                           "a bias is a constant: give its data (through an INPUT operation, or at its first reader)"},
        computed_bias_case{"relu_output", CONV2D, true,
                           "ERROR: node conv (CONV2D) refused: its bias relu:0 is the output of node relu; a bias is a "
                           "constant: give its data (through an INPUT operation, or at its first reader)"}),
    zun_test_row_name());

}  // namespace
