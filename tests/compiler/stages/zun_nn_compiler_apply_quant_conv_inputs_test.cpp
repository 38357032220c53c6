#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "compiler/stages/zun_nn_compiler_apply_quant.h"
#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_meta_entry.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/common/zun_test_tensors.h"
#include "tests/compiler/stages/zun_test_apply_quant.h"

using namespace zun_test_apply_quant;

namespace {

using zun_test::read_raw;

const std::vector<float> kBias = {1.0f, -0.5f};

// The real values the convolution adds: its bias integers read on its
// output's (accumulator) grid.
std::vector<float> bias_added(const zun_test_graph& g, const char* conv) {
    const zun_nn_tensor* bias = g[conv]->get_tensor(ZUN_NN_PORT_INPUT, 2);
    const float scale = output(g, conv).quantization().encoding.scale;
    std::vector<float> values;
    for (int32_t q : read_raw<int32_t>(*bias)) {
        values.push_back(static_cast<float>(q) * scale);
    }
    return values;
}

struct shared_bias_case {
    const char* name;
    float in1_scale;
    float in2_scale;
    float c1_scale;  // accumulator scale: input scale x 0.25
    float c2_scale;
    bool private_copy;  // c2 reads a bias of its own
};

void PrintTo(const shared_bias_case& c, std::ostream* os) { *os << c.name; }

class SharedBias : public ApplyQuantTest, public ::testing::WithParamInterface<shared_bias_case> {};

// Each convolution adds exactly the float bias, whatever the other one's
// accumulator scale; a copy is made only when the two scales differ.
TEST_P(SharedBias, EachConvolutionAddsTheFloatBias) {
    const shared_bias_case& c = GetParam();
    zun_test_graph g = two_convs_one_bias(tf8(c.in1_scale), tf8(c.in2_scale));
    ASSERT_TRUE(g);
    EXPECT_EQ(compile(*stage(), g), ZUN_NN_SUCCESS) << log_;

    EXPECT_EQ(output(g, "c1").quantization(), tf32(c.c1_scale));
    EXPECT_EQ(output(g, "c2").quantization(), tf32(c.c2_scale));
    EXPECT_EQ(bias_added(g, "c1"), kBias);
    EXPECT_EQ(bias_added(g, "c2"), kBias);
    const bool shared = g["c1"]->get_tensor(ZUN_NN_PORT_INPUT, 2) == g["c2"]->get_tensor(ZUN_NN_PORT_INPUT, 2);
    EXPECT_EQ(shared, !c.private_copy);
    EXPECT_EQ(g.graph->get_node_count(CONSTANT_NODE, ZUN_NN_ANY_OP), c.private_copy ? 3u : 2u);
    EXPECT_EQ(g.graph->graph_type(), ZUN_NN_GRAPH_FIXED_POINT);
}

INSTANTIATE_TEST_SUITE_P(Cases, SharedBias,
                         ::testing::Values(
                             // c1 at 0.125 ({8, -4}), c2 at 0.0625 ({16, -8}).
                             shared_bias_case{"different_input_scales", 0.5f, 0.25f, 0.125f, 0.0625f, true},
                             shared_bias_case{"equal_input_scales", 0.5f, 0.5f, 0.125f, 0.125f, false}),
                         zun_test_row_name());

struct unquantized_case {
    const char* name;
    bool input_quantized;
    bool weight_quantized;
    const char* message;
    const char* refusal;  // the line naming node, op and rule
};

void PrintTo(const unquantized_case& c, std::ostream* os) { *os << c.name; }

class UnquantizedConvInput : public ApplyQuantTest, public ::testing::WithParamInterface<unquantized_case> {};

// No scale to build the bias and output records from: refused before any
// record or data changes, with the node named.
TEST_P(UnquantizedConvInput, IsRefused) {
    const unquantized_case& c = GetParam();
    zun_test_graph g = conv_graph();
    ASSERT_TRUE(g);
    if (!c.input_quantized) {
        set_tensor(output(g, "in"), ZUN_NN_FLOAT32, {1, 2, 4, 4});
    }
    if (!c.weight_quantized) {
        set_tensor<float>(output(g, "w"), ZUN_NN_FLOAT32, {2, 2, 1, 1}, zun_nn_quant(), {1.0f, 2.0f, -1.0f, 0.0f});
    }
    g.graph->graph_type() = ZUN_NN_GRAPH_FLOAT;
    EXPECT_EQ(compile(*stage(), g), ZUN_NN_ERR_INVALID);
    EXPECT_EQ(zun_test_lines_with(log_, c.message).size(), 1u) << log_;
    EXPECT_EQ(zun_test_lines_with(log_, c.refusal).size(), 1u) << log_;
    EXPECT_EQ(zun_test_lines_with(log_, "ERROR: Failed to set default quantization on node conv").size(), 1u);
    // The bias keeps its float values and the graph is not marked fixed-point.
    EXPECT_EQ(output(g, "b").get_data_type(), ZUN_NN_FLOAT32);
    EXPECT_EQ(read_raw<float>(output(g, "b")), kBias);
    EXPECT_EQ(output(g, "conv").quantization().type, ZUN_NN_QUANT_NONE);
    EXPECT_EQ(g.graph->graph_type(), ZUN_NN_GRAPH_FLOAT);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnquantizedConvInput,
    ::testing::Values(
        unquantized_case{"float_input", false, true,
                         "ERROR: Node conv (op 2) needs a quantized data input, but in:0 has no quantization",
                         "ERROR: node conv (CONV2D) refused: its data input in:0 is FLOAT32 without quantization in a "
                         "network holding fixed-point data, which compiles as fixed point throughout: hand in:0 over "
                         "quantized"},
        unquantized_case{"float_weight", true, false,
                         "ERROR: Node conv (op 2) needs a quantized weight, but w:0 has no quantization",
                         "ERROR: node conv (CONV2D) refused: its weight w:0 is FLOAT32 without quantization in a "
                         "network holding fixed-point data, which compiles as fixed point throughout: hand w:0 over "
                         "quantized"}),
    zun_test_row_name());

}  // namespace
