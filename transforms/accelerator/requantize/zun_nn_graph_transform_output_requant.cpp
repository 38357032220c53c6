#include "transforms/accelerator/requantize/zun_nn_graph_transform_output_requant.h"

#include <cmath>
#include <cstddef>

#include "ir/nodes/properties/zun_nn_padding_interface.h"
#include "ir/nodes/properties/zun_nn_reduce_properties.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_meta_entry.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_refusal.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/ixo_nn_helper.h"
#include "transforms/accelerator/padding/zun_nn_pad_slice_util.h"
#include "transforms/accelerator/requantize/zun_nn_requant_util.h"
#include "transforms/accelerator/zun_nn_accel_transform_util.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

// What a standalone operator really produces. A format of its own is one
// that the Q-format pass gives the output later, requantizing from it onto
// the output's record itself: the output keeps that record here.
enum class produced { accumulator, q_format, same_scale, input_copy, input_step, own_format };

struct output_rule {
    zun_nn_op_type op;
    produced record;
};

constexpr output_rule kOutputRules[] = {
    {DECONV, produced::accumulator},
    {GEMM, produced::accumulator},
    {MATMUL, produced::accumulator},
    {ELEMENTWISE_MUL, produced::q_format},
    {ELEMENTWISE_DIV, produced::q_format},
    {MAXPOOL, produced::input_copy},
    {AVGPOOL, produced::input_copy},
    {GLOBAL_AVERAGE_POOL, produced::input_copy},
    {NOP, produced::input_copy},
    {PAD, produced::input_copy},
    {MIN, produced::same_scale},
    {MAX, produced::same_scale},
    {GATHER, produced::input_copy},
    {FRAMER, produced::input_copy},
    {FLATTEN, produced::input_copy},
    {EXPAND, produced::input_copy},
    {REDUCE, produced::input_copy},
    {RESHAPE, produced::input_copy},
    {SQUEEZE, produced::input_copy},
    {UNSQUEEZE, produced::input_copy},
    {SLICE, produced::input_copy},
    {TRANSPOSE, produced::input_copy},
    {SPACE2DEPTH, produced::input_copy},
    {DEPTH2SPACE, produced::input_copy},
};

produced rule_of(zun_nn_op_type op) {
    for (const output_rule& rule : kOutputRules) {
        if (rule.op == op) {
            return rule.record;
        }
    }
    return produced::input_copy;
}

// Reductions whose result the input's own record would not hold: a sum or
// a product can leave the input's range, which that record would clamp them
// to, and a mean holds fractions of an input step, which it would round
// away where the output's step is finer. A sum of values on the input's
// grid lies on that grid: it stays there, exact, in 32 bits. A product does
// not: it is kept in 32 bits on the output's step, as MIN and MAX are. A
// mean is computed on a fixed-point format of its own, finer than its
// input's step.
constexpr int32_t kReduceMean = 0;
constexpr int32_t kReduceProduct = 4;

struct reduction_rule {
    int32_t kind;
    produced record;
};

constexpr reduction_rule kWideningReductions[] = {
    {zun_nn_reduce_properties::REDUCE_SUM, produced::input_step},
    {kReduceMean, produced::own_format},
    {kReduceProduct, produced::same_scale},
};

produced rule_of(const zun_nn_node& node) {
    // Over axes of one element every reduction gives its input back, and
    // such a reduction later becomes a NOP that moves data without
    // rescaling it: its output must stay on the input's record, with the
    // requantization to the host's output record after it.
    if (node.op_type() == REDUCE && zun_nn_transform_helper::is_shape_preserving_reduce(node)) {
        return produced::input_copy;
    }
    const auto* reduction = node.op_type() == REDUCE ? dynamic_cast<const zun_nn_reduce_properties*>(node.properties())
                                                     : nullptr;
    for (const reduction_rule& rule : kWideningReductions) {
        if (reduction != nullptr && reduction->reduce_type() == rule.kind) {
            return rule.record;
        }
    }
    return rule_of(node.op_type());
}

// The logical channel dimension of an output annotation.
constexpr int kChannelDim = 1;

// Where recurrent cells keep their 32-bit state.
const float kStateScale = std::ldexp(1.0f, -20);

int missing_tensor(const zun_nn_node& node) {
    zun_nn_logging::error("Missing tensor on node %s (id: %d)", node.name().c_str(), node.id());
    return ZUN_NN_ERR_INVALID;
}

int failed(const zun_nn_node& node, int status) {
    zun_nn_logging::info("Failed to add output requant to node %s (id: %d)", node.name().c_str(), node.id());
    return status;
}

// The output dimension the weight's channels run along: the annotated
// channel of a deconvolution's output, the last dimension (N) of a matrix
// product's; -1 when unknown.
int output_channel_axis(const zun_nn_node& node, const zun_nn_tensor& output) {
    if (zun_nn_helper::is_conv_op(node)) {
        int op_port = 0;
        return zun_nn_pad_slice_util::output_op_port(node, op_port) == ZUN_NN_SUCCESS
                   ? node.get_dim_index(op_port, kChannelDim)
                   : -1;
    }
    return output.rank() - 1;
}

// The accumulator of input scale s and weights w: TF32 at s x w, per output
// channel for per-channel weights (each channel sums products of its own
// weight scale). 5 (logged) when the channels cannot be placed on the output.
int accumulator_record(const zun_nn_node& node, const zun_nn_quant& input, const zun_nn_quant& weights,
                       zun_nn_quant& record) {
    const float in_scale = input.encoding.scale;
    record = zun_nn_quant(ZUN_NN_QUANT_TF32, in_scale * weights.encoding.scale, 0, true, false);
    if (!weights.per_channel) {
        return ZUN_NN_SUCCESS;
    }
    const zun_nn_tensor* output = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    const int axis = output != nullptr ? output_channel_axis(node, *output) : -1;
    const size_t channels = weights.channel_encodings.size();
    if (axis < 0 || axis >= output->rank() || channels == 0 ||
        static_cast<size_t>(output->shape()[static_cast<size_t>(axis)]) != channels) {
        zun_nn_logging::error("Node %s (op %d): its %zu weight channels do not match an output channel dimension",
                              node.name().c_str(), static_cast<int>(node.op_type()), channels);
        return ZUN_NN_ERR_INVALID;
    }
    record = zun_nn_quant(ZUN_NN_QUANT_TF32, in_scale * weights.channel_encodings.front().scale, 0, true, false);
    record.per_channel = true;
    record.axis = axis;
    for (const zun_nn_quant_tf& channel : weights.channel_encodings) {
        const zun_nn_quant step(ZUN_NN_QUANT_TF32, in_scale * channel.scale, 0, true, false);
        record.channel_encodings.push_back(step.encoding);
    }
    return ZUN_NN_SUCCESS;
}

// The record the node's output really has. 5 (logged) without the weights
// of an accumulating operator; `running` takes the q factor's status, and
// `record` is written only when that succeeded.
int produced_record(const zun_nn_node& node, const zun_nn_quant& input, const zun_nn_quant& former,
                    zun_nn_quant& record, int& running) {
    switch (rule_of(node)) {
        case produced::accumulator: {
            const zun_nn_tensor* weights = node.get_tensor(ZUN_NN_PORT_INPUT, 1);
            if (weights == nullptr) {
                return missing_tensor(node);
            }
            return accumulator_record(node, input, weights->quantization(), record);
        }
        case produced::q_format: {
            float scale = 0.0f;
            const int found =
                zun_nn_helper::get_optimal_q_factor(ZUN_NN_INT32, former.encoding.fmin, former.encoding.fmax, scale);
            running |= found;
            if (found == ZUN_NN_SUCCESS) {
                const bool symmetric = former.encoding.qmin + former.encoding.qmax == 0;
                record = zun_nn_quant(ZUN_NN_QUANT_TF32, scale, 0, former.is_signed, symmetric);
            }
            break;
        }
        case produced::same_scale:
            record = zun_nn_quant(ZUN_NN_QUANT_TF32, former.encoding.scale, 0, true, false);
            break;
        case produced::input_copy:
            record = input;
            break;
        case produced::input_step:
            record = zun_nn_quant(ZUN_NN_QUANT_TF32, input.encoding.scale, 0, true, false);
            break;
        case produced::own_format:
            record = former;
            break;
    }
    return ZUN_NN_SUCCESS;
}

// A placement's status: true where the record gave a level (clamped to its
// range or not), false where it cannot place the value (per-channel,
// unquantized, NaN).
bool placed_on(int status) { return status == ZUN_NN_SUCCESS || status == ZUN_NN_ERR_CLAMPED; }

// A constant PAD run on its input's record places its fill there first:
// clamped to the input's range and rounded, then rounded again by the
// requantization to the output's record. True where that lands on another
// step of the output than the host's fill placed on the output's grid once
// (or where the sameness cannot be shown); the data elements are the same
// either way, so only such a fill needs the data requantized first.
bool fill_leaves_its_step(const zun_nn_node& node, const zun_nn_quant& input, const zun_nn_quant& output) {
    const auto* padded = node.op_type() == PAD ? dynamic_cast<const zun_nn_padding_interface*>(node.properties())
                                               : nullptr;
    // An unquantized input pads with the fill itself, which the
    // requantization after it places once.
    if (padded == nullptr || padded->padding().mode != 0 || input.type == ZUN_NN_QUANT_NONE ||
        zun_nn_helper::has_no_padding(padded->padding())) {
        return false;
    }
    const float fill = padded->padding().value;
    int once = 0;
    int on_input = 0;
    int twice = 0;
    if (!placed_on(output.quantize(fill, once)) || !placed_on(input.quantize(fill, on_input))) {
        return true;
    }
    const float placed = (static_cast<float>(on_input) + static_cast<float>(input.encoding.offset)) *
                         input.encoding.scale;
    return !placed_on(output.quantize(placed, twice)) || once != twice;
}

// Secondary output `output` of a recurrent cell brought onto `wanted`.
int align_secondary(zun_nn_graph& graph, zun_nn_node& cell, int output, const zun_nn_quant& wanted,
                    zun_nn_data_type data_type, vorn_version version, bool& changed) {
    zun_nn_tensor* tensor = cell.get_tensor(ZUN_NN_PORT_OUTPUT, output);
    if (tensor == nullptr) {
        return ZUN_NN_SUCCESS;
    }
    if (tensor->quantization().type == ZUN_NN_QUANT_NONE) {
        tensor->quantization() = wanted;
        changed = true;
        return ZUN_NN_SUCCESS;
    }
    if (tensor->quantization() == wanted) {
        return ZUN_NN_SUCCESS;
    }
    const bool keep = ixo_nn_helper::requires_requant(tensor->quantization(), wanted, version);
    changed = true;
    return zun_nn_requant_util::retype_output(graph, cell, output, wanted, data_type, keep);
}

}  // namespace

zun_nn_graph_transform_output_requant::zun_nn_graph_transform_output_requant(zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "insert_output_requant") {
    mInfo = "insert output requantize ops";
}

int zun_nn_graph_transform_output_requant::transform(zun_nn_graph_base& graph, zun_nn_graph_matcher&,
                                                     bool& changed) {
    if (graph.graph_type() != ZUN_NN_GRAPH_FIXED_POINT) {
        return ZUN_NN_SUCCESS;
    }
    int status = ZUN_NN_SUCCESS;
    zun_nn_node_list standalone;
    for (const output_rule& rule : kOutputRules) {
        status |= graph.get_op_nodes(standalone, rule.op);
    }
    zun_nn_node_list cells;
    status |= graph.get_op_nodes(cells, GRU_IXO);
    status |= graph.get_op_nodes(cells, LSTM_IXO);
    if (standalone.empty() && cells.empty()) {
        return ZUN_NN_SUCCESS;
    }
    vorn_version version = 0;
    ZUN_RETURN_IF_ERROR(zun_nn_requant_util::read_version(compiler(), version));
    for (zun_nn_node* node : standalone) {
        ZUN_RETURN_IF_ERROR(requant_standalone(graph, *node, version, status, changed));
        if (status != ZUN_NN_SUCCESS) {
            return failed(*node, status);
        }
    }
    for (zun_nn_node* cell : cells) {
        ZUN_RETURN_IF_ERROR(requant_recurrent(graph, *cell, version, changed));
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_output_requant::requant_standalone(zun_nn_graph_base& graph, zun_nn_node& node,
                                                              vorn_version version, int& running, bool& changed) {
    const zun_nn_tensor* input = node.get_tensor(ZUN_NN_PORT_INPUT, 0);
    const zun_nn_tensor* output = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (input == nullptr || output == nullptr) {
        return missing_tensor(node);
    }
    const zun_nn_quant former = output->quantization();
    // An output on its input's grid has none to be on when the input came
    // without quantization, nor has a format of its own that the input's
    // step sets; the host's record of the output cannot be reached from
    // there.
    const produced rule = rule_of(node);
    if ((rule == produced::input_copy || rule == produced::input_step || rule == produced::own_format) &&
        former.type != ZUN_NN_QUANT_NONE &&
        input->quantization().type == ZUN_NN_QUANT_NONE && input->get_data_type() != ZUN_NN_FLOAT32) {
        zun_nn_accel_transform_util::log_host_refusal(&graph, node, zun_nn_refusal::unquantized_rule(*input));
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    zun_nn_quant record = former;
    ZUN_RETURN_IF_ERROR(produced_record(node, input->quantization(), former, record, running));
    if (record == former) {
        return ZUN_NN_SUCCESS;
    }
    if (rule == produced::input_copy && former.type != ZUN_NN_QUANT_NONE &&
        fill_leaves_its_step(node, record, former)) {
        // The PAD then reads and writes the output's record: each element
        // is rounded once, the fill on the output's own grid.
        running |= zun_nn_transform_helper::insert_requant_before(graph, node, 0, former);
        changed = true;
        return ZUN_NN_SUCCESS;
    }
    const bool keep = ixo_nn_helper::requires_requant(record, former, version);
    running |= zun_nn_requant_util::retype_output(graph, node, 0, record, record.get_data_type(), keep);
    changed = true;
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_output_requant::requant_recurrent(zun_nn_graph_base& graph, zun_nn_node& cell,
                                                             vorn_version version, bool& changed) {
    const zun_nn_tensor* output = cell.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (output == nullptr || output->quantization().type == ZUN_NN_QUANT_NONE) {
        return ZUN_NN_ERR_INVALID;
    }
    // Copies: output 0 is not edited, but the records must not alias.
    const zun_nn_quant hidden = output->quantization();
    const zun_nn_quant state(ZUN_NN_QUANT_TF32, kStateScale, 0, true, false);
    int status = align_secondary(graph, cell, 1, hidden, output->get_data_type(), version, changed);
    status |= align_secondary(graph, cell, 2, state, state.get_data_type(), version, changed);
    return status == ZUN_NN_SUCCESS ? status : failed(cell, status);
}
