/*
 * Paces streaming convolutions and max pools so that enough frames are gathered before a window is
 * computed. transform lists framers and window operators, switches the framers' block mode, and
 * measures the others: require_flow_control turns kernel, dilation and stride into a delay and a
 * step, while output_frames tells whether more than one frame comes out. With those numbers
 * insert_flow_control builds the pacing node and reroutes the input edges through it. Both
 * measurements rest on the same logical dimension, 3 of op port 0, wherever the tensor stores it.
 */
#include "transforms/generic/incremental/zun_nn_graph_transform_insert_flow_control.h"

#include <cstdint>
#include <limits>
#include <vector>

#include "ir/nodes/properties/zun_nn_conv_properties.h"
#include "ir/nodes/properties/zun_nn_framer_properties.h"
#include "ir/nodes/properties/zun_nn_pool_properties.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_incremental_properties.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "transforms/generic/zun_nn_generated_node_guard.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

// The operators a flow-control node can serve, and which record holds their
// window.
struct window_op {
    zun_nn_op_type op;
    bool pool;
};
// These rows decide which kinds transform lists, which properties class window_of casts to and
// which nodes have a frame dimension, so another operator needs a row here and one of those two
// records.
constexpr window_op kWindowOps[] = {
    {CONV2D, false},
    {FUSED_CONVOLUTION, false},
    {MAXPOOL, true},
    {FUSED_MAXPOOL, true},
};

// The logical dimension of op port 0 that counts frames.
constexpr int kFrameLogicalDim = 3;

const window_op* window_op_of(const zun_nn_node& node) {
    for (const window_op& row : kWindowOps) {
        if (row.op == node.op_type()) {
            return &row;
        }
    }
    return nullptr;
}

// The kernel and stride lists of the node's own record kind; null for
// another kind or no record.
const zun_nn_common_interface* window_of(const zun_nn_node& node) {
    const window_op* row = window_op_of(node);
    if (row == nullptr) {
        return nullptr;
    }
    if (row->pool) {
        return dynamic_cast<const zun_nn_pool_properties*>(node.properties());
    }
    return dynamic_cast<const zun_nn_conv_properties*>(node.properties());
}

}  // namespace

zun_nn_graph_transform_insert_flow_control::zun_nn_graph_transform_insert_flow_control(zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "insert_flow_control") {
    mInfo = "inserting flow control node before incremental conv/pooling to accumulate enough input vectors";
}

int zun_nn_graph_transform_insert_flow_control::transform(zun_nn_graph_base& graph,
                                                          zun_nn_graph_matcher& /*matcher*/, bool& changed) {
    zun_nn_node_list nodes;
    int status = graph.get_op_nodes(nodes, FRAMER);
    for (const window_op& row : kWindowOps) {
        status |= graph.get_op_nodes(nodes, row.op);
    }
    if (nodes.empty()) {
        return status;
    }
    for (zun_nn_node* node : nodes) {
        if (node == nullptr || !is_incremental(*node)) {
            continue;
        }
        if (node->op_type() == FRAMER) {
            ZUN_RETURN_IF_ERROR(adjust_framer_mode(*node));
            continue;
        }
        int delay = 1;
        int stride = 1;
        // Without a frame extent to read there is nothing to pace.
        const int frames = output_frames(*node);
        if (require_flow_control(*node, delay, stride) && frames >= 0) {
            if (frames != 1) {
                ZUN_RETURN_IF_ERROR(insert_flow_control(*node, graph, delay, stride));
            } else if (delay >= 2) {
                // With a single output frame the window is placed once and the stride has no
                // second step to control: kernel 3 with stride 2 gets delay 3 and stride 1, kernel
                // 1 with stride 2 gets no node.
                ZUN_RETURN_IF_ERROR(insert_flow_control(*node, graph, delay, 1));
            }
        }
        changed = true;
    }
    return ZUN_NN_SUCCESS;
}

bool zun_nn_graph_transform_insert_flow_control::require_flow_control(zun_nn_node& node, int& delay, int& stride) {
    const zun_nn_common_interface* window = window_of(node);
    const zun_nn_tensor* in = node.get_tensor(ZUN_NN_PORT_INPUT, 0);
    const int frame = get_frame_dimension(node);
    if (window == nullptr || in == nullptr || frame < 0) {
        return false;
    }
    const std::vector<int>& kernel = window->kernel();
    const std::vector<int>& strides = window->stride();
    const std::vector<int>& dilations = window->dilation();
    // The window lists run over the logical spatial dimensions, whatever
    // order the tensor stores them in.
    const int64_t index = static_cast<int64_t>(kFrameLogicalDim) + static_cast<int64_t>(kernel.size()) - in->rank();
    // The lists skip the leading dimensions, so the position is 3 minus the number skipped. Rank 4
    // with two kernel entries gives 3 + 2 - 4 = 1, the second entry; rank 3 with two entries gives
    // 2, outside the list, and is refused.
    if (index < 0 || index >= static_cast<int64_t>(kernel.size()) || index >= static_cast<int64_t>(strides.size())) {
        return false;
    }
    const auto k = static_cast<size_t>(index);
    const int64_t dilation = k < dilations.size() ? dilations[k] : 1;
    // A dilated window spans (k - 1) x dilation + 1 frames.
    const int64_t span = (static_cast<int64_t>(kernel[k]) - 1) * dilation + 1;
    // Kernel 3 with dilation 2 spans (3 - 1) x 2 + 1 = 5 frames. The 64-bit sum lets an oversized
    // span be caught here instead of wrapping in the cast to int.
    if (dilation < 1 || span > std::numeric_limits<int>::max()) {
        return false;
    }
    delay = static_cast<int>(span);
    stride = strides[k];
    return delay > 1 || stride > 1;
}

int zun_nn_graph_transform_insert_flow_control::insert_flow_control(zun_nn_node& node, zun_nn_graph_base& graph,
                                                                    int delay, int stride) {
    zun_nn_tensor* in = node.get_tensor(ZUN_NN_PORT_INPUT, 0);
    if (node.get_port(ZUN_NN_PORT_INPUT, 0) == nullptr || in == nullptr || delay < 1 || stride < 1) {
        return ZUN_NN_ERR_INVALID;
    }
    zun_nn_node* flow = nullptr;
    ZUN_RETURN_IF_ERROR(zun_nn_transform_helper::create_generated_node(graph, OP_NODE, FLOW_CONTROL, -1, -1, flow));
    // From here on an early return takes the new node out of the graph again, until keep() is
    // called.
    zun_nn_generated_node_guard guard(graph, flow);
    auto* record = dynamic_cast<zun_nn_incremental_properties*>(flow->properties());
    zun_nn_port* flow_in = flow->get_port(ZUN_NN_PORT_INPUT, 0);
    zun_nn_port* flow_out = flow->get_port(ZUN_NN_PORT_OUTPUT, 0);
    if (record == nullptr || flow_in == nullptr || flow_out == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    int status = record->set_delay(delay) | record->set_stride(stride);
    status |= flow_in->set_tensor(in);
    zun_nn_tensor* paced = in->clone(true);
    if (paced == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    paced->name() = "flow_control";
    paced->valid_shape() = true;
    const int set = flow_out->set_tensor(paced);
    // The port refused the copy, so it still belongs to this function and has to be freed before
    // returning.
    if (set != ZUN_NN_SUCCESS) {
        paced->destroy_and_delete();
        return set;
    }
    status |= set;
    // The target list names the served node alone, so a producer's other consumers are not part of
    // the move.
    for (zun_nn_node* producer : node.parents(0)) {
        status |= zun_nn_transform_helper::inject_node_after(graph, *producer, {&node}, *flow, 0, 0);
    }
    // Once an edge runs through the new node the served node depends on it, so it stays even if
    // status holds an error. Without a producer to move it feeds nothing, and the guard removes
    // it.
    if (!flow->children(-1).empty()) {
        guard.keep();
    }
    return status;
}

bool zun_nn_graph_transform_insert_flow_control::is_incremental(const zun_nn_node& node) const {
    return zun_nn_helper::is_incremental(node);
}

int zun_nn_graph_transform_insert_flow_control::adjust_framer_mode(zun_nn_node& node) {
    auto* record = dynamic_cast<zun_nn_framer_properties*>(node.properties());
    if (record == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    record->block_mode() = zun_nn_framer_properties::ZUN_NN_FRAMER_BLOCK_MODE_1;
    return ZUN_NN_SUCCESS;
}

bool zun_nn_graph_transform_insert_flow_control::end_of_incremental(const zun_nn_node& node) const {
    return output_frames(node) == 1;
}

int zun_nn_graph_transform_insert_flow_control::output_frames(const zun_nn_node& node) const {
    const zun_nn_tensor* out = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    const int frame = get_frame_dimension(node);
    // A frame dimension beyond the output's rank must not index the shape. The -1 makes transform
    // insert nothing and end_of_incremental answer false.
    if (out == nullptr || frame < 0 || frame >= out->rank()) {
        return -1;
    }
    return out->shape()[static_cast<size_t>(frame)];
}

int zun_nn_graph_transform_insert_flow_control::get_frame_dimension(const zun_nn_node& node) const {
    return window_op_of(node) != nullptr ? node.get_dim_index(0, kFrameLogicalDim) : -1;
}
