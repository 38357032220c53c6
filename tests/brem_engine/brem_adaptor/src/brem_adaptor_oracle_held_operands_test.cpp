// The numeric check reading copies the stages make of a tensor under the
// name of a host's tensor made from it (issue 153): a relabelling NOP that
// stands for a host's TRANSPOSE of dimensions of extent 1, named after the
// PAD it feeds; and a graph input the stages hand over on the grid of the
// host's CONVERT of it, requantized under the input's name. Each row is a
// network of the compile harness's PAD-heavy reports cut down; each has a
// fault of the same shape planted after the stages that is named.

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "ir/nodes/properties/zun_nn_pad_properties.h"
#include "ir/nodes/properties/zun_nn_padding_interface.h"
#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_tensor.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_host_records.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_staged_graph_test.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"
#include "tests/common/zun_test_graph_evaluator.h"
#include "tests/common/zun_test_ixo_reader.h"
#include "tests/common/zun_test_numeric_oracle.h"

namespace {

using brem_test::grid;
using brem_test::host_op;
using brem_test::host_tensor;
using evaluator = zun_test_graph_evaluator;
using oracle = zun_test_numeric_oracle;

using brem_test::pad;
using brem_test::pointwise_conv;

const std::vector<BremAdaptor_Config_t> kVersion4 = {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}};
// The compile harness's configuration of the float network whose input's
// CONVERT the stages fold into the input.
const std::vector<BremAdaptor_Config_t> kFloatPipeline = {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 0},
                                                         {BREM_ADAPTOR_CONFIG_CHANNEL_ALIGN, 1},
                                                         {BREM_ADAPTOR_CONFIG_BN_FOLD, 0},
                                                         {BREM_ADAPTOR_CONFIG_LAYER_FUSION, 1}};
// The requantization of t1 the stages put before the sum.
constexpr const char* kInputsRequantization = "super_add_op1_supernoderequant_before";

host_tensor float_map(uint32_t id, const std::string& name, brem_test::dims_t dims) {
    return host_tensor(id, name, BREM_ADAPTOR_DATATYPE_FLOAT_32, std::move(dims));
}

// t1 [1, 2, 1, 1] (FLOAT32) -> TRANSPOSE (0, 3, 1, 2) onto t2 [1, 1, 2, 1]
// -> PAD of a row before onto t3 [1, 2, 2, 1] -> 1 x 1 convolution by 2
// onto t5, a graph output. The stages make the TRANSPOSE a NOP named t3,
// [1, 1, 1, 2] in the order 0, 3, 2, 1, and pad its rows in place.
std::vector<host_op> pad_after_a_transpose_of_ones() {
    const host_tensor t1 = float_map(1, "t1", {1, 2, 1, 1});
    const host_tensor t2 = float_map(2, "t2", {1, 1, 2, 1});
    const host_tensor t3 = float_map(3, "t3", {1, 2, 2, 1});
    const host_tensor t5 = float_map(5, "t5", {1, 2, 2, 1});
    host_tensor w = float_map(4, "w", {1, 1, 1, 1});
    w.constant(std::vector<float>{2.0f});
    const host_op transpose = host_op(BREM_ADAPTOR_OP_TRANSPOSE, "op0")
                                  .input(t1)
                                  .output(t2)
                                  .property(brem_test::int_property(0, {0, 3, 1, 2}));
    return {brem_test::graph_input(t1), transpose, pad("op1", t2, t3, 0, {0, 0, 1, 0, 0, 0, 0, 0}),
            pointwise_conv("op2", t3, w, t5), brem_test::graph_output(t5)};
}

// t1 [1, 2, 1, 1] (0.05), a graph output -> TRANSPOSE (0, 3, 2, 1) onto
// t2 [1, 1, 1, 2] -> PAD (fill 2) of a row before and after, a column
// before and two after, a channel before and after onto t3 [1, 3, 4, 4], a
// graph output. The stages make the TRANSPOSE a NOP named t3, [1, 1, 1, 2]
// in its own order, and pad it in place.
std::vector<host_op> wide_pad_after_a_transpose_of_ones() {
    const host_tensor t1 = grid(1, "t1", {1, 2, 1, 1}, 0.05f);
    const host_tensor t2 = grid(2, "t2", {1, 1, 1, 2}, 0.05f);
    const host_tensor t3 = grid(3, "t3", {1, 3, 4, 4}, 0.05f);
    const host_op transpose = host_op(BREM_ADAPTOR_OP_TRANSPOSE, "op0")
                                  .input(t1)
                                  .output(t2)
                                  .property(brem_test::int_property(0, {0, 3, 2, 1}));
    return {brem_test::graph_input(t1), transpose, pad("op1", t2, t3, 0, {0, 0, 1, 1, 1, 2, 1, 1}, 2.0f),
            brem_test::graph_output(t1), brem_test::graph_output(t3)};
}

// t1 [1, 2, 2, 2] (FLOAT32) -> CONVERT onto t2 (0.05) -> ADD of a constant
// c3 (0.01) onto t4 (0.02) -> PAD of a row after (fill 0.5) onto t5 [1, 3,
// 2, 2] (0.05), a graph output. The stages fold the CONVERT into t1,
// handed over on 0.05, and requantize that under t1's name onto the sum's
// finer grid.
std::vector<host_op> sum_after_a_conversion_of_an_input() {
    const host_tensor t1 = float_map(1, "t1", {1, 2, 2, 2});
    const host_tensor t2 = grid(2, "t2", {1, 2, 2, 2}, 0.05f);
    host_tensor c3 = grid(3, "c3", {1, 2, 2, 2}, 0.01f);
    c3.constant(std::vector<int8_t>{10, -20, 30, -40, 50, -60, 70, -80});
    const host_tensor t4 = grid(4, "t4", {1, 2, 2, 2}, 0.02f);
    const host_tensor t5 = grid(5, "t5", {1, 3, 2, 2}, 0.05f);
    return {brem_test::graph_input(t1), brem_test::unary(BREM_ADAPTOR_OP_CONVERT, "op0", t1, t2),
            host_op(BREM_ADAPTOR_OP_ADD, "op1").input(t2).input(c3).output(t4),
            pad("op2", t4, t5, 0, {0, 0, 0, 1, 0, 0, 0, 0}, 0.5f), brem_test::graph_output(t5)};
}

class OracleHeldOperandsTest : public brem_test::staged_graph_test {};

// The NOP holds t2, t1's two values, whose labels (t1's rows, which the
// host's TRANSPOSE carries) are not those the host's PAD gives them in t3
// (columns): placed by them a row on, where the PAD the stages run in place
// after it puts it, it was compared with t3's fill (seed 1: -0.165956 where
// the host's t3 holds 0, 0.17 relative). It is read as the host's t2.
// Worked at t1 = (0.5, -0.25): t2's columns hold 0.5 and -0.25, t3's row 0
// the fill 0, its row 1 t2; t5 doubles t3: 0, 0, 1.0, -0.5.
TEST_F(OracleHeldOperandsTest, ANopOfATransposeOfOnesNamedAfterThePadHoldsItsOperand) {
    ASSERT_NO_FATAL_FAILURE(stage(pad_after_a_transpose_of_ones()));
    const zun_nn_node* relabel = staged_node("op0_nop", NOP);
    ASSERT_NE(relabel, nullptr);
    EXPECT_EQ(relabel->get_tensor(ZUN_NN_PORT_INPUT, 0)->name(), "t1");
    EXPECT_EQ(relabel->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->name(), "t3");
    expect_both_give({{"t1", {0.5, -0.25}}}, "t5", {{0, 0.0}, {1, 0.0}, {2, 1.0}, {3, -0.5}});
    evaluator::result before, stagewise;
    ASSERT_EQ(oracle::evaluate_stagewise(*mGenerated, staged(), 1, before, stagewise), "");
    ASSERT_EQ(stagewise.views.count("t2"), 1u);
    EXPECT_EQ(stagewise.views.at("t2").front().producer, "op0_nop");
    expect_passes(5);
}

// The NOP holds t2, whose labels (t1's two rows) fit in t3 after the
// PAD's leading amounts, but are not the PAD's (channels): placed as two
// rows, its second value was compared with t3's fill a row on (seed 1:
// 6.35 where the host's t3 holds 2, 87 steps of 0.05). It is read as the
// host's t2. Worked at t1 = (0.5, -0.25): t2's channels hold 0.5 and
// -0.25 (10 and -5 steps); t3 holds them at row 1, column 1, channels 1
// and 2, elements (1 * 4 + 1) * 4 + 1 = 21 and 22, and the fill 2 (40
// steps) elsewhere: beside them (20, 23), a row on (37), at its start (0).
TEST_F(OracleHeldOperandsTest, ANopOfATransposeOfOnesNamedAfterAWidePadHoldsItsOperand) {
    ASSERT_NO_FATAL_FAILURE(stage(wide_pad_after_a_transpose_of_ones()));
    const zun_nn_node* relabel = staged_node("op1_reshape_before_0_nop", NOP);
    ASSERT_NE(relabel, nullptr);
    EXPECT_EQ(relabel->get_tensor(ZUN_NN_PORT_INPUT, 0)->name(), "t1");
    EXPECT_EQ(relabel->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->name(), "t3");
    expect_both_give({{"t1", {0.5, -0.25}}}, "t3", {{0, 2.0}, {20, 2.0}, {21, 0.5}, {22, -0.25}, {23, 2.0}, {37, 2.0}});
    expect_passes(5);
}

// The stages fold the CONVERT into the graph input, handed over on 0.05,
// and requantize that under t1's name onto the sum's finer grid: the copy
// holds t2. Compared with the host's float t1 it lay up to 82 steps of
// 0.000194553 off (seed 1: -0.15 where t1 holds -0.165956). Worked at t1 =
// 0.31 everywhere: t2 holds 6.2 steps of 0.05, held as 6 (0.3); t4 adds
// c3, 0.1, -0.2, 0.3, -0.4 in the first row: 0.4, 0.1, 0.6, -0.1 (20, 5,
// 30, -5 steps of 0.02), which t5 holds on 0.05 as 8, 2, 12, -2 steps; its
// row 2 is the fill 0.5 (element 8).
TEST_F(OracleHeldOperandsTest, AnInputStoredOnItsConversionsGridHoldsTheConversion) {
    ASSERT_NO_FATAL_FAILURE(stage(sum_after_a_conversion_of_an_input(), kFloatPipeline));
    const zun_nn_node* requantization = staged_node(kInputsRequantization, FUSED_ELEM_ADD);
    ASSERT_NE(requantization, nullptr);
    const zun_nn_tensor* input = requantization->get_tensor(ZUN_NN_PORT_INPUT, 0);
    EXPECT_EQ(input->name(), "t1");
    EXPECT_NEAR(evaluator::step(*input), 0.05, 1e-7);
    expect_both_give({{"t1", evaluator::values(8, 0.31)}}, "t5",
                     {{0, 0.4}, {1, 0.1}, {2, 0.6}, {3, -0.1}, {8, 0.5}});
    evaluator::result before, stagewise;
    ASSERT_EQ(oracle::evaluate_stagewise(*mGenerated, staged(), 1, before, stagewise), "");
    ASSERT_EQ(stagewise.views.count("t2"), 1u);
    EXPECT_EQ(stagewise.views.at("t2").front().producer, kInputsRequantization);
    expect_passes(5);
}

// ---- Their twins: a fault planted after the stages in the copy each row
// reads, named at that copy or after it.

// The PAD padding its row after its operand instead: the NOP, read as t2,
// hands t2 on, and the PAD's copy holds it a row early, which reads as a
// padding of t2 after it; the convolution reading it doubles t2 where the
// host's doubles the fill, named (seed 1: -0.331912 where t5 holds 0).
// In the wide network its columns padded two before and one after put t2
// a column on in the output t3, named there (seed 1: 2, the fill, where
// t3 holds -1.05 at element 21).
void padded_after(zun_nn_node& node) {
    zun_nn_padding& padding = dynamic_cast<zun_nn_pad_properties*>(node.properties())->padding();
    for (auto& amounts : padding.pads) std::swap(amounts.first, amounts.second);
}

struct held_fault {
    const char* name;
    std::vector<host_op> (*network)();
    std::vector<BremAdaptor_Config_t> config;
    const char* node;  // the planted node
    zun_nn_op_type op;
    void (*plant)(zun_nn_node& node);
    const char* named;  // the start of the report
};
void PrintTo(const held_fault& row, std::ostream* os) { *os << row.name; }

class OracleHeldOperandsFaultTest : public OracleHeldOperandsTest, public ::testing::WithParamInterface<held_fault> {};

TEST_P(OracleHeldOperandsFaultTest, IsNamed) {
    ASSERT_NO_FATAL_FAILURE(stage(GetParam().network(), GetParam().config));
    zun_nn_node* node = staged_node(GetParam().node, GetParam().op);
    ASSERT_NE(node, nullptr);
    ASSERT_NO_FATAL_FAILURE(GetParam().plant(*node));
    const std::string report = compared(staged(), 1);
    EXPECT_EQ(report.rfind(GetParam().named, 0), 0u) << report;
}

INSTANTIATE_TEST_SUITE_P(
    Planted, OracleHeldOperandsFaultTest,
    ::testing::Values(held_fault{"PadAfterTheTransposesNopPadsAfter", pad_after_a_transpose_of_ones, kVersion4, "op1",
                                 PAD, padded_after, "the graph stages move shared tensor \"t5\" (made by op2)"},
                      held_fault{"ConvertedInputsRequantizationRaised", sum_after_a_conversion_of_an_input,
                                 kFloatPipeline, kInputsRequantization, FUSED_ELEM_ADD, brem_test::raised_by_twenty,
                                 "the graph stages move shared tensor \"t2\" (made by "
                                 "super_add_op1_supernoderequant_before)"},
                      held_fault{"WidePadAfterTheTransposesNopPadsAfter", wide_pad_after_a_transpose_of_ones, kVersion4,
                                 "op1", PAD, padded_after, "the graph stages move output t3"}),
    ::testing::PrintToStringParamName());

// The networks above compile through the C API to a binary the reader
// takes.
struct held_network {
    const char* name;
    std::vector<host_op> (*build)();
    std::vector<BremAdaptor_Config_t> config;
};

class OracleHeldOperandsNetworkTest : public brem_test::networks::refusal_test,
                                      public ::testing::WithParamInterface<held_network> {};

TEST_P(OracleHeldOperandsNetworkTest, CompilesToABinaryTheReaderTakes) {
    ASSERT_EQ(compile(GetParam().build(), GetParam().config), BREM_ADAPTOR_SUCCESS) << mLog;
    const zun_test_ixo_model read = model();
    EXPECT_TRUE(read.faults.empty()) << read.faults_text();
    EXPECT_GE(read.graph_layers, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Networks, OracleHeldOperandsNetworkTest,
    ::testing::Values(held_network{"pad_after_a_transpose_of_ones", pad_after_a_transpose_of_ones, kVersion4},
                      held_network{"sum_after_a_conversion_of_an_input", sum_after_a_conversion_of_an_input,
                                   kFloatPipeline},
                      held_network{"wide_pad_after_a_transpose_of_ones", wide_pad_after_a_transpose_of_ones,
                                   kVersion4}),
    [](const ::testing::TestParamInfo<held_network>& info) { return std::string(info.param.name); });

}  // namespace
