// Sums whose 8-bit operands the stages store again on one agreed grid, the
// union of their ranges: they stay 8-bit wherever the re-stored operands,
// each moved by at most half an agreed step (or the agreed range's clamp),
// together move the sum by at most the output's step, so every value lies
// within a step of the host's; only beyond that do they meet on 16 bits.
// Through the C API: the layers the model binary holds, counted by type
// with the test reader, and the values, worked by hand.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "include/BremAdaptor.h"
#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/records/ixo_op_layer_offline.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_network_rows.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_random_layers.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"
#include "tests/common/zun_test_graph_evaluator.h"
#include "tests/common/zun_test_ixo_reader.h"

namespace {

using brem_test::dims_t;
using brem_test::host_op;
using brem_test::host_tensor;
using evaluator = zun_test_graph_evaluator;

constexpr int32_t kInt8 = BREM_ADAPTOR_DATATYPE_INT_8;

host_tensor int8(uint32_t id, const std::string& name, dims_t dims, float scale, int32_t offset) {
    host_tensor t(id, name, kInt8, std::move(dims));
    t.per_tensor(scale, offset, 8);
    return t;
}

// The layers of a model binary by op code.
std::map<uint32_t, int> layers_by_type(const zun_test_ixo_model& model) {
    std::map<uint32_t, int> counts;
    for (const zun_test_ixo_layer& layer : model.layers) ++counts[layer.op_code];
    return counts;
}

// Two graph inputs a INT8 [1, 8, 8, 16] on 0.04 and b on 0.0401 (zero point
// 0 both) -> ADD -> c INT8 on 0.049918 (zero point -19: offset 19, c =
// 0.049918 x (q + 19), -5.441 .. 7.288).
const dims_t kSumDims{1, 8, 8, 16};
std::vector<host_op> close_scales_sum() {
    const host_tensor a = int8(1, "a", kSumDims, 0.04f, 0);
    const host_tensor b = int8(2, "b", kSumDims, 0.0401f, 0);
    const host_tensor c = int8(3, "c", kSumDims, 0.049918f, 19);
    host_op second_input(BREM_ADAPTOR_OP_INPUT, "b_in");
    second_input.output(b);
    return {brem_test::graph_input(a), second_input, host_op(BREM_ADAPTOR_OP_ADD, "add").input(a).input(b).output(c),
            brem_test::graph_output(c)};
}

// x [1, 8, 8, 16] (0.05) -> 3 x 3 convolution c1 (0.06) -> 3 x 3
// convolution c2 (0.08) -> c1 + c2 -> s (0.1): a residual block whose sum
// reads both operands from convolutions. They agree on c2's range, step
// 0.08, where c1 (k x 0.06 = 0.75 k steps) moves by at most half a step,
// 0.04, under s's step.
std::vector<host_op> residual_block() {
    brem_test::random_layers layers(7);
    const host_tensor x = layers.activation("x", {1, 8, 8, 16}, 0.05f);
    layers.ops().push_back(brem_test::graph_input(x));
    const host_tensor c1 = layers.conv("c1", x, 16, 1, 3, 0.06f, 1);
    const host_tensor c2 = layers.conv("c2", c1, 16, 1, 3, 0.08f, 1);
    const host_tensor s = layers.activation("s", {1, 8, 8, 16}, 0.1f);
    layers.ops().push_back(host_op(BREM_ADAPTOR_OP_ADD, "residual").input(c1).input(c2).output(s));
    layers.ops().push_back(brem_test::graph_output(s));
    return layers.ops();
}

class AgreedGridBoundTest : public brem_test::rows::staged_network_test {};

// The operands agree on [-5.1328, 5.0927] (b's range), step 0.0401: b is
// not moved, a (k x 0.04 = 0.997506 k steps there, within 0.32 of k) is
// stored again on k steps, 0.0001 |k| <= 0.0128 from its value, a quarter
// of c's step: 8 bits, a requantizing addition of zero for a and the sum.
TEST_F(AgreedGridBoundTest, CloseScalesSumInTwoLayers) {
    ASSERT_EQ(compile(close_scales_sum(), {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}}), brem_test::networks::kOk) << mLog;
    const zun_test_ixo_model read = model();
    EXPECT_TRUE(read.faults.empty()) << read.faults_text();
    EXPECT_EQ(layers_by_type(read), (std::map<uint32_t, int>{{IXO_OP_FUSED_ELEM_ADD, 2}}));
}

// a and b at (levels) (100, 0), (50, -30), (-100, 20), (-128, -1), (127,
// 48), the rest 0; c in steps of 0.049918 from its zero:
//   host (0.04 a + 0.0401 b) / 0.049918: 80.131 -> 80, 15.966 -> 16,
//     -64.065 -> -64, -103.372 -> -103, 140.326 -> 140;
//   staged 0.0401 (a + b) / 0.049918: 80.332 -> 80, 16.066 -> 16, -64.265
//     -> -64, -103.628 -> -104, 140.581 -> 141.
// The last two lie one step from the host's; 0 stays 0.
TEST_F(AgreedGridBoundTest, CloseScalesSumWithinAStepOfTheHost) {
    ASSERT_NO_FATAL_FAILURE(stage(close_scales_sum()));
    const std::vector<int> a = {100, 50, -100, -128, 127};
    const std::vector<int> b = {0, -30, 20, -1, 48};
    const std::vector<double> host = {80, 16, -64, -103, 140};
    const std::vector<double> staged = {80, 16, -64, -104, 141};
    const size_t elements = 8 * 8 * 16;
    evaluator::tensor_values inputs = {{"a", evaluator::values(elements, 0.0)}, {"b", evaluator::values(elements, 0.0)}};
    for (size_t i = 0; i < a.size(); ++i) {
        inputs["a"][i] = a[i] * static_cast<double>(0.04f);
        inputs["b"][i] = b[i] * static_cast<double>(0.0401f);
    }
    for (zun_nn_graph* g : {mGenerated.get(), graph()}) {
        const std::vector<double>& expected = g == graph() ? staged : host;
        evaluator::result r;
        ASSERT_EQ(evaluator::evaluate(*g, inputs, r), "");
        ASSERT_EQ(r.outputs["c"].size(), elements);
        for (size_t i = 0; i < elements; ++i) {
            const double steps = std::round(r.outputs["c"][i] / static_cast<double>(0.049918f));
            EXPECT_EQ(steps, i < expected.size() ? expected[i] : 0.0) << "element " << i;
        }
    }
    // Only a is requantized, onto 8 bits.
    const zun_nn_node* sum = graph()->get_node_by_name("add_supernode");
    ASSERT_NE(sum, nullptr) << evaluator::listing(*graph());
    for (int i = 0; i < 2; ++i) {
        const zun_nn_tensor* operand = sum->get_tensor(ZUN_NN_PORT_INPUT, i);
        ASSERT_NE(operand, nullptr);
        EXPECT_EQ(operand->quantization().type, ZUN_NN_QUANT_TF8) << "operand " << i;
    }
}

// The block compiles to the host's layers and one requantizing addition of
// zero for c1: a TRANSPOSE of x into the convolutions' layout and one of s
// back, the two convolutions and two additions, which read the
// convolutions' outputs as they lie (no TRANSPOSE in front of them).
TEST_F(AgreedGridBoundTest, ResidualBlockReadsItsConvolutionsWithoutATranspose) {
    ASSERT_EQ(compile(residual_block(), {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}}), brem_test::networks::kOk) << mLog;
    const zun_test_ixo_model read = model();
    EXPECT_TRUE(read.faults.empty()) << read.faults_text();
    EXPECT_EQ(layers_by_type(read), (std::map<uint32_t, int>{{IXO_OP_TRANSPOSE, 2},
                                                             {IXO_OP_FUSED_CONVOLUTION, 2},
                                                             {IXO_OP_FUSED_ELEM_ADD, 2}}));
}

TEST_F(AgreedGridBoundTest, ResidualBlockKeepsItsNumbers) { EXPECT_EQ(check_inputs(residual_block(), 5), ""); }

// x [1, 1, 1, 8] (0.05) + k, an INT8 constant on 0.01 holding -3, 7, -13,
// 22, 48, -61, 99, -127 -> t3 (0.00625) -> t3 + t3 -> u (0.0041667). The
// first sum's operands agree on x's range, step 0.05, where k moves by up
// to 0.025, 4 steps of t3: they meet on 16 bits (step 12.75 / 65535 =
// 0.000194552, k within 0.0000973 = 0.016 steps of t3). The second reads
// t3 twice on its own grid. With x = 0, t3 = k: -4.8 -> -5, 11.2 -> 11,
// -20.8 -> -21, 35.2 -> 35, 76.8 -> 77, -97.6 -> -98, 158.4 -> 127 and
// -203.2 -> -128 steps (saturated), and u = 2 t3 = 0.0125 t3 steps /
// 0.0041667: -15.0, 33.0, -63.0, 105.0 -> -15, 33, -63, 105, and 231.0,
// -294.0, 381.0, -384.0 saturated to 127, -128, 127, -128; the host's and
// the stages' alike (on k's 8-bit copy at 0.05, -0.6 -> -1 = -8 steps of
// t3 and u -24, 9 steps off).
std::vector<host_op> constant_sum_twice() {
    brem_test::random_layers layers(1);
    const host_tensor x = layers.activation("x", {1, 1, 1, 8}, 0.05f);
    layers.ops().push_back(brem_test::graph_input(x));
    host_tensor k = layers.activation("k", {1, 1, 1, 8}, 0.01f);
    k.constant(std::vector<int8_t>{-3, 7, -13, 22, 48, -61, 99, -127});
    const host_tensor t3 = layers.activation("t3", {1, 1, 1, 8}, 0.00625f);
    layers.ops().push_back(host_op(BREM_ADAPTOR_OP_ADD, "first").input(x).input(k).output(t3));
    const host_tensor u = layers.activation("u", {1, 1, 1, 8}, 0.0041667f);
    layers.ops().push_back(host_op(BREM_ADAPTOR_OP_ADD, "twice").input(t3).input(t3).output(u));
    layers.ops().push_back(brem_test::graph_output(u));
    return layers.ops();
}

TEST_F(AgreedGridBoundTest, AConstantSumReadTwiceKeepsTheHostsValues) {
    ASSERT_NO_FATAL_FAILURE(stage(constant_sum_twice()));
    const std::vector<double> expected = {-15, 33, -63, 105, 127, -128, 127, -128};
    for (zun_nn_graph* g : {mGenerated.get(), graph()}) {
        evaluator::result r;
        ASSERT_EQ(evaluate_on_inputs(*g, {0.0}, r), "");
        ASSERT_EQ(r.outputs["u"].size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(std::round(r.outputs["u"][i] / static_cast<double>(0.0041667f)), expected[i]) << "element " << i;
        }
    }
    const zun_nn_node* first = graph()->get_node_by_name("first_supernode");
    ASSERT_NE(first, nullptr) << evaluator::listing(*graph());
    const zun_nn_tensor* operand = first->get_tensor(ZUN_NN_PORT_INPUT, 0);
    ASSERT_NE(operand, nullptr);
    EXPECT_EQ(operand->quantization().type, ZUN_NN_QUANT_TF16);
}

TEST_F(AgreedGridBoundTest, AConstantSumReadTwiceCompilesAndKeepsItsNumbers) {
    expect_compiles(constant_sum_twice());
    EXPECT_EQ(check_inputs(constant_sum_twice(), 5), "");
}

}  // namespace
