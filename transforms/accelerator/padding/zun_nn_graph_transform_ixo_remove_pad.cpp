/*
 * Drops the PAD op nodes whose padding is all zero. transform picks the PADs, transform_subgraph
 * compares the input and output tensors, and replace_by_nop takes over when they differ in data
 * type or quantization. The PADs are gathered before the first edit, so removing the current one
 * does not disturb the walk, and a graph that is down to a single layer ends it with success.
 */
#include "transforms/accelerator/padding/zun_nn_graph_transform_ixo_remove_pad.h"

#include "ir/nodes/properties/zun_nn_pad_properties.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "transforms/accelerator/padding/zun_nn_pad_slice_util.h"
#include "transforms/accelerator/zun_nn_accel_transform_util.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

// PAD's input that carries the fill value.
constexpr int kPadValueInput = 1;

}  // namespace

zun_nn_graph_transform_ixo_remove_pad::zun_nn_graph_transform_ixo_remove_pad(zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "no_pad_removed") {
    mInfo = "remove pad op with non-padding";
}

int zun_nn_graph_transform_ixo_remove_pad::transform(zun_nn_graph_base& graph, zun_nn_graph_matcher&,
                                                     bool& changed) {
    zun_nn_node_list pads;
    ZUN_RETURN_IF_ERROR(zun_nn_accel_transform_util::get_op_nodes(graph, {PAD}, pads));
    for (zun_nn_node* pad : pads) {
        bool single_layer = false;
        // Asked again for every PAD because an earlier removal can shrink the graph: in input ->
        // PAD -> PAD -> output the first goes, and the second is then the single layer and stays.
        ZUN_RETURN_IF_ERROR(zun_nn_transform_helper::is_single_layer(graph, single_layer));
        if (single_layer) {
            return ZUN_NN_SUCCESS;
        }
        const auto* record = pad != nullptr ? dynamic_cast<const zun_nn_pad_properties*>(pad->properties()) : nullptr;
        if (record == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        if (zun_nn_helper::has_no_padding(record->padding())) {
            ZUN_RETURN_IF_ERROR(transform_subgraph(graph, *pad));
            changed = true;
        }
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_ixo_remove_pad::transform_subgraph(zun_nn_graph& graph, zun_nn_node& pad) {
    const zun_nn_tensor* in = pad.get_tensor(ZUN_NN_PORT_INPUT, 0);
    zun_nn_tensor* out = pad.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (in == nullptr || out == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // With equal data type and quantization a stored value means the same on both sides, so the
    // readers can take the input tensor directly.
    if (in->get_data_type() == out->get_data_type() && in->quantization() == out->quantization()) {
        return zun_nn_pad_slice_util::remove_pad_node(graph, pad);
    }
    return replace_by_nop(graph, pad, *out);
}

int zun_nn_graph_transform_ixo_remove_pad::replace_by_nop(zun_nn_graph& graph, zun_nn_node& pad, zun_nn_tensor& out) {
    // The NOP is made with one input and one output, so the fill value has no port to move to.
    ZUN_RETURN_IF_ERROR(zun_nn_transform_helper::remove_constant_input_node(graph, pad, kPadValueInput));
    zun_nn_node* nop =
        zun_nn_transform_helper::create_node(graph, pad.name(), static_cast<unsigned>(pad.id()), OP_NODE, NOP, 1, 1);
    if (nop == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    nop->compiler_generated() = pad.compiler_generated();
    int status = zun_nn_transform_helper::replace_output_tensor(*nop, 0, &out);
    // The edges move step by step: A -> PAD -> B becomes A -> PAD -> NOP -> B, the bypass makes it
    // A -> NOP -> B, and the PAD is taken out last.
    status |= zun_nn_transform_helper::inject_node_after(graph, pad, pad.children(0), *nop, 0, 0);
    status |= zun_nn_transform_helper::bypass_node(graph, pad);
    return status | zun_nn_transform_helper::remove_node_with_edges(graph, pad);
}
