// Custom PReLU fold: RELU(x * a) - RELU(-(x * b)) becomes CUSTOM_PRELU(x, a,
// b); the transform is built disabled.

#include "transforms/generic/folding/zun_nn_graph_transform_fold_custom_prelu.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "compiler/zun_nn_compiler_graph.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/compiler/zun_test_compiler_fakes.h"
#include "tests/transforms/generic/folding/zun_test_fold_numbers.h"
#include "tests/transforms/generic/zun_test_rewrite_graphs.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

using namespace zun_test_rewrite;
using folder = zun_nn_graph_transform_fold_custom_prelu;

// The multipliers: a (id 2) holding (1, 2, 3, 4), and b (id 5) holding (5, 6,
// 7, 8) or, with `input_b`, an input node.
void add_multipliers(zun_test_graph& g, bool input_b) {
    add_floats(g, "a", 2, {4}, {1, 2, 3, 4});
    if (!input_b) {
        add_floats(g, "b", 5, {4}, {5, 6, 7, 8});
    } else if (g && zun_test_add_input(g, "b", 5, shaped({4})) == nullptr) {
        g.graph.reset();
    }
}

// x (id 0) -> MUL "mul_a" (id 1, constant "a" id 2) -> RELU "relu_a" (id 3)
// -> SUB "sub" (id 8) input 0; x -> MUL "mul_b" (id 4, "b" id 5) -> NEG
// "neg" (id 6) -> RELU "relu_b" (id 7) -> sub input 1; sub -> out (id 9).
// With `second_x`, mul_b multiplies the input "y" (id 10) instead of x.
zun_test_graph prelu_graph(bool input_b = false, bool second_x = false) {
    zun_test_graph g =
        line({input(shaped({1, 4}), 0, "x"), op("mul_a", 1, ELEMENTWISE_MUL, shaped({1, 4})),
              op("relu_a", 3, RELU, shaped({1, 4})), op("sub", 8, ELEMENTWISE_SUB, shaped({1, 4})), output(9)});
    add_multipliers(g, input_b);
    if (!g || zun_test_add_op(g, "mul_b", 4, ELEMENTWISE_MUL, shaped({1, 4})) == nullptr ||
        zun_test_add_op(g, "neg", 6, NEG, shaped({1, 4})) == nullptr ||
        zun_test_add_op(g, "relu_b", 7, RELU, shaped({1, 4})) == nullptr ||
        zun_test_connect(g, "a", 0, "mul_a", 1) != ZUN_NN_SUCCESS ||
        (second_x && zun_test_add_input(g, "y", 10, shaped({1, 4})) == nullptr) ||
        zun_test_connect(g, second_x ? "y" : "x", 0, "mul_b", 0) != ZUN_NN_SUCCESS ||
        zun_test_connect(g, "b", 0, "mul_b", 1) != ZUN_NN_SUCCESS || zun_test_link(g, {"mul_b", "neg", "relu_b"}) ||
        zun_test_connect(g, "relu_b", 0, "sub", 1) != ZUN_NN_SUCCESS) {
        g.graph.reset();
    }
    return g;
}

// x, a, b -> CUSTOM_PRELU (no name, the factory's id, generated) writing
// "sub:0" into out.
zun_test_graph custom_prelu_graph(bool input_b = false) {
    zun_test_graph g = line({input(shaped({1, 4}), 0, "x"), op("cp", -1, CUSTOM_PRELU, shaped({1, 4})), output(9)});
    add_multipliers(g, input_b);
    if (!g || zun_test_connect(g, "a", 0, "cp", 1) != ZUN_NN_SUCCESS ||
        zun_test_connect(g, "b", 0, "cp", 2) != ZUN_NN_SUCCESS) {
        g.graph.reset();
        return g;
    }
    g["cp"]->compiler_generated() = true;
    g["cp"]->name() = "";
    return renamed(std::move(g), "cp", "sub:0");
}

TEST(FoldCustomPreluTest, NamesItselfAndStartsDisabled) {
    folder transform(*zun_nn_factory::get());
    EXPECT_EQ(transform.name(), "fold_custom_prelu");
    EXPECT_EQ(transform.info(), "fold custom PRelu subgraph to single custom PRelu op node");
    EXPECT_FALSE(transform.is_enabled());
}

TEST(FoldCustomPreluTest, EnabledItFoldsTheSubgraph) {
    folder transform(*zun_nn_factory::get());
    transform.enable_transform(true);
    expect_transformed(
        transform, [] { return prelu_graph(); }, [] { return custom_prelu_graph(); }, ZUN_NN_SUCCESS, true);
}

// Whatever feeds the multiplications' input 1 moves to the CUSTOM_PRELU.
TEST(FoldCustomPreluTest, NonConstantMultiplierMovesToo) {
    folder transform(*zun_nn_factory::get());
    transform.enable_transform(true);
    expect_transformed(
        transform, [] { return prelu_graph(true); }, [] { return custom_prelu_graph(true); }, ZUN_NN_SUCCESS, true);
}

// A stage that runs the transform as constructed: skipped.
class prelu_stage : public zun_nn_compiler_graph {
public:
    explicit prelu_stage(zun_nn_compiler_internal& compiler) : zun_nn_compiler_graph(compiler) { mName = "generic_gt"; }
    ~prelu_stage() override { tear_down(); }
    int init() override { return add_fixed_sequence(*this, {0}); }
    int add_transformation(int id) { return add_from_table(*this, TABLE, id); }

private:
    static const transform_maker<prelu_stage> TABLE[1];
};
const prelu_stage::transform_maker<prelu_stage> prelu_stage::TABLE[1] = {&plain<folder, prelu_stage>};

TEST(FoldCustomPreluTest, StageLeavesTheSubgraphAlone) {
    zun_test_graph g = prelu_graph();
    ASSERT_TRUE(g);
    const std::string before = zun_test_snapshot(*g.graph);
    zun_test_compiler compiler;
    prelu_stage stage(compiler);
    ASSERT_EQ(stage.init(), ZUN_NN_SUCCESS);
    ASSERT_EQ(stage.transforms().size(), 1u);
    EXPECT_EQ(stage.compile(*g.graph), ZUN_NN_SUCCESS);
    EXPECT_TRUE(zun_test_unchanged(*g.graph, before));
}

TEST(FoldCustomPreluTest, MatchMustEndInTheSubtraction) {
    zun_test_graph g = prelu_graph();
    ASSERT_TRUE(g);
    folder transform(*zun_nn_factory::get());
    zun_nn_sub_graph match;
    match.add(g["mul_a"]);
    EXPECT_EQ(transform.transform_subgraph(match, *g.graph), ZUN_NN_ERR_FAILED);
}

// remove_node takes the node's constants along once nothing else reads them.
TEST(FoldCustomPreluTest, RemoveNodeDropsUnreadConstants) {
    zun_test_graph g = prelu_graph();
    ASSERT_TRUE(g);
    folder transform(*zun_nn_factory::get());
    ASSERT_EQ(zun_nn_transform_helper::bypass_node(*g.graph, *g["mul_a"]), ZUN_NN_SUCCESS);
    EXPECT_EQ(transform.remove_node(*g.graph, *g["mul_a"]), ZUN_NN_SUCCESS);
    EXPECT_EQ(g.graph->get_node_by_name("a"), nullptr);
    EXPECT_EQ(g.graph->get_node_by_name("mul_a"), nullptr);
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

// Numbers before and after, by hand: x = (1, -1, 2, -2), a = (1, 2, 3, 4),
// b = (5, 6, 7, 8). Folded: RELU(x a) = (1, 0, 6, 0), RELU(-(x b)) = (0, 6,
// 0, 16), difference (1, -6, 6, -16). With y = (-1, 1, 1, -1) under b:
// RELU(-(y b)) = (5, 0, 0, 8), so (1 - 5, 0, 6, 0 - 8) = (-4, 0, 6, -8),
// which a CUSTOM_PRELU of x would turn into (1, -6, 6, -16).
class FoldCustomPreluNumbersTest : public ::testing::TestWithParam<zun_test_fold_numbers::numbers_row> {};

TEST_P(FoldCustomPreluNumbersTest, KeepsTheNumbers) {
    folder transform(*zun_nn_factory::get());
    transform.enable_transform(true);
    zun_test_fold_numbers::expect_numbers_kept(transform, GetParam(), CUSTOM_PRELU);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, FoldCustomPreluNumbersTest,
    ::testing::Values(zun_test_fold_numbers::numbers_row{"both_products_of_x_fold",
                                                         [] { return prelu_graph(); },
                                                         {{"x", {{1, 4}, {1, -1, 2, -2}}}},
                                                         {1, -6, 6, -16},
                                                         true},
                      zun_test_fold_numbers::numbers_row{"second_product_of_y_stays",
                                                         [] { return prelu_graph(false, true); },
                                                         {{"x", {{1, 4}, {1, -1, 2, -2}}},
                                                          {"y", {{1, 4}, {-1, 1, 1, -1}}}},
                                                         {-4, 0, 6, -8},
                                                         false}),
    zun_test_row_name());

}  // namespace
