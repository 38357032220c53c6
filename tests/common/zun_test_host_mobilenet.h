#ifndef ZUN_TEST_HOST_MOBILENET_H
#define ZUN_TEST_HOST_MOBILENET_H

// A MobileNet-v2 handed to the library the way a host does, through the C
// API, in INT8 with per-tensor quantization (INT32 biases): a 3 x 3 stem of
// stride 2, the 17 inverted-residual blocks of the published layer list
// (1 x 1 expansion, 3 x 3 depthwise, 1 x 1 projection; the first block has
// no expansion; an ADD where the stride is 1 and the channels match), a
// 1 x 1 head, average pooling over the whole map and a fully connected
// classifier. ReLU6 is a CLIP to [0, 6]. Padding 1 on every side of the
// 3 x 3 layers. The width multiplier scales every channel count (rounded
// to a multiple of 8, never below 90% of the scaled count) except the
// head's at widths below 1. Header only and free of GoogleTest, so that
// benchmarks build the same network.
//
// Weights are Laplace-distributed bytes (most near 0), drawn per layer from
// a fixed seed, so every build of a network has the same bytes. With a
// weight seed they are what a trained network holds instead: uniform
// integers from that seed, with one scale per output channel, sized so that
// each layer spreads its output over a few dozen steps of its grid (each
// channel 0.75 to 1.25 times a gain that keeps that spread after a ReLU6
// halved it), and INT32 biases per channel of up to ten output steps.
// Records by tensor name replace those steps where given, as a calibration
// from a float run gives them (ranges differ per layer): the weights keep
// their real values (scales from the drawn steps) and the biases are stored
// again on the recorded input's step.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "include/BremAdaptor.h"
#include "tests/common/zun_test_host_networks.h"
#include "tests/common/zun_test_recorded_bytes.h"

struct zun_test_mobilenet_net {
    float width = 1.0f;
    uint32_t resolution = 224;
    uint32_t classes = 1000;
    // 0: the Laplace-distributed bytes on one scale; otherwise the seed of
    // per-channel weights of plausible scales (see above).
    uint32_t weight_seed = 0;
    // The step of a layer's output by tensor name (a convolution's, an
    // ADD's, the classifier's); a layer without one takes its drawn step.
    std::map<std::string, float> records;
};

class zun_test_host_mobilenet : public zun_test_host_records {
public:
    using description = zun_test_mobilenet_net;

    explicit zun_test_host_mobilenet(const zun_test_mobilenet_net& desc)
        : zun_test_host_records(BREM_ADAPTOR_DATATYPE_INT_8), mDesc(desc), mRandom(desc.weight_seed) {
        // (expansion t, output channels c, repeats n, first stride s)
        struct stage {
            uint32_t t, c, n, s;
        };
        constexpr stage kStages[] = {{1, 16, 1, 1},  {6, 24, 2, 2},  {6, 32, 3, 2}, {6, 64, 4, 2},
                                     {6, 96, 3, 1},  {6, 160, 3, 2}, {6, 320, 1, 1}};
        map current{activation("input", desc.resolution, desc.resolution, 3), desc.resolution, 3, kActivationScale};
        add_op("input", BREM_ADAPTOR_OP_INPUT, {}, {current.tensor}, {});
        current = relu6("stem", conv("stem", current, channels(32), 3, 2, 1));
        uint32_t block = 0;
        for (const stage& s : kStages) {
            for (uint32_t i = 0; i < s.n; ++i, ++block) {
                current = inverted_residual("block" + std::to_string(block), current, s.t, channels(s.c),
                                            i == 0 ? s.s : 1);
            }
        }
        const uint32_t head = desc.width > 1.0f ? channels(1280) : 1280;
        current = relu6("head", conv("head", current, head, 1, 1, 1));

        const float head_scale = scale_of(current);
        BremAdaptor_Tensor_t pooled = activation("pool_out", 1, 1, head, head_scale);
        add_op("pool", BREM_ADAPTOR_OP_AVG_POOL, {current.tensor}, {pooled},
               {int_list(0, {static_cast<int32_t>(current.size), static_cast<int32_t>(current.size)}),
                int_list(1, {1, 1}), int_list(2, {0, 0, 0, 0})});
        BremAdaptor_Tensor_t flat = tensor("flatten_out", data_type(), {1, head}, head_scale, 8);
        add_op("flatten", BREM_ADAPTOR_OP_RESHAPE, {pooled}, {flat}, {});
        const float logits_nominal = next_scale();
        BremAdaptor_Tensor_t logits =
            tensor("classifier_out", data_type(), {1, desc.classes}, recorded("classifier_out", logits_nominal), 8);
        add_op("classifier", BREM_ADAPTOR_OP_FULLY_CONNECTED,
               {flat, weight("classifier_weight", {desc.classes, head}, -1, head, current.nominal, logits_nominal),
                bias("classifier_bias", desc.classes, head_scale, current.nominal, logits_nominal)},
               {logits}, {int_list(0, {0})});
        add_op("output", BREM_ADAPTOR_OP_OUTPUT, {logits}, {}, {});
    }

    // Bytes of constant data: the INT8 weights and the INT32 biases.
    size_t weight_bytes() const { return mWeightBytes; }
    // Convolutions (the depthwise ones among them) and the classifier.
    uint32_t weighted_layers() const { return mWeightedLayers; }

private:
    static constexpr float kActivationScale = 0.05f;
    static constexpr float kWeightScale = 0.01f;
    // The gain of a layer with a weight seed: a ReLU6 keeps about half of
    // a spread's square, and 1.4 squared gives it back.
    static constexpr double kGain = 1.4;

    // An activation with its square spatial size and its channels, and the
    // step drawn for it (its record's where none is given).
    struct map {
        BremAdaptor_Tensor_t tensor;
        uint32_t size;
        uint32_t channels;
        float nominal;
    };
    // The recorded step of tensor `name`, or `drawn`.
    float recorded(const std::string& name, float drawn) const {
        auto found = mDesc.records.find(name);
        return found == mDesc.records.end() ? drawn : found->second;
    }

    uint32_t channels(uint32_t c) const {
        const float scaled = static_cast<float>(c) * mDesc.width;
        uint32_t rounded = std::max(8u, (static_cast<uint32_t>(scaled + 4.0f) / 8u) * 8u);
        if (static_cast<float>(rounded) < 0.9f * scaled) {
            rounded += 8;
        }
        return rounded;
    }

    BremAdaptor_Tensor_t activation(const std::string& name, uint32_t height, uint32_t width, uint32_t channels,
                                    float scale = kActivationScale) {
        return tensor(name, data_type(), {1, height, width, channels}, scale, 8);
    }
    static float scale_of(const map& m) { return m.tensor.quantizeParams.u.scaleOffsetEncoding.scale; }
    // The step of a layer's output: with a weight seed each its own, within
    // a factor of sqrt(2) of kActivationScale either way, as a trained
    // network's calibration gives them.
    float next_scale() {
        if (mDesc.weight_seed == 0) {
            return kActivationScale;
        }
        return kActivationScale * static_cast<float>(std::exp2(static_cast<double>(uniform(-500, 500)) / 1000.0));
    }
    // The weight of output channels along `axis` (one scale for all where
    // negative: a fully connected layer takes no other), `taps` products
    // each.
    BremAdaptor_Tensor_t weight(const std::string& name, std::vector<uint32_t> dims, int32_t axis, uint32_t taps,
                                float in_scale, float out_scale) {
        size_t count = 1;
        for (uint32_t d : dims) count *= d;
        const uint32_t channels = axis < 0 ? 1u : dims[static_cast<size_t>(axis)];
        BremAdaptor_Tensor_t t = tensor(name, data_type(), std::move(dims), kWeightScale, 8);
        ++mWeightedLayers;
        mWeightBytes += count;
        if (mDesc.weight_seed == 0) {
            attach<unsigned char>(t, keep_bytes(zun_test_laplace_bytes(count, mWeightedLayers, 8.0)), count);
            return t;
        }
        std::vector<int8_t> q(count);
        for (int8_t& v : q) v = static_cast<int8_t>(uniform(-127, 127));
        attach<int8_t>(t, keep_bytes(q), count);
        // Uniform over +-127 steps: a root mean square of 127 / sqrt(3)
        // steps; over `taps` products, sqrt(taps) times that.
        const double spread = 127.0 / std::sqrt(3.0) * std::sqrt(static_cast<double>(taps));
        mScales.clear();
        std::vector<BremAdaptor_ScaleOffset_t> entries;
        for (uint32_t c = 0; c < channels; ++c) {
            const double gain = kGain * (0.75 + 0.5 * static_cast<double>(c) / static_cast<double>(channels));
            mScales.push_back(static_cast<float>(gain * out_scale / (in_scale * spread)));
            entries.push_back({mScales.back(), 0, 8});
        }
        if (axis < 0) {
            t.quantizeParams.u.scaleOffsetEncoding.scale = mScales.front();
            return t;
        }
        t.quantizeParams.encoding = BREM_ADAPTOR_QUANTIZE_AXIS_SCALE_OFFSET;
        t.quantizeParams.u.axisScaleOffsetEncoding.axis = axis;
        t.quantizeParams.u.axisScaleOffsetEncoding.numScaleOffsets = channels;
        t.quantizeParams.u.axisScaleOffsetEncoding.scaleOffset =
            static_cast<BremAdaptor_ScaleOffset_t*>(keep_bytes(entries));
        return t;
    }
    // -20 .. 20 in steps of 10 (scale input x weight); with a weight seed,
    // up to ten output steps either way on input x the weight's channel
    // scale (the drawn steps'), stored on the recorded input step
    // `in_scale` times it.
    BremAdaptor_Tensor_t bias(const std::string& name, uint32_t count, float in_scale, float in_nominal,
                              float out_scale) {
        BremAdaptor_Tensor_t t =
            tensor(name, BREM_ADAPTOR_DATATYPE_INT_32, {count}, kActivationScale * kWeightScale, 32);
        std::vector<int32_t> values(count);
        mWeightBytes += count * sizeof(int32_t);
        if (mDesc.weight_seed == 0) {
            for (uint32_t i = 0; i < count; ++i) values[i] = static_cast<int32_t>(i % 5) * 10 - 20;
            attach<int32_t>(t, keep_bytes(values), count);
            return t;
        }
        std::vector<BremAdaptor_ScaleOffset_t> entries;
        for (uint32_t i = 0; i < count; ++i) {
            const float drawn = in_nominal * mScales[i % mScales.size()];
            const auto most = static_cast<int32_t>(10.0f * out_scale / drawn);
            const float step = in_scale * mScales[i % mScales.size()];
            values[i] = static_cast<int32_t>(
                std::lround(static_cast<double>(uniform(-most, most)) * static_cast<double>(drawn / step)));
            entries.push_back({step, 0, 32});
        }
        attach<int32_t>(t, keep_bytes(values), count);
        if (mScales.size() == 1) {
            t.quantizeParams.u.scaleOffsetEncoding.scale = entries.front().scale;
            return t;
        }
        t.quantizeParams.encoding = BREM_ADAPTOR_QUANTIZE_AXIS_SCALE_OFFSET;
        t.quantizeParams.u.axisScaleOffsetEncoding.axis = 0;
        t.quantizeParams.u.axisScaleOffsetEncoding.numScaleOffsets = count;
        t.quantizeParams.u.axisScaleOffsetEncoding.scaleOffset =
            static_cast<BremAdaptor_ScaleOffset_t*>(keep_bytes(entries));
        return t;
    }
    // A uniform integer in [lo, hi], mapped by hand from the generator's
    // bits (the standard distributions differ between libraries).
    int32_t uniform(int32_t lo, int32_t hi) {
        return lo + static_cast<int32_t>(mRandom() % static_cast<uint32_t>(hi - lo + 1));
    }

    // A k x k convolution (k 1 or 3, padding (k - 1) / 2 on every side);
    // `group` equal to the channels makes it depthwise.
    map conv(const std::string& name, const map& in, uint32_t out_channels, uint32_t k, uint32_t stride,
             uint32_t group) {
        const uint32_t pad = (k - 1) / 2;
        const uint32_t size = (in.size + 2 * pad - k) / stride + 1;
        const bool depthwise = group > 1;
        const float nominal = next_scale();
        BremAdaptor_Tensor_t out =
            activation(name + "_out", size, size, out_channels, recorded(name + "_out", nominal));
        const auto s = static_cast<int32_t>(stride);
        const auto p = static_cast<int32_t>(pad);
        add_op(name, depthwise ? BREM_ADAPTOR_OP_DEPTHWISE_CONV2D : BREM_ADAPTOR_OP_CONV2D,
               {in.tensor,
                weight(name + "_weight", {k, k, depthwise ? 1u : in.channels, out_channels}, 3,
                       k * k * (depthwise ? 1u : in.channels), in.nominal, nominal),
                bias(name + "_bias", out_channels, scale_of(in), in.nominal, nominal)},
               {out}, {int_list(0, {s, s}), int_list(1, {p, p, p, p}), int_list(3, {1, 1})});
        return {out, size, out_channels, nominal};
    }
    map relu6(const std::string& name, const map& in) {
        BremAdaptor_Tensor_t out = activation(name + "_relu6_out", in.size, in.size, in.channels, scale_of(in));
        add_op(name + "_relu6", BREM_ADAPTOR_OP_CLIP, {in.tensor}, {out}, {float_list(0, {0.0f}), float_list(1, {6.0f})});
        return {out, in.size, in.channels, in.nominal};
    }
    map inverted_residual(const std::string& name, const map& in, uint32_t expansion, uint32_t out_channels,
                          uint32_t stride) {
        map x = in;
        if (expansion != 1) {
            x = relu6(name + "_expand", conv(name + "_expand", x, in.channels * expansion, 1, 1, 1));
        }
        x = relu6(name + "_depthwise", conv(name + "_depthwise", x, x.channels, 3, stride, x.channels));
        x = conv(name + "_project", x, out_channels, 1, 1, 1);
        if (stride != 1 || in.channels != out_channels) {
            return x;
        }
        const float nominal = next_scale();
        BremAdaptor_Tensor_t sum =
            activation(name + "_add_out", x.size, x.size, out_channels, recorded(name + "_add_out", nominal));
        add_op(name + "_add", BREM_ADAPTOR_OP_ADD, {in.tensor, x.tensor}, {sum}, {});
        return {sum, x.size, out_channels, nominal};
    }

    zun_test_mobilenet_net mDesc;
    std::mt19937 mRandom;
    std::vector<float> mScales;  // the last weight's channel scales
    size_t mWeightBytes = 0;
    uint32_t mWeightedLayers = 0;
};

using zun_test_mobilenet_graph = zun_test_host_graph_of<zun_test_host_mobilenet>;

#endif
