#include "transforms/accelerator/folding/zun_nn_graph_transform_ixo_fold_quant_into_act.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tests/transforms/accelerator/folding/zun_test_super_folds.h"

namespace {

using transform_t = zun_nn_graph_transform_ixo_fold_quant_into_act;

const zun_nn_quant kQuantizeOut(ZUN_NN_QUANT_TF16, 0.01f, 0, true, true);
// 32 bits at 0.001: range and step make the QUANTIZE's record redundant.
const zun_nn_quant kWideAct(ZUN_NN_QUANT_TF32, 0.001f, 0, true, true);

// in -> act(out: `act_quant`) -> q(QUANTIZE, out: INT16 scale 0.01) -> out
zun_test_graph act_quantize(zun_nn_op_type act, int graph_type, const zun_nn_quant& act_quant = kWideAct) {
    zun_test_graph g = zun_test_kit_build(
        {{"in", 0, INPUT_NODE, NOP, {{1, 8}, ZUN_NN_INT16, kQuantizeOut}},
         {"act", 1, OP_NODE, act, {{1, 8}, act_quant.get_data_type(), act_quant}},
         {"q", 2, OP_NODE, QUANTIZE, {{1, 8}, ZUN_NN_INT16, kQuantizeOut}},
         {"out", 3, OUTPUT_NODE}},
        {{"in", "act", "q", "out"}});
    if (g) {
        g.graph->graph_type() = graph_type;
    }
    return g;
}

class FoldQuantIntoActTest : public ::testing::TestWithParam<zun_nn_op_type> {};

TEST_P(FoldQuantIntoActTest, ActivationWritesTheQuantizedTensor) {
    zun_test_graph g = act_quantize(GetParam(), 0);
    ASSERT_TRUE(g);
    const zun_nn_tensor* quantized = zun_test_out(g, "q");
    transform_t transform(*zun_nn_factory::get());
    bool changed = false;
    ASSERT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);
    EXPECT_EQ(g.graph->get_node_by_name("q"), nullptr);
    EXPECT_EQ(zun_test_out(g, "act"), quantized);
    EXPECT_EQ(quantized->get_data_type(), ZUN_NN_INT16);
    EXPECT_EQ(zun_test_edges(*g.graph), (std::vector<std::string>{"in:0->act:0", "act:0->out:0"}));
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

INSTANTIATE_TEST_SUITE_P(Activations, FoldQuantIntoActTest, ::testing::Values(RELU, CLIP, SIGMOID));

// A RELU of 100 and of 20 (raw 10000 and 2000 at 0.01): the records its
// result passes through after the activation, each quantizing it (and
// clamping it to its grid), in graph order: the activation's output record
// unless it writes the QUANTIZE's tensor, then the QUANTIZE's while it is
// there. The raw values on the graph's output.
std::vector<int> relu_outputs(const zun_test_graph& g) {
    std::vector<int> raw;
    for (float x : {100.0f, 20.0f}) {
        float value = x > 0.0f ? x : 0.0f;
        int q = 0;
        std::vector<const zun_nn_quant*> records = {&zun_test_out(g, "act")->quantization()};
        if (g.graph->get_node_by_name("q") != nullptr) {
            records.push_back(&zun_test_out(g, "q")->quantization());
        }
        for (const zun_nn_quant* record : records) {
            record->quantize(value, q);
            value = (static_cast<float>(q) + static_cast<float>(record->encoding.offset)) * record->encoding.scale;
        }
        raw.push_back(q);
    }
    return raw;
}

struct saturation_row {
    const char* name;
    zun_nn_quant act_quant;
    bool folded;
    std::vector<int> expected;  // before and after
};
void PrintTo(const saturation_row& row, std::ostream* os) { *os << row.name; }

class FoldQuantIntoActSaturationTest : public ::testing::TestWithParam<saturation_row> {};

TEST_P(FoldQuantIntoActSaturationTest, TheNumbersStay) {
    const saturation_row& row = GetParam();
    zun_test_graph g = act_quantize(RELU, 0, row.act_quant);
    ASSERT_TRUE(g);
    ASSERT_EQ(relu_outputs(g), row.expected);
    transform_t transform(*zun_nn_factory::get());
    bool changed = false;
    ASSERT_EQ(zun_test_run_transform(transform, *g.graph, changed), ZUN_NN_SUCCESS);
    EXPECT_EQ(changed, row.folded);
    EXPECT_EQ(g.graph->get_node_by_name("q") == nullptr, row.folded);
    EXPECT_EQ(relu_outputs(g), row.expected);
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

INSTANTIATE_TEST_SUITE_P(
    Records, FoldQuantIntoActSaturationTest,
    ::testing::Values(
        // The RELU's own INT8 record at 0.5 clamps at 63.5: 6350 and 2000
        // through the QUANTIZE. Folded, the RELU would write INT16 at 0.01
        // and give 10000.
        saturation_row{"own_record_saturating_stays", zun_test_tf8(0.5f), false, {6350, 2000}},
        // 32 bits at 0.001 clamp nothing: 10000 and 2000 both ways.
        saturation_row{"wide_record_folds", kWideAct, true, {10000, 2000}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FoldQuantIntoActOtherTest, FloatGraphIsLeftAlone) {
    zun_test_graph g = act_quantize(RELU, 1);
    ASSERT_TRUE(g);
    transform_t transform(*zun_nn_factory::get());
    zun_test_expect_no_change(transform, *g.graph);
}

TEST(FoldQuantIntoActOtherTest, MatchWithoutQuantizeGivesFive) {
    zun_test_graph g = act_quantize(RELU, 0);
    ASSERT_TRUE(g);
    transform_t transform(*zun_nn_factory::get());
    zun_nn_sub_graph match;
    match.add(g["in"]);
    match.add(g["act"]);
    EXPECT_EQ(transform.transform_subgraph(match, *g.graph), ZUN_NN_ERR_INVALID);
}

}  // namespace
