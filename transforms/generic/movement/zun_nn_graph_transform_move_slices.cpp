/*
 * Moves a cut shared by all inputs of a concatenation to its output, so it is made once on the
 * joined tensor. For each CONCAT, transform() first has the parents judged by
 * can_move_slices_after_concat(), which compares copies of their records reduced by
 * simplified_slice(). Only then does move_behind() rewire the graph, reusing the first slice as
 * the surviving one. Shape inference comes last, because it has to see the new edges.
 */
#include "transforms/generic/movement/zun_nn_graph_transform_move_slices.h"

#include <algorithm>

#include "ir/nodes/properties/zun_nn_slice_properties.h"
#include "ir/zun_nn_axis_properties.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "transforms/generic/movement/zun_nn_movement_util.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

using helper = zun_nn_transform_helper;

// Null when the node has no properties or holds another kind of record. The pointer is mutable
// even for a const node, which lets the first slice's record be rewritten in place.
zun_nn_slice_properties* slice_record(const zun_nn_node& node) {
    return dynamic_cast<zun_nn_slice_properties*>(node.properties());
}

}  // namespace

zun_nn_graph_transform_move_slices::zun_nn_graph_transform_move_slices(zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "move_slice") {
    mInfo = "move slice ops";
}

int zun_nn_graph_transform_move_slices::simplify_slice_properties(const std::vector<int>& in_shape,
                                                                  const std::vector<int>& out_shape,
                                                                  zun_nn_slice_vectors& slice) {
    const size_t n = slice.axes.size();
    // These checks must precede the loop, which indexes the other three lists by the position in
    // axes and both shapes by the axis itself.
    if (in_shape.size() != out_shape.size() || slice.begins.size() != n || slice.ends.size() != n ||
        slice.strides.size() != n || !zun_nn_movement_util::all_below(slice.axes, in_shape.size())) {
        return ZUN_NN_ERR_SIZE;
    }
    zun_nn_slice_vectors kept;
    // For shapes {1,8,8} to {1,4,8} with axes {1,2}, begins {0,0}, ends {4,8} and strides {1,1},
    // axis 1 shrinks and stays, while axis 2 keeps its 8 elements and goes, leaving axes {1},
    // begins {0}, ends {4}.
    for (size_t i = 0; i < n; ++i) {
        const size_t axis = static_cast<size_t>(slice.axes[i]);
        // A backward entry over the whole axis keeps its length but reverses
        // it: only a forward one (or one over a single element) cuts nothing.
        if (in_shape[axis] == out_shape[axis] && (slice.strides[i] == 1 || in_shape[axis] == 1)) {
            continue;
        }
        kept.begins.push_back(slice.begins[i]);
        kept.ends.push_back(slice.ends[i]);
        kept.axes.push_back(slice.axes[i]);
        kept.strides.push_back(slice.strides[i]);
    }
    slice = std::move(kept);
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_move_slices::force_shape_inference(zun_nn_node& node) {
    zun_nn_tensor* output = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (output == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    output->valid_shape() = false;
    bool recomputed = false;
    node.infer_shape(recomputed);
    return recomputed ? ZUN_NN_SUCCESS : ZUN_NN_ERR_INVALID;
}

bool zun_nn_graph_transform_move_slices::simplified_slice(const zun_nn_node* parent, zun_nn_slice_vectors& out) {
    if (parent == nullptr || parent->op_type() != SLICE || parent->children(-1).size() != 1) {
        return false;
    }
    const zun_nn_slice_properties* record = slice_record(*parent);
    const zun_nn_tensor* in = parent->get_tensor(ZUN_NN_PORT_INPUT, 0);
    const zun_nn_tensor* result = parent->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (record == nullptr || in == nullptr || result == nullptr) {
        return false;
    }
    // Simplification works on this copy, so asking about a parent leaves its own record untouched.
    out = record->slice_vectors();
    return simplify_slice_properties(in->shape(), result->shape(), out) == ZUN_NN_SUCCESS;
}

bool zun_nn_graph_transform_move_slices::can_move_slices_after_concat(const std::vector<zun_nn_node*>& parents,
                                                                      zun_nn_node& concat) {
    zun_nn_slice_vectors first;
    if (parents.empty() || !simplified_slice(parents.front(), first)) {
        return false;
    }
    // The record is known to exist here, since simplified_slice() refuses a parent without one.
    slice_record(*parents.front())->slice_vectors() = first;
    const auto* axis = dynamic_cast<const zun_nn_axis_properties*>(concat.properties());
    const zun_nn_tensor* sliced = parents.front()->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (axis == nullptr || sliced == nullptr) {
        return false;
    }
    // The slice axes are indices by now; a concatenation axis counted from
    // the end must be one too before they are compared.
    const int32_t rank = static_cast<int32_t>(sliced->rank());
    // With rank 4, axis -1 becomes 3 and passes if the slice cuts only axis 1, but is refused if
    // it cuts axes {1,3}. Axis -5 becomes -1 and is out of range.
    const int32_t joined = axis->axis() < 0 ? axis->axis() + rank : axis->axis();
    if (joined < 0 || joined >= rank || std::find(first.axes.begin(), first.axes.end(), joined) != first.axes.end()) {
        return false;
    }
    // Equality with the first record also carries the axis check above over to the other slices.
    return std::all_of(parents.begin() + 1, parents.end(), [&first](const zun_nn_node* parent) {
        zun_nn_slice_vectors other;
        return simplified_slice(parent, other) && other == first;
    });
}

int zun_nn_graph_transform_move_slices::move_behind(zun_nn_graph& graph, zun_nn_node& concat,
                                                    const std::vector<zun_nn_node*>& slices) {
    zun_nn_node& first = *slices.front();
    // The slice must leave its place before the concat first; injected while still there, it would
    // sit on both sides of the concat.
    int status = helper::bypass_node(graph, first);
    status |= helper::inject_node_after(graph, concat, concat.children(-1), first, 0, 0);
    for (auto it = slices.begin() + 1; it != slices.end(); ++it) {
        status |= helper::bypass_node(graph, **it);
        status |= helper::remove_node_with_edges(graph, **it);
    }
    return status;
}

//   X -> S1 -> CONCAT <- S2 <- Y   becomes   X -> CONCAT <- Y, CONCAT -> S1
int zun_nn_graph_transform_move_slices::transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& /*matcher*/,
                                                  bool& changed) {
    zun_nn_node_list concats;
    ZUN_RETURN_IF_ERROR(graph.get_op_nodes(concats, CONCAT));
    int status = ZUN_NN_SUCCESS;
    // The list stays usable during the edits because the nodes removed are slices, not concats.
    for (zun_nn_node* concat : concats) {
        const zun_nn_node_list parents = concat != nullptr ? concat->parents(-1) : zun_nn_node_list();
        if (parents.empty() || parents.front() == nullptr ||
            parents.front()->get_tensor(ZUN_NN_PORT_OUTPUT, 0) == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        if (!can_move_slices_after_concat(parents, *concat)) {
            continue;
        }
        // Cases the edits would only find half-way through.
        const bool fed = std::all_of(parents.begin(), parents.end(),
                                     [](const zun_nn_node* slice) { return !slice->parents(-1).empty(); });
        if (!fed || concat->children(-1).empty()) {
            return ZUN_NN_ERR_INVALID;
        }
        status |= move_behind(graph, *concat, parents);
        // Set before the status is looked at, so a move that failed part-way is reported as a
        // change too.
        changed = true;
        ZUN_RETURN_IF_ERROR(status);
        // The concat goes first because the slice now reads its output. With inputs {1,8,4} and
        // {1,8,6} cut to 4 on axis 1 and joined on axis 2, the concat grows from {1,4,10} to
        // {1,8,10} and the slice then yields {1,4,10}.
        status |= force_shape_inference(*concat);
        status |= force_shape_inference(*parents.front());
    }
    return status;
}
