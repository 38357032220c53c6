#include "transforms/accelerator/folding/zun_nn_graph_transform_ixo_fold_activation.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <utility>
#include <vector>

#include "ir/zun_nn_clip_properties.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_postprocess_properties.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/ixo_nn_helper.h"
#include "lowering/limits/vorn_limits.h"
#include "transforms/accelerator/folding/zun_nn_fold_saturation.h"
#include "transforms/accelerator/folding/zun_nn_super_fold_util.h"
#include "transforms/accelerator/zun_nn_accel_transform_util.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

using fold_util = zun_nn_super_fold_util;
using pattern_node = zun_nn_graph_pattern;

constexpr vorn_version kLimitsVersion = 4;

// What folding an activation takes beyond writing its fused activation.
enum class fold_kind {
    plain,    // nothing
    relu,     // the output gets a range when it has none
    prelu,    // the slope moves onto the post-process port
    limited,  // refused when the output fmax exceeds `limit`
    exp,      // warns when the input fmax exceeds `limit`
    clip,     // the clip range goes into the record
};

struct activation_rule {
    zun_nn_op_type op;
    zun_nn_fused_activation fused;
    fold_kind kind;
    float (vorn_limits::*limit)() const;
    bool non_decreasing;  // act(max(x)) = max(act(x)); a PRELU's slope may be negative
};

constexpr activation_rule kRules[] = {
    {RELU, ZUN_NN_ACT_RELU, fold_kind::relu, nullptr, true},
    {PRELU, ZUN_NN_ACT_PRELU, fold_kind::prelu, nullptr, false},
    {CUSTOM_PRELU, ZUN_NN_ACT_PRELU, fold_kind::prelu, nullptr, false},
    {SIGMOID, ZUN_NN_ACT_SIGMOID, fold_kind::plain, nullptr, true},
    {TANH, ZUN_NN_ACT_TANH, fold_kind::plain, nullptr, true},
    {HSWISH, ZUN_NN_ACT_HSWISH, fold_kind::plain, nullptr, false},
    {SWISH, ZUN_NN_ACT_SWISH, fold_kind::limited, &vorn_limits::get_swish_fmax_threshold, false},
    {GELU, ZUN_NN_ACT_GELU, fold_kind::limited, &vorn_limits::get_gelu_fmax_threshold, false},
    {EXP, ZUN_NN_ACT_EXP, fold_kind::exp, &vorn_limits::get_exp_fmax_threshold, true},
    {CLIP, ZUN_NN_ACT_CLIP, fold_kind::clip, nullptr, true},
};

const activation_rule* rule_of(zun_nn_op_type op) {
    const activation_rule* found =
        std::find_if(std::begin(kRules), std::end(kRules), [op](const activation_rule& rule) { return rule.op == op; });
    return found != std::end(kRules) ? found : nullptr;
}

// Super ops whose post-process port can carry a slope.
constexpr zun_nn_op_type kSlopeHolders[] = {FUSED_CONVOLUTION, FUSED_DECONV, FUSED_AVGPOOL, FUSED_MAXPOOL};

bool holds_slopes(const zun_nn_node& node) {
    return std::find(std::begin(kSlopeHolders), std::end(kSlopeHolders), node.op_type()) != std::end(kSlopeHolders);
}

// The record holds one activation: writing a second one over it would drop
// the first, so only a super op without one takes the activation (a RELU
// after a RELU changes nothing and folds as well).
//
// A super op that pools its own output applies the activation before the
// pooling: it takes one only where both orders agree, a non-decreasing
// activation under a max. Under an average they differ: relu(avg(-4, 2, 2,
// 2)) = 0.5, avg(relu(...)) = 1.5.
bool takes_activation(const zun_nn_postprocess_properties& record, const activation_rule& rule) {
    const zun_nn_op_type pooling = record.get_fused_pooling_type();
    if (pooling != NOP && !(pooling == MAXPOOL && rule.non_decreasing)) {
        return false;
    }
    const zun_nn_fused_activation current = record.get_fused_activation();
    return current == ZUN_NN_ACT_NONE || (current == ZUN_NN_ACT_RELU && rule.fused == ZUN_NN_ACT_RELU);
}

// Folded, the super op writes the activation's record directly: its own
// output's saturation and rounding go. For the clamps (RELU, CLIP) that
// keeps the numbers where its record holds, on a grid not coarser, what the
// activation's record holds of the clamp's interval.
bool clamp_drops_nothing(const activation_rule& rule, const zun_nn_node& act, const zun_nn_tensor& super_output,
                         const zun_nn_tensor& act_output) {
    if ((rule.kind != fold_kind::relu && rule.kind != fold_kind::clip) ||
        (rule.kind == fold_kind::clip && dynamic_cast<const zun_nn_clip_properties*>(act.properties()) == nullptr)) {
        return true;  // a missing clip record is refused below
    }
    return fold_util::drop_keeps_numbers(act, super_output.quantization(), act_output.quantization());
}

// A lookup-table activation as a real function: one with at most one
// turning point, whose values over an interval are therefore those at its
// ends, at the turning point when inside, and the limits at +-infinity.
struct curve {
    zun_nn_op_type op;
    double (*f)(double);
    double turning_point;  // NaN: monotone
    double at_minus_infinity;
    double at_plus_infinity;
};

double sigmoid(double v) { return 1.0 / (1.0 + std::exp(-v)); }

constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kMonotone = std::numeric_limits<double>::quiet_NaN();

// The turning points: hswish at -1.5; swish where 1 + v (1 - sigmoid(v)) =
// 0; gelu where Phi(v) + v phi(v) = 0.
const curve kCurves[] = {
    {SIGMOID, sigmoid, kMonotone, 0.0, 1.0},
    {TANH, [](double v) { return std::tanh(v); }, kMonotone, -1.0, 1.0},
    {EXP, [](double v) { return std::exp(v); }, kMonotone, 0.0, kInfinity},
    {HSWISH, [](double v) { return v * std::clamp(v + 3.0, 0.0, 6.0) / 6.0; }, -1.5, 0.0, kInfinity},
    {SWISH, [](double v) { return v * sigmoid(v); }, -1.2784645, 0.0, kInfinity},
    {GELU, [](double v) { return 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0))); }, -0.7517916, 0.0, kInfinity},
};

const curve* curve_of(zun_nn_op_type op) {
    const curve* found =
        std::find_if(std::begin(kCurves), std::end(kCurves), [op](const curve& c) { return c.op == op; });
    return found != std::end(kCurves) ? found : nullptr;
}

// The least and largest value of `c` over [low, high] (ends may be
// infinite).
std::pair<double, double> range_over(const curve& c, double low, double high) {
    const double a = std::isinf(low) ? c.at_minus_infinity : c.f(low);
    const double b = std::isinf(high) ? c.at_plus_infinity : c.f(high);
    double least = std::min(a, b);
    double largest = std::max(a, b);
    if (c.turning_point >= low && c.turning_point <= high) {
        least = std::min(least, c.f(c.turning_point));
        largest = std::max(largest, c.f(c.turning_point));
    }
    return {least, largest};
}

// Grids no longer than this are checked point by point (16-bit data).
constexpr int64_t kMaxCheckedPoints = int64_t{1} << 16;

// Folded, the super op feeds its unrounded, unclamped result to the lookup
// table, where the host applies the activation to the super op's output,
// rounded onto its grid and clamped to its range. That keeps the numbers
// where, for every grid point g and every value v that the grid rounds or
// clamps to g, act(v) and act(g), each clamped to the activation output's
// range, differ by at most one output step: an exponential behind a narrow
// grid (exp(2.54) = 12.7 at the top, exp(3.2) = 24.5 unclamped) or a sigmoid
// behind a coarse one does not fold. A float super output is not rounded.
bool lookup_keeps_numbers(const curve& c, const zun_nn_quant& mid, const zun_nn_quant& out) {
    if (mid.type == ZUN_NN_QUANT_NONE) {
        return true;
    }
    if (out.type == ZUN_NN_QUANT_NONE || out.per_channel) {
        return false;
    }
    const zun_nn_quant_tf& o = out.encoding;
    const double step = static_cast<double>(o.scale);
    const double out_low = (static_cast<double>(o.qmin) + o.offset) * step;
    const double out_high = (static_cast<double>(o.qmax) + o.offset) * step;
    if (!(step > 0.0) || !std::isfinite(out_low) || !std::isfinite(out_high)) {
        return false;
    }
    const auto clamp_out = [&](double v) { return std::clamp(v, out_low, out_high); };
    const std::vector<zun_nn_quant_tf> grids =
        mid.per_channel ? mid.channel_encodings : std::vector<zun_nn_quant_tf>{mid.encoding};
    for (const zun_nn_quant_tf& g : grids) {
        const double s = static_cast<double>(g.scale);
        if (!(s > 0.0) || !std::isfinite(s) || g.qmax < g.qmin || g.qmax - g.qmin >= kMaxCheckedPoints) {
            return false;
        }
        for (int64_t q = g.qmin; q <= g.qmax; ++q) {
            const double point = (static_cast<double>(q) + g.offset) * s;
            const double low = q == g.qmin ? -kInfinity : point - s / 2.0;
            const double high = q == g.qmax ? kInfinity : point + s / 2.0;
            const std::pair<double, double> reach = range_over(c, low, high);
            const double host = clamp_out(c.f(point));
            const double apart = std::max(host - clamp_out(reach.first), clamp_out(reach.second) - host);
            if (!(apart <= step * (1.0 + 1e-9))) {
                return false;
            }
        }
    }
    return true;
}

// A max pool reading a grid its output keeps (a 1x1 pool put in front of a
// standalone PReLU writes its input's record) computes a value of that grid:
// its result is neither rounded nor saturated before the slope reads it.
// Folded, the one rescaling left is the requantizer's mantissa and shift for
// the ratio of the pool's input step to the PReLU's output step. The grid's
// value n lands on n x slope x ratio output steps, n x slope x |held ratio -
// ratio| of them off; a real difference of at most one step rounds to grid
// points at most one apart. Only values the output's range holds (within a
// step) count: beyond it both sides saturate alike, the product growing
// with n on both. So the fold keeps the numbers where the ratio is held and
// min(n_max x slope, (output steps + 1) / ratio) x |held - ratio| <= 1.
bool pool_reads_its_grid(const zun_nn_node& super, const zun_nn_tensor& mid, const zun_nn_tensor& out,
                         const zun_nn_fold_saturation::grid& y, double low, double high, double gain) {
    const zun_nn_tensor* in = zun_nn_helper::get_input_tensor(super);
    if (super.op_type() != FUSED_MAXPOOL || in == nullptr || mid.quantization().per_channel ||
        out.quantization().per_channel || !fold_util::requant_keeps_values(in->quantization(), mid.quantization())) {
        return false;
    }
    const vorn_limits* limits = vorn_limits::get_vorn_limits(kLimitsVersion);
    uint32_t max_mantissa = 0;
    std::vector<int> shifts;
    const double mid_step = static_cast<double>(mid.quantization().encoding.scale);
    const double ratio = mid_step / y.step;
    std::pair<uint32_t, int> held;
    if (limits == nullptr || limits->get_requant_scale_max(max_mantissa) != ZUN_NN_SUCCESS ||
        limits->get_requant_shift_allowable(shifts) != ZUN_NN_SUCCESS || !(mid_step > 0.0) || !(y.step > 0.0) ||
        ixo_nn_helper::approximate_scale(held, static_cast<float>(ratio), max_mantissa, shifts, super, out) !=
            ZUN_NN_SUCCESS) {
        return false;
    }
    const double held_ratio = std::ldexp(static_cast<double>(held.first), -(held.second & 0xFF));
    const double out_steps = std::max(std::fabs(y.low), std::fabs(y.high)) / y.step + 1.0;
    const double reach = std::min(std::max(std::fabs(low), std::fabs(high)) / mid_step * gain, out_steps / ratio);
    return reach * std::fabs(held_ratio - ratio) <= 1.0;
}

// Folded, the super op applies a PReLU's slopes to its unrounded,
// unsaturated result, where the host applies them to the super op's output
// (slope x half a step of its grid, and, at its ends, the saturation). The
// accelerator holds no clamp beside a PReLU, so the fold keeps the numbers
// only where the slope keeps that rounding within one output step and the
// saturation cannot act (the super op's reachable values lie within its
// range) or the activation's own saturation does the same work; a pool that
// reads its own grid rounds nothing (pool_reads_its_grid). A CUSTOM_PRELU
// scales its positive side by its input 1 and its negative side by input 2.
bool prelu_keeps_numbers(const zun_nn_node& super, const zun_nn_node& act, const zun_nn_tensor& mid,
                         const zun_nn_tensor& out) {
    using saturation = zun_nn_fold_saturation;
    const zun_nn_data_type type = mid.get_data_type();
    if (mid.quantization().type == ZUN_NN_QUANT_NONE || type == ZUN_NN_FLOAT32 || type == ZUN_NN_FLOAT16) {
        return true;  // a float result is neither rounded nor saturated
    }
    double low = 0.0;
    double high = 0.0;
    saturation::grid y;
    const zun_nn_tensor* first = act.get_tensor(ZUN_NN_PORT_INPUT, 1);
    const zun_nn_tensor* second = act.op_type() == CUSTOM_PRELU ? act.get_tensor(ZUN_NN_PORT_INPUT, 2) : nullptr;
    std::vector<double> above;
    std::vector<double> below;
    int channels = 0;
    if (!zun_nn_accel_transform_util::record_range(mid.quantization(), low, high) ||
        !zun_nn_accel_transform_util::record_range(out.quantization(), y.low, y.high) || first == nullptr ||
        !saturation::constant_values(*first, below) || below.empty() ||
        (second != nullptr && !saturation::constant_values(*second, above)) ||
        zun_nn_helper::get_output_channel_dim(super, channels) != ZUN_NN_SUCCESS || channels <= 0) {
        return false;
    }
    if (act.op_type() == CUSTOM_PRELU) {
        std::swap(above, below);
    } else {
        above.assign(below.size(), 1.0);
    }
    const size_t count = static_cast<size_t>(channels);
    if ((below.size() != 1 && below.size() != count) || above.size() != below.size()) {
        return false;
    }
    y.step = static_cast<double>(out.quantization().encoding.scale);
    const double mid_step = static_cast<double>(mid.quantization().encoding.scale);
    std::vector<double> reach_low;
    std::vector<double> reach_high;
    saturation::layer_reach(super, count, reach_low, reach_high);
    // The rounding of the super op's result, carried by the larger slope
    // of each channel.
    double largest_gain = 0.0;
    for (size_t i = 0; i < below.size(); ++i) {
        largest_gain = std::max({largest_gain, std::fabs(above[i]), std::fabs(below[i])});
    }
    if (!(largest_gain * mid_step / 2.0 <= y.step * (1.0 + 1e-6)) &&
        !pool_reads_its_grid(super, mid, out, y, low, high, largest_gain)) {
        return false;
    }
    for (size_t c = 0; c < count; ++c) {
        const size_t i = below.size() == 1 ? 0 : c;
        const saturation::bent_line map{above[i], below[i], 0.0};
        if (!saturation::saturation_unread(map, low, high, reach_low[c], reach_high[c], y)) {
            return false;
        }
    }
    return true;
}

}  // namespace

const zun_nn_graph_pattern zun_nn_graph_transform_ixo_fold_activation::pattern(
    {{OP_NODE, RELU},
     {OP_NODE, PRELU},
     {OP_NODE, CUSTOM_PRELU},
     {OP_NODE, CLIP},
     {OP_NODE, TANH},
     {OP_NODE, GELU},
     {OP_NODE, SWISH},
     {OP_NODE, HSWISH},
     {OP_NODE, EXP},
     {OP_NODE, SIGMOID}},
    {pattern_node({{OP_NODE, FUSED_CONVOLUTION},
                   {OP_NODE, FUSED_ELEM_ADD},
                   {OP_NODE, FUSED_ELEM_SUB},
                   {OP_NODE, FUSED_ELEM_DIV},
                   {OP_NODE, FUSED_ELEM_MUL},
                   {OP_NODE, FUSED_GEMM},
                   {OP_NODE, FUSED_DECONV},
                   {OP_NODE, FUSED_MAXPOOL},
                   {OP_NODE, FUSED_AVGPOOL}})});

zun_nn_graph_transform_ixo_fold_activation::zun_nn_graph_transform_ixo_fold_activation(zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "supernode_activation_fold") {
    mInfo = "fold supernode + activation ";
}

int zun_nn_graph_transform_ixo_fold_activation::transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher,
                                                          bool& changed) {
    // A refusal clears only its own match's flag: an earlier fold stays
    // reported.
    return fold_util::fold_matches_flagged(
        matcher, pattern, changed,
        [&](const zun_nn_sub_graph& match, bool& folded) { return transform_subgraph(match, graph, folded); });
}

int zun_nn_graph_transform_ixo_fold_activation::transform_subgraph(const zun_nn_sub_graph& match,
                                                                   zun_nn_graph_base& graph, bool& changed) {
    zun_nn_node* super = subgraph_op_node(match, 0, -1);
    zun_nn_node* act = subgraph_op_node(match, 1, -1);
    if (super == nullptr || act == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const zun_nn_tensor* act_input = act->get_tensor(ZUN_NN_PORT_INPUT, 0);
    zun_nn_tensor* act_output = act->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    zun_nn_tensor* super_output = super->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (act_input == nullptr || act_output == nullptr || super_output == nullptr ||
        super->get_tensor(ZUN_NN_PORT_INPUT, 0) == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    zun_nn_postprocess_properties* record = zun_nn_accel_transform_util::post_process_record(*super);
    const vorn_limits* limits = vorn_limits::get_vorn_limits(kLimitsVersion);
    if (record == nullptr || limits == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    changed = true;
    const activation_rule* rule = rule_of(act->op_type());
    if (rule == nullptr) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    const curve* lookup = curve_of(act->op_type());
    if (!takes_activation(*record, *rule) || !clamp_drops_nothing(*rule, *act, *super_output, *act_output) ||
        (lookup != nullptr &&
         !lookup_keeps_numbers(*lookup, super_output->quantization(), act_output->quantization()))) {
        changed = false;
        return ZUN_NN_SUCCESS;
    }
    int status = ZUN_NN_SUCCESS;
    switch (rule->kind) {
    case fold_kind::plain:
        break;
    case fold_kind::relu:
        act_output->quantization() = fold_util::relu_output_quant(act_output->quantization(), super_output->quantization());
        break;
    case fold_kind::prelu: {
        bool refused = false;
        ZUN_RETURN_IF_ERROR(move_slope(graph, *super, *act, changed, refused));
        if (refused) {
            return ZUN_NN_SUCCESS;
        }
        break;
    }
    case fold_kind::limited:
        // A NaN fmax is out of range as well.
        if (!(act_output->quantization().encoding.fmax <= (limits->*rule->limit)())) {
            changed = false;
            return ZUN_NN_SUCCESS;
        }
        break;
    case fold_kind::exp:
        zun_nn_accel_transform_util::warn_exp_input_range(act_input->quantization().encoding.fmax);
        break;
    case fold_kind::clip: {
        const auto* clip = dynamic_cast<const zun_nn_clip_properties*>(act->properties());
        if (clip == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        status = record->set_clip_range(clip->clip_range());
        break;
    }
    }
    status |= record->set_fused_activation(rule->fused);
    super_output->quantization() = act_output->quantization();
    super_output->name() = act_output->name();
    status |= super_output->set_data_type(act_output->get_data_type());
    status |= zun_nn_transform_helper::remove_node_and_input_constants(graph, *act);
    return status;
}

int zun_nn_graph_transform_ixo_fold_activation::move_slope(zun_nn_graph_base& graph, zun_nn_node& super,
                                                           zun_nn_node& act, bool& changed, bool& refused) {
    refused = true;
    if (!holds_slopes(super)) {
        return ZUN_NN_SUCCESS;
    }
    // A port that is already fed would end up with two producers.
    zun_nn_port* pp_port = zun_nn_helper::get_pp_port(super);
    const zun_nn_tensor* pp = zun_nn_helper::get_pp_tensor(super);
    if ((pp != nullptr && pp->is_const()) || (pp_port != nullptr && pp_port->pair_count() > 0)) {
        changed = false;
        return ZUN_NN_SUCCESS;
    }
    zun_nn_port* slope_input = act.get_port(ZUN_NN_PORT_INPUT, 1);
    if (act.parents(1).size() != 1 || slope_input == nullptr || slope_input->pair_count() != 1) {
        return ZUN_NN_ERR_INVALID;
    }
    zun_nn_port* slope_output = slope_input->pair_port(0);
    if (slope_output == nullptr || pp_port == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const zun_nn_tensor* mid = super.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    const zun_nn_tensor* out = act.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (mid == nullptr || out == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    if (!prelu_keeps_numbers(super, act, *mid, *out)) {
        changed = false;
        return ZUN_NN_SUCCESS;
    }
    // Everything the pool's mark needs is checked before the edge moves.
    ZUN_RETURN_IF_ERROR(fold_util::pool_origin_check(super));
    refused = false;
    int status = graph.remove_edge(*slope_output, *slope_input);
    status |= graph.add_edge(*slope_output, *pp_port);
    ZUN_RETURN_IF_ERROR(status);
    return fold_util::set_pool_origin(super, PRELU);
}
