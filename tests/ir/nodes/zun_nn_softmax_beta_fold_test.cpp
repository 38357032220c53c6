// Folding a SOFTMAX or LOGSOFTMAX of constant data computes the host's
// softmax(beta x): the record's beta, times its fused scalar, scales the
// input before the row is normalised.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/zun_test_tensors.h"
#include "ir/zun_nn_softmax_properties.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_nn_op_node_test_util.h"

namespace {

using zun_test::as_constant;
using zun_test::attach;
using zun_test::attach_input;
using zun_test::is_constant;
using zun_test::make_default_op_node;

struct fold_row {
    std::string name;
    zun_nn_op_type op;
    float beta;
    float fused;
    std::vector<float> expected;
};
void PrintTo(const fold_row& row, std::ostream* os) { *os << row.name; }

class SoftmaxBetaFoldTest : public ::testing::TestWithParam<fold_row> {};

// The row x = {0, 1, 2} along the last axis.
TEST_P(SoftmaxBetaFoldTest, ScalesTheInputByBeta) {
    const fold_row& row = GetParam();
    zun_test::node_ptr node = make_default_op_node(row.op);
    ASSERT_NE(node, nullptr);
    auto* record = dynamic_cast<zun_nn_softmax_properties*>(node->properties());
    ASSERT_NE(record, nullptr);
    record->beta() = row.beta;
    record->fused_mul_scalar() = row.fused;
    as_constant(attach_input(*node, 0, zun_test::make_tensor<float>(ZUN_NN_FLOAT32, {1, 3}, {0.0f, 1.0f, 2.0f})));
    zun_nn_tensor* y = attach(*node, ZUN_NN_PORT_OUTPUT, 0, zun_test::make_empty_tensor(ZUN_NN_FLOAT32, {1, 3}));
    bool done = false;
    ASSERT_EQ(node->forward(done), ZUN_NN_SUCCESS);
    EXPECT_TRUE(done);
    EXPECT_TRUE(is_constant(*y));
    const std::vector<float> got = zun_test::read_values<float>(*y);
    ASSERT_EQ(got.size(), row.expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_NEAR(got[i], row.expected[i], 1e-5) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SoftmaxBetaFoldTest,
    ::testing::Values(
        // {0, 2, 4}: e^0, e^2 = 7.3890561, e^4 = 54.5981500 over their sum
        // 62.9872061.
        fold_row{"beta_2", SOFTMAX, 2.0f, 1.0f, {0.0158762f, 0.1173104f, 0.8668133f}},
        // {0, -1, -2}: 1, e^-1 = 0.3678794, e^-2 = 0.1353353 over 1.5032147.
        fold_row{"beta_minus_1", SOFTMAX, -1.0f, 1.0f, {0.6652410f, 0.2447285f, 0.0900306f}},
        // Every beta x is 0: a uniform row.
        fold_row{"beta_0", SOFTMAX, 0.0f, 1.0f, {1.0f / 3.0f, 1.0f / 3.0f, 1.0f / 3.0f}},
        // {0, 100, 200}: e^200 overflows a float; shifted by the largest beta x
        // the row is e^-200, e^-100, 1, that is 0, 0, 1.
        fold_row{"beta_100", SOFTMAX, 100.0f, 1.0f, {0.0f, 0.0f, 1.0f}},
        // {0, -100, -200}: the largest beta x is at x = 0, not at the largest x.
        fold_row{"beta_minus_100", SOFTMAX, -100.0f, 1.0f, {1.0f, 0.0f, 0.0f}},
        // beta 2 x fused scalar 0.5 = 1: {0, 1, 2} over 1 + e + e^2 = 11.1073379.
        fold_row{"beta_times_fused_scalar", SOFTMAX, 2.0f, 0.5f, {0.0900306f, 0.2447285f, 0.6652410f}},
        // beta x - log(e^0 + e^2 + e^4) = {0, 2, 4} - 4.1429316.
        fold_row{"log_softmax_beta_2", LOGSOFTMAX, 2.0f, 1.0f, {-4.1429316f, -2.1429316f, -0.1429316f}}),
    [](const ::testing::TestParamInfo<fold_row>& info) { return info.param.name; });

}  // namespace
