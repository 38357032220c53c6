#include "transforms/accelerator/requantize/zun_nn_graph_transform_swap_requant_linear_act.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ir/zun_nn_clip_properties.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_graph_evaluator.h"
#include "tests/common/zun_test_graph_kit.h"
#include "tests/transforms/accelerator/zun_test_accel_kit.h"

namespace {

using transform_t = zun_nn_graph_transform_swap_requant_linear_act;

zun_test_tensor_desc int8_desc(bool is_signed) {
    return {{1, 4}, is_signed ? ZUN_NN_INT8 : ZUN_NN_UINT8,
            zun_test_accel::scaled(ZUN_NN_QUANT_TF8, 0.5f, 0, is_signed)};
}

// in(sign) -> q QUANTIZE -> a (op) -> out
std::vector<zun_test_kit_node> branch(const std::string& suffix, int32_t id, bool is_signed, zun_nn_op_type op) {
    return {{"in" + suffix, id, INPUT_NODE, NOP, int8_desc(is_signed)},
            {"q" + suffix, id + 1, OP_NODE, QUANTIZE, int8_desc(true)},
            {"a" + suffix, id + 2, OP_NODE, op, int8_desc(true)},
            {"out" + suffix, id + 3, OUTPUT_NODE}};
}

TEST(SwapRequantLinearActTest, SignedRequantMovesBehindTheActivation) {
    for (zun_nn_op_type op : {RELU, CLIP}) {
        zun_test_graph g = zun_test_kit_build(branch("", 0, true, op), {{"in", "q", "a", "out"}});
        ASSERT_TRUE(g);
        transform_t transform(*zun_nn_factory::get());
        bool changed = false;
        ASSERT_EQ(zun_test_accel::run(transform, g, changed), ZUN_NN_SUCCESS);
        EXPECT_TRUE(changed);
        EXPECT_EQ(g["a"]->parents(0), (zun_nn_node_list{g["in"]}));
        EXPECT_EQ(g["q"]->parents(0), (zun_nn_node_list{g["a"]}));
        EXPECT_EQ(g["q"]->children(0), (zun_nn_node_list{g["out"]}));
        EXPECT_EQ(zun_test_edges(*g.graph).size(), 3u);
        EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
    }
}

// A QUANTIZE with a second consumer is not a match.
TEST(SwapRequantLinearActTest, SharedRequantStays) {
    std::vector<zun_test_kit_node> nodes = branch("", 0, true, RELU);
    nodes.push_back({"other", 10, OUTPUT_NODE});
    zun_test_graph g = zun_test_kit_build(nodes, {{"in", "q", "a", "out"}, {"q", "other"}});
    ASSERT_TRUE(g);
    transform_t transform(*zun_nn_factory::get());
    EXPECT_TRUE(zun_test_accel::leaves_alone(transform, g));
}

// The unsigned match stays in place; the scan goes on to the signed one.
TEST(SwapRequantLinearActTest, UnsignedMatchIsSkippedAndTheNextSwapped) {
    std::vector<zun_test_kit_node> nodes = branch("1", 0, false, RELU);
    const std::vector<zun_test_kit_node> second = branch("2", 10, true, RELU);
    nodes.insert(nodes.end(), second.begin(), second.end());
    zun_test_graph g = zun_test_kit_build(nodes, {{"in1", "q1", "a1", "out1"}, {"in2", "q2", "a2", "out2"}});
    ASSERT_TRUE(g);
    transform_t transform(*zun_nn_factory::get());
    bool changed = false;
    ASSERT_EQ(zun_test_accel::run(transform, g, changed), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    EXPECT_EQ(g["a1"]->parents(0), (zun_nn_node_list{g["q1"]}));
    EXPECT_EQ(g["a2"]->parents(0), (zun_nn_node_list{g["in2"]}));
    EXPECT_EQ(g["q2"]->parents(0), (zun_nn_node_list{g["a2"]}));
    EXPECT_EQ(g["q2"]->children(0), (zun_nn_node_list{g["out2"]}));
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// ---- numbers before and after --------------------------------------------

const zun_nn_quant kNarrow(ZUN_NN_QUANT_TF8, 0.01f, 0, true, false);   // -1.28 .. 1.27
const zun_nn_quant kCoarse(ZUN_NN_QUANT_TF8, 0.05f, 0, true, false);   // -6.4 .. 6.35
const zun_nn_quant kRoomy(ZUN_NN_QUANT_TF16, 0.01f, 0, true, false);   // -327.68 .. 327.67
const zun_nn_quant kWhole(ZUN_NN_QUANT_TF8, 1.0f, 0, true, false);     // -128 .. 127

struct swap_numbers_row {
    std::string name;
    zun_nn_op_type op;
    zun_nn_float_range clip;         // CLIP only
    zun_nn_quant requantized;        // the QUANTIZE's output
    zun_nn_quant activated;          // the activation's output
    bool swapped;
    std::vector<double> expected;    // for x = 5, -10, 0.5, -0.5, before and after
};
void PrintTo(const swap_numbers_row& row, std::ostream* os) { *os << row.name; }

// in (INT8 at 0.5) -> q QUANTIZE -> a (op; a PRELU reads slope 0.1) -> out.
zun_test_graph swap_chain(const swap_numbers_row& row) {
    const zun_nn_data_type requant_type = row.requantized.get_data_type();
    const zun_nn_data_type act_type = row.activated.get_data_type();
    std::vector<zun_test_kit_node> nodes = {
        {"in", 0, INPUT_NODE, NOP, int8_desc(true)},
        {"q", 1, OP_NODE, QUANTIZE, {{1, 4}, requant_type, row.requantized}},
        {"a", 2, OP_NODE, row.op, {{1, 4}, act_type, row.activated}},
        {"out", 3, OUTPUT_NODE}};
    std::vector<zun_test_edge_desc> edges;
    if (row.op == PRELU) {
        nodes.push_back({"slope", 4, CONSTANT_NODE, NOP, {{1}, ZUN_NN_FLOAT32}});
        edges.push_back({"slope", 0, "a", 1});
    }
    zun_test_graph g = zun_test_kit_build(nodes, {{"in", "q", "a", "out"}}, edges);
    if (!g) {
        return g;
    }
    if (row.op == PRELU && !zun_test_accel::fill<float>(g, "slope", {0.1f})) {
        return zun_test_graph();
    }
    if (auto* record = dynamic_cast<zun_nn_clip_properties*>(g["a"]->properties())) {
        record->clip_range() = row.clip;
    }
    return g;
}

std::vector<double> swap_output(const zun_test_graph& g) {
    zun_test_graph_evaluator::result result;
    const std::string failure = zun_test_graph_evaluator::evaluate(
        *g.graph, {{g["in"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->name(), {5.0, -10.0, 0.5, -0.5}}}, result);
    EXPECT_EQ(failure, "") << zun_test_graph_evaluator::listing(*g.graph);
    return result.outputs["out"];
}

void expect_near(const std::vector<double>& got, const std::vector<double>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_NEAR(got[i], want[i], 1e-6) << "element " << i;
    }
}

class SwapRequantLinearActNumbersTest : public ::testing::TestWithParam<swap_numbers_row> {};

TEST_P(SwapRequantLinearActNumbersTest, TheChainComputesTheSame) {
    const swap_numbers_row& row = GetParam();
    zun_test_graph before = swap_chain(row);
    ASSERT_TRUE(before);
    expect_near(swap_output(before), row.expected);

    zun_test_graph g = swap_chain(row);
    ASSERT_TRUE(g);
    transform_t transform(*zun_nn_factory::get());
    bool changed = false;
    ASSERT_EQ(zun_test_accel::run(transform, g, changed), ZUN_NN_SUCCESS);
    EXPECT_EQ(changed, row.swapped);
    EXPECT_EQ(g["q"]->parents(0) == (zun_nn_node_list{g["a"]}), row.swapped);
    // The consumer reads the tensor the activation wrote before.
    EXPECT_EQ(g["out"]->get_tensor(ZUN_NN_PORT_INPUT, 0)->name(), before["a"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->name());
    EXPECT_EQ(g["out"]->get_tensor(ZUN_NN_PORT_INPUT, 0)->quantization(), row.activated);
    expect_near(swap_output(g), row.expected);
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// By hand: the requantization saturates at +-1.28 (step 0.01), the
// activation's output rounds to 0.05 (half away from zero).
INSTANTIATE_TEST_SUITE_P(
    Rows, SwapRequantLinearActNumbersTest,
    ::testing::Values(
        // CLIP [2, 3] lies beyond what the requantization holds: before,
        // every value is clipped up to 2; swapped, the requantization would
        // saturate 2 and 3 to 1.27.
        swap_numbers_row{"clip_beyond_the_requant_range", CLIP, {2.0f, 3.0f}, kNarrow, kCoarse, false,
                         {2.0, 2.0, 2.0, 2.0}},
        // The PRELU scales -1.28 (saturated from -10) to -0.128 -> -0.15;
        // swapped, -10 x 0.1 = -1 would pass the requantization whole.
        swap_numbers_row{"prelu_after_saturation", PRELU, {}, kNarrow, kCoarse, false, {1.25, -0.15, 0.5, -0.05}},
        swap_numbers_row{"relu_inside_the_requant_range", RELU, {}, kNarrow, kNarrow, true, {1.27, 0.0, 0.5, 0.0}},
        swap_numbers_row{"clip_inside_the_requant_range", CLIP, {0.0f, 1.0f}, kNarrow, kNarrow, true,
                         {1.0, 0.0, 0.5, 0.0}},
        // Nothing saturates before the PRELU, nor after it.
        swap_numbers_row{"prelu_with_room", PRELU, {}, kRoomy, kRoomy, true, {5.0, -1.0, 0.5, -0.05}},
        // The activation's output lies on another record than the
        // requantization's: 5 saturates to 1.27, then rounds to 1.25 on the
        // 0.05 grid; the consumer keeps reading that record after the swap.
        swap_numbers_row{"relu_onto_a_coarser_record", RELU, {}, kNarrow, kCoarse, true, {1.25, 0.0, 0.5, 0.0}},
        // 5 passes the 0.05 grid whole, then saturates to 1.27 on 0.01.
        swap_numbers_row{"relu_onto_a_narrower_record", RELU, {}, kCoarse, kNarrow, true, {1.27, 0.0, 0.5, 0.0}},
        // The requantization rounds 5 and 0.5 to 5 and 1 (half away from
        // zero), which the clip takes to 0.3; swapped, it would round the
        // clipped 0.3 to 0, 30 steps of 0.01 off.
        swap_numbers_row{"clip_bound_off_a_coarse_grid", CLIP, {0.0f, 0.3f}, kWhole, kNarrow, false,
                         {0.3, 0.0, 0.3, 0.0}},
        // -0.5 rounds to -1, times 0.1 gives -0.1; swapped, -0.5 x 0.1 =
        // -0.05 would round to 0 on the whole numbers, 10 steps of 0.01 off.
        swap_numbers_row{"prelu_behind_a_coarse_grid", PRELU, {}, kWhole, kNarrow, false, {1.27, -1.0, 1.0, -0.1}}),
    [](const auto& info) { return info.param.name; });

TEST(SwapRequantLinearActTest, NamesAndInfo) {
    transform_t transform(*zun_nn_factory::get());
    EXPECT_EQ(transform.name(), "swap_requant_linear_act");
    EXPECT_EQ(transform.info(), "swap requant and linear activation");
}

}  // namespace
