/*
 * Moves the single SQUEEZE or UNSQUEEZE behind a multi-input node onto each of its inputs.
 * is_optimizable accepts a node when enough of its parents are of the opposite kind to pay for the
 * added nodes. The rewrite first puts a copy behind every distinct producer output and adjusts the
 * input layouts and a CONCAT's axis, then drops the node on the output and gives its tensor to the
 * rewritten node. Both halves must run in that order, since the second alone would lose the
 * squeeze.
 */
#include "transforms/generic/squeeze/zun_nn_graph_transform_ixo_reduce_squeeze_unsqueeze_upstream.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "ir/nodes/properties/zun_nn_squeeze_properties.h"
#include "ir/zun_nn_axis_properties.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "transforms/generic/movement/zun_nn_movement_util.h"
#include "transforms/generic/squeeze/zun_nn_squeeze_reduction_util.h"
#include "transforms/generic/zun_nn_reduction_util.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

using sutil = zun_nn_squeeze_reduction_util;
using helper = zun_nn_transform_helper;

zun_nn_node* only_child(const zun_nn_node& node) {
    // Children are counted over all outputs, so a consumer on a second output also rules the node
    // out.
    const zun_nn_node_list children = node.children(-1);
    return children.size() == 1 ? children.front() : nullptr;
}

// The concatenation axis once `squeeze` (a SQUEEZE or UNSQUEEZE) sits on
// every input instead of behind the output.
int moved_axis(const zun_nn_node& concat, const zun_nn_node& squeeze, int32_t& axis) {
    const auto* record = dynamic_cast<const zun_nn_axis_properties*>(concat.properties());
    const zun_nn_squeeze_properties* axes = sutil::record(squeeze);
    if (record == nullptr || axes == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // The direction is that of the inputs' rank: with an UNSQUEEZE at {0}, inputs {2,3} joined on
    // axis 1 become {1,2,3} joined on axis 2, while a SQUEEZE lowers the axis.
    return squeeze.op_type() == UNSQUEEZE ? sutil::raise_axis(record->axis(), axes->multi_axis(), axis)
                                          : sutil::lower_axis(record->axis(), axes->multi_axis(), axis);
}

}  // namespace

zun_nn_graph_transform_ixo_reduce_squeeze_unsqueeze_upstream::
    zun_nn_graph_transform_ixo_reduce_squeeze_unsqueeze_upstream(zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "flip_squeeze_unsqueeze_up") {
    mInfo = "split squeeze/unsqueeze to parents of input concat/elementwise.";
    mEnabled = true;
}

int zun_nn_graph_transform_ixo_reduce_squeeze_unsqueeze_upstream::transform(zun_nn_graph_base& graph,
                                                                            zun_nn_graph_matcher& /*matcher*/,
                                                                            bool& changed) {
    return zun_nn_reduction_util::rewrite_multi_input_nodes(
        graph, changed, [this](const zun_nn_node& node) { return is_optimizable(node); },
        [this, &graph](zun_nn_node& node, bool& flipped) -> int {
            // The output keeps its node when the inputs got none.
            ZUN_RETURN_IF_ERROR(insert_input_squeezes_unsqueezes(graph, node));
            ZUN_RETURN_IF_ERROR(remove_output_squeeze_unsqueeze(graph, node));
            flipped = true;
            return ZUN_NN_SUCCESS;
        });
}

bool zun_nn_graph_transform_ixo_reduce_squeeze_unsqueeze_upstream::is_optimizable(const zun_nn_node& node) {
    const zun_nn_node* child = only_child(node);
    if (child == nullptr || (child->op_type() != SQUEEZE && child->op_type() != UNSQUEEZE)) {
        return false;
    }
    const zun_nn_op_type opposite = child->op_type() == SQUEEZE ? UNSQUEEZE : SQUEEZE;
    const zun_nn_node_list parents = node.parents(-1);
    size_t cancelling = 0;
    for (const zun_nn_node* parent : parents) {
        // The inserted node sits behind the producer's output, so another consumer of that
        // producer could receive squeezed data it does not expect.
        if (parent == nullptr || parent->children(-1).size() > 1) {
            return false;
        }
        cancelling += parent->op_type() == opposite ? 1 : 0;
    }
    // The division rounds down: two or three parents need one of the opposite kind, four need two,
    // a single parent none. For an ADD with one UNSQUEEZE parent and a SQUEEZE child, the flip
    // adds two SQUEEZE nodes and drops one; if the new pair then cancels, one node is left where
    // there were two.
    if (cancelling < parents.size() / 2) {
        return false;
    }
    // A SQUEEZE of the concatenated dimension itself cannot move up, as the inputs would lose the
    // dimension they are joined on.
    return !(node.op_type() == CONCAT && child->op_type() == SQUEEZE &&
             helper::is_same_axis_for_concat_squeeze(node, *child));
}

//   P -> N -> C   becomes   P -> copy of C -> N -> C   (remove_output_squeeze_unsqueeze then drops C)
int zun_nn_graph_transform_ixo_reduce_squeeze_unsqueeze_upstream::insert_input_squeezes_unsqueezes(
    zun_nn_graph_base& graph, zun_nn_node& node) {
    const zun_nn_node_list children = node.children(-1);
    const zun_nn_node* child = children.empty() ? nullptr : children.front();
    const zun_nn_squeeze_properties* record = child != nullptr ? sutil::record(*child) : nullptr;
    const zun_nn_tensor* child_out = child != nullptr ? child->get_tensor(ZUN_NN_PORT_OUTPUT, 0) : nullptr;
    if (record == nullptr || child_out == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const std::vector<int32_t> axes = record->multi_axis();
    const bool squeeze = child->op_type() == SQUEEZE;
    int32_t concat_axis = 0;
    // Computed before the first insertion, so an axis that cannot be moved is reported while the
    // graph is still unchanged.
    if (node.op_type() == CONCAT) {
        ZUN_RETURN_IF_ERROR(moved_axis(node, *child, concat_axis));
    }
    // Each producer output once: a producer read through two ports gets one
    // node, which then feeds both.
    std::vector<std::pair<zun_nn_node*, int>> sources;
    const int ports = node.port_count(ZUN_NN_PORT_INPUT);
    for (int i = 0; i < ports; ++i) {
        const zun_nn_port* port = node.get_port(ZUN_NN_PORT_INPUT, i);
        if (port == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        // A port without exactly one feeding port has no source to put a node behind and is
        // skipped below, not treated as an error.
        zun_nn_port* feeding = port->pair_count() == 1 ? port->pair_port(0) : nullptr;
        zun_nn_node* producer = feeding != nullptr ? feeding->owner() : nullptr;
        if (producer == nullptr) {
            continue;
        }
        const std::pair<zun_nn_node*, int> source(producer, producer->port_index(ZUN_NN_PORT_OUTPUT, feeding));
        // Checking every source's tensor here lets the insertion loop read its shape without a
        // test, and a missing one stops the rewrite before any edit.
        if (producer->get_tensor(ZUN_NN_PORT_OUTPUT, source.second) == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        // The key includes the output index: ADD(x, x) yields one source, while outputs 0 and 1 of
        // the same producer yield two.
        if (std::find(sources.begin(), sources.end(), source) == sources.end()) {
            sources.push_back(source);
        }
    }
    for (const auto& source : sources) {
        // The producer keeps its output shape; this is the shape the inserted node reads, not the
        // one it produces.
        const zun_nn_tensor_shape shape = source.first->get_tensor(ZUN_NN_PORT_OUTPUT, source.second)->shape();
        ZUN_RETURN_IF_ERROR(
            helper::insert_squeeze_unsqueeze_after(graph, *source.first, source.second, axes, shape, squeeze));
    }
    for (int i = 0; i < ports; ++i) {
        // The node's inputs now have the rank the child's output has, so they take its layout. The
        // child is still in the graph here, which keeps child_out usable.
        zun_nn_tensor* in = node.get_tensor(ZUN_NN_PORT_INPUT, i);
        if (in != nullptr) {
            zun_nn_movement_util::copy_layout(*child_out, *in);
        }
    }
    if (node.op_type() == CONCAT) {
        // moved_axis has already returned an error for a CONCAT without this record, so the cast
        // cannot yield null. Writing last leaves the old axis in place when an insertion fails.
        dynamic_cast<zun_nn_axis_properties*>(node.properties())->axis() = concat_axis;
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_ixo_reduce_squeeze_unsqueeze_upstream::remove_output_squeeze_unsqueeze(
    zun_nn_graph_base& graph, zun_nn_node& node) {
    zun_nn_node* child = only_child(node);
    const zun_nn_tensor* child_out = child != nullptr ? child->get_tensor(ZUN_NN_PORT_OUTPUT, 0) : nullptr;
    // Taken before the child is removed, because the node's output needs this tensor afterwards.
    const zun_nn_reduction_util::unheld_tensor copy = zun_nn_reduction_util::deep_copy(child_out);
    if (copy == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // A refused bypass leaves C reading the node's output, which must then
    // keep its tensor.
    ZUN_RETURN_IF_ERROR(zun_nn_transform_helper::bypass_and_remove(graph, *child));
    // For an ADD with output {1,2} and a SQUEEZE at 0, the inputs are now {2} and the consumers
    // read the ADD directly, so its {1,2} tensor gives way to the child's {2}.
    return helper::replace_output_tensor(node, 0, copy.get());
}

int zun_nn_graph_transform_ixo_reduce_squeeze_unsqueeze_upstream::update_concat_axis(zun_nn_node& concat,
                                                                                     const zun_nn_node& squeeze) {
    int32_t axis = 0;
    // Starts from the axis now stored, so it must not follow insert_input_squeezes_unsqueezes for
    // the same child: with a SQUEEZE at {0}, axis 2 becomes 1 and a second call would lower it
    // again. On failure the axis stays as it was.
    ZUN_RETURN_IF_ERROR(moved_axis(concat, squeeze, axis));
    dynamic_cast<zun_nn_axis_properties*>(concat.properties())->axis() = axis;
    return ZUN_NN_SUCCESS;
}
