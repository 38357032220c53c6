// A convolution whose output is sliced down to one element with a stride
// longer than the range, then joined with itself on another scale: the
// slice holds ceil(2 / 3) = 1 element per strided axis, and the requantizing
// addition the compiler puts in front of the join finds a layout.

#include <gtest/gtest.h>

#include <vector>

#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"

namespace {

using brem_test::dims_t;
using brem_test::host_op;
using brem_test::int_property;
using brem_test::unary;
using namespace brem_test::networks;

// input [1, 4, 4, 8] -> 3 x 3 convolution (8 filters) -> slice (N 0..1,
// H 0..2 step 3, W 0..2 step 3, C 0..1) -> [1, 1, 1, 1] -> concat(s, s) on
// the channels at a coarser step -> [1, 1, 1, 2] -> output.
std::vector<host_op> slice_then_concat_twice() {
    host_op conv(BREM_ADAPTOR_OP_CONV2D, "conv_1");
    conv.input(activation(1, "input", {1, 4, 4, 8}))
        .input(conv_weight(2, "weight", 8, 8, false))
        .input(conv_bias(3, "bias", 8, false))
        .output(activation(4, "conv_out", {1, 4, 4, 8}));
    same_conv(conv);
    const dims_t one{1, 1, 1, 1};
    host_op slice = unary(BREM_ADAPTOR_OP_STRIDED_SLICE, "slice_1", activation(4, "conv_out", {1, 4, 4, 8}),
                          activation(5, "sliced", one));
    slice.property(int_property(0, {0, 1, 1, 0, 2, 3, 0, 2, 3, 0, 1, 1}));
    host_op concat(BREM_ADAPTOR_OP_CONCAT, "concat_1");
    concat.input(activation(5, "sliced", one))
        .input(activation(5, "sliced", one))
        .output(activation(6, "joined", {1, 1, 1, 2}, kInt8, 0.1f))
        .property(int_property(0, {3}));
    return {graph_input(activation(1, "input", {1, 4, 4, 8})), conv, slice, concat,
            graph_output(activation(6, "joined", {1, 1, 1, 2}, kInt8, 0.1f))};
}

class SliceConcatTest : public refusal_test {};

TEST_F(SliceConcatTest, OneElementSliceJoinedWithItselfCompiles) { expect_compiles(slice_then_concat_twice()); }

TEST_F(SliceConcatTest, OneElementSliceJoinedWithItselfKeepsItsNumbers) {
    EXPECT_EQ(oracle(slice_then_concat_twice(), 2026), "");
}

}  // namespace
