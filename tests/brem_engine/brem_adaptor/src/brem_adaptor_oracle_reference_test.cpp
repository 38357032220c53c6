// The numeric check's own faults (issue 143): its host side rounding as
// the host does, a copy the stages make under a name read where its values
// lie in the host's tensor of that name (or left uncompared where the check
// cannot say where they lie), and an operand read under a name of the
// stages' own traced to the host's tensor it copies.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "ir/nodes/properties/zun_nn_pad_properties.h"
#include "ir/nodes/properties/zun_nn_reduce_properties.h"
#include "ir/nodes/properties/zun_nn_slice_properties.h"
#include "ir/nodes/properties/zun_nn_transpose_properties.h"
#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_postprocess_properties.h"
#include "ir/zun_nn_tensor.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_host_records.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_random_layers.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_staged_graph_test.h"
#include "tests/common/zun_test_graph_evaluator.h"
#include "tests/common/zun_test_numeric_oracle.h"

namespace {

using brem_test::host_op;
using brem_test::host_tensor;
using evaluator = zun_test_graph_evaluator;
using oracle = zun_test_numeric_oracle;

using brem_test::grid;

// x INT16 [1, 4, 6, 5] (0.1) -> 1x1 depthwise convolution (weights 0.83,
// -0.97, 0.71, 1.13, -0.59) onto t4 (0.00821156) -> TRANSPOSE (0, 1, 3, 2)
// -> t5 [1, 4, 5, 6] -> PAD cropping the first of dimension 2 and adding one
// after in dimension 3, fill 2.0, onto t6 [1, 4, 4, 7] (0.0773155) -> PAD
// one before in dimension 1 onto t7 [1, 5, 4, 7] (0.00470076), a graph
// output; all INT16. The stages make t5's values under t6's name with
// dimension 2 whole ([1, 4, 5, ...]), pad and requantize them under that
// name, and cut the cropped row away with a slice whose result they name t7.
std::vector<host_op> depthwise_transpose_pads() {
    const host_tensor x = grid(1, "x", {1, 4, 6, 5}, 0.1f, 16);
    const host_tensor t4 = grid(2, "t4", {1, 4, 6, 5}, 0.00821156f, 16);
    host_tensor w(10, "w", BREM_ADAPTOR_DATATYPE_INT_8, {1, 1, 1, 5});
    w.constant(std::vector<int8_t>{83, -97, 71, 113, -59}).per_tensor(0.01f, 0, 8);
    host_tensor b(11, "b", BREM_ADAPTOR_DATATYPE_INT_32, {5});
    b.constant(std::vector<int32_t>(5, 0)).per_tensor(0.1f * 0.01f, 0, 32);
    host_op dw(BREM_ADAPTOR_OP_DEPTHWISE_CONV2D, "dw");
    dw.input(x).input(w).input(b).output(t4);
    dw.property(brem_test::int_property(0, {1, 1}))
        .property(brem_test::int_property(1, {0, 0, 0, 0}))
        .property(brem_test::int_property(3, {1, 1}));
    const host_tensor t5 = grid(3, "t5", {1, 4, 5, 6}, 0.00821156f, 16);
    host_op tr = brem_test::unary(BREM_ADAPTOR_OP_TRANSPOSE, "transpose", t4, t5);
    tr.property(brem_test::int_property(0, {0, 1, 3, 2}));
    const host_tensor t6 = grid(4, "t6", {1, 4, 4, 7}, 0.0773155f, 16);
    host_op pad = brem_test::unary(BREM_ADAPTOR_OP_PAD, "crop", t5, t6);
    pad.property(brem_test::int_property(0, {0}))
        .property(brem_test::int_property(1, {0, 0, 0, 0, -1, 0, 0, 1}))
        .property(brem_test::float_property(2, {2.0f}));
    const host_tensor t7 = grid(5, "t7", {1, 5, 4, 7}, 0.00470076f, 16);
    host_op pad2 = brem_test::unary(BREM_ADAPTOR_OP_PAD, "pad", t6, t7);
    pad2.property(brem_test::int_property(0, {0})).property(brem_test::int_property(1, {0, 0, 1, 0, 0, 0, 0, 0}));
    return {brem_test::graph_input(x), dw, tr, pad, pad2, brem_test::graph_output(t7)};
}

// x [1, 8, 5, 3] (0.05) -> 1 x 1 convolution to 3 channels onto t3 (0.04)
// -> PAD cropping the first and adding one after in dimensions 1, 2 and 3
// (fill 0.5) onto t4 [1, 8, 5, 3] (0.04), a graph output. The stages make
// the convolution's result under t4's name, pad it after by one and cut the
// first row, column and channel away with a slice.
std::vector<host_op> conv_into_crop_and_pad() {
    brem_test::random_layers layers(4);
    host_tensor x = layers.activation("x", {1, 8, 5, 3}, 0.05f);
    layers.ops().push_back(brem_test::graph_input(x));
    host_tensor t3 = layers.conv("conv", x, 3, 1, 1, 0.04f, 0);
    host_tensor t4 = layers.activation("t4", {1, 8, 5, 3}, 0.04f);
    host_op pad = brem_test::unary(BREM_ADAPTOR_OP_PAD, "crop_and_pad", t3, t4);
    pad.property(brem_test::int_property(0, {0}))
        .property(brem_test::int_property(1, {0, 0, -1, 1, -1, 1, -1, 1}))
        .property(brem_test::float_property(2, {0.5f}));
    layers.ops().push_back(pad);
    layers.ops().push_back(brem_test::graph_output(t4));
    return layers.ops();
}

// x [1, 2, 2, 256] INT16 on 0.05 -> 2 x 2 MAX_POOL -> m [1, 1, 1, 256]
// (0.05) -> m + k, k an INT16 constant [256] on 0.00185 ((733 c mod 2001) -
// 1000 steps at channel c) -> s INT16 [1, 1, 1, 256] on 0.0216 -> 3 x 3
// convolution (padding 1) to 16 channels onto out (0.01).
std::vector<host_op> pooled_sum_of_a_finer_constant() {
    const host_tensor x = grid(51, "x", {1, 2, 2, 256}, 0.05f, 16);
    const host_tensor m = grid(52, "m", {1, 1, 1, 256}, 0.05f, 16);
    host_op pool = brem_test::unary(BREM_ADAPTOR_OP_MAX_POOL, "pool", x, m);
    pool.property(brem_test::int_property(0, {2, 2}))
        .property(brem_test::int_property(1, {2, 2}))
        .property(brem_test::int_property(2, {0, 0, 0, 0}));
    std::vector<int16_t> kv(256);
    for (size_t c = 0; c < 256; ++c) kv[c] = static_cast<int16_t>((c * 733) % 2001) - 1000;
    host_tensor k(53, "k", BREM_ADAPTOR_DATATYPE_INT_16, {256});
    k.constant(kv).per_tensor(0.00185f, 0, 16);
    const host_tensor s = grid(54, "s", {1, 1, 1, 256}, 0.0216f, 16);
    brem_test::random_layers layers(3);  // the weights; its ids start at 1, the records here at 51
    std::vector<float> ws(1, brem_test::random_layers::weight_scale(9 * 256, 0.0216f, 0.05f));
    host_op conv(BREM_ADAPTOR_OP_CONV2D, "conv");
    const host_tensor out = grid(57, "out", {1, 1, 1, 16}, 0.01f, 16);
    conv.input(s)
        .input(layers.weights("w", {3, 3, 256, 16}, ws, -1))
        .input(layers.bias("bias", 16, 0.0216f, ws, false))
        .output(out);
    conv.property(brem_test::int_property(0, {1, 1}))
        .property(brem_test::int_property(1, {1, 1, 1, 1}))
        .property(brem_test::int_property(3, {1, 1}));
    return {brem_test::graph_input(x), pool, host_op(BREM_ADAPTOR_OP_ADD, "add").input(m).input(k).output(s), conv,
            brem_test::graph_output(out)};
}

// x [1, 1, 3, 8] (0.05) -> PAD of edge values one row before and one
// column after, cropping the first column, onto t3 [1, 2, 3, 8] (0.1355)
// -> RELU onto t4 (0.05) -> PAD of nothing onto t5 -> 1 x 1 convolution to
// one channel onto t7 (0.05), a graph output. The stages move the empty PAD
// ahead of the RELU, each keeping its name, and drop it: the slice that
// cuts the crop away makes t3's values under the name t5, and the RELU
// reads them there.
std::vector<host_op> edge_crop_relu() {
    const host_tensor x = grid(1, "x", {1, 1, 3, 8}, 0.05f);
    const host_tensor t3 = grid(3, "t3", {1, 2, 3, 8}, 0.1355f);
    host_op crop = brem_test::unary(BREM_ADAPTOR_OP_PAD, "op1", x, t3);
    crop.property(brem_test::int_property(0, {3})).property(brem_test::int_property(1, {0, 0, 1, 0, -1, 1, 0, 0}));
    const host_tensor t4 = grid(4, "t4", {1, 2, 3, 8}, 0.05f);
    const host_tensor t5 = grid(5, "t5", {1, 2, 3, 8}, 0.05f);
    host_op pad = brem_test::unary(BREM_ADAPTOR_OP_PAD, "op3", t4, t5);
    pad.property(brem_test::int_property(0, {0})).property(brem_test::int_property(1, {0, 0, 0, 0, 0, 0, 0, 0}));
    host_tensor w(6, "c6", BREM_ADAPTOR_DATATYPE_INT_8, {1, 1, 8, 1});
    w.constant(std::vector<int8_t>{83, -97, 71, 113, -59, 20, 45, -30}).per_tensor(0.01f, 0, 8);
    const host_tensor t7 = grid(7, "t7", {1, 2, 3, 1}, 0.05f);
    host_op conv(BREM_ADAPTOR_OP_CONV2D, "op4");
    conv.input(t5).input(w).output(t7);
    conv.property(brem_test::int_property(0, {1, 1})).property(brem_test::int_property(1, {0, 0, 0, 0}));
    return {brem_test::graph_input(x), crop, brem_test::unary(BREM_ADAPTOR_OP_RELU, "op2", t3, t4), pad, conv,
            brem_test::graph_output(t7)};
}

// x [1, 1, 4, 8] (0.05) -> STRIDED_SLICE slice_16 of channels 2 to 5 onto
// t2 [1, 1, 4, 4] -> STRIDED_SLICE slice_17 of t2's channel 3 onto t3 [1,
// 1, 4, 1], a graph output. The stages merge the two into one slice of x's
// channel 5, named slice_16 and making t2.
std::vector<host_op> merged_slices() {
    const host_tensor x = grid(1, "x", {1, 1, 4, 8}, 0.05f);
    const host_tensor t2 = grid(2, "t2", {1, 1, 4, 4}, 0.05f);
    const host_tensor t3 = grid(3, "t3", {1, 1, 4, 1}, 0.05f);
    host_op first = brem_test::unary(BREM_ADAPTOR_OP_STRIDED_SLICE, "slice_16", x, t2);
    first.property(brem_test::int_property(0, {0, 1, 1, 0, 1, 1, 0, 4, 1, 2, 6, 1}))
        .property(brem_test::int_property(1, {0}))
        .property(brem_test::int_property(2, {0}));
    host_op second = brem_test::unary(BREM_ADAPTOR_OP_STRIDED_SLICE, "slice_17", t2, t3);
    second.property(brem_test::int_property(0, {0, 1, 1, 0, 1, 1, 0, 4, 1, 3, 4, 1}))
        .property(brem_test::int_property(1, {0}))
        .property(brem_test::int_property(2, {0}));
    return {brem_test::graph_input(x), first, second, brem_test::graph_output(t3)};
}

// x [1, 4, 8, 8] (0.05) -> RESHAPE onto t3 [1, 8, 4, 8] -> TRANSPOSE (0, 2,
// 1, 3) onto t4 [1, 4, 8, 8] -> RELU onto t5 -> 1 x 1 convolution to 4
// channels onto out (0.05), a graph output. The stages move the RELU ahead
// of both, where it makes t5 of x, and view its bytes under t3's shape with
// a NOP of the name t5, whose layout the convolution reads transposed.
std::vector<host_op> relu_behind_reshape_and_transpose() {
    brem_test::random_layers layers(3);  // the weights; its ids start at 1, the records here at 51
    const host_tensor x = grid(51, "x", {1, 4, 8, 8}, 0.05f);
    const host_tensor t3 = grid(53, "t3", {1, 8, 4, 8}, 0.05f);
    const host_tensor t4 = grid(54, "t4", {1, 4, 8, 8}, 0.05f);
    const host_tensor t5 = grid(55, "t5", {1, 4, 8, 8}, 0.05f);
    host_op transpose = brem_test::unary(BREM_ADAPTOR_OP_TRANSPOSE, "transpose", t3, t4);
    transpose.property(brem_test::int_property(0, {0, 2, 1, 3}));
    std::vector<float> ws(1, brem_test::random_layers::weight_scale(8, 0.05f, 0.05f));
    const host_tensor out = grid(57, "out", {1, 4, 8, 4}, 0.05f);
    host_op conv(BREM_ADAPTOR_OP_CONV2D, "conv");
    conv.input(t5)
        .input(layers.weights("w", {1, 1, 8, 4}, ws, -1))
        .input(layers.bias("bias", 4, 0.05f, ws, false))
        .output(out);
    conv.property(brem_test::int_property(0, {1, 1}))
        .property(brem_test::int_property(1, {0, 0, 0, 0}))
        .property(brem_test::int_property(3, {1, 1}));
    return {brem_test::graph_input(x), brem_test::unary(BREM_ADAPTOR_OP_RESHAPE, "reshape", x, t3), transpose,
            brem_test::unary(BREM_ADAPTOR_OP_RELU, "relu", t4, t5), conv, brem_test::graph_output(out)};
}

// x [1, 1, 1, 1] (0.05) -> CLIP to [-1, 0.5] onto t2 -> PAD of `mode` by
// `amounts` onto t3 (on `step`) -> RELU onto t4 (0.05) -> PAD of nothing
// onto t5, a graph output.
std::vector<host_op> relu_after_a_pad_of_a_clip(int32_t mode, const std::vector<int32_t>& amounts, float step) {
    const host_tensor x = grid(1, "x", {1, 1, 1, 1}, 0.05f);
    const host_tensor t2 = grid(2, "t2", {1, 1, 1, 1}, 0.05f);
    host_op clip = brem_test::unary(BREM_ADAPTOR_OP_CLIP, "op0", x, t2);
    clip.property(brem_test::float_property(0, {-1.0f})).property(brem_test::float_property(1, {0.5f}));
    const uint32_t channels = static_cast<uint32_t>(1 + amounts[6] + amounts[7]);
    const host_tensor t3 = grid(3, "t3", {1, 1, 1, channels}, step);
    const host_tensor t4 = grid(4, "t4", {1, 1, 1, channels}, 0.05f);
    const host_tensor t5 = grid(5, "t5", {1, 1, 1, channels}, 0.05f);
    return {brem_test::graph_input(x),
            clip,
            brem_test::pad("op1", t2, t3, mode, amounts),
            brem_test::unary(BREM_ADAPTOR_OP_RELU, "op2", t3, t4),
            brem_test::pad("op3", t4, t5, 0, {0, 0, 0, 0, 0, 0, 0, 0}),
            brem_test::graph_output(t5)};
}

// One channel padded before and two after onto t3 [1, 1, 1, 4] (0.4705).
// The stages run the RELU in place under t3's name and requantize its
// result onto t4's grid.
std::vector<host_op> relu_behind_a_padded_clip() {
    return relu_after_a_pad_of_a_clip(0, {0, 0, 0, 0, 0, 0, 1, 2}, 0.4705f);
}

// t1 [1, 8, 8, 4] (0.05) -> PAD cropping the first row onto t2 [1, 7, 8, 4]
// -> PAD cropping the first channel onto t3 [1, 7, 8, 3], a graph output.
// The stages make both crops one slice of t1 from row 1 and channel 1,
// named t2.
std::vector<host_op> two_crops() {
    const host_tensor t1 = grid(1, "t1", {1, 8, 8, 4}, 0.05f);
    const host_tensor t2 = grid(2, "t2", {1, 7, 8, 4}, 0.05f);
    const host_tensor t3 = grid(3, "t3", {1, 7, 8, 3}, 0.05f);
    host_op rows = brem_test::unary(BREM_ADAPTOR_OP_PAD, "op0", t1, t2);
    rows.property(brem_test::int_property(0, {0})).property(brem_test::int_property(1, {0, 0, -1, 0, 0, 0, 0, 0}));
    host_op channels = brem_test::unary(BREM_ADAPTOR_OP_PAD, "op1", t2, t3);
    channels.property(brem_test::int_property(0, {0}))
        .property(brem_test::int_property(1, {0, 0, 0, 0, 0, 0, -1, 0}));
    return {brem_test::graph_input(t1), rows, channels, brem_test::graph_output(t3)};
}

// t1 [1, 2, 1, 7] (0.05) -> PAD cropping the first row (fill 2.0) onto t2
// [1, 1, 1, 7] (0.01885) -> PAD of nothing onto t3 (0.05), a graph output.
// The stages make the crop a slice of t1 named t3, then requantize it onto
// t2's grid and back onto t3's.
std::vector<host_op> crop_onto_a_narrow_grid() {
    const host_tensor t1 = grid(1, "t1", {1, 2, 1, 7}, 0.05f);
    const host_tensor t2 = grid(2, "t2", {1, 1, 1, 7}, 0.01885f);
    const host_tensor t3 = grid(3, "t3", {1, 1, 1, 7}, 0.05f);
    host_op crop = brem_test::unary(BREM_ADAPTOR_OP_PAD, "op0", t1, t2);
    crop.property(brem_test::int_property(0, {0}))
        .property(brem_test::int_property(1, {0, 0, -1, 0, 0, 0, 0, 0}))
        .property(brem_test::float_property(2, {2.0f}));
    host_op nothing = brem_test::unary(BREM_ADAPTOR_OP_PAD, "op1", t2, t3);
    nothing.property(brem_test::int_property(0, {0}))
        .property(brem_test::int_property(1, {0, 0, 0, 0, 0, 0, 0, 0}));
    return {brem_test::graph_input(t1), crop, nothing, brem_test::graph_output(t3)};
}

void slice_from_the_first(zun_nn_node& node) {
    auto* record = dynamic_cast<zun_nn_slice_properties*>(node.properties());
    for (int32_t& b : record->slice_vectors().begins) b = 0;
}

// t1 [1, 8, 8, 4] (0.05) -> mean over the channels onto t2 [1, 8, 8] ->
// transposed convolution along the rank-3 sequence (stride 2, weights [3,
// 8, 3]) onto t5 [1, 17, 3] (0.05), a graph output. The stages keep the
// mean, requantize its result and view it as a map [1, 8, 8, 1] for the
// convolution.
std::vector<host_op> mean_into_a_sequence() {
    const host_tensor t1 = grid(1, "t1", {1, 8, 8, 4}, 0.05f);
    const host_tensor t2 = grid(2, "t2", {1, 8, 8}, 0.05f);
    host_op mean = brem_test::unary(BREM_ADAPTOR_OP_REDUCE_0, "op0", t1, t2);
    mean.property(brem_test::int_property(0, {3})).property(brem_test::int_property(1, {0}));
    host_tensor w(3, "c3", BREM_ADAPTOR_DATATYPE_INT_8, {3, 8, 3});
    std::vector<int8_t> wv(72);
    for (size_t i = 0; i < wv.size(); ++i) wv[i] = static_cast<int8_t>(static_cast<int>((i * 37) % 101) - 50);
    w.constant(wv).per_tensor(0.01f, 0, 8);
    const host_tensor t5 = grid(5, "t5", {1, 17, 3}, 0.05f);
    host_op deconv(BREM_ADAPTOR_OP_TRANSPOSE_CONV2D, "op1");
    deconv.input(t2).input(w).output(t5);
    deconv.property(brem_test::int_property(0, {2}))
        .property(brem_test::int_property(1, {0, 0}))
        .property(brem_test::int_property(3, {0}));
    return {brem_test::graph_input(t1), mean, deconv, brem_test::graph_output(t5)};
}

// t1 [1, 8, 8, 6] (0.05) -> CONVERT onto t2 INT16 (0.0005) -> PAD of two
// rows and two channels before, cropping the first column and adding one
// after (fill 2.0), onto t5 [1, 10, 8, 8] -> 1 x 3 max pool onto t6 [1, 10,
// 6, 8] -> PAD of nothing onto t7, a graph output. The stages pad without
// the crop, lay the map out channel-first and crop its first column with a
// NOP that views a region of its bytes.
std::vector<host_op> crop_viewed_as_a_region() {
    const host_tensor t1 = grid(1, "t1", {1, 8, 8, 6}, 0.05f);
    const host_tensor t2 = grid(2, "t2", {1, 8, 8, 6}, 0.0005f, 16);
    const host_tensor t5 = grid(5, "t5", {1, 10, 8, 8}, 0.0005f, 16);
    const host_tensor t6 = grid(6, "t6", {1, 10, 6, 8}, 0.0005f, 16);
    const host_tensor t7 = grid(7, "t7", {1, 10, 6, 8}, 0.0005f, 16);
    host_op convert = brem_test::unary(BREM_ADAPTOR_OP_CONVERT, "op0", t1, t2);
    convert.property(brem_test::int_property(0, {0})).property(brem_test::int_property(1, {0}));
    host_op pad = brem_test::unary(BREM_ADAPTOR_OP_PAD, "op3", t2, t5);
    pad.property(brem_test::int_property(0, {0}))
        .property(brem_test::int_property(1, {0, 0, 2, 0, -1, 1, 2, 0}))
        .property(brem_test::float_property(2, {2.0f}));
    host_op pool = brem_test::unary(BREM_ADAPTOR_OP_MAX_POOL, "op4", t5, t6);
    pool.property(brem_test::int_property(0, {1, 3}))
        .property(brem_test::int_property(1, {1, 1}))
        .property(brem_test::int_property(2, {0, 0, 0, 0}));
    host_op nothing = brem_test::unary(BREM_ADAPTOR_OP_PAD, "op5", t6, t7);
    nothing.property(brem_test::int_property(0, {0}))
        .property(brem_test::int_property(1, {0, 0, 0, 0, 0, 0, 0, 0}));
    return {brem_test::graph_input(t1), convert, pad, pool, nothing, brem_test::graph_output(t7)};
}

// t1 UINT8 [1, 8, 8, 4] (0.05, offset -128) -> CLIP onto t2 ->
// PAD of two rows before and a channel either side (fill 0.5) onto t3 [1,
// 10, 8, 6] -> PAD of nothing onto t6 (0.003115) -> 1 x 1 convolution to one
// channel onto t8 (0.05), a graph output; t2, a graph output too, also feeds
// a 1 x 1 convolution of stride (3, 1) to 6 channels onto t5, a graph
// output. The stages lay t2 out channel-first under t6's name, and the
// first PAD reads that copy.
std::vector<host_op> relayout_named_two_pads_on() {
    brem_test::random_layers layers(5);  // the weights; its ids start at 1, the records here at 51
    const host_tensor t1 = grid(51, "t1", {1, 8, 8, 4}, 0.05f, 8, -128);
    const host_tensor t2 = grid(52, "t2", {1, 8, 8, 4}, 0.05f, 8, -128);
    const host_tensor t3 = grid(53, "t3", {1, 10, 8, 6}, 0.05f, 8, -128);
    const host_tensor t6 = grid(56, "t6", {1, 10, 8, 6}, 0.003115f, 8, -128);
    const host_tensor t5 = grid(55, "t5", {1, 4, 8, 6}, 0.05f, 8, -128);
    const host_tensor t8 = grid(58, "t8", {1, 10, 8, 1}, 0.05f, 8, -128);
    host_op pad = brem_test::unary(BREM_ADAPTOR_OP_PAD, "op1", t2, t3);
    pad.property(brem_test::int_property(0, {0}))
        .property(brem_test::int_property(1, {0, 0, 2, 0, 0, 0, 1, 1}))
        .property(brem_test::float_property(2, {0.5f}));
    host_op nothing = brem_test::unary(BREM_ADAPTOR_OP_PAD, "op3", t3, t6);
    nothing.property(brem_test::int_property(0, {3}))
        .property(brem_test::int_property(1, {0, 0, 0, 0, 0, 0, 0, 0}));
    std::vector<float> ws(1, 0.01f);
    host_op strided(BREM_ADAPTOR_OP_CONV2D, "op2");
    strided.input(t2).input(layers.weights("c4", {1, 1, 4, 6}, ws, -1)).output(t5);
    strided.property(brem_test::int_property(0, {3, 1})).property(brem_test::int_property(1, {2, 0, 0, 0}));
    host_op conv(BREM_ADAPTOR_OP_CONV2D, "op4");
    conv.input(t6).input(layers.weights("c7", {1, 1, 6, 1}, ws, -1)).output(t8);
    conv.property(brem_test::int_property(0, {1, 1})).property(brem_test::int_property(1, {0, 0, 0, 0}));
    return {brem_test::graph_input(t1), brem_test::unary(BREM_ADAPTOR_OP_CLIP, "op0", t1, t2), pad, strided, nothing,
            conv, brem_test::graph_output(t2), brem_test::graph_output(t5), brem_test::graph_output(t8)};
}

class OracleReferenceTest : public brem_test::staged_graph_test {
protected:
    // The node of the staged graph named `name`, of `op`; null where none is.
    // The view `producer` made in `r`, and the name of the host's tensor it
    // is read as; null where it made none.
    static const evaluator::view* made_by(const evaluator::result& r, const std::string& producer, std::string& name) {
        for (const auto& [held, views] : r.views) {
            for (const evaluator::view& v : views) {
                if (v.producer == producer) {
                    name = held;
                    return &v;
                }
            }
        }
        return nullptr;
    }
};

// x INT16 [1, 1, 1, 2] on t4's grid (0.00821156) -> CONVERT onto t6's grid
// (0.0773155) -> q, a graph output.
std::vector<host_op> onto_a_coarser_grid() {
    const host_tensor x = grid(1, "x", {1, 1, 1, 2}, 0.00821156f, 16);
    const host_tensor q = grid(2, "q", {1, 1, 1, 2}, 0.0773155f, 16);
    return {brem_test::graph_input(x), brem_test::unary(BREM_ADAPTOR_OP_CONVERT, "convert", x, q),
            brem_test::graph_output(q)};
}

// Item 1 of issue 143 worked by hand: 1295 steps of 0.00821156 are 10.6340,
// 137.537 steps of 0.0773155, within 1/16 step of the tie 137.5: the host
// holds 138 (10.6695). A side taken from a copy that holds another element
// there (5.0, 64.7 steps) is no rounding of this value and leaves the
// host's 138; a side within a step of the tie (137 steps, 10.5922, the
// stages' rounding of a near tie) still takes it to 137.
TEST_F(OracleReferenceTest, TheHostSideRoundsAsTheHostDoes) {
    ASSERT_NO_FATAL_FAILURE(stage(onto_a_coarser_grid()));
    const double x = 1295 * static_cast<double>(0.00821156f);
    const double step = static_cast<double>(0.0773155f);
    evaluator::result plain, far, near;
    ASSERT_EQ(evaluator::evaluate(*mGenerated, {{"x", {x, x}}}, plain), "");
    EXPECT_NEAR(plain.outputs.at("q")[0], 138 * step, 1e-9);
    ASSERT_EQ(evaluator::evaluate(*mGenerated, {{"x", {x, x}}}, far, {{"q", {5.0, 5.0}}}), "");
    EXPECT_NEAR(far.outputs.at("q")[0], 138 * step, 1e-9);
    ASSERT_EQ(evaluator::evaluate(*mGenerated, {{"x", {x, x}}}, near, {{"q", {5.0, 137 * step}}}), "");
    EXPECT_NEAR(near.outputs.at("q")[0], 138 * step, 1e-9);
    EXPECT_NEAR(near.outputs.at("q")[1], 137 * step, 1e-9);
}

// The numbers of item 1 of issue 143 came from a network like this one: the
// check's host side, which takes the sides of near ties from the copies
// after the stages, held 137 of t6's steps where the host holds 138. Each
// copy of the stages is now read where it lies in the host's tensor (the
// copies before the crop from one row before it, see
// zun_test_copy_readings::origin_in()), the host side equals the host's own
// evaluation, and the check passes: every tensor and the output hold.
TEST_F(OracleReferenceTest, ACopyBeforeACropBeginsBeforeTheHostsTensor) {
    ASSERT_NO_FATAL_FAILURE(stage(depthwise_transpose_pads(), {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 5}}));
    for (uint32_t seed = 1; seed <= 10; ++seed) {
        evaluator::result plain, before, after;
        ASSERT_EQ(evaluator::evaluate(*mGenerated, oracle::inputs(*mGenerated, seed), plain), "");
        ASSERT_EQ(oracle::evaluate(*mGenerated, staged(), seed, before, after), "");
        for (const auto& [name, views] : plain.views) {
            EXPECT_EQ(views.front().logical, before.views.at(name).front().logical) << name << ", seed " << seed;
        }
    }
    expect_passes(10);
}

// The same numbers where the host's PAD crops as much as it pads: its
// result has its operand's extents, and the convolution's copy under its
// name, compared whole, lay 238 steps off.
TEST_F(OracleReferenceTest, ACopyBeforeAnInPlaceCropAndPadBeginsBeforeIt) {
    ASSERT_NO_FATAL_FAILURE(stage(conv_into_crop_and_pad()));
    expect_passes(5);
}

// The crop's slice makes t3's values under t5's name: an input of -0.8
// there is -5.904 steps of t3's grid, held as -6 (-0.813), where the
// host's t5, after the RELU, holds 0: six of those steps off (up to 45 in
// the compile harness's network). A copy of no activated tensor under the
// name of one an activation made holds the values before it, and is read
// as the host's tensor of its operand's name (see
// zun_test_copy_readings::copied_before_activation()): compared with t3,
// it holds.
TEST_F(OracleReferenceTest, ACopyRenamedAheadOfAMovedReluHoldsItsOperand) {
    ASSERT_NO_FATAL_FAILURE(stage(edge_crop_relu()));
    evaluator::result before, stagewise;
    ASSERT_EQ(oracle::evaluate_stagewise(*mGenerated, staged(), 1, before, stagewise), "");
    const auto made_by_slice = [&](const std::string& name) {
        const auto views = stagewise.views.find(name);
        return views != stagewise.views.end() &&
               std::any_of(views->second.begin(), views->second.end(),
                           [](const evaluator::view& v) { return v.producer == "op1_slice"; });
    };
    EXPECT_TRUE(made_by_slice("t3"));
    EXPECT_FALSE(made_by_slice("t5"));
    expect_passes(5);
}

// A fault planted in the staged graph of `network` (version `version`)
// around the crop: `node`, of `op`, changed by `plant`; the report names
// `tensor` first (a shared tensor, or an output).
struct crop_fault {
    const char* name;
    std::vector<host_op> (*network)();
    uint32_t version;
    const char* node;
    zun_nn_op_type op;
    void (*plant)(zun_nn_node& node);
    const char* tensor;
};
void PrintTo(const crop_fault& row, std::ostream* os) { *os << row.name; }

class OracleReferenceCropFaultTest : public brem_test::staged_graph_test,
                                     public ::testing::WithParamInterface<crop_fault> {};

// The twins: the stages' slice cutting from the first element instead of
// after the crop's (its begins of 1 set to 0: the copies then hold the
// cropped row), or the crop's fill of 2.0 (26 steps of t6) planted as 2.5
// (32 steps), are named (the first tensor beyond its bounds, or the
// output); the slice that names its result t5 ahead of the
// moved RELU, so planted, at t3, whose values it holds; the slices made of
// two crops, and of a crop named after the PAD behind it, so planted, at
// t3 (the output, and the slice's own name: a cut from the first row is no
// part of t2, and is read as before).
TEST_P(OracleReferenceCropFaultTest, IsNamed) {
    ASSERT_NO_FATAL_FAILURE(
        stage(GetParam().network(), {{BREM_ADAPTOR_CONFIG_VORN_VERSION, GetParam().version}}));
    ASSERT_TRUE(plant(GetParam().node, GetParam().op, GetParam().plant));
    const std::string report = compared(staged(), 1);
    const std::string named = GetParam().tensor;
    EXPECT_TRUE(report.rfind("the graph stages move shared tensor \"" + named + "\"", 0) == 0 ||
                report.rfind("the graph stages move output " + named + " ", 0) == 0)
        << report;
}

INSTANTIATE_TEST_SUITE_P(
    Planted, OracleReferenceCropFaultTest,
    ::testing::Values(crop_fault{"SliceFromTheFirstRow", depthwise_transpose_pads, 5, "crop_slice", SLICE,
                                 slice_from_the_first, "t6"},
                      crop_fault{"FillOfTwoAndAHalf", depthwise_transpose_pads, 5, "crop", PAD,
                                 [](zun_nn_node& node) {
                                     dynamic_cast<zun_nn_pad_properties*>(node.properties())->padding().value = 2.5f;
                                 },
                                 "t6"},
                      crop_fault{"InPlaceSliceFromTheFirst", conv_into_crop_and_pad, 4, "crop_and_pad_slice", SLICE,
                                 slice_from_the_first, "t4"},
                      crop_fault{"RenamedSliceFromTheFirst", edge_crop_relu, 4, "op1_slice", SLICE,
                                 slice_from_the_first, "t3"},
                      crop_fault{"MergedCropsSliceFromTheFirst", two_crops, 4, "op0_slice", SLICE,
                                 slice_from_the_first, "t3"},
                      crop_fault{"NarrowCropSliceFromTheFirst", crop_onto_a_narrow_grid, 4, "op0_slice", SLICE,
                                 slice_from_the_first, "t2"}),
    ::testing::PrintToStringParamName());

// The merged slice makes x's channel 5 under the name t2, which the host
// gives channels 2 to 5: read from t2's first channel it lay 151 steps off
// (seed 1). Where its cut begins in x less where the host's does says it
// holds t2's channel 3 (see zun_test_copy_readings::recut_source()). Worked
// by hand on x[0, 0, w, c] = (8 w + c - 16) x 0.05: the merged slice holds
// (8 w - 11) x 0.05, -0.55, -0.15, 0.25 and 0.65, and the host's t2 the
// same at channel 3 ((8 w + 3 + 2 - 16) x 0.05).
TEST_F(OracleReferenceTest, AMergedSliceHoldsThePartItCuts) {
    ASSERT_NO_FATAL_FAILURE(stage(merged_slices()));
    const zun_nn_node* merged = staged_node("slice_16", SLICE);
    ASSERT_NE(merged, nullptr);
    ASSERT_EQ(merged->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->shape(), (zun_nn_tensor_shape{1, 1, 4, 1}));
    EXPECT_EQ(staged_node("slice_17", SLICE), nullptr);
    evaluator::values x(32);
    for (size_t i = 0; i < x.size(); ++i) x[i] = (static_cast<double>(i) - 16.0) * 0.05;
    evaluator::result host, after;
    ASSERT_EQ(evaluator::evaluate(*mGenerated, {{"x", x}}, host), "");
    ASSERT_EQ(evaluator::evaluate(staged(), {{"x", x}}, after), "");
    const evaluator::view& cut = after.views.at("t2").back();
    EXPECT_EQ(cut.producer, "slice_16");
    const std::vector<double> held{-0.55, -0.15, 0.25, 0.65};
    ASSERT_EQ(cut.logical.size(), held.size());
    const evaluator::view& whole = host.views.at("t2").front();
    ASSERT_EQ(whole.extent, (std::vector<int32_t>{1, 4, 1, 4}));  // N, C, H, W
    for (size_t w = 0; w < held.size(); ++w) {
        EXPECT_NEAR(cut.logical[w], held[w], 1e-6) << "w " << w;
        EXPECT_NEAR(whole.logical[3 * 4 + w], held[w], 1e-6) << "w " << w;
    }
    expect_passes(5);
}

// Its twin: the merged slice planted one channel early (x's channel 4) holds
// t2's channel 2, where the output t3 is channel 3: on seed 1's x, -6.4
// where the host's t3 holds -4.75 in row 0 (33 steps). Named at the output.
TEST_F(OracleReferenceTest, AMergedSliceOneChannelEarlyIsNamed) {
    ASSERT_NO_FATAL_FAILURE(stage(merged_slices()));
    zun_nn_node* merged = staged_node("slice_16", SLICE);
    ASSERT_NE(merged, nullptr);
    for (int32_t& b : dynamic_cast<zun_nn_slice_properties*>(merged->properties())->slice_vectors().begins) {
        b = b == 5 ? 4 : b;
    }
    const std::string report = compared(staged(), 1);
    EXPECT_EQ(report.rfind("the graph stages move output t3", 0), 0u) << report;
}

// The slice the stages make of both crops, named t2, holds t2 from its
// channel 1 (t1 from row 1 and channel 1): read from t2's first channel, a
// row of 8 x 3 values lay a channel off. It is read where it lies in the
// tensor it copies (see zun_test_copy_readings::held_copy(), or where the
// host's cuts say, recut_source()).
// Worked by hand on t1's element i (row-major) = ((i mod 256) - 128) x
// 0.05: the slice's first element is t1's (1, 0, 1), i = 33, -4.75; the
// host's t2 holds it at (0, 0, 1), and its first element (t1's (1, 0, 0),
// -4.8) is t3's none.
TEST_F(OracleReferenceTest, TwoCropsMergedIntoOneSliceHoldThePartTheyCut) {
    ASSERT_NO_FATAL_FAILURE(stage(two_crops()));
    const zun_nn_node* cut = staged_node("op0_slice", SLICE);
    ASSERT_NE(cut, nullptr);
    ASSERT_EQ(cut->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->name(), "t2");
    ASSERT_EQ(cut->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->shape(), (zun_nn_tensor_shape{1, 7, 8, 3}));
    evaluator::values t1(256);
    for (size_t i = 0; i < t1.size(); ++i) t1[i] = (static_cast<double>(i) - 128.0) * 0.05;
    evaluator::result host, after;
    ASSERT_EQ(evaluator::evaluate(*mGenerated, {{"t1", t1}}, host), "");
    ASSERT_EQ(evaluator::evaluate_alone(staged(), {{"t1", t1}}, after, host), "");
    // Read where it lies in the host's tensor it copies: t1 from row 1 and
    // channel 1 (N, C, H, W).
    std::string held;
    const evaluator::view* copy = made_by(after, "op0_slice", held);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(held, "t1");
    EXPECT_EQ(copy->origin, (std::vector<int32_t>{0, 1, 1, 0}));
    EXPECT_NEAR(copy->logical[0], -4.75, 1e-6);
    // In N, C, H, W the host's t2 holds channel 1 from element 7 x 8.
    EXPECT_NEAR(host.views.at("t2").front().logical[56], -4.75, 1e-6);
    EXPECT_NEAR(host.views.at("t2").front().logical[0], -4.8, 1e-6);
    expect_passes(5);
}

// The crop's slice named t3 holds t1's second row on t1's grid, where the
// host's t3 holds it after t2's grid saturated it: an input of 5.1 is 270.6
// steps of 0.01885, held as 127 (2.39395), then 47.88 steps of 0.05, held as
// 48 (2.4) in t3; read as t3 the slice lay 54 steps off. It holds t1's
// second row, and is read so (see zun_test_copy_readings::held_copy(); the
// host's cuts, which lead from t3 back to t2, cut from t1 where the slice
// is, say the same part: recut_source()).
TEST_F(OracleReferenceTest, ACropSliceNamedAfterTheNextPadHoldsTheCrop) {
    ASSERT_NO_FATAL_FAILURE(stage(crop_onto_a_narrow_grid()));
    const zun_nn_node* cut = staged_node("op0_slice", SLICE);
    ASSERT_NE(cut, nullptr);
    ASSERT_EQ(cut->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->name(), "t3");
    const evaluator::values t1{0, 0, 0, 0, 0, 0, 0, 5.1, -5.1, 1.0, 0, 0, 0, 0};
    evaluator::result host, after;
    ASSERT_EQ(evaluator::evaluate(*mGenerated, {{"t1", t1}}, host), "");
    ASSERT_EQ(evaluator::evaluate_alone(staged(), {{"t1", t1}}, after, host), "");
    EXPECT_NEAR(host.views.at("t2").front().logical[0], 127 * static_cast<double>(0.01885f), 1e-6);
    EXPECT_NEAR(host.outputs.at("t3")[0], 2.4, 1e-6);
    EXPECT_NEAR(after.outputs.at("t3")[0], 2.4, 1e-6);
    std::string held;
    const evaluator::view* copy = made_by(after, "op0_slice", held);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(held, "t1");
    EXPECT_EQ(copy->origin, (std::vector<int32_t>{0, 0, 1, 0}));  // N, C, H, W: row 1
    EXPECT_NEAR(copy->logical[0], 5.1, 1e-6);
    expect_passes(5);
}

// A tensor of rank 3 is read in one order in both graphs: the host's mean
// was read in the order its reader, the rank-3 transposed convolution,
// states (0, 2, 1), the stages' copy, read by a requantization, in its own,
// and the same values in two orders lay up to 119 steps apart (seed 1),
// their mean difference 0. The stages' copy in the host's shape takes the
// host's order (see zun_test_copy_readings::logical_dims()). Worked by hand
// on t1 (h, w, c) = (8 h + w) x 0.05 on every channel: t2 (h, w) is the
// mean of four equal values, (8 h + w) x 0.05; in the order (0, 2, 1)
// element 1 is (h, w) = (1, 0), 0.4, and element 8 is (0, 1), 0.05.
TEST_F(OracleReferenceTest, AMeanOfRankThreeIsReadInOneOrderByBothGraphs) {
    ASSERT_NO_FATAL_FAILURE(stage(mean_into_a_sequence()));
    ASSERT_NE(staged_node("op0", REDUCE), nullptr);
    evaluator::values t1(256);
    for (size_t i = 0; i < t1.size(); ++i) t1[i] = static_cast<double>(i / 4) * 0.05;
    evaluator::result host, after;
    ASSERT_EQ(evaluator::evaluate(*mGenerated, {{"t1", t1}}, host), "");
    ASSERT_EQ(evaluator::evaluate_alone(staged(), {{"t1", t1}}, after, host), "");
    // The stages' mean is held on its accumulator's grid of 2^-13 first.
    for (const evaluator::view* t2 : {&host.views.at("t2").front(), &after.views.at("t2").front()}) {
        EXPECT_EQ(t2->dims, (std::vector<int32_t>{0, 2, 1})) << t2->producer;
        EXPECT_NEAR(t2->logical[1], 0.4, 1.0 / 8192) << t2->producer;
        EXPECT_NEAR(t2->logical[8], 0.05, 1.0 / 8192) << t2->producer;
    }
    expect_passes(5);
}

// Its twin: the stages' mean planted as a maximum is named at t2.
TEST_F(OracleReferenceTest, AMeanOfRankThreePlantedAsAMaximumIsNamed) {
    ASSERT_NO_FATAL_FAILURE(stage(mean_into_a_sequence()));
    zun_nn_node* mean = staged_node("op0", REDUCE);
    ASSERT_NE(mean, nullptr);
    dynamic_cast<zun_nn_reduce_properties*>(mean->properties())->reduce_type() = 1;
    const std::string report = compared(staged(), 1);
    EXPECT_EQ(report.rfind("the graph stages move shared tensor \"t2\" (made by op0)", 0), 0u) << report;
}

// The NOP that crops the first column views the region of columns 1 to 8
// of the 9 the stages pad to; read from the start of its operand's bytes,
// it took columns 0 to 7, and the whole network's output lay up to 18,500
// steps off. Worked by hand on t1 zero but for (0, 1, 0) = 1.0: t2 holds it
// as 2000 steps of 0.0005, t5 at (2, 0, 2) (two rows and channels before,
// the column cropped), so the pool gives 1.0 at t7 (2, 0, 2), element (2 x
// 6 + 0) x 8 + 2 = 98, and 0 at (2, 1, 2), element 106 (columns 1 to 3 of
// t5 hold t1's columns 2 to 4); the fill 2.0 at (0, 0, 0).
TEST_F(OracleReferenceTest, ACropViewedAsARegionReadsItsRegion) {
    ASSERT_NO_FATAL_FAILURE(stage(crop_viewed_as_a_region()));
    const zun_nn_node* view = staged_node("op3_slice_nop", NOP);
    ASSERT_NE(view, nullptr);
    ASSERT_EQ(view->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->storage().regions.size(), 4u);
    evaluator::values t1(384, 0.0);
    t1[6] = 1.0;  // (0, 1, 0)
    for (const zun_nn_graph* graph : {mGenerated.get(), &staged()}) {
        evaluator::result r;
        ASSERT_EQ(evaluator::evaluate(*graph, {{"t1", t1}}, r), "");
        const evaluator::values& t7 = r.outputs.at("t7");
        EXPECT_NEAR(t7[98], 1.0, 1e-6);  // 2000 steps of the float32 0.0005
        EXPECT_NEAR(t7[106], 0.0, 1e-9);
        EXPECT_NEAR(t7[0], 2.0, 1e-6);
    }
    expect_passes(3);
}

// Its twin: the region planted from column 0 is named at the NOP's t5.
TEST_F(OracleReferenceTest, ACropRegionFromTheFirstColumnIsNamed) {
    ASSERT_NO_FATAL_FAILURE(stage(crop_viewed_as_a_region()));
    zun_nn_node* view = staged_node("op3_slice_nop", NOP);
    ASSERT_NE(view, nullptr);
    zun_nn_data_roi& region = view->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->storage().regions;
    bool planted = false;
    for (zun_nn_data_1d_roi& part : region) {
        if (part.start == 1) {
            part = {0, part.end - 1};
            planted = true;
        }
    }
    ASSERT_TRUE(planted);
    const std::string report = compared(staged(), 1);
    EXPECT_EQ(report.rfind("the graph stages move shared tensor \"t5\" (made by op3_slice_nop)", 0), 0u) << report;
}

// The relayout of t2 the stages name t6 holds t2, whose extents it has
// ([1, 4, 8, 8] in N, C, H, W), where the host's t6 has t3's ([1, 6, 10,
// 8]): it shared no position with t6 as read, and was handed t6's values
// on the part both hold, saturated on 0.003115 at -0.399; the first PAD
// read those, and t3 lay 119 steps off (-0.4 where the host holds t2's
// -1.85). The host's copies lead from t6 back to t2, so the relayout is
// read as t2 and hands t2 on (see zun_test_copy_readings::held_copy()).
TEST_F(OracleReferenceTest, ARelayoutNamedAfterAPadTwoPadsOnHoldsItsOperand) {
    ASSERT_NO_FATAL_FAILURE(stage(relayout_named_two_pads_on()));
    const zun_nn_node* relayout = staged_node("op1_reshape_before_0", TRANSPOSE);
    ASSERT_NE(relayout, nullptr);
    EXPECT_EQ(relayout->get_tensor(ZUN_NN_PORT_INPUT, 0)->name(), "t2");
    EXPECT_EQ(relayout->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->name(), "t6");
    expect_passes(5);
}

// Its twin: the relayout planted crossing rows and columns, which its own
// permutation reads back as t2, hands the PAD rows for columns: named at
// the convolution after the PADs, t8.
TEST_F(OracleReferenceTest, ARelayoutTwoPadsOnCrossingRowsAndColumnsIsNamed) {
    ASSERT_NO_FATAL_FAILURE(stage(relayout_named_two_pads_on()));
    zun_nn_node* relayout = staged_node("op1_reshape_before_0", TRANSPOSE);
    ASSERT_NE(relayout, nullptr);
    dynamic_cast<zun_nn_transpose_properties*>(relayout->properties())->permute_order() = {0, 3, 2, 1};
    const std::string report = compared(staged(), 1);
    EXPECT_EQ(report.rfind("the graph stages move shared tensor \"t8\" (made by op4_supernode)", 0), 0u) << report;
}

// The RELU the stages move ahead of the RESHAPE and TRANSPOSE makes relu(x)
// under the name t5, and the NOP after it views those bytes under t3's
// shape: the host's t5 is relu(t3) transposed. Read with the dimensions its
// layout gives, the NOP's copy lay up to 127 steps from the host's t5 (an
// input of 6.35 where the host holds 0 after the RELU), though the output
// agreed. The NOP views a copy of t5 that does not lie as the host's t5 (x's
// extents, [1, 8, 4, 8] in N, C, H, W, against t3's [1, 8, 8, 4]), so where
// its own elements lie in the host's t5 the check cannot say: uncompared
// (see zun_test_copy_ledger::views_unplaced_copy()).
TEST_F(OracleReferenceTest, AReluMovedAheadOfAReshapeAndTransposeHoldsItsOperand) {
    ASSERT_NO_FATAL_FAILURE(stage(relu_behind_reshape_and_transpose()));
    const zun_nn_node* view = staged_node("reshape_nop", NOP);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->get_tensor(ZUN_NN_PORT_INPUT, 0)->name(), "t5");
    EXPECT_EQ(view->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->name(), "t5");
    EXPECT_EQ(staged_node("transpose", TRANSPOSE), nullptr);
    evaluator::result before, stagewise;
    ASSERT_EQ(oracle::evaluate_stagewise(*mGenerated, staged(), 1, before, stagewise), "");
    const std::vector<evaluator::view>& copies = stagewise.views.at("t5");
    ASSERT_FALSE(copies.empty());
    EXPECT_EQ(copies.back().producer, "reshape_nop");
    EXPECT_TRUE(copies.back().interim);
    expect_passes(5);
}

// Its twin: the moved RELU planted as no activation hands x's negative
// values to the convolution, whose output is named.
TEST_F(OracleReferenceTest, AMovedReluPlantedAsNoActivationIsNamed) {
    ASSERT_NO_FATAL_FAILURE(stage(relu_behind_reshape_and_transpose()));
    zun_nn_node_list nodes;
    staged().get_all_nodes(nodes);
    bool planted = false;
    for (zun_nn_node* node : nodes) {
        auto* record = dynamic_cast<zun_nn_postprocess_properties*>(node->properties());
        const zun_nn_tensor* made = node->type() == OP_NODE ? node->get_tensor(ZUN_NN_PORT_OUTPUT, 0) : nullptr;
        if (record != nullptr && made != nullptr && made->name() == "t5" &&
            record->get_fused_activation() == ZUN_NN_ACT_RELU) {
            planted = record->set_fused_activation(ZUN_NN_ACT_NONE) == 0;
        }
    }
    ASSERT_TRUE(planted);
    const std::string report = compared(staged(), 1);
    EXPECT_EQ(report.rfind("the graph stages move shared tensor \"out\" (made by conv_supernode)", 0), 0u) << report;
}

// A PAD of nothing (of edges) onto t3 [1, 1, 1, 1] (0.003115: +-0.39872).
// The stages move the RELU ahead of the PAD: it reads t2 and makes t3's
// name, and the PAD's requantization after it makes t4.
std::vector<host_op> relu_ahead_of_a_copy_of_a_clip() {
    return relu_after_a_pad_of_a_clip(3, {0, 0, 0, 0, 0, 0, 0, 0}, 0.003115f);
}

// A RELU the stages make under the name of its operand's copy, t3, from
// the stages' node super_add_op2.
struct moved_relu {
    const char* name;
    std::vector<host_op> (*network)();
    const char* operand;  // what the RELU reads
    size_t element;       // an element of t3 the RELU moves
    double host;          // the host's t3 there at x = -1.0
    const char* named;    // the start of its twin's report
};
void PrintTo(const moved_relu& row, std::ostream* os) { *os << row.name; }

class OracleMovedReluTest : public brem_test::staged_graph_test, public ::testing::WithParamInterface<moved_relu> {};

// At x = -1.0 (-20 steps, within the CLIP) the host's t3 holds -1.0 on its
// grid, held as stated below, and t4 = 0; the stages' t3 is 0 there after
// the RELU, and read as the host's t3 it was a report (two steps of 0.4705
// in place; 128 of 0.003115, the harness's report, moved ahead), though t4
// and t5 agree. The host's t3 is a copy of the CLIP's output. A node run in
// place applies its activation to it all the same; a RELU that reads t2,
// of which t3 is a copy, applies its reader's, moved ahead of the copy (the
// CLIP ran before t2). Either way the stages' t3 holds the host's after the
// RELU, uncompared, and hands that on (see
// zun_test_copy_readings::moved_activation()).
TEST_P(OracleMovedReluTest, HoldsTheHostsTensorAfterIt) {
    const moved_relu& row = GetParam();
    ASSERT_NO_FATAL_FAILURE(stage(row.network()));
    const zun_nn_node* relu = staged_node("super_add_op2", FUSED_ELEM_ADD);
    ASSERT_NE(relu, nullptr);
    EXPECT_EQ(relu->get_tensor(ZUN_NN_PORT_INPUT, 0)->name(), row.operand);
    EXPECT_EQ(relu->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->name(), "t3");
    evaluator::result host, after;
    ASSERT_EQ(evaluator::evaluate(*mGenerated, {{"x", {-1.0}}}, host), "");
    ASSERT_EQ(evaluator::evaluate(staged(), {{"x", {-1.0}}}, after), "");
    EXPECT_NEAR(evaluator::host_copy(host.views.at("t3"))->logical[row.element], row.host, 1e-6);
    EXPECT_NEAR(after.views.at("t3").back().logical[row.element], 0.0, 1e-9);
    EXPECT_NEAR(host.outputs.at("t5")[row.element], 0.0, 1e-9);
    EXPECT_NEAR(after.outputs.at("t5")[row.element], 0.0, 1e-9);
    evaluator::result before, stagewise;
    ASSERT_EQ(oracle::evaluate_stagewise(*mGenerated, staged(), 1, before, stagewise), "");
    EXPECT_EQ(stagewise.views.at("t3").back().producer, "super_add_op2");
    EXPECT_TRUE(stagewise.views.at("t3").back().interim);
    expect_passes(5);
}

// Its twin: the RELU planted as no activation hands the host's t3 on where
// the host's t4 holds 0 (seed 1 draws a negative x): in place -0.941, -18.82
// of t4's steps, held as -19; moved ahead -0.39872, -7.97 steps, held as -8.
// Named at the output t5 that copies t4.
TEST_P(OracleMovedReluTest, PlantedAsNoActivationIsNamed) {
    ASSERT_NO_FATAL_FAILURE(stage(GetParam().network()));
    zun_nn_node* relu = staged_node("super_add_op2", FUSED_ELEM_ADD);
    ASSERT_NE(relu, nullptr);
    ASSERT_EQ(dynamic_cast<zun_nn_postprocess_properties*>(relu->properties())->set_fused_activation(ZUN_NN_ACT_NONE),
              0);
    const std::string report = compared(staged(), 1);
    EXPECT_EQ(report.rfind(GetParam().named, 0), 0u) << report;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, OracleMovedReluTest,
    ::testing::Values(moved_relu{"RunInPlaceOnAPaddedClip", relu_behind_a_padded_clip, "t3", 1,
                                 -2 * static_cast<double>(0.4705f),
                                 "the graph stages move output t5 by up to 19 steps of 0.05"},
                      moved_relu{"MovedAheadOfACopyOfAClip", relu_ahead_of_a_copy_of_a_clip, "t2", 0,
                                 -128 * static_cast<double>(0.003115f),
                                 "the graph stages move output t5 by up to 8 steps of 0.05"}),
    ::testing::PrintToStringParamName());

// x [1, 4, 4, 8] (0.05) -> RESHAPE onto r [1, 16, 8] -> r + k, k a constant
// [8] on 0.01 ((37 c mod 201) - 100 steps at channel c), onto s (0.0216) ->
// PAD of a row either side and a channel after (fill 0.5) onto o [1, 18,
// 9] (0.0216), a graph output.
std::vector<host_op> reshaped_sum_padded_by_a_half() {
    const host_tensor x = grid(1, "x", {1, 4, 4, 8}, 0.05f);
    const host_tensor r = grid(2, "r", {1, 16, 8}, 0.05f);
    std::vector<int8_t> steps(8);
    for (int c = 0; c < 8; ++c) steps[static_cast<size_t>(c)] = static_cast<int8_t>(c * 37 % 201 - 100);
    host_tensor k(3, "k", BREM_ADAPTOR_DATATYPE_INT_8, {8});
    k.constant(steps).per_tensor(0.01f, 0, 8);
    const host_tensor s = grid(4, "s", {1, 16, 8}, 0.0216f);
    const host_tensor o = grid(5, "o", {1, 18, 9}, 0.0216f);
    return {brem_test::graph_input(x), brem_test::unary(BREM_ADAPTOR_OP_RESHAPE, "reshape", x, r),
            host_op(BREM_ADAPTOR_OP_ADD, "add").input(r).input(k).output(s),
            brem_test::pad("pad", s, o, 0, {0, 0, 1, 1, 0, 1}, 0.5f), brem_test::graph_output(o)};
}

// The RESHAPE, ADD and PAD of 0.5: every layer is handed the host's
// values stage by stage, and the network holds. Worked at x = 0.1: channel
// 0 of s is 0.1 - 1.0 = -0.9, -41.67 steps of 0.0216, held as -42
// (-0.9072); o holds the fill 0.5 as 23 steps (0.4968) in its first row and
// s's row 0 in its second: o[0] = 0.4968, o[9] = -0.9072.
TEST_F(OracleReferenceTest, AReshapedSumPaddedByAHalfHandsOnTheHostsValues) {
    ASSERT_NO_FATAL_FAILURE(stage(reshaped_sum_padded_by_a_half()));
    const evaluator::tensor_values tenths{{"x", evaluator::values(128, 0.1)}};
    for (const zun_nn_graph* graph : {static_cast<const zun_nn_graph*>(mGenerated.get()),
                                      static_cast<const zun_nn_graph*>(&staged())}) {
        evaluator::result run;
        ASSERT_EQ(evaluator::evaluate(*graph, tenths, run), "");
        ASSERT_EQ(run.outputs.at("o").size(), 162u);
        EXPECT_NEAR(run.outputs.at("o")[0], 23 * static_cast<double>(0.0216f), 1e-6);
        EXPECT_NEAR(run.outputs.at("o")[9], -42 * static_cast<double>(0.0216f), 1e-6);
    }
    expect_passes(10);
}

// Its twin: the PAD's fill planted as 0.75 (35 steps) is named at o.
TEST_F(OracleReferenceTest, AReshapedSumsPadPlantedWithAnotherFillIsNamed) {
    ASSERT_NO_FATAL_FAILURE(stage(reshaped_sum_padded_by_a_half()));
    ASSERT_TRUE(plant("pad", PAD, [](zun_nn_node& node) {
        dynamic_cast<zun_nn_pad_properties*>(node.properties())->padding().value = 0.75f;
    }));
    const std::string report = compared(staged(), 1);
    EXPECT_EQ(report.rfind("the graph stages move output o by up to 12 steps of 0.0216", 0), 0u) << report;
}

// x [1, 7, 4, 1] (0.05) -> CONVERT onto c (0.135) -> RESHAPE onto r [1, 28,
// 1, 1] -> r + y, y a graph input [1, 28, 1, 1] (0.05), onto out (0.1). The
// stages requantize y for the sum under y's own name, on another grid.
std::vector<host_op> converted_reshape_into_a_sum() {
    const host_tensor x = grid(1, "x", {1, 7, 4, 1}, 0.05f);
    const host_tensor c = grid(2, "c", {1, 7, 4, 1}, 0.135f);
    const host_tensor r = grid(3, "r", {1, 28, 1, 1}, 0.135f);
    const host_tensor y = grid(4, "y", {1, 28, 1, 1}, 0.05f);
    const host_tensor out = grid(5, "out", {1, 28, 1, 1}, 0.1f);
    return {brem_test::graph_input(x),
            brem_test::graph_input(y),
            brem_test::unary(BREM_ADAPTOR_OP_CONVERT, "convert", x, c),
            brem_test::unary(BREM_ADAPTOR_OP_RESHAPE, "reshape", c, r),
            host_op(BREM_ADAPTOR_OP_ADD, "add").input(r).input(y).output(out),
            brem_test::graph_output(out)};
}

// The copy of y on the sum's grid keeps y's name, and y's values: it is
// compared as y is. Worked at x = 0.3, y = -0.35: c holds 0.3 / 0.135 =
// 2.22 steps as 2 (0.27), and the sum -0.08 is -0.8 steps of 0.1, held as
// -1 (-0.1), by both graphs.
TEST_F(OracleReferenceTest, AnInputRequantizedForASumUnderItsOwnNameHoldsItsValues) {
    ASSERT_NO_FATAL_FAILURE(stage(converted_reshape_into_a_sum()));
    const zun_nn_node* requant = staged_node("super_add_add_supernoderequant_before", FUSED_ELEM_ADD);
    ASSERT_NE(requant, nullptr);
    EXPECT_EQ(requant->get_tensor(ZUN_NN_PORT_INPUT, 0)->name(), "y");
    EXPECT_EQ(requant->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->name(), "y");
    const evaluator::tensor_values given{{"x", evaluator::values(28, 0.3)}, {"y", evaluator::values(28, -0.35)}};
    evaluator::result host, after;
    ASSERT_EQ(evaluator::evaluate(*mGenerated, given, host), "");
    ASSERT_EQ(evaluator::evaluate(staged(), given, after), "");
    for (size_t k = 0; k < 28; ++k) {
        EXPECT_NEAR(host.outputs.at("out")[k], -0.1, 1e-6) << k;
        EXPECT_NEAR(after.outputs.at("out")[k], -0.1, 1e-6) << k;
    }
    expect_passes(10);
}

// Its twin: y's copy planted with a RELU holds 0 for y's negative values.
// A RELU on a copy of the name is one the stages may move there, so the
// copy is left uncompared and hands the RELU on: the sum is named, at seed
// 1 -1.1 where the host holds -7.1.
TEST_F(OracleReferenceTest, AnInputsRequantizationPlantedWithAReluIsNamed) {
    ASSERT_NO_FATAL_FAILURE(stage(converted_reshape_into_a_sum()));
    zun_nn_node* requant = staged_node("super_add_add_supernoderequant_before", FUSED_ELEM_ADD);
    ASSERT_NE(requant, nullptr);
    ASSERT_EQ(dynamic_cast<zun_nn_postprocess_properties*>(requant->properties())->set_fused_activation(ZUN_NN_ACT_RELU),
              0);
    const std::string report = compared(staged(), 1);
    EXPECT_EQ(report.rfind("the graph stages move output out by up to 60 steps of 0.1", 0), 0u) << report;
}

// The stages read the pooled map through a NOP of a name of their own and
// the constant stored again on m's grid, relabelled, under another: the
// sum's operands are traced through those copies to m and k (see
// zun_test_copy_readings::copied_operand()), and k's copy on a grid coarser
// than the host's bounds s by its parts. Worked by hand, element 61 of seed
// 1: m = 4.6 (92 steps), k = -309 x 0.00185 = -0.57165; the host's 4.02835
// is 186.498 steps of 0.0216, held as 186 (4.0176); k stored on 0.05 is -11
// steps (-0.55), and 4.05 is 187.5 steps, held as 188 (4.0608): two steps,
// within the 1 + 0.025 / 0.0216 = 2.157 its parts allow (one step before).
TEST_F(OracleReferenceTest, AnOperandReadUnderANameOfTheStagesIsTracedToItsSource) {
    ASSERT_NO_FATAL_FAILURE(stage(pooled_sum_of_a_finer_constant()));
    expect_passes(4);
}

// Its twin: the constant's copy planted two of its steps (0.1) higher on
// every channel moves s by 4.63 steps beyond that bound, and s is named.
TEST_F(OracleReferenceTest, AFaultInTheRenamedConstantIsNamed) {
    ASSERT_NO_FATAL_FAILURE(stage(pooled_sum_of_a_finer_constant()));
    const zun_nn_node* sum = staged_node("add_supernode");
    ASSERT_NE(sum, nullptr);
    zun_nn_tensor* copy = brem_test::constant_operand(*sum);
    ASSERT_NE(copy, nullptr);
    ASSERT_EQ(copy->data_type(), ZUN_NN_INT16);
    ASSERT_TRUE(brem_test::raise_stored<int16_t>(*copy, 2));
    const std::string report = compared(staged(), 1);
    EXPECT_EQ(report.rfind("the graph stages move shared tensor \"s\" (made by add_supernode)", 0), 0u) << report;
}

}  // namespace

