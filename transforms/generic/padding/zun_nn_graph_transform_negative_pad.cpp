/*
 * Replaces negative pad counts, which crop, by a SLICE behind the PAD, and drops the PAD when it
 * has nothing positive left to add. transform picks the PAD nodes with negative counts and
 * transform_subgraph rewrites them one at a time. The order inside the rewrite matters: crop_box
 * needs the negative counts before they are clamped to zero, and the SLICE's output tensor must be
 * cloned from the PAD's output before that output is given its larger shape.
 */
#include "transforms/generic/padding/zun_nn_graph_transform_negative_pad.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "ir/nodes/properties/zun_nn_pad_properties.h"
#include "ir/nodes/properties/zun_nn_slice_properties.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_refusal.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "transforms/generic/zun_nn_generated_node_guard.h"
#include "transforms/generic/zun_nn_transform_helper.h"

using helper = zun_nn_transform_helper;

namespace {

// Input port of the PAD whose constant is removed along with the node when the PAD is dropped.
constexpr int kPadsInput = 1;

bool fits_int32(int64_t value) {
    return value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max();
}

// The box that cuts the crops out of the PAD's output once the PAD keeps
// only its positive counts. 5 when the padded extent or a bound leaves the
// int range, with `axis` the dimension.
int crop_box(const zun_nn_padding& padding, const zun_nn_tensor_shape& in, zun_nn_slice_vectors& box, size_t& axis) {
    for (size_t i = 0; i < in.size(); ++i) {
        // Set before the checks, so that after a failure the caller can name the offending
        // dimension and its pair.
        axis = i;
        const int64_t before = padding.pads[i].first;
        const int64_t after = padding.pads[i].second;
        // Extent 10 with pads (-2, 3) gives padded 13, end 13 and begin 2, which leaves 11
        // elements, the same as 10 - 2 + 3. Pads (2, -3) give padded 12, end 9 and begin 0, so 9
        // elements.
        const int64_t padded = in[i] + std::max<int64_t>(before, 0) + std::max<int64_t>(after, 0);
        const int64_t end = padded + std::min<int64_t>(after, 0);
        const int64_t begin = std::max<int64_t>(-before, 0);
        // begin can fail by itself: a before count of -2147483648 negates to 2147483648, one more
        // than int32 holds, even where the padded extent fits.
        if (!fits_int32(padded) || !fits_int32(end) || !fits_int32(begin)) {
            return ZUN_NN_ERR_INVALID;
        }
        box.begins.push_back(static_cast<int32_t>(begin));
        box.ends.push_back(static_cast<int32_t>(end));
        box.axes.push_back(static_cast<int32_t>(i));
        box.strides.push_back(1);
    }
    return ZUN_NN_SUCCESS;
}

}  // namespace

zun_nn_graph_transform_negative_pad::zun_nn_graph_transform_negative_pad(zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "negative pad") {
    mInfo = "transform 'negative pad' into 'slice + pad' or 'slice'";
}

int zun_nn_graph_transform_negative_pad::transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& /*matcher*/,
                                                   bool& changed) {
    zun_nn_node_list pads;
    int status = graph.get_op_nodes(pads, PAD);
    for (zun_nn_node* pad : pads) {
        const auto* record = pad != nullptr ? dynamic_cast<const zun_nn_pad_properties*>(pad->properties()) : nullptr;
        if (record == nullptr) {
            return status | ZUN_NN_ERR_INVALID;
        }
        if (!zun_nn_helper::has_negative_padding(record->padding())) {
            continue;
        }
        // A PAD that fails here does not stop the loop: its status is OR-ed in and the remaining
        // ones are still tried. A node without a pad record, in contrast, ends the pass above.
        status |= transform_subgraph(graph, *pad);
        if (status == ZUN_NN_SUCCESS) {
            changed = true;
        }
    }
    return status;
}

int zun_nn_graph_transform_negative_pad::transform_subgraph(zun_nn_graph_base& graph, zun_nn_node& pad) {
    auto* record = dynamic_cast<zun_nn_pad_properties*>(pad.properties());
    zun_nn_tensor* in = pad.get_tensor(ZUN_NN_PORT_INPUT, 0);
    zun_nn_tensor* out = pad.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    // The pair list has to cover the input's dimensions because crop_box reads one pair for each
    // of them.
    if (record == nullptr || in == nullptr || out == nullptr ||
        record->padding().pads.size() < static_cast<size_t>(in->rank())) {
        return ZUN_NN_ERR_INVALID;
    }
    zun_nn_slice_vectors box;
    size_t axis = 0;
    // Computed before a node is created, so a refusal leaves the graph and the PAD's counts as
    // they were.
    if (crop_box(record->padding(), in->shape(), box, axis) != ZUN_NN_SUCCESS) {
        const std::pair<int32_t, int32_t>& pair = record->padding().pads[axis];
        return zun_nn_refusal::invalid(
            pad, "pads (" + std::to_string(pair.first) + ", " + std::to_string(pair.second) + ") on dimension " +
                     std::to_string(axis) + " of input " + in->name() + " " + zun_nn_refusal::shape_text(in->shape()) +
                     " are done as a pad by the positive counts and a crop by the negative ones, and that pad "
                     "or crop does not fit a 32-bit dimension");
    }

    zun_nn_node* slice = nullptr;
    ZUN_RETURN_IF_ERROR(helper::create_generated_node(graph, OP_NODE, SLICE, -1, -1, slice));
    zun_nn_generated_node_guard guard(graph, slice);
    slice->name() = pad.name() + "_slice";
    slice->id() = pad.id();
    auto* slice_record = dynamic_cast<zun_nn_slice_properties*>(slice->properties());
    zun_nn_port* slice_out = slice->get_port(ZUN_NN_PORT_OUTPUT, 0);
    if (slice_record == nullptr || slice_out == nullptr || slice->get_port(ZUN_NN_PORT_INPUT, 0) == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    slice_record->slice_vectors() = box;
    // The PAD's output still describes the cropped result at this point, which is what the SLICE
    // must produce.
    zun_nn_tensor* copy = out->clone(false);
    if (copy == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const int set = slice_out->set_tensor(copy);
    if (set != ZUN_NN_SUCCESS) {
        copy->destroy_and_delete();
        return set;
    }
    int status = set | helper::inject_node_after(graph, pad, pad.children(-1), *slice, 0, 0);
    // The guard is told to keep the SLICE once it has children, even if the injection reported an
    // error, because other nodes are then linked to it.
    if (!slice->children(-1).empty()) {
        guard.keep();
    }

    // Clamping comes after the box is built: (-2, 3) becomes (0, 3), and the SLICE alone now
    // carries the crop of 2.
    for (auto& pair : record->padding().pads) {
        pair.first = std::max(pair.first, 0);
        pair.second = std::max(pair.second, 0);
    }
    // Pairs such as (-2, 0) and (0, -1) all clamp to (0, 0), so the SLICE can read the PAD's
    // source directly. The bypass must come before the removal, which takes the PAD's edges with
    // it.
    if (zun_nn_helper::has_no_padding(record->padding())) {
        status |= helper::remove_constant_input_node(graph, pad, kPadsInput);
        status |= helper::bypass_node(graph, pad);
        status |= helper::remove_node_with_edges(graph, pad);
        return status;
    }
    // What remains pads the input: the SLICE reads the larger result.
    out->valid_shape() = false;
    // With extent 10 and pads (-2, 3) the PAD's output grows from 11 to 13 elements, and the SLICE
    // takes 2 to 13 of it. The flag is not passed on, since transform judges a change by the
    // status.
    bool reshaped = false;
    status |= pad.infer_shape(reshaped);
    return status;
}
