#include "tests/common/graph_evaluator/zun_test_kernels.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ir/zun_nn_properties.h"
#include "ir/nodes/properties/zun_nn_batchnorm_properties.h"
#include "ir/nodes/properties/zun_nn_hard_tanh_properties.h"
#include "ir/nodes/properties/zun_nn_leakyrelu_properties.h"
#include "ir/zun_nn_clip_properties.h"
#include "ir/zun_nn_helper.h"
#include "tests/common/graph_evaluator/zun_test_post_process.h"

// The kernels of the element-wise operators: sums, differences, products,
// quotients, maxima and minima (numpy broadcasting over the tensors' own
// shapes), the one-input activations and functions, and batch normalisation.

namespace zun_test::evaluation {

namespace {

// A fixed-point quotient by zero: x / 0 is an infinity in x's sign, which the
// output's grid holds at its end, and 0 / 0 is 0 (NaN on no grid).
double quotient_by_zero(double a) {
    if (a == 0.0) {
        return 0.0;
    }
    return a > 0.0 ? HUGE_VAL : -HUGE_VAL;
}

// `ieee`: the operands are FLOAT32, where a host's division by zero gives
// +-inf or NaN, and so does the layer; on a fixed-point grid see
// quotient_by_zero().
double apply_binary(zun_nn_op_type op, double a, double b, bool ieee) {
    switch (op) {
    case ELEMENTWISE_ADD:
    case FUSED_ELEM_ADD:
        return a + b;
    case ELEMENTWISE_SUB:
    case FUSED_ELEM_SUB:
        return a - b;
    case ELEMENTWISE_MUL:
    case FUSED_ELEM_MUL:
        return a * b;
    case ELEMENTWISE_DIV:
    case FUSED_ELEM_DIV:
        return b == 0.0 && !ieee ? quotient_by_zero(a) : a / b;
    case MAX:
        return std::max(a, b);
    case MIN:
        return std::min(a, b);
    default:
        return a;
    }
}

// Channel dimension of a node's data for slopes: logical dimension 1 of op
// port 0 when annotated, else the last dimension (the host lays channels
// last).
size_t channel_dim(const zun_nn_node& node, const zun_nn_tensor& t) {
    const int d = node.get_dim_index(0, 1);
    if (d >= 0 && d < t.rank()) {
        return static_cast<size_t>(d);
    }
    return t.rank() > 0 ? static_cast<size_t>(t.rank() - 1) : 0;
}

// Whether every dimension of `slope` but the one aligned (trailing
// dimensions first, as a broadcast reads them) to dimension `cdim` of
// `data` has extent 1.
bool along_channels(const zun_nn_tensor& slope, const zun_nn_tensor& data, size_t cdim) {
    const zun_nn_tensor_shape& shape = slope.shape();
    const long lead = static_cast<long>(data.rank()) - static_cast<long>(shape.size());
    for (size_t j = 0; j < shape.size(); ++j) {
        if (shape[j] != 1 && lead + static_cast<long>(j) != static_cast<long>(cdim)) {
            return false;
        }
    }
    return true;
}

// The accelerator holds a fixed-point graph's PReLU slopes as 16-bit
// integers over 2^11, however the PReLU is lowered: a slope of -0.01 acts as
// -20 / 2048. The host's finer slope is out of its reach, so the evaluator
// reads a fixed-point PReLU's slopes on that grid (nearest, ties to even,
// clamped to the 16-bit range); slopes already on it stay as they are.
double on_slope_grid(double slope) {
    constexpr double kSlopeSteps = 2048.0;
    return std::clamp(std::nearbyint(slope * kSlopeSteps), -32768.0, 32767.0) / kSlopeSteps;
}

// The activation nodes, each as the fused activation it applies.
struct act_row {
    zun_nn_op_type op;
    zun_nn_fused_activation act;
};
constexpr act_row kActs[] = {
    {RELU, ZUN_NN_ACT_RELU},       {SIGMOID, ZUN_NN_ACT_SIGMOID},   {TANH, ZUN_NN_ACT_TANH},
    {CLIP, ZUN_NN_ACT_CLIP},       {CLAMP, ZUN_NN_ACT_CLIP},        {HARDTANH, ZUN_NN_ACT_CLIP},
    {PRELU, ZUN_NN_ACT_PRELU},     {CUSTOM_PRELU, ZUN_NN_ACT_PRELU}, {LEAKYRELU, ZUN_NN_ACT_LEAKYRELU},
    {HSWISH, ZUN_NN_ACT_HSWISH},   {SWISH, ZUN_NN_ACT_SWISH},       {GELU, ZUN_NN_ACT_GELU},
    {EXP, ZUN_NN_ACT_EXP},         {RELUX, ZUN_NN_ACT_RELU6},       {RELU_N1_TO_1, ZUN_NN_ACT_RELU_N1_TO_1},
};

}  // namespace

zun_nn_fused_activation activation_kind(zun_nn_op_type op) {
    for (const act_row& row : kActs) {
        if (row.op == op) {
            return row.act;
        }
    }
    return ZUN_NN_ACT_NONE;
}

// Two (or, for MAX and MIN, more) operands; a fused node adds its
// activation. A one-element operand broadcasts whatever its rank.
std::string eval_binary(const zun_test_node_context& e) {
    const zun_nn_tensor* output = e.out(0);
    if (output == nullptr) {
        return "element-wise operation without output";
    }
    std::vector<std::pair<const zun_nn_tensor*, const values*>> operands;
    const int count = zun_nn_helper::is_super_op(e.node) ? 2 : e.node.port_count(ZUN_NN_PORT_INPUT);
    for (int i = 0; i < count; ++i) {
        const zun_nn_tensor* t = e.in(i);
        if (t == nullptr) continue;
        const values* v = e.value_of(t);
        if (v == nullptr) {
            return "element-wise operand without values";
        }
        operands.emplace_back(t, v);
    }
    if (operands.empty()) {
        return "element-wise operation without operands";
    }
    post_process post;
    if (const auto* record = dynamic_cast<const zun_nn_postprocess_properties*>(e.node.properties())) {
        post.act = record->get_fused_activation();
        post.clip = record->get_clip_range();
    }
    const bool ieee = is_float(*output);
    const zun_nn_tensor_shape& shape = output->shape();
    values y(output->num_elements());
    std::vector<size_t> pos(shape.size(), 0);
    for (size_t flat = 0; flat < y.size(); ++flat) {
        double acc = 0.0;
        for (size_t k = 0; k < operands.size(); ++k) {
            const values& v = *operands[k].second;
            const double a = v.size() == 1 ? v[0] : v[broadcast_index(operands[k].first->shape(), pos)];
            acc = k == 0 ? a : apply_binary(e.node.op_type(), acc, a, ieee);
        }
        y[flat] = post.apply(0, acc);
        for (size_t d = shape.size(); d-- > 0;) {
            if (++pos[d] < static_cast<size_t>(shape[d])) break;
            pos[d] = 0;
        }
    }
    return e.store(0, std::move(y));
}

// One-input activations: ReLU, clip, sigmoid, tanh, leaky ReLU, hard tanh,
// and PReLU with its slope tensor (one slope, or one per channel; the
// accelerator's paired form "C slopes then C ones" reads the same way).
std::string eval_activation(const zun_test_node_context& e) {
    const zun_nn_tensor* input = e.in(0);
    const values* a = e.value_of(input);
    if (a == nullptr) {
        return "operand without values";
    }
    // Plain functions of one value; the hard sigmoid as relu6(x + 3) / 6,
    // the spelling the rewrites fold into it. Outside its domain a function
    // gives on FLOAT32 data what the host's floats give (square root or log
    // of a negative: NaN, log 0: -inf); a fixed-point grid holds no NaN, so
    // there a square root of a negative reads 0 and a log of one -inf
    // (the grid's lowest value).
    struct function_row {
        zun_nn_op_type op;
        double (*f)(double);
        double (*on_float)(double);  // null: f
    };
    static constexpr function_row kFunctions[] = {
        {HARDSIGMOID, [](double v) { return std::clamp(v + 3.0, 0.0, 6.0) / 6.0; }, nullptr},
        {SQRT, [](double v) { return v > 0.0 ? std::sqrt(v) : 0.0; }, [](double v) { return std::sqrt(v); }},
        {LOG, [](double v) { return v > 0.0 ? std::log(v) : -HUGE_VAL; }, [](double v) { return std::log(v); }},
        {NEG, [](double v) { return -v; }, nullptr},
    };
    for (const function_row& row : kFunctions) {
        if (row.op == e.node.op_type()) {
            const zun_nn_tensor* output = e.out(0);
            const bool ieee = row.on_float != nullptr && output != nullptr && is_float(*output);
            values y(*a);
            for (double& v : y) v = ieee ? row.on_float(v) : row.f(v);
            return e.store(0, std::move(y));
        }
    }
    const zun_nn_fused_activation act = activation_kind(e.node.op_type());
    zun_nn_float_range clip;
    if (const auto* r = dynamic_cast<const zun_nn_clip_properties*>(e.node.properties())) {
        clip = r->clip_range();
    } else if (const auto* h = dynamic_cast<const zun_nn_hard_tanh_properties*>(e.node.properties())) {
        clip = h->hardtanh_range();
    } else if (e.node.op_type() == CLAMP) {
        return "clamp without a clip range";
    }
    values slopes;
    if (const auto* leaky = dynamic_cast<const zun_nn_leakyrelu_properties*>(e.node.properties())) {
        slopes = {static_cast<double>(leaky->leakyrelu_alpha())};
    }
    if (act == ZUN_NN_ACT_PRELU) {
        const values* s = e.value_of(e.in(1));
        if (s == nullptr || s->empty()) {
            return "PReLU without slopes";
        }
        slopes = *s;
        if (!is_float(*input)) {
            for (double& slope : slopes) slope = on_slope_grid(slope);
        }
    }
    const size_t cdim = channel_dim(e.node, *input);
    const std::vector<size_t> strides = row_major_strides(input->shape());
    const size_t channels = input->rank() > 0 ? static_cast<size_t>(input->shape()[cdim]) : 1;
    // A paired slope list (2C: C slopes then C ones) reads its first half.
    // With one channel, two slopes are paired only when they lie along the
    // channel dimension: two along another dimension are one per element.
    const bool paired_one = channels == 1 && e.in(1) != nullptr && along_channels(*e.in(1), *input, cdim);
    if (slopes.size() == 2 * channels && (channels > 1 || paired_one)) {
        slopes.resize(channels);
    }
    // A slope tensor of the data's own shape gives every element its slope.
    const bool per_element = slopes.size() == a->size() && slopes.size() != channels;
    values y(*a);
    for (size_t i = 0; i < y.size(); ++i) {
        const size_t c = input->rank() > 0 ? (i / strides[cdim]) % channels : 0;
        const double slope = slopes.empty()               ? 0.0
                             : slopes.size() == 1         ? slopes[0]
                             : per_element                ? slopes[i]
                                                          : slopes[c % slopes.size()];
        y[i] = activate(act, clip, y[i], slope);
    }
    return e.store(0, std::move(y));
}

// Batch normalisation per channel: scale x (x - mean) / sqrt(var + eps) +
// bias, or scale x x + bias without mean and variance.
std::string eval_batchnorm(const zun_test_node_context& e) {
    const zun_nn_tensor* input = e.in(0);
    const values* a = e.value_of(input);
    const values* scale = e.value_of(e.in(1));
    const values* bias = e.value_of(e.in(2));
    const values* mean = e.value_of(e.in(3));
    const values* var = e.value_of(e.in(4));
    const auto* record = dynamic_cast<const zun_nn_batchnorm_properties*>(e.node.properties());
    if (a == nullptr || scale == nullptr || bias == nullptr || scale->empty() || bias->empty() ||
        (mean == nullptr) != (var == nullptr) || (mean != nullptr && (mean->empty() || var->empty()))) {
        return "batch normalisation without operand, scale, bias or with half of mean and variance";
    }
    const double eps = record != nullptr ? static_cast<double>(record->epsilon()) : 0.0;
    const size_t cdim = channel_dim(e.node, *input);
    const std::vector<size_t> strides = row_major_strides(input->shape());
    const size_t channels = input->rank() > 0 ? static_cast<size_t>(input->shape()[cdim]) : 1;
    values y(*a);
    for (size_t i = 0; i < y.size(); ++i) {
        const size_t c = input->rank() > 0 ? (i / strides[cdim]) % channels : 0;
        double v = y[i];
        if (mean != nullptr) {
            v = (v - (*mean)[c % mean->size()]) / std::sqrt((*var)[c % var->size()] + eps);
        }
        y[i] = (*scale)[c % scale->size()] * v + (*bias)[c % bias->size()];
    }
    return e.store(0, std::move(y));
}

}  // namespace zun_test::evaluation
