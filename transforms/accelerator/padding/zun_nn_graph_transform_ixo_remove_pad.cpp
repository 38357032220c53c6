#include "transforms/accelerator/padding/zun_nn_graph_transform_ixo_remove_pad.h"

#include "ir/nodes/properties/zun_nn_pad_properties.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_status.h"
#include "transforms/accelerator/padding/zun_nn_pad_slice_util.h"
#include "transforms/accelerator/zun_nn_accel_transform_util.h"
#include "transforms/generic/zun_nn_transform_helper.h"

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
    return zun_nn_pad_slice_util::remove_pad_node(graph, pad);
}
