/*
 * Fused element-wise operators that end in a lookup-table activation have their inputs put on the
 * fixed scale the table expects. For each matched node the scale comes from the activation's Q
 * factor, a type wide enough for the first two inputs' ranges is chosen at that scale, and the
 * resulting record is then applied to the input ports. Since the scale is dictated by the table,
 * width is the one thing left to adapt to the ranges. Nodes with other activations are passed
 * over.
 */
#include "transforms/accelerator/requantize/zun_nn_graph_transform_super_op_fused_input_requant.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <vector>

#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/nodes/properties/zun_nn_super_elem_properties.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/ixo_nn_helper.h"
#include "lowering/limits/vorn_limits.h"
#include "transforms/accelerator/zun_nn_accel_transform_util.h"
#include "transforms/accelerator/zun_nn_supernode_patterns.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

constexpr int kFixedPointGraph = 0;
// Fixes which table of Q factors is read; the comparison of input records uses the configured
// version instead.
constexpr vorn_version kLimitsVersion = 4;

// Each candidate type with the number of steps of its signed grid.
struct grid {
    zun_nn_quant_type type;
    // Distance between the lowest and highest code, so steps times scale is the width of the range
    // the type covers.
    float steps;
};

// Must stay ordered from narrow to wide, because the search takes the first entry that fits and
// falls back on the last. The 32-bit entry is 2^32, as single precision cannot hold 2^32 - 1.
constexpr grid kGrids[] = {
    {ZUN_NN_QUANT_TF8, 128.0f + 127.0f},
    {ZUN_NN_QUANT_TF16, 32768.0f + 32767.0f},
    {ZUN_NN_QUANT_TF32, 2.0f * 2147483648.0f},
};

}  // namespace

zun_nn_graph_transform_super_op_fused_input_requant::zun_nn_graph_transform_super_op_fused_input_requant(
    zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "super_op_fused_input_requant") {
    mInfo = "requantize inputs to super ops to make them fit hw requirements";
}

int zun_nn_graph_transform_super_op_fused_input_requant::transform(zun_nn_graph_base& graph,
                                                                   zun_nn_graph_matcher& matcher, bool& changed) {
    if (graph.graph_type() != kFixedPointGraph) {
        return ZUN_NN_SUCCESS;
    }
    std::vector<zun_nn_sub_graph> matches;
    ZUN_RETURN_IF_ERROR(matcher.match(zun_nn_supernode_patterns::super_op_fused_input_requant(), matches));
    const vorn_limits* limits = vorn_limits::get_vorn_limits(kLimitsVersion);
    if (limits == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    for (const zun_nn_sub_graph& match : matches) {
        matcher.focus(match);
        zun_nn_node* node = subgraph_op_node(match, 0, -1);
        const auto* record =
            node != nullptr ? dynamic_cast<const zun_nn_super_elem_properties*>(node->properties()) : nullptr;
        // Covers both a match without an operator node and a node whose properties are of another
        // kind, for which the cast yields null.
        if (record == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        const zun_nn_fused_activation activation = record->get_fused_activation();
        // Without a table there is no prescribed input scale, so the node keeps its inputs and
        // does not count as a change.
        if (!zun_nn_helper::is_lut_based_activation(activation)) {
            continue;
        }
        // A Q factor of 20 gives 2^-20, about 9.5e-7 per step.
        const float scale = std::ldexp(1.0f, -limits->get_pre_lut_q_factor(activation));
        const zun_nn_tensor* first = node->get_tensor(ZUN_NN_PORT_INPUT, 0);
        const zun_nn_tensor* second = node->get_tensor(ZUN_NN_PORT_INPUT, 1);
        // Written as a negated comparison so that NaN is rejected together with zero, which ldexp
        // can return on underflow.
        if (!(scale > 0.0f) || first == nullptr || second == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        zun_nn_quant required;
        ZUN_RETURN_IF_ERROR(determine_quant(scale, required, first->quantization(), second->quantization()));
        ZUN_RETURN_IF_ERROR(input_requant(*node, graph, required));
        changed = true;
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_super_op_fused_input_requant::determine_quant(float scale, zun_nn_quant& required,
                                                                         const zun_nn_quant& first,
                                                                         const zun_nn_quant& second) {
    const float fmax = std::max(first.encoding.fmax, second.encoding.fmax);
    const float fmin = std::min(first.encoding.fmin, second.encoding.fmin);
    // The grid is centred on zero, so it has to cover the larger magnitude on both sides. Ranges
    // reaching from -3 to 5 give a span of 10: at 2^-4 TF8 covers 255/16 = 15.9 and is taken,
    // while at 2^-20 TF16 covers just 0.06 and TF32, with 4096, is needed. A width equal to the
    // span does not qualify.
    const float span = 2.0f * std::max(std::fabs(fmax), std::fabs(fmin));
    const grid* found = std::find_if(std::begin(kGrids), std::end(kGrids),
                                     [&](const grid& g) { return g.steps * scale > span; });
    if (found == std::end(kGrids)) {
        zun_nn_logging::warn("Potential saturation of when requantizing before non-linear activation!");
        // Falling back on the widest type is not an error: the caller still gets success, and
        // values beyond the grid may saturate.
        found = std::end(kGrids) - 1;
    }
    required = zun_nn_quant(found->type, scale, 0, true, false);
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_super_op_fused_input_requant::input_requant(zun_nn_node& node, zun_nn_graph_base& graph,
                                                                       const zun_nn_quant& required) {
    uint32_t version = 0;
    ZUN_RETURN_IF_ERROR(zun_nn_accel_transform_util::read_option(compiler(), IXO_CONFIG_VORN_VERSION, version));
    // Insertion statuses are accumulated, so a failed insertion does not keep the remaining inputs
    // from being handled.
    int status = ZUN_NN_SUCCESS;
    const int inputs = node.port_count(ZUN_NN_PORT_INPUT);
    for (int i = 0; i < inputs; ++i) {
        zun_nn_port* port = node.get_port(ZUN_NN_PORT_INPUT, i);
        zun_nn_tensor* present = port != nullptr ? port->tensor() : nullptr;
        if (present == nullptr) {
            // An empty optional port is skipped; a missing port or an empty mandatory one ends the
            // method, with earlier inputs already converted.
            if (port == nullptr || !port->optional()) {
                return ZUN_NN_ERR_INVALID;
            }
            continue;
        }
        if (ixo_nn_helper::requires_requant(required, present->quantization(), static_cast<vorn_version>(version))) {
            status |= zun_nn_transform_helper::insert_requant_before(graph, node, i, required);
        } else {
            // No node is inserted in this case: the input tensor itself takes the new record.
            present->quantization() = required;
        }
    }
    return status;
}
