#include "tests/common/graph_evaluator/zun_test_post_process.h"

#include <algorithm>
#include <cmath>

#include "ir/zun_nn_properties.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_node.h"
#include "tests/common/zun_test_tensors.h"

namespace zun_test::evaluation {

namespace {

bool is_fixed(const zun_nn_tensor* t) { return t != nullptr && !is_float(*t); }

// Stored integers of a fixed-point constant with its own offsets added, or
// its real values for a float one.
values integers_of(const zun_nn_tensor& t, const values& real) {
    if (is_float(t)) {
        return real;
    }
    const std::vector<size_t> strides = row_major_strides(t.shape());
    values q(real.size());
    for (size_t i = 0; i < real.size(); ++i) {
        const zun_nn_quant_tf* e = encoding(t, quant_channel(t, strides, i));
        q[i] = e == nullptr || !(e->scale > 0.0f) ? real[i] : std::round(real[i] / static_cast<double>(e->scale));
    }
    return q;
}

}  // namespace

// The activation a fused node (or a standalone activation) applies. PReLU
// and leaky ReLU take their slope from the caller.
double activate(zun_nn_fused_activation act, const zun_nn_float_range& clip, double v, double slope) {
    switch (act) {
    case ZUN_NN_ACT_RELU:
        return std::max(v, 0.0);
    case ZUN_NN_ACT_RELU6:
        return std::clamp(v, 0.0, 6.0);
    case ZUN_NN_ACT_RELU1:
    case ZUN_NN_ACT_RELU_N1_TO_1:
        return std::clamp(v, -1.0, 1.0);
    case ZUN_NN_ACT_CLIP:
    case ZUN_NN_ACT_CLAMP:
        return std::clamp(v, static_cast<double>(clip.min), static_cast<double>(clip.max));
    case ZUN_NN_ACT_TANH:
        return std::tanh(v);
    case ZUN_NN_ACT_SIGMOID:
        return 1.0 / (1.0 + std::exp(-v));
    case ZUN_NN_ACT_PRELU:
    case ZUN_NN_ACT_CUSTOM_PRELU:
    case ZUN_NN_ACT_LEAKYRELU:
        return v >= 0.0 ? v : v * slope;
    case ZUN_NN_ACT_HSWISH:
        return v * std::clamp(v + 3.0, 0.0, 6.0) / 6.0;
    case ZUN_NN_ACT_SWISH:
        return v / (1.0 + std::exp(-v));
    case ZUN_NN_ACT_GELU:
        return 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0)));
    case ZUN_NN_ACT_EXP:
        return std::exp(v);
    default:
        return v;
    }
}

// Reads the post-processing of a node (fused or not). For a fused node with
// fixed-point data and weights, `w` and `b` become the stored integers
// scaled by the accumulator's one scale, and the pp tensor's channels are
// read.
std::string read_post_process(const zun_nn_node& node, const values* pp_values, values* w, values* b,
                              post_process& p) {
    p.record = dynamic_cast<const zun_nn_postprocess_properties*>(node.properties());
    if (p.record == nullptr) {
        return "";
    }
    p.act = p.record->get_fused_activation();
    p.clip = p.record->get_clip_range();
    const zun_nn_tensor* pp = zun_nn_helper::get_pp_tensor(node);
    if (pp != nullptr && pp_values == nullptr) {
        return "post-process tensor without values";
    }
    const zun_nn_tensor* input = zun_nn_helper::get_input_tensor(node);
    const zun_nn_tensor* weight = zun_nn_helper::is_pool_op(node) ? nullptr : node.get_tensor(ZUN_NN_PORT_INPUT, 1);
    float accum = 0.0f;
    const bool fixed = is_fixed(input) && (weight == nullptr || is_fixed(weight)) &&
                       zun_nn_helper::compute_accum_scale(node, accum) == 0 && accum > 0.0f;
    if (fixed && weight != nullptr && w != nullptr) {
        const double in_scale = static_cast<double>(input->quantization().encoding.scale);
        p.weight_scale = static_cast<double>(accum) / in_scale;
        values q = integers_of(*weight, *w);
        for (double& v : q) v *= p.weight_scale;
        *w = std::move(q);
        const zun_nn_tensor* bias = zun_nn_helper::get_bias_tensor(node);
        if (bias != nullptr && b != nullptr && is_fixed(bias)) {
            p.bias_scale = static_cast<double>(accum);
            values qb = integers_of(*bias, *b);
            for (double& v : qb) v *= p.bias_scale;
            *b = std::move(qb);
        }
    }
    if (pp == nullptr) {
        return "";
    }
    const size_t n = pp_values->size();
    if (p.act == ZUN_NN_ACT_PRELU || p.act == ZUN_NN_ACT_CUSTOM_PRELU) {
        // Slopes first (one, or one per channel), then as many ones.
        p.slopes.assign(pp_values->begin(), pp_values->begin() + static_cast<long>(std::max<size_t>(n / 2, 1)));
        return "";
    }
    if (!p.record->get_fused_bn()) {
        return "";
    }
    if (n % 2 != 0 || n == 0) {
        return "post-process tensor of an odd element count";
    }
    const size_t channels = n / 2;
    p.terms.assign(pp_values->begin(), pp_values->begin() + static_cast<long>(channels));
    p.factors.assign(pp_values->begin() + static_cast<long>(channels), pp_values->end());
    if (pp->data_type() == ZUN_NN_INT32) {
        const double cu = static_cast<double>(p.record->get_post_cu_accum_scale());
        const double bn = static_cast<double>(p.record->get_post_bn_accum_scale());
        const double shift = std::ldexp(1.0, -static_cast<int>(p.record->get_batch_norm_shift()));
        if (!(cu > 0.0) || !(bn > 0.0)) {
            return "integer post-process tensor without accumulator scales";
        }
        // The accumulator, shifted right by the record's r, counts steps of
        // cu; its bn-domain value is that count x mantissa / 2^s.
        for (double& t : p.terms) t *= bn;
        for (double& f : p.factors) f *= shift * bn / cu;
    }
    return "";
}

// A host's INT32 bias that carries no usable record (none, or a scale that
// is not a positive normal number) is read the way the compile reads it:
// its integers go into the accumulator, so each is worth input scale x
// weight scale (the weight's channel scale where it has one per channel).
// Any other bias keeps the values read from its own record.
values accumulator_bias(const zun_nn_tensor* bias, const values* read, const zun_nn_tensor* input,
                        const zun_nn_tensor* weight) {
    if (read == nullptr) {
        return values();
    }
    if (bias == nullptr || input == nullptr || weight == nullptr || bias->data_type() != ZUN_NN_INT32 ||
        is_float(*input) || is_float(*weight) || input->quantization().per_channel) {
        return *read;
    }
    const zun_nn_quant& q = bias->quantization();
    bool usable = q.type != ZUN_NN_QUANT_NONE;
    if (usable && q.per_channel) {
        for (const zun_nn_quant_tf& c : q.channel_encodings) {
            usable = usable && std::isnormal(c.scale) && c.scale > 0.0f;
        }
    } else if (usable) {
        usable = std::isnormal(q.encoding.scale) && q.encoding.scale > 0.0f;
    }
    if (usable) {
        return *read;
    }
    const zun_nn_quant& wq = weight->quantization();
    const double in_scale = static_cast<double>(input->quantization().encoding.scale);
    const std::vector<int32_t> raw = zun_test::read_values<int32_t>(*bias);
    values out(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        const zun_nn_quant_tf& we = wq.per_channel && !wq.channel_encodings.empty()
                                        ? wq.channel_encodings[i % wq.channel_encodings.size()]
                                        : wq.encoding;
        out[i] = static_cast<double>(raw[i]) * in_scale * static_cast<double>(we.scale);
    }
    return out;
}

}  // namespace zun_test::evaluation
