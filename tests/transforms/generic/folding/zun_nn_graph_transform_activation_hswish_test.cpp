// The hard-swish fold: x * HARDSIGMOID(x) becomes one HSWISH node; other
// multiplications of a hard sigmoid stay.

#include "transforms/generic/folding/zun_nn_graph_transform_activation_hswish.h"

#include <gtest/gtest.h>

#include <ostream>

#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_status.h"
#include "tests/common/zun_test_param_names.h"
#include "tests/transforms/generic/folding/zun_test_folding.h"
#include "tests/transforms/generic/zun_test_transform_rows.h"

namespace {

using zun_test_folding::builder;
using zun_test_movement::graph_builder;

// in(0) -> h(HARDSIGMOID) -> m(MUL) -> out(9); `second` feeds the other
// input of m ("in" for x itself); `h_first` puts h on input 0.
builder& add_chain(builder& b, const char* second = "in", bool h_first = false) {
    return b.input("in", 0)
        .output("out", 9)
        .constant("k", 1, 2.0f)
        .op("h", 2, HARDSIGMOID)
        .op("m", 3, ELEMENTWISE_MUL)
        .edge("in", "h")
        .edge("h", "m", h_first ? 0 : 1)
        .edge(second, "m", h_first ? 1 : 0)
        .edge("m", "out");
}

zun_test_graph chain() {
    builder b;
    return add_chain(b).done();
}
zun_test_graph chain_h_first() {
    builder b;
    return add_chain(b, "in", true).done();
}
zun_test_graph folded() {
    return builder()
        .input("in", 0)
        .output("out", 9)
        .constant("k", 1, 2.0f)
        .replacement(HSWISH, "m:0")
        .edge("in", "")
        .edge("", "out")
        .done();
}

zun_test_graph times_constant() {
    builder b;
    return add_chain(b, "k").done();
}

// h also feeds the output directly.
zun_test_graph hardsigmoid_with_two_consumers() {
    builder b;
    return add_chain(b).output("out2", 19).edge("h", "out2").done();
}

// x also feeds a RELU to out2.
zun_test_graph chain_with_shared_x() {
    builder b;
    return add_chain(b).output("out2", 19).op("r", 10, RELU).edge("in", "r").edge("r", "out2").done();
}
zun_test_graph folded_with_shared_x() {
    return builder()
        .input("in", 0)
        .output("out", 9)
        .output("out2", 19)
        .constant("k", 1, 2.0f)
        .op("r", 10, RELU)
        .replacement(HSWISH, "m:0")
        .edge("in", "r")
        .edge("r", "out2")
        .edge("in", "")
        .edge("", "out")
        .done();
}

// x's producer has two outputs: h reads output 0, m output 1. m multiplies
// the hard sigmoid of one value by another value (a split of [a, b] into a
// and b computes b * hardsigmoid(a), not HSWISH of either), so nothing folds.
zun_test_graph factors_from_two_outputs() {
    zun_test_graph g = zun_test_kit_build({{"in", 0, INPUT_NODE},
                                           {"s", 1, OP_NODE, NOP, {}, 1, 2},
                                           {"h", 2, OP_NODE, HARDSIGMOID},
                                           {"m", 3, OP_NODE, ELEMENTWISE_MUL},
                                           {"out", 9, OUTPUT_NODE}},
                                          {{"in", "s", "h", "m", "out"}}, {{"s", 1, "m", 1}});
    return g;
}

class HswishFoldTest : public ::testing::TestWithParam<zun_test_transform_row> {};

TEST_P(HswishFoldTest, FoldsXTimesItsHardSigmoid) { zun_test_check_row(GetParam()); }

const zun_test_transform_maker kHswish = zun_test_make_transform<zun_nn_graph_transform_activation_hswish>();

INSTANTIATE_TEST_SUITE_P(
    Rows, HswishFoldTest,
    ::testing::Values(
        zun_test_transform_row{"x_times_hardsigmoid", kHswish, chain, folded, ZUN_NN_SUCCESS, true},
        zun_test_transform_row{"hardsigmoid_times_x", kHswish, chain_h_first, folded, ZUN_NN_SUCCESS, true},
        zun_test_transform_row{"x_keeps_its_other_consumer", kHswish, chain_with_shared_x, folded_with_shared_x,
                               ZUN_NN_SUCCESS, true},
        zun_test_transform_row{"factors_from_two_outputs_stay", kHswish, factors_from_two_outputs, nullptr,
                               ZUN_NN_SUCCESS, false},
        zun_test_transform_row{"constant_factor_stays", kHswish, times_constant, nullptr, ZUN_NN_SUCCESS, false},
        zun_test_transform_row{"hardsigmoid_with_two_consumers_ends_the_pass", kHswish, hardsigmoid_with_two_consumers,
                               nullptr, ZUN_NN_ERR_INVALID, false}),
    zun_test_row_name());

}  // namespace
