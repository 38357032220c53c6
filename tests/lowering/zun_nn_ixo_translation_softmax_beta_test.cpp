// The log-softmax layer (axis and Q factors) has no field for beta: a
// record that scales its input is refused, naming beta, with no layer built.

#include <gtest/gtest.h>

#include <string>

#include "ir/zun_nn_node.h"
#include "ir/zun_nn_softmax_properties.h"
#include "ir/zun_nn_status.h"
#include "lowering/targets/zun_nn_target_ixo_generic.h"
#include "lowering/zun_nn_ixo_translation.h"
#include "tests/common/zun_test_graphs.h"
#include "tests/lowering/zun_test_layers.h"
#include "tests/lowering/zun_test_lowering_fakes.h"

namespace {

// One row holds the operand type, the beta written into the node and the refusal text expected,
// which is compared whole, so a changed wording fails the test.
struct beta_case {
    const char* name;
    zun_nn_data_type type;
    float beta;
    std::string rule;  // empty: the layer is built
};
void PrintTo(const beta_case& c, std::ostream* os) { *os << c.name; }

class LogSoftmaxBeta : public ::testing::TestWithParam<beta_case> {};

TEST_P(LogSoftmaxBeta, LayerBuiltOnlyForBetaOne) {
    const beta_case& c = GetParam();
    // One operand serves as both input and output. Only the int8 rows carry a quantization, scale
    // 1/16 with offset 0; the float row uses the default one.
    const zun_test_operand operand = {
        {1, 16}, false, c.type,
        c.type == ZUN_NN_INT8 ? zun_test_quant(ZUN_NN_QUANT_TF8, 1.0f / 16, 0) : zun_nn_quant()};
    zun_test_graph g = zun_test_single_op(LOGSOFTMAX, {operand}, operand);
    ASSERT_TRUE(g);
    zun_nn_node& node = *g["op"];
    // The cast is to a reference, so a node with other properties throws std::bad_cast here
    // instead of having beta written into the wrong object.
    dynamic_cast<zun_nn_softmax_properties&>(*node.properties()).beta() = c.beta;
    zun_test_lowering env;
    zun_nn_target_ixo_generic target(node, env.compiler);
    target.set_index(2);
    // An empty rule means success: the row with beta 1 must return success, record no refusal and
    // hold a layer, while beta 2 must return unsupported, record the full text and leave the layer
    // null.
    EXPECT_EQ(zun_nn_ixo_translation::convert(target, node), c.rule.empty() ? ZUN_NN_SUCCESS : ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_EQ(target.refusal_rule(), c.rule);
    EXPECT_EQ(target.get_ixo_layer() != nullptr, c.rule.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, LogSoftmaxBeta,
    ::testing::Values(beta_case{"int8_beta_1", ZUN_NN_INT8, 1.0f, ""},
                      beta_case{"int8_beta_2", ZUN_NN_INT8, 2.0f,
                                "beta (key 1) 2 given; the log-softmax layer has no field for it, so it computes "
                                "only beta 1"},
                      beta_case{"float_beta_minus_half", ZUN_NN_FLOAT32, -0.5f,
                                "beta (key 1) -0.5 given; the log-softmax layer has no field for it, so it computes "
                                "only beta 1"}),
    [](const ::testing::TestParamInfo<beta_case>& info) { return std::string(info.param.name); });

}  // namespace
