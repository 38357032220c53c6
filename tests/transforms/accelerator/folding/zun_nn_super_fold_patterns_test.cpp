// Names, descriptions and static patterns of the super-op folds.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ir/zun_nn_factory.h"
#include "tests/transforms/accelerator/folding/zun_test_super_folds.h"
#include "transforms/accelerator/folding/zun_nn_graph_transform_ixo_fold_activation.h"
#include "transforms/accelerator/folding/zun_nn_graph_transform_ixo_fold_batchnorm.h"
#include "transforms/accelerator/folding/zun_nn_graph_transform_ixo_fold_pool.h"
#include "transforms/accelerator/folding/zun_nn_graph_transform_ixo_fold_quant_into_act.h"
#include "transforms/accelerator/folding/zun_nn_graph_transform_ixo_fold_quantize.h"
#include "transforms/accelerator/folding/zun_nn_graph_transform_ixo_fold_relu.h"
#include "transforms/accelerator/folding/zun_nn_graph_transform_ixo_move_up_foldables.h"
#include "transforms/accelerator/folding/zun_nn_graph_transform_ixo_neg_bn_scales_to_pos.h"

namespace {

// Returns the base type so that one table can hold factories of unrelated transforms. Each
// instantiation is a plain function that converts to name_row::create.
template <class T>
std::unique_ptr<zun_nn_graph_transform_base> make() {
    return std::make_unique<T>(*zun_nn_factory::get());
}

struct name_row {
    std::string name;
    // A factory rather than an object: the static table constructs no transform, and each test
    // owns a fresh one.
    std::function<std::unique_ptr<zun_nn_graph_transform_base>()> create;
    std::string info;
};
// Gives googletest a readable form of the row for its failure messages.
void PrintTo(const name_row& row, std::ostream* os) { *os << row.name; }

// The texts are compared in full. Some infos end in a space, which is part of the expected value;
// trimming it here would fail the test. The entries name make<...> without calling it, so
// construction waits until the test runs.
const name_row kNames[] = {
    {"supernode_activation_fold", make<zun_nn_graph_transform_ixo_fold_activation>, "fold supernode + activation "},
    {"conv_relu_fold", make<zun_nn_graph_transform_ixo_fold_relu>, "fold conv + relu"},
    {"quantize_into_activation_fold", make<zun_nn_graph_transform_ixo_fold_quant_into_act>,
     "fold quantize into activation"},
    {"supernode_quantize_fold", make<zun_nn_graph_transform_ixo_fold_quantize>, "fold superop and quantize "},
    {"supernode_batchnorm_fold", make<zun_nn_graph_transform_ixo_fold_batchnorm>, "fold supernode + batchnorm "},
    {"neg_fused_bn_scales_to_positive", make<zun_nn_graph_transform_ixo_neg_bn_scales_to_pos>,
     "move the negatives in fused batch norm scales into the weights"},
    {"supernode_pool_fold", make<zun_nn_graph_transform_ixo_fold_pool>, "inline 2:1/1:2/2:2 max/avg pool"},
    {"move_up_foldables", make<zun_nn_graph_transform_ixo_move_up_foldables>,
     "moves up foldable ops, if preceded by a memory op "},
};

class SuperFoldNameTest : public ::testing::TestWithParam<name_row> {};

TEST_P(SuperFoldNameTest, NameInfoAndEnabled) {
    const name_row& row = GetParam();
    // Nothing is configured between construction and the checks, so is_enabled() is tested in its
    // default state.
    std::unique_ptr<zun_nn_graph_transform_base> transform = row.create();
    EXPECT_EQ(transform->name(), row.name);
    EXPECT_EQ(transform->info(), row.info);
    EXPECT_TRUE(transform->is_enabled());
}

// The transform's name doubles as the test name, so it has to be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Folds, SuperFoldNameTest, ::testing::ValuesIn(kNames),
                         [](const ::testing::TestParamInfo<name_row>& info) { return info.param.name; });

struct pattern_row {
    std::string name;
    // Points at the transform's static pattern. Only the address is taken while the table is
    // initialized; the contents are read when the test runs, so the order in which static objects
    // of different source files are built does not matter.
    const zun_nn_graph_pattern* pattern;
    // The root is the node at the end of the match, and children are the operators that may feed
    // its input 0.
    std::vector<zun_nn_op_type> roots;
    std::vector<zun_nn_op_type> children;
};
void PrintTo(const pattern_row& row, std::ostream* os) { *os << row.name; }

// Order counts, as the lists are compared as vectors. The activation and quantize rows accept the
// same nine fused operators but in a different order, for example DIV before MUL in one and MUL
// before DIV in the other, so neither list can stand in for the other.
const pattern_row kPatterns[] = {
    {"activation", &zun_nn_graph_transform_ixo_fold_activation::pattern,
     {RELU, PRELU, CUSTOM_PRELU, CLIP, TANH, GELU, SWISH, HSWISH, EXP, SIGMOID},
     {FUSED_CONVOLUTION, FUSED_ELEM_ADD, FUSED_ELEM_SUB, FUSED_ELEM_DIV, FUSED_ELEM_MUL, FUSED_GEMM, FUSED_DECONV,
      FUSED_MAXPOOL, FUSED_AVGPOOL}},
    {"relu", &zun_nn_graph_transform_ixo_fold_relu::pattern, {RELU}, {CONV2D}},
    {"quant_into_act", &zun_nn_graph_transform_ixo_fold_quant_into_act::pattern, {QUANTIZE},
     {RELU, CUSTOM_PRELU, CLIP, TANH, SIGMOID}},
    {"quantize", &zun_nn_graph_transform_ixo_fold_quantize::pattern, {QUANTIZE},
     {FUSED_CONVOLUTION, FUSED_GEMM, FUSED_DECONV, FUSED_AVGPOOL, FUSED_MAXPOOL, FUSED_ELEM_ADD, FUSED_ELEM_SUB,
      FUSED_ELEM_MUL, FUSED_ELEM_DIV}},
    {"batchnorm", &zun_nn_graph_transform_ixo_fold_batchnorm::pattern, {BATCHNORM},
     {FUSED_CONVOLUTION, FUSED_DECONV, FUSED_MAXPOOL, FUSED_AVGPOOL}},
    {"pool", &zun_nn_graph_transform_ixo_fold_pool::pattern, {MAXPOOL, AVGPOOL, FUSED_AVGPOOL, FUSED_MAXPOOL},
     {FUSED_CONVOLUTION}},
    {"move_up", &zun_nn_graph_transform_ixo_move_up_foldables::pattern,
     {QUANTIZE, RELU, CLIP, TANH, SIGMOID, PRELU, BATCHNORM, GELU, EXP, SWISH, HSWISH},
     {SQUEEZE, UNSQUEEZE, RESHAPE, FRAMER, TRANSPOSE}},
};

class SuperFoldPatternTest : public ::testing::TestWithParam<pattern_row> {};

TEST_P(SuperFoldPatternTest, AlternativesInStoredOrder) {
    const pattern_row& row = GetParam();
    // Also requires that the root has exactly one input pattern and that the child has none, so a
    // pattern that grows a level fails here.
    zun_test_expect_pattern(*row.pattern, row.roots, row.children);
}

INSTANTIATE_TEST_SUITE_P(Folds, SuperFoldPatternTest, ::testing::ValuesIn(kPatterns),
                         [](const ::testing::TestParamInfo<pattern_row>& info) { return info.param.name; });

// Matches come grouped by root alternative, the producer first.
TEST(SuperFoldPatternMatchTest, ProducerFirstRootLast) {
    // The graph becomes in -> sn -> act -> out. SIGMOID is the last root alternative of the
    // activation pattern, so finding it shows that the matcher goes through the whole list.
    zun_test_graph g = zun_test_super_graph(zun_test_super_spec());
    ASSERT_TRUE(g);
    ASSERT_NE(zun_test_follow_sn(g, "act", 4, SIGMOID, {{1, 2, 4, 4}, ZUN_NN_INT8}), nullptr);
    zun_nn_graph_matcher matcher(*g.graph);
    std::vector<zun_nn_sub_graph> matches;
    ASSERT_EQ(matcher.match(zun_nn_graph_transform_ixo_fold_activation::pattern, matches), 0);
    // Fatal, because the next lines index the first match.
    ASSERT_EQ(matches.size(), 1u);
    // The pattern is written from the root down, but a match lists its nodes in data flow order:
    // index 0 is the fused operator and index 1 the activation.
    EXPECT_EQ(matches[0][0], g["sn"]);
    EXPECT_EQ(matches[0][1], g["act"]);
}

}  // namespace
