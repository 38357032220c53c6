#include "transforms/accelerator/softmax/zun_nn_graph_transform_ixo_fold_quant_softmax.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ir/zun_nn_axis_properties.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_test_graph_kit.h"
#include "tests/transforms/accelerator/softmax/zun_test_softmax.h"
#include "tests/transforms/accelerator/zun_test_accel_kit.h"

namespace {

using namespace zun_test_softmax;
using zun_test_accel::out0;

const float k7 = std::ldexp(1.0f, -7);
const float k8 = std::ldexp(1.0f, -8);

// in {2^-7, offset 1} -> q1 -> sm -> q2 {out_scale, offset -128} -> out
zun_test_graph quant_sandwich(float out_scale) {
    return zun_test_kit_build({{"in", 0, INPUT_NODE, NOP, int8_desc(k7, 1)},
                               {"q1", 1, OP_NODE, QUANTIZE, int8_desc(0.25f, 0)},
                               {"sm", 2, OP_NODE, SOFTMAX, int8_desc(0.5f, 0)},
                               {"q2", 3, OP_NODE, QUANTIZE, int8_desc(out_scale, -128)},
                               {"out", 4, OUTPUT_NODE}},
                              {{"in", "q1", "sm", "q2", "out"}});
}

class FoldQuantSoftmaxTest : public ::testing::Test {
protected:
    int run(zun_test_graph& g) { return zun_test_accel::run(transform_, g, changed_); }
    zun_nn_graph_transform_ixo_fold_quant_softmax transform_{*zun_nn_factory::get()};
    bool changed_ = false;
};

// Input: 2^-7 x 1 x 2^20 = 8192 at shift 0, offset term 8192 x 1; output:
// 2^-25 / 2^-8 = 1 / 2^17, offset term 128. The softmax then writes q2's
// tensor itself.
TEST_F(FoldQuantSoftmaxTest, QuantizeOnBothSidesFold) {
    zun_test_graph g = quant_sandwich(k8);
    ASSERT_TRUE(g);
    const zun_nn_tensor* written = out0(g, "q2");
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed_);
    EXPECT_EQ(zun_test_edges(*g.graph), (std::vector<std::string>{"in:0->sm:0", "sm:0->out:0"}));
    EXPECT_EQ(out0(g, "sm"), written);
    EXPECT_EQ(g["out"]->get_tensor(ZUN_NN_PORT_INPUT, 0), written);
    EXPECT_EQ(record(g)->input_requant(), requant(8192, 0, 8192));
    EXPECT_EQ(record(g)->output_requant(), requant(1, 17, 128));
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// A scalar folded before scales the input factor: 2^-7 x 0.5 x 2^20 = 4096.
TEST_F(FoldQuantSoftmaxTest, InputFactorIncludesTheFusedScalar) {
    zun_test_graph g = quant_sandwich(k8);
    ASSERT_TRUE(g);
    record(g)->fused_mul_scalar() = 0.5f;
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    EXPECT_EQ(record(g)->input_requant(), requant(4096, 0, 4096));
}

// 2^-25 / 2^-45 = 2^20 is out of reach: q2 stays, q1 still folds.
TEST_F(FoldQuantSoftmaxTest, UnreachableOutputLeavesItsQuantize) {
    zun_test_graph g = quant_sandwich(std::ldexp(1.0f, -45));
    ASSERT_TRUE(g);
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed_);
    EXPECT_EQ(zun_test_edges(*g.graph), (std::vector<std::string>{"in:0->sm:0", "sm:0->q2:0", "q2:0->out:0"}));
    EXPECT_EQ(record(g)->output_requant(), requant(1, 0, 0));
}

// sm1 -> q -> sm2: q matches after sm1 and before sm2. Folding it into sm2
// removes it, and the output side, matched afterwards, no longer sees it.
TEST_F(FoldQuantSoftmaxTest, QuantizeBetweenTwoSoftmaxesFoldsOnce) {
    zun_test_graph g = zun_test_kit_build({{"in", 0, INPUT_NODE, NOP, int8_desc(k7, 0)},
                                           {"sm1", 1, OP_NODE, SOFTMAX, int8_desc(k7, 0)},
                                           {"q", 2, OP_NODE, QUANTIZE, int8_desc(k8, 0)},
                                           {"sm2", 3, OP_NODE, SOFTMAX, int8_desc(k8, 0)},
                                           {"out", 4, OUTPUT_NODE}},
                                          {{"in", "sm1", "q", "sm2", "out"}});
    ASSERT_TRUE(g);
    ASSERT_EQ(run(g), ZUN_NN_SUCCESS);
    EXPECT_EQ(zun_test_edges(*g.graph), (std::vector<std::string>{"in:0->sm1:0", "sm1:0->sm2:0", "sm2:0->out:0"}));
    // sm2 reads q's input, sm1's 2^-7 output.
    EXPECT_EQ(record(g, "sm2")->input_requant(), requant(8192, 0, 0));
    EXPECT_EQ(record(g, "sm1")->output_requant(), requant(1, 0, 0));
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

TEST_F(FoldQuantSoftmaxTest, ForeignSoftmaxRecordGivesFiveWithoutEdits) {
    zun_test_graph g = quant_sandwich(k8);
    ASSERT_TRUE(g);
    g["sm"]->set_properties(new zun_nn_axis_properties());
    const std::string before = zun_test_snapshot(*g.graph);
    EXPECT_EQ(run(g), ZUN_NN_ERR_INVALID);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

TEST_F(FoldQuantSoftmaxTest, QuantizeWithoutInputGivesFive) {
    zun_test_graph g = quant_sandwich(k8);
    ASSERT_TRUE(g);
    ASSERT_EQ(g.graph->remove_edge(*g["in"], 0, *g["q1"], 0), ZUN_NN_SUCCESS);
    bool changed = false;
    EXPECT_EQ(transform_.fold_in_quant_2_softmax(*g["q1"], *g["sm"], *g.graph, changed), ZUN_NN_ERR_INVALID);
    EXPECT_FALSE(changed);
}

TEST_F(FoldQuantSoftmaxTest, NameAndInfo) {
    EXPECT_EQ(transform_.name(), "fold_quant_softmax");
    EXPECT_EQ(transform_.info(), "Fold in/out quant nodes into softmax node");
}

}  // namespace
