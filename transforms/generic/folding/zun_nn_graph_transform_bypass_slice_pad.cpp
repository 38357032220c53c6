#include "transforms/generic/folding/zun_nn_graph_transform_bypass_slice_pad.h"

#include <cstdint>
#include <vector>

#include "ir/nodes/zun_nn_pad_properties.h"
#include "ir/nodes/zun_nn_slice_properties.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_sub_graph.h"
#include "ir/zun_nn_tensor.h"
#include "transforms/generic/zun_nn_transform_helper.h"

using helper = zun_nn_transform_helper;

namespace {

// The node leaves the graph with whatever edges the bypass left it.
int bypass_and_remove(zun_nn_graph_base& graph, zun_nn_node& node) {
    const int status = helper::bypass_node(graph, node);
    return status | helper::remove_node_with_edges(graph, node);
}

// Whether slice entry i is undone by the pad's pair on its axis.
bool entry_restored(const zun_nn_slice_vectors& slice, size_t i, const zun_nn_padding& padding,
                    const zun_nn_tensor_shape& in, size_t out_rank) {
    const int32_t axis = slice.axes[i];
    if (axis < 0 || static_cast<size_t>(axis) >= padding.pads.size() || static_cast<size_t>(axis) >= out_rank ||
        static_cast<size_t>(axis) >= in.size()) {
        return false;
    }
    const auto a = static_cast<size_t>(axis);
    const int64_t dim = in[a];
    return slice.begins[i] == padding.pads[a].first &&
           dim - zun_nn_slice_read_end(slice.ends[i], in[a]) == padding.pads[a].second;
}

}  // namespace

const zun_nn_graph_pattern zun_nn_graph_transform_bypass_slice_pad::pattern({{OP_NODE, PAD}},
                                                                            {zun_nn_graph_pattern({{OP_NODE, SLICE}})});

zun_nn_graph_transform_bypass_slice_pad::zun_nn_graph_transform_bypass_slice_pad(zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "fold slice + pad") {
    mInfo = "fold slices and pads that cancel each other out";
}

int zun_nn_graph_transform_bypass_slice_pad::transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher,
                                                       bool& changed) {
    std::vector<zun_nn_sub_graph> matches;
    ZUN_RETURN_IF_ERROR(matcher.match(pattern, matches));
    for (const zun_nn_sub_graph& match : matches) {
        zun_nn_node* slice = subgraph_op_node(match, 0, SLICE);
        zun_nn_node* pad = subgraph_op_node(match, 1, PAD);
        if (slice == nullptr || pad == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        bool cancel = false;
        ZUN_RETURN_IF_ERROR(cancel_out(*slice, *pad, cancel));
        if (cancel) {
            ZUN_RETURN_IF_ERROR(remove_nodes(slice, pad, graph));
            changed = true;
        }
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_bypass_slice_pad::cancel_out(const zun_nn_node& slice, const zun_nn_node& pad,
                                                        bool& cancel) const {
    cancel = false;
    if (slice.port_count(ZUN_NN_PORT_OUTPUT) > 1) {
        return ZUN_NN_SUCCESS;
    }
    const zun_nn_tensor* in = slice.get_tensor(ZUN_NN_PORT_INPUT, 0);
    const zun_nn_tensor* padded = pad.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    const zun_nn_tensor* sliced = slice.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (in == nullptr || padded == nullptr || sliced == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    if (!in->valid_shape() || !padded->valid_shape() || in->shape() != padded->shape()) {
        return ZUN_NN_SUCCESS;
    }
    const auto* slice_record = dynamic_cast<const zun_nn_slice_properties*>(slice.properties());
    const auto* pad_record = dynamic_cast<const zun_nn_pad_properties*>(pad.properties());
    if (slice_record == nullptr || pad_record == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const zun_nn_padding& padding = pad_record->padding();
    if (padding.type != ZUN_NN_PADDING_CUSTOM) {
        return ZUN_NN_SUCCESS;
    }
    const zun_nn_slice_vectors& box = slice_record->slice_vectors();
    if (box.axes.size() != box.begins.size() || box.axes.size() != box.ends.size()) {
        return ZUN_NN_ERR_INVALID;
    }
    for (size_t i = 0; i < box.axes.size(); ++i) {
        if (!entry_restored(box, i, padding, in->shape(), sliced->shape().size())) {
            return ZUN_NN_SUCCESS;
        }
    }
    cancel = true;
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_bypass_slice_pad::remove_nodes(zun_nn_node* first, zun_nn_node* second,
                                                          zun_nn_graph_base& graph) {
    if (first == nullptr || second == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    ZUN_RETURN_IF_ERROR(bypass_and_remove(graph, *first));
    return bypass_and_remove(graph, *second);
}
