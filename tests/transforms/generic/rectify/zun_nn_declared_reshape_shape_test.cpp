// A reshape whose shape arrives as a constant input is held to the shape
// those values give: a declared output that differs, values that give no
// shape, and a shape of another element count than the input are refused by
// name; a declaration that agrees stands.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tests/common/zun_test_graph_kit.h"
#include "tests/common/zun_test_helper_nodes.h"
#include "tests/transforms/generic/rectify/zun_test_declared_shapes.h"

namespace {

const zun_nn_tensor_shape kInput{1, 4, 4, 8};  // 128 elements

// in [1, 4, 4, 8] -> n (RESHAPE, declared `declared`) -> out, with the
// constant "s" of `values` on the shape port (INT32 as a host gives it, or
// INT64 as the compiler makes it).
zun_test_graph reshape(const std::vector<int32_t>& values, const zun_nn_tensor_shape& declared, bool wide = false) {
    zun_test_graph g = zun_test_kit_graph();
    zun_test_add_input(g, "in", 0, {kInput});
    zun_test_add_op(g, "n", 1, RESHAPE, {declared});
    zun_test_add_output(g, "out", 2);
    zun_test_link(g, {"in", "n", "out"});
    const zun_nn_tensor_shape count{static_cast<int32_t>(values.size())};
    zun_nn_node* shape = wide ? zun_test_add_constant<int64_t>(g, "s", 3, {count, ZUN_NN_INT64},
                                                               std::vector<int64_t>(values.begin(), values.end()))
                              : zun_test_add_constant<int32_t>(g, "s", 3, {count, ZUN_NN_INT32}, values);
    if (shape == nullptr || zun_test_connect(g, "s", 0, "n", 1) != ZUN_NN_SUCCESS) {
        return zun_test_graph();
    }
    return g;
}

struct shape_case {
    const char* name;
    std::vector<int32_t> values;
    zun_nn_tensor_shape declared;
    bool wide;
    int status;
    const char* rule;  // what the refusal line says; "" for none
};

void PrintTo(const shape_case& c, std::ostream* os) { *os << c.name; }

class DeclaredReshapeShape : public ::testing::TestWithParam<shape_case> {};

// Whatever the answer, the declared shape is left as it was, known.
TEST_P(DeclaredReshapeShape, HoldsTheDeclarationToTheShapeInput) {
    const shape_case& c = GetParam();
    zun_test_graph g = reshape(c.values, c.declared, c.wide);
    ASSERT_TRUE(g);
    const std::string log = zun_test_expect_declared(g, c.declared, c.status, c.rule);
    EXPECT_EQ(zun_test::has_text(log, "node n (RESHAPE) refused: "), c.status != ZUN_NN_SUCCESS) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DeclaredReshapeShape,
    ::testing::Values(
        // 128 / (1 x 2 x 64) = 1: [1, 1, 2, 64], not the [1, 2, 2, 32] declared.
        shape_case{"declared_other_than_the_values_give", {1, -1, 2, 64}, {1, 2, 2, 32}, false, ZUN_NN_ERR_INVALID,
                   "output n:0 is declared [1, 2, 2, 32] but the op gives [1, 1, 2, 64]"},
        shape_case{"declared_other_than_wide_values_give", {1, -1, 2, 64}, {1, 2, 2, 32}, true, ZUN_NN_ERR_INVALID,
                   "output n:0 is declared [1, 2, 2, 32] but the op gives [1, 1, 2, 64]"},
        // 128 / (1 x 2 x 32) = 2.
        shape_case{"declared_as_the_values_give", {1, -1, 2, 32}, {1, 2, 2, 32}, false, ZUN_NN_SUCCESS, ""},
        shape_case{"declared_as_wide_values_give", {1, -1, 2, 32}, {1, 2, 2, 32}, true, ZUN_NN_SUCCESS, ""},
        // 0 keeps the input's 1 and 4; 128 / (1 x 4) = 32.
        shape_case{"zeros_keep_the_input_dimensions", {0, 0, -1}, {1, 4, 32}, false, ZUN_NN_SUCCESS, ""},
        shape_case{"values_without_placeholder", {1, 16, 8}, {1, 16, 8}, false, ZUN_NN_SUCCESS, ""},
        // 5 x 5 = 25 of the 128: declared as given, still not the input's data.
        shape_case{"values_of_fewer_elements", {5, 5}, {5, 5}, false, ZUN_NN_ERR_INVALID,
                   "shape input s:0 [5, 5] gives [5, 5] of 25 elements; the input [1, 4, 4, 8] holds 128"},
        // 128 / 3 = 42 (truncated): 3 x 42 = 126.
        shape_case{"placeholder_that_does_not_divide", {3, -1}, {3, 42}, false, ZUN_NN_ERR_INVALID,
                   "shape input s:0 [3, -1] gives [3, 42] of 126 elements; the input [1, 4, 4, 8] holds 128"},
        shape_case{"two_placeholders", {-1, -1}, {1, 128}, false, ZUN_NN_ERR_INVALID,
                   "shape input s:0 [-1, -1] gives no shape for the input [1, 4, 4, 8]: at most one -1"},
        shape_case{"value_below_minus_one", {-2, -64}, {2, 64}, false, ZUN_NN_ERR_INVALID,
                   "shape input s:0 [-2, -64] gives no shape for the input [1, 4, 4, 8]"},
        shape_case{"zero_past_the_input_rank", {0, 0, 0, 0, 0}, {1, 4, 4, 8, 1}, false, ZUN_NN_ERR_INVALID,
                   "shape input s:0 [0, 0, 0, 0, 0] gives no shape for the input [1, 4, 4, 8]"}),
    [](const ::testing::TestParamInfo<shape_case>& info) { return std::string(info.param.name); });

// A shape still to be computed cannot be read yet: the declaration is held
// to the input's element count only, as a reshape without a shape input.
TEST(DeclaredReshapeShapeCheck, AShapeStillToComeHoldsTheElementCountOnly) {
    for (const zun_nn_tensor_shape& declared : {zun_nn_tensor_shape{1, 128}, zun_nn_tensor_shape{1, 105}}) {
        zun_test_graph g = zun_test_kit_graph();
        zun_test_add_input(g, "in", 0, {kInput});
        zun_test_add_input(g, "s", 3, {{2}, ZUN_NN_INT32});
        zun_test_add_op(g, "n", 1, RESHAPE, {declared});
        zun_test_add_output(g, "out", 2);
        zun_test_link(g, {"in", "n", "out"});
        ASSERT_EQ(zun_test_connect(g, "s", 0, "n", 1), ZUN_NN_SUCCESS);
        const bool fits = declared[1] == 128;
        zun_test_expect_declared(g, declared, fits ? ZUN_NN_SUCCESS : ZUN_NN_ERR_INVALID,
                                 "output n:0 is declared [1, 105] but the op gives 128 elements");
    }
}

}  // namespace
