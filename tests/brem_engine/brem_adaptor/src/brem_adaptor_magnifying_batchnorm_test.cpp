// Batch norms whose scale magnifies the grid of the layer in front of them,
// through the C API: behind a depthwise convolution (and a second batch norm
// and a softmax), and behind a slice of a depthwise convolution resized by a
// bilinear upscale (which becomes a transposed convolution). The host rounds
// the layer's result onto its grid before the batch norm scales it; a batch
// norm folded into that layer would scale the unrounded result and move its
// own output by several steps. The networks compile, read back cleanly, and
// keep their numbers on twenty inputs; a batch norm that does not magnify
// the grid still folds.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_tensor.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"

namespace {

using brem_test::dims_t;
using brem_test::host_op;
using brem_test::host_tensor;
using brem_test::int_property;
using brem_test::networks::refusal_test;

constexpr int32_t kInt8 = BREM_ADAPTOR_DATATYPE_INT_8;
constexpr int32_t kInt16 = BREM_ADAPTOR_DATATYPE_INT_16;
constexpr int32_t kInt32 = BREM_ADAPTOR_DATATYPE_INT_32;
constexpr uint32_t kInputs = 20;
constexpr uint32_t kWeightSeed = 124;

host_tensor map16(uint32_t id, const std::string& name, dims_t dims, float step) {
    host_tensor t(id, name, kInt16, std::move(dims));
    t.per_tensor(step, 0, 16);
    return t;
}

// Draws of a fixed generator mapped by hand (the standard distributions
// differ between library implementations): integers in [-127, 127], reals
// in [0.5, 2).
struct draws {
    std::mt19937 random{kWeightSeed};
    int integer() { return static_cast<int>(random() % 255) - 127; }
    float factor() { return 0.5f + 1.5f * static_cast<float>(random() % 1000) / 1000.0f; }
};

// A depthwise convolution `name` of `in` ([1, h, w, C]), 3 x 3, INT8
// weights with one step per channel (`step` x 0.5 .. 2) and an INT32 bias
// on the accumulator's grid, writing `out`.
host_op depthwise(const std::string& name, uint32_t first_id, const host_tensor& in, const host_tensor& out,
                  float step, std::vector<int32_t> strides, std::vector<int32_t> pads, draws& d) {
    const uint32_t channels = in.dims.back();
    const float in_step = in.quant.u.scaleOffsetEncoding.scale;
    std::vector<int8_t> w(size_t{9} * channels);
    for (int8_t& v : w) v = static_cast<int8_t>(d.integer());
    std::vector<BremAdaptor_ScaleOffset_t> w_steps, b_steps;
    std::vector<int32_t> b(channels);
    for (uint32_t c = 0; c < channels; ++c) {
        const float s = step * d.factor();
        w_steps.push_back({s, 0, 8});
        b_steps.push_back({in_step * s, 0, 32});
        b[c] = d.integer() * 50;
    }
    host_tensor weight(first_id, name + "_w", kInt8, {3, 3, 1, channels});
    weight.constant(w).per_channel(3, w_steps);
    host_tensor bias(first_id + 1, name + "_b", kInt32, {channels});
    bias.constant(b).per_channel(0, b_steps);
    host_op op(BREM_ADAPTOR_OP_DEPTHWISE_CONV2D, name);
    op.input(in).input(weight).input(bias).output(out);
    op.property(int_property(0, std::move(strides))).property(int_property(1, std::move(pads)));
    op.property(int_property(3, {1, 1}));
    return op;
}

// A batch norm `name` of `in` with INT8 scales on `scale_step` (up to 127
// steps either way) and offsets on 0.01, writing `out`.
host_op batchnorm(const std::string& name, uint32_t first_id, const host_tensor& in, const host_tensor& out,
                  float scale_step, draws& d) {
    const uint32_t channels = in.dims.back();
    std::vector<int8_t> scale(channels), offset(channels);
    for (uint32_t c = 0; c < channels; ++c) {
        scale[c] = static_cast<int8_t>(d.integer());
        offset[c] = static_cast<int8_t>(d.integer());
    }
    host_tensor s(first_id, name + "_scale", kInt8, {channels});
    s.constant(scale).per_tensor(scale_step, 0, 8);
    host_tensor o(first_id + 1, name + "_offset", kInt8, {channels});
    o.constant(offset).per_tensor(0.01f, 0, 8);
    host_op op(BREM_ADAPTOR_OP_BATCHNORM, name);
    op.input(in).input(s).input(o).output(out);
    return op;
}

// x [1, 2, 5, 256] INT16 at 0.002 -> depthwise 3 x 3 (padding 5, 3 rows and
// 5, 5 columns) -> d [1, 8, 13, 256] at 0.004 -> bn_1 -> b1 at 0.003 ->
// bn_2 -> b2 at 0.002 -> softmax -> s at 2^-15. Batch-norm scales up to
// 127 x `scale_step`: at 0.02 up to 2.54, which carries half a step of d
// (0.002) to 1.7 steps of b1.
std::vector<host_op> depthwise_batchnorms_softmax(float scale_step) {
    draws d;
    const uint32_t channels = 256;
    const host_tensor x = map16(1, "x", {1, 2, 5, channels}, 0.002f);
    const host_tensor dw_out = map16(2, "d", {1, 8, 13, channels}, 0.004f);
    const host_tensor b1 = map16(3, "b1", {1, 8, 13, channels}, 0.003f);
    const host_tensor b2 = map16(4, "b2", {1, 8, 13, channels}, 0.002f);
    const host_tensor s = map16(5, "s", {1, 8, 13, channels}, 1.0f / 32768.0f);
    return {brem_test::graph_input(x),
            depthwise("dw", 10, x, dw_out, 0.0001f, {1, 1}, {5, 3, 5, 5}, d),
            batchnorm("bn_1", 20, dw_out, b1, scale_step, d),
            batchnorm("bn_2", 30, b1, b2, scale_step, d),
            brem_test::unary(BREM_ADAPTOR_OP_SOFTMAX, "softmax", b2, s),
            brem_test::graph_output(s)};
}

// x [1, 8, 9, 2] INT16 at 0.02 -> depthwise 3 x 3, stride 2 (padding 2, 2
// rows and 1, 2 columns) -> d [1, 5, 5, 2] -> slice of rows 1-4 and columns
// 0-3 -> sl [1, 4, 4, 2] -> bilinear upscale (half-pixel centres) -> up
// [1, 8, 8, 2] -> bn -> y at 0.0014936. d, sl and up on 0.02; batch-norm
// scales up to 2.54, which carry half a step of up (0.01) to 17 steps of y.
std::vector<host_op> resized_depthwise_batchnorm() {
    draws d;
    const host_tensor x = map16(1, "x", {1, 8, 9, 2}, 0.02f);
    const host_tensor dw_out = map16(2, "d", {1, 5, 5, 2}, 0.02f);
    const host_tensor sliced = map16(3, "sl", {1, 4, 4, 2}, 0.02f);
    const host_tensor up = map16(4, "up", {1, 8, 8, 2}, 0.02f);
    const host_tensor y = map16(5, "y", {1, 8, 8, 2}, 0.0014936f);
    host_op slice = brem_test::unary(BREM_ADAPTOR_OP_STRIDED_SLICE, "slice", dw_out, sliced);
    slice.property(int_property(0, {0, 1, 1, 1, 5, 1, 0, 4, 1, 0, 2, 1}));
    return {brem_test::graph_input(x),
            depthwise("dw", 10, x, dw_out, 0.001f, {2, 2}, {2, 2, 1, 2}, d),
            slice,
            brem_test::unary(BREM_ADAPTOR_OP_RESIZE_BILINEAR, "resize", sliced, up),
            batchnorm("bn", 20, up, y, 0.02f, d),
            brem_test::graph_output(y)};
}

class MagnifyingBatchnormTest : public refusal_test {
protected:
    std::string check_inputs(const std::vector<host_op>& ops, uint32_t inputs = kInputs) {
        return refusal_test::check_inputs(ops, inputs);
    }
};

TEST_F(MagnifyingBatchnormTest, DepthwiseThenBatchnormsCompiles) {
    expect_compiles(depthwise_batchnorms_softmax(0.02f));
}

// bn_1 stays a layer of its own: the depthwise convolution still writes d.
TEST_F(MagnifyingBatchnormTest, DepthwiseThenBatchnormsKeepTheNumbers) {
    EXPECT_EQ(check_inputs(depthwise_batchnorms_softmax(0.02f)), "");
    EXPECT_EQ(output_of("dw_supernode"), "d");
}

// Scales up to 127 x 0.002 = 0.254 carry half a step of d to 0.17 steps of
// b1: the first batch norm folds into the depthwise convolution, which then
// writes b1, and the numbers hold (three inputs: a guard against folding too
// little, not the drift itself).
TEST_F(MagnifyingBatchnormTest, BatchnormWithinTheGridStillFolds) {
    EXPECT_EQ(check_inputs(depthwise_batchnorms_softmax(0.002f), 3), "");
    EXPECT_EQ(output_of("dw_supernode"), "b1");
}

TEST_F(MagnifyingBatchnormTest, ResizedDepthwiseThenBatchnormCompiles) {
    expect_compiles(resized_depthwise_batchnorm());
}

// The upscale becomes a transposed convolution that still writes up; the
// batch norm is a layer of its own behind it.
TEST_F(MagnifyingBatchnormTest, ResizedDepthwiseThenBatchnormKeepsTheNumbers) {
    EXPECT_EQ(check_inputs(resized_depthwise_batchnorm()), "");
    EXPECT_EQ(output_of("deconv_resize_supernode"), "up");
}

}  // namespace
