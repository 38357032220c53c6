// Host networks whose tensors or properties cannot describe a computation:
// weights that read other channels than the data holds, declared output
// shapes the op does not give, property values no op computes with, gather
// indices past their axis and per-channel scales without a multiplier. Each
// must be refused by add_node or finalize with a line naming the node (or
// tensor), what was given and what was needed, never compiled into a
// binary. And the sound neighbours of each keep compiling.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "include/BremAdaptor.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_test_networks.h"

namespace {

using namespace brem_test;
using namespace brem_test::corrections;
using namespace brem_test::networks;

// Builds small operator networks as lists of host_op, graph input first and graph outputs last, in
// which ops are joined by the tensor ids they repeat. Builder functions take the one quantity a
// case wants to spoil and keep the rest consistent. Tables of refused_case hold such builders with
// the expected log text, and one parameterized test compiles each network and searches the log.
// The closing tests send sound networks through the same builders or assemble one by hand, so a
// rule that grows too strict shows up there.
const std::vector<BremAdaptor_Config_t> kVersion4 = {{BREM_ADAPTOR_CONFIG_VORN_VERSION, 4}};
// Property key of the group count; conv_network sets it for CONV2D alone.
constexpr uint32_t kGroupKey = 2;
// Two pads of this size around 8 rows make 2 x 2147483647 + 8 = 4294967302, just past 2^32 =
// 4294967296. Kept to 32 bits, that sum would wrap to a harmless-looking 6.
constexpr int32_t kHuge = std::numeric_limits<int32_t>::max();

// A [k, k, in, out] INT8 weight of ones, one scale for all of it or one per
// output channel.
host_tensor ones_weight(const std::string& name, dims_t dims, std::vector<float> channel_scales = {}) {
    // The product is taken in size_t, and before dims is moved into the tensor below.
    size_t count = 1;
    for (uint32_t d : dims) count *= d;
    // The id is fixed at 2, which suits networks with one weight. A network with more weights must
    // overwrite the id of each further one, as the small CNN test does.
    host_tensor t(2, name, kInt8, std::move(dims));
    t.constant(std::vector<int8_t>(count, 1));
    if (channel_scales.empty()) {
        t.per_tensor(0.01f, 0, 8);
    } else {
        // Axis 3 is the output channel of the [k, k, in, out] layout, so callers pass as many
        // scales as dims[3]: two for a [3, 3, 4, 2] weight.
        t.per_channel(3, scales(std::move(channel_scales), 8));
    }
    return t;
}

// The cases fill this aggregate by position with code, input, weight, bias_values and output, and
// leave the remaining fields at their defaults. Reordering the fields, or putting a new one among
// the first five, changes what those braces mean.
struct conv_spec {
    BremAdaptor_OpType_t code = BREM_ADAPTOR_OP_CONV2D;
    dims_t input;
    host_tensor weight;
    // Held apart from the weight so that a case can give a bias whose length differs from the
    // filter count, such as 4 values for 8 filters.
    uint32_t bias_values;
    // The shape the host declares. Nothing here computes or checks it, which is what lets a case
    // declare a wrong one.
    dims_t output;
    std::vector<int32_t> stride{1, 1};
    // The first two values belong to spatial axis 0: a pooling given (kHuge, kHuge, 0, 0) in the
    // same layout is refused for that axis.
    std::vector<int32_t> pads{0, 0, 0, 0};
    std::vector<int32_t> dilation{1, 1};
    int32_t group = 1;
};

// input -> one convolution "conv_1" (bias of zeros) -> output, INT8.
std::vector<host_op> conv_network(conv_spec s) {
    // Tensor ids are 1 for the input, 2 for the weight (set by ones_weight), 3 for the bias and 4
    // for the output. The spec is taken by value, so its weight can be moved into the op.
    host_op conv(s.code, "conv_1");
    conv.input(activation(1, "input", s.input))
        .input(std::move(s.weight))
        .input(zero_bias(3, "conv_b", kInt8, s.bias_values))
        .output(activation(4, "conv_out", s.output, kInt8, 0.1f))
        .property(int_property(kStrideKey, s.stride))
        .property(int_property(kPaddingKey, s.pads));
    // Key 3 of a transposed convolution is its output padding.
    if (s.code != BREM_ADAPTOR_OP_TRANSPOSE_CONV2D) {
        conv.property(int_property(kDilationKey, s.dilation));
    }
    if (s.code == BREM_ADAPTOR_OP_CONV2D) {
        // The value goes in unaltered, so a group of 0 or -1 reaches the adaptor. The other
        // convolution kinds get no group property, and setting s.group for them has no effect.
        conv.property(int_property(kGroupKey, {s.group}));
    }
    // The graph ends describe tensors 1 and 4 again with the same shape, type and scale as the op
    // does; change both places together.
    return {graph_input(activation(1, "input", s.input)), conv,
            graph_output(activation(4, "conv_out", s.output, kInt8, 0.1f))};
}

// input -> "node" of `code` with `props` -> output, INT8 at one scale (or
// an output of `out_type` without quantization).
std::vector<host_op> single(BremAdaptor_OpType_t code, dims_t in, dims_t out, std::vector<host_property> props,
                            int32_t out_type = kInt8) {
    // The op gets a single input here. A case that needs a second one adds it to the returned
    // list.
    host_op op(code, "node");
    op.input(activation(1, "input", in)).output(activation(2, "node_out", out, out_type));
    // Iterating by non-const reference lets each property be moved out of the by-value vector.
    for (host_property& p : props) {
        op.property(std::move(p));
    }
    // The op under test sits at index 1, between the graph ends; the concatenation case relies on
    // that position.
    return {graph_input(activation(1, "input", in)), op, graph_output(activation(2, "node_out", out, out_type))};
}

// Kernel, stride and padding of a pooling, in that key order.
std::vector<host_op> pool(BremAdaptor_OpType_t code, std::vector<int32_t> kernel, std::vector<int32_t> stride,
                          std::vector<int32_t> pads, dims_t out) {
    // The input is fixed at 8 x 8 with 4 channels, so without pads the padded input in the refusal
    // messages is 8. The output shape is the caller's and is not derived from the kernel.
    return single(code, {1, 8, 8, 4}, std::move(out),
                  {int_property(0, std::move(kernel)), int_property(1, std::move(stride)),
                   int_property(2, std::move(pads))});
}

// input [1, 4, 4, 4] -> gather on `axis` (the channels) with constant INT32
// indices -> output.
std::vector<host_op> gather(std::vector<int32_t> indices, int32_t axis = 3) {
    host_tensor index(5, "gather_idx", kInt32, {static_cast<uint32_t>(indices.size())});
    index.constant(indices);
    // The last dimension follows the number of indices, so two indices declare [1, 4, 4, 2]. The
    // shape stays right for axis 3 whatever the index values are, leaving a bad index or axis as
    // the only thing to refuse.
    const dims_t out{1, 4, 4, static_cast<uint32_t>(indices.size())};
    host_op op(BREM_ADAPTOR_OP_GATHER, "node");
    op.input(activation(1, "input", {1, 4, 4, 4})).input(index).output(activation(2, "node_out", out));
    op.property(int_property(0, {axis}));
    return {graph_input(activation(1, "input", {1, 4, 4, 4})), op, graph_output(activation(2, "node_out", out))};
}

// input [1, 16] -> fully connected with weight [n, k] -> [1, n].
std::vector<host_op> fully_connected(uint32_t n, uint32_t k) {
    // The input holds 16 values, so a k of 16 is the one that fits; any other k makes the weight's
    // rows disagree with the data. The bias and output follow n and stay consistent.
    host_tensor weight(2, "fc_w", kInt8, {n, k});
    weight.constant(std::vector<int8_t>(size_t{n} * k, 1)).per_tensor(0.01f, 0, 8);
    host_op fc(BREM_ADAPTOR_OP_FULLY_CONNECTED, "fc_1");
    fc.input(activation(1, "input", {1, 16})).input(weight).input(zero_bias(3, "fc_b", kInt8, n));
    fc.output(activation(4, "fc_out", {1, n})).property(int_property(0, {0}));
    return {graph_input(activation(1, "input", {1, 16})), fc, graph_output(activation(4, "fc_out", {1, n}))};
}

// Float A [1, 4, 16] x constant B [k, 8] -> [1, 4, 8].
std::vector<host_op> matmul(uint32_t k) {
    // A has 16 columns, so the product exists for k = 16 only. Only B's row count varies, while
    // the declared output [1, 4, 8] is what a fitting B would give.
    host_tensor b(2, "mm_b", kFloat, {k, 8});
    b.constant(std::vector<float>(size_t{k} * 8, 0.5f));
    host_op mm(BREM_ADAPTOR_OP_MATMUL, "mm_1");
    mm.input(activation(1, "input", {1, 4, 16}, kFloat)).input(b).output(activation(3, "mm_out", {1, 4, 8}, kFloat));
    return {graph_input(activation(1, "input", {1, 4, 16}, kFloat)), mm,
            graph_output(activation(3, "mm_out", {1, 4, 8}, kFloat))};
}

// INT8 input [1, 5, 2, 2] -> rows 0 .. 5 step 2 -> [1, `rows`, 2, 2] ->
// transpose (0, 3, 2, 1) -> [1, 2, 2, rows], read by a hard swish (output
// 0) and a bilinear resize to [1, 8, 8, rows] (output 1).
std::vector<host_op> slice_transpose(uint32_t rows) {
    // Every shape after the slice follows the declared row count. With rows = 2 the slice is
    // therefore the one op whose declaration is wrong, and with rows = 3 the whole chain agrees.
    const dims_t sliced{1, rows, 2, 2};
    const dims_t moved{1, 2, 2, rows};
    host_op slice = unary(BREM_ADAPTOR_OP_STRIDED_SLICE, "slice_1", activation(1, "input", {1, 5, 2, 2}),
                          activation(2, "sliced", sliced));
    // One (begin, end, stride) triple per dimension: (0, 1, 1), (0, 5, 2), (0, 2, 1), (0, 2, 1).
    // Only the second one skips, taking rows 0, 2 and 4.
    slice.property(int_property(0, {0, 1, 1, 0, 5, 2, 0, 2, 1, 0, 2, 1}));
    host_op transpose =
        unary(BREM_ADAPTOR_OP_TRANSPOSE, "transpose_1", activation(2, "sliced", sliced), activation(3, "moved", moved));
    // Output dimension i takes input dimension perm[i], so [1, rows, 2, 2] becomes [1, 2, 2, rows]
    // and the rows end up as channels.
    transpose.property(int_property(0, {0, 3, 2, 1}));
    host_op swish = unary(BREM_ADAPTOR_OP_HARD_SWISH, "swish_1", activation(3, "moved", moved),
                          activation(4, "swish_out", moved, kInt8, 0.1f));
    host_op resize = unary(BREM_ADAPTOR_OP_RESIZE_BILINEAR, "resize_1", activation(3, "moved", moved),
                           activation(5, "resized", {1, 8, 8, rows}));
    // The two resize properties are BOOL_8 values, so they are built with property_value instead
    // of int_property.
    resize.property({0, property_value(BREM_ADAPTOR_DATATYPE_BOOL_8, {0})});
    resize.property({1, property_value(BREM_ADAPTOR_DATATYPE_BOOL_8, {1})});
    return {graph_input(activation(1, "input", {1, 5, 2, 2})),
            slice,
            transpose,
            swish,
            resize,
            graph_output(activation(4, "swish_out", moved, kInt8, 0.1f)),
            graph_output(activation(5, "resized", {1, 8, 8, rows}))};
}

// ---- Refused networks ----

struct refused_case {
    // Becomes the suffix of the gtest test name, so it may hold only letters, digits and
    // underscores and must be unique within its table.
    const char* name;
    // A function instead of a finished network, so that the tensors are built when the test runs
    // and not while the tables are being registered.
    std::function<std::vector<host_op>()> network;
    const char* node;  // the node the refusal line names
    // Matched as a substring, so a case may quote just the part of the message that matters to it.
    // Rewording a message in the adaptor means updating these strings.
    const char* rule;  // what the line says was given and needed
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of refused_case.
// Without it a failing case would be printed as raw bytes.
void PrintTo(const refused_case& c, std::ostream* os) { *os << c.name; }

// Joins the refusal_test fixture to gtest's parameter interface, so that one test body serves all
// four tables below.
class BremAdaptorUncomputable : public refusal_test, public ::testing::WithParamInterface<refused_case> {};

// Checks three things in turn: the compile does not succeed, some log line names the node, and the
// log holds the expected rule text. The log is attached to every check, so a failure shows what
// was said instead.
TEST_P(BremAdaptorUncomputable, IsRefusedNamingTheNodeAndTheRule) {
    const refused_case& c = GetParam();
    EXPECT_NE(compile(c.network(), kVersion4), kOk) << mLog;
    const std::vector<std::string> lines = naming(mLog, c.node);
    // Stops the test here when the node is not named; the rule text is then not looked for.
    ASSERT_FALSE(lines.empty()) << mLog;
    EXPECT_NE(mLog.find(c.rule), std::string::npos) << mLog;
}

// Only the weight's input channel count is wrong: 8 at group 1 does not cover the 16 channels. The
// 32 filters, 32 bias values and 32 output channels agree.
conv_spec pointwise_8_on_16() {
    return {BREM_ADAPTOR_OP_CONV2D, {1, 16, 16, 16}, ones_weight("conv_w", {1, 1, 8, 32}), 32, {1, 16, 16, 32}};
}

// With pads of 1, dilation 1 and group 1 this network is sound, since (8 + 2 - 3) / 1 + 1 = 8
// matches the declared output. Each case changes one of the three arguments, so the refusal can be
// tied to that value.
conv_spec three_by_three(std::vector<int32_t> pads, std::vector<int32_t> dilation, int32_t group) {
    conv_spec s{BREM_ADAPTOR_OP_CONV2D, {1, 8, 8, 8}, ones_weight("conv_w", {3, 3, 8, 8}), 8, {1, 8, 8, 8}};
    s.pads = std::move(pads);
    s.dilation = std::move(dilation);
    s.group = group;
    return s;
}

// Spatial sizes fit in these cases, so the channel counts are what is left to refuse. A 3 x 3
// kernel without pads on 8 rows gives 8 - 3 + 1 = 6, the size the outputs declare.
INSTANTIATE_TEST_SUITE_P(
    WeightChannels, BremAdaptorUncomputable,
    ::testing::Values(
        refused_case{"pointwise_weight_of_8_on_16_channels", [] { return conv_network(pointwise_8_on_16()); }, "conv_1",
                     "weight conv_w [1, 1, 8, 32] at group 1 reads 8 input channels (32 filters); the "
                     "input has 16"},
        refused_case{
            "weight_of_4_on_3_channels",
            [] {
                return conv_network(
                    {BREM_ADAPTOR_OP_CONV2D, {1, 8, 8, 3}, ones_weight("conv_w", {3, 3, 4, 16}), 16, {1, 6, 6, 16}});
            },
            "conv_1", "reads 4 input channels (16 filters); the input has 3"},
        refused_case{"weight_of_4_on_3_channels_per_channel",
                     [] {
                         // The same mismatch with one scale per filter: the refusal must not
                         // depend on how the weight is quantized. Two filters keep the list of
                         // scales short.
                         return conv_network({BREM_ADAPTOR_OP_CONV2D, {1, 8, 8, 3},
                                              ones_weight("conv_w", {3, 3, 4, 2}, {0.01f, 0.02f}), 2, {1, 6, 6, 2}});
                     },
                     "conv_1", "reads 4 input channels (2 filters); the input has 3"},
        refused_case{"depthwise_filters_not_a_multiple_of_the_channels",
                     [] {
                         // 12 filters on 8 channels would need a multiplier of 1.5; 8 or 16
                         // filters would divide evenly.
                         return conv_network({BREM_ADAPTOR_OP_DEPTHWISE_CONV2D, {1, 8, 8, 8},
                                              ones_weight("conv_w", {3, 3, 1, 12}), 12, {1, 6, 6, 12}});
                     },
                     "conv_1", "a depthwise weight has 1 input channel and C x multiplier filters (a multiple of 8)"},
        refused_case{"bias_of_4_for_8_filters",
                     [] {
                         return conv_network({BREM_ADAPTOR_OP_CONV2D, {1, 8, 8, 8}, ones_weight("conv_w", {3, 3, 8, 8}),
                                              4, {1, 6, 6, 8}});
                     },
                     "conv_1", "bias conv_b [4] given; it holds one value per output channel (8)"},
        refused_case{"transposed_weight_of_3_on_4_channels",
                     [] {
                         conv_spec s{BREM_ADAPTOR_OP_TRANSPOSE_CONV2D,
                                     {1, 4, 4, 4},
                                     ones_weight("conv_w", {2, 2, 3, 4}),
                                     4,
                                     {1, 8, 8, 4}};
                         // Stride 2 makes the declared size right: (4 - 1) x 2 + 2 = 8. Only the
                         // weight's 3 input channels against 4 remain wrong.
                         s.stride = {2, 2};
                         return conv_network(std::move(s));
                     },
                     "conv_1", "reads 3 input channels (4 filters); the input has 4"},
        refused_case{"fully_connected_rows_of_12_on_16", [] { return fully_connected(8, 12); }, "fc_1",
                     "input input [1, 16] does not hold rows of the weight's 12 input channels"},
        refused_case{"matmul_of_16_columns_by_12_rows", [] { return matmul(12); }, "mm_1",
                     "input input [1, 4, 16] gives 16 input channels; mm_b [12, 8] reads 12"}),
    [](const ::testing::TestParamInfo<refused_case>& info) { return std::string(info.param.name); });

// Channels and property values are sound here, and the sizes are at fault. The reshape, for one,
// holds 1 x 16 x 16 x 1 = 256 elements and cannot become 105.
INSTANTIATE_TEST_SUITE_P(
    DeclaredShapes, BremAdaptorUncomputable,
    ::testing::Values(
        // (32 + 2 - 3) / 2 + 1 = 16.
        refused_case{"stride_2_declared_full_size",
                     [] {
                         conv_spec s{BREM_ADAPTOR_OP_CONV2D, {1, 32, 32, 3}, ones_weight("conv_w", {3, 3, 3, 16}), 16,
                                     {1, 32, 32, 16}};
                         // At stride 1 the declared 32 would be right (32 + 2 - 3 + 1), so this
                         // stride alone makes the declaration wrong.
                         s.stride = {2, 2};
                         s.pads = {1, 1, 1, 1};
                         return conv_network(std::move(s));
                     },
                     "conv_1", "output conv_out is declared [1, 32, 32, 16] but the op gives [1, 16, 16, 16]"},
        refused_case{"kernel_64_on_8_by_8",
                     [] {
                         conv_spec s{BREM_ADAPTOR_OP_CONV2D, {1, 8, 8, 3}, ones_weight("conv_w", {64, 64, 3, 4}), 4,
                                     {1, 8, 8, 4}};
                         // The pads widen the 8 rows to 8 + 1 + 1 = 10, the figure in the message,
                         // still far short of a kernel of 64.
                         s.pads = {1, 1, 1, 1};
                         return conv_network(std::move(s));
                     },
                     "conv_1", "kernel of 64 (64 dilated) given on spatial axis 0; it must fit the padded input of 10"},
        refused_case{"reshape_256_to_105", [] { return single(BREM_ADAPTOR_OP_RESHAPE, {1, 16, 16, 1}, {1, 105}, {}); },
                     "node", "output node_out is declared [1, 105] but the op gives 256 elements"},
        // ceil(5 / 2) = 3 rows: 0, 2 and 4.
        refused_case{"slice_declared_with_the_floor", [] { return slice_transpose(2); }, "slice_1",
                     "output sliced is declared [1, 2, 2, 2] but the op gives [1, 3, 2, 2]"}),
    [](const ::testing::TestParamInfo<refused_case>& info) { return std::string(info.param.name); });

// Each case carries one property value outside its range, and the message must state both the
// value and the limit. Several sit directly past the edge: axes 4 and -5 for rank 4, whose axes
// run from -4 to 3.
INSTANTIATE_TEST_SUITE_P(
    PropertyValues, BremAdaptorUncomputable,
    ::testing::Values(
        refused_case{"conv_padding_minus_1",
                     [] {
                         return conv_network(three_by_three({-1, -1, -1, -1}, {1, 1}, 1));
                     },
                     "conv_1", "padding (-1, -1) given on spatial axis 0; a pad is at least 0"},
        refused_case{
            "conv_padding_int_max",
            [] {
                return conv_network(three_by_three({kHuge, kHuge, kHuge, kHuge}, {1, 1}, 1));
            },
            "conv_1",
            "padding (2147483647, 2147483647) given on spatial axis 0; the padded input of 4294967302 is past 32 bits"},
        refused_case{"conv_dilation_0",
                     [] {
                         // Dilation 0 would shrink the 3-wide kernel to (3 - 1) x 0 + 1 = 1, a
                         // size that fits the input, so a check on fit alone would not catch it.
                         return conv_network(three_by_three({1, 1, 1, 1}, {0, 0}, 1));
                     },
                     "conv_1", "dilation 0 given; a dilation is at least 1"},
        refused_case{"conv_group_0",
                     [] {
                         return conv_network(three_by_three({1, 1, 1, 1}, {1, 1}, 0));
                     },
                     "conv_1", "group 0 given; a group is at least 1"},
        refused_case{"conv_group_minus_1",
                     [] {
                         return conv_network(three_by_three({1, 1, 1, 1}, {1, 1}, -1));
                     },
                     "conv_1", "group -1 given; a group is at least 1"},
        refused_case{"pool_kernel_0",
                     [] {
                         return pool(BREM_ADAPTOR_OP_MAX_POOL, {0, 0}, {1, 1}, {0, 0, 0, 0}, {1, 8, 8, 4});
                     },
                     "node", "kernel 0 given on spatial axis 0; a kernel is at least 1"},
        refused_case{"pool_kernel_past_the_padded_input",
                     [] {
                         // One more than the 8 rows, the smallest kernel that no longer fits. The
                         // pooling sets no dilation, so the dilated size in the message equals the
                         // kernel.
                         return pool(BREM_ADAPTOR_OP_MAX_POOL, {9, 9}, {1, 1}, {0, 0, 0, 0}, {1, 1, 1, 4});
                     },
                     "node", "kernel of 9 (9 dilated) given on spatial axis 0; it must fit the padded input of 8"},
        refused_case{"pool_stride_0",
                     [] {
                         // The declared 4 is what stride 2 would give, (8 - 2) / 2 + 1. Stride 0
                         // leaves no output size to compute, as it is the divisor.
                         return pool(BREM_ADAPTOR_OP_AVG_POOL, {2, 2}, {0, 0}, {0, 0, 0, 0}, {1, 4, 4, 4});
                     },
                     "node", "stride 0 given on spatial axis 0; a stride is at least 1"},
        refused_case{"avg_pool_padding_minus_5",
                     [] {
                         return pool(BREM_ADAPTOR_OP_AVG_POOL, {2, 2}, {2, 2}, {-5, -5, -5, -5}, {1, 4, 4, 4});
                     },
                     "node", "padding (-5, -5) given on spatial axis 0; a pad is at least 0"},
        refused_case{
            "max_pool_padding_int_max",
            [] {
                // Only the first pair is huge, so the message must name spatial axis 0.
                return pool(BREM_ADAPTOR_OP_MAX_POOL, {2, 2}, {2, 2}, {kHuge, kHuge, 0, 0}, {1, 4, 4, 4});
            },
            "node",
            "padding (2147483647, 2147483647) given on spatial axis 0; the padded input of 4294967302 is past 32 bits"},
        refused_case{"softmax_axis_7_of_rank_2",
                     [] {
                         return single(BREM_ADAPTOR_OP_SOFTMAX, {1, 8}, {1, 8}, {int_property(0, {7})});
                     },
                     "node", "axis 7 given; the input has rank 2 (axes -2 .. 1)"},
        refused_case{"log_softmax_axis_99_of_rank_2",
                     [] {
                         return single(BREM_ADAPTOR_OP_LOG_SOFTMAX, {1, 8}, {1, 8}, {int_property(0, {99})});
                     },
                     "node", "axis 99 given; the input has rank 2 (axes -2 .. 1)"},
        refused_case{"arg_max_axis_4_of_rank_4",
                     [] {
                         // An INT32 output, since an arg max yields positions and not values on
                         // the input's scale.
                         return single(BREM_ADAPTOR_OP_ARGMAX, {1, 4, 4, 4}, {1, 4, 4, 1}, {int_property(0, {4})}, kInt32);
                     },
                     "node", "axis 4 given; the input has rank 4 (axes -4 .. 3)"},
        refused_case{"reduce_axis_minus_5_of_rank_4",
                     [] {
                         return single(BREM_ADAPTOR_OP_REDUCE_SUM, {1, 4, 4, 4}, {1, 4, 4, 1}, {int_property(0, {-5})});
                     },
                     "node", "axis -5 given; the input has rank 4 (axes -4 .. 3)"},
        refused_case{"gather_axis_minus_5_of_rank_4", [] { return gather({0, 1}, -5); }, "node",
                     "axis -5 given; the input has rank 4 (axes -4 .. 3)"},
        refused_case{"concat_axis_4_of_rank_4",
                     [] {
                         // The input joined to itself: a concatenation takes two.
                         std::vector<host_op> ops =
                             single(BREM_ADAPTOR_OP_CONCAT, {1, 4, 4, 4}, {1, 4, 4, 8}, {int_property(0, {4})});
                         // Index 1 is the op between the graph ends. The declared 8 channels are 4
                         // + 4, right for a join on axis 3, which leaves axis 4 as the fault.
                         ops[1].input(activation(1, "input", {1, 4, 4, 4}));
                         return ops;
                     },
                     "node", "axis 4 given; the input has rank 4 (axes -4 .. 3)"},
        refused_case{"transpose_axis_twice",
                     [] {
                         // Axis 1 appears twice and axis 3 not at all. As the last three
                         // dimensions are all 4, the output shape still looks right, so only a
                         // check of the permutation itself can refuse it.
                         return single(BREM_ADAPTOR_OP_TRANSPOSE, {1, 4, 4, 4}, {1, 4, 4, 4},
                                       {int_property(0, {0, 1, 1, 2})});
                     },
                     "node", "permutation [0, 1, 1, 2] given; the input has rank 4 (each of 0 .. 3 once)"},
        refused_case{"strided_slice_ranges_for_rank_5",
                     [] {
                         // Five triples for four dimensions. The first four cover the input in
                         // full and the fifth is surplus, so the count of 15 against 3 x 4 = 12 is
                         // the fault.
                         return single(BREM_ADAPTOR_OP_STRIDED_SLICE, {1, 4, 4, 4}, {1, 4, 4, 4},
                                       {int_property(0, {0, 1, 1, 0, 4, 1, 0, 4, 1, 0, 4, 1, 0, 1, 1})});
                     },
                     "node",
                     "property key 0 (ranges) holds 15 values ([0, 1, 1, 0, 4, 1, 0, 4, ... 15 values]); it takes 12 (a "
                     "(begin, end, stride) triple per dimension of the rank-4 input)"}),
    [](const ::testing::TestParamInfo<refused_case>& info) { return std::string(info.param.name); });

// These faults lie in constant data instead of shapes or properties. Each case pairs one bad entry
// with a sound one, so the message must also give the right position or channel.
INSTANTIATE_TEST_SUITE_P(
    ConstantValues, BremAdaptorUncomputable,
    ::testing::Values(
        refused_case{"gather_index_a_million", [] { return gather({1000000, 1}); }, "node",
                     "index 1000000 at position 0 of gather_idx given; the gathered axis holds 4 (indices -4 .. 3)"},
        refused_case{"gather_index_minus_7", [] { return gather({0, -7}); }, "node",
                     "index -7 at position 1 of gather_idx given; the gathered axis holds 4 (indices -4 .. 3)"},
        refused_case{"channel_scale_0",
                     [] {
                         return conv_network({BREM_ADAPTOR_OP_CONV2D, {1, 8, 8, 8},
                                              ones_weight("conv_w", {1, 1, 8, 2}, {0.01f, 0.0f}), 2, {1, 8, 8, 2}});
                     },
                     "conv_1", "tensor conv_w channel 1 has scale 0; a channel scale is a positive normal number"},
        refused_case{"channel_scale_denormal",
                     [] {
                         // 1e-45f rounds to the smallest denormal float, which prints as
                         // 1.4013e-45. It is above zero, so a check for positive values alone
                         // would let it through.
                         return conv_network({BREM_ADAPTOR_OP_CONV2D, {1, 8, 8, 8},
                                              ones_weight("conv_w", {1, 1, 8, 2}, {1e-45f, 0.01f}), 2, {1, 8, 8, 2}});
                     },
                     "conv_1", "tensor conv_w channel 0 has scale 1.4013e-45; a channel scale is a positive normal"},
        refused_case{"channel_scale_negative",
                     [] {
                         return conv_network({BREM_ADAPTOR_OP_CONV2D, {1, 8, 8, 8},
                                              ones_weight("conv_w", {1, 1, 8, 2}, {0.01f, -0.02f}), 2, {1, 8, 8, 2}});
                     },
                     "conv_1", "tensor conv_w channel 1 has scale -0.02; a channel scale is a positive normal"}),
    [](const ::testing::TestParamInfo<refused_case>& info) { return std::string(info.param.name); });

// ---- Sound neighbours ----

// INT8 [1, 32, 32, 3] -> 3 x 3 convolution, 16 per-channel filters, stride
// 2, pad 1 ((32 + 2 - 3) / 2 + 1 = 16) -> ReLU -> depthwise 3 x 3, pad 1 ->
// 1 x 1 convolution to 32 -> average pool 16 x 16 -> fully connected (10)
// -> softmax -> output: every declared shape is the one its op gives.
TEST_F(refusal_test, SmallCnnWithEveryShapeAsItsOpGivesCompiles) {
    std::vector<float> conv_scales(16, 0.01f);
    // Unlike conv_network, this test sets no group property on its plain convolutions, so it also
    // covers compiling without one.
    host_op conv1(BREM_ADAPTOR_OP_CONV2D, "conv1");
    conv1.input(activation(1, "input", {1, 32, 32, 3}))
        .input(ones_weight("conv1_w", {3, 3, 3, 16}, conv_scales))
        .input(zero_bias(3, "conv1_b", kInt8, 16))
        .output(activation(4, "conv1_out", {1, 16, 16, 16}, kInt8, 0.1f))
        .property(int_property(kStrideKey, {2, 2}))
        .property(int_property(kPaddingKey, {1, 1, 1, 1}))
        .property(int_property(kDilationKey, {1, 1}));
    host_op relu = unary(BREM_ADAPTOR_OP_RELU, "relu1", activation(4, "conv1_out", {1, 16, 16, 16}, kInt8, 0.1f),
                         activation(5, "relu1_out", {1, 16, 16, 16}, kInt8, 0.1f));
    host_tensor dw_w = ones_weight("dw_w", {3, 3, 1, 16});
    // ones_weight gave this tensor id 2, which conv1_w already holds; the ids must differ for the
    // two weights to stay separate tensors.
    dw_w.id = 6;
    host_op dw(BREM_ADAPTOR_OP_DEPTHWISE_CONV2D, "dw1");
    dw.input(activation(5, "relu1_out", {1, 16, 16, 16}, kInt8, 0.1f))
        .input(dw_w)
        .input(zero_bias(7, "dw_b", kInt8, 16))
        .output(activation(8, "dw_out", {1, 16, 16, 16}, kInt8, 0.1f))
        .property(int_property(kStrideKey, {1, 1}))
        .property(int_property(kPaddingKey, {1, 1, 1, 1}))
        .property(int_property(kDilationKey, {1, 1}));
    host_tensor pw_w = ones_weight("pw_w", {1, 1, 16, 32});
    // Moved off id 2 for the same reason as dw_w.
    pw_w.id = 9;
    host_op pw(BREM_ADAPTOR_OP_CONV2D, "pw1");
    pw.input(activation(8, "dw_out", {1, 16, 16, 16}, kInt8, 0.1f))
        .input(pw_w)
        .input(zero_bias(10, "pw_b", kInt8, 32))
        .output(activation(11, "pw_out", {1, 16, 16, 32}, kInt8, 0.1f))
        .property(int_property(kStrideKey, {1, 1}))
        .property(int_property(kPaddingKey, {0, 0, 0, 0}))
        .property(int_property(kDilationKey, {1, 1}));
    // This local name hides the pool builder for the rest of the test. The 16 x 16 kernel covers
    // the whole map, so (16 - 16) / 1 + 1 = 1 row and column remain.
    host_op pool = unary(BREM_ADAPTOR_OP_AVG_POOL, "pool1", activation(11, "pw_out", {1, 16, 16, 32}, kInt8, 0.1f),
                         activation(12, "pool_out", {1, 1, 1, 32}, kInt8, 0.1f));
    pool.property(int_property(0, {16, 16})).property(int_property(1, {1, 1})).property(int_property(2, {0, 0, 0, 0}));
    host_tensor fc_w(13, "fc_w", kInt8, {10, 32});
    // 10 outputs x 32 inputs = 320 weights; the 32 matches the channels left by the pooling.
    fc_w.constant(std::vector<int8_t>(320, 1)).per_tensor(0.01f, 0, 8);
    host_op fc(BREM_ADAPTOR_OP_FULLY_CONNECTED, "fc1");
    fc.input(activation(12, "pool_out", {1, 1, 1, 32}, kInt8, 0.1f))
        .input(fc_w)
        .input(zero_bias(14, "fc_b", kInt8, 10))
        .output(activation(15, "fc_out", {1, 10}, kInt8, 0.1f))
        .property(int_property(0, {0}));
    // At a scale of 1/256 the 256 steps of INT8 span a width of 1, the range of a probability. The
    // graph output below repeats the same scale.
    host_op softmax = unary(BREM_ADAPTOR_OP_SOFTMAX, "softmax1", activation(15, "fc_out", {1, 10}, kInt8, 0.1f),
                            activation(16, "probs", {1, 10}, kInt8, 1.0f / 256));
    softmax.property(int_property(0, {-1}));
    expect_compiles({graph_input(activation(1, "input", {1, 32, 32, 3})), conv1, relu, dw, pw, pool, fc, softmax,
                     graph_output(activation(16, "probs", {1, 10}, kInt8, 1.0f / 256))});
}

// The slice holds ceil(5 / 2) = 3 rows, as the host declares; the transpose
// then moves 3 channels, and the binary's layers agree with their buffers.
TEST_F(refusal_test, SliceOfThreeRowsAndItsTransposeCompile) { expect_compiles(slice_transpose(3)); }

// A 1 x 1 weight of 16 input channels on 16 channels, per-channel scales.
TEST_F(refusal_test, PointwiseWeightOfTheInputsChannelsCompiles) {
    // The sound counterpart of pointwise_8_on_16: the weight reads all 16 channels at group 1, and
    // its two filters match the two scales, bias values and output channels.
    expect_compiles(conv_network({BREM_ADAPTOR_OP_CONV2D, {1, 16, 16, 16},
                                  ones_weight("conv_w", {1, 1, 16, 2}, {0.01f, 0.02f}), 2, {1, 16, 16, 2}}));
}

// A depthwise convolution with multiplier 2: 8 channels, 16 filters.
TEST_F(refusal_test, DepthwiseWithMultiplierTwoIsNotRefusedForItsWeight) {
    // The result is left unchecked on purpose of the test's name: only a complaint about the
    // weight counts as a failure. The sizes fit, with 8 - 3 + 1 = 6 rows and 16 = 8 x 2 filters.
    compile(conv_network({BREM_ADAPTOR_OP_DEPTHWISE_CONV2D, {1, 8, 8, 8}, ones_weight("conv_w", {3, 3, 1, 16}), 16,
                          {1, 6, 6, 16}}),
            kVersion4);
    EXPECT_EQ(mLog.find("weight conv_w"), std::string::npos) << mLog;
}

// A PAD's negative amounts crop: [1, 8, 8, 4] less one row and column on
// each side is [1, 6, 6, 4].
TEST_F(refusal_test, PadWithNegativeAmountsCompiles) {
    // Key 1 holds a (before, after) pair per dimension, so rows and columns each become 8 - 1 - 1
    // = 6. The rule that a pad is at least 0 holds for convolutions and poolings and must not
    // spread to this op.
    expect_compiles(single(BREM_ADAPTOR_OP_PAD, {1, 8, 8, 4}, {1, 6, 6, 4},
                           {int_property(0, {0}), int_property(1, {0, 0, -1, -1, -1, -1, 0, 0})}));
}

// Softmax over the last axis, counted from the end.
TEST_F(refusal_test, SoftmaxOverAxisMinusOneCompiles) {
    // For rank 2 the valid axes are -2 to 1, and -1 means axis 1, the one with 8 values.
    expect_compiles(single(BREM_ADAPTOR_OP_SOFTMAX, {1, 8}, {1, 8}, {int_property(0, {-1})}));
}

}  // namespace
