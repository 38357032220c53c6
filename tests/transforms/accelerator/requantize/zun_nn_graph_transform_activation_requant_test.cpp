/*
 * Runs the pass on a fixed-point graph with one PReLU and checks that the node ends up between two
 * requantize nodes: one lifts its data input to a 32-bit record, the other brings the result back
 * to the record the output had before. The new nodes are made by the pass, so the tests reach them
 * by walking from the PReLU to its parents and children. The step tests replace the records of the
 * same graph before the run. The remaining cases cover graphs the pass has to leave alone or
 * refuse.
 */
#include "transforms/accelerator/requantize/zun_nn_graph_transform_activation_requant.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_meta_entry.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_test_graph_kit.h"
#include "tests/transforms/accelerator/zun_test_accel_kit.h"

namespace {

using zun_test_accel::out0;
using zun_test_accel::record;

// Ranges exactly as written (the scales do not matter here).
const zun_nn_quant kInput = record(ZUN_NN_QUANT_TF8, 10.0f / 255.0f, 26, -4.0f, 6.0f);
const zun_nn_quant kOutput = record(ZUN_NN_QUANT_TF8, 7.0f / 255.0f, 36, -1.0f, 6.0f);

// in [-4, 6] -> prelu [-1, 6] -> out, slope constant on input 1.
zun_test_graph prelu_graph() {
    return zun_test_accel::fixed_point(zun_test_kit_build({{"in", 0, INPUT_NODE, NOP, {{1, 8}, ZUN_NN_INT8, kInput}},
                                                           {"slope", 1, CONSTANT_NODE, NOP, {{1}, ZUN_NN_FLOAT32}},
                                                           {"prelu", 2, OP_NODE, PRELU, {{1, 8}, ZUN_NN_INT8, kOutput}},
                                                           {"out", 3, OUTPUT_NODE}},
                                                          {{"in", "prelu", "out"}}, {{"slope", 0, "prelu", 1}}));
}

class ActivationRequantTest : public ::testing::Test {
protected:
    int run(zun_test_graph& g) { return zun_test_accel::run(transform_, g, changed_); }
    zun_nn_graph_transform_activation_requant transform_{*zun_nn_factory::get()};
    bool changed_ = false;
};

// d = max(|min(-1, -4)|, |max(6, 6)|) = 6: the TF16 grid of [-6, 6] steps by
// 12 / 65535, and q32 is TF32 at that scale, offset 0.
TEST_F(ActivationRequantTest, PreluRunsOnAWide32BitGrid) {
    zun_test_graph g = prelu_graph();
    ASSERT_TRUE(g);
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed_);

    zun_nn_node* before = g["prelu"]->parents(0).at(0);
    EXPECT_EQ(before->op_type(), QUANTIZE);
    EXPECT_EQ(before->name(), "prelurequant_before");
    const zun_nn_tensor* wide_in = before->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    const zun_nn_tensor* wide_out = out0(g, "prelu");
    // Both sides of the PReLU have to carry one record, so the same expectations run over its
    // input and output tensors.
    for (const zun_nn_tensor* wide : {wide_in, wide_out}) {
        EXPECT_EQ(wide->get_data_type(), ZUN_NN_INT32);
        EXPECT_EQ(wide->quantization().type, ZUN_NN_QUANT_TF32);
        EXPECT_FLOAT_EQ(wide->quantization().encoding.scale, 12.0f / 65535.0f);
        EXPECT_EQ(wide->quantization().encoding.offset, 0);
        EXPECT_TRUE(wide->quantization().is_signed);
    }
    EXPECT_TRUE(wide_out->valid_shape());

    zun_nn_node* after = g["prelu"]->children(0).at(0);
    EXPECT_EQ(after->name(), "prelurequant_after");
    // The original 8-bit record moves behind the second node, so out reads the same format as
    // before the pass.
    EXPECT_EQ(after->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->quantization(), kOutput);
    EXPECT_EQ(after->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->get_data_type(), ZUN_NN_INT8);
    EXPECT_EQ(after->children(0), (zun_nn_node_list{g["out"]}));
    // Only input 0 is requantized; the slope still comes straight from its constant.
    EXPECT_EQ(g["prelu"]->parents(1), (zun_nn_node_list{g["slope"]}));
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// The 32-bit record where the output's step is finer than the 16-bit grid
// of [-d, d]: the PReLU writes its result on the output's step.
struct wide_step_row {
    const char* name;
    zun_nn_quant in;
    zun_nn_quant out;
    // The rows fit min(2d / 65535, max(output step, d / 2^26)). With d = 1000 the wide grid steps
    // by 0.0305 and the output by 1e-9, so the lower limit 1.49e-5 wins; with d = 6 the output's
    // 0.0002 is coarser than 0.000183, so the wide grid stays.
    float step;  // q32's, worked by hand
};

// INT16 input on 0.0650154 ([-2130.42, 2130.36]) into an INT16 output on
// 0.00365235 ([-119.68, 119.68]): d = 2130.42, 2d / 65535 = 0.0650164, 17.8
// output steps; q32 takes 0.00365235. An output on 1e-9 against d = 1000
// stops at 1000 / 2^26 = 1.4901161e-5. An output step just coarser than
// 12 / 65535 keeps the 16-bit grid's.
const wide_step_row kWideStepRows[] = {
    {"OutputFinerThanTheWideGrid", record(ZUN_NN_QUANT_TF16, 0.0650154f, 0, -2130.4246f, 2130.3596f),
     record(ZUN_NN_QUANT_TF16, 0.00365235f, 0, -119.6802f, 119.6766f), 0.00365235f},
    {"FinestStepHoldsSixteenTimesTheRange", record(ZUN_NN_QUANT_TF16, 1000.0f / 32767.0f, 0, -1000.0f, 1000.0f),
     record(ZUN_NN_QUANT_TF8, 1e-9f, 0, -1.28e-7f, 1.27e-7f), 1.4901161e-5f},
    {"OutputCoarserKeepsTheWideGrid", kInput, record(ZUN_NN_QUANT_TF8, 0.0002f, 0, -0.0256f, 0.0254f),
     12.0f / 65535.0f},
};

// WithParamInterface adds the parameter to a fixture that already derives from Test; TestWithParam
// would bring in a second Test base.
class ActivationRequantStepTest : public ActivationRequantTest,
                                  public ::testing::WithParamInterface<wide_step_row> {};

TEST_P(ActivationRequantStepTest, WideRecordIsNoCoarserThanTheOutput) {
    const wide_step_row& row = GetParam();
    zun_test_graph g = prelu_graph();
    ASSERT_TRUE(g);
    // The records are replaced before the run because the pass works out d and the step from them;
    // the tensors keep the INT8 type given by prelu_graph.
    out0(g, "in")->quantization() = row.in;
    out0(g, "prelu")->quantization() = row.out;
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    const zun_nn_tensor* wide_in = g["prelu"]->parents(0).at(0)->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    const zun_nn_tensor* wide_out = out0(g, "prelu");
    for (const zun_nn_tensor* wide : {wide_in, wide_out}) {
        EXPECT_EQ(wide->get_data_type(), ZUN_NN_INT32);
        EXPECT_FLOAT_EQ(wide->quantization().encoding.scale, row.step);
        EXPECT_EQ(wide->quantization().encoding.offset, 0);
    }
    const zun_nn_node* after = g["prelu"]->children(0).at(0);
    EXPECT_EQ(after->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->quantization(), row.out);
}

// Only the derived suite is repeated for the rows; the TEST_F cases of its base run once.
INSTANTIATE_TEST_SUITE_P(Rows, ActivationRequantStepTest, ::testing::ValuesIn(kWideStepRows),
                         [](const ::testing::TestParamInfo<wide_step_row>& info) { return info.param.name; });

TEST_F(ActivationRequantTest, FloatGraphIsLeftAlone) {
    zun_test_graph g = prelu_graph();
    ASSERT_TRUE(g);
    // The PReLU and its 8-bit records are still there, so the graph type alone keeps the pass
    // away.
    g.graph->graph_type() = ZUN_NN_GRAPH_FLOAT;
    EXPECT_TRUE(zun_test_accel::leaves_alone(transform_, g));
}

TEST_F(ActivationRequantTest, GraphWithoutPreluIsLeftAlone) {
    // The reverse case: the graph type fits, but there is no PReLU to wrap.
    zun_test_graph g = zun_test_accel::fixed_point(zun_test_accel::relu_line());
    ASSERT_TRUE(g);
    EXPECT_TRUE(zun_test_accel::leaves_alone(transform_, g));
}

TEST_F(ActivationRequantTest, PreluWithoutInputGivesFive) {
    zun_test_graph g = prelu_graph();
    ASSERT_TRUE(g);
    ASSERT_EQ(g.graph->remove_edge(*g["in"], 0, *g["prelu"], 0), ZUN_NN_SUCCESS);
    // Taken after the edge is gone, so it holds the graph as the pass receives it and shows that
    // nothing was inserted before the error.
    const std::string before = zun_test_snapshot(*g.graph);
    EXPECT_EQ(run(g), ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

TEST_F(ActivationRequantTest, NameAndInfo) {
    EXPECT_EQ(transform_.name(), "activation_requant");
    EXPECT_EQ(transform_.info(), "adding requantize nodes to activation nodes that only support int32");
}

}  // namespace
