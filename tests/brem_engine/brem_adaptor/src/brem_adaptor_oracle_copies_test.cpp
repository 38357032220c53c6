// The numeric check of the graph stages over the copies the stages make of
// a tensor: a channel-padded copy, a copy in another storage order, a
// channel slice back to the host's shape. Each is read through the layout
// the graph records for it, compared with the host's tensor, and handed the
// host's values before the layers after it read them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "brem_engine/brem_adaptor/src/brem_adaptor_to_zun.h"
#include "brem_engine/brem_adaptor/src/brem_zun_to_ixo.h"
#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_postprocess_properties.h"
#include "ir/zun_nn_properties.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_tensor.h"
#include "ir/nodes/properties/zun_nn_pad_properties.h"
#include "ir/nodes/properties/zun_nn_padding_interface.h"
#include "ir/nodes/properties/zun_nn_transpose_properties.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_network_rows.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_random_layers.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_staged_graph_test.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_host.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"
#include "tests/common/zun_test_graph_evaluator.h"
#include "tests/common/zun_test_graph_stage_compiler.h"
#include "tests/common/zun_test_numeric_oracle.h"
#include "tests/common/zun_test_tensors.h"

namespace {

using brem_test::host_op;
using brem_test::host_tensor;
using evaluator = zun_test_graph_evaluator;
using oracle = zun_test_numeric_oracle;

// x [1, 10, 10, 8] (0.05) -> 1x1 convolution to 4 channels (0.04) -> leaky
// ReLU (0.04) -> PAD 1 -> 3x3 depthwise (0.05) -> leaky ReLU (0.05) -> 1x1
// convolution to 8 channels (0.06) -> leaky ReLU (0.06) -> out.
std::vector<host_op> padded_chain(uint32_t weight_seed) {
    brem_test::random_layers layers(weight_seed);
    const host_tensor x = layers.activation("x", {1, 10, 10, 8}, 0.05f);
    layers.ops().push_back(brem_test::graph_input(x));
    host_tensor t = layers.conv("expand", x, 4, 1, 1, 0.04f, 0);
    t = layers.leaky_relu("expand_leaky", t, 0.1f, 0.04f);
    t = layers.pad("pad", t, 1);
    t = layers.conv("dw", t, 4, 1, 3, 0.05f, 0, true);
    t = layers.leaky_relu("dw_leaky", t, 0.1f, 0.05f);
    t = layers.conv("project", t, 8, 1, 1, 0.06f, 0);
    t = layers.leaky_relu("project_leaky", t, 0.1f, 0.06f);
    layers.ops().push_back(brem_test::graph_output(t));
    return layers.ops();
}

// x [1, 8, 8, 8] (0.05) -> 3x3 convolution to 4 channels (0.04) -> 1x1
// convolution to 8 (0.06) -> out.
std::vector<host_op> four_outputs(uint32_t weight_seed) {
    brem_test::random_layers layers(weight_seed);
    const host_tensor x = layers.activation("x", {1, 8, 8, 8}, 0.05f);
    layers.ops().push_back(brem_test::graph_input(x));
    host_tensor t = layers.conv("narrow", x, 4, 1, 3, 0.04f, 1);
    t = layers.conv("widen", t, 8, 1, 1, 0.06f, 0);
    layers.ops().push_back(brem_test::graph_output(t));
    return layers.ops();
}

// x INT8 [1, 7, 7, 7] (0.136242, zero point 6) x a constant [7] -> y
// (0.0844712, zero point -1) -> 5x3 depthwise -> out.
std::vector<host_op> scaled_depthwise(uint32_t weight_seed) {
    brem_test::random_layers layers(weight_seed);
    const host_tensor x = layers.activation("x", {1, 7, 7, 7}, 0.136242f, 6);
    layers.ops().push_back(brem_test::graph_input(x));
    host_tensor k(100, "k", BREM_ADAPTOR_DATATYPE_INT_8, {7});
    k.constant(std::vector<int8_t>{90, -70, 127, 45, -100, 60, 110}).per_tensor(0.01f, 0, 8);
    const host_tensor y = layers.activation("y", {1, 7, 7, 7}, 0.0844712f, -1);
    layers.ops().push_back(host_op(BREM_ADAPTOR_OP_MULTIPLY, "mul").input(x).input(k).output(y));
    const std::vector<float> scales = brem_test::random_layers::channel_scales(7, 15, 0.0844712f, 0.05f);
    const host_tensor out = layers.activation("out", {1, 7, 7, 7}, 0.05f);
    host_op dw(BREM_ADAPTOR_OP_DEPTHWISE_CONV2D, "dw");
    dw.input(y).input(layers.weights("dw_weight", {5, 3, 1, 7}, scales, 3))
        .input(layers.bias("dw_bias", 7, 0.0844712f, scales, true)).output(out);
    dw.property(brem_test::int_property(0, {1, 1}))
        .property(brem_test::int_property(1, {2, 2, 1, 1}))
        .property(brem_test::int_property(3, {1, 1}));
    layers.ops().push_back(dw);
    layers.ops().push_back(brem_test::graph_output(out));
    return layers.ops();
}

// square_concat with `consumer` after the concatenation instead.
std::vector<host_op> square_concat_into(uint32_t weight_seed, int consumer) {
    brem_test::random_layers layers(weight_seed);
    const host_tensor x = layers.activation("x", {1, 32, 32, 16}, 0.05f);
    layers.ops().push_back(brem_test::graph_input(x));
    const host_tensor a = layers.conv("a", x, 16, 1, 1, 0.04f, 0);
    const host_tensor b = layers.conv("b", x, 16, 1, 1, 0.04f, 0);
    const host_tensor joined = layers.activation("joined", {1, 32, 32, 32}, 0.04f);
    layers.ops().push_back(host_op(BREM_ADAPTOR_OP_CONCAT, "concat")
                               .input(a)
                               .input(b)
                               .output(joined)
                               .property(brem_test::int_property(0, {3})));
    host_tensor out = joined;
    if (consumer == 1) {
        out = layers.activation("sum", {1, 32, 32, 32}, 0.08f);
        layers.ops().push_back(host_op(BREM_ADAPTOR_OP_ADD, "add").input(joined).input(joined).output(out));
    } else if (consumer == 2) {
        out = layers.activation("pooled", {1, 16, 16, 32}, 0.04f);
        host_op pool(BREM_ADAPTOR_OP_MAX_POOL, "pool");
        pool.input(joined).output(out);
        pool.property(brem_test::int_property(0, {2, 2})).property(brem_test::int_property(1, {2, 2}))
            .property(brem_test::int_property(2, {0, 0, 0, 0}));
        layers.ops().push_back(pool);
    } else if (consumer == 3) {
        out = layers.activation("flat", {1, 32768}, 0.04f);
        layers.ops().push_back(brem_test::unary(BREM_ADAPTOR_OP_RESHAPE, "flatten", joined, out));
    } else if (consumer == 4) {
        out = layers.conv("dw", joined, 32, 1, 3, 0.05f, 1, true);
    }
    layers.ops().push_back(brem_test::graph_output(out));
    return layers.ops();
}

// Graph input x [1, a, b, c] on `scale` -> TRANSPOSE (0, 1, 3, 2) ->
// `name` [1, a, c, b] on x's grid, added to `layers`; that tensor.
host_tensor input_transposed(brem_test::random_layers& layers, const brem_test::dims_t& dims, float scale,
                             const std::string& name) {
    const host_tensor x = layers.activation("x", dims, scale);
    layers.ops().push_back(brem_test::graph_input(x));
    const host_tensor y = layers.activation(name, {dims[0], dims[1], dims[3], dims[2]}, scale);
    host_op transpose = brem_test::unary(BREM_ADAPTOR_OP_TRANSPOSE, "transpose", x, y);
    transpose.property(brem_test::int_property(0, {0, 1, 3, 2}));
    layers.ops().push_back(transpose);
    return y;
}

// x [1, 5, 5, 5] (0.05) -> TRANSPOSE (0, 1, 3, 2) -> y -> 1x1 depthwise
// (0.05) -> out.
std::vector<host_op> transposed_into_depthwise(uint32_t weight_seed) {
    brem_test::random_layers layers(weight_seed);
    const host_tensor y = input_transposed(layers, {1, 5, 5, 5}, 0.05f, "y");
    const host_tensor out = layers.conv("dw", y, 5, 1, 1, 0.05f, 0, true);
    layers.ops().push_back(brem_test::graph_output(out));
    return layers.ops();
}

// x FLOAT32 [1, 4, 4, 8] -> CONVERT onto INT8 (0.1) -> q -> RELU (0.05) ->
// out.
std::vector<host_op> quantized_into_relu(uint32_t) {
    host_tensor x(1, "x", BREM_ADAPTOR_DATATYPE_FLOAT_32, {1, 4, 4, 8});
    host_tensor q(2, "q", BREM_ADAPTOR_DATATYPE_INT_8, {1, 4, 4, 8});
    q.per_tensor(0.1f, 0, 8);
    host_tensor out(3, "out", BREM_ADAPTOR_DATATYPE_INT_8, {1, 4, 4, 8});
    out.per_tensor(0.05f, 0, 8);
    return {brem_test::graph_input(x), brem_test::unary(BREM_ADAPTOR_OP_CONVERT, "quantize", x, q),
            brem_test::unary(BREM_ADAPTOR_OP_RELU, "relu", q, out), brem_test::graph_output(x),
            brem_test::graph_output(out)};
}

// Graph input x of `dims` (0.05) -> LOG_SOFTMAX onto 0.0625, offset -127
// (-15.94 .. 0) -> ls, added to `layers`; ls.
host_tensor log_softmax_of(brem_test::random_layers& layers, brem_test::dims_t dims) {
    const host_tensor x = layers.activation("x", dims, 0.05f);
    layers.ops().push_back(brem_test::graph_input(x));
    const host_tensor ls = layers.activation("ls", std::move(dims), 0.0625f, -127);
    layers.ops().push_back(brem_test::unary(BREM_ADAPTOR_OP_LOG_SOFTMAX, "log_softmax", x, ls));
    return ls;
}

// A CLIP of `in` to `bounds` (the least value, then the greatest where
// given) -> out (0.05), a graph output, added to `layers`.
void clip_to_output(brem_test::random_layers& layers, const host_tensor& in, const std::vector<float>& bounds) {
    const host_tensor out = layers.activation("out", in.dims, 0.05f);
    host_op clip = brem_test::unary(BREM_ADAPTOR_OP_CLIP, "clip", in, out);
    for (size_t k = 0; k < bounds.size(); ++k) {
        clip.property(brem_test::float_property(static_cast<uint32_t>(k), {bounds[k]}));
    }
    layers.ops().push_back(clip);
    layers.ops().push_back(brem_test::graph_output(out));
}

// x [1, 8, 8, 4] -> LOG_SOFTMAX -> ls -> TRANSPOSE (0, 1, 3, 2) onto 0.05
// (-6.4 .. 6.35) -> out; ls is a graph output as well.
std::vector<host_op> log_softmax_transposed(uint32_t weight_seed) {
    brem_test::random_layers layers(weight_seed);
    const host_tensor ls = log_softmax_of(layers, {1, 8, 8, 4});
    const host_tensor out = layers.activation("out", {1, 8, 4, 8}, 0.05f);
    host_op transpose = brem_test::unary(BREM_ADAPTOR_OP_TRANSPOSE, "transpose", ls, out);
    transpose.property(brem_test::int_property(0, {0, 1, 3, 2}));
    layers.ops().push_back(transpose);
    layers.ops().push_back(brem_test::graph_output(ls));
    layers.ops().push_back(brem_test::graph_output(out));
    return layers.ops();
}

// x [1, 8, 3, 7] -> LOG_SOFTMAX -> ls -> CLIP from -1 -> out (0.05).
std::vector<host_op> log_softmax_into_clip(uint32_t) {
    brem_test::random_layers layers(1);
    clip_to_output(layers, log_softmax_of(layers, {1, 8, 3, 7}), {-1.0f});
    return layers.ops();
}

// x [1, 8, 8, 4] (0.05) -> PReLU of 4 slopes (0.05) -> p -> CLIP to
// -0.5 .. 0.5 -> out.
std::vector<host_op> prelu_into_clip(uint32_t) {
    brem_test::random_layers layers(1);
    const host_tensor x = layers.activation("x", {1, 8, 8, 4}, 0.05f);
    layers.ops().push_back(brem_test::graph_input(x));
    host_tensor slopes(100, "slopes", BREM_ADAPTOR_DATATYPE_INT_8, {1, 1, 1, 4});
    slopes.constant(std::vector<int8_t>{10, -20, 30, 50}).per_tensor(0.01f, 0, 8);
    const host_tensor p = layers.activation("p", {1, 8, 8, 4}, 0.05f);
    layers.ops().push_back(host_op(BREM_ADAPTOR_OP_PRELU, "prelu").input(x).input(slopes).output(p));
    clip_to_output(layers, p, {-0.5f, 0.5f});
    return layers.ops();
}

// x [1, 1, 3, 3] (0.05) gathered on axis 2 at the index an INT32 graph
// input gives (no record) -> out [1, 1, 1, 3].
std::vector<host_op> gathered_at_an_input(uint32_t) {
    brem_test::random_layers layers(1);
    const host_tensor x = layers.activation("x", {1, 1, 3, 3}, 0.05f);
    host_tensor index(50, "index", BREM_ADAPTOR_DATATYPE_INT_32, {1});
    const host_tensor out = layers.activation("out", {1, 1, 1, 3}, 0.05f);
    host_op gather(BREM_ADAPTOR_OP_GATHER, "gather");
    gather.input(x).input(index).output(out).property(brem_test::int_property(0, {2}));
    return {brem_test::graph_input(x), host_op(BREM_ADAPTOR_OP_INPUT, "index_in").output(index), gather,
            brem_test::graph_output(out)};
}

// x INT16 [1, 11, 11, 7] (0.0005) -> PAD 1 around H, W and C (fill 0.5) ->
// p [1, 13, 13, 9] -> PAD 2 each side of C -> cube [1, 13, 13, 13].
std::vector<host_op> padded_to_a_cube(uint32_t) {
    const auto int16 = [](uint32_t id, const std::string& name, brem_test::dims_t dims) {
        host_tensor t(id, name, BREM_ADAPTOR_DATATYPE_INT_16, std::move(dims));
        t.per_tensor(0.0005f, 0, 16);
        return t;
    };
    const host_tensor x = int16(1, "x", {1, 11, 11, 7});
    const host_tensor p = int16(2, "p", {1, 13, 13, 9});
    const host_tensor cube = int16(3, "cube", {1, 13, 13, 13});
    host_op around = brem_test::unary(BREM_ADAPTOR_OP_PAD, "around", x, p);
    around.property(brem_test::int_property(0, {0}))
        .property(brem_test::int_property(1, {0, 0, 1, 1, 1, 1, 1, 1}))
        .property(brem_test::float_property(2, {0.5f}));
    host_op deeper = brem_test::unary(BREM_ADAPTOR_OP_PAD, "deeper", p, cube);
    deeper.property(brem_test::int_property(0, {0}))
        .property(brem_test::int_property(1, {0, 0, 0, 0, 0, 0, 2, 2}))
        .property(brem_test::float_property(2, {0.5f}));
    return {brem_test::graph_input(x), around, deeper, brem_test::graph_output(cube)};
}

// x [1, 32, 32, 16] on 1.5/255 (zero point -128: 0 .. 1.5) -> CLIP to 0 .. 6
// -> r on 6/255 (zero point -128: 0 .. 6) -> + y [1, 32, 32, 16] on
// 0.04725 -> s on y's grid. The operands agree on y's grid (-6.048 ..
// 6.00075 holds r's 0 .. 6; 0.04725 is a step whose range gives it back to
// the float's last bit, so y is not stored again), which is s's own with y
// on it, so it stays 8-bit: the stages store r again on 0.04725 before the
// sum, and the sum stored on s is the host's (y / s whole, round(y / s + r
// / s) = y / s + round(r / s)). On an output grid finer than r's move
// (at most half of 0.04725) the operands would meet on 16 bits and r's
// copy would be finer than r.
std::vector<host_op> relu6_into_residual(uint32_t) {
    brem_test::random_layers layers(1);
    const float relu6_step = 6.0f / 255.0f;
    const host_tensor x = layers.activation("x", {1, 32, 32, 16}, relu6_step / 4, 128);
    layers.ops().push_back(brem_test::graph_input(x));
    const host_tensor r = layers.activation("r", {1, 32, 32, 16}, relu6_step, 128);
    host_op clip = brem_test::unary(BREM_ADAPTOR_OP_CLIP, "relu6", x, r);
    clip.property(brem_test::float_property(0, {0.0f})).property(brem_test::float_property(1, {6.0f}));
    layers.ops().push_back(clip);
    const host_tensor y = layers.activation("y", {1, 32, 32, 16}, 0.04725f);
    layers.ops().push_back(brem_test::graph_input(y));
    const host_tensor s = layers.activation("s", {1, 32, 32, 16}, 0.04725f);
    layers.ops().push_back(host_op(BREM_ADAPTOR_OP_ADD, "residual").input(r).input(y).output(s));
    layers.ops().push_back(brem_test::graph_output(s));
    return layers.ops();
}

// x [1, 4, 4, 4] on 0.24531 (-31.4 .. 31.15) and y [1, 4, 4, 4] on
// joined's record, concatenated along the channels into joined [1, 4, 4, 8]
// on 0.0126499, offset -15 (-1.80894 .. 1.41679), a graph output.
std::vector<host_op> coarse_into_narrow_concat(uint32_t) {
    brem_test::random_layers layers(1);
    const host_tensor x = layers.activation("x", {1, 4, 4, 4}, 0.24531f);
    layers.ops().push_back(brem_test::graph_input(x));
    const host_tensor y = layers.activation("y", {1, 4, 4, 4}, 0.0126499f, -15);
    layers.ops().push_back(brem_test::graph_input(y));
    const host_tensor joined = layers.activation("joined", {1, 4, 4, 8}, 0.0126499f, -15);
    layers.ops().push_back(host_op(BREM_ADAPTOR_OP_CONCAT, "concat")
                               .input(x)
                               .input(y)
                               .output(joined)
                               .property(brem_test::int_property(0, {3})));
    layers.ops().push_back(brem_test::graph_output(joined));
    return layers.ops();
}

// A constant PAD "pad" of `in` by `amounts` (before, after per dimension),
// fill 0.5, onto `p`, a graph output, added to `layers`.
void pad_by_a_half_to_output(brem_test::random_layers& layers, const host_tensor& in, const host_tensor& p,
                             std::vector<int32_t> amounts) {
    host_op pad = brem_test::unary(BREM_ADAPTOR_OP_PAD, "pad", in, p);
    pad.property(brem_test::int_property(0, {0}))
        .property(brem_test::int_property(1, std::move(amounts)))
        .property(brem_test::float_property(2, {0.5f}));
    layers.ops().push_back(pad);
    layers.ops().push_back(brem_test::graph_output(p));
}

// x [1, 3, 3, 2] on 0.0765568 -> PAD 1 row and column each side, fill 0.5
// -> p [1, 5, 5, 2] on x's grid, a graph output.
std::vector<host_op> padded_by_a_half(uint32_t) {
    brem_test::random_layers layers(1);
    const host_tensor x = layers.activation("x", {1, 3, 3, 2}, 0.0765568f);
    layers.ops().push_back(brem_test::graph_input(x));
    pad_by_a_half_to_output(layers, x, layers.activation("p", {1, 5, 5, 2}, 0.0765568f), {0, 0, 1, 1, 1, 1, 0, 0});
    return layers.ops();
}

// x [1, 6, 6, 3] (0.05) -> LOG -> l (0.05: -6.4 .. 6.35) -> + y [1, 6, 6, 3]
// on 0.0766485 (-9.81101 .. 9.73436) -> s on y's grid. The operands agree
// on y's grid, whose range holds l's: the stages store l again on
// 0.0766485 before the sum.
std::vector<host_op> log_into_agreed_sum(uint32_t) {
    brem_test::random_layers layers(1);
    const host_tensor x = layers.activation("x", {1, 6, 6, 3}, 0.05f);
    layers.ops().push_back(brem_test::graph_input(x));
    const host_tensor l = layers.activation("l", {1, 6, 6, 3}, 0.05f);
    layers.ops().push_back(brem_test::unary(BREM_ADAPTOR_OP_LOG, "log", x, l));
    const host_tensor y = layers.activation("y", {1, 6, 6, 3}, 0.0766485f);
    layers.ops().push_back(brem_test::graph_input(y));
    const host_tensor s = layers.activation("s", {1, 6, 6, 3}, 0.0766485f);
    layers.ops().push_back(host_op(BREM_ADAPTOR_OP_ADD, "add").input(l).input(y).output(s));
    layers.ops().push_back(brem_test::graph_output(s));
    return layers.ops();
}

// x [1, 6, 6, 3] (0.05) -> 3x3 convolution (depthwise or not) of 3 channels
// onto t17, INT16 on 0.05 (-1638.4 .. 1638.35), concatenated with y [1, 6,
// 6, 3] (0.05) along the channels into joined [1, 6, 6, 6], INT8 on 0.05
// (-6.4 .. 6.35), a graph output.
std::vector<host_op> layer_into_narrow_concat(bool depthwise) {
    brem_test::random_layers layers(3);
    const host_tensor x = layers.activation("x", {1, 6, 6, 3}, 0.05f);
    layers.ops().push_back(brem_test::graph_input(x));
    layers.conv("conv", x, 3, 1, 3, 0.05f, 1, depthwise);
    host_tensor t17(300, "t17", BREM_ADAPTOR_DATATYPE_INT_16, {1, 6, 6, 3});
    t17.per_tensor(0.05f, 0, 16);
    layers.ops().back().outputs[0] = t17;
    const host_tensor y = layers.activation("y", {1, 6, 6, 3}, 0.05f);
    layers.ops().push_back(brem_test::graph_input(y));
    const host_tensor joined = layers.activation("joined", {1, 6, 6, 6}, 0.05f);
    layers.ops().push_back(host_op(BREM_ADAPTOR_OP_CONCAT, "concat")
                               .input(t17)
                               .input(y)
                               .output(joined)
                               .property(brem_test::int_property(0, {3})));
    layers.ops().push_back(brem_test::graph_output(joined));
    return layers.ops();
}

std::vector<host_op> depthwise_into_narrow_concat(uint32_t) { return layer_into_narrow_concat(true); }
std::vector<host_op> convolution_into_narrow_concat(uint32_t) { return layer_into_narrow_concat(false); }

// x [1, 8, 8, 4] on 0.14998 (-19.2 .. 19.05), concatenated with itself
// three times along the channels into joined [1, 8, 8, 12] on 0.120184
// (-15.38 .. 15.26) -> HARD_SWISH -> out on 0.12.
std::vector<host_op> concat_thrice_into_hswish(uint32_t) {
    brem_test::random_layers layers(1);
    const host_tensor x = layers.activation("x", {1, 8, 8, 4}, 0.14998f);
    layers.ops().push_back(brem_test::graph_input(x));
    const host_tensor joined = layers.activation("joined", {1, 8, 8, 12}, 0.120184f);
    layers.ops().push_back(host_op(BREM_ADAPTOR_OP_CONCAT, "concat")
                               .input(x)
                               .input(x)
                               .input(x)
                               .output(joined)
                               .property(brem_test::int_property(0, {3})));
    const host_tensor out = layers.activation("out", {1, 8, 8, 12}, 0.12f);
    layers.ops().push_back(brem_test::unary(BREM_ADAPTOR_OP_HARD_SWISH, "hswish", joined, out));
    layers.ops().push_back(brem_test::graph_output(out));
    return layers.ops();
}

// x [1, 16, 16, 4] (0.05) -> BATCHNORM of scale 0 (stored 0 on 0.01) and
// offset 0.035 (stored 7 on 0.005) in every channel -> t on 0.07 -> 1x1
// convolution to one channel, weights 1 (stored 1 on 1.0), bias 0 -> out
// on 0.07. Every element of t is the host's 0.035, half a step of its grid.
std::vector<host_op> tie_into_convolution(uint32_t) {
    brem_test::random_layers layers(1);
    const host_tensor x = layers.activation("x", {1, 16, 16, 4}, 0.05f);
    layers.ops().push_back(brem_test::graph_input(x));
    host_tensor scale(20, "bn_scale", BREM_ADAPTOR_DATATYPE_INT_8, {4});
    scale.constant(std::vector<int8_t>(4, 0)).per_tensor(0.01f, 0, 8);
    host_tensor offset(21, "bn_offset", BREM_ADAPTOR_DATATYPE_INT_8, {4});
    offset.constant(std::vector<int8_t>(4, 7)).per_tensor(0.005f, 0, 8);
    const host_tensor t = layers.activation("t", {1, 16, 16, 4}, 0.07f);
    layers.ops().push_back(host_op(BREM_ADAPTOR_OP_BATCHNORM, "bn").input(x).input(scale).input(offset).output(t));
    host_tensor w(22, "w", BREM_ADAPTOR_DATATYPE_INT_8, {1, 1, 4, 1});
    w.constant(std::vector<int8_t>(4, 1)).per_tensor(1.0f, 0, 8);
    host_tensor b(23, "b", BREM_ADAPTOR_DATATYPE_INT_32, {1});
    b.constant(std::vector<int32_t>{0}).per_tensor(0.07f, 0, 32);
    const host_tensor out = layers.activation("out", {1, 16, 16, 1}, 0.07f);
    host_op conv(BREM_ADAPTOR_OP_CONV2D, "conv");
    conv.input(t).input(w).input(b).output(out);
    conv.property(brem_test::int_property(0, {1, 1}))
        .property(brem_test::int_property(1, {0, 0, 0, 0}))
        .property(brem_test::int_property(3, {1, 1}));
    layers.ops().push_back(conv);
    layers.ops().push_back(brem_test::graph_output(out));
    return layers.ops();
}

// x [1, 4, 4, 3] (0.05) -> 3x3 convolution to 2 channels (0.05) -> conv_out
// -> PAD 2 channels before them (fill 0) -> out [1, 4, 4, 4].
std::vector<host_op> conv_into_leading_channel_pad(uint32_t weight_seed) {
    brem_test::random_layers layers(weight_seed);
    const host_tensor x = layers.activation("x", {1, 4, 4, 3}, 0.05f);
    layers.ops().push_back(brem_test::graph_input(x));
    const host_tensor c = layers.conv("conv", x, 2, 1, 3, 0.05f, 1);
    const host_tensor out = layers.activation("out", {1, 4, 4, 4}, 0.05f);
    host_op pad = brem_test::unary(BREM_ADAPTOR_OP_PAD, "pad", c, out);
    pad.property(brem_test::int_property(0, {0})).property(brem_test::int_property(1, {0, 0, 0, 0, 0, 0, 2, 0}));
    layers.ops().push_back(pad);
    layers.ops().push_back(brem_test::graph_output(out));
    return layers.ops();
}

// A 1x1 max pool of `in` (stride 1, no padding) onto `out`.
host_op pool_1x1(const std::string& name, const host_tensor& in, const host_tensor& out) {
    host_op pool = brem_test::unary(BREM_ADAPTOR_OP_MAX_POOL, name, in, out);
    pool.property(brem_test::int_property(0, {1, 1}))
        .property(brem_test::int_property(1, {1, 1}))
        .property(brem_test::int_property(2, {0, 0, 0, 0}));
    return pool;
}

// x [1, 1, 1, 8] (0.05) -> 1x1 MAX_POOL -> m (0.05) -> k + m, k an INT8
// constant [1, 1, 1, 8] on 0.01 holding -3, 7, -13, 22, 48, -61, 99, -127
// -> s on 0.00625 -> 1x1 MAX_POOL -> out (0.05). The operands agree on m's
// grid (the union of the ranges is m's, -6.4 .. 6.35): the stages store k
// again on 0.05, and fold into it the transpose they move ahead of the sum
// between the two channel-first pools, under a name of their own.
std::vector<host_op> constant_sum_between_pools(uint32_t) {
    brem_test::random_layers layers(1);
    const host_tensor x = layers.activation("x", {1, 1, 1, 8}, 0.05f);
    layers.ops().push_back(brem_test::graph_input(x));
    const host_tensor m = layers.activation("m", {1, 1, 1, 8}, 0.05f);
    layers.ops().push_back(pool_1x1("pool_in", x, m));
    host_tensor k = layers.activation("k", {1, 1, 1, 8}, 0.01f);
    k.constant(std::vector<int8_t>{-3, 7, -13, 22, 48, -61, 99, -127});
    const host_tensor s = layers.activation("s", {1, 1, 1, 8}, 0.00625f);
    layers.ops().push_back(host_op(BREM_ADAPTOR_OP_ADD, "add").input(k).input(m).output(s));
    const host_tensor out = layers.activation("out", {1, 1, 1, 8}, 0.05f);
    layers.ops().push_back(pool_1x1("pool_out", s, out));
    layers.ops().push_back(brem_test::graph_output(out));
    return layers.ops();
}

// x INT8 [1, 1, 1, 1] (0.05) -> SOFTMAX onto 1/256, offset 128 (0 ..
// 0.99609) -> s -> PAD one row after and one column before -> p [1, 2, 2, 1]
// (0.05) -> 1x1 convolution of weight 1 (100 on 0.01) -> y (0.05) -> out.
std::vector<host_op> one_value_padded(uint32_t) {
    const auto int8 = [](uint32_t id, const std::string& name, brem_test::dims_t dims, float scale, int32_t offset) {
        host_tensor t(id, name, BREM_ADAPTOR_DATATYPE_INT_8, std::move(dims));
        t.per_tensor(scale, offset, 8);
        return t;
    };
    const host_tensor x = int8(1, "x", {1, 1, 1, 1}, 0.05f, 0);
    const host_tensor s = int8(2, "s", {1, 1, 1, 1}, 1.0f / 256, 128);
    const host_tensor p = int8(3, "p", {1, 2, 2, 1}, 0.05f, 0);
    host_tensor w(4, "w", BREM_ADAPTOR_DATATYPE_INT_8, {1, 1, 1, 1});
    w.constant(std::vector<int8_t>{100}).per_tensor(0.01f, 0, 8);
    const host_tensor y = int8(5, "y", {1, 2, 2, 1}, 0.05f, 0);
    host_op softmax = brem_test::unary(BREM_ADAPTOR_OP_SOFTMAX, "softmax", x, s);
    softmax.property(brem_test::int_property(0, {1})).property(brem_test::float_property(1, {1.0f}));
    host_op pad = brem_test::unary(BREM_ADAPTOR_OP_PAD, "pad", s, p);
    pad.property(brem_test::int_property(0, {0})).property(brem_test::int_property(1, {0, 0, 0, 1, 1, 0, 0, 0}));
    host_op conv(BREM_ADAPTOR_OP_CONV2D, "conv");
    conv.input(p).input(w).output(y);
    conv.property(brem_test::int_property(0, {1, 1})).property(brem_test::int_property(1, {0, 0, 0, 0}));
    return {brem_test::graph_input(x), softmax, pad, conv, brem_test::graph_output(y)};
}

// x UINT8 [1, 4, 4, 8] (0.05, zero point 128: -6.4 .. 6.35) -> LOG onto
// the same record -> l -> RELU onto 0.00625 (zero point 128: -0.8 ..
// 0.79375) -> out.
std::vector<host_op> log_into_relu(uint32_t) {
    const auto uint8 = [](uint32_t id, const std::string& name, float scale) {
        host_tensor t(id, name, BREM_ADAPTOR_DATATYPE_UINT_8, {1, 4, 4, 8});
        t.per_tensor(scale, -128, 8);
        return t;
    };
    const host_tensor x = uint8(1, "x", 0.05f);
    const host_tensor l = uint8(2, "l", 0.05f);
    const host_tensor out = uint8(3, "out", 0.00625f);
    return {brem_test::graph_input(x), brem_test::unary(BREM_ADAPTOR_OP_LOG, "log", x, l),
            brem_test::unary(BREM_ADAPTOR_OP_RELU, "relu", l, out), brem_test::graph_output(out)};
}

// x [1, 8, 8, 8] (0.05) -> RELU -> r on 0.003125 (-0.4 .. 0.396875: every x
// of 0.4 and more saturates at 0.396875) -> r - k, k an INT8 constant [8]
// on 0.01 holding 10, -20, 30, -40, 50, -60, 70, -80 -> out (0.05). The
// operands agree on k's grid (the union of the ranges is k's, -1.28 ..
// 1.27): the stages store r again on 0.01 before the difference.
std::vector<host_op> saturated_relu_minus_constant(uint32_t) {
    brem_test::random_layers layers(1);
    const host_tensor x = layers.activation("x", {1, 8, 8, 8}, 0.05f);
    layers.ops().push_back(brem_test::graph_input(x));
    const host_tensor r = layers.activation("r", {1, 8, 8, 8}, 0.003125f);
    layers.ops().push_back(brem_test::unary(BREM_ADAPTOR_OP_RELU, "relu", x, r));
    host_tensor k = layers.activation("k", {8}, 0.01f);
    k.constant(std::vector<int8_t>{10, -20, 30, -40, 50, -60, 70, -80});
    const host_tensor out = layers.activation("out", {1, 8, 8, 8}, 0.05f);
    layers.ops().push_back(host_op(BREM_ADAPTOR_OP_SUBTRACT, "difference").input(r).input(k).output(out));
    layers.ops().push_back(brem_test::graph_output(out));
    return layers.ops();
}

// The slopes of prelu_into_conversion, in 2048ths (odd, so that no
// product of one with a value on 0.05 lies half way between two steps).
constexpr int8_t kPreluSlopes[] = {127, 101, 77, 51, 25};

// x [1, 3, 4, 5] (0.05) -> PReLU of 5 per-channel slopes k / 2048
// (kPreluSlopes) -> p (0.05) -> CONVERT onto UINT8 (0.05, zero point 128:
// the same grid and range) -> q -> 1x1 convolution to 3 channels (0.05) ->
// out.
std::vector<host_op> prelu_into_conversion(uint32_t weight_seed) {
    brem_test::random_layers layers(weight_seed);
    const host_tensor x = layers.activation("x", {1, 3, 4, 5}, 0.05f);
    layers.ops().push_back(brem_test::graph_input(x));
    host_tensor slopes(100, "slopes", BREM_ADAPTOR_DATATYPE_INT_8, {5});
    slopes.constant(std::vector<int8_t>(std::begin(kPreluSlopes), std::end(kPreluSlopes)))
        .per_channel(0, std::vector<BremAdaptor_ScaleOffset_t>(5, {1.0f / 2048.0f, 0, 8}));
    const host_tensor p = layers.activation("p", {1, 3, 4, 5}, 0.05f);
    layers.ops().push_back(host_op(BREM_ADAPTOR_OP_PRELU, "prelu").input(x).input(slopes).output(p));
    host_tensor q(101, "q", BREM_ADAPTOR_DATATYPE_UINT_8, {1, 3, 4, 5});
    q.per_tensor(0.05f, -128, 8);
    layers.ops().push_back(brem_test::unary(BREM_ADAPTOR_OP_CONVERT, "convert", p, q));
    const host_tensor out = layers.conv("conv", q, 3, 1, 1, 0.05f, 0);
    layers.ops().push_back(brem_test::graph_output(out));
    return layers.ops();
}

// x [1, 5, 2, 9] on 0.0765568 -> TRANSPOSE (0, 1, 3, 2) -> t [1, 5, 9, 2]
// -> RELU -> u -> RESHAPE -> r [1, 45, 1, 2] -> PAD 2 columns and 1 channel
// before, fill 0.5 -> p [1, 45, 3, 3] on x's grid, a graph output.
std::vector<host_op> relu_reshaped_into_pad(uint32_t) {
    brem_test::random_layers layers(1);
    const host_tensor t = input_transposed(layers, {1, 5, 2, 9}, 0.0765568f, "t");
    const host_tensor u = layers.activation("u", {1, 5, 9, 2}, 0.0765568f);
    layers.ops().push_back(brem_test::unary(BREM_ADAPTOR_OP_RELU, "relu", t, u));
    const host_tensor r = layers.activation("r", {1, 45, 1, 2}, 0.0765568f);
    layers.ops().push_back(brem_test::unary(BREM_ADAPTOR_OP_RESHAPE, "reshape", u, r));
    pad_by_a_half_to_output(layers, r, layers.activation("p", {1, 45, 3, 3}, 0.0765568f), {0, 0, 0, 0, 2, 0, 1, 0});
    return layers.ops();
}

// A squeeze-excite block: x INT16 [1, 8, 8, 4] (0.0005) -> average pool
// over the whole plane -> p [1, 1, 1, 4] -> 1 x 1 convolution to 4 channels
// (INT8 weights on 0.01: w[c][o] 0.5 where c = o, 0.25 where c = o + 1, else
// 0; no bias) -> e (0.0005) -> SIGMOID -> s (1 / 32768) -> x - s -> out
// (0.0005), a graph output.
std::vector<host_op> excited_gate(uint32_t) {
    using brem_test::grid;
    const host_tensor x = grid(1, "x", {1, 8, 8, 4}, 0.0005f, 16);
    const host_tensor p = grid(2, "p", {1, 1, 1, 4}, 0.0005f, 16);
    host_op pool(BREM_ADAPTOR_OP_AVG_POOL, "squeeze");
    pool.input(x).output(p).property(brem_test::int_property(0, {8, 8})).property(brem_test::int_property(1, {8, 8}));
    std::vector<int8_t> q(16, 0);
    for (size_t c = 0; c < 4; ++c) {
        q[c * 4 + c] = 50;
        if (c > 0) q[c * 4 + c - 1] = 25;
    }
    host_tensor w(3, "w", BREM_ADAPTOR_DATATYPE_INT_8, {1, 1, 4, 4});
    w.constant(q).per_tensor(0.01f, 0, 8);
    host_tensor b(4, "b", BREM_ADAPTOR_DATATYPE_INT_32, {4});
    b.constant(std::vector<int32_t>(4, 0)).per_tensor(0.0005f * 0.01f, 0, 32);
    const host_tensor e = grid(5, "e", {1, 1, 1, 4}, 0.0005f, 16);
    host_op excite(BREM_ADAPTOR_OP_CONV2D, "excite");
    excite.input(p).input(w).input(b).output(e);
    excite.property(brem_test::int_property(0, {1, 1})).property(brem_test::int_property(1, {0, 0, 0, 0}));
    const host_tensor s = grid(6, "s", {1, 1, 1, 4}, 1.0f / 32768.0f, 16);
    const host_tensor out = grid(7, "out", {1, 8, 8, 4}, 0.0005f, 16);
    return {brem_test::graph_input(x),
            pool,
            excite,
            brem_test::unary(BREM_ADAPTOR_OP_SIGMOID, "gate", e, s),
            host_op(BREM_ADAPTOR_OP_SUBTRACT, "difference").input(x).input(s).output(out),
            brem_test::graph_output(out)};
}

// x [1, 1, 1, 4] (0.05) -> RELU -> u, a graph output -> PAD 1 row and
// column before, 2 after, with the nearest edge value (scheme 3) -> p [1,
// 4, 4, 4] on x's grid, a graph output.
std::vector<host_op> relu_vector_padded(uint32_t) {
    brem_test::random_layers layers(1);
    const host_tensor x = layers.activation("x", {1, 1, 1, 4}, 0.05f);
    layers.ops().push_back(brem_test::graph_input(x));
    const host_tensor u = layers.activation("u", {1, 1, 1, 4}, 0.05f);
    layers.ops().push_back(brem_test::unary(BREM_ADAPTOR_OP_RELU, "relu", x, u));
    layers.ops().push_back(brem_test::graph_output(u));
    const host_tensor p = layers.activation("p", {1, 4, 4, 4}, 0.05f);
    layers.ops().push_back(brem_test::pad("pad", u, p, 3, {0, 0, 1, 2, 1, 2, 0, 0}));
    layers.ops().push_back(brem_test::graph_output(p));
    return layers.ops();
}

// CLIP `op0` of t1 to -bound .. bound onto t2, and TRANSPOSE `op2` (0, 2,
// 1, 3) of t3 onto t4: the ends of the PAD of t2 onto t3 the networks below
// move the TRANSPOSE ahead of.
host_op clip_op0(const host_tensor& t1, const host_tensor& t2, float bound) {
    host_op clip = brem_test::unary(BREM_ADAPTOR_OP_CLIP, "op0", t1, t2);
    clip.property(brem_test::float_property(0, {-bound})).property(brem_test::float_property(1, {bound}));
    return clip;
}

host_op rows_and_columns_swapped_op2(const host_tensor& t3, const host_tensor& t4) {
    host_op transpose = brem_test::unary(BREM_ADAPTOR_OP_TRANSPOSE, "op2", t3, t4);
    transpose.property(brem_test::int_property(0, {0, 2, 1, 3}));
    return transpose;
}

// t1 [1, 1, 1, 1] (0.05) -> CLIP to -2 .. 2 -> t2, a graph output -> PAD
// with zeros, one row after and one channel before -> t3 [1, 2, 1, 2] ->
// TRANSPOSE (0, 2, 1, 3) -> t4 [1, 1, 2, 2] -> RELU onto 0.025 -> t5 ->
// BATCHNORM of one scale, -1.0, and a bias per channel, 0.1 and -0.4 -> t8
// (0.05), a graph output.
std::vector<host_op> one_value_padded_then_transposed(uint32_t) {
    using brem_test::grid;
    const host_tensor t1 = grid(1, "t1", {1, 1, 1, 1}, 0.05f);
    const host_tensor t2 = grid(2, "t2", {1, 1, 1, 1}, 0.05f);
    const host_tensor t3 = grid(3, "t3", {1, 2, 1, 2}, 0.05f);
    const host_tensor t4 = grid(4, "t4", {1, 1, 2, 2}, 0.05f);
    const host_tensor t5 = grid(5, "t5", {1, 1, 2, 2}, 0.025f);
    const host_tensor t8 = grid(8, "t8", {1, 1, 2, 2}, 0.05f);
    host_tensor scale(6, "c6", BREM_ADAPTOR_DATATYPE_INT_8, {1});
    scale.constant(std::vector<int8_t>{-100}).per_tensor(0.01f, 0, 8);
    host_tensor bias(7, "c7", BREM_ADAPTOR_DATATYPE_INT_8, {2});
    bias.constant(std::vector<int8_t>{10, -20}).per_channel(0, {{0.01f, 0, 8}, {0.02f, 0, 8}});
    const host_op norm = host_op(BREM_ADAPTOR_OP_BATCHNORM, "op5").input(t5).input(scale).input(bias).output(t8);
    return {brem_test::graph_input(t1), clip_op0(t1, t2, 2.0f), brem_test::graph_output(t2),
            brem_test::pad("op1", t2, t3, 0, {0, 0, 0, 1, 0, 0, 1, 0}), rows_and_columns_swapped_op2(t3, t4),
            brem_test::unary(BREM_ADAPTOR_OP_RELU, "op3", t4, t5), norm, brem_test::graph_output(t8)};
}

// t1 [1, 1, 3, 1] (0.05) -> CLIP to -4 .. 4 -> t2, a graph output -> PAD
// with zeros by `first` -> t3 [1, 2, 3, 2] -> TRANSPOSE (0, 2, 1, 3) -> t4
// [1, 3, 2, 2], a graph output -> PAD with zeros by `second`, a row cropped
// before -> t5 [1, 4, 2, C] -> 1x1 convolution summing its channels -> t6
// [1, 4, 2, 1], a graph output.
struct vector_crop_row {
    std::vector<int32_t> first, second;  // the PADs' amounts
    uint32_t channels;                   // t5's
    std::vector<int32_t> origin;         // where the stages' uncropped PAD of t5 begins in it
    size_t held_at;                      // that copy's logical element holding t5's row 1, column 0, channel 0
};

// A row after t3 and a channel before it, then a row and a channel of t4
// cropped before, two added after each.
const vector_crop_row kChannelBefore{{0, 0, 0, 1, 0, 0, 1, 0}, {0, 0, -1, 2, 0, 0, -1, 2}, 3, {0, -1, 0, -1}, 12};
// A row and a channel after t3, then a row of t4 cropped before, two rows
// and two channels added after.
const vector_crop_row kAlike{{0, 0, 0, 1, 0, 0, 0, 1}, {0, 0, -1, 2, 0, 0, 0, 2}, 4, {0, 0, 0, -1}, 2};

std::vector<host_op> vector_padded_transposed_and_cropped(const vector_crop_row& row) {
    using brem_test::grid;
    const host_tensor t1 = grid(1, "t1", {1, 1, 3, 1}, 0.05f);
    const host_tensor t2 = grid(2, "t2", {1, 1, 3, 1}, 0.05f);
    const host_tensor t3 = grid(3, "t3", {1, 2, 3, 2}, 0.05f);
    const host_tensor t4 = grid(4, "t4", {1, 3, 2, 2}, 0.05f);
    const host_tensor t5 = grid(5, "t5", {1, 4, 2, row.channels}, 0.05f);
    const host_tensor t6 = grid(6, "t6", {1, 4, 2, 1}, 0.05f);
    host_tensor ones(7, "c7", BREM_ADAPTOR_DATATYPE_INT_8, {1, 1, row.channels, 1});
    ones.constant(std::vector<int8_t>(row.channels, 1)).per_tensor(1.0f, 0, 8);
    host_tensor zero(8, "c8", BREM_ADAPTOR_DATATYPE_INT_32, {1});
    zero.constant(std::vector<int32_t>{0}).per_tensor(0.05f, 0, 32);
    host_op conv(BREM_ADAPTOR_OP_CONV2D, "op4");
    conv.input(t5).input(ones).input(zero).output(t6);
    conv.property(brem_test::int_property(0, {1, 1}))
        .property(brem_test::int_property(1, {0, 0, 0, 0}))
        .property(brem_test::int_property(3, {1, 1}));
    return {brem_test::graph_input(t1),
            clip_op0(t1, t2, 4.0f),
            brem_test::graph_output(t2),
            brem_test::pad("op1", t2, t3, 0, row.first),
            rows_and_columns_swapped_op2(t3, t4),
            brem_test::graph_output(t4),
            brem_test::pad("op3", t4, t5, 0, row.second),
            conv,
            brem_test::graph_output(t6)};
}

std::vector<host_op> vector_padded_channel_before(uint32_t) {
    return vector_padded_transposed_and_cropped(kChannelBefore);
}

std::vector<host_op> vector_padded_alike(uint32_t) { return vector_padded_transposed_and_cropped(kAlike); }

// The numeric check of a network the test builds and stages (see
// brem_test::staged_graph_test).
class OracleCopiesTest : public brem_test::staged_graph_test {
protected:
    void expect_vector_crop_placed(const vector_crop_row& row);
};

// x [1, 8, 8, 8] (0.05) -> 3x3 convolution to 8 channels on a fine grid
// (0.02) -> 1x1 convolution to 8 on a coarse one (0.2) -> out.
std::vector<host_op> fine_then_coarse(uint32_t weight_seed) {
    brem_test::random_layers layers(weight_seed);
    const host_tensor x = layers.activation("x", {1, 8, 8, 8}, 0.05f);
    layers.ops().push_back(brem_test::graph_input(x));
    host_tensor t = layers.conv("fine", x, 8, 1, 3, 0.02f, 1);
    t = layers.conv("coarse", t, 8, 1, 1, 0.2f, 0);
    layers.ops().push_back(brem_test::graph_output(t));
    return layers.ops();
}

// The node of `graph` named `name`.
zun_nn_node* node_named(const zun_nn_graph& graph, const std::string& name) {
    zun_nn_node_list nodes;
    graph.get_all_nodes(nodes);
    for (zun_nn_node* node : nodes) {
        if (node->name() == name) {
            return node;
        }
    }
    return nullptr;
}

// A fault planted in channel `channel` of the integer post-process of node
// `name` (a fused layer): its additive term raised by `steps` steps of the
// node's output grid, and its multiplier times `factor`. False where the
// node has no such post-process.
bool plant_post_process(zun_nn_graph& graph, const std::string& name, size_t channel, double steps, double factor) {
    zun_nn_node* node = node_named(graph, name);
    zun_nn_tensor* pp = node != nullptr ? zun_nn_helper::get_pp_tensor(*node) : nullptr;
    const auto* record = node != nullptr ? dynamic_cast<const zun_nn_postprocess_properties*>(node->properties()) : nullptr;
    if (pp == nullptr || record == nullptr || !record->get_fused_bn() || pp->data_type() != ZUN_NN_INT32) {
        return false;
    }
    std::vector<int32_t> values = zun_test::read_values<int32_t>(*pp);
    const size_t channels = values.size() / 2;
    if (channel >= channels) {
        return false;
    }
    const double step = evaluator::step(*node->get_tensor(ZUN_NN_PORT_OUTPUT, 0));
    values[channel] += static_cast<int32_t>(std::lround(steps * step / static_cast<double>(record->get_post_bn_accum_scale())));
    values[channels + channel] = static_cast<int32_t>(std::lround(values[channels + channel] * factor));
    return zun_test::write_raw(*pp, values);
}

// `steps` steps of its grid added to element `at` of the copy of `name`
// that `producer` made, in an evaluation.
bool plant_in_copy(evaluator::result& r, const std::string& name, const std::string& producer, size_t at, double steps) {
    auto found = r.views.find(name);
    if (found == r.views.end()) {
        return false;
    }
    for (evaluator::view& copy : found->second) {
        if (copy.producer == producer && at < copy.logical.size()) {
            copy.logical[at] += steps * copy.step;
            return true;
        }
    }
    return false;
}

// Plants `steps` steps in element `at` of the copy of `name` that
// `producer` made, and expects the comparison to name that copy first, the
// report going on with `then` (the steps it finds, say).
void expect_named(const evaluator::result& before, evaluator::result stagewise, const std::string& name,
                  const std::string& producer, size_t at, double steps, const std::string& then = "") {
    ASSERT_TRUE(plant_in_copy(stagewise, name, producer, at, steps));
    const std::string report = oracle::compare_stages(before, stagewise);
    EXPECT_EQ(report.rfind("the graph stages move shared tensor \"" + name + "\" (made by " + producer + ") by up to " + then,
                           0),
              0u)
        << report;
}

// The drift of the copy of `name` that `producer` made, among `drifts`;
// null where there is none.
const oracle::drift* drift_of(const std::vector<oracle::drift>& drifts, const std::string& name,
                              const std::string& producer) {
    const auto found = std::find_if(drifts.begin(), drifts.end(), [&](const oracle::drift& d) {
        return d.tensor == name && d.producer == producer;
    });
    return found == drifts.end() ? nullptr : &*found;
}

// Plants `steps` steps in every element of the copy of `name` that
// `producer` made, and expects the comparison to name that copy first by
// its mean.
void expect_mean_named(const evaluator::result& before, evaluator::result stagewise, const std::string& name,
                       const std::string& producer, double steps) {
    auto found = stagewise.views.find(name);
    ASSERT_NE(found, stagewise.views.end());
    for (evaluator::view& copy : found->second) {
        if (copy.producer != producer) continue;
        for (double& v : copy.logical) v += steps * copy.step;
    }
    const std::string report = oracle::compare_stages(before, stagewise);
    EXPECT_EQ(report.rfind("the graph stages move shared tensor \"" + name + "\" (made by " + producer + ") by up to ",
                           0),
              0u)
        << report;
    EXPECT_NE(report.find(", beyond it)"), std::string::npos) << report;
}

// The chain of a channel-padded layer: the 1x1 convolution of 4 outputs
// becomes a layer of 8 whose copy of expand_out (and of the leaky ReLU
// after it) holds 8 channels, the PAD is folded into the depthwise layer
// (no copy of pad_out is left), and the depthwise output is sliced back to
// 4 channels. Every copy takes the values before the stages on its first 4
// channels, and each layer's rounding stays within a step of the host's
// arithmetic on 100 inputs.
TEST_F(OracleCopiesTest, ChannelPaddedChainPassesOnAHundredInputs) {
    ASSERT_NO_FATAL_FAILURE(stage(padded_chain(3)));
    evaluator::result before, stagewise;
    ASSERT_EQ(oracle::evaluate_stagewise(*mGenerated, staged(), 1, before, stagewise), "");
    EXPECT_EQ(stagewise.views.count("pad_out"), 0u);
    EXPECT_EQ(stagewise.views.at("expand_out").front().extent, (std::vector<int32_t>{1, 8, 10, 10}));
    std::vector<std::string> leaky_copies;
    for (const evaluator::view& copy : stagewise.views.at("dw_leaky_out")) leaky_copies.push_back(copy.producer);
    EXPECT_EQ(leaky_copies.back(), "dw_leaky_maxpool_before_channel_slice");
    expect_passes(100);
}

// 3 steps of 0.05 planted in channel 1 of the depthwise layer: named at its
// output, not at the layers after it, which read the values before the
// stages.
TEST_F(OracleCopiesTest, AFaultAtTheDepthwiseOutputIsNamedThere) {
    ASSERT_NO_FATAL_FAILURE(stage(padded_chain(3)));
    ASSERT_TRUE(plant_post_process(staged(), "dw_supernode", 1, 3.0, 1.0));
    for (uint32_t seed = 1; seed <= 3; ++seed) {
        const std::string report = compared(staged(), seed);
        // 3 steps, or 4 where the layer's own rounding adds one.
        EXPECT_EQ(report.rfind("the graph stages move shared tensor \"dw_out\" (made by dw_supernode) by up to ", 0), 0u)
            << report;
        EXPECT_TRUE(report.find("up to 3 steps of 0.05 (1 allowed)") != std::string::npos ||
                    report.find("up to 4 steps of 0.05 (1 allowed)") != std::string::npos)
            << report;
    }
}

// The concatenation [1, 32, 32, 32] the stages keep channel-first, and a
// layout transpose they insert in front of the ADD that keeps its name and
// shape: each copy read through its own layout (the transpose's
// permutation carries the channel-first dimensions back to channel-last)
// agrees with the host's tensor; read by its extents, which all match, the
// stored order would be taken for the logical one.
TEST_F(OracleCopiesTest, ASquareConcatenationBehindALayoutTransposePasses) {
    ASSERT_NO_FATAL_FAILURE(stage(square_concat_into(3, 1)));
    ASSERT_NE(node_named(staged(), "concatflip_at_output"), nullptr);
    expect_passes(3);
    evaluator::result before, stagewise;
    ASSERT_EQ(oracle::evaluate_stagewise(*mGenerated, staged(), 1, before, stagewise), "");
    std::vector<std::vector<int32_t>> dims;
    for (const evaluator::view& copy : stagewise.views.at("joined")) dims.push_back(copy.dims);
    EXPECT_EQ(dims, (std::vector<std::vector<int32_t>>{{0, 1, 2, 3}, {0, 3, 1, 2}}));
    // 3 steps planted in the transposed copy, at logical element 1000:
    // named there, made by the transpose.
    expect_named(before, stagewise, "joined", "concatflip_at_output", 1000, 3.0, "3 steps of 0.04");
}

// A convolution of 4 outputs becomes a layer of 8 channels sliced back to
// 4: the padded copy is compared on its first 4 channels, and the slice,
// the copy of the host's shape, on its own: a fault of 3 steps there is
// named at the slice.
TEST_F(OracleCopiesTest, AFaultInTheSlicedCopyIsNamed) {
    ASSERT_NO_FATAL_FAILURE(stage(four_outputs(3)));
    evaluator::result before, stagewise;
    ASSERT_EQ(oracle::evaluate_stagewise(*mGenerated, staged(), 1, before, stagewise), "");
    EXPECT_EQ(oracle::compare_stages(before, stagewise), "");
    std::vector<std::string> producers;
    for (const oracle::drift& d : oracle::drifts(before, stagewise)) {
        if (d.tensor == "narrow_out") producers.push_back(d.producer + " " + std::to_string(d.elements));
    }
    EXPECT_EQ(producers, (std::vector<std::string>{"narrow_supernode 256", "narrow_supernode_channel_slice_relayout_before_0_nop 256",
                                                   "narrow_supernode_channel_slice 256"}));
    expect_named(before, stagewise, "narrow_out", "narrow_supernode_channel_slice", 17, 3.0, "3 steps of 0.04");
}

// The evaluation's float arithmetic (float32 scales, multipliers read as
// reals) misses a value by up to a relative 1e-3 of it, and a bound of one
// step admits that: an element of narrow_out's slice that agrees with the
// host's and lies at least 10 steps of 0.04 from 0 may lie 1 + 0.01 steps
// off, so 1.00339 steps there pass where a bound of exactly 1 named them;
// 1.5 steps, beyond any float error, are named.
TEST_F(OracleCopiesTest, ABoundOfOneStepAdmitsTheEvaluationsFloatError) {
    ASSERT_NO_FATAL_FAILURE(stage(four_outputs(3)));
    evaluator::result before, stagewise;
    ASSERT_EQ(oracle::evaluate_stagewise(*mGenerated, staged(), 1, before, stagewise), "");
    ASSERT_EQ(oracle::compare_stages(before, stagewise), "");
    const std::string slice = "narrow_supernode_channel_slice";
    const evaluator::values& host = before.views.at("narrow_out").front().logical;
    const std::vector<evaluator::view>& copies = stagewise.views.at("narrow_out");
    const auto copy = std::find_if(copies.begin(), copies.end(),
                                   [&](const evaluator::view& v) { return v.producer == slice; });
    ASSERT_NE(copy, copies.end());
    ASSERT_EQ(copy->logical.size(), host.size());
    size_t at = 0;
    while (at < host.size() && !(host[at] == copy->logical[at] && std::fabs(host[at]) >= 10 * 0.04)) ++at;
    ASSERT_LT(at, host.size());
    const struct {
        double steps;
        bool named;
    } rows[] = {{1.00339, false}, {1.5, true}};
    for (const auto& row : rows) {
        evaluator::result planted = stagewise;
        ASSERT_TRUE(plant_in_copy(planted, "narrow_out", slice, at, host[at] > 0.0 ? row.steps : -row.steps));
        const std::string report = oracle::compare_stages(before, planted);
        if (row.named) {
            EXPECT_EQ(report.rfind("the graph stages move shared tensor \"narrow_out\" (made by " + slice +
                                       ") by up to 1.5 steps of 0.04 (1 allowed)",
                                   0),
                      0u)
                << report;
        } else {
            EXPECT_EQ(report, "") << row.steps;
        }
    }
}

// Faults of an inner layer whose output grid (0.02) is ten times finer than
// the network's (0.2): a channel's bias 3 steps off, or its multiplier 3.6%
// off, reach the output as a fraction of its step, and are named at the
// inner tensor all the same, on every input.
TEST_F(OracleCopiesTest, AnInnerFaultIsNamedWhateverTheOutputsSay) {
    ASSERT_NO_FATAL_FAILURE(stage(fine_then_coarse(3)));
    expect_passes(5);
    const struct {
        double steps, factor;
    } faults[] = {{3.0, 1.0}, {0.0, 1.036}};
    for (const auto& fault : faults) {
        const std::unique_ptr<zun_nn_graph> planted(staged().clone());
        ASSERT_TRUE(plant_post_process(*planted, "fine_supernode", 2, fault.steps, fault.factor));
        for (uint32_t seed = 1; seed <= 5; ++seed) {
            const std::string report = compared(*planted, seed);
            EXPECT_EQ(report.rfind("the graph stages move shared tensor \"fine_out\" (made by fine_supernode) by up to ", 0),
                      0u)
                << report;
        }
    }
}

// A MUL of [1, 7, 7, 7] into a 5x3 depthwise layer: the stages lay the
// MUL's output channel-first by a transpose that keeps its shape, then pad
// it to 8 channels. Read through the transpose, the copy agrees with the
// host's tensor within a step; read by its extents it lay up to 255 steps
// off.
TEST_F(OracleCopiesTest, AMulOutputLaidOutChannelFirstPasses) {
    ASSERT_NO_FATAL_FAILURE(stage(scaled_depthwise(3)));
    expect_passes(20);
    evaluator::result before, stagewise;
    ASSERT_EQ(oracle::evaluate_stagewise(*mGenerated, staged(), 1, before, stagewise), "");
    std::vector<std::string> copies;
    for (const oracle::drift& d : oracle::drifts(before, stagewise)) {
        if (d.tensor == "y") copies.push_back(d.producer + " " + std::to_string(d.elements));
    }
    EXPECT_EQ(copies, (std::vector<std::string>{"mul_supernode 343", "dw_supernode_reshape_before_0 343",
                                                "dw_supernode_channel_padding 343"}));
}

// The copies of `name` in an evaluation: producer, dimensions, and whether
// interim or saturated as read, one line each.
std::string copies_of(const evaluator::result& r, const std::string& name) {
    std::string text;
    auto found = r.views.find(name);
    if (found == r.views.end()) {
        return text;
    }
    for (const evaluator::view& copy : found->second) {
        text += copy.producer + " (";
        for (int32_t d : copy.dims) text += std::to_string(d);
        text += std::string(")") + (copy.interim ? " interim" : "") + (copy.saturates_as_read ? " saturated" : "") + "\n";
    }
    return text;
}

// The host's TRANSPOSE (0, 1, 3, 2) of a channel-last map: the stages merge
// it with the relayout to channel-first into one transpose (0, 2, 1, 3)
// whose output keeps the host's name. Both copies of y are read in x's
// dimensions, which each transpose carries where its permutation puts them
// (before the stages C, H, W at 2, 1, 3; after them at 3, 2, 1), so each
// holds x's values in x's logical order. The depthwise layer reads y as its
// own channel-last map; taken so in one graph and as x's in the other, the
// padded copy lay up to 243 steps off with a mean of 0. That copy is padded
// along y's channels, x's W: no element of it is compared, and the layer
// after it reads exact copies.
TEST_F(OracleCopiesTest, AHostTransposeMergedWithARelayoutReadsAsItsOwnTensor) {
    ASSERT_NO_FATAL_FAILURE(stage(transposed_into_depthwise(3)));
    const auto* merged = dynamic_cast<const zun_nn_transpose_properties*>(node_named(staged(), "transpose")->properties());
    ASSERT_NE(merged, nullptr);
    EXPECT_EQ(merged->permute_order(), (std::vector<int32_t>{0, 2, 1, 3}));
    evaluator::result before, stagewise;
    ASSERT_EQ(oracle::evaluate_stagewise(*mGenerated, staged(), 1, before, stagewise), "");
    EXPECT_EQ(copies_of(before, "y"), "transpose (0213)\n");
    EXPECT_EQ(copies_of(stagewise, "y"), "transpose (0321)\ndw_supernode_channel_padding (0321)\n");
    EXPECT_EQ(stagewise.views.at("y").front().logical, before.views.at("x").front().logical);
    std::vector<std::string> compared_copies;
    for (const oracle::drift& d : oracle::drifts(before, stagewise)) {
        if (d.tensor == "y") compared_copies.push_back(d.producer + " " + std::to_string(d.elements));
    }
    EXPECT_EQ(compared_copies, (std::vector<std::string>{"transpose 125", "dw_supernode_channel_padding 0"}));
    expect_passes(20);
    expect_named(before, stagewise, "y", "transpose", 7, 3.0, "3 steps of 0.05");
}

// Expects `copy` to hold the host's values `host` held from `least` up (an
// activation the stages moved into the copy's node), where some of them lie
// below it.
void expect_held_from(const evaluator::values& host, const evaluator::values& copy, double least) {
    ASSERT_EQ(copy.size(), host.size());
    size_t below = 0;
    for (size_t k = 0; k < host.size(); ++k) {
        below += host[k] < least ? 1 : 0;
        EXPECT_NEAR(copy[k], std::max(host[k], least), 1e-9) << k;
    }
    EXPECT_GT(below, 0u);
}

// With layer fusion the stages fold the ReLU into the addition that
// quantizes x, which keeps the name q: that copy holds ReLU(q), which the
// host computes under the name out. It is not compared with q (where q is
// negative it lay up to 10 steps off), and hands ReLU of the host's q on.
TEST_F(OracleCopiesTest, AnActivationFoldedIntoTheQuantizationOfItsOperand) {
    ASSERT_NO_FATAL_FAILURE(stage(quantized_into_relu(0), {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4},
                                                         {BREM_ADAPTOR_CONFIG_LAYER_FUSION, 1},
                                                         {BREM_ADAPTOR_CONFIG_EXCLUDE_IO, 1}}));
    evaluator::result before, stagewise;
    ASSERT_EQ(oracle::evaluate_stagewise(*mGenerated, staged(), 1, before, stagewise), "");
    EXPECT_EQ(copies_of(stagewise, "q").rfind("super_add_relu (0312) interim", 0), 0u) << copies_of(stagewise, "q");
    expect_held_from(before.views.at("q").front().logical, stagewise.views.at("q").front().logical, 0.0);
    expect_passes(20);
}

// The host transposes ls (-15.94 .. 0) onto out's grid (-6.4 .. 6.35); the
// stages requantize ls onto that grid ahead of the transpose, under ls's
// name. That copy saturates where out does, and is compared with the host's
// ls held there; a fault inside the range is still named.
TEST_F(OracleCopiesTest, ARequantizationMovedAheadOfATransposeSaturatesAsItsOutput) {
    ASSERT_NO_FATAL_FAILURE(stage(log_softmax_transposed(3)));
    evaluator::result before, stagewise;
    ASSERT_EQ(oracle::evaluate_stagewise(*mGenerated, staged(), 1, before, stagewise), "");
    EXPECT_NE(copies_of(stagewise, "ls").find("super_add_transposerequant_after (0312) saturated\n"), std::string::npos)
        << copies_of(stagewise, "ls");
    const evaluator::values& host = before.views.at("ls").front().logical;
    EXPECT_LT(*std::min_element(host.begin(), host.end()), -6.4);
    expect_passes(20);
    const size_t inside = static_cast<size_t>(
        std::find_if(host.begin(), host.end(), [](double v) { return v > -5.0 && v < -1.0; }) - host.begin());
    ASSERT_LT(inside, host.size());
    expect_named(before, stagewise, "ls", "super_add_transposerequant_after", inside, 4.0);
}

// The PReLU of 4 channels is padded to 8 and sliced back under the name of
// the CLIP's output, and the CLIP, an addition of zero with the activation,
// runs on that slice in place: the slice holds the PReLU's values, not
// out's, and only the CLIP's copy is compared.
TEST_F(OracleCopiesTest, AClipAfterAChannelSliceComputesOnIt) {
    ASSERT_NO_FATAL_FAILURE(stage(prelu_into_clip(0)));
    evaluator::result before, stagewise;
    ASSERT_EQ(oracle::evaluate_stagewise(*mGenerated, staged(), 1, before, stagewise), "");
    EXPECT_EQ(copies_of(stagewise, "out").rfind("prelu_maxpool_before_channel_slice (0312) interim\nsuper_add_clip (0312)",
                                                0),
              0u)
        << copies_of(stagewise, "out");
    expect_passes(20);
}

// The CLIP after a log-softmax runs as an addition of zero that keeps the
// log-softmax's name and requantizes onto out's grid after it: that copy
// holds CLIP(ls), not ls (up to 171 steps where ls < -1), and hands the
// CLIP of the host's ls on.
TEST_F(OracleCopiesTest, AnActivationFoldedInPlaceBehindALogSoftmax) {
    ASSERT_NO_FATAL_FAILURE(stage(log_softmax_into_clip(0)));
    evaluator::result before, stagewise;
    ASSERT_EQ(oracle::evaluate_stagewise(*mGenerated, staged(), 1, before, stagewise), "");
    EXPECT_NE(evaluator::listing(staged()).find("super_add_clip op 86: ls[1,8,3,7] zeros[1] -[] -[] -[] -> ls[1,8,3,7] act 8"),
              std::string::npos)
        << evaluator::listing(staged());
    // The log-softmax's copy, which the addition makes again in place, is
    // not compared either (a fault there shows at out).
    EXPECT_EQ(copies_of(stagewise, "ls"), "log_softmax (0312) interim\nsuper_add_clip (0312) interim\n");
    expect_held_from(before.views.at("ls").front().logical, stagewise.views.at("ls").back().logical, -1.0);
    expect_passes(20);
}

// `steps` steps of `step` added to the INT32 constant that node `name`
// reads on input `port` (its stored integers, on its own grid). False where
// the node or such a constant is not there.
bool plant_in_constant(zun_nn_graph& graph, const std::string& name, int port, double steps, double step) {
    zun_nn_node* node = node_named(graph, name);
    zun_nn_tensor* constant = node != nullptr ? node->get_tensor(ZUN_NN_PORT_INPUT, port) : nullptr;
    if (constant == nullptr || !constant->is_const() || constant->data_type() != ZUN_NN_INT32 ||
        !(evaluator::step(*constant) > 0.0)) {
        return false;
    }
    std::vector<int32_t> stored = zun_test::read_values<int32_t>(*constant);
    const auto moved = static_cast<int32_t>(std::lround(steps * step / evaluator::step(*constant)));
    for (int32_t& v : stored) v += moved;
    return zun_test::write_raw(*constant, stored);
}

// The CLIP after the log-softmax runs as an addition of a zeros constant
// (INT32 on 2^-20) to ls in place (see above): both staged copies of ls are uncompared and the
// next node takes the host's clipped values, so stage by stage out is
// exact whatever the constant holds. n steps of ls (0.0625) planted in the
// constant move out (0.05) by 1.25 n steps where ls > -1 (n = 1: up to 2,
// on top of the output's rounding; n = 2: up to 3; n = 3: up to 4): the
// whole network's evaluation finds that beyond out's 2 steps on every such
// input, and the report says the stage-by-stage comparison names nothing
// and which copies it left uncompared. The network without the fault
// passes on the same inputs.
TEST_F(OracleCopiesTest, AnOutputTheWholeNetworkMovesBeyondItsBoundIsNamed) {
    ASSERT_NO_FATAL_FAILURE(stage(log_softmax_into_clip(0)));
    constexpr uint32_t kInputs = 5;
    const auto out_moves = [this](uint32_t seed) {
        evaluator::result before, stagewise, whole;
        EXPECT_EQ(oracle::evaluate_stagewise(*mGenerated, staged(), seed, before, stagewise, &whole), "");
        double largest = 0.0;
        for (const auto& [node, was] : before.outputs) {
            const evaluator::values& now = whole.outputs.at(node);
            for (size_t k = 0; k < was.size(); ++k) largest = std::max(largest, std::fabs(now[k] - was[k]) / 0.05);
        }
        return largest;
    };
    for (uint32_t seed = 1; seed <= kInputs; ++seed) {
        EXPECT_EQ(compared(staged(), seed), "") << "seed " << seed;
    }
    for (int n = 1; n <= 3; ++n) {
        ASSERT_TRUE(plant_in_constant(staged(), "super_add_clip", 1, 1.0, 0.0625)) << n;
        int beyond = 0;
        for (uint32_t seed = 1; seed <= kInputs; ++seed) {
            if (out_moves(seed) <= 2.0 + 1e-6) {
                continue;
            }
            ++beyond;
            const std::string report = compared(staged(), seed);
            EXPECT_EQ(report.rfind("the graph stages move output ", 0), 0u) << n << " seed " << seed << report;
            EXPECT_NE(report.find(" in the whole network's evaluation by up to "), std::string::npos) << report;
            EXPECT_NE(report.find("; the stage-by-stage comparison names nothing; uncompared copies before it: "
                                  "\"ls\" (made by log_softmax), \"ls\" (made by super_add_clip)"),
                      std::string::npos)
                << report;
        }
        if (n > 1) {
            EXPECT_EQ(beyond, static_cast<int>(kInputs)) << n;
        }
    }
}

// r's copy stored again on y's grid (0.04725) before the residual sum
// holds the host's r (multiples k of 6/255 = 0.0235294 over 0 .. 1.5)
// rounded there: an odd multiple 2m + 1 lies 0.0235294 - 0.0001912 m above
// grid point m, under half a step (0.023625), and rounds down, 0.498 -
// 0.004 m steps low; an even one 2m lies 0.004 m steps below it. Over k = 0
// .. 64 the mean of those is -0.181 steps: over 16,384 elements beyond the
// 0.125 + 4 standard errors allowed a mean of roundings either way, while
// every element lies within half a step. The mean is bounded about that lean; half a step planted on every
// element on top of it is still named.
TEST_F(OracleCopiesTest, ACopyStoredOnAnAgreedGridLeansByTheGridsRatio) {
    ASSERT_NO_FATAL_FAILURE(stage(relu6_into_residual(0)));
    evaluator::result before, stagewise;
    ASSERT_EQ(oracle::evaluate_stagewise(*mGenerated, staged(), 1, before, stagewise), "");
    const std::string restored = "super_add_residual_supernoderequant_before";
    const std::vector<oracle::drift> drifts = oracle::drifts(before, stagewise);
    const oracle::drift* copy = drift_of(drifts, "r", restored);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->elements, 16384u);
    EXPECT_NEAR(copy->step, 0.04725, 1e-7);
    EXPECT_LE(copy->steps, 0.5 + 1e-6);
    EXPECT_LT(copy->lean, -oracle::mean_bound(*copy));
    EXPECT_NEAR(copy->mean, copy->lean, 1e-3);
    expect_passes(20);
    expect_mean_named(before, stagewise, "r", restored, 0.5);
}

// r's copy stored again on k's grid (0.01) holds the host's r there: r's
// values below its top are multiples of 0.05 (x's grid), on 0.01's grid
// already, and its top, 0.396875 (where every x of 0.4 and more saturates),
// is stored past it, 39.6875 -> 40 steps = 0.40, which the comparison reads
// within the host's range, as 0.396875 again. The copy equals the host's r
// and leans nothing: measured unclamped, the top's 0.3125 steps on about
// half the elements gave a lean of 0.14 beyond the 0.125 allowed, and the
// check named a copy that agrees. Half a step planted down on every
// element (a rounding one way on every value) is still named. As in the
// row above, the operands meet on 8 bits at optimization option 1.
TEST_F(OracleCopiesTest, ASaturatedTopStoredPastItOnTheAgreedGridLeansNothing) {
    ASSERT_NO_FATAL_FAILURE(stage_at(saturated_relu_minus_constant(0), {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}}, 1));
    evaluator::result before, stagewise;
    ASSERT_EQ(oracle::evaluate_stagewise(*mGenerated, staged(), 1, before, stagewise), "");
    const std::string restored = "super_add_difference_supernoderequant_before";
    const std::vector<oracle::drift> drifts = oracle::drifts(before, stagewise);
    const oracle::drift* copy = drift_of(drifts, "r", restored);
    ASSERT_NE(copy, nullptr) << evaluator::listing(staged());
    EXPECT_EQ(copy->elements, 512u);
    EXPECT_NEAR(copy->step, 0.01, 1e-7);
    EXPECT_LT(copy->steps, 1e-3);
    EXPECT_NEAR(copy->lean, 0.0, 1e-6);
    const evaluator::values& host = before.views.at("r").front().logical;
    const double top = 127 * static_cast<double>(0.003125f);
    const auto at_top = std::count_if(host.begin(), host.end(), [top](double v) { return v > top - 1e-9; });
    EXPECT_GT(0.3125 * static_cast<double>(at_top) / 512.0, oracle::mean_bound(*copy));
    expect_passes(20);
    expect_mean_named(before, stagewise, "r", restored, -0.5);
}

// With x = 0, m = 0 and s = k. The sum reads k stored again on 0.05 (a
// constant the stages name anew), per element (s in steps of 0.00625):
//   -3 = -0.03: host -4.8 -> -5; on 0.05 -0.6 -> -1 = -0.05 -> -8;
//   7: 11.2 -> 11; 1.4 -> 1 -> 8;    -13: -20.8 -> -21; -2.6 -> -3 -> -24;
//   22: 35.2 -> 35; 4.4 -> 4 -> 32;  48: 76.8 -> 77; 9.6 -> 10 -> 80;
//   -61: -97.6 -> -98; -12.2 -> -12 -> -96;
//   99: 158.4 and 20 -> 160 saturate at 127; -127: -203.2 and -25 -> -200
//   at -128.
// Up to 3 steps, where the sum may lie 1 step for its own rounding plus
// half of 0.05 for k (4 steps): 5. With m on its grid the stage-by-stage
// copy moves by the same, m adding whole multiples of 8 steps. A copy 6
// steps off, one beyond, is named; one 5 off is not. The operands meet on
// 8 bits only where the host asks for it (optimization option 1): at
// option 0, k's move (up to half of 0.05, 4 steps of s) is beyond a step
// of s, so the sum meets on 16 bits and keeps the host's values.
TEST_F(OracleCopiesTest, AConstantStoredAgainAndTransposedIsBoundedByItsParts) {
    ASSERT_NO_FATAL_FAILURE(stage_at(constant_sum_between_pools(0), {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}}, 1));
    const zun_nn_node* add = node_named(staged(), "add_supernode");
    ASSERT_NE(add, nullptr);
    const zun_nn_tensor* stored = add->get_tensor(ZUN_NN_PORT_INPUT, 0);
    ASSERT_NE(stored, nullptr);
    EXPECT_TRUE(stored->is_const());
    EXPECT_NE(stored->name(), "k");
    EXPECT_NEAR(evaluator::step(*stored), 0.05, 1e-7);
    std::vector<double> s_steps[2];
    const zun_nn_graph* graphs[] = {mGenerated.get(), &staged()};
    for (int g = 0; g < 2; ++g) {
        evaluator::result r;
        ASSERT_EQ(evaluator::evaluate(*graphs[g], {{"x", evaluator::values(8, 0.0)}}, r), "");
        for (double v : evaluator::host_copy(r.views.at("s"))->logical) s_steps[g].push_back(std::round(v / 0.00625));
    }
    EXPECT_EQ(s_steps[0], (std::vector<double>{-5, 11, -21, 35, 77, -98, 127, -128}));
    EXPECT_EQ(s_steps[1], (std::vector<double>{-8, 8, -24, 32, 80, -96, 127, -128}));
    expect_passes(20);
    // The first input with an element of s at least 6 steps inside its
    // range (-0.8 .. 0.79375; m, over -6.4 .. 6.35, saturates most sums),
    // whose difference is then made 5 and 6 steps down.
    evaluator::result before, stagewise;
    size_t at = 0;
    const evaluator::values* was = nullptr;
    const evaluator::values* now = nullptr;
    for (uint32_t seed = 1; seed <= 20 && now == nullptr; ++seed) {
        ASSERT_EQ(oracle::evaluate_stagewise(*mGenerated, staged(), seed, before, stagewise), "");
        was = &before.views.at("s").front().logical;
        const std::vector<evaluator::view>& copies = stagewise.views.at("s");
        const auto copy = std::find_if(copies.begin(), copies.end(),
                                       [](const evaluator::view& v) { return v.producer == "add_supernode"; });
        ASSERT_NE(copy, copies.end());
        for (at = 0; at < was->size(); ++at) {
            if ((*was)[at] > -0.8 + 6 * 0.00625 && (*was)[at] < 0.79375 - 6 * 0.00625) {
                now = &copy->logical;
                break;
            }
        }
    }
    ASSERT_NE(now, nullptr);
    const double moved = std::round(((*now)[at] - (*was)[at]) / 0.00625);
    for (double total : {-5.0, -6.0}) {
        evaluator::result planted = stagewise;
        ASSERT_TRUE(plant_in_copy(planted, "s", "add_supernode", at, total - moved));
        const std::string report = oracle::compare_stages(before, planted);
        if (total == -5.0) {
            EXPECT_EQ(report, "");
        } else {
            EXPECT_EQ(report.rfind("the graph stages move shared tensor \"s\" (made by add_supernode) by up to 6 "
                                   "steps of 0.00625 (5 allowed)",
                                   0),
                      0u)
                << report;
        }
    }
}

// x (-19.2 .. 19.05) is requantized onto the concatenation's record
// (-15.38 .. 15.26) ahead of it, under x's name: that copy saturates where
// joined does, on its every path (each reads the concatenation), and is
// compared with the host's x held there (up to 33 steps apart unclamped).
// A fault inside the range is still named.
TEST_F(OracleCopiesTest, AnOperandRequantizedOntoANarrowerConcatenationSaturatesAsIt) {
    ASSERT_NO_FATAL_FAILURE(stage(concat_thrice_into_hswish(0)));
    evaluator::result before, stagewise;
    ASSERT_EQ(oracle::evaluate_stagewise(*mGenerated, staged(), 1, before, stagewise), "");
    EXPECT_EQ(copies_of(stagewise, "x"), "x (0312)\nsuper_add_concatrequant_before (0312) saturated\n");
    const evaluator::values& host = before.views.at("x").front().logical;
    EXPECT_GT(*std::max_element(host.begin(), host.end()), 127 * 0.120184);
    expect_passes(20);
    const size_t inside = static_cast<size_t>(
        std::find_if(host.begin(), host.end(), [](double v) { return v > -10.0 && v < 10.0; }) - host.begin());
    ASSERT_LT(inside, host.size());
    expect_named(before, stagewise, "x", "super_add_concatrequant_before", inside, 4.0);
}

// A PAD's fill of 0.5 on 0.0765568 is 6.5311 steps: 7 steps (0.535898)
// lie 0.036 from it, 6 (0.459341) 0.041. The fill is a constant, no
// rounding either way: the host's PAD takes the nearest even where the
// graph as generated takes the sides of ties from the stages' copies
// (0.5311 lies within a sixteenth of a step of the half), which at the pad
// positions may hold anything (0 here). Each of the 16 x 2 border elements
// of p is then 0.535898, and the data elements are x's. A staged PAD whose
// fill is 0.75 (9.797 -> 10 steps, 3 beyond 7) is still named at p.
TEST_F(OracleCopiesTest, APadsFillTakesTheNearestStepOfItsGrid) {
    ASSERT_NO_FATAL_FAILURE(stage(padded_by_a_half(0)));
    const evaluator::tensor_values given = oracle::inputs(*mGenerated, 1);
    evaluator::result sided;
    ASSERT_EQ(evaluator::evaluate(*mGenerated, given, sided, {{"p", evaluator::values(50, 0.0)}}), "");
    const evaluator::view& p = sided.views.at("p").front();
    ASSERT_EQ(p.logical.size(), 50u);
    const evaluator::values& x = given.at("x");
    // p in its own order [1, 5, 5, 2]: row h, column w, channel c at
    // (h * 5 + w) * 2 + c; the data at rows and columns 1 .. 3.
    const evaluator::values p_rows = evaluator::from_logical(p.logical, {1, 5, 5, 2}, p.dims);
    size_t border = 0;
    for (size_t h = 0; h < 5; ++h) {
        for (size_t w = 0; w < 5; ++w) {
            for (size_t c = 0; c < 2; ++c) {
                const double v = p_rows[(h * 5 + w) * 2 + c];
                if (h == 0 || h == 4 || w == 0 || w == 4) {
                    ++border;
                    EXPECT_NEAR(v, 7 * 0.0765568, 1e-6) << h << " " << w << " " << c;
                } else {
                    EXPECT_EQ(v, x[((h - 1) * 3 + (w - 1)) * 2 + c]) << h << " " << w << " " << c;
                }
            }
        }
    }
    EXPECT_EQ(border, 32u);
    expect_passes(20);
    auto* padding = dynamic_cast<zun_nn_padding_interface*>(node_named(staged(), "pad")->properties());
    ASSERT_NE(padding, nullptr) << evaluator::listing(staged());
    padding->padding().value = 0.75f;
    const std::string report = compared(staged(), 1);
    EXPECT_EQ(report.rfind("the graph stages move ", 0), 0u) << report;
    EXPECT_NE(report.find("by up to 3 steps of 0.0765568"), std::string::npos) << report;
}

// x on 0.24531 is requantized onto the concatenation's finer, narrower
// record (0.0126499, -1.80894 .. 1.41679) ahead of it, under x's name, and
// nearly every element saturates there (x spans -31.4 .. 31.15). That copy
// is finer than x: it is read on x's grid, its bottom -1.80894 (-7.374
// steps) as -7 steps = -1.71717, its top 1.41679 (5.7755 steps) as 6 steps
// = 1.47186. Read with the host's x clamped to the copy's range but left
// off x's grid (-1.80894, 1.41679), every saturated element lay 0.374 or
// 0.2245 steps up, a mean of about 0.29 steps beyond the 0.134 allowed,
// while no element lay half a step off and the output agreed. Both sides
// read the same way, on x's grid, they agree exactly. Each element of the
// copy a whole step of x (19.39 of its own steps) down is still named by
// the mean: -1.80894 - 0.24531 = -2.05425, -8.374 steps, read as -8.
TEST_F(OracleCopiesTest, ASaturatedFinerConcatenationCopyIsReadOnTheHostsGridOnBothSides) {
    ASSERT_NO_FATAL_FAILURE(stage(coarse_into_narrow_concat(0)));
    evaluator::result before, stagewise;
    ASSERT_EQ(oracle::evaluate_stagewise(*mGenerated, staged(), 1, before, stagewise), "");
    EXPECT_EQ(copies_of(stagewise, "x"), "x (0312)\nsuper_add_concatrequant_before (0312) saturated\n");
    const std::vector<oracle::drift> drifts = oracle::drifts(before, stagewise);
    const oracle::drift* copy = drift_of(drifts, "x", "super_add_concatrequant_before");
    ASSERT_NE(copy, nullptr);
    EXPECT_NEAR(copy->step, 0.24531, 1e-6);
    EXPECT_EQ(copy->steps, 0.0);
    EXPECT_EQ(copy->mean, 0.0);
    expect_passes(20);
    expect_mean_named(before, stagewise, "x", "super_add_concatrequant_before", 0.24531 / 0.0126499);
}

// The log of an x of 0 or less is -inf, held at l's bottom, -6.4. Stored
// again on 0.0766485 that is -83.498 steps, rounded to -83 = -6.36183:
// 0.498 steps up, the lean of each such element of the stages' copy of l,
// which holds it so (its mean is that lean). A log the stages compute
// straight onto 0.0766485 saturates there on its own, at -128 steps =
// -9.81101, which the comparison reads within l's range as -6.4: -6.4 on
// both sides, 0 off, and the element leans nothing. Measured from the
// rounding of -6.4 it leaned 0.498 steps while lying 0 off, and the mean
// was named. Those elements held one step of the copy's grid above the
// rounding instead (-82 steps = -6.28518, 1.498 steps off) are named.
TEST_F(OracleCopiesTest, ASaturatedElementLeansNothing) {
    ASSERT_NO_FATAL_FAILURE(stage(log_into_agreed_sum(0)));
    evaluator::result before, stagewise;
    ASSERT_EQ(oracle::evaluate_stagewise(*mGenerated, staged(), 1, before, stagewise), "");
    const std::string restored = "super_add_add_supernoderequant_before";
    const std::vector<oracle::drift> drifts = oracle::drifts(before, stagewise);
    const oracle::drift* stored = drift_of(drifts, "l", restored);
    ASSERT_NE(stored, nullptr) << evaluator::listing(staged());
    EXPECT_NEAR(stored->steps, 0.49805, 1e-4);
    EXPECT_GT(stored->lean, 0.1);
    EXPECT_NEAR(stored->mean, stored->lean, 1e-9);
    expect_passes(20);
    const evaluator::values& host = before.views.at("l").front().logical;
    const double bottom = -128 * static_cast<double>(0.05f);
    const auto held_at = [&](double value) {
        evaluator::result held = stagewise;
        for (evaluator::view& copy : held.views.at("l")) {
            if (copy.producer != restored) continue;
            for (size_t k = 0; k < host.size(); ++k) {
                if (host[k] == bottom) copy.logical[k] = value;
            }
        }
        return held;
    };
    ASSERT_GT(std::count(host.begin(), host.end(), bottom), 0);
    const evaluator::result computed = held_at(-128 * static_cast<double>(0.0766485f));
    EXPECT_EQ(oracle::compare_stages(before, computed), "");
    const std::vector<oracle::drift> computed_drifts = oracle::drifts(before, computed);
    const oracle::drift* saturated = drift_of(computed_drifts, "l", restored);
    ASSERT_NE(saturated, nullptr);
    EXPECT_NEAR(saturated->mean, saturated->lean, 1e-9);
    const std::string report = oracle::compare_stages(before, held_at(-82 * static_cast<double>(0.0766485f)));
    EXPECT_EQ(report.rfind("the graph stages move shared tensor \"l\" (made by " + restored + ") by up to 1.498", 0), 0u)
        << report;
}

// The stages compute t17 straight onto joined's record, INT8 on 0.05, in a
// layer padded to 8 channels, and slice it back to 3 before the
// concatenation: the padded copy (and its relayout) saturates at -6.4 and
// 6.35 where every reader, the concatenation, does. Read unclamped on its 3
// leading channels it lay up to 65 steps off (the depthwise layer's t17 on
// the first input at -9.65 before the stages, -6.4 after: (9.65 - 6.4) /
// 0.05 = 65) while the
// slice, joined and the output agreed; clamped to the record it is written
// on, as the slice is, the host's -9.65 is -6.4 too. 4 steps planted in it
// at an element inside that range are still named there.
class NarrowConcatenationRecordTest : public OracleCopiesTest,
                                      public ::testing::WithParamInterface<std::vector<host_op> (*)(uint32_t)> {};

TEST_P(NarrowConcatenationRecordTest, ALayerComputedOntoANarrowerConcatenationIsReadOnItsRecord) {
    ASSERT_NO_FATAL_FAILURE(stage(GetParam()(0)));
    EXPECT_NE(evaluator::listing(staged()).find("conv_supernode_channel_slice op 45: t17[1,6,6,8] -> t17[1,6,6,3]\n"
                                                "concat op 8: t17[1,6,6,3] y[1,6,6,3] -> joined[1,6,6,6]"),
              std::string::npos)
        << evaluator::listing(staged());
    evaluator::result before, stagewise;
    ASSERT_EQ(oracle::evaluate_stagewise(*mGenerated, staged(), 1, before, stagewise), "");
    EXPECT_NE(copies_of(stagewise, "t17").find("conv_supernode (0123) saturated\n"), std::string::npos)
        << copies_of(stagewise, "t17");
    const evaluator::values& host = before.views.at("t17").front().logical;
    ASSERT_TRUE(std::any_of(host.begin(), host.end(), [](double v) { return v < -6.4 - 1e-9 || v > 6.35 + 1e-9; }));
    const std::vector<oracle::drift> drifts = oracle::drifts(before, stagewise);
    const oracle::drift* padded = drift_of(drifts, "t17", "conv_supernode");
    ASSERT_NE(padded, nullptr);
    EXPECT_EQ(padded->elements, 108u);
    EXPECT_EQ(padded->steps, 0.0);
    expect_passes(20);
    const size_t inside = static_cast<size_t>(
        std::find_if(host.begin(), host.end(), [](double v) { return v > -5.0 && v < 5.0; }) - host.begin());
    ASSERT_LT(inside, host.size());
    // The host's t17 and the padded copy both read in N, C, H, W: the
    // host's element `inside` is the copy's element of that index, in its
    // first 3 channels.
    expect_named(before, stagewise, "t17", "conv_supernode", inside, 4.0, "4 steps of 0.05");
}

INSTANTIATE_TEST_SUITE_P(Layers, NarrowConcatenationRecordTest,
                         ::testing::Values(depthwise_into_narrow_concat, convolution_into_narrow_concat),
                         [](const ::testing::TestParamInfo<std::vector<host_op> (*)(uint32_t)>& info) {
                             return std::string(info.index == 0 ? "Depthwise" : "Convolution");
                         });

// An INT32 index without a record takes whole numbers: a fraction (-0.75,
// as the graph input's random value was) is no index, and the graph as
// generated read it as 0 where the staged one rounded it to -1, the last
// element (143 steps at the output).
TEST_F(OracleCopiesTest, AnIndexInputTakesWholeNumbers) {
    ASSERT_NO_FATAL_FAILURE(stage(gathered_at_an_input(0)));
    for (uint32_t seed = 1; seed <= 20; ++seed) {
        const evaluator::tensor_values given = oracle::inputs(*mGenerated, seed);
        ASSERT_EQ(given.at("index").size(), 1u);
        EXPECT_EQ(given.at("index")[0], std::trunc(given.at("index")[0])) << "seed " << seed;
        EXPECT_EQ(compared(staged(), seed), "") << "seed " << seed;
    }
}

// The stages merge the two pads into one and annotate it channel-first on
// the channel-last maps, and it pads by the tensors' dimensions all the
// same: its output, and the graph input it reads, keep the channel-last
// dimensions. Read by the annotation, the cube [1, 13, 13, 13] lay up to
// 1127 steps off with a mean of 0.
TEST_F(OracleCopiesTest, APadAnnotatedChannelFirstOnAChannelLastMap) {
    ASSERT_NO_FATAL_FAILURE(stage(padded_to_a_cube(0)));
    // The two pads merge into one.
    EXPECT_NE(evaluator::listing(staged()).find("deeper op 22: x[1,11,11,7] -[] -> cube[1,13,13,13] in0(0,1,2,3) out0(0,1,2,3)"),
              std::string::npos)
        << evaluator::listing(staged());
    evaluator::result before, stagewise;
    ASSERT_EQ(oracle::evaluate_stagewise(*mGenerated, staged(), 1, before, stagewise), "");
    EXPECT_EQ(copies_of(before, "x"), "x (0312)\n");
    EXPECT_EQ(copies_of(stagewise, "x"), "x (0312)\n");
    EXPECT_EQ(copies_of(before, "cube"), "deeper (0312)\n");
    EXPECT_EQ(copies_of(stagewise, "cube"), "deeper (0312) saturated\n");
    expect_passes(20);
}

// The host's t is 0.035 everywhere, half a step of 0.07: an exact tie, which
// the host's float32 arithmetic puts to either side of the half by the order
// of its roundings. Its offset being no whole input step, a depthwise
// convolution of 8 channels (four padded out) carries the batch norm, its
// unit weight 16 on 1/16 (k = 4: 0.05 / 0.07 x 2^20 / 2^5 >= 2^15) and the
// offset counted in its accumulator steps of 0.05 / 16 = 0.003125: 11.2 ->
// 11, 0.034375, 0.49 steps -> 0. The convolution reads that padded copy,
// the only copy of t after the stages; t and out are 0 everywhere. The
// comparison gives the host's tie the stages' side there, as it does to a
// copy of the host's shape; an offset of 1.5 steps planted on top (t 0.14,
// 2 steps) is still named.
TEST_F(OracleCopiesTest, AHostTieTakesTheStagesSideInAChannelPaddedCopy) {
    ASSERT_NO_FATAL_FAILURE(stage(tie_into_convolution(0)));
    evaluator::result before, stagewise, whole;
    ASSERT_EQ(oracle::evaluate_stagewise(*mGenerated, staged(), 1, before, stagewise, &whole), "");
    EXPECT_EQ(copies_of(stagewise, "t"), "bn_depthwise_before (0123)\n");
    for (const char* name : {"t", "out"}) {
        const evaluator::values& values = whole.views.at(name).back().logical;
        EXPECT_EQ(std::count(values.begin(), values.end(), 0.0), std::count(values.begin(), values.end(), values[0]))
            << name;
        EXPECT_EQ(values[0], 0.0) << name;
    }
    expect_passes(20);
    ASSERT_TRUE(plant_post_process(staged(), "bn_depthwise_before", 0, 1.5, 1.0));
    const std::string report = compared(staged(), 1);
    EXPECT_EQ(report.rfind("the graph stages move shared tensor \"t\" (made by bn_depthwise_before) by up to 1 steps", 0),
              0u)
        << report;
    EXPECT_NE(report.find(", beyond it)"), std::string::npos) << report;
}

// The stages lay s [1, 1, 1, 1] out channel-first through a NOP under p's
// name (its one value moves no byte) and pad it there, [1, 1, 2, 2] in the
// order 0, 3, 2, 1, growing H on dimension 2 and W on dimension 3. Read by
// the literal levels of that order (W outside H), the NOP's copy took H for
// dimension 3, and the PAD, which keeps its operand's dimensions, read its
// copy transposed: 20 steps at element 1 with the outputs equal. By hand:
// the softmax of one value is 1, held as 0.99609 (q 127); on p's grid that
// is 20 steps, so p = (0, 1, 0, 0) by rows (h0 w0, h0 w1, h1 w0, h1 w1), and
// y = p x 1. A PAD that does grow the rows on dimension 3 is named.
TEST_F(OracleCopiesTest, ANopOfOneValueAheadOfAPadKeepsRowsAndColumns) {
    ASSERT_NO_FATAL_FAILURE(stage(one_value_padded(0)));
    EXPECT_NE(evaluator::listing(staged()).find("pad_reshape_before_0_nop op 1: s[1,1,1,1] -> p[1,1,1,1]@0321\n"
                                                "pad op 22: p[1,1,1,1]@0321 -[] -> p[1,1,2,2]@0321"),
              std::string::npos)
        << evaluator::listing(staged());
    evaluator::result before, stagewise, whole;
    ASSERT_EQ(oracle::evaluate_stagewise(*mGenerated, staged(), 1, before, stagewise, &whole), "");
    EXPECT_EQ(copies_of(stagewise, "p"),
              "pad_reshape_before_0_nop (0123)\npad (0123)\nsuper_add_padrequant_after (0123)\n");
    const evaluator::values by_rows{0.0, 1.0, 0.0, 0.0};
    const evaluator::values& padded = stagewise.views.at("p").at(1).logical;
    const evaluator::values& y = before.outputs.begin()->second;
    ASSERT_EQ(padded.size(), by_rows.size());
    ASSERT_EQ(y.size(), by_rows.size());
    for (size_t k = 0; k < by_rows.size(); ++k) {
        EXPECT_NEAR(before.views.at("p").front().logical[k], by_rows[k], 1e-6) << k;
        // The padded copy is on s's grid: 255 / 256 for the softmax's 1.
        EXPECT_NEAR(padded[k], by_rows[k] * 255.0 / 256.0, 1e-6) << k;
        EXPECT_NEAR(y[k], by_rows[k], 1e-6) << k;
        EXPECT_NEAR(whole.outputs.begin()->second.at(k), by_rows[k], 1e-6) << k;
    }
    expect_passes(20);
    auto* padding = dynamic_cast<zun_nn_padding_interface*>(node_named(staged(), "pad")->properties());
    ASSERT_NE(padding, nullptr);
    std::vector<std::pair<int32_t, int32_t>>& pads = padding->padding().pads;
    ASSERT_EQ(pads.size(), 4u);
    EXPECT_EQ(pads[2], std::make_pair(0, 1));
    EXPECT_EQ(pads[3], std::make_pair(1, 0));
    std::swap(pads[2], pads[3]);
    // The in-place PAD's operand is read from the PAD's own leading amounts,
    // so the swapped pads are named at whichever copy of p meets them first.
    const std::string report = compared(staged(), 1);
    EXPECT_EQ(report.rfind("the graph stages move shared tensor \"p\" (made by pad", 0), 0u) << report;
    EXPECT_NE(report.find(") by up to 20 steps of 0.05"), std::string::npos) << report;
}

// The RELU after a log runs as an addition of zero with the activation that
// keeps the log's name and requantizes onto out's grid after it: that copy
// holds RELU(l), not l (up to 128 steps where l is -6.4), like a CLIP
// behind a log-softmax. A log is a function of its operand, no activation
// the stages split off a layer: read as one, the copy was compared with l.
// 3 steps of l (0.15) planted in the addition's zeros move out by 24 of its
// steps where -0.15 < l < 0.6 (below out's top, 0.79375): as behind the
// log-softmax, the stage-by-stage comparison hands RELU of the host's l on,
// and the whole network's evaluation names out.
TEST_F(OracleCopiesTest, AReluFoldedInPlaceBehindALog) {
    ASSERT_NO_FATAL_FAILURE(stage(log_into_relu(0)));
    EXPECT_NE(evaluator::listing(staged()).find("super_add_relu op 86: l[1,4,4,8] zeros[1] -[] -[] -[] -> l[1,4,4,8] act 1"),
              std::string::npos)
        << evaluator::listing(staged());
    evaluator::result before, stagewise;
    ASSERT_EQ(oracle::evaluate_stagewise(*mGenerated, staged(), 1, before, stagewise), "");
    EXPECT_EQ(copies_of(stagewise, "l"), "log (0312) interim\nsuper_add_relu (0312) interim saturated\n");
    expect_held_from(before.views.at("l").front().logical, stagewise.views.at("l").back().logical, 0.0);
    expect_passes(20);
    ASSERT_TRUE(plant_in_constant(staged(), "super_add_relu", 1, 3.0, 0.05));
    int moved = 0;
    for (uint32_t seed = 1; seed <= 20; ++seed) {
        evaluator::result was, unused;
        ASSERT_EQ(oracle::evaluate_stagewise(*mGenerated, staged(), seed, was, unused), "");
        const evaluator::values& l = was.views.at("l").front().logical;
        if (std::none_of(l.begin(), l.end(), [](double v) { return v > -0.15 + 1e-9 && v < 0.6; })) {
            continue;
        }
        ++moved;
        const std::string report = compared(staged(), seed);
        EXPECT_EQ(report.rfind("the graph stages move output out in the whole network's evaluation by up to ", 0), 0u)
            << "seed " << seed << ": " << report;
        EXPECT_NE(report.find("uncompared copies before it: \"l\" (made by log), \"l\" (made by super_add_relu)"),
                  std::string::npos)
            << report;
    }
    EXPECT_GT(moved, 0);
}

// The stages run the PAD of 2 leading channels in place: the convolution's
// output, laid out channel-last again (version 0) or sliced back to 2
// channels (version 4), takes out's name with 2 channels, and the PAD
// copies it into out's channels 2 and 3. By the host's PAD (out[n, h, w, c
// + 2] = conv_out[n, h, w, c]) that copy is conv_out: it begins at out's
// channel 2. Read as out's leading channels (the fill's 2 zeros, then
// conv_out's first channel) it lay about a hundred steps off (98 to 128)
// on every input. A fault planted in it is named there.
class InPlacePadCopyTest : public OracleCopiesTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(InPlacePadCopyTest, AnInPlacePadsOperandBeginsAfterTheLeadingPad) {
    ASSERT_NO_FATAL_FAILURE(stage(conv_into_leading_channel_pad(3), {{BREM_ADAPTOR_CONFIG_VORN_VERSION, GetParam()}}));
    EXPECT_NE(evaluator::listing(staged()).find("pad op 22: out[1,4,4,2] -[] -> out[1,4,4,4]"), std::string::npos)
        << evaluator::listing(staged());
    evaluator::result before, stagewise;
    ASSERT_EQ(oracle::evaluate_stagewise(*mGenerated, staged(), 1, before, stagewise), "");
    const std::vector<evaluator::view>& copies = stagewise.views.at("out");
    ASSERT_EQ(copies.size(), 2u) << copies_of(stagewise, "out");
    const evaluator::view& operand = copies.front();
    EXPECT_EQ(operand.extent, (std::vector<int32_t>{1, 2, 4, 4}));
    EXPECT_EQ(operand.origin, (std::vector<int32_t>{0, 2, 0, 0}));
    EXPECT_FALSE(operand.interim);
    EXPECT_EQ(operand.logical, before.views.at("conv_out").front().logical);
    // The PAD's own copy is out whole.
    EXPECT_EQ(copies.back().extent, (std::vector<int32_t>{1, 4, 4, 4}));
    EXPECT_TRUE(copies.back().origin.empty());
    expect_passes(20);
    expect_named(before, stagewise, "out", operand.producer, 21, 3.0, "3 steps of 0.05");
}

INSTANTIATE_TEST_SUITE_P(Versions, InPlacePadCopyTest, ::testing::Values(0u, 4u),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                             return "Version" + std::to_string(info.param);
                         });

// The stages fold the PReLU and the CONVERT after it into one layer that
// applies the slopes (activation 6, PRELU) and makes q. That copy is the
// host's q: x where x >= 0, else x k / 2048 on 0.05, k the channel's slope
// (x = 0.05 m: round(m k / 2048) steps, no tie as k is odd and |m| <= 128).
// Read as an activation the stages moved onto q, it was taken for ReLU(q),
// left uncompared, and ReLU of the host's q went on to the convolution,
// whose output then lay up to 45 steps off (the finding lay in the copy
// after it, up to 3 steps). Its negative values dropped to 0, as a layer
// that lost its slopes would make them, are named there.
TEST_F(OracleCopiesTest, APReluFoldedWithTheConversionAfterItKeepsItsSlopes) {
    ASSERT_NO_FATAL_FAILURE(stage(prelu_into_conversion(3)));
    EXPECT_NE(evaluator::listing(staged()).find("-> q[1,8,3,4]@0321 act 6"), std::string::npos)
        << evaluator::listing(staged());
    evaluator::result before, stagewise;
    ASSERT_EQ(oracle::evaluate_stagewise(*mGenerated, staged(), 1, before, stagewise), "");
    ASSERT_EQ(copies_of(stagewise, "q"), "prelu_maxpool_before (0123)\n");
    const evaluator::view& fused = stagewise.views.at("q").front();
    ASSERT_EQ(fused.extent, (std::vector<int32_t>{1, 8, 3, 4}));
    // x in its own order [1, 3, 4, 5]; the copy in N, C, H, W, its first
    // 5 channels the host's.
    const evaluator::values x = oracle::inputs(*mGenerated, 1).at("x");
    ASSERT_EQ(x.size(), 60u);
    size_t negative = 0;
    for (size_t c = 0; c < 5; ++c) {
        for (size_t hw = 0; hw < 12; ++hw) {
            const double v = x[hw * 5 + c];
            const double m = std::round(v / 0.05);
            const double expected = v >= 0.0 ? v : std::round(m * kPreluSlopes[c] / 2048.0) * 0.05;
            negative += expected < 0.0 ? 1 : 0;
            EXPECT_NEAR(fused.logical[c * 12 + hw], expected, 1e-6) << "channel " << c << " position " << hw;
        }
    }
    EXPECT_GT(negative, 0u);
    expect_passes(20);
    evaluator::result planted = stagewise;
    for (size_t at = 0; at < 60; ++at) {
        if (fused.logical[at] < 0.0) {
            ASSERT_TRUE(plant_in_copy(planted, "q", fused.producer, at, -fused.logical[at] / fused.step));
        }
    }
    const std::string report = oracle::compare_stages(before, planted);
    EXPECT_EQ(report.rfind("the graph stages move shared tensor \"q\" (made by prelu_maxpool_before) by up to ", 0), 0u)
        << report;
}

// x INT16 [1, 8, 8, 4] on `x_step` -> 2x2 AVG_POOL, stride 2 -> p INT16 on
// 0.0000625 (-2.048 .. 2.0479375) -> EXP -> e INT16 on 0.0005 (up to
// 16.3835) -> CONVERT -> q INT8 on 0.05 (-6.4 .. 6.35) -> 1x1 convolution
// to 4 channels (0.05) -> out.
std::vector<host_op> pooled_exp_converted_on(uint32_t weight_seed, float x_step) {
    brem_test::random_layers layers(weight_seed);
    using brem_test::rows::activation;
    const host_tensor x = activation(101, "x", BREM_ADAPTOR_DATATYPE_INT_16, {1, 8, 8, 4}, x_step);
    const host_tensor p = activation(102, "p", BREM_ADAPTOR_DATATYPE_INT_16, {1, 4, 4, 4}, 0.0000625f);
    const host_tensor e = activation(103, "e", BREM_ADAPTOR_DATATYPE_INT_16, {1, 4, 4, 4}, 0.0005f);
    const host_tensor q = activation(104, "q", BREM_ADAPTOR_DATATYPE_INT_8, {1, 4, 4, 4}, 0.05f);
    host_op pool = brem_test::unary(BREM_ADAPTOR_OP_AVG_POOL, "pool", x, p);
    pool.property(brem_test::int_property(0, {2, 2}))
        .property(brem_test::int_property(1, {2, 2}))
        .property(brem_test::int_property(2, {0, 0, 0, 0}));
    layers.ops() = {brem_test::graph_input(x), pool, brem_test::unary(BREM_ADAPTOR_OP_EXP, "exp", p, e),
                    brem_test::unary(BREM_ADAPTOR_OP_CONVERT, "convert", e, q)};
    const host_tensor out = layers.conv("conv", q, 4, 1, 1, 0.05f, 0);
    layers.ops().push_back(brem_test::graph_output(out));
    return layers.ops();
}

// The network the compile fuzz harness found it on: x on 0.0005.
std::vector<host_op> pooled_exp_converted(uint32_t weight_seed) {
    return pooled_exp_converted_on(weight_seed, 0.0005f);
}

// x's step, and the least and greatest value of q the host makes (worked
// below), which it reaches where p saturates.
struct exp_conversion_row {
    const char* name;
    float x_step;
    double least_q, greatest_q;
    bool saturates;
};

class ExpConversionCopyTest : public OracleCopiesTest,
                              public ::testing::WithParamInterface<exp_conversion_row> {};

// The stages make the EXP an addition of zero with activation 14 and fold
// the CONVERT into it: one layer reads p and makes q, exp(p) put on q's
// grid. That copy is the host's q: the host's e = exp(p) on 0.0005 and q
// that on 0.05 lie within one step of q of it. Read as an activation the
// stages moved onto q, it was taken for exp(q), left uncompared, and
// exp of the host's q went on: the copy after it lay up to 36 steps off.
// A layer that applied the EXP after the conversion (exp(q)) is named at
// this copy.
//
// x holds +-128 of its steps (the check's inputs), p the mean of 4 of them:
//  - x on 0.0005: p within +-0.064, exp(p) 0.938 .. 1.066, q 18.76 .. 21.3
//    steps: 0.95 .. 1.05 (exp(q) is 2.59 .. 2.86, 52 .. 57 steps);
//  - x on 0.025: x within +-3.2, p saturates at -2.048 and 2.0479375;
//    exp(-2.048) = 0.12901 is e = 258 steps (0.129), q = 2.58 -> 3 steps
//    (0.15); exp(2.0479) = 7.750 saturates q at 6.35 (e = 15501 steps,
//    within 16.3835).
TEST_P(ExpConversionCopyTest, AnExpFoldedWithTheConversionAfterItIsTheHostsTensor) {
    const exp_conversion_row& row = GetParam();
    ASSERT_NO_FATAL_FAILURE(stage(pooled_exp_converted_on(3, row.x_step)));
    EXPECT_NE(evaluator::listing(staged()).find("super_add_exp op 86: p[1,4,4,4] zeros[1] -[] -[] -[] -> q[1,4,4,4] act 14"),
              std::string::npos)
        << evaluator::listing(staged());
    evaluator::result before, stagewise;
    ASSERT_EQ(oracle::evaluate_stagewise(*mGenerated, staged(), 1, before, stagewise), "");
    const evaluator::view& fused = stagewise.views.at("q").front();
    ASSERT_EQ(fused.producer, "super_add_exp") << copies_of(stagewise, "q");
    EXPECT_FALSE(fused.interim) << copies_of(stagewise, "q");
    const evaluator::values& host = before.views.at("q").front().logical;
    ASSERT_EQ(fused.logical.size(), host.size());
    size_t at_bounds = 0;
    for (size_t k = 0; k < host.size(); ++k) {
        at_bounds += std::fabs(host[k] - row.least_q) < 1e-6 || std::fabs(host[k] - row.greatest_q) < 1e-6 ? 1 : 0;
        EXPECT_GE(host[k], row.least_q - 1e-6) << k;
        EXPECT_LE(host[k], row.greatest_q + 1e-6) << k;
        EXPECT_NEAR(fused.logical[k], host[k], 0.05 + 1e-6) << k;
    }
    if (row.saturates) {
        EXPECT_GT(at_bounds, 0u);
    }
    expect_passes(20);
    evaluator::result planted = stagewise;
    evaluator::view& copy = planted.views.at("q").front();
    for (size_t k = 0; k < host.size(); ++k) {
        copy.logical[k] = std::min(std::round(std::exp(host[k]) / 0.05) * 0.05, 6.35);
    }
    const std::string report = oracle::compare_stages(before, planted);
    EXPECT_EQ(report.rfind("the graph stages move shared tensor \"q\" (made by super_add_exp) by up to ", 0), 0u)
        << report;
}

INSTANTIATE_TEST_SUITE_P(Inputs, ExpConversionCopyTest,
                         ::testing::Values(exp_conversion_row{"PoolNearZero", 0.0005f, 0.95, 1.05, false},
                                           exp_conversion_row{"PoolSaturated", 0.025f, 0.15, 6.35, true}),
                         [](const ::testing::TestParamInfo<exp_conversion_row>& info) {
                             return std::string(info.param.name);
                         });

// The stages turn the RESHAPE into a NOP that hands u's bytes on as r. Read
// with u's logical dimensions (those the TRANSPOSE carried: C on dimension
// 2, of extent 1 in r), r took its rows and channels crossed, and the PAD
// after it, which copies r's layout, was compared with the host's p
// element by element out of place: a fill of 0.535898 where the host held
// data (0, where the RELU cut it), while the whole network's output agreed
// exactly. Read as the host's RESHAPE output is (N, H, W, C), p's copy is
// the host's p: in N, C, H, W order, extents 1, 3, 45, 3, element (c, h, w)
// is the fill 0.5 on its nearest step (6.53 -> 7 steps, 0.535898) where c
// = 0 or w < 2, and otherwise r (h, c - 1) = u (h / 9, h % 9, c - 1) = ReLU
// of x (h / 9, c - 1, h % 9), x in its own order [1, 5, 2, 9]. The fill
// planted at a data element the host holds at 0 is still named.
TEST_F(OracleCopiesTest, APadBehindAReshapeTheStagesRelabelReadsAsTheHostsReshape) {
    ASSERT_NO_FATAL_FAILURE(stage(relu_reshaped_into_pad(0)));
    EXPECT_NE(evaluator::listing(staged()).find("reshape_nop op 1: u[1,5,9,2] -> r[1,45,1,2]"), std::string::npos)
        << evaluator::listing(staged());
    evaluator::result before, stagewise;
    ASSERT_EQ(oracle::evaluate_stagewise(*mGenerated, staged(), 1, before, stagewise), "");
    ASSERT_EQ(stagewise.views.at("p").size(), 1u) << copies_of(stagewise, "p");
    const evaluator::view& padded = stagewise.views.at("p").front();
    EXPECT_EQ(padded.dims, (std::vector<int32_t>{0, 3, 1, 2}));
    ASSERT_EQ(padded.logical.size(), 405u);
    const evaluator::values x = oracle::inputs(*mGenerated, 1).at("x");
    size_t cut_at = padded.logical.size();
    for (size_t c = 0; c < 3; ++c) {
        for (size_t h = 0; h < 45; ++h) {
            for (size_t w = 0; w < 3; ++w) {
                const size_t at = (c * 45 + h) * 3 + w;
                const double expected =
                    c == 0 || w < 2 ? 7 * 0.0765568 : std::max(0.0, x[((h / 9) * 2 + c - 1) * 9 + h % 9]);
                EXPECT_NEAR(padded.logical[at], expected, 1e-6) << c << " " << h << " " << w;
                cut_at = c > 0 && w == 2 && expected == 0.0 ? at : cut_at;
            }
        }
    }
    ASSERT_LT(cut_at, padded.logical.size());
    expect_passes(20);
    expect_named(before, stagewise, "p", "pad", cut_at, 7.0, "7 steps of 0.0765568");
}

// The stages pad the excite layer to 8 channels, cut its result back to 4
// by a NOP that names it s (the SIGMOID's result) and run the SIGMOID in
// place on that copy: the NOP holds e, the SIGMOID on it makes s. Read as a
// copy the SIGMOID computes from (uncompared), and the SIGMOID as an
// activation moved onto the host's s, the check applied the SIGMOID twice:
// sigmoid(0.5) = 0.6225 where the host's s holds 0.5, about 245 steps of
// 0.0005 off at the copy stored on the difference's grid, on every input.
// Worked by hand on x holding 0.2, -0.1, 0.05, 0.4 in channels 0 to 3 at
// every position (400, -200, 100, 800 steps): pooled alike, e[0] = 0.5 x
// 0.2 + 0.25 x -0.1 = 0.075 (150 steps of 0.0005), which the NOP holds, and
// s[0] = sigmoid(0.075) = 1 / (1 + 0.927743) = 0.518741, 16998.1 steps of
// 1 / 32768, held as 16998 (0.518738) by the SIGMOID in place, as by the
// host. The SIGMOID applied again gave 0.626853, stored on 0.0005 as 1254
// steps where the host's s is 1037.48: 216 steps off. The NOP is compared
// with e and the SIGMOID with s; the SIGMOID planted away (the gate then
// holds e[0], 0.075 where the host's s holds 0.518738) is named there.
TEST_F(OracleCopiesTest, AGateSlicedBackFromAPaddedLayerHoldsItsOperand) {
    ASSERT_NO_FATAL_FAILURE(stage(excited_gate(0)));
    const std::string listing = evaluator::listing(staged());
    EXPECT_NE(listing.find("excite_supernode_channel_slice_relayout_before_0_nop op 1: e[1,8,1,1]@0321 -> s[1,1,1,4]"),
              std::string::npos)
        << listing;
    EXPECT_NE(listing.find("super_add_gate op 86: s[1,1,1,4] zeros[1] -[] -[] -[] -> s[1,1,1,4] act 5"),
              std::string::npos)
        << listing;
    const double held[4] = {0.2, -0.1, 0.05, 0.4};
    evaluator::values x(256);
    for (size_t k = 0; k < x.size(); ++k) x[k] = held[k % 4];
    evaluator::result after;
    ASSERT_EQ(evaluator::evaluate(staged(), {{"x", x}}, after), "");
    const std::vector<evaluator::view>& gates = after.views.at("s");
    ASSERT_EQ(gates.size(), 3u);
    EXPECT_EQ(gates[0].producer, "excite_supernode_channel_slice_relayout_before_0_nop");
    EXPECT_NEAR(gates[0].logical[0], 150 * 0.0005, 1e-7);
    EXPECT_EQ(gates[1].producer, "super_add_gate");
    EXPECT_NEAR(gates[1].logical[0], 16998.0 / 32768.0, 1e-7);
    evaluator::result before, stagewise;
    ASSERT_EQ(oracle::evaluate_stagewise(*mGenerated, staged(), 1, before, stagewise), "");
    EXPECT_EQ(copies_of(stagewise, "s"),
              "super_add_gate (0312)\nsuper_add_difference_supernoderequant_before (0312)\n");
    const std::vector<oracle::drift> drifts = oracle::drifts(before, stagewise);
    const oracle::drift* nop = drift_of(drifts, "e", "excite_supernode_channel_slice_relayout_before_0_nop");
    const oracle::drift* gate = drift_of(drifts, "s", "super_add_gate");
    ASSERT_NE(nop, nullptr);
    ASSERT_NE(gate, nullptr);
    EXPECT_EQ(nop->elements, 4u);
    EXPECT_EQ(gate->elements, 4u);
    expect_passes(20);
    ASSERT_TRUE(plant("super_add_gate", FUSED_ELEM_ADD, [](zun_nn_node& node) {
        dynamic_cast<zun_nn_postprocess_properties&>(*node.properties()).set_fused_activation(ZUN_NN_ACT_NONE);
    }));
    const std::string report = compared(staged(), 1);
    EXPECT_EQ(report.rfind("the graph stages move shared tensor \"s\" (made by super_add_gate) by up to ", 0), 0u)
        << report;
}

// x INT16 [1, 11, 11, 7] (0.0005) -> PAD 1 around H, W and C (fill 2) -> p
// [1, 13, 13, 9] on 3.115e-05 -> PAD 1 around H, W and C (fill 2) -> q [1,
// 15, 15, 11] on 3.115e-05, a graph output.
std::vector<host_op> saturating_fill_padded_twice(uint32_t) {
    const host_tensor x = brem_test::grid(1, "x", {1, 11, 11, 7}, 0.0005f, 16);
    const host_tensor p = brem_test::grid(2, "p", {1, 13, 13, 9}, 3.115e-05f, 16);
    const host_tensor q = brem_test::grid(3, "q", {1, 15, 15, 11}, 3.115e-05f, 16);
    const std::vector<int32_t> around_hwc = {0, 0, 1, 1, 1, 1, 1, 1};
    return {brem_test::graph_input(x), brem_test::pad("around", x, p, 0, around_hwc, 2.0f),
            brem_test::pad("again", p, q, 0, around_hwc, 2.0f), brem_test::graph_output(q)};
}

// The host's fill of 2 is 64205.5 steps of 3.115e-05, saturated at 32767
// (1.02069). The stages pad on x's grid, where 2 is 4000 steps of 0.0005,
// and requantize onto 3.115e-05 after, which saturates it at 32767 too:
// every element of p and q is the host's. Handed the host's 1.02069 on
// 0.0005 instead (2041.38 steps, held as 2041: 1.0205), the pad's copy
// of p gave the requantization 32760.8 steps, held as 32761 (1.02051), and
// q, which reads it, lay 6 steps off on the 1521 - 847 = 674 fills of p it
// holds: q's row 1, column 1, channel 1 is p's row 0, column 0, channel 0.
TEST_F(OracleCopiesTest, AFillTheHostSaturatesIsHandedOnUnsaturated) {
    ASSERT_NO_FATAL_FAILURE(stage(saturating_fill_padded_twice(0)));
    evaluator::result before, stagewise;
    ASSERT_EQ(oracle::evaluate_stagewise(*mGenerated, staged(), 1, before, stagewise), "");
    const evaluator::view* host_q = evaluator::host_copy(before.views.at("q"));
    ASSERT_NE(host_q, nullptr);
    ASSERT_EQ(host_q->logical.size(), 15u * 15u * 11u);
    // q in N, C, H, W: channel 1, row 1, column 1.
    const size_t at = (1 * 15 + 1) * 15 + 1;
    const double top = 32767 * static_cast<double>(3.115e-05f);
    EXPECT_DOUBLE_EQ(host_q->logical[at], top);
    for (const evaluator::view& copy : stagewise.views.at("q")) {
        EXPECT_DOUBLE_EQ(copy.logical[at], top) << copy.producer;
    }
    expect_passes(3);
}

// The requantization after the first PAD planted with a record whose top
// is 32000 steps of 3.115e-05 (0.9968): the fill, 2 on 0.0005, held there
// where the host holds 32767 (1.02069), its own value below the host's top
// and so no longer handed on as its own; q reads it 767 steps off, named.
TEST_F(OracleCopiesTest, AFillRequantizedBelowTheHostsTopIsNamed) {
    ASSERT_NO_FATAL_FAILURE(stage(saturating_fill_padded_twice(0)));
    ASSERT_TRUE(plant("super_add_aroundrequant_after", FUSED_ELEM_ADD, [](zun_nn_node& node) {
        zun_nn_quant_tf& encoding = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0)->quantization().encoding;
        encoding.qmax = 32000 - encoding.offset;
        encoding.fmax = 32000.0f * encoding.scale;
    }));
    const std::string report = compared(staged(), 1);
    EXPECT_EQ(report.rfind("the graph stages move output q by up to 767 steps", 0), 0u) << report;
}

// The stages raise u to [1, 4, 1, 1] by a NOP in the channel-first layout
// (order 0, 3, 2, 1) and pad it there, p's channels on dimension 1. Read
// with the host's PAD's labels (channels last), the copy's columns were
// taken for its channels. Worked by hand at seed 1: x holds -1.05, 6.35,
// 2.8, 5.55 (-21, 127, 56, 111 steps of 0.05), so u holds 0, 6.35, 2.8,
// 5.55, and the edge value fills every row and column: p holds u[c] at
// every position of channel c. Read so, the copy held 6.35 at channel 0,
// row 0, column 1 where the host's p holds 0: 127 steps off, as the check
// reported. The copy under its layout holds exactly u[c] throughout, and 3
// steps planted at its first element are named.
TEST_F(OracleCopiesTest, APadOfAVectorLaidOutChannelFirstPadsTheHostsRows) {
    ASSERT_NO_FATAL_FAILURE(stage(relu_vector_padded(0)));
    const std::string listing = evaluator::listing(staged());
    EXPECT_NE(listing.find("pad op 22: u[1,4,1,1]@0321 -[] -> p[1,4,4,4]@0321"), std::string::npos) << listing;
    evaluator::result before, stagewise;
    ASSERT_EQ(oracle::evaluate_stagewise(*mGenerated, staged(), 1, before, stagewise), "");
    EXPECT_EQ(copies_of(stagewise, "p"), "pad (0123) saturated\npad_reshape_after_0 (0312) saturated\n");
    const evaluator::view& padded = stagewise.views.at("p").front();
    ASSERT_EQ(padded.logical.size(), 64u);
    const evaluator::values x = oracle::inputs(*mGenerated, 1).at("x");
    for (size_t c = 0; c < 4; ++c) {
        for (size_t h = 0; h < 4; ++h) {
            for (size_t w = 0; w < 4; ++w) {
                const double expected = std::max(0.0, x[c]);
                EXPECT_NEAR(padded.logical[(c * 4 + h) * 4 + w], expected, 1e-6) << c << " " << h << " " << w;
            }
        }
    }
    expect_passes(20);
    expect_named(before, stagewise, "p", "pad", 0, 3.0, "3 steps of 0.05");
}

// The stages move the host's TRANSPOSE after t3 ahead of the PAD, where
// it moves one value (a NOP), and pad that value channel-first: the copy
// of t3 holds its channels on dimension 1 and its rows on dimension 3, as
// the PAD's amounts say (one before on dimension 1, one after on 3). Worked
// by hand at the harness's input (seed 81): t1 holds -1.85 (-37 steps of
// 0.05), within the CLIP, so t2 does too, and t3 holds it at row 0,
// channel 1, 0 elsewhere; in t3's logical order (N, C, H, W) that is 0, 0,
// -1.85, 0. Read as a channel-last map, dimension 1 of the copy was t3's
// rows: its element 1 (channel 0, row 1) held -1.85 where the host's t3
// holds 0, 37 steps off, as the check reported. Read by the amounts, the
// copy holds t3 whole, and 3 steps planted at that element are named.
TEST_F(OracleCopiesTest, APadOfOneValueReadsByItsAmounts) {
    ASSERT_NO_FATAL_FAILURE(stage(one_value_padded_then_transposed(0)));
    const std::string listing = evaluator::listing(staged());
    EXPECT_NE(listing.find("op1 op 22: t5[1,1,1,1]@0321 -[] -> t3[1,2,1,2]@0321"), std::string::npos) << listing;
    evaluator::result before, stagewise;
    ASSERT_EQ(oracle::evaluate_stagewise(*mGenerated, staged(), 81, before, stagewise), "");
    EXPECT_EQ(copies_of(stagewise, "t3"), "op1 (0132) saturated\n");
    ASSERT_NEAR(oracle::inputs(*mGenerated, 81).at("t1").at(0), -1.85, 1e-6);
    const evaluator::values expected = {0.0, 0.0, -1.85, 0.0};
    const evaluator::values& held = stagewise.views.at("t3").front().logical;
    ASSERT_EQ(held.size(), expected.size());
    for (size_t k = 0; k < expected.size(); ++k) {
        EXPECT_NEAR(held[k], expected[k], 1e-6) << k;
    }
    EXPECT_EQ(compared(staged(), 81), "");
    expect_passes(20);
    expect_named(before, stagewise, "t3", "op1", 1, 3.0, "3 steps of 0.05");
}

// The stages move the host's TRANSPOSE after t3 ahead of the PAD of the
// vector t2 (see vector_padded_transposed_and_cropped()) and leave the PAD
// of t5 uncropped with a slice after it: the copy of t3 holds t3 laid out
// as t4, its columns on dimension 1, rows on 2 and channels on 3 (labels
// 0, 3, 2, 1), and the uncropped copy of t5 begins at `row.origin` in t5
// and holds t5's -2.05 at its element `row.held_at`; the check finds the
// copies the host's, and names 3 steps planted there.
void OracleCopiesTest::expect_vector_crop_placed(const vector_crop_row& row) {
    ASSERT_NO_FATAL_FAILURE(stage(vector_padded_transposed_and_cropped(row)));
    const std::string listing = evaluator::listing(staged());
    EXPECT_NE(listing.find("op1 op 22: t3[1,3,1,1] -[] -> t3[1,3,2,2]"), std::string::npos) << listing;
    EXPECT_NE(listing.find("op3 op 22: t3[1,3,2,2] -[] -> t5[1,5,2,4]"), std::string::npos) << listing;
    evaluator::result before, stagewise;
    ASSERT_EQ(oracle::evaluate_stagewise(*mGenerated, staged(), 81, before, stagewise), "");
    const auto inputs = oracle::inputs(*mGenerated, 81);
    ASSERT_EQ(inputs.at("t1").size(), 3u);
    ASSERT_NEAR(inputs.at("t1")[1], -0.25, 1e-6);
    ASSERT_NEAR(inputs.at("t1")[2], -2.05, 1e-6);
    const auto copy_by = [&](const std::string& name, const std::string& producer) -> const evaluator::view* {
        for (const evaluator::view& copy : stagewise.views.at(name)) {
            if (copy.producer == producer) return &copy;
        }
        return nullptr;
    };
    const evaluator::view* padded = copy_by("t3", "op1");
    ASSERT_NE(padded, nullptr);
    EXPECT_EQ(padded->dims, (std::vector<int32_t>{0, 3, 2, 1}));
    const evaluator::view* uncropped = copy_by("t5", "op3");
    ASSERT_NE(uncropped, nullptr);
    EXPECT_EQ(uncropped->origin, row.origin);
    ASSERT_EQ(uncropped->logical.size(), 40u);
    EXPECT_NEAR(uncropped->logical[row.held_at], -2.05, 1e-6);
    const evaluator::values& host = before.views.at("t5").front().logical;
    ASSERT_EQ(host.size(), 8u * row.channels);
    EXPECT_NEAR(host[0], -0.25, 1e-6);
    EXPECT_NEAR(host[1], -2.05, 1e-6);
    EXPECT_EQ(compared(staged(), 81), "");
    expect_passes(20);
    expect_named(before, stagewise, "t5", "op3", row.held_at, 3.0, "3 steps of 0.05");
}

// The stages move the host's TRANSPOSE after t3 ahead of the PAD of the
// vector t2, where it moves the vector onto rows (a NOP, [1, 3, 1, 1]),
// pad it there onto [1, 3, 2, 2], the host's t4 in t4's order, under t3's
// name, and leave the PAD of t5 uncropped ([1, 5, 2, 4]) with a slice
// after it. The copy of t3 holds t3 with its columns on dimension 1, its
// rows on 2 and its channels on 3, as the PAD's extents and amounts say
// (0, 3, 2, 1); the uncropped PAD reads it as the host's PAD of t5 reads
// t4, which holds t3 at each logical position, and begins a channel and a
// row of t4 (a column of t3) before t5's first element. Worked by hand at
// the harness's input (seed 81): t1 holds -1.85, -0.25, -2.05 (-37, -5 and
// -41 steps of 0.05), within the CLIP, so t2 does too; t3 holds t2[w] at
// row 0, column w, channel 1, 0 elsewhere; t4 holds t2[h] at row h, column
// 0, channel 1; t5 holds t4 a row and a channel on: t2[1] = -0.25 at row
// 0, column 0, channel 0, and t2[2] = -2.05 at row 1, column 0, channel 0,
// 0 elsewhere. The TRANSPOSE carries t3's labels, so t5's logical order is
// t3's (N, C, H, W): channels, then t5's columns (t3's rows), then t5's
// rows (t3's columns), extents 3, 2, 4, and those two are its elements 0
// and 1. Read from t5's first element, the uncropped copy held t4's 0 at
// element 0 where the host's t5 holds -0.25, and 0 at element 1 where it
// holds -2.05, 41 steps off, as the check reported. Placed where the slice
// after it says, it holds -2.05 at its own row 2, column 0, channel 1 (its
// logical element 1 * 10 + 0 * 5 + 2 = 12, extents 4, 2, 5), t5's row 1,
// column 0, channel 0; 3 steps planted there are named.
TEST_F(OracleCopiesTest, ACropAfterATransposeOfAPaddedVectorLiesWhereItsPadCuts) {
    expect_vector_crop_placed(kChannelBefore);
}

// Where the PAD of the vector pads two dimensions alike (a row and a
// channel after it), either reads t3's values, but the crop after the
// TRANSPOSE cuts only t4's rows: the operand's labels decide, the vector's
// rows [1, 3, 1, 1] keeping t4's channels on dimension 3. Worked by hand
// at seed 81 (t1 as above): t3 holds t2[w] at row 0, column w, channel 0;
// t4 holds t2[h] at row h, column 0, channel 0; t5 holds t4 a row on,
// -0.25 at row 0, column 0, channel 0 and -2.05 at row 1, column 0,
// channel 0, its logical elements 0 and 1 (extents 4, 2, 4). Labelled by
// the first dimensions that pad alike, the copy of t3 had its channels on
// dimension 2, and the slice after the uncropped PAD, read with t4's
// channels for its columns, was compared with -2.05 where it holds -0.25,
// 41 steps off. The uncropped copy begins a row of t4 (a column of t3)
// before t5 and holds -2.05 at its own row 2, column 0, channel 0: logical
// element 0 * 10 + 0 * 5 + 2 = 2.
TEST_F(OracleCopiesTest, ACropAfterATransposeOfAVectorPaddedAlikeKeepsItsOperandsLabels) {
    expect_vector_crop_placed(kAlike);
}

// The networks above compile through the C API to a binary the reader
// takes.
struct copies_network {
    const char* name;
    std::vector<host_op> (*build)(uint32_t);
    std::vector<BremAdaptor_Config_t> config;
};

class OracleCopiesNetworkTest : public brem_test::networks::refusal_test,
                                public ::testing::WithParamInterface<copies_network> {};

TEST_P(OracleCopiesNetworkTest, CompilesToABinaryTheReaderTakes) {
    ASSERT_EQ(compile(GetParam().build(3), GetParam().config), BREM_ADAPTOR_SUCCESS) << mLog;
    const zun_test_ixo_model read = model();
    EXPECT_TRUE(read.faults.empty()) << read.faults_text();
    EXPECT_GE(read.graph_layers, 1u);
}

const std::vector<BremAdaptor_Config_t> kVersion4 = {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}};

INSTANTIATE_TEST_SUITE_P(
    Networks, OracleCopiesNetworkTest,
    ::testing::Values(copies_network{"transposed_into_depthwise", transposed_into_depthwise, kVersion4},
                      copies_network{"quantized_into_relu", quantized_into_relu,
                                     {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4},
                                      {BREM_ADAPTOR_CONFIG_LAYER_FUSION, 1},
                                      {BREM_ADAPTOR_CONFIG_EXCLUDE_IO, 1}}},
                      copies_network{"log_softmax_transposed", log_softmax_transposed, kVersion4},
                      copies_network{"prelu_into_clip", prelu_into_clip, kVersion4},
                      copies_network{"log_softmax_into_clip", log_softmax_into_clip, kVersion4},
                      copies_network{"gathered_at_an_input", gathered_at_an_input, kVersion4},
                      copies_network{"padded_to_a_cube", padded_to_a_cube, kVersion4},
                      copies_network{"relu6_into_residual", relu6_into_residual, kVersion4},
                      copies_network{"concat_thrice_into_hswish", concat_thrice_into_hswish, kVersion4},
                      copies_network{"tie_into_convolution", tie_into_convolution, kVersion4},
                      copies_network{"one_value_padded", one_value_padded, kVersion4},
                      copies_network{"log_into_relu", log_into_relu, kVersion4},
                      copies_network{"constant_sum_between_pools", constant_sum_between_pools, kVersion4},
                      copies_network{"saturated_relu_minus_constant", saturated_relu_minus_constant, kVersion4},
                      copies_network{"conv_into_leading_channel_pad", conv_into_leading_channel_pad,
                                     {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 0}}},
                      copies_network{"prelu_into_conversion", prelu_into_conversion, kVersion4},
                      copies_network{"coarse_into_narrow_concat", coarse_into_narrow_concat, kVersion4},
                      copies_network{"padded_by_a_half", padded_by_a_half, kVersion4},
                      copies_network{"log_into_agreed_sum", log_into_agreed_sum, kVersion4},
                      copies_network{"depthwise_into_narrow_concat", depthwise_into_narrow_concat, kVersion4},
                      copies_network{"convolution_into_narrow_concat", convolution_into_narrow_concat, kVersion4},
                      copies_network{"pooled_exp_converted", pooled_exp_converted, kVersion4},
                      copies_network{"relu_reshaped_into_pad", relu_reshaped_into_pad, kVersion4},
                      copies_network{"excited_gate", excited_gate, kVersion4},
                      copies_network{"saturating_fill_padded_twice", saturating_fill_padded_twice, kVersion4},
                      copies_network{"relu_vector_padded", relu_vector_padded, kVersion4},
                      copies_network{"one_value_padded_then_transposed", one_value_padded_then_transposed,
                                     kVersion4},
                      copies_network{"vector_padded_channel_before", vector_padded_channel_before, kVersion4},
                      copies_network{"vector_padded_alike", vector_padded_alike, kVersion4}),
    [](const ::testing::TestParamInfo<copies_network>& info) { return std::string(info.param.name); });

}  // namespace
