/*
 * Rewrites a multi-input node whose inputs all come through identical squeeze-kind nodes so that
 * one such node sits on its output instead. is_optimizable picks the nodes; the rewrite inserts
 * the output node first and cuts out the input nodes second. moved_shape works out the new output
 * shape and CONCAT axis without writing either, and store_axis writes the axis later. Between the
 * two halves the squeeze is applied on both sides of the node, so one must not run without the
 * other.
 */
#include "transforms/generic/squeeze/zun_nn_graph_transform_ixo_reduce_squeeze_unsqueeze_downstream.h"

#include <algorithm>
#include <optional>

#include "ir/nodes/properties/zun_nn_squeeze_properties.h"
#include "ir/zun_nn_axis_properties.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "transforms/generic/squeeze/zun_nn_squeeze_reduction_util.h"
#include "transforms/generic/zun_nn_reduction_util.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

using sutil = zun_nn_squeeze_reduction_util;
using helper = zun_nn_transform_helper;

bool is_squeeze_kind(const zun_nn_node* node) {
    return node != nullptr && (node->op_type() == SQUEEZE || node->op_type() == UNSQUEEZE);
}

// The node's output shape once size-1 dimensions appear at `axes` (squeeze)
// or the dimensions at `axes` go (unsqueeze), and a CONCAT's axis in that
// rank; 5 for axes that do not fit or a CONCAT without record.
int moved_shape(const zun_nn_node& node, const std::vector<int32_t>& axes, bool squeeze, zun_nn_tensor_shape& shape,
                std::optional<int32_t>& concat_axis) {
    const zun_nn_tensor* out = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (out == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const zun_nn_tensor_shape& old = out->shape();
    const size_t rank = squeeze ? old.size() + axes.size() : old.size();
    if (!sutil::axes_valid(axes, rank)) {
        return ZUN_NN_ERR_INVALID;
    }
    if (node.op_type() == CONCAT) {
        const auto* record = dynamic_cast<const zun_nn_axis_properties*>(node.properties());
        int32_t moved = 0;
        if (record == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        // Inputs {1,2,3} squeezed at {0} and joined on axis 1 give {2,6}; without the squeeze the
        // same dimension is axis 2 and the output {1,2,6}, so the axis is raised. Behind UNSQUEEZE
        // inputs it is lowered instead.
        ZUN_RETURN_IF_ERROR(squeeze ? sutil::raise_axis(record->axis(), axes, moved)
                                    : sutil::lower_axis(record->axis(), axes, moved));
        concat_axis = moved;
    }
    if (squeeze) {
        std::vector<bool> unit(rank, false);
        for (int32_t a : axes) {
            unit[static_cast<size_t>(a)] = true;
        }
        // For {2,6} and axes {0}, slot 0 keeps the 1 and slots 1 and 2 take 2 and 6. Distinct axes
        // leave exactly old.size() free slots, which keeps `next` inside the old shape.
        shape.assign(rank, 1);
        auto next = old.begin();
        for (size_t i = 0; i < rank; ++i) {
            if (!unit[i]) {
                shape[i] = *next++;
            }
        }
        return ZUN_NN_SUCCESS;
    }
    shape = old;
    // Marking with 0 first keeps the remaining axes valid as positions; erasing one dimension at a
    // time would shift those behind it. {1,2,6} with axes {0} becomes {0,2,6}, then {2,6}.
    for (int32_t a : axes) {
        shape[static_cast<size_t>(a)] = 0;
    }
    shape.erase(std::remove(shape.begin(), shape.end(), 0), shape.end());
    return ZUN_NN_SUCCESS;
}

void store_axis(zun_nn_node& node, const std::optional<int32_t>& axis) {
    auto* record = dynamic_cast<zun_nn_axis_properties*>(node.properties());
    if (axis.has_value() && record != nullptr) {
        record->axis() = *axis;
    }
}

}  // namespace

zun_nn_graph_transform_ixo_reduce_squeeze_unsqueeze_downstream::
    zun_nn_graph_transform_ixo_reduce_squeeze_unsqueeze_downstream(zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "flip_squeeze_unsqueeze_down") {
    mInfo = "flip squeeze/unsqueeze down from multi branch if they are same.";
    mEnabled = true;
}

int zun_nn_graph_transform_ixo_reduce_squeeze_unsqueeze_downstream::transform(zun_nn_graph_base& graph,
                                                                              zun_nn_graph_matcher& /*matcher*/,
                                                                              bool& changed) {
    return zun_nn_reduction_util::rewrite_multi_input_nodes(
        graph, changed, [this](const zun_nn_node& node) { return is_optimizable(node); },
        [this, &graph](zun_nn_node& node, bool& flipped) -> int {
            // The inputs keep their nodes when the output gets none.
            ZUN_RETURN_IF_ERROR(insert_output_squeeze_unsqueeze(graph, node));
            ZUN_RETURN_IF_ERROR(remove_input_squeezes_unsqueezes(graph, node));
            flipped = true;
            return ZUN_NN_SUCCESS;
        });
}

bool zun_nn_graph_transform_ixo_reduce_squeeze_unsqueeze_downstream::is_optimizable(const zun_nn_node& node) {
    const zun_nn_node_list parents = node.parents(-1);
    // A parent with a second consumer is refused because cutting it out would hand that consumer
    // data of the wrong rank. is_squeeze_kind tests for null before the parent is read.
    if (parents.empty() || !std::all_of(parents.begin(), parents.end(), [](const zun_nn_node* parent) {
            return is_squeeze_kind(parent) && parent->children(-1).size() <= 1;
        })) {
        return false;
    }
    if (!helper::is_same_squeeze_unsqueeze(parents)) {
        return false;
    }
    // Two {2,3} inputs unsqueezed at 0 and joined on axis 0 give {2,2,3}. Without the UNSQUEEZE
    // they have no such dimension to join on, so it must stay in front.
    return !(node.op_type() == CONCAT && parents.front()->op_type() == UNSQUEEZE &&
             helper::is_same_axis_for_concat_squeeze(node, *parents.front()));
}

//   x -> Q -> N -> consumers   becomes   x -> N -> Q' -> consumers   (remove_input_squeezes_unsqueezes drops Q)
int zun_nn_graph_transform_ixo_reduce_squeeze_unsqueeze_downstream::insert_output_squeeze_unsqueeze(
    zun_nn_graph_base& graph, zun_nn_node& node) {
    const zun_nn_node_list parents = node.parents(-1);
    const zun_nn_node* first = parents.empty() ? nullptr : parents.front();
    const zun_nn_squeeze_properties* record = first != nullptr ? sutil::record(*first) : nullptr;
    const zun_nn_tensor* first_in = first != nullptr ? first->get_tensor(ZUN_NN_PORT_INPUT, 0) : nullptr;
    if (record == nullptr || first_in == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const std::vector<int32_t> axes = record->multi_axis();
    const bool squeeze = first->op_type() == SQUEEZE;
    zun_nn_tensor_shape shape;
    std::optional<int32_t> concat_axis;
    ZUN_RETURN_IF_ERROR(moved_shape(node, axes, squeeze, shape, concat_axis));
    ZUN_RETURN_IF_ERROR(helper::insert_squeeze_unsqueeze_after(graph, node, 0, axes, shape, squeeze));
    // Written only after the insertion, so a failed one leaves the CONCAT on its old axis.
    store_axis(node, concat_axis);
    zun_nn_tensor* out = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (out == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // The node now computes in the rank of the first parent's input, so its output takes the
    // layout from there.
    out->storage().layout = first_in->storage().layout;
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_ixo_reduce_squeeze_unsqueeze_downstream::remove_input_squeezes_unsqueezes(
    zun_nn_graph_base& graph, zun_nn_node& node) {
    // Each bypass joins the node to what the parent read. A failure here leaves the new output
    // node in place and the earlier parents removed.
    for (zun_nn_node* parent : node.parents(-1)) {
        ZUN_RETURN_IF_ERROR(zun_nn_transform_helper::bypass_and_remove(graph, *parent));
    }
    return ZUN_NN_SUCCESS;
}

zun_nn_tensor_shape zun_nn_graph_transform_ixo_reduce_squeeze_unsqueeze_downstream::get_new_shape(
    zun_nn_node& node, const std::vector<int32_t>& axes, bool squeeze) {
    zun_nn_tensor_shape shape;
    std::optional<int32_t> concat_axis;
    if (moved_shape(node, axes, squeeze, shape, concat_axis) != ZUN_NN_SUCCESS) {
        return {};
    }
    // This is more than a query: each successful call re-indexes a CONCAT's axis, so a repeated
    // call moves it again.
    store_axis(node, concat_axis);
    return shape;
}
