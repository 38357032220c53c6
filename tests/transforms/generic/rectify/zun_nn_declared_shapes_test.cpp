/*
 * Checks that the output shape a node declares is held to what its op gives, with small graphs of
 * one op between an input and an output. Table rows run RELU and RESHAPE through a shared helper
 * that also looks at the declared shape afterwards, while fully connected rows add weight and bias
 * constants before the check and compare status and log themselves. A last test clears the input's
 * shape and expects the declaration to stand. The refusal texts contain node and tensor names, so
 * the names used to build the graphs are part of the expectations.
 */
#include "transforms/generic/rectify/zun_nn_declared_shapes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_test_graph_kit.h"
#include "tests/common/zun_test_helper_nodes.h"
#include "tests/transforms/generic/rectify/zun_test_declared_shapes.h"
#include "transforms/generic/rectify/zun_nn_graph_transform_rectify.h"

namespace {

// in `in_shape` -> n (op, declared `declared`) -> out.
zun_test_graph one_op(zun_nn_op_type op, const zun_nn_tensor_shape& in_shape, const zun_nn_tensor_shape& declared) {
    // Ids 0 to 2 are taken here, which is why constants added later start at 3. Input port 0 of
    // "n" is linked here too, leaving ports 1 and 2 for weight and bias.
    zun_test_graph g = zun_test_kit_graph();
    zun_test_add_input(g, "in", 0, {in_shape});
    zun_test_add_op(g, "n", 1, op, {declared});
    zun_test_add_output(g, "out", 2);
    zun_test_link(g, {"in", "n", "out"});
    return g;
}

struct declared_case {
    const char* name;
    zun_nn_op_type op;
    zun_nn_tensor_shape input;
    zun_nn_tensor_shape declared;
    int status;
    const char* line;  // the refusal line's rule; "" for none
};

void PrintTo(const declared_case& c, std::ostream* os) { *os << c.name; }

class DeclaredShapes : public ::testing::TestWithParam<declared_case> {};

// Whatever the answer, the declared shape stays as it was, known.
TEST_P(DeclaredShapes, HoldTheDeclarationToTheOp) {
    const declared_case& c = GetParam();
    zun_test_graph g = one_op(c.op, c.input, c.declared);
    ASSERT_TRUE(g);
    zun_test_expect_declared(g, c.declared, c.status, c.line);
}

// RELU keeps its input's shape, so the whole shape is compared. A RESHAPE without a shape input
// fixes just the element count: 16 x 16 = 256 matches [1, 256] but not [1, 105].
INSTANTIATE_TEST_SUITE_P(
    Rows, DeclaredShapes,
    ::testing::Values(
        declared_case{"relu_as_given", RELU, {1, 8}, {1, 8}, ZUN_NN_SUCCESS, ""},
        declared_case{"relu_declared_smaller", RELU, {1, 8}, {1, 4}, ZUN_NN_ERR_INVALID,
                      "output n:0 is declared [1, 4] but the op gives [1, 8]"},
        declared_case{"reshape_of_as_many_elements", RESHAPE, {1, 16, 16, 1}, {1, 256}, ZUN_NN_SUCCESS, ""},
        declared_case{"reshape_of_fewer_elements", RESHAPE, {1, 16, 16, 1}, {1, 105}, ZUN_NN_ERR_INVALID,
                      "output n:0 is declared [1, 105] but the op gives 256 elements (input [1, 16, 16, 1])"}),
    [](const ::testing::TestParamInfo<declared_case>& info) { return std::string(info.param.name); });

// in [1, 16] -> fully connected (weight [n, k], bias of `bias` values) ->
// declared `declared`.
struct fc_case {
    // `bias` is kept apart from `n` so that a row can give a bias whose length differs from the
    // weight's output channels.
    const char* name;
    int32_t n;
    int32_t k;
    int32_t bias;
    zun_nn_tensor_shape declared;
    int status;
    const char* line;
};

void PrintTo(const fc_case& c, std::ostream* os) { *os << c.name; }

class DeclaredFullyConnected : public ::testing::TestWithParam<fc_case> {};

TEST_P(DeclaredFullyConnected, RowsOfKGiveRowsOfN) {
    const fc_case& c = GetParam();
    zun_test_graph g = one_op(FULLY_CONNECTED, {1, 16}, c.declared);
    ASSERT_TRUE(g);
    // The value count follows the shape, 8 x 16 = 128 in the sound row, so the constant itself is
    // well formed even where the weight does not suit the input.
    ASSERT_NE(zun_test_add_constant<float>(g, "w", 3, {{c.n, c.k}}, std::vector<float>(c.n * c.k, 1.0f)), nullptr);
    ASSERT_NE(zun_test_add_constant<float>(g, "b", 4, {{c.bias}}, std::vector<float>(c.bias, 0.0f)), nullptr);
    ASSERT_EQ(zun_test_connect(g, "w", 0, "n", 1), ZUN_NN_SUCCESS);
    ASSERT_EQ(zun_test_connect(g, "b", 0, "n", 2), ZUN_NN_SUCCESS);
    std::string log;
    EXPECT_EQ(zun_test_check_declared(g, log), c.status);
    if (c.status == ZUN_NN_SUCCESS) {
        // Success has to be silent as well: any line in the log fails the row.
        EXPECT_EQ(log, "");
    } else {
        EXPECT_TRUE(zun_test::has_text(log, std::string("node n (FULLY_CONNECTED) refused: ") + c.line)) << log;
    }
}

// Each refused row changes one number of the sound one. 16 input values make one row of 16, hence
// [1, 8], but cannot be split into rows of 12.
INSTANTIATE_TEST_SUITE_P(
    Rows, DeclaredFullyConnected,
    ::testing::Values(
        fc_case{"sound", 8, 16, 8, {1, 8}, ZUN_NN_SUCCESS, ""},
        fc_case{"rows_of_12", 8, 12, 8, {1, 8}, ZUN_NN_ERR_INVALID,
                "input in:0 [1, 16] does not hold rows of the weight's 12 input channels (weight w:0 [8, 12])"},
        fc_case{"bias_of_4", 8, 16, 4, {1, 8}, ZUN_NN_ERR_INVALID,
                "bias b:0 holds 4 values; the weight gives 8 output channels"},
        fc_case{"declared_10", 8, 16, 8, {1, 10}, ZUN_NN_ERR_INVALID,
                "output n:0 is declared [1, 10] but the op gives [1, 8]"}),
    [](const ::testing::TestParamInfo<fc_case>& info) { return std::string(info.param.name); });

// A node whose input is not known yet is left to the inference that follows.
TEST(DeclaredShapesCheck, UnknownInputLeavesTheDeclarationAlone) {
    // The same shapes are refused in the row relu_declared_smaller, so success here can come only
    // from the input being unknown.
    zun_test_graph g = one_op(RELU, {1, 8}, {1, 4});
    ASSERT_TRUE(g);
    zun_nn_tensor* input = g["in"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    input->shape().clear();
    input->valid_shape() = false;
    std::string log;
    EXPECT_EQ(zun_test_check_declared(g, log), ZUN_NN_SUCCESS);
    EXPECT_EQ(g["n"]->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->shape(), (zun_nn_tensor_shape{1, 4}));
}

}  // namespace
