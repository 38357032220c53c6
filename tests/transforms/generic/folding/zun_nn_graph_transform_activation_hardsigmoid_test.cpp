// The hard-sigmoid fold: (x + 3) -> CLIP -> / 6 becomes one HARDSIGMOID
// node, x's other consumers untouched; and the hard-swish fold that follows
// it in the same stage.

#include "transforms/generic/folding/zun_nn_graph_transform_activation_hardsigmoid.h"

#include <gtest/gtest.h>

#include <ostream>

#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/transforms/generic/folding/zun_test_folding.h"
#include "tests/transforms/generic/zun_test_transform_rows.h"
#include "transforms/generic/folding/zun_nn_graph_transform_activation_hswish.h"

namespace {

using zun_test_folding::builder;
using zun_test_movement::graph_builder;

// One chain from in to out<n>: p<n>(+ k3<n>) -> c<n>(CLIP) -> q<n>(/ k6<n>),
// ids from `id` on; the constants on input 1 unless `constant_first`, which
// puts k3<n> on input 0 of the addition.
builder& add_link(builder& b, const std::string& n, int32_t id, float addend = 3.0f, float divisor = 6.0f,
                  bool constant_first = false) {
    return b.output("out" + n, id + 9)
        .constant("k3" + n, id + 1, addend)
        .constant("k6" + n, id + 2, divisor)
        .op("c" + n, id + 4, CLIP)
        .op("p" + n, id + 3, ELEMENTWISE_ADD)
        .op("q" + n, id + 5, ELEMENTWISE_DIV)
        .edge("in", "p" + n, constant_first ? 1 : 0)
        .edge("k3" + n, "p" + n, constant_first ? 0 : 1)
        .edge("p" + n, "c" + n)
        .edge("c" + n, "q" + n, 0)
        .edge("k6" + n, "q" + n, 1)
        .edge("q" + n, "out" + n);
}

// in(0) -> p -> c -> q -> out(9)
builder& add_chain(builder& b, float addend = 3.0f, float divisor = 6.0f, bool constant_first = false) {
    return add_link(b.input("in", 0), "", 0, addend, divisor, constant_first);
}

zun_test_graph chain() {
    builder b;
    return add_chain(b).done();
}

zun_test_graph folded() {
    return builder()
        .input("in", 0)
        .output("out", 9)
        .replacement(HARDSIGMOID, "q:0")
        .edge("in", "")
        .edge("", "out")
        .done();
}

// A second chain on the same input, with constants of its own, to out2.
zun_test_graph two_chains() {
    builder b;
    return add_link(add_chain(b), "2", 10).done();
}
zun_test_graph two_folded() {
    return builder()
        .input("in", 0)
        .output("out", 9)
        .output("out2", 19)
        .replacement(HARDSIGMOID, "q:0")
        .edge("in", "")
        .edge("", "out")
        .replacement(HARDSIGMOID, "q2:0")
        .edge("in", "")
        .edge("", "out2")
        .done();
}

// x also feeds a RELU to out2; the 3.0 also feeds an addition there.
zun_test_graph chain_with_neighbours() {
    builder b;
    return add_chain(b)
        .output("out2", 19)
        .op("r", 10, RELU)
        .op("other", 11, ELEMENTWISE_ADD)
        .edge("in", "r")
        .edge("r", "other", 0)
        .edge("k3", "other", 1)
        .edge("other", "out2")
        .done();
}
zun_test_graph folded_with_neighbours() {
    return builder()
        .input("in", 0)
        .output("out", 9)
        .output("out2", 19)
        .constant("k3", 1, 3.0f)
        .op("r", 10, RELU)
        .op("other", 11, ELEMENTWISE_ADD)
        .replacement(HARDSIGMOID, "q:0")
        .edge("in", "r")
        .edge("r", "other", 0)
        .edge("k3", "other", 1)
        .edge("other", "out2")
        .edge("in", "")
        .edge("", "out")
        .done();
}

// The 3.0 comes from an op node: the value checks out, so `changed` is set,
// but the addition has no constant parent.
zun_test_graph computed_addend() {
    return builder()
        .input("in", 0)
        .output("out", 9)
        .constant("k6", 2, 6.0f)
        .computed_value("k3", 1, 3.0f)
        .op("c", 4, CLIP)
        .op("p", 3, ELEMENTWISE_ADD)
        .op("q", 5, ELEMENTWISE_DIV)
        .edge("in", "p", 0)
        .edge("k3", "p", 1)
        .edge("p", "c")
        .edge("c", "q", 0)
        .edge("k6", "q", 1)
        .edge("q", "out")
        .done();
}

class HardsigmoidFoldTest : public ::testing::TestWithParam<zun_test_transform_row> {};

TEST_P(HardsigmoidFoldTest, FoldsTheChain) { zun_test_check_row(GetParam()); }

const zun_test_transform_maker kHardsigmoid = zun_test_make_transform<zun_nn_graph_transform_activation_hardsigmoid>();

// The chain with other constants, or with 3.0 on input 0 of the addition.
graph_builder chain_of(float addend, float divisor, bool constant_first = false) {
    return [=] {
        builder b;
        return add_chain(b, addend, divisor, constant_first).done();
    };
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HardsigmoidFoldTest,
    ::testing::Values(
        zun_test_transform_row{"chain_becomes_hardsigmoid", kHardsigmoid, chain, folded, ZUN_NN_SUCCESS, true},
        zun_test_transform_row{"constant_on_input_0", kHardsigmoid, chain_of(3.0f, 6.0f, true), folded, ZUN_NN_SUCCESS,
                               true},
        zun_test_transform_row{"two_chains_on_one_input", kHardsigmoid, two_chains, two_folded, ZUN_NN_SUCCESS, true},
        zun_test_transform_row{"neighbours_keep_x_and_the_constant", kHardsigmoid, chain_with_neighbours,
                               folded_with_neighbours, ZUN_NN_SUCCESS, true},
        zun_test_transform_row{"addend_2_stays", kHardsigmoid, chain_of(2.0f, 6.0f), nullptr, ZUN_NN_SUCCESS, false},
        zun_test_transform_row{"divisor_5_stays", kHardsigmoid, chain_of(3.0f, 5.0f), nullptr, ZUN_NN_SUCCESS, false},
        zun_test_transform_row{"computed_addend_reports_change_and_fails", kHardsigmoid, computed_addend, nullptr,
                               ZUN_NN_ERR_INVALID, true}),
    zun_test_row_name());

// The stage runs the hard-sigmoid fold before the hard-swish fold, so
// x * hardsigmoid-chain(x) ends as one HSWISH.
TEST(HardsigmoidFoldCallTest, HardSwishFollowsInTheSameStage) {
    builder b;
    add_chain(b);
    zun_test_graph g = b.op("m", 6, ELEMENTWISE_MUL).edge("in", "m", 0).done();
    ASSERT_TRUE(g);
    // q now feeds the multiplication instead of the output.
    ASSERT_EQ(g.graph->remove_edge(*g["q"], 0, *g["out"], 0), ZUN_NN_SUCCESS);
    ASSERT_EQ(zun_test_connect(g, "q", 0, "m", 1), ZUN_NN_SUCCESS);
    ASSERT_EQ(zun_test_connect(g, "m", 0, "out", 0), ZUN_NN_SUCCESS);

    zun_nn_graph_transform_activation_hardsigmoid hardsigmoid(*zun_nn_factory::get());
    zun_nn_graph_transform_activation_hswish hswish(*zun_nn_factory::get());
    bool changed = false;
    ASSERT_EQ(zun_test_run_transform(hardsigmoid, *g.graph, changed), ZUN_NN_SUCCESS);
    ASSERT_TRUE(changed);
    ASSERT_EQ(zun_test_run_transform(hswish, *g.graph, changed), ZUN_NN_SUCCESS);
    EXPECT_TRUE(changed);

    zun_test_graph expected =
        builder().input("in", 0).output("out", 9).replacement(HSWISH, "m:0").edge("in", "").edge("", "out").done();
    ASSERT_TRUE(expected);
    EXPECT_EQ(zun_test_movement::difference(g, expected), "");
    EXPECT_EQ(zun_test_graph_faults(*g.graph), "");
}

}  // namespace
