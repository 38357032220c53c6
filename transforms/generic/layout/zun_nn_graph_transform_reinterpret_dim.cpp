/*
 * Exchanges the last two entries of four-entry shape annotations together with the window
 * parameters that refer to them; the tensors themselves are not touched. The pass collects nodes
 * by operator type, swaps each node's annotations, then its property record, and finally marks the
 * graph. The small swap helpers edit in place and are their own inverse, so handling a node twice
 * would restore the old state.
 */
#include "transforms/generic/layout/zun_nn_graph_transform_reinterpret_dim.h"

#include <utility>

#include "ir/nodes/properties/zun_nn_common_interface.h"
#include "ir/nodes/properties/zun_nn_deconv_properties.h"
#include "ir/nodes/properties/zun_nn_padding_interface.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_properties.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"

namespace {

// The windowed operators whose spatial dimensions are exchanged, in the
// order they are visited.
constexpr zun_nn_op_type kSwappedOps[] = {
    CONV2D,          DEPTHWISE_CONV2D,  DECONV,       MAXPOOL,       AVGPOOL,       GLOBAL_AVERAGE_POOL, PAD,
    RESIZE_BILINEAR, FUSED_CONVOLUTION, FUSED_DECONV, FUSED_MAXPOOL, FUSED_AVGPOOL,
};

constexpr int kSpatialRank = 4;
// Positions of H and W in a four-entry annotation.
constexpr size_t kH = 2;
constexpr size_t kW = 3;

// Guards the cast to the deconvolution record in swap_property, which is tried for these two types
// only.
bool has_output_padding(const zun_nn_node& node) { return node.op_type() == DECONV || node.op_type() == FUSED_DECONV; }

}  // namespace

zun_nn_graph_transform_reinterpret_dim::zun_nn_graph_transform_reinterpret_dim(zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "reinterpret_dim") {
    mInfo = "swapping H and W dimensions";
}

int zun_nn_graph_transform_reinterpret_dim::transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& /*matcher*/,
                                                      bool& changed) {
    changed = false;
    zun_nn_node_list nodes;
    int listed = ZUN_NN_SUCCESS;
    for (zun_nn_op_type op : kSwappedOps) {
        // Codes of all lookups are gathered and tested before the first edit, so a failing lookup
        // leaves every node unswapped.
        listed |= graph.get_op_nodes(nodes, op);
    }
    ZUN_RETURN_IF_ERROR(listed);
    for (zun_nn_node* node : nodes) {
        // A null node and a missing input tensor both end up as a null `input`, so one test covers
        // them.
        const zun_nn_tensor* input = node != nullptr ? node->get_tensor(ZUN_NN_PORT_INPUT, 0) : nullptr;
        if (input == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        if (input->rank() != kSpatialRank) {
            continue;
        }
        // Annotations and window parameters have to move together: if only one did, a stride of
        // (1,2) would apply its 2 to the wrong spatial dimension.
        int status = swap_inputs_output(*node);
        status |= swap_property(*node);
        ZUN_RETURN_IF_ERROR(status);
        graph.graph_hw_swap() = 1;
        changed = true;
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_reinterpret_dim::swap_inputs_output(zun_nn_node& node) {
    zun_nn_shape_annotation in;
    zun_nn_shape_annotation out;
    int status = node.get_shape_annotation(ZUN_NN_PORT_INPUT, 0, in);
    status |= node.get_shape_annotation(ZUN_NN_PORT_OUTPUT, 0, out);
    ZUN_RETURN_IF_ERROR(status);
    // The annotations read so far are local copies, so a mismatch returns with the node unchanged.
    if (in != out) {
        zun_nn_logging::info("missing annotation on node %s (id: %d)", node.name().c_str(),
                             static_cast<int>(node.id()));
        return ZUN_NN_ERR_INVALID;
    }
    status = swap_annotation(in);
    status |= swap_annotation(out);
    status |= node.set_shape_annotation(ZUN_NN_PORT_INPUT, 0, in);
    status |= node.set_shape_annotation(ZUN_NN_PORT_OUTPUT, 0, out);
    ZUN_RETURN_IF_ERROR(status);
    // Pools, PAD and resizes are finished here; only convolutions have weights on input 1. The
    // weight annotation is swapped on its own and need not equal that of the data input.
    if (!zun_nn_helper::is_conv_op(node)) {
        return ZUN_NN_SUCCESS;
    }
    zun_nn_shape_annotation weight;
    ZUN_RETURN_IF_ERROR(node.get_shape_annotation(ZUN_NN_PORT_INPUT, 1, weight));
    status = swap_annotation(weight);
    return status | node.set_shape_annotation(ZUN_NN_PORT_INPUT, 1, weight);
}

int zun_nn_graph_transform_reinterpret_dim::swap_property(zun_nn_node& node) {
    zun_nn_properties* record = node.properties();
    // Tested before the operator type, so PAD and RESIZE_BILINEAR also need a record although
    // nothing in it is swapped.
    if (record == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    if (!zun_nn_helper::is_conv_op(node) && !zun_nn_helper::is_pool_op(node)) {
        return ZUN_NN_SUCCESS;
    }
    auto* window = dynamic_cast<zun_nn_common_interface*>(record);
    auto* padded = dynamic_cast<zun_nn_padding_interface*>(record);
    // Both interfaces are confirmed before the first swap, so a record lacking one is not left
    // half exchanged.
    if (window == nullptr || padded == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    int status = swap_dims(window->stride());
    status |= swap_dims(window->kernel());
    status |= swap_dims(window->dilation());
    status |= swap_padding(padded->padding());
    if (has_output_padding(node)) {
        auto* deconv = dynamic_cast<zun_nn_deconv_properties*>(record);
        status |= deconv != nullptr ? swap_dims(deconv->output_padding()) : static_cast<int>(ZUN_NN_ERR_INVALID);
    }
    return status;
}

// Positions are exchanged, not the values 2 and 3: 0,3,1,2 becomes 0,3,2,1. A tensor [1,8,6,3]
// read through it changes from [1,3,8,6] to [1,3,6,8].
int zun_nn_graph_transform_reinterpret_dim::swap_annotation(zun_nn_shape_annotation& annotation) {
    if (annotation.order.size() != static_cast<size_t>(kSpatialRank)) {
        return ZUN_NN_ERR_INVALID;
    }
    std::swap(annotation.order[kH], annotation.order[kW]);
    return ZUN_NN_SUCCESS;
}

// An empty list counts as success, so a record that leaves out, say, its dilation does not fail
// the node.
int zun_nn_graph_transform_reinterpret_dim::swap_dims(zun_nn_tensor_shape& dims) {
    if (dims.empty()) {
        return ZUN_NN_SUCCESS;
    }
    if (dims.size() != 2) {
        return ZUN_NN_ERR_INVALID;
    }
    std::swap(dims[0], dims[1]);
    return ZUN_NN_SUCCESS;
}

// Whole pairs trade places and the order inside a pair stays: (1,2),(3,4) becomes (3,4),(1,2).
int zun_nn_graph_transform_reinterpret_dim::swap_padding(zun_nn_padding& padding) {
    if (padding.pads.empty()) {
        return ZUN_NN_SUCCESS;
    }
    if (padding.pads.size() != 2) {
        return ZUN_NN_ERR_INVALID;
    }
    std::swap(padding.pads[0], padding.pads[1]);
    return ZUN_NN_SUCCESS;
}
