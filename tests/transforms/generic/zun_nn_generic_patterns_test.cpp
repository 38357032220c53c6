/*
 * Runs the pattern constants of the generic rewrites over small hand-built graphs and compares the
 * matched node names. Each test builds a graph, passes it with one pattern through matches(), and
 * checks both which nodes were found and in which order. The order matters because it follows the
 * alternatives listed in a pattern before the position of nodes in the graph. Several cases add
 * one extra consumer or swap two inputs, to show what stops a match that would otherwise succeed.
 */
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
#include "transforms/generic/zun_nn_generic_patterns.h"

namespace {

using patterns = zun_nn_generic_patterns;
using names = std::vector<std::string>;

// Each inner list is one match, its names in the order of the pattern's positions with the root
// last.
std::vector<names> matches(const zun_test_graph& g, const zun_nn_graph_pattern& pattern) {
    return zun_test_match_names(g, pattern);
}

// The nodes are called n0, n1 and so on by their place in the list; the expected names below
// depend on that.
zun_test_graph chain_of(const std::vector<zun_nn_op_type>& ops) { return zun_test_op_chain(ops); }

// ---------------------------------------------------------------------------
// Squeeze / unsqueeze pairs

TEST(SqueezePairPatternTest, NoRootKindNoMatch) {
    EXPECT_TRUE(matches(chain_of({RELU, NOP}), patterns::squeeze_unsqueeze_pair).empty());
}

// The middle node stands in both matches; matches rooted at an unsqueeze
// come first (the root's alternatives in order).
TEST(SqueezePairPatternTest, AChainOfThreeMatchesTwice) {
    // The root is the later node of a pair: UNSQUEEZE n1 as root gives (n0, n1), and SQUEEZE n2 as
    // root gives (n1, n2). A rewrite that consumes the first match has therefore changed a node of
    // the second.
    zun_test_graph g = chain_of({SQUEEZE, UNSQUEEZE, SQUEEZE});
    EXPECT_EQ(matches(g, patterns::squeeze_unsqueeze_pair), (std::vector<names>{{"n0", "n1"}, {"n1", "n2"}}));
}

// The pattern does not promise one op of each kind, so a rewrite using it has to look at both ops
// before treating them as opposites.
TEST(SqueezePairPatternTest, TwoSqueezesInARowMatchToo) {
    zun_test_graph g = chain_of({SQUEEZE, SQUEEZE});
    EXPECT_EQ(matches(g, patterns::squeeze_unsqueeze_pair), (std::vector<names>{{"n0", "n1"}}));
}

TEST(SqueezePairPatternTest, AProducerWithASecondConsumerIsNotMatched) {
    zun_test_graph g = chain_of({SQUEEZE, UNSQUEEZE});
    zun_test_add_op(g, "other", 50, NOP);
    // n0 now feeds both n1 and "other". Folding the pair away would take the value from the second
    // reader.
    zun_test_connect(g, "n0", 0, "other", 0);
    EXPECT_TRUE(matches(g, patterns::squeeze_unsqueeze_pair).empty());
}

// ---------------------------------------------------------------------------
// Shape transposes

// One node of each kind, added in reverse order: the matches follow the
// pattern's alternatives, not the graph.
TEST(ShapeTransposePatternTest, MatchesGroupedByKindInPatternOrder) {
    // The list is in the order of the pattern's alternatives, and the index of a kind serves as
    // both its name suffix and its node id.
    const std::vector<zun_nn_op_type> kinds = {FUSED_CONVOLUTION, FUSED_DECONV, CONV2D,        DEPTHWISE_CONV2D,
                                               DECONV,            MAXPOOL,      AVGPOOL,       PAD,
                                               FUSED_MAXPOOL,     FUSED_AVGPOOL, BATCHNORM};
    zun_test_graph g = zun_test_kit_graph();
    names expected;
    // The test comes before the decrement, so the body sees 10 down to 0 and the unsigned index is
    // not used after it wraps.
    for (size_t i = kinds.size(); i-- > 0;) {
        zun_test_add_op(g, "k" + std::to_string(i), static_cast<int32_t>(i), kinds[i]);
    }
    zun_test_add_op(g, "k2b", 20, CONV2D);  // a second CONV2D follows the first
    zun_test_add_op(g, "relu", 21, RELU);   // not a kind of the pattern
    // Gives k0, k1, k2, k2b, k3 up to k10: nodes of one kind stay together, in the order they were
    // added.
    for (size_t i = 0; i < kinds.size(); ++i) {
        expected.push_back("k" + std::to_string(i));
        if (kinds[i] == CONV2D) {
            expected.push_back("k2b");
        }
    }
    std::vector<names> found = matches(g, patterns::shape_transpose);
    names roots;
    for (const names& match : found) {
        // Stops before front() is called on an empty match; the pattern consists of the root
        // alone.
        ASSERT_EQ(match.size(), 1u);
        roots.push_back(match.front());
    }
    EXPECT_EQ(roots, expected);
}

// ---------------------------------------------------------------------------
// Fully connected

TEST(FullyConnectedPatternTest, MatchesWhateverFeedsIt) {
    // Both inputs come from constants, and the match still names only "fc": the producers are
    // neither required to be of some kind nor part of the match.
    zun_test_graph g = zun_test_kit_graph();
    zun_test_add_constant<float>(g, "x", 0, {{1}}, {1.0f});
    zun_test_add_constant<float>(g, "w", 1, {{1}}, {2.0f});
    zun_test_add_op(g, "fc", 2, FULLY_CONNECTED);
    zun_test_connect(g, "x", 0, "fc", 0);
    zun_test_connect(g, "w", 0, "fc", 1);
    EXPECT_EQ(matches(g, patterns::fully_connected), (std::vector<names>{{"fc"}}));
    EXPECT_TRUE(matches(chain_of({CONV2D}), patterns::fully_connected).empty());
}

// ---------------------------------------------------------------------------
// Custom PReLU

// in -> m1 -> r1 -> sub input 0; in -> m2 -> neg -> r2 -> sub input 1.
zun_test_graph custom_prelu(bool swap_branches) {
    // Unswapped, r1 goes to input 0 and r2 to input 1 of the subtraction; swapped, r1 goes to 1
    // and r2 to 0. Nothing else differs between the two graphs.
    const int first = swap_branches ? 1 : 0;
    return zun_test_kit_build({{"in", 0, INPUT_NODE},
                               {"m1", 1, OP_NODE, ELEMENTWISE_MUL},
                               {"r1", 2, OP_NODE, RELU},
                               {"m2", 3, OP_NODE, ELEMENTWISE_MUL},
                               {"neg", 4, OP_NODE, NEG},
                               {"r2", 5, OP_NODE, RELU},
                               {"sub", 6, OP_NODE, ELEMENTWISE_SUB},
                               {"out", 7, OUTPUT_NODE}},
                              {{"in", "m1", "r1"}, {"in", "m2", "neg", "r2"}, {"sub", "out"}},
                              {{"r1", 0, "sub", first}, {"r2", 0, "sub", 1 - first}});
}

TEST(CustomPreluPatternTest, SixNodesInTheirPositions) {
    EXPECT_EQ(matches(custom_prelu(false), patterns::custom_prelu),
              (std::vector<names>{{"m1", "r1", "m2", "neg", "r2", "sub"}}));
}

// Subtraction is not commutative, so exchanging its inputs yields a different function and must
// not be folded as the same one.
TEST(CustomPreluPatternTest, TheNegatedBranchMustBeInputOne) {
    EXPECT_TRUE(matches(custom_prelu(true), patterns::custom_prelu).empty());
}

TEST(CustomPreluPatternTest, AMultiplicationWithASecondConsumerBreaksTheMatch) {
    for (const char* shared : {"m1", "m2"}) {
        // A fresh graph for each round keeps the extra consumer on one multiplication at a time,
        // so both are shown to be guarded.
        zun_test_graph g = custom_prelu(false);
        zun_test_add_op(g, "other", 50, NOP);
        zun_test_connect(g, shared, 0, "other", 0);
        EXPECT_TRUE(matches(g, patterns::custom_prelu).empty()) << shared;
    }
}

// ---------------------------------------------------------------------------
// Batch norm

TEST(BatchnormPatternTest, FirstAndSecond) {
    // Both patterns are single nodes and say nothing about neighbours: n2 (MATMUL) matches
    // although a CONV2D feeds it, and n5 (DECONV) although a GEMM does. Whether a batch norm
    // really stands next to the node is left for the code using the match to check.
    zun_test_graph g = chain_of({BATCHNORM, CONV2D, MATMUL, BATCHNORM, GEMM, DECONV, RELU});
    EXPECT_EQ(matches(g, patterns::batchnorm_first), (std::vector<names>{{"n0"}, {"n3"}}));
    // GEMM, MATMUL, CONV2D, DECONV in that order.
    EXPECT_EQ(matches(g, patterns::batchnorm_second), (std::vector<names>{{"n4"}, {"n2"}, {"n1"}, {"n5"}}));
}

// The set is narrower than "any convolution": CONV2D and DECONV are in it, while the depthwise and
// the fused forms are not.
TEST(BatchnormPatternTest, ConsumersOfALeadingBatchNorm) {
    for (zun_nn_op_type op : {LSTM, CONV2D, GEMM, MATMUL, DECONV}) {
        EXPECT_TRUE(patterns::is_batchnorm_consumer(op)) << op;
    }
    for (zun_nn_op_type op : {BATCHNORM, RELU, FUSED_CONVOLUTION, GRU, DEPTHWISE_CONV2D}) {
        EXPECT_FALSE(patterns::is_batchnorm_consumer(op)) << op;
    }
}

}  // namespace
