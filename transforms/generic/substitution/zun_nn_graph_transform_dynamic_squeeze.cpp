/*
 * Turns squeeze and unsqueeze nodes that take their axes as a tensor input into the static ops
 * that hold the axes in their own record. transform runs replace_node once per dynamic op; it
 * looks up the static op in kTwins and hands each node to replace_one, which checks the inputs,
 * makes the twin, fills in its axes and swaps it in. Swap errors gather in replace_node's
 * `running` while the loop goes on; an error that replace_one returns ends the loop.
 */
#include "transforms/generic/substitution/zun_nn_graph_transform_dynamic_squeeze.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include "ir/nodes/zun_nn_node_squeeze.h"
#include "ir/nodes/properties/zun_nn_squeeze_properties.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "transforms/generic/substitution/zun_nn_substitution_util.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

using util = zun_nn_substitution_util;

struct twin_row {
    zun_nn_op_type dynamic;
    zun_nn_op_type static_op;
    bool needs_axes;
};

// A squeeze can do without axes, since the input's shape shows which dimensions have size 1; no
// shape tells where an unsqueeze should add dimensions, so that row demands the axes input.
constexpr twin_row kTwins[] = {
    {SQUEEZE_DYNAMIC, SQUEEZE, false},
    {UNSQUEEZE_DYNAMIC, UNSQUEEZE, true},
};

const twin_row* twin_of(zun_nn_op_type op) {
    const auto row =
        std::find_if(std::begin(kTwins), std::end(kTwins), [op](const twin_row& r) { return r.dynamic == op; });
    return row != std::end(kTwins) ? row : nullptr;
}

// The dimensions of size 1, in ascending order.
std::vector<int> unit_dimensions(const zun_nn_tensor_shape& shape) {
    // A shape of [1, 3, 1, 5] gives {0, 2}; a shape without a dimension of size 1 gives an empty
    // list.
    std::vector<int> axes;
    for (size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == 1) {
            axes.push_back(static_cast<int>(i));
        }
    }
    return axes;
}

}  // namespace

zun_nn_graph_transform_dynamic_squeeze::zun_nn_graph_transform_dynamic_squeeze(zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "dynamic_to_static_squeeze_unsqueeze") {
    mInfo = "replaces dynamic squeeze/unsqueeze op defs with static squeeze/unsqueeze op defs";
}

int zun_nn_graph_transform_dynamic_squeeze::transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& /*matcher*/,
                                                      bool& changed) {
    changed = false;
    const int squeezes = replace_node(graph, SQUEEZE_DYNAMIC);
    const int unsqueezes = replace_node(graph, UNSQUEEZE_DYNAMIC);
    changed = squeezes == ZUN_NN_SUCCESS && unsqueezes == ZUN_NN_SUCCESS;
    // Both kinds run before either status is looked at, so a failing squeeze does not keep the
    // unsqueezes from being replaced. The OR can mix codes (5 | 2 is 7), so only a comparison with
    // success is meaningful.
    return squeezes | unsqueezes;
}

int zun_nn_graph_transform_dynamic_squeeze::replace_node(zun_nn_graph_base& graph, zun_nn_op_type op) {
    const twin_row* row = twin_of(op);
    if (row == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // The loop walks this local list because replace_one adds and removes graph nodes on the way.
    zun_nn_node_list nodes;
    ZUN_RETURN_IF_ERROR(graph.get_op_nodes(nodes, op));
    int running = ZUN_NN_SUCCESS;
    for (zun_nn_node* node : nodes) {
        ZUN_RETURN_IF_ERROR(replace_one(graph, node, row->static_op, row->needs_axes, running));
    }
    return running;
}

int zun_nn_graph_transform_dynamic_squeeze::replace_one(zun_nn_graph_base& graph, zun_nn_node* node,
                                                        zun_nn_op_type static_op, bool needs_axes, int& running) const {
    const zun_nn_tensor* data = node != nullptr ? node->get_tensor(ZUN_NN_PORT_INPUT, 0) : nullptr;
    if (data == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const zun_nn_tensor* axes_tensor = node->get_tensor(ZUN_NN_PORT_INPUT, 1);
    if (axes_tensor == nullptr && needs_axes) {
        return ZUN_NN_ERR_INVALID;
    }
    if (axes_tensor != nullptr && !axes_tensor->is_const()) {
        zun_nn_logging::error("Dynamic attribute inputs for slice is unsupported");
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    zun_nn_squeeze_properties* record = nullptr;
    // The twin is made only after the input checks, so their early returns leave no extra node in
    // the graph; a failure past this point has to discard it.
    zun_nn_node* twin = util::create_twin_with_record(graph, *node, static_op, record);
    if (twin == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    std::vector<int> axes;
    if (axes_tensor == nullptr) {
        axes = unit_dimensions(data->shape());
    } else {
        const int read = zun_nn_node_squeeze::read_axes_input(*axes_tensor, axes) | running;
        if (read != ZUN_NN_SUCCESS) {
            util::discard(graph, *twin);
            return read;
        }
    }
    record->multi_axis().assign(axes.begin(), axes.end());
    running |= zun_nn_transform_helper::replace_dynamic_op_node(graph, node, twin);
    return ZUN_NN_SUCCESS;
}
