#ifndef BREM_ADAPTOR_CORRECTION_NETWORKS_H
#define BREM_ADAPTOR_CORRECTION_NETWORKS_H

// Networks a host hands over that once broke a compile or its numbers:
// convolutions whose output channels need aligning, a node reading one
// tensor on two ports, a standalone float PReLU with its channels last,
// bilinear upscales, and two convolutions sharing constant bytes. Shared by
// the tests that compile them and the graph-stage number check; free of
// GoogleTest.

#include <cstdint>
#include <string>
#include <vector>

#include "include/BremAdaptor.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_host_records.h"

namespace brem_test {
namespace corrections {

constexpr int32_t kInt8 = BREM_ADAPTOR_DATATYPE_INT_8;
constexpr int32_t kInt32 = BREM_ADAPTOR_DATATYPE_INT_32;
constexpr int32_t kFloat = BREM_ADAPTOR_DATATYPE_FLOAT_32;

// Property keys of the convolution records: stride, padding, group, dilation.
constexpr uint32_t kStrideKey = 0;
constexpr uint32_t kPaddingKey = 1;
constexpr uint32_t kDilationKey = 3;

inline std::vector<BremAdaptor_ScaleOffset_t> scales(std::vector<float> values, int32_t bitwidth) {
    std::vector<BremAdaptor_ScaleOffset_t> out;
    for (float s : values) {
        out.push_back({s, 0, bitwidth});
    }
    return out;
}

// An INT8 activation with a per-tensor encoding, or a float one.
inline host_tensor activation(uint32_t id, const std::string& name, dims_t dims, int32_t type = kInt8,
                              float scale = 0.05f) {
    host_tensor t(id, name, type, std::move(dims));
    if (type == kInt8) {
        t.per_tensor(scale, 0, 8);
    }
    return t;
}

// A [3, 3, in, out] INT8 weight (values cycling -3 .. 3) with one scale per
// output channel, or one scale for all of them.
inline host_tensor conv_weight(uint32_t id, const std::string& name, uint32_t in, uint32_t out, bool per_channel) {
    std::vector<int8_t> values(size_t{9} * in * out);
    for (size_t i = 0; i < values.size(); ++i) {
        values[i] = static_cast<int8_t>(static_cast<int>(i % 7) - 3);
    }
    host_tensor t(id, name, kInt8, {3, 3, in, out});
    t.constant(values);
    if (per_channel) {
        std::vector<float> s;
        for (uint32_t c = 0; c < out; ++c) {
            s.push_back(0.01f * static_cast<float>(c + 1));
        }
        t.per_channel(3, scales(s, 8));
    } else {
        t.per_tensor(0.01f, 0, 8);
    }
    return t;
}

// A [16, 3, 3, 8] INT8 weight in a model file's [O, H, W, I] order (O = 16,
// H = W = 3, I = 8), values w[o][h][w][i] = (o + 3h + 5w + 7i) mod 7 - 3 on
// one scale; or the same weight moved to [kh, kw, C_in, C_out]: element
// (o, h, w, i) goes to ((h x 3 + w) x 8 + i) x 16 + o.
inline host_tensor ohwi_weight(const std::string& name, bool transposed) {
    std::vector<int8_t> values(16 * 3 * 3 * 8);
    for (int o = 0; o < 16; ++o) {
        for (int h = 0; h < 3; ++h) {
            for (int w = 0; w < 3; ++w) {
                for (int i = 0; i < 8; ++i) {
                    const size_t at = transposed ? static_cast<size_t>(((h * 3 + w) * 8 + i) * 16 + o)
                                                 : static_cast<size_t>(((o * 3 + h) * 3 + w) * 8 + i);
                    values[at] = static_cast<int8_t>((o + 3 * h + 5 * w + 7 * i) % 7 - 3);
                }
            }
        }
    }
    host_tensor t(2, name, kInt8, transposed ? dims_t{3, 3, 8, 16} : dims_t{16, 3, 3, 8});
    t.constant(values).per_tensor(0.01f, 0, 8);
    return t;
}

// The INT32 bias matching conv_weight: scale input x weight per channel.
inline host_tensor conv_bias(uint32_t id, const std::string& name, uint32_t out, bool per_channel) {
    std::vector<int32_t> values(out);
    for (uint32_t c = 0; c < out; ++c) {
        values[c] = c % 2 == 0 ? 10 : -10;
    }
    host_tensor t(id, name, kInt32, {out});
    t.constant(values);
    if (per_channel) {
        std::vector<float> s;
        for (uint32_t c = 0; c < out; ++c) {
            s.push_back(0.05f * 0.01f * static_cast<float>(c + 1));
        }
        t.per_channel(0, scales(s, 32));
    } else {
        t.per_tensor(0.0005f, 0, 32);
    }
    return t;
}

// Stride 1, padding 1 on every side, dilation 1.
inline host_op& same_conv(host_op& op) {
    return op.property(int_property(kStrideKey, {1, 1}))
        .property(int_property(kPaddingKey, {1, 1, 1, 1}))
        .property(int_property(kDilationKey, {1, 1}));
}

// [1, 8, 8, 8] -> 3 x 3 convolution -> [1, 8, 8, filters]: the output
// channels grow to 8 (the bias and the post-processing parameters with them)
// and a slice takes them back.
inline std::vector<host_op> channel_aligned_conv(BremAdaptor_OpType_t code, bool per_channel, uint32_t filters) {
    host_op conv(code, "conv_1");
    conv.input(activation(1, "input", {1, 8, 8, 8}))
        .input(conv_weight(2, "weight", 8, filters, per_channel))
        .input(conv_bias(3, "bias", filters, per_channel))
        .output(activation(4, "conv_out", {1, 8, 8, filters}, kInt8, 0.1f));
    same_conv(conv);
    return {graph_input(activation(1, "input", {1, 8, 8, 8})), conv,
            graph_output(activation(4, "conv_out", {1, 8, 8, filters}, kInt8, 0.1f))};
}

// input [1, 4, 4, 8] -> node(x, x) -> 3 x 3 convolution (8 filters) ->
// output, the node's output of `joined_channels` channels.
inline std::vector<host_op> reads_twice(BremAdaptor_OpType_t code, uint32_t joined_channels) {
    const dims_t in_dims{1, 4, 4, 8};
    const dims_t joined{1, 4, 4, joined_channels};
    host_op node(code, "twice_1");
    node.input(activation(1, "input", in_dims)).input(activation(1, "input", in_dims));
    node.output(activation(2, "joined", joined, kInt8, 0.1f));
    if (code == BREM_ADAPTOR_OP_CONCAT) {
        node.property(int_property(0, {3}));
    }
    host_op conv(BREM_ADAPTOR_OP_CONV2D, "conv_1");
    conv.input(activation(2, "joined", joined, kInt8, 0.1f))
        .input(conv_weight(3, "weight", joined_channels, 8, false))
        .input(conv_bias(4, "bias", 8, false))
        .output(activation(5, "conv_out", {1, 4, 4, 8}, kInt8, 0.1f));
    same_conv(conv);
    return {graph_input(activation(1, "input", in_dims)), node, conv,
            graph_output(activation(5, "conv_out", {1, 4, 4, 8}, kInt8, 0.1f))};
}

// A float PReLU of `dims` with `slopes` slopes 0.125 (c + 1).
inline host_op float_prelu(const dims_t& dims, uint32_t slopes) {
    host_op op(BREM_ADAPTOR_OP_PRELU, "prelu_1");
    std::vector<float> values(slopes);
    for (uint32_t c = 0; c < slopes; ++c) {
        values[c] = 0.125f * static_cast<float>(c + 1);
    }
    host_tensor slope(2, "slope", kFloat, {slopes});
    slope.constant(values);
    op.input(activation(1, "input", dims, kFloat)).input(slope).output(activation(3, "prelu_out", dims, kFloat));
    return op;
}

// input -> the float PReLU alone (one slope per channel, channels last and
// differing from the height) -> output.
inline std::vector<host_op> standalone_float_prelu(const dims_t& dims) {
    return {graph_input(activation(1, "input", dims, kFloat)), float_prelu(dims, dims.back()),
            graph_output(activation(3, "prelu_out", dims, kFloat))};
}

// input -> bilinear resize (half-pixel coordinates) -> output, INT8.
inline std::vector<host_op> bilinear_upscale(const dims_t& input, const dims_t& output) {
    host_op resize = unary(BREM_ADAPTOR_OP_RESIZE_BILINEAR, "resize", activation(1, "input", input),
                           activation(2, "up", output));
    resize.property({0, property_value(BREM_ADAPTOR_DATATYPE_BOOL_8, {0})});
    resize.property({1, property_value(BREM_ADAPTOR_DATATYPE_BOOL_8, {1})});
    return {graph_input(activation(1, "input", input)), resize, graph_output(activation(2, "up", output))};
}

// A k x k convolution weight [k, k, in, out] of values cycling -2 .. 2
// from `offset` (INT8 at 0.01, or float tenths).
inline host_tensor cycled_weight(uint32_t id, const std::string& name, int32_t type, uint32_t k, uint32_t in,
                                 uint32_t out, int offset) {
    host_tensor t(id, name, type, {k, k, in, out});
    const size_t count = size_t{k} * k * in * out;
    if (type == kInt8) {
        std::vector<int8_t> values(count);
        for (size_t i = 0; i < count; ++i) values[i] = static_cast<int8_t>(static_cast<int>((i + offset) % 5) - 2);
        t.per_tensor(0.01f, 0, 8).constant(values);
    } else {
        std::vector<float> values(count);
        for (size_t i = 0; i < count; ++i) values[i] = 0.1f * static_cast<float>(static_cast<int>((i + offset) % 5) - 2);
        t.constant(values);
    }
    return t;
}

// A bias of `out` zeros in the activation's type (INT32 for INT8).
inline host_tensor zero_bias(uint32_t id, const std::string& name, int32_t type, uint32_t out) {
    if (type == kInt8) {
        host_tensor t(id, name, kInt32, {out});
        t.per_tensor(0.0005f, 0, 32).constant(std::vector<int32_t>(out, 0));
        return t;
    }
    host_tensor t(id, name, type, {out});
    t.constant(std::vector<float>(out, 0.0f));
    return t;
}

// Stride 1, padding `pad` on every side, dilation 1.
inline host_op padded_conv(const std::string& name, host_tensor in, host_tensor weight, host_tensor bias,
                           host_tensor out, int32_t pad = 0) {
    host_op op(BREM_ADAPTOR_OP_CONV2D, name);
    op.input(std::move(in)).input(std::move(weight)).input(std::move(bias)).output(std::move(out));
    op.property(int_property(kStrideKey, {1, 1}))
        .property(int_property(kPaddingKey, {pad, pad, pad, pad}))
        .property(int_property(kDilationKey, {1, 1}));
    return op;
}

// Two 1x1 convolutions of a [1, 4, 4, 8] input whose biases (all zero), and
// weights too when `same_weights`, hold the same bytes.
inline std::vector<host_op> duplicate_constants(int32_t type, bool same_weights) {
    const dims_t d{1, 4, 4, 8};
    return {graph_input(activation(1, "input", d, type)),
            padded_conv("conv0", activation(1, "input", d, type), cycled_weight(2, "w0", type, 1, 8, 8, 0),
                        zero_bias(3, "b0", type, 8), activation(4, "c0", d, type, 0.1f)),
            padded_conv("conv1", activation(4, "c0", d, type, 0.1f),
                        cycled_weight(5, "w1", type, 1, 8, 8, same_weights ? 0 : 1), zero_bias(6, "b1", type, 8),
                        activation(7, "c1", d, type, 0.1f)),
            graph_output(activation(7, "c1", d, type, 0.1f))};
}

} // namespace corrections
} // namespace brem_test

#endif
