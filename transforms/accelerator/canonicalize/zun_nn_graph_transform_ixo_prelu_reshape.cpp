/*
 * Rewrites PRELU nodes so that each slope lies on the channel axis. For one node, the slope is
 * first made private to it and broadcast to the output's shape, then its per-channel encodings are
 * spread over the elements, then its shape is flattened, and last come the reshapes around the
 * node. The order matters: the encodings can only be spread while the broadcast shape is still in
 * place. Data order never changes, so element i of the flattened input meets slope i.
 */
#include "transforms/accelerator/canonicalize/zun_nn_graph_transform_ixo_prelu_reshape.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_refusal.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tensor_math/zun_nn_tensor_util.h"
#include "transforms/accelerator/zun_nn_accel_transform_util.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

using helper = zun_nn_transform_helper;

// Unscoped, so the names serve directly as input port indices.
enum prelu_input : int { DATA = 0, SLOPE = 1 };

// Graph sources whose tensors keep the channels in dimension 1.
bool channels_first(int graph_source) { return graph_source == 1 || graph_source == 5; }

// A per-channel record of slopes of rank `from_rank`, broadcast to `wide`
// and flattened into dimension `flat_axis`: the flat slopes take one
// encoding each, their channel's, so the values keep their meaning. False
// when the record's axis and encodings do not fit the slopes.
bool flatten_encodings(zun_nn_quant& quant, const zun_nn_tensor_shape& wide, size_t from_rank, size_t flat_axis) {
    // A single encoding holds for every element however the slopes are laid out, so there's
    // nothing to spread.
    if (!quant.per_channel) {
        return true;
    }
    if (quant.axis < 0 || static_cast<size_t>(quant.axis) >= from_rank || from_rank > wide.size()) {
        return false;
    }
    // Broadcasting lines shapes up at their last dimensions, so the axis moves by the number of
    // leading dimensions added: axis 0 of a slope [16] becomes axis 3 in [1, 8, 8, 16].
    const size_t axis = static_cast<size_t>(quant.axis) + (wide.size() - from_rank);
    const size_t extent = static_cast<size_t>(wide[axis]);
    // The encodings are counted against the extent after the broadcast. A record with one encoding
    // on a dimension stretched from 1 to 8 is therefore refused.
    if (extent == 0 || quant.channel_encodings.size() != extent) {
        return false;
    }
    // `stride` is the distance in flat order between neighbours along the axis, the product of the
    // extents behind it; `count` is the number of flat slopes.
    size_t stride = 1;
    size_t count = 1;
    for (size_t d = 0; d < wide.size(); ++d) {
        count *= static_cast<size_t>(wide[d]);
        if (d > axis) {
            stride *= static_cast<size_t>(wide[d]);
        }
    }
    std::vector<zun_nn_quant_tf> flat;
    flat.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        // Dividing by the stride and wrapping at the extent recovers the element's index along the
        // axis. For [1, 2, 2, 3] and axis 2 the stride is 3 and the extent 2, so element 7 gives 7
        // / 3 = 2, 2 % 2 = 0: encoding 0.
        flat.push_back(quant.channel_encodings[(i / stride) % extent]);
    }
    quant.channel_encodings = std::move(flat);
    quant.axis = static_cast<int32_t>(flat_axis);
    return true;
}

}  // namespace

zun_nn_graph_transform_ixo_prelu_reshape::zun_nn_graph_transform_ixo_prelu_reshape(zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "reshape_prelu") {
    mInfo = "broadcast slope and insert reshape op for non-1 dim for prelu";
}

int zun_nn_graph_transform_ixo_prelu_reshape::transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& /*matcher*/,
                                                        bool& changed) {
    changed = false;
    zun_nn_node_list prelus;
    // The list is collected before any rewrite, as each rewrite inserts reshape nodes into the
    // graph.
    ZUN_RETURN_IF_ERROR(graph.get_op_nodes(prelus, PRELU));
    for (zun_nn_node* node : prelus) {
        if (node == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        bool node_changed = false;
        ZUN_RETURN_IF_ERROR(transform_subgraph(graph, *node, node_changed));
        changed = changed || node_changed;
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_ixo_prelu_reshape::transform_subgraph(zun_nn_graph_base& graph, zun_nn_node& node,
                                                                 bool& changed) {
    changed = false;
    const zun_nn_tensor* input = node.get_tensor(ZUN_NN_PORT_INPUT, DATA);
    const zun_nn_tensor* slope = node.get_tensor(ZUN_NN_PORT_INPUT, SLOPE);
    const zun_nn_tensor* output = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (input == nullptr || slope == nullptr || output == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    if (input->shape() != output->shape()) {
        zun_nn_logging::error("ERROR: Don't support the cases input and output shape are different for node %s .",
                              node.name());
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    // A copy, because the closing reshape needs the original shape after the node's input has been
    // replaced by the flattened one.
    const zun_nn_tensor_shape shape = input->shape();
    if (shape.size() != 3 && shape.size() != 4) {
        return ZUN_NN_SUCCESS;
    }
    const int source = graph.graph_source();
    const int channels = channels_first(source) ? shape[1] : shape.back();
    // Both conditions must hold. With batch 4, even a per-channel slope is expanded: [4, 8, 8, 16]
    // is flattened to [1, 1, 1, 4096].
    if (shape[0] == 1 && helper::check_valid_slope_shape_for_broadcast(slope->shape(), channels)) {
        return ZUN_NN_SUCCESS;
    }
    // Only this node's slope is rewritten; a slope that cannot be broadcast
    // is refused before it is copied.
    const size_t slope_rank = static_cast<size_t>(std::max(slope->rank(), 0));
    zun_nn_tensor* own = nullptr;
    int broadcast = zun_nn_tensor_util::can_broadcast(*slope, *output, false) ? ZUN_NN_SUCCESS : ZUN_NN_ERR_INVALID;
    if (broadcast == ZUN_NN_SUCCESS) {
        ZUN_RETURN_IF_ERROR(zun_nn_accel_transform_util::own_input_tensor(graph, node, SLOPE, own));
        broadcast = broadcast_slope_tensor(node);
    }
    if (broadcast != ZUN_NN_SUCCESS) {
        zun_nn_logging::error("ERROR: node %s can't be broadcasted.", node.name());
        zun_nn_refusal::log(node, "slope " + zun_nn_refusal::named(slope->name()) + " " + zun_nn_refusal::shape_text(slope->shape()) +
                                      " does not broadcast to output " + zun_nn_refusal::named(output->name()) + " " +
                                      zun_nn_refusal::shape_text(output->shape()) +
                                      "; give one slope, or one per channel (" + std::to_string(channels) + ")");
        return broadcast;
    }
    // Fetched again, since the broadcast put a new tensor on the slope input.
    zun_nn_tensor* wide = node.get_tensor(ZUN_NN_PORT_INPUT, SLOPE);
    if (wide == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const zun_nn_tensor_shape flat = get_new_shape(*wide, source);
    // All extents but one are 1, so the largest marks the axis that holds the slopes. With a
    // single element they all tie and the first is taken, which has one slice like the others.
    const size_t flat_axis = static_cast<size_t>(
        std::distance(flat.begin(), std::max_element(flat.begin(), flat.end())));
    // Has to run before the shape is overwritten below, because it computes the stride from the
    // broadcast shape. It edits the tensor's record in place.
    if (!flatten_encodings(wide->quantization(), wide->shape(), slope_rank, flat_axis)) {
        zun_nn_refusal::log(node, "slope " + wide->name() + " has per-channel encodings along dimension " +
                                      std::to_string(wide->quantization().axis) + " that do not match its shape; " +
                                      "give the slopes one encoding, or one per element of that dimension");
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    wide->shape() = flat;
    // Set before the reshapes go in: the slope is already rewritten, so the change is reported
    // even if an insertion fails.
    changed = true;
    int status = helper::insert_reshape_before(graph, node, DATA, flat);
    status |= helper::insert_reshape_after(graph, node, 0, shape);
    return status;
}

int zun_nn_graph_transform_ixo_prelu_reshape::broadcast_slope_tensor(zun_nn_node& node) {
    const zun_nn_tensor* slope = node.get_tensor(ZUN_NN_PORT_INPUT, SLOPE);
    const zun_nn_tensor* output = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    // Tested here as well because the method is public and can be called without the check in
    // transform_subgraph.
    if (slope == nullptr || output == nullptr || !zun_nn_tensor_util::can_broadcast(*slope, *output, false)) {
        return ZUN_NN_ERR_INVALID;
    }
    // The quantization is passed on with its axis still counted in the old slope's rank;
    // flatten_encodings corrects that afterwards.
    zun_nn_tensor* wide =
        factory().create_tensor(slope->name(), slope->get_data_type(), output->shape(), slope->quantization());
    if (wide == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    int status = zun_nn_tensor_util::broadcast(*slope, *wide, output->shape());
    if (status == ZUN_NN_SUCCESS) {
        status = helper::replace_input_tensor(node, SLOPE, wide);
    }
    // A tensor no port took is deleted again.
    if (wide->ref_count() == 0) {
        wide->destroy_and_delete();
    }
    return status;
}

zun_nn_tensor_shape zun_nn_graph_transform_ixo_prelu_reshape::get_new_shape(const zun_nn_tensor& tensor,
                                                                            int graph_source) const {
    const int rank = tensor.rank();
    zun_nn_tensor_shape shape(static_cast<size_t>(std::max(rank, 0)), 1);
    if (shape.empty()) {
        return shape;
    }
    // The minimum keeps the index valid for rank 1, where dimension 1 doesn't exist and the slopes
    // go to dimension 0.
    const size_t axis = channels_first(graph_source) ? std::min<size_t>(1, shape.size() - 1) : shape.size() - 1;
    shape[axis] = static_cast<int32_t>(tensor.num_elements());
    return shape;
}
