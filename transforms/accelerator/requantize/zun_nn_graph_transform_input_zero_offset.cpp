/*
 * Rewrites the inputs of elementwise multiply and divide nodes in fixed-point graphs so that they
 * can be read without an offset. The pass collects these nodes and handles them one at a time, in
 * two loops over a node's inputs. The first loop only reads: it settles one target type for the
 * whole node or refuses the node. The second loop puts requantize nodes in front of the inputs
 * that are not yet of that type.
 */
#include "transforms/accelerator/requantize/zun_nn_graph_transform_input_zero_offset.h"

#include <string>

#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_meta_entry.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_refusal.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "transforms/accelerator/zun_nn_accel_transform_util.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

// The tensor on input i, or null; 5 when a non-optional input has none.
int operand(const zun_nn_node& node, int i, const zun_nn_tensor*& tensor) {
    tensor = node.get_tensor(ZUN_NN_PORT_INPUT, i);
    if (tensor != nullptr) {
        return ZUN_NN_SUCCESS;
    }
    // A missing port counts as a required one, so success with a null tensor means an optional
    // input left open, which callers must skip.
    const zun_nn_port* port = node.get_port(ZUN_NN_PORT_INPUT, i);
    return port != nullptr && port->optional() ? ZUN_NN_SUCCESS : ZUN_NN_ERR_INVALID;
}

// The type that holds a non-zero-offset grid of `type` with offset 0; NONE
// when there is none.
zun_nn_quant_type zero_offset_type(zun_nn_quant_type type) {
    switch (type) {
        case ZUN_NN_QUANT_TF8:
            return ZUN_NN_QUANT_TF16;
        case ZUN_NN_QUANT_TF16:
            return ZUN_NN_QUANT_TF32;
        default:
            return ZUN_NN_QUANT_NONE;
    }
}

// The compile stops at this node: say which operand and why.
int refuse(const zun_nn_node& node, const std::string& rule) {
    zun_nn_refusal::log(node, rule);
    return ZUN_NN_ERR_UNSUPPORTED;
}

}  // namespace

zun_nn_graph_transform_input_zero_offset::zun_nn_graph_transform_input_zero_offset(zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "input_zero_offset") {
    mInfo = "enforce zero offset for super elementwise nodes";
}

int zun_nn_graph_transform_input_zero_offset::transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher,
                                                        bool& changed) {
    if (graph.graph_type() != ZUN_NN_GRAPH_FIXED_POINT) {
        return ZUN_NN_SUCCESS;
    }
    zun_nn_node_list nodes;
    const int listed = zun_nn_accel_transform_util::get_op_nodes(graph, {FUSED_ELEM_MUL, FUSED_ELEM_DIV}, nodes);
    // The lookup's status becomes the result only when no node was found.
    if (nodes.empty()) {
        return listed;
    }
    for (zun_nn_node* node : nodes) {
        matcher.focus(*node);
        ZUN_RETURN_IF_ERROR(transform_subgraph(*node, graph, changed));
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_input_zero_offset::transform_subgraph(zun_nn_node& node, zun_nn_graph_base& graph,
                                                                 bool& changed) {
    const int inputs = node.port_count(ZUN_NN_PORT_INPUT);
    zun_nn_quant_type target = ZUN_NN_QUANT_NONE;
    for (int i = 0; i < inputs; ++i) {
        const zun_nn_tensor* tensor = nullptr;
        ZUN_RETURN_IF_ERROR(operand(node, i, tensor));
        if (tensor == nullptr) {
            continue;
        }
        const zun_nn_quant& record = tensor->quantization();
        // Tested before the offset, because a per-channel record may leave its per-tensor fields
        // unset. Such an operand is refused even when no operand has an offset.
        if (record.per_channel) {
            return refuse(node, "operand " + tensor->name() +
                                    " has one encoding per channel, and a multiplication or division reads one "
                                    "scale per operand; give " +
                                    tensor->name() + " one per-tensor encoding");
        }
        // A narrower operand after a wider one never lowers the target.
        if (record.encoding.offset == 0 || record.type < target) {
            continue;
        }
        // The comparison above needs the enum to run from narrow to wide. TF8 with offset -3 sets
        // TF16; a later TF16 with offset 5 is not below that and raises the target to TF32.
        target = zero_offset_type(record.type);
        if (target == ZUN_NN_QUANT_NONE) {
            return refuse(node, "operand " + tensor->name() + " has offset " + std::to_string(record.encoding.offset) +
                                    ", which a multiplication or division reads as 0, and only 8- and 16-bit "
                                    "operands can be widened to offset 0");
        }
    }
    // With all offsets zero the node stays as it is, even if its operand types differ.
    if (target == ZUN_NN_QUANT_NONE) {
        return ZUN_NN_SUCCESS;
    }
    // Starts only once the target is final, since a later operand can still raise it.
    for (int i = 0; i < inputs; ++i) {
        const zun_nn_tensor* tensor = nullptr;
        ZUN_RETURN_IF_ERROR(operand(node, i, tensor));
        if (tensor == nullptr || tensor->quantization().type == target) {
            continue;
        }
        const zun_nn_quant& record = tensor->quantization();
        // Keeping the scale keeps the values: at scale 0.5, level 10 with offset -3 is 3.5, which
        // is level 7 with offset 0.
        const zun_nn_quant zero_offset(target, record.encoding.scale, 0, record.is_signed, false);
        ZUN_RETURN_IF_ERROR(zun_nn_transform_helper::insert_requant_before(graph, node, i, zero_offset));
        changed = true;
    }
    return ZUN_NN_SUCCESS;
}
