// The static patterns of the super-node preparation transforms, run through
// the real matcher: each root kind matches once (fed by its child kind where
// the pattern has one), kinds outside a pattern do not, and the matches come
// grouped in the stored order of the alternatives.

#include "transforms/accelerator/zun_nn_supernode_patterns.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "ir/zun_nn_graph_matcher.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_sub_graph.h"
#include "tests/common/zun_test_graph_kit.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/common/zun_test_pattern_matches.h"

namespace {

using patterns = zun_nn_supernode_patterns;
using names = std::vector<std::string>;

std::vector<names> matches(const zun_test_graph& g, const zun_nn_graph_pattern& pattern) {
    return zun_test_match_names(g, pattern);
}

zun_test_graph chain_of(const std::vector<zun_nn_op_type>& ops) { return zun_test_op_chain(ops); }

// One row of the table of patterns: the root kinds in stored order and the
// kind of the producer the root's input 0 must have (NOP: no child).
struct pattern_row {
    const char* name;
    const zun_nn_graph_pattern& (*pattern)();
    std::vector<zun_nn_op_type> roots;
    zun_nn_op_type child;
    zun_nn_op_type unlisted;
};
void PrintTo(const pattern_row& row, std::ostream* os) { *os << row.name; }

const pattern_row kRows[] = {
    {"split_fused_activation", &patterns::ixo_split_fused_activation, {MAXPOOL, AVGPOOL}, NOP, GLOBAL_AVERAGE_POOL},
    {"supernode",
     &patterns::ixo_supernode,
     {CONV2D, DEPTHWISE_CONV2D, GEMM, MATMUL, ELEMENTWISE_ADD, ELEMENTWISE_SUB, ELEMENTWISE_MUL, DECONV, AVGPOOL,
      MAXPOOL, GLOBAL_AVERAGE_POOL, GRU, LSTM},
     NOP,
     ELEMENTWISE_DIV},
    {"to_reshape", &patterns::ixo_to_reshape, {FLATTEN}, NOP, RESHAPE},
    {"merge_requant", &patterns::merge_requant, {QUANTIZE}, QUANTIZE, DEQUANTIZE},
    {"standalone_act_to_super_add",
     &patterns::standalone_act_to_super_add,
     {RELU, SIGMOID, TANH, CLIP, GELU, SWISH, HSWISH, EXP},
     NOP,
     PRELU},
    {"standalone_prelu_bn", &patterns::standalone_prelu_bn_to_superpool_superdepthwise, {PRELU, BATCHNORM}, NOP,
     LAYERNORM},
    {"super_op_fused_input_requant", &patterns::super_op_fused_input_requant, {FUSED_ELEM_ADD, FUSED_ELEM_SUB}, NOP,
     FUSED_ELEM_MUL},
    {"swap_requant_linear_act", &patterns::swap_requant_linear_act, {RELU, PRELU, CLIP}, QUANTIZE, SIGMOID},
};

class SupernodePatternTest : public ::testing::TestWithParam<pattern_row> {};

// A root fed by its child kind (where the pattern names one) is one match:
// the producer first, the root last.
TEST_P(SupernodePatternTest, EachRootKindMatchesOnce) {
    const pattern_row& row = GetParam();
    for (const zun_nn_op_type root : row.roots) {
        const bool has_child = row.child != NOP;
        const zun_test_graph g = has_child ? chain_of({row.child, root}) : chain_of({root});
        ASSERT_TRUE(g) << zun_test_op_name(root);
        const std::vector<names> expected = {has_child ? names{"n0", "n1"} : names{"n0"}};
        EXPECT_EQ(matches(g, row.pattern()), expected) << zun_test_op_name(root);
    }
}

TEST_P(SupernodePatternTest, AnUnlistedKindDoesNotMatch) {
    const pattern_row& row = GetParam();
    const zun_test_graph g = row.child != NOP ? chain_of({row.child, row.unlisted}) : chain_of({row.unlisted});
    ASSERT_TRUE(g);
    EXPECT_TRUE(matches(g, row.pattern()).empty());
}

// One node of each root kind (each fed by its own child where the pattern
// has one), added in reverse order: the matches follow the stored order of
// the alternatives, not the graph's.
TEST_P(SupernodePatternTest, MatchesComeInStoredOrder) {
    const pattern_row& row = GetParam();
    zun_test_graph g = zun_test_kit_graph();
    for (size_t i = row.roots.size(); i-- > 0;) {
        const std::string root = "k" + std::to_string(i);
        ASSERT_NE(zun_test_add_op(g, root, static_cast<int32_t>(i), row.roots[i]), nullptr);
        if (row.child != NOP) {
            ASSERT_NE(zun_test_add_op(g, "c" + std::to_string(i), static_cast<int32_t>(50 + i), row.child), nullptr);
            ASSERT_EQ(zun_test_connect(g, "c" + std::to_string(i), 0, root, 0), ZUN_NN_SUCCESS);
        }
    }
    std::vector<names> expected;
    for (size_t i = 0; i < row.roots.size(); ++i) {
        const std::string root = "k" + std::to_string(i);
        expected.push_back(row.child != NOP ? names{"c" + std::to_string(i), root} : names{root});
    }
    EXPECT_EQ(matches(g, row.pattern()), expected);
}

INSTANTIATE_TEST_SUITE_P(Patterns, SupernodePatternTest, ::testing::ValuesIn(kRows), zun_test_row_name());

// The accessors hand out one object each, the same at every call.
TEST(SupernodePatternsTest, EachAccessorHandsOutItsOwnObject) {
    std::vector<const zun_nn_graph_pattern*> seen;
    for (const pattern_row& row : kRows) {
        const zun_nn_graph_pattern* p = &row.pattern();
        EXPECT_EQ(p, &row.pattern()) << row.name;
        for (const zun_nn_graph_pattern* other : seen) {
            EXPECT_NE(p, other) << row.name;
        }
        seen.push_back(p);
    }
}

// The producer matched by the child pattern also feeds another node: no
// match (the other node is of the root's kind too, and unfed by a child of
// its own).
TEST(SupernodePatternsTest, TheChildMustFeedOnlyTheRoot) {
    const struct {
        const zun_nn_graph_pattern& (*pattern)();
        zun_nn_op_type root;
    } rows[] = {{&patterns::merge_requant, QUANTIZE}, {&patterns::swap_requant_linear_act, CLIP}};
    for (const auto& row : rows) {
        zun_test_graph g = chain_of({QUANTIZE, row.root});
        ASSERT_TRUE(g);
        ASSERT_NE(zun_test_add_op(g, "other", 50, row.root), nullptr);
        ASSERT_EQ(zun_test_connect(g, "n0", 0, "other", 0), ZUN_NN_SUCCESS);
        EXPECT_TRUE(matches(g, row.pattern()).empty()) << zun_test_op_name(row.root);
    }
}

// Three quantize nodes in a row: both pairs match, the middle one in both.
TEST(SupernodePatternsTest, MergeRequantMatchesEveryPairOfAChain) {
    const zun_test_graph g = chain_of({QUANTIZE, QUANTIZE, QUANTIZE});
    ASSERT_TRUE(g);
    EXPECT_EQ(matches(g, patterns::merge_requant()), (std::vector<names>{{"n0", "n1"}, {"n1", "n2"}}));
}

TEST(SupernodePatternsTest, SwapRequantNeedsAQuantizeProducer) {
    for (const zun_nn_op_type producer : {RELU, DEQUANTIZE, CLIP}) {
        const zun_test_graph g = chain_of({producer, RELU});
        ASSERT_TRUE(g);
        EXPECT_TRUE(matches(g, patterns::swap_requant_linear_act()).empty()) << zun_test_op_name(producer);
    }
}

}  // namespace
