// Networks whose memory plans once went wrong: scratch tensors written on
// each other's bytes, or valid plans refused by the planner's own check.
// Each compiles through the C API, and its model binary passes the reader,
// which checks that no two live scratch tensors share a byte.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brem_engine/brem_adaptor/src/brem_adaptor_to_zun.h"
#include "brem_engine/brem_adaptor/src/brem_zun_to_ixo.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"
#include "tests/common/zun_test_numeric_oracle.h"
#include "tests/common/zun_test_search_clock.h"

namespace {

using brem_test::dims_t;
using brem_test::host_op;
using brem_test::host_tensor;
using brem_test::networks::kFloat;

constexpr uint32_t kOracleSeed = 97;

host_tensor float_act(uint32_t id, const std::string& name, dims_t dims) {
    return host_tensor(id, name, kFloat, std::move(dims));
}

host_tensor float_constant(uint32_t id, const std::string& name, dims_t dims, std::vector<float> values) {
    host_tensor t(id, name, kFloat, std::move(dims));
    t.constant(values);
    return t;
}

// A depthwise convolution, stride 1, no padding.
host_op depthwise(const std::string& name, host_tensor in, host_tensor weight, host_tensor bias, host_tensor out) {
    host_op op(BREM_ADAPTOR_OP_DEPTHWISE_CONV2D, name);
    op.input(std::move(in)).input(std::move(weight)).input(std::move(bias)).output(std::move(out));
    op.property(brem_test::int_property(0, {1, 1}))
        .property(brem_test::int_property(1, {0, 0, 0, 0}))
        .property(brem_test::int_property(3, {1, 1}));
    return op;
}

std::vector<float> ramp(size_t count, float step, float first) {
    std::vector<float> v(count);
    for (size_t i = 0; i < count; ++i) v[i] = first + step * static_cast<float>(i % 9);
    return v;
}

// The numeric oracle's report for the network built on a graph of its own
// (the oracle runs the graph stages in place); empty when the outputs agree
// or the graph holds a node the evaluator cannot compute.
std::string oracle_report(std::vector<host_op> ops) {
    BremAdaptor_GraphHandle_t handle = nullptr;
    if (BremAdaptor_init("oracle", &handle) != BREM_ADAPTOR_SUCCESS) return "no graph";
    std::string report;
    for (host_op& op : ops) {
        if (BremAdaptor_add_node(handle, op.config()) != BREM_ADAPTOR_SUCCESS) report = "operation refused";
    }
    const BremAdaptor_Config_t version{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4};
    if (report.empty() && (BremAdaptor_graph_generate(handle) != BREM_ADAPTOR_SUCCESS ||
                           BremAdaptor_set_config(handle, 1, &version) != BREM_ADAPTOR_SUCCESS)) {
        report = "not configured";
    }
    zun_nn_graph* graph = brem_adaptor_to_zun::find_graph(handle);
    const zun_nn_compiler_ixo* compiler = graph != nullptr ? brem_zun_to_ixo::get_compiler(graph) : nullptr;
    if (report.empty()) {
        report = compiler == nullptr ? "no compiler" : zun_test_numeric_oracle::check(*graph, *compiler, kOracleSeed);
    }
    if (compiler == nullptr) {
        const BremAdaptor_Config_t none{0, 0};
        BremAdaptor_set_config(handle, 0, &none);
    }
    BremAdaptor_deinit(handle);
    return zun_test_numeric_oracle::unevaluable(report) ? "" : report;
}

class MemoryPlans : public brem_test::networks::refusal_test {
protected:
    // Compiles the network at version 4; the binary must read without a
    // fault (the reader's scratch check among them) and the graph stages
    // keep the numbers.
    void expect_sound_plan(const std::vector<host_op>& ops) {
        ASSERT_NO_FATAL_FAILURE(expect_compiles(ops));
        EXPECT_EQ(oracle_report(ops), "");
    }
};

// [1,1,1,64] -> depthwise 1x1, multiplier 2 -> [1,1,1,128] -> sum over W
// (kept) -> reshape [1,1,128,1] -> PReLU with one slope -> output.
TEST_F(MemoryPlans, DepthwiseSumReshapePreluKeepsScratchApart) {
    const host_tensor input = float_act(1, "input", {1, 1, 1, 64});
    const host_tensor dw_out = float_act(4, "dw_out", {1, 1, 1, 128});
    const host_tensor sum_out = float_act(5, "sum_out", {1, 1, 1, 128});
    const host_tensor reshaped = float_act(6, "reshaped", {1, 1, 128, 1});
    const host_tensor out = float_act(8, "prelu_out", {1, 1, 128, 1});
    host_op sum = brem_test::unary(BREM_ADAPTOR_OP_REDUCE_SUM, "sum", dw_out, sum_out);
    sum.property(brem_test::int_property(0, {2})).property(brem_test::int_property(1, {1}));
    host_op reshape = brem_test::unary(BREM_ADAPTOR_OP_RESHAPE, "reshape", sum_out, reshaped);
    host_op prelu(BREM_ADAPTOR_OP_PRELU, "prelu");
    prelu.input(reshaped).input(float_constant(7, "slope", {1}, {0.25f})).output(out);
    expect_sound_plan({brem_test::graph_input(input),
                       depthwise("dw", input, float_constant(2, "dw_w", {1, 1, 1, 128}, ramp(128, 0.1f, -0.4f)),
                                 float_constant(3, "dw_b", {128}, ramp(128, 0.05f, -0.2f)), dw_out),
                       sum, reshape, prelu, brem_test::graph_output(out)});
}

struct slice_case {
    const char* name;
    uint32_t size;  // input height and width
    int32_t stride_h;
    int32_t stride_w;
};
void PrintTo(const slice_case& c, std::ostream* os) { *os << c.name; }

class MemoryPlansStridedSlice : public MemoryPlans, public ::testing::WithParamInterface<slice_case> {};

// [1,n,n,4] -> depthwise 3x3 -> [1,n-2,n-2,4] -> strided slice -> output. A
// last step short of a whole stride takes one element too: 1 pixel by 3
// gives 1 (not an empty tensor), 7 by 3 gives 3.
TEST_P(MemoryPlansStridedSlice, DepthwiseThenStridedSliceCompiles) {
    const slice_case& c = GetParam();
    const uint32_t n = c.size - 2;
    const uint32_t h = (n + c.stride_h - 1) / c.stride_h;
    const uint32_t w = (n + c.stride_w - 1) / c.stride_w;
    const int32_t end = static_cast<int32_t>(n);
    const host_tensor input = float_act(1, "input", {1, c.size, c.size, 4});
    const host_tensor dw_out = float_act(4, "dw_out", {1, n, n, 4});
    const host_tensor out = float_act(5, "slice_out", {1, h, w, 4});
    host_op slice = brem_test::unary(BREM_ADAPTOR_OP_STRIDED_SLICE, "slice", dw_out, out);
    slice.property(brem_test::int_property(0, {0, 1, 1, 0, end, c.stride_h, 0, end, c.stride_w, 0, 4, 1}));
    expect_sound_plan({brem_test::graph_input(input),
                       depthwise("dw", input, float_constant(2, "dw_w", {3, 3, 1, 4}, ramp(36, 0.1f, -0.4f)),
                                 float_constant(3, "dw_b", {4}, {0.1f, -0.1f, 0.2f, 0.0f}), dw_out),
                       slice, brem_test::graph_output(out)});
}

INSTANTIATE_TEST_SUITE_P(Strides, MemoryPlansStridedSlice,
                         ::testing::Values(slice_case{"one_pixel_stride3_hw", 3, 3, 3},
                                           slice_case{"one_pixel_stride3_w", 3, 1, 3},
                                           slice_case{"seven_stride3_hw", 9, 3, 3},
                                           slice_case{"six_stride2_hw", 8, 2, 2}),
                         [](const ::testing::TestParamInfo<slice_case>& info) { return std::string(info.param.name); });

// [1,2,2,3] -> transposed convolution 1x1 to 5 channels -> every third row
// and column -> [1,1,1,5] -> output, FLOAT32.
TEST_F(MemoryPlans, DeconvThenStridedSliceCompiles) {
    const host_tensor input = float_act(1, "input", {1, 2, 2, 3});
    const host_tensor deconv_out = float_act(4, "deconv_out", {1, 2, 2, 5});
    const host_tensor out = float_act(5, "slice_out", {1, 1, 1, 5});
    host_op deconv(BREM_ADAPTOR_OP_TRANSPOSE_CONV2D, "deconv");
    deconv.input(input)
        .input(float_constant(2, "deconv_w", {1, 1, 3, 5}, ramp(15, 0.1f, -0.4f)))
        .input(float_constant(3, "deconv_b", {5}, {0.1f, -0.1f, 0.2f, 0.0f, 0.3f}))
        .output(deconv_out);
    deconv.property(brem_test::int_property(0, {1, 1})).property(brem_test::int_property(1, {0, 0, 0, 0}));
    host_op slice = brem_test::unary(BREM_ADAPTOR_OP_STRIDED_SLICE, "slice", deconv_out, out);
    slice.property(brem_test::int_property(0, {0, 1, 1, 0, 2, 3, 0, 2, 3, 0, 5, 1}));
    expect_sound_plan({brem_test::graph_input(input), deconv, slice, brem_test::graph_output(out)});
}

// [1,3,3,4] INT8 -> 3x3 convolution -> tanh -> log -> every second column
// [1,3,2,4] -> reshape [1,1,24,1] -> pad H and W by 1 -> output. The
// reshape and the pad's input are views of the slice's output and of the
// pad's output: a view as large as the bytes it looks at. The oracle is not
// asked: the log of the non-positive values the tanh gives has no number to
// keep.
TEST_F(MemoryPlans, SliceReshapePadViewsFitTheirRoots) {
    using brem_test::networks::activation;
    using brem_test::networks::kInt8;
    const host_tensor input = activation(1, "input", {1, 3, 3, 4});
    const host_tensor conv_out = activation(4, "conv_out", {1, 3, 3, 4}, kInt8, 0.1f);
    const host_tensor tanh_out = activation(5, "tanh_out", {1, 3, 3, 4}, kInt8, 1.0f / 128.0f);
    const host_tensor log_out = activation(6, "log_out", {1, 3, 3, 4}, kInt8, 0.05f);
    const host_tensor sliced = activation(7, "slice_out", {1, 3, 2, 4}, kInt8, 0.05f);
    const host_tensor reshaped = activation(8, "reshaped", {1, 1, 24, 1}, kInt8, 0.05f);
    const host_tensor out = activation(9, "pad_out", {1, 3, 26, 1}, kInt8, 0.05f);
    host_op slice = brem_test::unary(BREM_ADAPTOR_OP_STRIDED_SLICE, "slice", log_out, sliced);
    slice.property(brem_test::int_property(0, {0, 1, 1, 0, 3, 1, 0, 3, 2, 0, 4, 1}));
    host_op pad = brem_test::unary(BREM_ADAPTOR_OP_PAD, "pad", reshaped, out);
    pad.property(brem_test::int_property(0, {0})).property(brem_test::int_property(1, {0, 0, 1, 1, 1, 1, 0, 0}));
    expect_compiles({brem_test::graph_input(input),
                     brem_test::networks::padded_conv("conv", input,
                                                      brem_test::networks::conv_weight(2, "conv_w", 4, 4, false),
                                                      brem_test::networks::conv_bias(3, "conv_b", 4, false),
                                                      conv_out, 1),
                     brem_test::unary(BREM_ADAPTOR_OP_TANH, "tanh", conv_out, tanh_out),
                     brem_test::unary(BREM_ADAPTOR_OP_LOG, "log", tanh_out, log_out), slice,
                     brem_test::unary(BREM_ADAPTOR_OP_RESHAPE, "reshape", sliced, reshaped), pad,
                     brem_test::graph_output(out)});
}

// [1,5,5,2] -> 3x3 average pool and, beside it, 3x3 depthwise -> clip ->
// add of the two [1,3,3,2] maps -> output. The clip works in place on the
// depthwise output, and its output, read by the accelerator's add, needs
// a stricter alignment than the depthwise output it shares memory with.
TEST_F(MemoryPlans, InPlaceClipOnALooserAlignmentCompiles) {
    const host_tensor input = float_act(1, "input", {1, 5, 5, 2});
    const host_tensor pooled = float_act(4, "pool_out", {1, 3, 3, 2});
    const host_tensor dw_out = float_act(5, "dw_out", {1, 3, 3, 2});
    const host_tensor clipped = float_act(6, "clip_out", {1, 3, 3, 2});
    const host_tensor out = float_act(7, "add_out", {1, 3, 3, 2});
    host_op pool = brem_test::unary(BREM_ADAPTOR_OP_AVG_POOL, "pool", input, pooled);
    pool.property(brem_test::int_property(0, {3, 3}))
        .property(brem_test::int_property(1, {1, 1}))
        .property(brem_test::int_property(2, {0, 0, 0, 0}));
    host_op clip = brem_test::unary(BREM_ADAPTOR_OP_CLIP, "clip", dw_out, clipped);
    clip.property(brem_test::float_property(0, {-0.5f})).property(brem_test::float_property(1, {0.5f}));
    expect_sound_plan({brem_test::graph_input(input), pool,
                       depthwise("dw", input, float_constant(2, "dw_w", {3, 3, 1, 2}, ramp(18, 0.1f, -0.4f)),
                                 float_constant(3, "dw_b", {2}, {0.1f, -0.1f}), dw_out),
                       clip, host_op(BREM_ADAPTOR_OP_ADD, "add").input(pooled).input(clipped).output(out),
                       brem_test::graph_output(out)});
}

// input -> `count` FLOAT32 ReLUs -> output. The ReLUs between the first
// and the last work in place; past the links a plan follows, the chain
// ends and the next ReLU writes a buffer of its own.
std::vector<host_op> relu_chain(uint32_t count) {
    std::vector<host_op> ops{brem_test::graph_input(float_act(1, "t1", {1, 4, 4, 2}))};
    for (uint32_t k = 1; k <= count; ++k) {
        ops.push_back(brem_test::unary(BREM_ADAPTOR_OP_RELU, "relu_" + std::to_string(k),
                                       float_act(k, "t" + std::to_string(k), {1, 4, 4, 2}),
                                       float_act(k + 1, "t" + std::to_string(k + 1), {1, 4, 4, 2})));
    }
    ops.push_back(brem_test::graph_output(float_act(count + 1, "t" + std::to_string(count + 1), {1, 4, 4, 2})));
    return ops;
}

class MemoryPlansReluChain : public MemoryPlans, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(MemoryPlansReluChain, FloatChainCompiles) {
    ASSERT_NO_FATAL_FAILURE(expect_compiles(relu_chain(GetParam())));
    const zun_test_ixo_model read = model();
    EXPECT_EQ(read.graph_layers, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Lengths, MemoryPlansReluChain, ::testing::Values(103u, 104u, 300u));

// input [1,1,3,1] INT8 -> 15 one-filter 1x1 convolutions -> output. No
// order of its scratch pool reaches the pool's lower bound, and the search
// clock counts its trials at fewer units than they cost: under a clock that
// never passes the limit, the count of orders alone ends the search, at
// 4,096 orders rather than n^3.
TEST_F(MemoryPlans, SmallPoolSearchStopsAtTheTrialBound) {
    using brem_test::networks::activation;
    std::vector<host_op> ops{brem_test::graph_input(activation(1, "t1", {1, 1, 3, 1}))};
    for (uint32_t k = 1; k <= 15; ++k) {
        host_tensor weight(100 + k, "w" + std::to_string(k), brem_test::networks::kInt8, {1, 1, 1, 1});
        weight.constant(std::vector<int8_t>{static_cast<int8_t>(k % 2 == 0 ? 2 : -3)}).per_tensor(0.01f, 0, 8);
        host_op conv(BREM_ADAPTOR_OP_CONV2D, "conv" + std::to_string(k));
        conv.input(activation(k, "t" + std::to_string(k), {1, 1, 3, 1}))
            .input(weight)
            .output(activation(k + 1, "t" + std::to_string(k + 1), {1, 1, 3, 1}));
        conv.property(brem_test::int_property(0, {1, 1}))
            .property(brem_test::int_property(1, {0, 0, 0, 0}))
            .property(brem_test::int_property(3, {1, 1}));
        ops.push_back(conv);
    }
    ops.push_back(brem_test::graph_output(activation(16, "t16", {1, 1, 3, 1})));
    zun_test_search_clock_script clock({0});
    ASSERT_NO_FATAL_FAILURE(expect_compiles(ops));
    EXPECT_EQ(clock.readings(), 4096u);
}

// ---- a tensor read through a view and again directly ---------------------------

constexpr int32_t kUint8 = BREM_ADAPTOR_DATATYPE_UINT_8;

// On x's record: UINT8, scale 0.109755, offset -133.
host_tensor on_x_grid(uint32_t id, const std::string& name, dims_t dims) {
    host_tensor t(id, name, kUint8, std::move(dims));
    t.per_tensor(0.109755f, -133, 8);
    return t;
}

// A pool of a 1 x `kw` window, stride 1, W padded by `pad` on each side.
host_op pool_1xk(BremAdaptor_OpType_t code, const std::string& name, host_tensor in, host_tensor out, int32_t kw,
                 int32_t pad) {
    host_op op = brem_test::unary(code, name, std::move(in), std::move(out));
    op.property(brem_test::int_property(0, {1, kw}))
        .property(brem_test::int_property(1, {1, 1}))
        .property(brem_test::int_property(2, {0, 0, pad, pad}));
    return op;
}

// How the layer after the pool reads x's conversion again.
enum class rereader { concat_pool_first, concat_x_first, add };

struct reread_case {
    const char* name;
    BremAdaptor_OpType_t view_reader;  // the 1 x 1 pool of the slice
    rereader again;
};
void PrintTo(const reread_case& c, std::ostream* os) { *os << c.name; }

// x [1,1,1,32] -> strided slice of all of x -> 1 x 1 pool -> concatenation
// on W of (pool, x) -> [1,1,2,32] (or an addition of the two, [1,1,1,32])
// -> 1 x 3 average pool, W padded by 1 each side, the padding counted ->
// pad 2 rows at the bottom -> output, every tensor on x's record. The
// slice becomes a NOP whose output holds x's conversion (a view of it), and
// the concatenation reads that conversion directly after the pool: the
// conversion's bytes stay its own until then, and the concatenation's
// output is placed elsewhere.
std::vector<host_op> view_then_reread(const reread_case& c) {
    const uint32_t w = c.again == rereader::add ? 1 : 2;
    const host_tensor x = on_x_grid(1, "x", {1, 1, 1, 32});
    const host_tensor sliced = on_x_grid(2, "sliced", {1, 1, 1, 32});
    const host_tensor pooled = on_x_grid(3, "pooled", {1, 1, 1, 32});
    const host_tensor joined = on_x_grid(4, "joined", {1, 1, w, 32});
    const host_tensor smoothed = on_x_grid(5, "smoothed", {1, 1, w, 32});
    const host_tensor out = on_x_grid(6, "padded", {1, 3, w, 32});
    host_op slice = brem_test::unary(BREM_ADAPTOR_OP_STRIDED_SLICE, "slice", x, sliced);
    slice.property(brem_test::int_property(0, {0, 1, 1, 0, 1, 1, 0, 1, 1, 0, 32, 1}));
    host_op join(c.again == rereader::add ? BREM_ADAPTOR_OP_ADD : BREM_ADAPTOR_OP_CONCAT, "join");
    (c.again == rereader::concat_x_first ? join.input(x).input(pooled) : join.input(pooled).input(x)).output(joined);
    if (c.again != rereader::add) {
        join.property(brem_test::int_property(0, {2}));
    }
    host_op smooth = pool_1xk(BREM_ADAPTOR_OP_AVG_POOL, "smooth", joined, smoothed, 3, 1);
    smooth.property({3, brem_test::property_value(BREM_ADAPTOR_DATATYPE_BOOL_8, {1})});
    host_op pad = brem_test::unary(BREM_ADAPTOR_OP_PAD, "pad", smoothed, out);
    pad.property(brem_test::int_property(0, {0})).property(brem_test::int_property(1, {0, 0, 0, 2, 0, 0, 0, 0}));
    return {brem_test::graph_input(x),
            slice,
            pool_1xk(c.view_reader, "pool", sliced, pooled, 1, 0),
            join,
            smooth,
            pad,
            brem_test::graph_output(out)};
}

class MemoryPlansReread : public MemoryPlans, public ::testing::WithParamInterface<reread_case> {};

TEST_P(MemoryPlansReread, LaterReaderKeepsOffTheOperandItReads) {
    const std::vector<host_op> ops = view_then_reread(GetParam());
    ASSERT_NO_FATAL_FAILURE(expect_compiles(ops));
    // The evaluator computes every node: the graph stages keep the host's
    // values.
    ASSERT_NO_FATAL_FAILURE(fresh());
    EXPECT_EQ(oracle(ops, kOracleSeed), "");
}

INSTANTIATE_TEST_SUITE_P(Networks, MemoryPlansReread,
                         ::testing::Values(reread_case{"max_pool_first", BREM_ADAPTOR_OP_MAX_POOL,
                                                       rereader::concat_pool_first},
                                           reread_case{"x_first", BREM_ADAPTOR_OP_MAX_POOL, rereader::concat_x_first},
                                           reread_case{"avg_pool_first", BREM_ADAPTOR_OP_AVG_POOL,
                                                       rereader::concat_pool_first},
                                           reread_case{"max_pool_added", BREM_ADAPTOR_OP_MAX_POOL, rereader::add}),
                         [](const ::testing::TestParamInfo<reread_case>& info) { return std::string(info.param.name); });

}  // namespace
