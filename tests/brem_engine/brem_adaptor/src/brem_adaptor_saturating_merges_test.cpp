// Rewrites that merge a node into the one that makes its input, or move a
// node's work across another, through the C API at saturation: a record on
// the network's path is narrower than the values it is handed, as a
// calibrated model's records are, and the host clamps the values to that
// record and rounds them onto its grid before the next node reads them.
// Each network compiles to a model binary that reads back cleanly, keeps its
// numbers on twenty inputs, its graph after the graph stages gives the
// host's values, worked by hand, within one output step, and the stages
// merge the pair, or keep it, as the merge's condition says.
//
// Merges that needed a condition or a clamp carried: a pool folded into the
// convolution in front of it, an activation moved above a reshape that
// requantizes, a requantization moved behind a clip or a PRELU, and a
// product whose bias goes into an addition behind it. Merges that keep the
// numbers as they are, each once where its condition keeps the pair apart
// and once where it runs at saturation: activations, clips and lookup
// tables folded into a layer, requantizations folded into a layer, an
// activation, another requantization or a softmax, pads folded into a
// convolution or into another pad, a slice and a pad that cancel, a
// concatenation onto a narrower record with a fold behind it, standalone
// activations, requantizations, batch norms and PRELUs run as layers of
// their own, the requantized inputs of an addition with a lookup-table
// activation, a fully connected layer's activation, and the offsets of
// unsigned data folded into a bias.

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"

namespace {

using brem_test::dims_t;
using brem_test::float_property;
using brem_test::host_op;
using brem_test::host_tensor;
using brem_test::int_property;
using brem_test::networks::refusal_test;

constexpr int32_t kInt8 = BREM_ADAPTOR_DATATYPE_INT_8;
constexpr int32_t kInt16 = BREM_ADAPTOR_DATATYPE_INT_16;
constexpr int32_t kUint8 = BREM_ADAPTOR_DATATYPE_UINT_8;
constexpr int32_t kInt32 = BREM_ADAPTOR_DATATYPE_INT_32;
constexpr uint32_t kInputs = 20;

const dims_t kMap{1, 4, 4, 1};
const dims_t kPooled{1, 2, 2, 1};

// An activation on `step` (INT8 with zero point 0 unless given).
host_tensor map8(uint32_t id, const std::string& name, dims_t dims, float step, int32_t type = kInt8,
                 int32_t offset = 0) {
    host_tensor t(id, name, type, std::move(dims));
    t.per_tensor(step, offset, type == kInt16 ? 16 : 8);
    return t;
}

// A 1 x 1 convolution of one channel: weight 1.0 (stored 100 on 0.01), bias
// 0 on the accumulator's grid.
host_op unit_conv(const host_tensor& in, const host_tensor& out) {
    const float in_step = in.quant.u.scaleOffsetEncoding.scale;
    host_tensor w(20, "conv_w", in.data_type, {1, 1, 1, 1});
    const int32_t w_offset = in.data_type == kUint8 ? -128 : 0;
    w.constant(std::vector<uint8_t>{static_cast<uint8_t>(100 - w_offset)}).per_tensor(0.01f, w_offset, 8);
    host_tensor b(21, "conv_b", kInt32, {1});
    b.constant(std::vector<int32_t>{0}).per_tensor(in_step * 0.01f, 0, 32);
    host_op op(BREM_ADAPTOR_OP_CONV2D, "conv");
    op.input(in).input(w).input(b).output(out);
    op.property(int_property(0, {1, 1})).property(int_property(1, {0, 0, 0, 0})).property(int_property(3, {1, 1}));
    return op;
}

// A QUANTIZE as the host hands it over: a CONVERT between two records.
host_op requantize(const std::string& name, const host_tensor& in, const host_tensor& out) {
    host_op op = brem_test::unary(BREM_ADAPTOR_OP_CONVERT, name, in, out);
    op.property({0, brem_test::property_value(BREM_ADAPTOR_DATATYPE_BOOL_8, {0})});
    op.property({1, brem_test::property_value(BREM_ADAPTOR_DATATYPE_BOOL_8, {0})});
    return op;
}

host_op clip(const std::string& name, const host_tensor& in, const host_tensor& out, float low, float high) {
    host_op op = brem_test::unary(BREM_ADAPTOR_OP_CLIP, name, in, out);
    op.property(float_property(0, {low})).property(float_property(1, {high}));
    return op;
}

// One spatial element of zeros on each side of H and W.
host_op pad(const std::string& name, const host_tensor& in, const host_tensor& out) {
    host_op op = brem_test::unary(BREM_ADAPTOR_OP_PAD, name, in, out);
    op.property(int_property(0, {0})).property(int_property(1, {0, 0, 1, 1, 1, 1, 0, 0}));
    return op;
}

// The x (INT8 on 0.1) every network but the unsigned one reads.
host_tensor input(dims_t dims = kMap) { return map8(1, "x", std::move(dims), 0.1f); }

std::vector<host_op> around(const host_tensor& x, std::vector<host_op> ops, const host_tensor& y) {
    ops.insert(ops.begin(), brem_test::graph_input(x));
    ops.push_back(brem_test::graph_output(y));
    return ops;
}

// ---- Merges that gained a condition or a clamp --------------------------------

// x -> unit_conv -> c (INT8 on 0.04, top 5.08) -> `code` 2 x 2, stride 2 ->
// y [1, 2, 2, 1] (INT8 on 0.1). x = 10: the convolution gives 10.0, c
// saturates at 5.08; the max and the average of four 5.08 are 5.08, y =
// 50.8 steps -> 51, 5.1. The convolution that pools its own output pooled
// 10.0: y = 10.0, 49 steps off, until its activation became a clip to c's
// range.
std::vector<host_op> pool_behind_narrow_conv(BremAdaptor_OpType_t code) {
    const host_tensor x = input();
    const host_tensor c = map8(2, "c", kMap, 0.04f);
    const host_tensor y = map8(3, "y", kPooled, 0.1f);
    host_op pooling = brem_test::unary(code, "pool", c, y);
    pooling.property(int_property(0, {2, 2})).property(int_property(1, {2, 2})).property(int_property(2, {0, 0, 0, 0}));
    return around(x, {unit_conv(x, c), pooling}, y);
}

// x -> unit_conv -> c (on 0.1) -> RESHAPE -> r [1, 2, 8, 1] (on 0.04, top
// 5.08) -> RELU -> y (on 0.1). x = 10: c = 10.0, r = 5.08, y = 5.1. Moved
// above the reshape, the RELU folded into the convolution and read 10.0.
std::vector<host_op> relu_behind_narrow_reshape() {
    const host_tensor x = input();
    const host_tensor c = map8(2, "c", kMap, 0.1f);
    const host_tensor r = map8(3, "r", {1, 2, 8, 1}, 0.04f);
    const host_tensor y = map8(4, "y", {1, 2, 8, 1}, 0.1f);
    return around(x,
                  {unit_conv(x, c), brem_test::unary(BREM_ADAPTOR_OP_RESHAPE, "reshape", c, r),
                   brem_test::unary(BREM_ADAPTOR_OP_RELU, "relu", r, y)},
                  y);
}

// x -> QUANTIZE -> q (INT8 on 0.5) -> CLIP to [0, 0.3] -> y (on 0.01).
// x = 0.4: q = 0.8 steps -> 1, 0.5; the clip gives 0.3, y = 0.3. The
// requantization moved behind the clip rounded the clipped 0.3 onto 0.5:
// 0.5, 20 steps off.
std::vector<host_op> clip_behind_coarse_requantization() {
    const host_tensor x = input();
    const host_tensor q = map8(2, "q", kMap, 0.5f);
    const host_tensor y = map8(3, "y", kMap, 0.01f);
    return around(x, {requantize("quantize", x, q), clip("clip", q, y, 0.0f, 0.3f)}, y);
}

// x -> QUANTIZE -> q (INT8 on 0.5) -> PRELU of slope 0.1 (10 on 0.01) -> y
// (on 0.01). x = -0.3: q = -0.6 steps -> -1, -0.5; y = -0.05. Moved behind
// the PRELU, the requantization rounded -0.03 onto 0.5: 0, 5 steps off. The
// requantization stays; the PRELU rides in a 1x1 pool that reads q's grid.
std::vector<host_op> prelu_behind_coarse_requantization() {
    const host_tensor x = input();
    const host_tensor q = map8(2, "q", kMap, 0.5f);
    const host_tensor y = map8(4, "y", kMap, 0.01f);
    host_tensor slope(3, "slope", kInt8, {1});
    slope.constant(std::vector<int8_t>{10}).per_tensor(0.01f, 0, 8);
    host_op prelu(BREM_ADAPTOR_OP_PRELU, "prelu");
    prelu.input(q).input(slope).output(y);
    return around(x, {requantize("quantize", x, q), prelu}, y);
}

// x1, x2 [1, 2, 2] (on 0.1) -> MATMUL -> p (INT16 on 0.01) -> ADD of c =
// ((-3.5, 0.03), (-0.04, 0.05)) (INT16 on 0.01) -> s (INT8 on 0.01, top
// 1.27). The addition folds into the product as a bias that varies along
// the rows, which goes back into an addition behind the product. x1 = x2 =
// ((2, 0), (0, 0)): p = ((4, 0), (0, 0)), s = ((0.5, 0.03), (-0.04, 0.05)).
// The product written onto s's record saturated at 1.27 before the bias:
// s = -2.23, saturated -1.28, 178 steps off.
std::vector<host_op> bias_behind_matmul() {
    const dims_t dims{1, 2, 2};
    const host_tensor x1 = map8(1, "x1", dims, 0.1f);
    const host_tensor x2 = map8(2, "x2", dims, 0.1f);
    const host_tensor p = map8(3, "p", dims, 0.01f, kInt16);
    const host_tensor s = map8(5, "s", dims, 0.01f);
    host_tensor c(4, "c", kInt16, dims);
    c.constant(std::vector<int16_t>{-350, 3, -4, 5}).per_tensor(0.01f, 0, 16);
    host_op product(BREM_ADAPTOR_OP_MATMUL, "product");
    product.input(x1).input(x2).output(p);
    return {brem_test::graph_input(x1), brem_test::graph_input(x2), product,
            host_op(BREM_ADAPTOR_OP_ADD, "add").input(p).input(c).output(s), brem_test::graph_output(s)};
}

// x [1, 1, 8, 8] (on 0.05) times itself -> MATMUL with a bias of one value
// per element (40 on 0.0025, 0.1 each) -> y (on 0.1). The bias goes into an
// addition behind the product, which reads it on the product's grid: once
// refused for the bias's scale, the network compiles. x = 1.2 everywhere:
// 8 x 1.44 + 0.1 = 11.62 -> 116.2 steps -> 116, y = 11.6.
std::vector<host_op> matmul_with_full_bias() {
    const dims_t d{1, 1, 8, 8};
    const host_tensor x = map8(1, "x", d, 0.05f);
    const host_tensor y = map8(3, "y", d, 0.1f);
    host_tensor bias(2, "bias", kInt32, {8, 8});
    bias.constant(std::vector<int32_t>(64, 40)).per_tensor(0.0025f, 0, 32);
    host_op product(BREM_ADAPTOR_OP_MATMUL, "product");
    product.input(x).input(x).input(bias).output(y);
    return around(x, {product}, y);
}

// ---- Merges that keep the numbers as they are ------------------------------------

// x -> unit_conv -> c (INT8 on `mid`) -> `second` -> y (on `last`). With
// mid 0.04 and x = 10, c = 5.08 and a RELU, a CLIP to [0, 6] and a QUANTIZE
// each give y = 5.1 on 0.1. A SIGMOID behind c on 0.01 (top 1.27):
// sigmoid(1.27) = 1 / (1 + 0.28083) = 0.78075, y = 78 steps of 0.01, 0.78
// (sigmoid(10) would give 1.0).
std::vector<host_op> behind_narrow_conv(BremAdaptor_OpType_t second, float mid, float last) {
    const host_tensor x = input();
    const host_tensor c = map8(2, "c", kMap, mid);
    const host_tensor y = map8(3, "y", kMap, last);
    host_op op = second == BREM_ADAPTOR_OP_CONVERT ? requantize("second", c, y)
                 : second == BREM_ADAPTOR_OP_CLIP  ? clip("second", c, y, 0.0f, 6.0f)
                                                   : brem_test::unary(second, "second", c, y);
    return around(x, {unit_conv(x, c), op}, y);
}

// x -> `first` -> m (on 0.04, top 5.08) -> QUANTIZE -> y (on 0.1). A RELU or
// another QUANTIZE in front: x = 10 gives m = 5.08, y = 5.1.
std::vector<host_op> requantized_narrow(BremAdaptor_OpType_t first) {
    const host_tensor x = input();
    const host_tensor m = map8(2, "m", kMap, 0.04f);
    const host_tensor y = map8(3, "y", kMap, 0.1f);
    host_op op = first == BREM_ADAPTOR_OP_CONVERT ? requantize("first", x, m) : brem_test::unary(first, "first", x, m);
    return around(x, {op, requantize("second", m, y)}, y);
}

// x [1, 2, 2, 1] -> PAD -> p [1, 4, 4, 1] (on `padded`) -> unit_conv -> y
// (on `last`). x = 10: the border holds 0; with p on 0.04 (top 5.08) and y
// on 0.1 the middle holds 5.08 -> y = 5.1; with p on 0.1 (x's record) and
// y on 0.04, 10.0 -> 5.08.
std::vector<host_op> pad_into_conv(float padded, float last) {
    const host_tensor x = input({1, 2, 2, 1});
    const host_tensor p = map8(2, "p", kMap, padded);
    const host_tensor y = map8(3, "y", kMap, last);
    return around(x, {pad("pad", x, p), unit_conv(p, y)}, y);
}

// x [1, 2, 2, 1] -> PAD -> p [1, 4, 4, 1] (on `padded`) -> PAD -> y [1, 6,
// 6, 1] (on `last`). x = 10: two rings of 0 around 5.08 -> 5.1 (p on 0.04,
// y on 0.1), or around 5.08 (p on 0.1, y on 0.04).
std::vector<host_op> pad_pad(float padded, float last) {
    const host_tensor x = input({1, 2, 2, 1});
    const host_tensor p = map8(2, "p", kMap, padded);
    const host_tensor y = map8(3, "y", {1, 6, 6, 1}, last);
    return around(x, {pad("pad_1", x, p), pad("pad_2", p, y)}, y);
}

// x [1, 1, 1, 2] -> QUANTIZE -> q (on 0.01, top 1.27) -> SOFTMAX -> y (on
// 1/128). x = (10, 0): q = (1.27, 0); e^1.27 = 3.56085, y = (3.56085,
// 1) / 4.56085 = (0.78074, 0.21926) -> 99.93 and 28.07 steps -> (0.78125,
// 0.21875). (From (10, 0): 0.99995 -> 127/128, and 0.)
std::vector<host_op> softmax_behind_narrow_requantization() {
    const host_tensor x = input({1, 1, 1, 2});
    const host_tensor q = map8(2, "q", {1, 1, 1, 2}, 0.01f);
    const host_tensor y = map8(3, "y", {1, 1, 1, 2}, 1.0f / 128.0f);
    return around(x, {requantize("quantize", x, q), brem_test::unary(BREM_ADAPTOR_OP_SOFTMAX, "softmax", q, y)}, y);
}

// x and w (both [1, 4, 4, 1] on 0.1) -> CONCAT along channels -> y [1, 4, 4,
// 2] (on 0.04): x = w = 10 saturate to 5.08.
std::vector<host_op> concat_onto_narrow() {
    const host_tensor x = input();
    const host_tensor w = map8(2, "w", kMap, 0.1f);
    const host_tensor y = map8(3, "y", {1, 4, 4, 2}, 0.04f);
    host_op concat(BREM_ADAPTOR_OP_CONCAT, "concat");
    concat.input(x).input(w).output(y).property(int_property(0, {3}));
    return {brem_test::graph_input(x), brem_test::graph_input(w), concat, brem_test::graph_output(y)};
}

// x -> `code` -> y (on 0.04): a standalone RELU or QUANTIZE of x = 10 gives
// 5.08.
std::vector<host_op> standalone_onto_narrow(BremAdaptor_OpType_t code) {
    const host_tensor x = input();
    const host_tensor y = map8(2, "y", kMap, 0.04f);
    return around(x,
                  {code == BREM_ADAPTOR_OP_CONVERT ? requantize("alone", x, y) : brem_test::unary(code, "alone", x, y)},
                  y);
}

// x, w (on 0.01) -> ADD -> s (on `sum`) -> TANH -> t (on `last`).
// With s on 0.015 (top 1.905) and t on 1/128, x = w = 1.27: s = 2.54
// saturates at 1.905; tanh(1.905) = 0.95646, t = 122.43 steps -> 122,
// 0.953125 (tanh(2.54) would give 126, 0.984375). With s on 1/128 (top
// 0.9921875) and t on 1/256 (top 0.496094), half a step of s moves tanh by
// at most 1/256, and at s's ends tanh lies beyond t's range either way, so
// the TANH folds into the addition: s = 2.54 saturates at 0.9921875,
// tanh(0.9921875) = 0.7585 saturates at 127/256.
std::vector<host_op> tanh_behind_add(float sum, float last) {
    const host_tensor x = map8(1, "x", kMap, 0.01f);
    const host_tensor w = map8(2, "w", kMap, 0.01f);
    const host_tensor s = map8(3, "s", kMap, sum);
    const host_tensor t = map8(4, "t", kMap, last);
    return {brem_test::graph_input(x),
            brem_test::graph_input(w),
            host_op(BREM_ADAPTOR_OP_ADD, "add").input(x).input(w).output(s),
            brem_test::unary(BREM_ADAPTOR_OP_TANH, "tanh", s, t),
            brem_test::graph_output(t)};
}

// ---- The same merges where they run at saturation ----------------------------------

// x -> QUANTIZE -> q (on 0.01) -> unit_conv -> c (on 0.1) -> SIGMOID -> y
// (on 1/64). c's grid is fine enough and its ends far enough out for the
// lookup table to read the convolution's result: sigmoid moves at most 0.25
// x 0.05 = 0.0125 within half a step of c, under a step of y, and
// sigmoid(12.7) is within 3e-6 of 1. q's top is 1.27: x = 10 gives q =
// 1.27, c = 12.7 steps -> 13, 1.3; sigmoid(1.3) = 1 / (1 + 0.272532) =
// 0.785835, y = 50.29 steps -> 50, 0.78125 (sigmoid(10) would give 64, 1.0).
std::vector<host_op> sigmoid_behind_narrow_input() {
    const host_tensor x = input();
    const host_tensor q = map8(2, "q", kMap, 0.01f);
    const host_tensor c = map8(3, "c", kMap, 0.1f);
    const host_tensor y = map8(4, "y", kMap, 1.0f / 64.0f);
    return around(x,
                  {requantize("quantize", x, q), unit_conv(q, c),
                   brem_test::unary(BREM_ADAPTOR_OP_SIGMOID, "sigmoid", c, y)},
                  y);
}

// x -> `first` -> m (INT16 on 0.005) -> QUANTIZE -> y (INT8 on 0.04, top
// 5.08). m's record holds all of y's range on a finer grid, so the
// requantization drops nothing of m's; y saturates: x = 10 gives m = 10,
// y = 5.08.
std::vector<host_op> requantized_onto_narrow(BremAdaptor_OpType_t first) {
    const host_tensor x = input();
    const host_tensor m = map8(2, "m", kMap, 0.005f, kInt16);
    const host_tensor y = map8(3, "y", kMap, 0.04f);
    host_op op = first == BREM_ADAPTOR_OP_CONVERT ? requantize("first", x, m) : brem_test::unary(first, "first", x, m);
    return around(x, {op, requantize("second", m, y)}, y);
}

// x [1, 1, 1, 2] (on 1/8) -> QUANTIZE -> q (on 1/4, holding all of x's
// range) -> SOFTMAX -> y (on 1/128). The softmax's own requantization onto
// its fixed-point input grid, put in front of it, is what folds into it;
// the host's QUANTIZE, whose rounding onto 1/4 the softmax reads, stays.
// x = (0.875, 0): q = 3.5 steps -> 4, (1.0, 0); e^1.0 = 2.718282, the
// softmax gives (0.731059, 0.268941), y = (93.58 -> 94, 34.42 -> 34) steps
// = (0.734375, 0.265625). Read from x unrounded it would give (0.705785,
// 0.294215): 90 and 38 steps, 4 off.
std::vector<host_op> coarser_requantization_into_softmax() {
    const host_tensor x = map8(1, "x", {1, 1, 1, 2}, 0.125f);
    const host_tensor q = map8(2, "q", {1, 1, 1, 2}, 0.25f);
    const host_tensor y = map8(3, "y", {1, 1, 1, 2}, 1.0f / 128.0f);
    return around(x, {requantize("quantize", x, q), brem_test::unary(BREM_ADAPTOR_OP_SOFTMAX, "softmax", q, y)}, y);
}

// x [1, 1, 1, 2] -> SOFTMAX -> s (on 1/128) -> QUANTIZE -> y (on 1/256, top
// 0.496094). x = (0.5, 0): e^0.5 = 1.648721, the softmax gives (0.622459,
// 0.377541); s = (79.67 -> 80, 48.33 -> 48) steps = (0.625, 0.375); y =
// (160 steps, saturated 127 -> 0.496094, 96 -> 0.375). Written onto y
// directly: 159.3 -> 127 and 96.65 -> 97 (0.378906), within a step.
std::vector<host_op> softmax_onto_narrow_requantization() {
    const host_tensor x = input({1, 1, 1, 2});
    const host_tensor s = map8(2, "s", {1, 1, 1, 2}, 1.0f / 128.0f);
    const host_tensor y = map8(3, "y", {1, 1, 1, 2}, 1.0f / 256.0f);
    return around(x, {brem_test::unary(BREM_ADAPTOR_OP_SOFTMAX, "softmax", x, s), requantize("quantize", s, y)}, y);
}

// x [1, 4] (on 0.1) -> FULLY_CONNECTED of weights 1.0 (100 on 0.01, [1, 4]),
// bias 0 -> f [1, 1] (on `mid`) -> RELU -> y (on `last`). With mid 0.04 and
// last 0.1, x = 10: f = 40.0 saturates at 5.08, y = 5.1. With mid 0.05 and
// last 0.04: f = 6.35, y = 5.08.
std::vector<host_op> relu_behind_fully_connected(float mid, float last) {
    const host_tensor x = input({1, 4});
    const host_tensor f = map8(2, "f", {1, 1}, mid);
    const host_tensor y = map8(3, "y", {1, 1}, last);
    host_tensor w(4, "fc_w", kInt8, {1, 4});
    w.constant(std::vector<int8_t>(4, 100)).per_tensor(0.01f, 0, 8);
    host_tensor b(5, "fc_b", kInt32, {1});
    b.constant(std::vector<int32_t>{0}).per_tensor(0.001f, 0, 32);
    host_op fc(BREM_ADAPTOR_OP_FULLY_CONNECTED, "fc");
    fc.input(x).input(w).input(b).output(f).property(int_property(0, {0}));
    return around(x, {fc, brem_test::unary(BREM_ADAPTOR_OP_RELU, "relu", f, y)}, y);
}

// x (UINT8 on 0.1, zero point 128) -> unit_conv -> c (UINT8 on `mid` at zero
// point 128) -> RELU -> y (UINT8 on `last` at zero point 128). The offsets
// go into the convolution's bias. With mid 0.04 and last 0.1, x = 10: c =
// 5.08, y = 5.1; with mid 0.05 and last 0.04: c = 6.35, y = 5.08.
std::vector<host_op> unsigned_conv_relu_on(float mid, float last) {
    const host_tensor x = map8(1, "x", kMap, 0.1f, kUint8, -128);
    const host_tensor c = map8(2, "c", kMap, mid, kUint8, -128);
    const host_tensor y = map8(3, "y", kMap, last, kUint8, -128);
    return around(x, {unit_conv(x, c), brem_test::unary(BREM_ADAPTOR_OP_RELU, "relu", c, y)}, y);
}

// x [1, 4, 4, 8] -> STRIDED_SLICE of channels 0 .. 3 -> s [1, 4, 4, 4] (on
// `sliced`) -> PAD of four channels of zeros -> p [1, 4, 4, 8] (on `sliced`)
// -> 1 x 1 convolution to one channel, weights 0.25 on the first four
// channels and 0 on the padded ones -> y (on `last`). The slice and the pad
// put back what was cut, where the weights read nothing. With s on 0.04
// and y on 0.1, x = 10: s = 5.08, y = 4 x 0.25 x 5.08 = 5.08 -> 5.1
// (without the slice's clamp 10.0); with s on 0.1 and y on 0.04: 10.0
// saturates at 5.08.
std::vector<host_op> slice_pad_into_conv(float sliced, float last) {
    const host_tensor x = input({1, 4, 4, 8});
    const host_tensor s = map8(2, "s", {1, 4, 4, 4}, sliced);
    const host_tensor p = map8(3, "p", {1, 4, 4, 8}, sliced);
    const host_tensor y = map8(6, "y", kMap, last);
    host_op slice = brem_test::unary(BREM_ADAPTOR_OP_STRIDED_SLICE, "slice", x, s);
    slice.property(int_property(0, {0, 1, 1, 0, 4, 1, 0, 4, 1, 0, 4, 1}));
    host_op channels = brem_test::unary(BREM_ADAPTOR_OP_PAD, "pad", s, p);
    channels.property(int_property(0, {0})).property(int_property(1, {0, 0, 0, 0, 0, 0, 0, 4}));
    host_tensor w(4, "w", kInt8, {1, 1, 8, 1});
    w.constant(std::vector<int8_t>{25, 25, 25, 25, 0, 0, 0, 0}).per_tensor(0.01f, 0, 8);
    host_tensor b(5, "b", kInt32, {1});
    b.constant(std::vector<int32_t>{0}).per_tensor(sliced * 0.01f, 0, 32);
    host_op conv(BREM_ADAPTOR_OP_CONV2D, "conv");
    conv.input(p).input(w).input(b).output(y);
    conv.property(int_property(0, {1, 1})).property(int_property(1, {0, 0, 0, 0})).property(int_property(3, {1, 1}));
    return around(x, {slice, channels, conv}, y);
}

// A 1 x 1 convolution `name` of `in` by one INT8 weight per input channel
// (stored on 0.01) to one channel, bias 0; tensors from `id` on.
host_op conv_1x1(const std::string& name, uint32_t id, const host_tensor& in, std::vector<int8_t> weights,
                 const host_tensor& out) {
    const float in_step = in.quant.u.scaleOffsetEncoding.scale;
    host_tensor w(id, name + "_w", kInt8, {1, 1, static_cast<uint32_t>(weights.size()), 1});
    w.constant(std::move(weights)).per_tensor(0.01f, 0, 8);
    host_tensor b(id + 1, name + "_b", kInt32, {1});
    b.constant(std::vector<int32_t>{0}).per_tensor(in_step * 0.01f, 0, 32);
    host_op op(BREM_ADAPTOR_OP_CONV2D, name);
    op.input(in).input(w).input(b).output(out);
    op.property(int_property(0, {1, 1})).property(int_property(1, {0, 0, 0, 0})).property(int_property(3, {1, 1}));
    return op;
}

// x and w ([1, 4, 4, 1] on 0.1) -> 1 x 1 convolutions of weight 1.0 -> a,
// b (on 0.1) -> CONCAT along channels -> c [1, 4, 4, 2] (on 0.04, top
// 5.08) -> 1 x 1 convolution of weights (0.5, 0.5) -> d (on 0.1) -> RELU ->
// y (on 0.1). The concatenation writes its inputs onto its narrower record,
// and the RELU folds behind it. x = w = 10: a = b = 10; c = (5.08, 5.08);
// d = 2.54 + 2.54 = 5.08 -> 50.8 steps -> 51, y = 5.1 (without the
// concatenation's clamp 10.0).
std::vector<host_op> concat_onto_narrow_then_conv() {
    const host_tensor x = input();
    const host_tensor w = map8(2, "w", kMap, 0.1f);
    const host_tensor a = map8(3, "a", kMap, 0.1f);
    const host_tensor b = map8(4, "b", kMap, 0.1f);
    const host_tensor c = map8(5, "c", {1, 4, 4, 2}, 0.04f);
    const host_tensor d = map8(6, "d", kMap, 0.1f);
    const host_tensor y = map8(7, "y", kMap, 0.1f);
    host_op concat(BREM_ADAPTOR_OP_CONCAT, "concat");
    concat.input(a).input(b).output(c).property(int_property(0, {3}));
    return {brem_test::graph_input(x),
            brem_test::graph_input(w),
            conv_1x1("conv_x", 20, x, {100}, a),
            conv_1x1("conv_w", 22, w, {100}, b),
            concat,
            conv_1x1("conv_c", 24, c, {50, 50}, d),
            brem_test::unary(BREM_ADAPTOR_OP_RELU, "relu", d, y),
            brem_test::graph_output(y)};
}

// x (on 0.1) -> BATCHNORM of scale -2 (-100 on 0.02), offset 0 -> y (on
// 0.04): a standalone batch norm of negative scale, run as a depthwise
// convolution that carries the sign. x = 10: -20 saturates at -5.12.
std::vector<host_op> standalone_negative_batchnorm() {
    const host_tensor x = input();
    const host_tensor y = map8(4, "y", kMap, 0.04f);
    host_tensor scale(2, "bn_scale", kInt8, {1});
    scale.constant(std::vector<int8_t>{-100}).per_tensor(0.02f, 0, 8);
    host_tensor offset(3, "bn_offset", kInt8, {1});
    offset.constant(std::vector<int8_t>{0}).per_tensor(0.1f, 0, 8);
    host_op bn(BREM_ADAPTOR_OP_BATCHNORM, "bn");
    bn.input(x).input(scale).input(offset).output(y);
    return around(x, {bn}, y);
}

// x (on 0.1) -> PRELU of slope 0.75 (75 on 0.01) -> y (on 0.05, bottom
// -6.4): a standalone PRELU, run as a pool whose post-processing takes the
// slopes paired with ones. Half a step of x scaled by the slope stays within
// a step of y, so the PRELU folds into the pool. x = -10: -7.5 saturates at
// -6.4.
std::vector<host_op> standalone_prelu_onto_narrow() {
    const host_tensor x = input();
    const host_tensor y = map8(3, "y", kMap, 0.05f);
    host_tensor slope(2, "slope", kInt8, {1});
    slope.constant(std::vector<int8_t>{75}).per_tensor(0.01f, 0, 8);
    host_op prelu(BREM_ADAPTOR_OP_PRELU, "prelu");
    prelu.input(x).input(slope).output(y);
    return around(x, {prelu}, y);
}

struct merge_row {
    const char* name;
    std::vector<host_op> (*build)();
    std::vector<double> x;  // every input's values, element by element (one: every element)
    const char* output;     // the graph output compared
    std::vector<double> y;  // the host's values, element by element (one: every element)
    double step;            // the output's step
    // Nodes the graph stages leave (a merge kept both nodes, or a node the
    // stages made of the merged pair) and host nodes they leave no more (the
    // merge ran), by name.
    std::vector<std::string> kept = {};
    std::vector<std::string> gone = {};
};
void PrintTo(const merge_row& row, std::ostream* os) { *os << row.name; }

class SaturatingMergeTest : public refusal_test, public ::testing::WithParamInterface<merge_row> {};

TEST_P(SaturatingMergeTest, Compiles) { expect_compiles(GetParam().build()); }

TEST_P(SaturatingMergeTest, KeepsItsNumbersOnTwentyInputs) {
    for (uint32_t seed = 1; seed <= kInputs; ++seed) {
        ASSERT_NO_FATAL_FAILURE(restart_graph());
        EXPECT_EQ(oracle(GetParam().build(), seed), "") << "input " << seed;
    }
}

TEST_P(SaturatingMergeTest, MergesWhereItsConditionHolds) {
    const merge_row& row = GetParam();
    ASSERT_EQ(oracle(row.build(), 1), "");
    for (const std::string& name : row.kept) {
        EXPECT_NE(graph()->get_node_by_name(name), nullptr) << name;
    }
    for (const std::string& name : row.gone) {
        EXPECT_EQ(graph()->get_node_by_name(name), nullptr) << name;
    }
}

TEST_P(SaturatingMergeTest, StagedGraphGivesTheHostsValues) {
    const merge_row& row = GetParam();
    ASSERT_EQ(oracle(row.build(), 1), "");
    zun_test_graph_evaluator::result after;
    ASSERT_EQ(evaluate_staged(row.x, after), "");
    ASSERT_EQ(after.outputs.count(row.output), 1u) << row.output;
    const std::vector<double>& got = after.outputs.at(row.output);
    ASSERT_TRUE(row.y.size() == 1 || row.y.size() == got.size()) << got.size() << " elements";
    for (size_t i = 0; i < got.size(); ++i) {
        const double host = row.y.size() == 1 ? row.y[0] : row.y[i];
        EXPECT_NEAR(got[i], host, row.step * (1.0 + 1e-6)) << "element " << i;
    }
}

// The padded maps: 0 on the rings, `inside` within.
std::vector<double> ringed(size_t side, size_t rings, double inside = 5.1) {
    std::vector<double> v(side * side, 0.0);
    for (size_t r = rings; r < side - rings; ++r) {
        for (size_t c = rings; c < side - rings; ++c) {
            v[r * side + c] = inside;
        }
    }
    return v;
}

// Where a sound merge's own condition keeps both nodes at saturation, its
// row shows the pair kept: a RELU, CLIP or QUANTIZE folds into the layer
// in front only where the layer's record drops nothing the second record
// holds, a lookup table only where the curve at the record's ends stays
// within a step of its limits, a requantization into an activation or
// another requantization only where the first record covers the second on
// a grid not coarser, a requantization into a softmax's input only where it
// cannot saturate (and only the one the softmax's set-up puts in front of
// it: a host's QUANTIZE there stays), and a PAD, or a slice and a pad, fold
// only where they keep their input's record. The rows after them run the same merges with
// the narrower record behind the merged layer or in front of it.
INSTANTIATE_TEST_SUITE_P(
    Merges, SaturatingMergeTest,
    ::testing::Values(
        // Gained a clamp or a condition.
        merge_row{"MaxPoolIntoNarrowConv", [] { return pool_behind_narrow_conv(BREM_ADAPTOR_OP_MAX_POOL); }, {10.0},
                  "y", {5.1}, 0.1, {"conv_supernode"}, {"pool"}},
        merge_row{"AvgPoolIntoNarrowConv", [] { return pool_behind_narrow_conv(BREM_ADAPTOR_OP_AVG_POOL); }, {10.0},
                  "y", {5.1}, 0.1, {"conv_supernode"}, {"pool"}},
        merge_row{"ReluAboveNarrowReshape", relu_behind_narrow_reshape, {10.0}, "y", {5.1}, 0.1, {"super_add_relu"}},
        merge_row{"RequantizationBehindClip", clip_behind_coarse_requantization, {0.4}, "y", {0.3}, 0.01,
                  {"super_add_quantize", "super_add_clip"}},
        merge_row{"RequantizationBehindPrelu", prelu_behind_coarse_requantization, {-0.3}, "y", {-0.05}, 0.01,
                  {"super_add_quantize", "prelu_maxpool_before"}, {"prelu"}},
        merge_row{"BiasBehindMatmul", bias_behind_matmul, {2.0, 0.0, 0.0, 0.0}, "s", {0.5, 0.03, -0.04, 0.05}, 0.01,
                  {"add_bias_product_to_supergemm_supernode"}},
        merge_row{"FullBiasOfMatmul", matmul_with_full_bias, {1.2}, "y", {11.6}, 0.1,
                  {"add_bias_product_to_supergemm_supernode"}},
        // Sound, kept apart at saturation by their own condition.
        merge_row{"ReluIntoNarrowConv", [] { return behind_narrow_conv(BREM_ADAPTOR_OP_RELU, 0.04f, 0.1f); }, {10.0},
                  "y", {5.1}, 0.1, {"super_add_second"}},
        merge_row{"ClipIntoNarrowConv", [] { return behind_narrow_conv(BREM_ADAPTOR_OP_CLIP, 0.04f, 0.1f); }, {10.0},
                  "y", {5.1}, 0.1, {"super_add_second"}},
        merge_row{"SigmoidIntoNarrowConv", [] { return behind_narrow_conv(BREM_ADAPTOR_OP_SIGMOID, 0.01f, 0.01f); },
                  {10.0}, "y", {0.78}, 0.01, {"super_add_second"}},
        merge_row{"QuantizeIntoNarrowConv", [] { return behind_narrow_conv(BREM_ADAPTOR_OP_CONVERT, 0.04f, 0.1f); },
                  {10.0}, "y", {5.1}, 0.1, {"super_add_second"}},
        merge_row{"QuantizeIntoNarrowRelu", [] { return requantized_narrow(BREM_ADAPTOR_OP_RELU); }, {10.0}, "y", {5.1},
                  0.1, {"super_add_first", "super_add_second"}},
        merge_row{"QuantizeIntoNarrowQuantize", [] { return requantized_narrow(BREM_ADAPTOR_OP_CONVERT); }, {10.0}, "y",
                  {5.1}, 0.1, {"super_add_first", "super_add_second"}},
        merge_row{"NarrowPadIntoConv", [] { return pad_into_conv(0.04f, 0.1f); }, {10.0}, "y", ringed(4, 1), 0.1,
                  {"pad"}},
        merge_row{"NarrowPadIntoPad", [] { return pad_pad(0.04f, 0.1f); }, {10.0}, "y", ringed(6, 2), 0.1,
                  {"pad_1", "pad_2"}},
        merge_row{"NarrowSliceAndPadIntoConv", [] { return slice_pad_into_conv(0.04f, 0.1f); }, {10.0}, "y", {5.1},
                  0.1, {"slice", "pad"}},
        merge_row{"QuantizeIntoSoftmax", softmax_behind_narrow_requantization, {10.0, 0.0}, "y", {0.78125, 0.21875},
                  1.0 / 128.0, {"super_add_quantize"}},
        merge_row{"CoarserQuantizeIntoSoftmax", coarser_requantization_into_softmax, {0.875, 0.0}, "y",
                  {94.0 / 128.0, 34.0 / 128.0}, 1.0 / 128.0, {"super_add_quantize", "softmax"}},
        merge_row{"TanhBehindNarrowAdd", [] { return tanh_behind_add(0.015f, 1.0f / 128.0f); }, {1.27}, "t",
                  {0.953125}, 1.0 / 128.0, {"super_add_tanh"}},
        merge_row{"ReluIntoNarrowFullyConnected", [] { return relu_behind_fully_connected(0.04f, 0.1f); }, {10.0},
                  "y", {5.1}, 0.1, {"super_add_relu"}},
        merge_row{"UnsignedOffsetsIntoBias", [] { return unsigned_conv_relu_on(0.04f, 0.1f); }, {10.0}, "y", {5.1},
                  0.1, {"super_add_relu"}},
        // Sound, and running at saturation.
        merge_row{"ReluIntoConvOntoNarrowRecord", [] { return behind_narrow_conv(BREM_ADAPTOR_OP_RELU, 0.05f, 0.04f); },
                  {10.0}, "y", {5.08}, 0.04, {"conv_supernode"}, {"second", "super_add_second"}},
        merge_row{"ClipIntoConvOntoNarrowRecord", [] { return behind_narrow_conv(BREM_ADAPTOR_OP_CLIP, 0.05f, 0.04f); },
                  {10.0}, "y", {5.08}, 0.04, {"conv_supernode"}, {"second", "super_add_second"}},
        merge_row{"SigmoidIntoConvBehindNarrowInput", sigmoid_behind_narrow_input, {10.0}, "y", {0.78125}, 1.0 / 64.0,
                  {"conv_supernode"}, {"sigmoid", "super_add_sigmoid"}},
        merge_row{"QuantizeIntoConvOntoNarrowRecord",
                  [] { return behind_narrow_conv(BREM_ADAPTOR_OP_CONVERT, 0.05f, 0.04f); }, {10.0}, "y", {5.08}, 0.04,
                  {"conv_supernode"}, {"second", "super_add_second"}},
        merge_row{"QuantizeIntoReluOntoNarrowRecord", [] { return requantized_onto_narrow(BREM_ADAPTOR_OP_RELU); },
                  {10.0}, "y", {5.08}, 0.04, {"super_add_first"}, {"second", "super_add_second"}},
        merge_row{"QuantizeIntoQuantizeOntoNarrowRecord",
                  [] { return requantized_onto_narrow(BREM_ADAPTOR_OP_CONVERT); }, {10.0}, "y", {5.08}, 0.04,
                  {"super_add_second"}, {"first", "super_add_first"}},
        merge_row{"SoftmaxIntoNarrowQuantize", softmax_onto_narrow_requantization, {0.5, 0.0}, "y",
                  {127.0 / 256.0, 0.375}, 1.0 / 256.0, {"softmax"}, {"quantize", "super_add_quantize"}},
        merge_row{"ReluIntoFullyConnectedOntoNarrowRecord", [] { return relu_behind_fully_connected(0.05f, 0.04f); },
                  {10.0}, "y", {5.08}, 0.04, {"fc_gemm_supernode"}, {"relu", "super_add_relu"}},
        merge_row{"UnsignedOffsetsIntoBiasOntoNarrowRecord", [] { return unsigned_conv_relu_on(0.05f, 0.04f); },
                  {10.0}, "y", {5.08}, 0.04, {"conv_supernode"}, {"relu", "super_add_relu"}},
        merge_row{"TanhIntoAddOntoNarrowRecord", [] { return tanh_behind_add(1.0f / 128.0f, 1.0f / 256.0f); },
                  {1.27}, "t", {127.0 / 256.0}, 1.0 / 256.0, {"add_supernode"}, {"tanh", "super_add_tanh"}},
        merge_row{"PadIntoConvOntoNarrowRecord", [] { return pad_into_conv(0.1f, 0.04f); }, {10.0}, "y",
                  ringed(4, 1, 5.08), 0.04, {"conv_supernode"}, {"pad"}},
        merge_row{"PadIntoPadOntoNarrowRecord", [] { return pad_pad(0.1f, 0.04f); }, {10.0}, "y", ringed(6, 2, 5.08),
                  0.04, {"pad_2"}, {"pad_1"}},
        merge_row{"SliceAndPadIntoConvOntoNarrowRecord", [] { return slice_pad_into_conv(0.1f, 0.04f); }, {10.0}, "y",
                  {5.08}, 0.04, {"conv_supernode"}, {"slice", "pad"}},
        merge_row{"ConcatOntoNarrowRecord", concat_onto_narrow, {10.0}, "y", {5.08}, 0.04,
                  {"concat", "super_add_concatrequant_before"}},
        merge_row{"ConcatOntoNarrowRecordThenConv", concat_onto_narrow_then_conv, {10.0}, "y", {5.1}, 0.1,
                  {"concat", "conv_c_supernode"}, {"relu", "super_add_relu"}},
        merge_row{"StandaloneReluOntoNarrowRecord", [] { return standalone_onto_narrow(BREM_ADAPTOR_OP_RELU); }, {10.0},
                  "y", {5.08}, 0.04, {"super_add_alone"}, {"alone"}},
        merge_row{"StandaloneQuantizeOntoNarrowRecord",
                  [] { return standalone_onto_narrow(BREM_ADAPTOR_OP_CONVERT); }, {10.0}, "y", {5.08}, 0.04,
                  {"super_add_alone"}, {"alone"}},
        merge_row{"StandaloneNegativeBatchnormOntoNarrowRecord", standalone_negative_batchnorm, {10.0}, "y", {-5.12},
                  0.04, {"bn_depthwise_before"}, {"bn"}},
        merge_row{"StandalonePreluOntoNarrowRecord", standalone_prelu_onto_narrow, {-10.0}, "y", {-6.4}, 0.05,
                  {"prelu_maxpool_before"}, {"prelu", "super_add_prelurequant_after"}}),
    [](const ::testing::TestParamInfo<merge_row>& info) { return info.param.name; });

}  // namespace
