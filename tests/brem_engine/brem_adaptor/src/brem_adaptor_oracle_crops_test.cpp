// The numeric check's readings of the copies the stages make around a PAD
// that crops (issue 143): the slice that cuts a crop away from a PAD the
// stages leave uncropped, named after the PAD behind it, or after a NOP
// that stands for a RESHAPE; a PAD after a NOP that cuts a flattened map
// back to its shape; a relayout named after a PAD behind a crop; a copy
// named after the PAD it feeds, which keeps its own labels; the uncropped
// PAD of a vector the stages raise into their channel-first layout, which
// keeps its channels there; the PAD of a vector the stages run ahead of
// the host's TRANSPOSE that made its operand, which pads in that
// TRANSPOSE's operand's order; and the uncropped PAD of a vector whose
// slice cuts the next PAD's crops too. Each row is a network of the
// compile harness's PAD-heavy reports cut down; each has a fault of the
// same shape planted after the stages that is named.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ir/nodes/properties/zun_nn_pad_properties.h"
#include "ir/nodes/properties/zun_nn_slice_properties.h"
#include "ir/nodes/properties/zun_nn_transpose_properties.h"
#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_tensor.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_host_records.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_staged_graph_test.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"
#include "tests/common/zun_test_graph_evaluator.h"

namespace {

using brem_test::grid;
using brem_test::host_op;
using brem_test::host_tensor;
using evaluator = zun_test_graph_evaluator;

using brem_test::pad;
using brem_test::pointwise_conv;

constexpr int32_t kConstant = 0;
constexpr int32_t kEdge = 3;

// A PRELU of `in` onto `out` by `count` slopes on 0.01: 0.1, 0.17, 0.24, ...
host_op prelu(const std::string& name, const host_tensor& in, uint32_t id, uint32_t count, const host_tensor& out) {
    std::vector<int8_t> slopes(count);
    for (uint32_t c = 0; c < count; ++c) slopes[c] = static_cast<int8_t>(10 + 7 * c);
    host_tensor slope(id, name + "_slope", BREM_ADAPTOR_DATATYPE_INT_8, {1, 1, 1, count});
    slope.constant(slopes).per_tensor(0.01f, 0, 8);
    return host_op(BREM_ADAPTOR_OP_PRELU, name).input(in).input(slope).output(out);
}

// t1 [1, 1, 2, 1] (0.05) -> PAD of edges, one row before and a crop of the
// first column with one after, onto t3 [1, 2, 2, 1] -> PAD of two columns
// after onto t5 [1, 2, 4, 1], a graph output; a RELU of t1 beside it, the
// PAD's operand also a graph output. The stages pad t1 channel-first under
// t3's name uncropped, [1, 1, 2, 3] in the order 0, 3, 2, 1, and name the
// slice that cuts the first column away t5.
std::vector<host_op> edge_crop_then_columns() {
    const host_tensor t1 = grid(1, "t1", {1, 1, 2, 1}, 0.05f);
    const host_tensor t3 = grid(3, "t3", {1, 2, 2, 1}, 0.05f);
    const host_tensor t4 = grid(4, "t4", {1, 1, 2, 1}, 0.05f);
    const host_tensor t5 = grid(5, "t5", {1, 2, 4, 1}, 0.05f);
    return {brem_test::graph_input(t1), pad("op1", t1, t3, kEdge, {0, 0, 1, 0, -1, 1, 0, 0}),
            brem_test::unary(BREM_ADAPTOR_OP_RELU, "op2", t1, t4), pad("op3", t3, t5, kConstant, {0, 0, 0, 0, 0, 2, 0, 0}),
            brem_test::graph_output(t1), brem_test::graph_output(t4), brem_test::graph_output(t5)};
}

// t1 [1, 9, 9, 1] (0.05) -> PRELU of one slope onto t6 -> PAD of two rows
// and channels on each side, cropping the first column, onto t7 [1, 13, 8,
// 5] -> PRELU of five slopes onto t9, a graph output. The stages run the
// PRELU on t1 flattened and padded to [1, 88, 1, 1], cut t6 back to [1, 9,
// 9, 1] through a NOP, pad it uncropped under t7's name and cut the column
// away with a slice of the same name.
std::vector<host_op> pad_after_a_flattened_prelu() {
    const host_tensor t1 = grid(1, "t1", {1, 9, 9, 1}, 0.05f);
    const host_tensor t6 = grid(3, "t6", {1, 9, 9, 1}, 0.05f);
    const host_tensor t7 = grid(4, "t7", {1, 13, 8, 5}, 0.05f);
    const host_tensor t9 = grid(6, "t9", {1, 13, 8, 5}, 0.05f);
    return {brem_test::graph_input(t1), prelu("op2", t1, 2, 1, t6),
            pad("op3", t6, t7, kConstant, {0, 0, 2, 2, -1, 0, 2, 2}), prelu("op4", t7, 5, 5, t9),
            brem_test::graph_output(t9)};
}

// t1 [1, 10, 10, 7] (FLOAT32) -> PAD cropping the first row and column with
// one after each (fill 2.0) onto t2 -> PAD of one column before and two
// after onto t3 [1, 10, 13, 7] -> 1 x 1 convolution to one channel onto t5,
// a graph output. The stages relay t1 out channel-first under t3's name
// and pad that in place.
std::vector<host_op> relayout_behind_a_crop() {
    const auto map = [](uint32_t id, const std::string& name, brem_test::dims_t dims) {
        return host_tensor(id, name, BREM_ADAPTOR_DATATYPE_FLOAT_32, std::move(dims));
    };
    const host_tensor t1 = map(1, "t1", {1, 10, 10, 7});
    const host_tensor t2 = map(2, "t2", {1, 10, 10, 7});
    const host_tensor t3 = map(3, "t3", {1, 10, 13, 7});
    const host_tensor t5 = map(5, "t5", {1, 10, 13, 1});
    host_tensor w = map(4, "w", {1, 1, 7, 1});
    w.constant(std::vector<float>{0.5f, -0.25f, 1.0f, 0.75f, -1.0f, 0.125f, 2.0f});
    const host_op conv = pointwise_conv("op2", t3, w, t5);
    return {brem_test::graph_input(t1), pad("op0", t1, t2, kConstant, {0, 0, -1, 1, -1, 1, 0, 0}, 2.0f),
            pad("op1", t2, t3, kConstant, {0, 0, 0, 0, 1, 2, 0, 0}), conv, brem_test::graph_output(t5)};
}

// t1 [1, 1, 2, 8] (0.05) -> RESHAPE onto t2 [1, 2, 1, 8] -> PAD cropping
// the first channel with one after onto t3 (0.1355) -> 1 x 1 convolution to
// one channel (weights 0.1, -0.2, 0.3, 0.05, -0.07, 0.12, 0.09, -0.03 on
// 0.0001, INT16) onto t5 (0.05), a graph output. The stages make the
// RESHAPE a NOP named t3, [1, 8, 2, 1] in the order 0, 3, 2, 1, pad its
// channels in place and cut the first away with a slice named t3.
std::vector<host_op> crop_after_a_reshape() {
    const host_tensor t1 = grid(1, "t1", {1, 1, 2, 8}, 0.05f);
    const host_tensor t2 = grid(2, "t2", {1, 2, 1, 8}, 0.05f);
    const host_tensor t3 = grid(3, "t3", {1, 2, 1, 8}, 0.1355f);
    const host_tensor t5 = grid(5, "t5", {1, 2, 1, 1}, 0.05f);
    host_tensor w(4, "w", BREM_ADAPTOR_DATATYPE_INT_16, {1, 1, 8, 1});
    w.constant(std::vector<int16_t>{1000, -2000, 3000, 500, -700, 1200, 900, -300}).per_tensor(0.0001f, 0, 16);
    const host_op conv = pointwise_conv("op2", t3, w, t5);
    return {brem_test::graph_input(t1), brem_test::unary(BREM_ADAPTOR_OP_RESHAPE, "op0", t1, t2),
            pad("op1", t2, t3, kConstant, {0, 0, 0, 0, 0, 0, -1, 1}), conv, brem_test::graph_output(t5)};
}

// t1 [1, 8, 10, 4] (0.05) -> RESHAPE onto t2 [1, 80, 1, 4] -> PAD of edges
// cropping the column with one after onto t3 [1, 80, 1, 4], a graph output.
// The stages make the RESHAPE a NOP, [1, 4, 80, 1] in the order 0, 3, 2, 1,
// pad a column after it under t3's name and cut the first away with a
// slice named t3.
std::vector<host_op> edge_crop_after_a_flattening_reshape() {
    const host_tensor t1 = grid(1, "t1", {1, 8, 10, 4}, 0.05f);
    const host_tensor t2 = grid(2, "t2", {1, 80, 1, 4}, 0.05f);
    const host_tensor t3 = grid(3, "t3", {1, 80, 1, 4}, 0.05f);
    return {brem_test::graph_input(t1), brem_test::unary(BREM_ADAPTOR_OP_RESHAPE, "op0", t1, t2),
            pad("op1", t2, t3, kEdge, {0, 0, 0, 0, -1, 1, 0, 0}), brem_test::graph_output(t3)};
}

// t1 [1, 1, 8, 2] (0.05) -> CONVERT onto t2 (0.1), a graph output -> PAD
// of a row before, cropping the first channel (fill 0.5), onto t3 [1, 2,
// 8, 1] (0.05), a graph output. The stages copy t2 through a NOP under t3's
// name, pad that in place and cut the channel away.
std::vector<host_op> crop_of_a_conversion() {
    const host_tensor t1 = grid(1, "t1", {1, 1, 8, 2}, 0.05f);
    const host_tensor t2 = grid(2, "t2", {1, 1, 8, 2}, 0.1f);
    const host_tensor t3 = grid(3, "t3", {1, 2, 8, 1}, 0.05f);
    return {brem_test::graph_input(t1), brem_test::unary(BREM_ADAPTOR_OP_CONVERT, "op0", t1, t2),
            pad("op1", t2, t3, kConstant, {0, 0, 1, 0, 0, 0, -1, 0}, 0.5f), brem_test::graph_output(t2),
            brem_test::graph_output(t3)};
}

// t1 [1, 8, 1, 1] (0.05) -> PAD cropping the first row, one channel on each
// side (fill 0.5), onto t3 [1, 7, 1, 3], a graph output -> RELU onto t4, a
// graph output. The stages pad t1's channels under t3's name uncropped,
// [1, 8, 1, 3], and cut the first row away with a slice named t3.
std::vector<host_op> crop_of_a_vector() {
    const host_tensor t1 = grid(1, "t1", {1, 8, 1, 1}, 0.05f);
    const host_tensor t3 = grid(3, "t3", {1, 7, 1, 3}, 0.05f);
    const host_tensor t4 = grid(4, "t4", {1, 7, 1, 3}, 0.05f);
    return {brem_test::graph_input(t1), pad("op1", t1, t3, kConstant, {0, 0, -1, 0, 0, 0, 1, 1}, 0.5f),
            brem_test::unary(BREM_ADAPTOR_OP_RELU, "op2", t3, t4), brem_test::graph_output(t3),
            brem_test::graph_output(t4)};
}

// t1 [1, 4, 4, 3] (0.05) -> PAD of a column after, cropping the first
// channel, onto t2 [1, 4, 5, 2] -> PAD cropping the first row, column and
// channel (fill 2.0) onto t3 [1, 3, 4, 1], a graph output; and -> PAD
// cropping the first row and column, a channel on each side (fill 2.0),
// onto t4 [1, 3, 4, 4] -> PAD cropping the first row, column and channel
// onto t5 [1, 2, 3, 3], a graph output.
std::vector<host_op> crops_after_crops() {
    const host_tensor t1 = grid(1, "t1", {1, 4, 4, 3}, 0.05f);
    const host_tensor t2 = grid(2, "t2", {1, 4, 5, 2}, 0.05f);
    const host_tensor t3 = grid(3, "t3", {1, 3, 4, 1}, 0.05f);
    const host_tensor t4 = grid(4, "t4", {1, 3, 4, 4}, 0.05f);
    const host_tensor t5 = grid(5, "t5", {1, 2, 3, 3}, 0.05f);
    return {brem_test::graph_input(t1), pad("op0", t1, t2, kConstant, {0, 0, 0, 0, 0, 1, -1, 0}),
            pad("op1", t2, t3, kConstant, {0, 0, -1, 0, -1, 0, -1, 0}, 2.0f),
            pad("op2", t2, t4, kConstant, {0, 0, -1, 0, -1, 0, 1, 1}, 2.0f),
            pad("op3", t4, t5, kConstant, {0, 0, -1, 0, -1, 0, -1, 0}, 2.0f), brem_test::graph_output(t3),
            brem_test::graph_output(t5)};
}

// t1 [1, 4, 4, 2] (0.05) -> PAD cropping the first row and column, a
// channel after (fill 2.0), onto t2 [1, 3, 3, 3] (0.1) -> two PADs
// cropping the first row, column and channel, onto t3 and t4 [1, 2, 2, 2]
// (0.1), graph outputs.
std::vector<host_op> crops_of_a_requantized_crop() {
    const host_tensor t1 = grid(1, "t1", {1, 4, 4, 2}, 0.05f);
    const host_tensor t2 = grid(2, "t2", {1, 3, 3, 3}, 0.1f);
    const host_tensor t3 = grid(3, "t3", {1, 2, 2, 2}, 0.1f);
    const host_tensor t4 = grid(4, "t4", {1, 2, 2, 2}, 0.1f);
    return {brem_test::graph_input(t1), pad("op0", t1, t2, kConstant, {0, 0, -1, 0, -1, 0, 0, 1}, 2.0f),
            pad("op1", t2, t3, kConstant, {0, 0, -1, 0, -1, 0, -1, 0}),
            pad("op2", t2, t4, kConstant, {0, 0, -1, 0, -1, 0, -1, 0}), brem_test::graph_output(t3),
            brem_test::graph_output(t4)};
}

// t1 [1, 8, 8, 4] (0.05) -> RESHAPE onto t2 [1, 64, 1, 4] -> PAD of a row
// and a column before, cropping the first channel with two after, onto t3
// [1, 65, 2, 5] -> 1 x 1 convolution to one channel (weights 0.1, -0.2,
// 0.3, 0.05, -0.07 on 0.01) onto t5 (0.05), a graph output. The stages make
// the RESHAPE a NOP named t3, [1, 4, 64, 1] in the order 0, 3, 2, 1, pad it
// uncropped under t3's name and cut the first channel away with a slice
// named t3.
std::vector<host_op> crop_after_a_flattening_reshape_of_channels() {
    const host_tensor t1 = grid(1, "t1", {1, 8, 8, 4}, 0.05f);
    const host_tensor t2 = grid(2, "t2", {1, 64, 1, 4}, 0.05f);
    const host_tensor t3 = grid(3, "t3", {1, 65, 2, 5}, 0.05f);
    const host_tensor t5 = grid(5, "t5", {1, 65, 2, 1}, 0.05f);
    host_tensor w(4, "w", BREM_ADAPTOR_DATATYPE_INT_8, {1, 1, 5, 1});
    w.constant(std::vector<int8_t>{10, -20, 30, 5, -7}).per_tensor(0.01f, 0, 8);
    const host_op conv = pointwise_conv("op2", t3, w, t5);
    return {brem_test::graph_input(t1), brem_test::unary(BREM_ADAPTOR_OP_RESHAPE, "op0", t1, t2),
            pad("op1", t2, t3, kConstant, {0, 0, 1, 0, 1, 0, -1, 2}), conv, brem_test::graph_output(t5)};
}

// t1 [1, 1, 1, 2] (0.05) -> PAD of edges cropping the only row with one
// after, a column before, onto t4 [1, 1, 2, 2], a graph output. The stages
// raise t1 by a NOP to [1, 2, 1, 1] in the order 0, 3, 2, 1, pad it there
// uncropped to [1, 2, 2, 2] under t4's name and cut the first row away
// with a slice named t4.
std::vector<host_op> edge_crop_of_a_raised_vector() {
    const host_tensor t1 = grid(1, "t1", {1, 1, 1, 2}, 0.05f);
    const host_tensor t4 = grid(4, "t4", {1, 1, 2, 2}, 0.05f);
    return {brem_test::graph_input(t1), pad("op1", t1, t4, kEdge, {0, 0, -1, 1, 1, 0, 0, 0}),
            brem_test::graph_output(t4)};
}

// t1 [1, 1, 1, 5] (0.05) -> TRANSPOSE (0, 3, 1, 2) onto rows t2 [1, 5, 1,
// 1] -> PAD cropping the first row, two columns before and two channels on
// each side, onto t3 [1, 4, 3, 5] -> PRELU of one slope onto t5, a graph
// output. The stages pad t1 itself, uncropped, by two rows before and two
// columns on each side onto t3 [1, 3, 5, 5] (the host's columns, channels
// and rows), cut the first of the host's rows away with a slice named t3
// and lay that out channel-first for the PRELU.
std::vector<host_op> pad_of_transposed_rows() {
    const host_tensor t1 = grid(1, "t1", {1, 1, 1, 5}, 0.05f);
    const host_tensor t2 = grid(2, "t2", {1, 5, 1, 1}, 0.05f);
    const host_tensor t3 = grid(3, "t3", {1, 4, 3, 5}, 0.05f);
    const host_tensor t5 = grid(5, "t5", {1, 4, 3, 5}, 0.05f);
    host_op transpose = brem_test::unary(BREM_ADAPTOR_OP_TRANSPOSE, "op0", t1, t2);
    transpose.property(brem_test::int_property(0, {0, 3, 1, 2}));
    return {brem_test::graph_input(t1), transpose, pad("op1", t2, t3, kConstant, {0, 0, -1, 0, 2, 0, 2, 2}),
            prelu("op2", t3, 4, 1, t5), brem_test::graph_output(t5)};
}

// t1 [1, 1, 9, 1] (0.05) -> CONVERT onto t2 (0.1) -> PAD of a row and two
// channels before, cropping the first column, onto t5 [1, 2, 8, 3] (0.05)
// -> PAD cropping the first row, column and channel (fill 0.5) onto t8
// [1, 1, 7, 2] (0.4705), a graph output. The stages pad t2 uncropped under
// t5's name, [1, 2, 9, 3], requantize that in place, cut the crops of both
// PADs from it at once with one slice named t5 and requantize the slice
// onto t8.
std::vector<host_op> crops_of_a_padded_vector() {
    const host_tensor t1 = grid(1, "t1", {1, 1, 9, 1}, 0.05f);
    const host_tensor t2 = grid(2, "t2", {1, 1, 9, 1}, 0.1f);
    const host_tensor t5 = grid(5, "t5", {1, 2, 8, 3}, 0.05f);
    const host_tensor t8 = grid(8, "t8", {1, 1, 7, 2}, 0.4705f);
    return {brem_test::graph_input(t1), brem_test::unary(BREM_ADAPTOR_OP_CONVERT, "op0", t1, t2),
            pad("op1", t2, t5, kConstant, {0, 0, 1, 0, -1, 0, 2, 0}),
            pad("op3", t5, t8, kConstant, {0, 0, -1, 0, -1, 0, -1, 0}, 0.5f), brem_test::graph_output(t8)};
}

class OracleCropsTest : public brem_test::staged_graph_test {
protected:
    // The op node of the staged graph that makes `name`, of `op`.
    zun_nn_node* maker(const std::string& name, zun_nn_op_type op) {
        zun_nn_node_list nodes;
        staged().get_all_nodes(nodes);
        for (zun_nn_node* node : nodes) {
            const zun_nn_tensor* made =
                node->type() == OP_NODE && node->op_type() == op ? node->get_tensor(ZUN_NN_PORT_OUTPUT, 0) : nullptr;
            if (made != nullptr && made->name() == name) {
                return node;
            }
        }
        return nullptr;
    }
};

// For t1 = (a, b) the host pads the columns by their edge, (a, b, b), and
// crops the first: t3 holds (b, b) in both rows, and t5 (b, b, 0, 0). The
// stages' PAD of t1, [1, 1, 2, 3] channel-first, keeps the first column,
// so it begins a column before the host's t3, and the slice from its
// column 1 holds t3 from its first element. Read as cut from column 1 of
// the host's t5 it was compared with (b, 0): up to 127 steps off (seed 1,
// b = 6.35). Worked at t1 = (0.5, -0.25): t5 is -0.25, -0.25, 0, 0 in each
// row, in both graphs.
TEST_F(OracleCropsTest, AnEdgeCropsSliceNamedAfterTheNextPadHoldsTheCrop) {
    ASSERT_NO_FATAL_FAILURE(stage(edge_crop_then_columns()));
    const zun_nn_node* slice = maker("t5", SLICE);
    ASSERT_NE(slice, nullptr);
    EXPECT_EQ(slice->get_tensor(ZUN_NN_PORT_INPUT, 0)->name(), "t3");
    EXPECT_EQ(slice->get_tensor(ZUN_NN_PORT_INPUT, 0)->num_elements(), 6u);
    expect_both_give({{"t1", {0.5, -0.25}}}, "t5",
                     {{0, -0.25}, {1, -0.25}, {2, 0.0}, {3, 0.0}, {4, -0.25}, {5, -0.25}, {6, 0.0}, {7, 0.0}});
    expect_passes(5);
}

// The stages cut t6 back from the flattened PRELU's [1, 88, 1, 1] through a
// NOP to [1, 9, 9, 1]: one channel, so its elements lie alike as (N, H, W,
// C) and as the host's (N, C, H, W). Read as the first, the PAD after it
// padded rows where the host pads channels, and its slice (named t7, cutting
// the cropped column away) lay up to 134 steps off. Read as the host's, the
// PAD's t7 [1, 13, 9, 5] begins a column before the host's, and the slice
// from column 1 holds the host's t7 whole. Worked at t1 = 2.0 everywhere:
// t6 = 2.0, and t7, so t9, holds 2.0 in channel 2 of rows 2 .. 10 (the
// rows and channels padded with 0 around it), columns 0 .. 7 (t6's 1 ..
// 8): at (2, 0, 2), element 82, 2.0; at (0, 0, 2) and (2, 0, 1) 0.
TEST_F(OracleCropsTest, APadAfterANopThatCutsAFlattenedMapPadsTheHostsChannels) {
    ASSERT_NO_FATAL_FAILURE(stage(pad_after_a_flattened_prelu()));
    const zun_nn_node* cut = maker("t6", NOP);
    ASSERT_NE(cut, nullptr);
    EXPECT_EQ(cut->get_tensor(ZUN_NN_PORT_INPUT, 0)->num_elements(), 88u);
    EXPECT_EQ(cut->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->shape(), (zun_nn_tensor_shape{1, 9, 9, 1}));
    ASSERT_NE(maker("t7", SLICE), nullptr);
    expect_both_give({{"t1", evaluator::values(81, 2.0)}}, "t9", {{82, 2.0}, {2, 0.0}, {81, 0.0}});
    expect_passes(5);
}

// The relayout of t1 named t3 holds t1. The host's crop cut t1's first row
// and column away and its second PAD put a column of 0 where that column
// was, so placed in t3 by the two PADs' amounts (a row before, no column)
// its first column met those zeros: up to 0.98 relative off. A crop holds
// no element it cuts; the relayout is read as t1. Worked at t1 = 1.0
// everywhere: the weights sum to 3.125, so t5 [1, 10, 13, 1] is 0 in the
// column padded before (element 0), 3.125 where t3 holds t1 (row 0, column
// 1), 6.25 in the fill's row 9 and column 10 (elements 118 and 10), and 0
// in the columns padded after (element 11).
TEST_F(OracleCropsTest, ARelayoutNamedAfterAPadBehindACropHoldsItsOperand) {
    ASSERT_NO_FATAL_FAILURE(stage(relayout_behind_a_crop()));
    const zun_nn_node* relayout = maker("t3", TRANSPOSE);
    ASSERT_NE(relayout, nullptr);
    EXPECT_EQ(relayout->get_tensor(ZUN_NN_PORT_INPUT, 0)->name(), "t1");
    expect_both_give({{"t1", evaluator::values(700, 1.0)}}, "t5",
                     {{0, 0.0}, {1, 3.125}, {118, 6.25}, {10, 6.25}, {11, 0.0}});
    expect_passes(5);
}

// The NOP holds t1's bytes, whose columns the host's RESHAPE made rows:
// labelled as t1's, its copies after it held [1, 9, 1, 2] where the host's
// t3 is [1, 8, 2, 1] (N, C, H, W), and the slice of the crop, placed a
// channel on, lay up to 88 steps off. Labelled as the host's t3 labels the
// name, the padded copy begins a channel before the host's t3 and the slice
// from channel 1 holds it whole. Worked at t1 = 0.1 c in column 0 and
// -0.1 c in column 1 (c the channel): t3's row 0 holds 0.1 .. 0.7 on
// 0.1355 as 1, 1, 2, 3, 4, 4, 5 steps and the fill 0; the convolution sums
// 0.17615, 3.52 steps of 0.05, held as 4 (0.2); row 1 the negatives, -0.2.
TEST_F(OracleCropsTest, ACropAfterAReshapeTheStagesRelabelPadsTheHostsChannels) {
    ASSERT_NO_FATAL_FAILURE(stage(crop_after_a_reshape()));
    const zun_nn_node* relabel = maker("t3", NOP);
    ASSERT_NE(relabel, nullptr);
    EXPECT_EQ(relabel->get_tensor(ZUN_NN_PORT_INPUT, 0)->name(), "t1");
    ASSERT_NE(maker("t3", SLICE), nullptr);
    evaluator::values t1;
    for (int c = 0; c < 8; ++c) t1.push_back(0.1 * c);
    for (int c = 0; c < 8; ++c) t1.push_back(-0.1 * c);
    expect_both_give({{"t1", t1}}, "t5", {{0, 0.2}, {1, -0.2}});
    expect_passes(5);
}

// The NOP's 80 are the host's rows, its operand's 8 x 10 flattened; labelled
// by its operand's dimensions they were read as columns, and the slice of
// the crop was compared with 4 of the host's 320 values, up to 222 steps
// off. Labelled as the host's t2, the PAD's copy begins a column before
// t3 and the slice from column 1 holds t3 whole. The edge PAD of the only
// column after cropping it gives t2 back: t3 is t1 in its order. Worked at
// t1 = 0.05 ((k mod 11) - 5) for element k: t3 holds -0.25 at 0, 0 at 5,
// and 0.2 at 317 (317 mod 11 = 9).
TEST_F(OracleCropsTest, AnEdgeCropAfterAFlatteningReshapePadsTheHostsColumns) {
    ASSERT_NO_FATAL_FAILURE(stage(edge_crop_after_a_flattening_reshape()));
    const zun_nn_node* relabel = maker("t2", NOP);
    ASSERT_NE(relabel, nullptr);
    EXPECT_EQ(relabel->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->shape(), (zun_nn_tensor_shape{1, 4, 80, 1}));
    ASSERT_NE(maker("t3", SLICE), nullptr);
    evaluator::values t1(320);
    for (size_t k = 0; k < t1.size(); ++k) t1[k] = 0.05 * (static_cast<double>(k % 11) - 5.0);
    expect_both_give({{"t1", t1}}, "t3", {{0, -0.25}, {5, 0.0}, {317, 0.2}});
    expect_passes(5);
}

// The NOP's t3 [1, 1, 8, 2] holds t2, two channels, under the name of the
// PAD's result, whose two are rows: its extents match t3's, in order, but
// its values are no host tensor of t3's extents, and it keeps t2's labels
// (labelled as t3's it lay up to 67 steps off). Worked at t1 = 0.3 in
// channel 0 and -0.45 in channel 1: t2 holds 0.3 and -4.5 steps of 0.1,
// held as -5 (-0.5); t3's first row is the fill 0.5, its second t2's
// channel 1, -0.5.
TEST_F(OracleCropsTest, ACopyNamedAfterThePadItFeedsKeepsItsOperandsLabels) {
    ASSERT_NO_FATAL_FAILURE(stage(crop_of_a_conversion()));
    const zun_nn_node* copy = maker("t3", NOP);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->get_tensor(ZUN_NN_PORT_INPUT, 0)->name(), "t2");
    evaluator::values t1;
    for (int w = 0; w < 8; ++w) {
        t1.push_back(0.3);
        t1.push_back(-0.45);
    }
    expect_both_give({{"t1", t1}}, "t3", {{0, 0.5}, {7, 0.5}, {8, -0.5}, {15, -0.5}});
    expect_passes(5);
}

// The stages' PAD of t1 keeps the row the host crops: its t3 [1, 8, 1, 3]
// begins a row before the host's, and the slice from row 1 holds the
// host's t3 whole. Read by the stages' channel-first annotation of the PAD,
// its rows were channels, and the slice was compared with 2 of the host's
// 21 values, up to 124 steps off (seed 4). Worked at t1 = 0.05 (h - 4) in
// row h: t3's row r holds the fill 0.5, t1's row r + 1 and 0.5 again, so
// element 1 (row 0, channel 1) is -0.15, element 19 (row 6, channel 1)
// 0.15, elements 0 and 2 the fill 0.5.
TEST_F(OracleCropsTest, ACropOfAVectorThePadLeavesToASliceKeepsTheHostsLabels) {
    ASSERT_NO_FATAL_FAILURE(stage(crop_of_a_vector()));
    ASSERT_NE(maker("t3", PAD), nullptr);
    ASSERT_NE(maker("t3", SLICE), nullptr);
    evaluator::values t1;
    for (int h = 0; h < 8; ++h) t1.push_back(0.05 * (h - 4));
    expect_both_give({{"t1", t1}}, "t3", {{0, 0.5}, {1, -0.15}, {2, 0.5}, {19, 0.15}});
    expect_passes(5);
}

// The stages pad t1 a column after, uncropped, under t2's name and cut t2
// and t3 from it; they pad t2 a channel on each side, uncropped, under t4's
// name, [1, 4, 5, 4], and cut the crops of both PADs after it at once with
// one slice named t4 that holds the host's t5: t4 from its row, column and
// channel 1. No copy of t4 has the host's t4's extents; placed at the host
// t4's first element, the PAD's copy put the slice at the host's row 2,
// column 2, channel 1, and it lay up to 57 steps off (seed 1). Worked at t1
// = 0.05 k for element k (N, H, W, C): t5 (h, w, c) is t4 (h + 1, w + 1,
// c + 1), t2 (h + 2, w + 2, c) for c < 2, so t1 (h + 2, w + 2, c + 1) where
// w + 2 < 4; element 0 is t1's 31 ((2 * 4 + 2) * 3 + 1), 1.55; element 10
// (1, 0, 1) t1's 44, 2.2; element 6 (0, 2, 0) the column t2 padded, 0;
// element 2 (0, 0, 2) t4's fill, 2.0.
TEST_F(OracleCropsTest, ACropsSliceNamedAfterItsPadHoldsTheNextCrop) {
    ASSERT_NO_FATAL_FAILURE(stage(crops_after_crops()));
    ASSERT_NE(maker("t4", PAD), nullptr);
    const zun_nn_node* slice = maker("t4", SLICE);
    ASSERT_NE(slice, nullptr);
    EXPECT_EQ(slice->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->shape(), (zun_nn_tensor_shape{1, 2, 3, 3}));
    evaluator::values t1(48);
    for (size_t k = 0; k < t1.size(); ++k) t1[k] = 0.05 * static_cast<double>(k);
    expect_both_give({{"t1", t1}}, "t5", {{0, 1.55}, {10, 2.2}, {6, 0.0}, {2, 2.0}});
    expect_passes(5);
}

// The stages pad t1 a channel after under t2's name, uncropped, [1, 4, 4,
// 3], requantize that in place onto 0.1, and cut the crops of both PADs
// after it from the copy at once, with two slices named t2 that hold t3
// and t4: t2 from its row, column and channel 1. Placed at the host t2's
// first element, the requantization put the slices at the host's row 2,
// column 2, and they lay up to 77 steps off (seed 1). Worked at t1 = 0.1
// (k mod 16) for element k (N, H, W, C): t3 (h, w, 0) is t2 (h + 1, w + 1,
// 1), t1 (h + 2, w + 2, 1); t3 (h, w, 1) is t2's fill 2.0. Element 0 is
// t1's 21 ((2 * 4 + 2) * 2 + 1), 0.5; element 2 (0, 1, 0) t1's 23, 0.7;
// element 6 (1, 1, 0) t1's 31, 1.5; element 1 the fill, 2.0.
TEST_F(OracleCropsTest, ACropsOfARequantizedCropHoldTheNextCrops) {
    ASSERT_NO_FATAL_FAILURE(stage(crops_of_a_requantized_crop()));
    ASSERT_NE(maker("t2", PAD), nullptr);
    ASSERT_NE(maker("t2", FUSED_ELEM_ADD), nullptr);
    const zun_nn_node* slice = maker("t2", SLICE);
    ASSERT_NE(slice, nullptr);
    EXPECT_EQ(slice->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->shape(), (zun_nn_tensor_shape{1, 2, 2, 2}));
    evaluator::values t1(32);
    for (size_t k = 0; k < t1.size(); ++k) t1[k] = 0.1 * static_cast<double>(k % 16);
    for (const char* output : {"t3", "t4"}) {
        expect_both_give({{"t1", t1}}, output, {{0, 0.5}, {2, 0.7}, {6, 1.5}, {1, 2.0}});
    }
    expect_passes(5);
}

// The NOP named t3 holds t2, whose extents differ from t3's: labelled from
// t1 as a regrouped channel-last map, its 4 channels were rows and its 64
// rows columns, and the slice after the PAD lay up to 215 steps off (seed
// 1). Labelled as the host's t2, the NOP begins a channel before the host
// t3 and a row and a column after its first element, the PAD a channel
// before it, and the slice from channel 1 holds it whole. Worked at t1 =
// 0.1 (k mod 4) for element k: t2's row r holds t1's elements 4r .. 4r +
// 3, channels 0, 0.1, 0.2, 0.3; t3 (h, 1, c) for h >= 1 is t2's row h - 1,
// channel c + 1, for c < 3, else 0. t5 (h, 1) sums 0.1 x 0.1 - 0.2 x 0.2 +
// 0.3 x 0.3 = 0.06, 1.2 steps of 0.05, held as 1 (0.05): elements 3 and
// 129; the padded row and column hold 0: elements 1 (0, 1) and 2 (1, 0).
TEST_F(OracleCropsTest, ACropAfterAReshapeOfTwoWideDimensionsPadsTheHostsChannels) {
    ASSERT_NO_FATAL_FAILURE(stage(crop_after_a_flattening_reshape_of_channels()));
    const zun_nn_node* relabel = maker("t3", NOP);
    ASSERT_NE(relabel, nullptr);
    EXPECT_EQ(relabel->get_tensor(ZUN_NN_PORT_INPUT, 0)->name(), "t1");
    EXPECT_EQ(relabel->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->shape(), (zun_nn_tensor_shape{1, 4, 64, 1}));
    ASSERT_NE(maker("t3", SLICE), nullptr);
    evaluator::values t1(256);
    for (size_t k = 0; k < t1.size(); ++k) t1[k] = 0.1 * static_cast<double>(k % 4);
    expect_both_give({{"t1", t1}}, "t5", {{3, 0.05}, {129, 0.05}, {1, 0.0}, {2, 0.0}});
    expect_passes(5);
}

// The host crops t1's only row and repeats its nearest row after it, then its
// only column before it: t4 (0, w, c) is t1 (0, 0, c) for both columns. The
// stages' PAD of the raised t1 holds its channels on dimension 1
// (channel-first) and begins a row before the host's t4; the slice from row 1,
// the edge row, holds the host's t4 whole. Read with the host's channel-last
// labels, the copies' channels were their columns, and the slice, of extents
// [1, 2, 2, 1] against the host's [1, 2, 1, 2] and placed a column on, was
// compared with the host's two values of column 1. Worked at the harness's
// input (seed 81), t1 = (-1.85, -0.25), -37 and -5 steps of 0.05: t4 holds
// -1.85 in channel 0 and -0.25 in channel 1 of both columns; the slice's
// element 1 so read, channel 1 at row 0 and column 0, was its channel 0 at
// column 1, -1.85 where the host's holds -0.25: 32 steps, as the check
// reported. Worked at t1 = (0.5, -0.25): t4 is 0.5, -0.25, 0.5, -0.25.
TEST_F(OracleCropsTest, AnEdgeCropOfAVectorLaidOutChannelFirstKeepsItsChannels) {
    ASSERT_NO_FATAL_FAILURE(stage(edge_crop_of_a_raised_vector()));
    const std::string listing = evaluator::listing(staged());
    EXPECT_NE(listing.find("op1 op 22: t1[1,2,1,1]@0321 -[] -> t4[1,2,2,2]@0321"), std::string::npos) << listing;
    EXPECT_NE(listing.find("op1_slice op 45: t4[1,2,2,2]@0321 -> t4[1,2,1,2]@0321"), std::string::npos) << listing;
    expect_both_give({{"t1", {0.5, -0.25}}}, "t4", {{0, 0.5}, {1, -0.25}, {2, 0.5}, {3, -0.25}});
    expect_passes(5);
    EXPECT_EQ(compared(staged(), 81), "");
}

// The host's t3 (h, w, c) is t2 (h + 1, w - 2, c - 2): t1's channel h + 1
// at column 2, channel 2, and 0 elsewhere. The stages' PAD of t1 holds the
// host's columns on dimension 1, its channels on 2 and its rows on 3, where
// the host's TRANSPOSE took them from, and begins a row before the host's
// t3; the slice from that row 1 holds it whole. Read in the PAD's own
// tensor order, as its annotation has it, its columns were channels, its
// channels rows and its rows columns, and the slice lay up to 123 steps
// off in the compile harness's network (110 to 231 here on seeds 1 to 5).
// Worked at t1 = (0.5, -1.0, 2.0, -0.5, 1.25): t5 (h, 2, 2), element 15 h
// + 12, is the PRELU (slope 0.1) of t1's h + 1: element 12 is -0.1 (2
// steps of 0.05), 27 2.0, 42 -0.05, 57 1.25; element 11 (row 0, column 2,
// channel 1) and element 7 (column 1, channel 2) are padding, 0.
TEST_F(OracleCropsTest, AVectorsPadRunBeforeTheHostsTransposePadsInItsOrder) {
    ASSERT_NO_FATAL_FAILURE(stage(pad_of_transposed_rows()));
    const zun_nn_node* padded = maker("t3", PAD);
    ASSERT_NE(padded, nullptr);
    EXPECT_EQ(padded->get_tensor(ZUN_NN_PORT_INPUT, 0)->name(), "t1");
    EXPECT_EQ(padded->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->shape(), (zun_nn_tensor_shape{1, 3, 5, 5}));
    ASSERT_NE(maker("t3", SLICE), nullptr);
    expect_both_give({{"t1", {0.5, -1.0, 2.0, -0.5, 1.25}}}, "t5",
                     {{12, -0.1}, {27, 2.0}, {42, -0.05}, {57, 1.25}, {11, 0.0}, {7, 0.0}});
    expect_passes(5);
}

// The host's t5 (1, w, 2) is t2's column w + 1, the rest 0; t8 (0, w, c) is
// t5 (1, w + 1, c + 1): t2's column w + 2 in channel 1, 0 in channel 0.
// The stages' PAD keeps the column the host crops: their t5 [1, 2, 9, 3]
// begins a column before the host's, and the slice from its row 1, column
// 2 and channel 1 holds the host's t5 from row 1, column 1 and channel 1
// (the host's t8 before its requantization). Placed at the host t5's first
// element, as a vector's PAD was, the PAD put the slice a column on, and it
// lay up to 124 steps off in the compile harness's network (142 to 240
// here on seeds 1 to 5). Worked at t1 = 0.4 k - 1.0 in column k, which 0.1
// holds as it is: t8's element 2 w + 1 is t1's column w + 2 on 0.4705:
// -0.2 is -0.43 steps, held as 0 (element 1); 0.6 is 1.28, held as 1
// (0.4705, element 5); 1.0 is 2.13, held as 2 (0.941, element 7); 2.2 is
// 4.68, held as 5 (2.3525, element 13); channel 0 is 0 (element 0).
TEST_F(OracleCropsTest, AVectorsCropSliceNamedAfterItsPadHoldsTheNextCrop) {
    ASSERT_NO_FATAL_FAILURE(stage(crops_of_a_padded_vector()));
    const zun_nn_node* padded = maker("t5", PAD);
    ASSERT_NE(padded, nullptr);
    EXPECT_EQ(padded->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->shape(), (zun_nn_tensor_shape{1, 2, 9, 3}));
    const zun_nn_node* slice = maker("t5", SLICE);
    ASSERT_NE(slice, nullptr);
    EXPECT_EQ(slice->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->shape(), (zun_nn_tensor_shape{1, 1, 7, 2}));
    evaluator::values t1;
    for (int k = 0; k < 9; ++k) t1.push_back(0.4 * k - 1.0);
    expect_both_give({{"t1", t1}}, "t8", {{1, 0.0}, {5, 0.4705}, {7, 0.941}, {13, 2.3525}, {0, 0.0}});
    expect_passes(5);
}

// ---- Their twins: a fault planted after the stages in the copy each row
// reads, named at that copy or after it.

// The slice cutting one element early (the cropped element and all but the
// last of the rest).
void slice_one_early(zun_nn_node& node) {
    zun_nn_slice_vectors& cut = dynamic_cast<zun_nn_slice_properties*>(node.properties())->slice_vectors();
    for (size_t k = 0; k < cut.begins.size() && k < cut.ends.size(); ++k) {
        if (cut.begins[k] > 0) {
            --cut.begins[k];
            --cut.ends[k];
        }
    }
}

// The PAD filling with 0.75 instead (of its edges, or of its fill).
void filled_with_three_quarters(zun_nn_node& node) {
    zun_nn_padding& padding = dynamic_cast<zun_nn_pad_properties*>(node.properties())->padding();
    padding.mode = 0;
    padding.value = 0.75f;
}

// The relayout crossing rows and columns (the map is square).
void relaid_crossing_rows_and_columns(zun_nn_node& node) {
    dynamic_cast<zun_nn_transpose_properties*>(node.properties())->permute_order() = {0, 3, 2, 1};
}

// The slices planted one element early hold the cropped element: named at
// the slice (t5, t7, t3, the vector's t3). The PADs planted to fill with
// 0.75 (the edges' after the flattening RESHAPE, the conversion's crop's
// fill of 0.5, the vector's channels' fill of 0.5) hand their copies 0.75
// there: named at t3.
// The slice of the crops of crops planted one element early holds the
// host's t4 from its first row, column and channel, which the check reads
// it as, placed by its cut: named at the NOP after it, the output t5. The
// PAD of those crops planted to fill with 0.75: named at t4; the PAD
// whose copy the stages requantize in place, likewise: named at t2. The
// slice after the NOP of the RESHAPE of two wide dimensions planted one
// element early: named at t3.
// The PAD of the raised vector planted to fill with 0.75 hands its edge
// row, the slice's, 0.75 in both channels: named at t4.
// The PAD of the transposed rows planted to fill with 0.75: named at t3.
// Its slice planted one element early cuts from the PAD's row 0, the row
// the host crops, and the check places the PAD by it at the host t3's first
// row: named at the PAD's t3. The uncropped PAD of the vector whose slice
// cuts the next PAD's crops planted to fill with 0.75 (the host's t5 holds
// 0 where its fill lies): named at t5; that slice planted one element
// early, which takes the host's t5 from its first row and channel, as the
// check then reads it: named at the output t8 after it.
// The relayout planted crossing rows and columns, which
// its own permutation reads back as t1, hands the PADs rows for columns:
// named at the convolution after them, t5.
struct crop_fault {
    const char* name;
    std::vector<host_op> (*network)();
    const char* tensor;  // the planted copy's name
    zun_nn_op_type op;   // and its maker's kind
    void (*plant)(zun_nn_node& node);
    const char* named;  // the start of the report
};
void PrintTo(const crop_fault& row, std::ostream* os) { *os << row.name; }

class OracleCropsFaultTest : public OracleCropsTest, public ::testing::WithParamInterface<crop_fault> {};

TEST_P(OracleCropsFaultTest, IsNamed) {
    ASSERT_NO_FATAL_FAILURE(stage(GetParam().network()));
    zun_nn_node* node = maker(GetParam().tensor, GetParam().op);
    ASSERT_NE(node, nullptr);
    GetParam().plant(*node);
    const std::string report = compared(staged(), 1);
    EXPECT_EQ(report.rfind(GetParam().named, 0), 0u) << report;
}

INSTANTIATE_TEST_SUITE_P(
    Planted, OracleCropsFaultTest,
    ::testing::Values(crop_fault{"EdgeCropsSliceFromTheCrop", edge_crop_then_columns, "t5", SLICE, slice_one_early,
                                 "the graph stages move shared tensor \"t5\""},
                      crop_fault{"FlattenedPadsSliceFromTheCrop", pad_after_a_flattened_prelu, "t7", SLICE,
                                 slice_one_early, "the graph stages move shared tensor \"t7\""},
                      crop_fault{"RelabelledReshapesSliceFromTheCrop", crop_after_a_reshape, "t3", SLICE,
                                 slice_one_early, "the graph stages move shared tensor \"t3\""},
                      crop_fault{"ConversionsCropFilledWithThreeQuarters", crop_of_a_conversion, "t3", PAD, filled_with_three_quarters,
                                 "the graph stages move shared tensor \"t3\""},
                      crop_fault{"FlatteningReshapesEdgeFilledWithThreeQuarters", edge_crop_after_a_flattening_reshape, "t3", PAD,
                                 filled_with_three_quarters, "the graph stages move shared tensor \"t3\""},
                      crop_fault{"RelayoutBehindACropCrossingRowsAndColumns", relayout_behind_a_crop, "t3", TRANSPOSE,
                                 relaid_crossing_rows_and_columns, "the graph stages move shared tensor \"t5\" (made by op2)"},
                      crop_fault{"VectorsSliceFromTheCrop", crop_of_a_vector, "t3", SLICE, slice_one_early,
                                 "the graph stages move shared tensor \"t3\""},
                      crop_fault{"VectorsCropFilledWithThreeQuarters", crop_of_a_vector, "t3", PAD,
                                 filled_with_three_quarters, "the graph stages move shared tensor \"t3\""},
                      crop_fault{"CropsOfCropsFilledWithThreeQuarters", crops_after_crops, "t4", PAD,
                                 filled_with_three_quarters, "the graph stages move shared tensor \"t4\""},
                      crop_fault{"CropsOfCropsSliceFromTheCrop", crops_after_crops, "t4", SLICE, slice_one_early,
                                 "the graph stages move output t5"},
                      crop_fault{"RequantizedCropFilledWithThreeQuarters", crops_of_a_requantized_crop, "t2", PAD,
                                 filled_with_three_quarters, "the graph stages move shared tensor \"t2\""},
                      crop_fault{"ReshapeOfTwoWideDimensionsSliceFromTheCrop",
                                 crop_after_a_flattening_reshape_of_channels, "t3", SLICE, slice_one_early,
                                 "the graph stages move shared tensor \"t3\""},
                      crop_fault{"RaisedVectorsEdgeFilledWithThreeQuarters", edge_crop_of_a_raised_vector, "t4", PAD,
                                 filled_with_three_quarters, "the graph stages move shared tensor \"t4\""},
                      crop_fault{"TransposedRowsFilledWithThreeQuarters", pad_of_transposed_rows, "t3", PAD,
                                 filled_with_three_quarters, "the graph stages move shared tensor \"t3\" (made by op1)"},
                      crop_fault{"TransposedRowsSliceFromTheCrop", pad_of_transposed_rows, "t3", SLICE, slice_one_early,
                                 "the graph stages move shared tensor \"t3\" (made by op1)"},
                      crop_fault{"PaddedVectorsCropsFilledWithThreeQuarters", crops_of_a_padded_vector, "t5", PAD,
                                 filled_with_three_quarters, "the graph stages move shared tensor \"t5\" (made by op1)"},
                      crop_fault{"PaddedVectorsCropsSliceFromTheCrop", crops_of_a_padded_vector, "t5", SLICE,
                                 slice_one_early, "the graph stages move output t8"}),
    ::testing::PrintToStringParamName());

// The networks above compile through the C API to a binary the reader
// takes.
struct crop_network {
    const char* name;
    std::vector<host_op> (*network)();
};
void PrintTo(const crop_network& row, std::ostream* os) { *os << row.name; }

class OracleCropsNetworkTest : public brem_test::networks::refusal_test,
                               public ::testing::WithParamInterface<crop_network> {};

TEST_P(OracleCropsNetworkTest, CompilesToABinaryTheReaderTakes) { expect_compiles(GetParam().network()); }

INSTANTIATE_TEST_SUITE_P(Networks, OracleCropsNetworkTest,
                         ::testing::Values(crop_network{"EdgeCropThenColumns", edge_crop_then_columns},
                                           crop_network{"PadAfterAFlattenedPrelu", pad_after_a_flattened_prelu},
                                           crop_network{"RelayoutBehindACrop", relayout_behind_a_crop},
                                           crop_network{"CropAfterAReshape", crop_after_a_reshape},
                                           crop_network{"EdgeCropAfterAFlatteningReshape",
                                                        edge_crop_after_a_flattening_reshape},
                                           crop_network{"CropOfAConversion", crop_of_a_conversion},
                                           crop_network{"CropOfAVector", crop_of_a_vector},
                                           crop_network{"CropsAfterCrops", crops_after_crops},
                                           crop_network{"CropsOfARequantizedCrop", crops_of_a_requantized_crop},
                                           crop_network{"CropAfterAFlatteningReshapeOfChannels",
                                                        crop_after_a_flattening_reshape_of_channels},
                                           crop_network{"EdgeCropOfARaisedVector", edge_crop_of_a_raised_vector},
                                           crop_network{"PadOfTransposedRows", pad_of_transposed_rows},
                                           crop_network{"CropsOfAPaddedVector", crops_of_a_padded_vector}),
                         ::testing::PrintToStringParamName());

}  // namespace
