#include "transforms/accelerator/requantize/zun_nn_graph_transform_input_requant.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_meta_entry.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_refusal.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/limits/vorn_limits.h"
#include "transforms/accelerator/zun_nn_accel_transform_util.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

constexpr vorn_version kLayerNormLimitsVersion = 4;
// Beyond this relative scale change an 8-bit operand loses too much.
constexpr float kMaxScaleChange = 5.0f;

bool is_operand_type(zun_nn_quant_type type) {
    return type == ZUN_NN_QUANT_TF8 || type == ZUN_NN_QUANT_TF16 || type == ZUN_NN_QUANT_TF32;
}

zun_nn_quant ranged(zun_nn_quant_type type, float fmin, float fmax) {
    return zun_nn_quant(type, fmin, fmax, true, false);
}

bool off_by_more_than_allowed(float merged, float own) {
    return std::fabs(merged - own) / own > kMaxScaleChange;
}

// The same step both absolutely (is_same_scale, which the accelerator's
// layer checks) and relative to its size: 16- and 32-bit steps lie far below
// the absolute tolerance, so only the relative test tells them apart. NaN
// steps never match.
bool same_step(const zun_nn_quant_tf& a, const zun_nn_quant_tf& b) {
    const float larger = std::fmax(std::fabs(a.scale), std::fabs(b.scale));
    return a.is_same_scale(b) &&
           std::fabs(a.scale - b.scale) <= zun_nn_quant_tf::FLOAT_TOLERANCE * larger;
}

// A record equal within the absolute tolerance can still be another grid.
bool differs(const zun_nn_quant& wanted, const zun_nn_quant& current) {
    return wanted != current || !same_step(wanted.encoding, current.encoding);
}

// What agreeing on a grid reads of an operand: the real range its grid
// covers and its step. A per-channel record (whose per-tensor fields a host
// may leave unset) covers the union of its channels' ranges, and its finest
// channel step is the one a coarser common grid costs most.
struct operand_grid {
    float fmin;
    float fmax;
    float step;
};

operand_grid grid_of(const zun_nn_quant& record) {
    if (!record.per_channel || record.channel_encodings.empty()) {
        return {record.encoding.fmin, record.encoding.fmax, record.encoding.scale};
    }
    operand_grid grid = {record.channel_encodings.front().fmin, record.channel_encodings.front().fmax,
                         record.channel_encodings.front().scale};
    for (const zun_nn_quant_tf& channel : record.channel_encodings) {
        grid.fmin = std::fmin(grid.fmin, channel.fmin);
        grid.fmax = std::fmax(grid.fmax, channel.fmax);
        grid.step = std::fmin(grid.step, channel.scale);
    }
    return grid;
}

// How far storing the values of the grid `own` again on `agreed` moves
// the farthest of them: its rounding there (up to half an agreed step) or,
// at the edges of `own`, the agreed range's clamp (the range a merged grid
// is nudged to can stop short of the union it was drawn over). Worked over
// every level of `own`, so a grid that differs from the agreed one only in
// the last bits of its step moves by next to nothing; an 8-bit operand has
// 256 levels, and no more are read.
double restore_error(const zun_nn_quant_tf& own, const zun_nn_quant_tf& agreed) {
    constexpr int64_t kMostLevels = 256;
    const double step = agreed.scale;
    double most = 0.0;
    for (int64_t q = own.qmin; q <= own.qmax && q - own.qmin < kMostLevels; ++q) {
        const double value = static_cast<double>(q + own.offset) * own.scale;
        const double level = std::clamp(std::rint(value / step - agreed.offset), static_cast<double>(agreed.qmin),
                                        static_cast<double>(agreed.qmax));
        most = std::fmax(most, std::fabs(value - (level + agreed.offset) * step));
    }
    return most;
}

// The most that storing `operand` again on `agreed` moves one of its values:
// nothing where it lies on that grid already, the worst of its channels
// where it has several.
double restore_error(const zun_nn_quant& operand, const zun_nn_quant& agreed) {
    if (!operand.per_channel || operand.channel_encodings.empty()) {
        return differs(agreed, operand) ? restore_error(operand.encoding, agreed.encoding) : 0.0;
    }
    double most = 0.0;
    for (const zun_nn_quant_tf& channel : operand.channel_encodings) {
        most = std::fmax(most, restore_error(channel, agreed.encoding));
    }
    return most;
}

// Whether adding or subtracting `a` and `b` re-stored on `agreed` can give,
// once stored on `output`, more than a step from what the operands on their
// own grids give. The re-stored operands move the exact sum by at most the
// sum of their errors, one per input (a tensor read by both inputs, t + t,
// moves twice); where that is at most the output's step, rounding onto the
// output's grid lands within one step of the host's rounding (rounding is
// monotone and moves with whole steps). A wider grid costs layers, so a sum
// within the bound stays on 8 bits even where later layers' gain makes
// more of its step.
bool moves_the_sum(const zun_nn_quant& a, const zun_nn_quant& b, const zun_nn_quant& agreed,
                   const zun_nn_quant& output) {
    // Half steps worked in float records may sum to a step and its last bit.
    const double moved = restore_error(a, agreed) + restore_error(b, agreed);
    const double step = grid_of(output).step;
    return !(moved <= step * (1.0 + zun_nn_quant_tf::FLOAT_TOLERANCE));
}

const zun_nn_quant* input_record(const zun_nn_node& node, int input) {
    const zun_nn_tensor* tensor = node.get_tensor(ZUN_NN_PORT_INPUT, input);
    return tensor != nullptr ? &tensor->quantization() : nullptr;
}

}  // namespace

zun_nn_graph_transform_input_requant::zun_nn_graph_transform_input_requant(zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "input_requant") {
    mInfo = "adding quantize node to concat & elementwise add/sub inputs to match input size";
}

int zun_nn_graph_transform_input_requant::transform(zun_nn_graph_base& graph, zun_nn_graph_matcher&, bool& changed) {
    if (graph.graph_type() != ZUN_NN_GRAPH_FIXED_POINT) {
        return ZUN_NN_SUCCESS;
    }
    zun_nn_node_list nodes;
    const int listed = zun_nn_accel_transform_util::get_op_nodes(
        graph, {CONCAT, MIN, MAX, FUSED_ELEM_ADD, FUSED_ELEM_SUB, LAYERNORM}, nodes);
    if (nodes.empty()) {
        return listed;
    }
    for (zun_nn_node* node : nodes) {
        ZUN_RETURN_IF_ERROR(input_requant(*node, graph));
        changed = true;
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_input_requant::input_requant(zun_nn_node& node, zun_nn_graph_base& graph) {
    const zun_nn_tensor* output = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (output == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    switch (node.op_type()) {
        case FUSED_ELEM_ADD:
        case FUSED_ELEM_SUB:
            return requant_operands(node, graph);
        case LAYERNORM:
            return requant_layernorm(node, graph);
        default:
            return requant_to_output(node, graph, output->quantization());
    }
}

int zun_nn_graph_transform_input_requant::requant_operands(zun_nn_node& node, zun_nn_graph_base& graph) {
    const zun_nn_tensor* output = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    const zun_nn_quant* a = input_record(node, 0);
    const zun_nn_quant* b = input_record(node, 1);
    if (output == nullptr || a == nullptr || b == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    zun_nn_quant agreed_a;
    zun_nn_quant agreed_b;
    const int agreed = agreed_quant(*a, *b, output->quantization(), agreed_a, agreed_b);
    if (agreed != ZUN_NN_SUCCESS) {
        const zun_nn_tensor* unquantized = node.get_tensor(ZUN_NN_PORT_INPUT, a->type == ZUN_NN_QUANT_NONE ? 0 : 1);
        if (unquantized != nullptr && unquantized->quantization().type == ZUN_NN_QUANT_NONE) {
            zun_nn_accel_transform_util::log_host_refusal(&graph, node,
                                                          zun_nn_refusal::unquantized_rule(*unquantized));
        }
        return agreed;
    }
    // Both operands are brought onto the agreed grid by requantize nodes;
    // the producers' records stay as they are, since other consumers read them.
    int status = ZUN_NN_SUCCESS;
    if (differs(agreed_a, *a)) {
        status |= zun_nn_transform_helper::insert_requant_before(graph, node, 0, agreed_a);
    }
    if (differs(agreed_b, *b)) {
        status |= zun_nn_transform_helper::insert_requant_before(graph, node, 1, agreed_b);
    }
    return status;
}

int zun_nn_graph_transform_input_requant::requant_layernorm(zun_nn_node& node, zun_nn_graph_base& graph) {
    const zun_nn_quant* input = input_record(node, 0);
    const zun_nn_quant* gamma = input_record(node, 1);
    if (input == nullptr || gamma == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const vorn_limits* limits = vorn_limits::get_vorn_limits(kLayerNormLimitsVersion);
    if (limits == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    const int bits = input->num_bits();
    const int shift = limits->get_layernorm_shift_div(bits) + limits->get_layernorm_shift_gamma(bits) -
                      limits->get_layernorm_reciprocal_div_numerator();
    const zun_nn_quant gamma16 = ranged(ZUN_NN_QUANT_TF16, gamma->encoding.fmin, gamma->encoding.fmax);
    const zun_nn_quant beta32(ZUN_NN_QUANT_TF32, std::ldexp(1.0f, shift) * gamma16.encoding.scale, 0, true, false);
    int status = zun_nn_transform_helper::insert_requant_before(graph, node, 1, gamma16);
    status |= zun_nn_transform_helper::insert_requant_before(graph, node, 2, beta32);
    return status;
}

int zun_nn_graph_transform_input_requant::requant_to_output(zun_nn_node& node, zun_nn_graph_base& graph,
                                                            const zun_nn_quant& target) {
    // A copy: the output's record must not follow any edit the inserts make.
    const zun_nn_quant wanted = target;
    int status = ZUN_NN_SUCCESS;
    const int inputs = node.port_count(ZUN_NN_PORT_INPUT);
    for (int i = 0; i < inputs; ++i) {
        const zun_nn_quant* record = input_record(node, i);
        if (record == nullptr) {
            const zun_nn_port* port = node.get_port(ZUN_NN_PORT_INPUT, i);
            if (port == nullptr || !port->optional()) {
                return ZUN_NN_ERR_INVALID;
            }
            continue;
        }
        if (*record != wanted) {
            status |= zun_nn_transform_helper::insert_requant_before(graph, node, i, wanted);
        }
    }
    return status;
}

int zun_nn_graph_transform_input_requant::agreed_quant(const zun_nn_quant& a, const zun_nn_quant& b,
                                                       const zun_nn_quant& output, zun_nn_quant& out_a,
                                                       zun_nn_quant& out_b) {
    if (!is_operand_type(a.type) || !is_operand_type(b.type)) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    zun_nn_quant_type type = std::max(a.type, b.type);
    // Each operand keeps its own range only where both then still step alike
    // (a narrower type widened over its own range gets a finer step).
    if (!a.per_channel && !b.per_channel && same_step(a.encoding, b.encoding)) {
        const zun_nn_quant own_a = ranged(type, a.encoding.fmin, a.encoding.fmax);
        const zun_nn_quant own_b = ranged(type, b.encoding.fmin, b.encoding.fmax);
        if (same_step(own_a.encoding, own_b.encoding)) {
            out_a = own_a;
            out_b = own_b;
            return ZUN_NN_SUCCESS;
        }
    }
    const operand_grid grid_a = grid_of(a);
    const operand_grid grid_b = grid_of(b);
    const float lo = std::fmin(grid_a.fmin, grid_b.fmin);
    const float hi = std::fmax(grid_a.fmax, grid_b.fmax);
    if (type == ZUN_NN_QUANT_TF8) {
        uint32_t optimization = 0;
        ZUN_RETURN_IF_ERROR(
            zun_nn_accel_transform_util::read_option(compiler(), IXO_CONFIG_OPTIMIZATION, optimization));
        // Option 1 keeps 8 bits wherever it can: the host trades the
        // operands' precision for the smaller layer on purpose.
        const zun_nn_quant merged = ranged(type, lo, hi);
        const bool widen = optimization == 0 ? off_by_more_than_allowed(merged.encoding.scale, grid_a.step) ||
                                                   off_by_more_than_allowed(merged.encoding.scale, grid_b.step) ||
                                                   moves_the_sum(a, b, merged, output)
                                             : optimization == 2;
        if (widen) {
            type = ZUN_NN_QUANT_TF16;
        }
    }
    out_a = ranged(type, lo, hi);
    out_b = out_a;
    return ZUN_NN_SUCCESS;
}
