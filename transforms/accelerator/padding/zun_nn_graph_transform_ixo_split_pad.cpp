/*
 * Moves the padding of convolutions and pools out of their records into a PAD node on their input
 * 0, for versions 1 to 3. transform reads the options, gathers the nodes before any edit and
 * passes over those whose padding stays where it is. transform_subgraph has insert_padding_node
 * build and wire the PAD, then resets and recomputes the node's own padding. A node without a
 * padding record ends the pass with an error.
 */
#include "transforms/accelerator/padding/zun_nn_graph_transform_ixo_split_pad.h"

#include <cstdint>

#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/nodes/properties/zun_nn_padding_interface.h"
#include "ir/nodes/properties/zun_nn_pool_properties.h"
#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_padding.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "transforms/accelerator/padding/zun_nn_pad_split_util.h"
#include "transforms/accelerator/zun_nn_accel_transform_util.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

using util = zun_nn_accel_transform_util;
using split_util = zun_nn_pad_split_util;

// Accelerator versions that cannot pad inside a window.
constexpr uint32_t kFirstSplitVersion = 1;
constexpr uint32_t kLastSplitVersion = 3;
// The version whose PAD fills with the quantized fill value.
constexpr uint32_t kQuantizedFillVersion = 3;

// An average pool that leaves padded cells out of its count divides the
// border windows by fewer cells; behind a PAD those cells become real zeros
// it counts.
bool counts_only_real_cells(const zun_nn_node& node) {
    // A 3x3 window on a corner with padding 1 covers 4 real cells. If they sum to 36, leaving the
    // padding out gives 36 / 4 = 9, while behind a PAD the result would be 36 / 9 = 4, so such
    // pools keep their padding.
    const auto* record = dynamic_cast<const zun_nn_pool_properties*>(node.properties());
    return (node.op_type() == AVGPOOL || node.op_type() == FUSED_AVGPOOL) && record != nullptr &&
           !record->include_padding();
}

}  // namespace

zun_nn_graph_transform_ixo_split_pad::zun_nn_graph_transform_ixo_split_pad(zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "pad_split") {
    mInfo = "split conv/pool padding into a standalone pad";
}

int zun_nn_graph_transform_ixo_split_pad::transform(zun_nn_graph_base& graph, zun_nn_graph_matcher&, bool& changed) {
    changed = false;
    uint32_t version = 0;
    uint32_t model_type = 0;
    ZUN_RETURN_IF_ERROR(util::read_option(compiler(), IXO_CONFIG_VORN_VERSION, version));
    ZUN_RETURN_IF_ERROR(util::read_option(compiler(), IXO_TARGET_MODEL_TYPE, model_type));
    if (version < kFirstSplitVersion || version > kLastSplitVersion || model_type == 0) {
        return ZUN_NN_SUCCESS;
    }
    zun_nn_node_list nodes;
    if (zun_nn_helper::get_pad_related_nodes(graph, nodes) != ZUN_NN_SUCCESS) {
        return ZUN_NN_ERR_INVALID;
    }
    for (zun_nn_node* node : nodes) {
        zun_nn_padding_interface* padding = node != nullptr ? split_util::padding_of(*node) : nullptr;
        if (padding == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        // With version 3 a node whose fill quantizes to 0 keeps its padding. Under affine
        // quantization with zero point 0, a value of 0 gives fill 0 and the node is skipped; with
        // zero point 128 it gives 128 and the node goes on to the checks below.
        if (version == kQuantizedFillVersion) {
            const zun_nn_tensor* input = node->get_tensor(ZUN_NN_PORT_INPUT, 0);
            if (input == nullptr) {
                return ZUN_NN_ERR_INVALID;
            }
            int fill = 0;
            // A fill the record cannot represent is reported, not taken as 0.
            ZUN_RETURN_IF_ERROR(input->quantization().quantize(padding->padding().value, fill));
            if (fill == 0) {
                continue;
            }
        }
        if (zun_nn_helper::has_no_padding(padding->padding()) || counts_only_real_cells(*node)) {
            continue;
        }
        ZUN_RETURN_IF_ERROR(transform_subgraph(graph, *node));
        changed = true;
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_ixo_split_pad::transform_subgraph(zun_nn_graph& graph, zun_nn_node& node) {
    zun_nn_padding_interface* padding = split_util::padding_of(node);
    // The PAD has to be built first, since insert_padding_node reads the amounts that the reset
    // below clears.
    if (padding == nullptr || insert_padding_node(graph, node) != ZUN_NN_SUCCESS) {
        return ZUN_NN_ERR_INVALID;
    }
    padding->padding() = zun_nn_padding();
    // The node now reads the PAD's output, so its padding is worked out against the enlarged
    // input: a width of 8 with pads (1, 1) became 10, and a window of 3 at stride 1 still yields 8
    // without padding.
    return zun_nn_helper::compute_padding(node, padding->padding());
}

int zun_nn_graph_transform_ixo_split_pad::insert_padding_node(zun_nn_graph& graph, zun_nn_node& node) {
    const zun_nn_port* input_port = node.get_port(ZUN_NN_PORT_INPUT, 0);
    const zun_nn_port* feeding = input_port != nullptr && input_port->pair_count() > 0 ? input_port->pair_port(0) : nullptr;
    zun_nn_node* producer = feeding != nullptr ? feeding->owner() : nullptr;
    const zun_nn_tensor* input = input_port != nullptr ? input_port->tensor() : nullptr;
    const zun_nn_padding_interface* node_padding = split_util::padding_of(node);
    if (producer == nullptr || input == nullptr || node_padding == nullptr ||
        input->rank() <= static_cast<int>(split_util::kUnpaddedDims)) {
        return ZUN_NN_ERR_INVALID;
    }
    // Checked before anything is made: a list of another length would be
    // read past its end.
    zun_nn_padding moved = node_padding->padding();
    zun_nn_tensor_shape padded;
    // Both calls work with the copy in moved, so a refusal leaves the node's own padding as it was
    // and comes before a PAD is created.
    ZUN_RETURN_IF_ERROR(split_util::complete_pairs(moved.pads, static_cast<size_t>(input->rank()), true));
    ZUN_RETURN_IF_ERROR(split_util::padded_shape(input->shape(), moved.pads, split_util::kUnpaddedDims, padded));

    zun_nn_node* pad = nullptr;
    ZUN_RETURN_IF_ERROR(zun_nn_transform_helper::create_generated_node(graph, OP_NODE, PAD, -1, -1, pad));
    pad->name() = node.name() + "_padding";
    zun_nn_padding_interface* pad_padding = split_util::padding_of(*pad);
    zun_nn_port* pad_output = pad->get_port(ZUN_NN_PORT_OUTPUT, 0);
    if (pad_padding == nullptr || pad_output == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    pad_padding->padding() = moved;
    util::unheld_tensor output(input->clone(false));
    if (output == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    // Only the shape is replaced, so the PAD's output keeps the data type and quantization of its
    // input.
    output->shape() = padded;
    ZUN_RETURN_IF_ERROR(pad_output->set_tensor(output.get()));
    // The port holds the copy from here.
    output.release();
    // Just this node is put behind the PAD; other readers of the producer's output keep the
    // unpadded tensor. Coming last, the wiring finds the PAD complete with its padding and output
    // tensor.
    return zun_nn_transform_helper::inject_node_after(graph, *producer, {&node}, *pad, 0, 0);
}
