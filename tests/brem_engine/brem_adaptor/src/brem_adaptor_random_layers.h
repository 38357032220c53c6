#ifndef BREM_ADAPTOR_RANDOM_LAYERS_H
#define BREM_ADAPTOR_RANDOM_LAYERS_H

// INT8 layers of the kind a converted model holds, with random weights of
// plausible scales from a fixed seed: per-channel weight records, INT32
// biases on the products of the input and weight steps, each layer's output
// spread over a few dozen steps of its grid. The host records collect in
// ops(); tensor ids count up from 1.

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "include/BremAdaptor.h"
#include "tests/brem_engine/brem_adaptor/src/brem_adaptor_host_records.h"

namespace brem_test {

class random_layers {
public:
    explicit random_layers(uint32_t seed) : mRandom(seed) {}

    std::vector<host_op>& ops() { return mOps; }

    // An INT8 activation record on `scale`.
    host_tensor activation(const std::string& name, dims_t dims, float scale, int32_t offset = 0) {
        host_tensor t(++mId, name, BREM_ADAPTOR_DATATYPE_INT_8, std::move(dims));
        t.per_tensor(scale, offset, 8);
        return t;
    }

    // A uniform integer in [lo, hi], mapped by hand from the generator's
    // bits (the standard distributions differ between libraries).
    int32_t uniform(int32_t lo, int32_t hi) {
        return lo + static_cast<int32_t>(mRandom() % static_cast<uint32_t>(hi - lo + 1));
    }

    // The weight step that spreads an output over about 30 of its steps for
    // an input spread over about 30 of its own, for `taps` products a
    // value, weights uniform over +-127 steps.
    static float weight_scale(uint32_t taps, float in_scale, float out_scale) {
        return 30.0f * out_scale / (30.0f * in_scale * 127.0f / std::sqrt(3.0f) * std::sqrt(static_cast<float>(taps)));
    }

    // Per-channel scales of a layer's weight: weight_scale() spread by
    // 0.75 .. 1.25 over the channels.
    static std::vector<float> channel_scales(uint32_t channels, uint32_t taps, float in_scale, float out_scale) {
        std::vector<float> scales;
        for (uint32_t c = 0; c < channels; ++c) {
            scales.push_back(weight_scale(taps, in_scale, out_scale) *
                             (0.75f + 0.5f * static_cast<float>(c) / static_cast<float>(channels)));
        }
        return scales;
    }

    // Weights uniform over +-127 steps; per tensor (`axis` < 0, the first
    // scale) or per channel along `axis`.
    host_tensor weights(const std::string& name, dims_t dims, const std::vector<float>& scales, int32_t axis) {
        size_t count = 1;
        for (uint32_t d : dims) count *= d;
        std::vector<int8_t> q(count);
        for (int8_t& v : q) v = static_cast<int8_t>(uniform(-127, 127));
        host_tensor t(++mId, name, BREM_ADAPTOR_DATATYPE_INT_8, std::move(dims));
        t.constant(q);
        if (axis < 0) {
            t.per_tensor(scales[0], 0, 8);
        } else {
            std::vector<BremAdaptor_ScaleOffset_t> entries;
            for (float s : scales) entries.push_back({s, 0, 8});
            t.per_channel(axis, entries);
        }
        return t;
    }

    // An INT32 bias uniform over +-400 steps of input step x weight step.
    host_tensor bias(const std::string& name, uint32_t channels, float in_scale, const std::vector<float>& w_scales,
                     bool per_channel) {
        std::vector<int32_t> q(channels);
        for (int32_t& v : q) v = uniform(-400, 400);
        host_tensor t(++mId, name, BREM_ADAPTOR_DATATYPE_INT_32, {channels});
        t.constant(q);
        if (per_channel) {
            std::vector<BremAdaptor_ScaleOffset_t> entries;
            for (float s : w_scales) entries.push_back({in_scale * s, 0, 32});
            t.per_channel(0, entries);
        } else {
            t.per_tensor(in_scale * w_scales[0], 0, 32);
        }
        return t;
    }

    // A k x k convolution of `in` (channel-last) to `channels`, padding
    // `pad` on every side, output on `out_scale`; depthwise (multiplier 1)
    // where `depthwise`.
    host_tensor conv(const std::string& name, const host_tensor& in, uint32_t channels, int32_t stride, uint32_t k,
                     float out_scale, int32_t pad, bool depthwise = false) {
        const uint32_t in_channels = in.dims[3];
        const auto out_extent = [&](uint32_t extent) {
            return (extent + 2 * static_cast<uint32_t>(pad) - k) / static_cast<uint32_t>(stride) + 1;
        };
        const float in_scale = in.quant.u.scaleOffsetEncoding.scale;
        const std::vector<float> scales =
            channel_scales(channels, k * k * (depthwise ? 1 : in_channels), in_scale, out_scale);
        host_tensor out = activation(name + "_out", {1, out_extent(in.dims[1]), out_extent(in.dims[2]), channels},
                                     out_scale);
        host_op op(depthwise ? BREM_ADAPTOR_OP_DEPTHWISE_CONV2D : BREM_ADAPTOR_OP_CONV2D, name);
        op.input(in)
            .input(weights(name + "_weight", {k, k, depthwise ? 1 : in_channels, channels}, scales, 3))
            .input(bias(name + "_bias", channels, in_scale, scales, true))
            .output(out);
        op.property(int_property(0, {stride, stride}))
            .property(int_property(1, {pad, pad, pad, pad}))
            .property(int_property(3, {1, 1}));
        mOps.push_back(op);
        return out;
    }

    // A leaky ReLU (a PReLU of one float slope `alpha`) onto `out_scale`.
    host_tensor leaky_relu(const std::string& name, const host_tensor& in, float alpha, float out_scale) {
        host_tensor slope(++mId, name + "_alpha", BREM_ADAPTOR_DATATYPE_FLOAT_32, {1});
        slope.constant(std::vector<float>{alpha});
        host_tensor out = activation(name + "_out", in.dims, out_scale);
        mOps.push_back(host_op(BREM_ADAPTOR_OP_PRELU, name).input(in).input(slope).output(out));
        return out;
    }

    // A constant PAD of `amounts` (before, after) rows and columns, the
    // fill 0, onto the input's grid.
    host_tensor pad(const std::string& name, const host_tensor& in, int32_t amount) {
        host_tensor out = activation(name + "_out",
                                     {1, in.dims[1] + 2 * static_cast<uint32_t>(amount),
                                      in.dims[2] + 2 * static_cast<uint32_t>(amount), in.dims[3]},
                                     in.quant.u.scaleOffsetEncoding.scale, in.quant.u.scaleOffsetEncoding.offset);
        host_op op = unary(BREM_ADAPTOR_OP_PAD, name, in, out);
        op.property(int_property(0, {0})).property(int_property(1, {0, 0, amount, amount, amount, amount, 0, 0}));
        mOps.push_back(op);
        return out;
    }

protected:
    std::mt19937 mRandom;
    uint32_t mId = 0;
    std::vector<host_op> mOps;
};

}  // namespace brem_test

#endif
