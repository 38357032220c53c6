// The hard-sigmoid fold: (x + 3) -> CLIP -> / 6 becomes one HARDSIGMOID
// node, x's other consumers untouched; and the hard-swish fold that follows
// it in the same stage.

#include "transforms/generic/folding/zun_nn_graph_transform_activation_hardsigmoid.h"

#include <gtest/gtest.h>

#include <ostream>

#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/transforms/generic/folding/zun_test_fold_numbers.h"
#include "tests/transforms/generic/folding/zun_test_folding.h"
#include "tests/transforms/generic/zun_test_transform_rows.h"
#include "transforms/generic/folding/zun_nn_graph_transform_activation_hswish.h"

namespace {

using zun_test_folding::builder;
using zun_test_movement::graph_builder;

// What a chain row changes in the plain chain.
struct link {
    float addend = 3.0f;
    float divisor = 6.0f;
    bool constant_first = false;  // k3 on input 0 of the addition
    bool divisor_first = false;   // k6 on input 0 of the division: 6 / clip
    float lo = 0.0f;              // the clip's bounds
    float hi = 6.0f;
};

// One chain from in to out<n>: p<n>(+ k3<n>) -> c<n>(CLIP) -> q<n>(/ k6<n>),
// ids from `id` on; the constants on input 1 unless the link says otherwise.
builder& add_link(builder& b, const std::string& n, int32_t id, const link& l = link()) {
    return b.output("out" + n, id + 9)
        .constant("k3" + n, id + 1, l.addend)
        .constant("k6" + n, id + 2, l.divisor)
        .clip("c" + n, id + 4, l.lo, l.hi)
        .op("p" + n, id + 3, ELEMENTWISE_ADD)
        .op("q" + n, id + 5, ELEMENTWISE_DIV)
        .edge("in", "p" + n, l.constant_first ? 1 : 0)
        .edge("k3" + n, "p" + n, l.constant_first ? 0 : 1)
        .edge("p" + n, "c" + n)
        .edge("c" + n, "q" + n, l.divisor_first ? 1 : 0)
        .edge("k6" + n, "q" + n, l.divisor_first ? 0 : 1)
        .edge("q" + n, "out" + n);
}

// in(0) -> p -> c -> q -> out(9)
builder& add_chain(builder& b, const link& l = link()) { return add_link(b.input("in", 0), "", 0, l); }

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
        .clip("c", 4, 0.0f, 6.0f)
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

// The chain of a fixed-point network: 3 and 6 are INT8 scalars (60 and
// 120 at step 0.05). Not the float form: it stays, and the compile goes on.
zun_test_graph int8_constants() {
    return builder()
        .input("in", 0)
        .output("out", 9)
        .int8_constant("k3", 1, 60, 0.05f)
        .int8_constant("k6", 2, 120, 0.05f)
        .clip("c", 4, 0.0f, 6.0f)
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

// The plain chain with one difference.
template <typename T>
graph_builder chain_with(T link::*field, T value) {
    return [field, value] {
        link l;
        l.*field = value;
        builder b;
        return add_chain(b, l).done();
    };
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HardsigmoidFoldTest,
    ::testing::Values(
        zun_test_transform_row{"chain_becomes_hardsigmoid", kHardsigmoid, chain, folded, ZUN_NN_SUCCESS, true},
        zun_test_transform_row{"constant_on_input_0", kHardsigmoid, chain_with(&link::constant_first, true), folded,
                               ZUN_NN_SUCCESS, true},
        zun_test_transform_row{"two_chains_on_one_input", kHardsigmoid, two_chains, two_folded, ZUN_NN_SUCCESS, true},
        zun_test_transform_row{"neighbours_keep_x_and_the_constant", kHardsigmoid, chain_with_neighbours,
                               folded_with_neighbours, ZUN_NN_SUCCESS, true},
        zun_test_transform_row{"addend_2_stays", kHardsigmoid, chain_with(&link::addend, 2.0f), nullptr,
                               ZUN_NN_SUCCESS, false},
        zun_test_transform_row{"divisor_5_stays", kHardsigmoid, chain_with(&link::divisor, 5.0f), nullptr,
                               ZUN_NN_SUCCESS, false},
        zun_test_transform_row{"computed_addend_reports_change_and_fails", kHardsigmoid, computed_addend, nullptr,
                               ZUN_NN_ERR_INVALID, true},
        zun_test_transform_row{"int8_constants_stay", kHardsigmoid, int8_constants, nullptr, ZUN_NN_SUCCESS, false}),
    zun_test_row_name());

// The numbers stay: x + 3 clipped to [0, 6] and divided by 6 becomes the
// hard sigmoid; other bounds, or 6 divided by the clip, stay as they are.
// x = 2, -1, -2.5, 5 gives x + 3 = 5, 2, 0.5, 8.
using zun_test_fold_numbers::numbers_row;

const zun_test_fold_numbers::feed kX = {{"in", {{1, 4}, {2.0f, -1.0f, -2.5f, 5.0f}}}};

class HardsigmoidNumbersTest : public ::testing::TestWithParam<numbers_row> {};

TEST_P(HardsigmoidNumbersTest, KeepsWhatTheGraphComputes) {
    zun_nn_graph_transform_activation_hardsigmoid transform(*zun_nn_factory::get());
    zun_test_fold_numbers::expect_numbers_kept(transform, GetParam(), HARDSIGMOID);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HardsigmoidNumbersTest,
    ::testing::Values(numbers_row{"chain_is_hardsigmoid", chain, kX, {5.0f / 6.0f, 2.0f / 6.0f, 0.5f / 6.0f, 1.0f},
                                  true},
                      // CLIP(0, 1) at x = 2: 1 / 6, where the hard sigmoid gives 5 / 6.
                      numbers_row{"clip_0_1_is_no_hardsigmoid", chain_with(&link::hi, 1.0f), kX,
                                  {1.0f / 6.0f, 1.0f / 6.0f, 0.5f / 6.0f, 1.0f / 6.0f}, false},
                      numbers_row{"clip_from_minus_1_is_no_hardsigmoid", chain_with(&link::lo, -1.0f),
                                  zun_test_fold_numbers::feed{{"in", {{1, 4}, {2.0f, -1.0f, -3.5f, 5.0f}}}},
                                  {5.0f / 6.0f, 2.0f / 6.0f, -0.5f / 6.0f, 1.0f}, false},
                      numbers_row{"six_divided_by_the_clip_is_no_hardsigmoid", chain_with(&link::divisor_first, true),
                                  kX, {1.2f, 3.0f, 12.0f, 1.0f}, false}),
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
