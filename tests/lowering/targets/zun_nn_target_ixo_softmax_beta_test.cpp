// The softmax layer carries beta only in its input conversion, which the
// fixed-point set-up fills: a layer that would drop it is refused, naming
// beta, rather than written.

#include "lowering/targets/zun_nn_target_ixo_softmax.h"

#include <gtest/gtest.h>

#include <string>

#include "ir/zun_nn_softmax_properties.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_test_graphs.h"
#include "tests/lowering/zun_test_layers.h"
#include "tests/lowering/targets/zun_test_op_target.h"

namespace {

const zun_test_operand kInt8 = {{1, 16}, false, ZUN_NN_INT8, zun_test_quant(ZUN_NN_QUANT_TF8, 1.0f / 128, 0)};
const zun_test_operand kFloat = {{1, 16}, false, ZUN_NN_FLOAT32, zun_nn_quant()};

struct beta_case {
    const char* name;
    bool fixed_point;
    float beta;
    float fused;
    std::string rule;  // empty: the layer is written
};
void PrintTo(const beta_case& c, std::ostream* os) { *os << c.name; }

class SoftmaxTargetBeta : public zun_test_op_target<zun_nn_target_ixo_softmax>,
                          public ::testing::WithParamInterface<beta_case> {};

TEST_P(SoftmaxTargetBeta, WrittenOnlyWhereTheLayerCarriesBeta) {
    const beta_case& c = GetParam();
    const zun_test_operand& operand = c.fixed_point ? kInt8 : kFloat;
    build_op(SOFTMAX, {operand}, operand, 2);
    auto& record = dynamic_cast<zun_nn_softmax_properties&>(*node().properties());
    record.beta() = c.beta;
    record.fused_mul_scalar() = c.fused;
    EXPECT_EQ(target->process(), c.rule.empty() ? ZUN_NN_SUCCESS : ZUN_NN_ERR_UNSUPPORTED);
    EXPECT_EQ(target->refusal_rule(), c.rule);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SoftmaxTargetBeta,
    ::testing::Values(
        beta_case{"float_beta_1", false, 1.0f, 1.0f, ""},
        beta_case{"float_beta_2", false, 2.0f, 1.0f,
                  "beta (key 1) 2 given; the FLOAT32 softmax layer has no field for it, so it computes only beta 1"},
        // A fused scalar scales the input just as beta does.
        beta_case{"float_fused_scalar", false, 1.0f, 0.5f,
                  "beta (key 1) 0.5 given; the FLOAT32 softmax layer has no field for it, so it computes only "
                  "beta 1"},
        // Set up: beta 2 sits in the fused scalar and in the input triple.
        beta_case{"fixed_point_set_up", true, 1.0f, 2.0f, ""},
        // Not set up: the input triple knows nothing of beta.
        beta_case{"fixed_point_not_set_up", true, 2.0f, 1.0f,
                  "beta (key 1) 2 given; the INT8 softmax layer has no field for it, so it computes only beta 1"}),
    [](const ::testing::TestParamInfo<beta_case>& info) { return std::string(info.param.name); });

}  // namespace
