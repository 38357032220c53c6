/*
 * Moves the padding of an operator into a PAD node of its own when the offload checker accepts the
 * operator only without it. For each padded node, transform_subgraph asks the checker about the
 * node as it stands, then about the node as get_simulated_node alters it, restores the node, and
 * calls split_padding if the second answer is yes. The simulation and the real split complete the
 * pairs and grow the shape with the same helpers, so the split node has the input shape that was
 * checked. The restore has to come before the split, which starts from the original shape and
 * padding.
 */
#include "transforms/accelerator/padding/zun_nn_graph_transform_ixo_padding_offload.h"

#include <cstddef>
#include <memory>

#include "ir/nodes/properties/zun_nn_padding_interface.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_padding.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_properties.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/offload/vorn_offload.h"
#include "transforms/accelerator/padding/zun_nn_pad_slice_util.h"
#include "transforms/accelerator/padding/zun_nn_pad_split_util.h"
#include "transforms/accelerator/zun_nn_accel_transform_util.h"
#include "transforms/generic/zun_nn_reduction_util.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

using util = zun_nn_accel_transform_util;
using split_util = zun_nn_pad_split_util;
using pad_pairs = split_util::pad_pairs;

// get_simulated_node asks for a rank above this number, so that at least one dimension is left to
// pad.
constexpr size_t kUnpaddedDims = split_util::kUnpaddedDims;
}  // namespace

zun_nn_graph_transform_ixo_padding_offload::zun_nn_graph_transform_ixo_padding_offload(zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "padding_offload") {
    mInfo = "determine the pad split for offloadability.";
}

int zun_nn_graph_transform_ixo_padding_offload::get_simulated_node(zun_nn_node& node) {
    zun_nn_tensor* input = node.get_tensor(ZUN_NN_PORT_INPUT, 0);
    zun_nn_padding_interface* padding = split_util::padding_of(node);
    if (input == nullptr || padding == nullptr || input->rank() <= static_cast<int>(kUnpaddedDims)) {
        return ZUN_NN_ERR_INVALID;
    }
    // Works on a copy of the pairs; the node is written only after both helpers have succeeded.
    pad_pairs pairs = padding->padding().pads;
    ZUN_RETURN_IF_ERROR(split_util::complete_pairs(pairs, static_cast<size_t>(input->rank()), false));
    // An input of {1, 16, 30, 30} with pads (1, 1), (2, 2) gets (0, 0), (0, 0) in front and grows
    // to {1, 16, 32, 34}.
    zun_nn_tensor_shape grown;
    ZUN_RETURN_IF_ERROR(split_util::padded_shape(input->shape(), pairs, 0, grown));
    input->shape() = grown;
    padding->padding() = zun_nn_padding();
    zun_nn_logging::info("Pad split simulation for Node id: %d\n", node.id());
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_ixo_padding_offload::split_padding(zun_nn_graph& graph, zun_nn_node& node) {
    // The unique_ptr frees the PAD on each early return until the graph has accepted it.
    std::unique_ptr<zun_nn_node> pad(factory().create_node(OP_NODE, PAD, -1, -1));
    // The PAD takes over input 0's tensor, so it goes behind that input's producer.
    const zun_nn_node_list producers = node.parents(0);
    zun_nn_tensor* input = node.get_tensor(ZUN_NN_PORT_INPUT, 0);
    if (pad == nullptr || producers.empty() || producers.front() == nullptr || input == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    zun_nn_node& producer = *producers.front();
    zun_nn_padding_interface* node_padding = split_util::padding_of(node);
    zun_nn_padding_interface* pad_padding = split_util::padding_of(*pad);
    zun_nn_port* pad_output = pad->get_port(ZUN_NN_PORT_OUTPUT, 0);
    if (node_padding == nullptr || pad_padding == nullptr || pad_output == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // A copy again, so completing the pairs does not alter the node if a later step refuses the
    // split.
    zun_nn_padding moved = node_padding->padding();
    zun_nn_tensor_shape padded;
    ZUN_RETURN_IF_ERROR(split_util::complete_pairs(moved.pads, static_cast<size_t>(input->rank()), true));
    ZUN_RETURN_IF_ERROR(split_util::padded_shape(input->shape(), moved.pads, 0, padded));
    // The PAD's output differs from the input in shape only. It has to be a copy, because growing
    // the input tensor itself would also change what the producer writes and its other consumers
    // read.
    zun_nn_reduction_util::unheld_tensor output = zun_nn_reduction_util::deep_copy(input);
    if (output == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    pad->name() = node.name() + "_padding";
    pad->id() = producer.id();
    pad->compiler_generated() = true;
    // Called while the unique_ptr still holds the PAD, so a refusal frees it and leaves the node
    // with its padding.
    ZUN_RETURN_IF_ERROR(graph.add_node(pad.get()));
    zun_nn_node& added = *pad.release();
    output->shape() = padded;
    // The port owns the copy from here.
    pad_output->set_tensor(output.release());
    // The padding changes hands here: the PAD gets the completed pairs and the node is cleared, so
    // that it is not applied twice.
    pad_padding->padding() = moved;
    node_padding->padding() = zun_nn_padding();
    // Comes last, when the PAD already has the output tensor and padding that the node is going to
    // depend on.
    return zun_nn_transform_helper::inject_node_after(graph, producer, {&node}, added, 0, 0);
}

int zun_nn_graph_transform_ixo_padding_offload::transform(zun_nn_graph_base& graph, zun_nn_graph_matcher&,
                                                          bool& changed) {
    changed = false;
    return zun_nn_pad_slice_util::for_each_pad_related(graph, [&](zun_nn_node& node) -> int {
        ZUN_RETURN_IF_ERROR(transform_subgraph(graph, node));
        changed = true;
        return ZUN_NN_SUCCESS;
    });
}

int zun_nn_graph_transform_ixo_padding_offload::transform_subgraph(zun_nn_graph& graph, zun_nn_node& node) {
    const std::unique_ptr<vorn_offload> checker = util::configured_offload_checker(compiler());
    if (checker == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    bool offloadable = false;
    ZUN_RETURN_IF_ERROR(util::check_offloadable(*checker, node, offloadable));
    zun_nn_padding_interface* padding = split_util::padding_of(node);
    zun_nn_tensor* input = node.get_tensor(ZUN_NN_PORT_INPUT, 0);
    if (padding == nullptr || input == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // Nothing to gain when the node is accepted as it is, and nothing to move when it has no
    // pairs.
    if (offloadable || padding->padding().pads.empty()) {
        return ZUN_NN_SUCCESS;
    }
    // Shape and padding are saved by value, since the simulation overwrites both in place.
    const zun_nn_tensor_shape shape = input->shape();
    const zun_nn_padding saved = padding->padding();
    // The statuses are gathered with |= rather than returned at once: an early return here would
    // leave the shared input tensor grown and the padding lost.
    int status = get_simulated_node(node);
    status |= util::check_offloadable(*checker, node, offloadable);
    // The input tensor is the producer's too: it gets its shape back before anything else.
    input->shape() = shape;
    padding->padding() = saved;
    // Must stay below the two restoring lines, so that a failure also leaves the node as it was
    // found.
    ZUN_RETURN_IF_ERROR(status);
    // The flag now holds the answer for the node without padding; the first answer was no, or the
    // method would have returned above.
    return offloadable ? split_padding(graph, node) : ZUN_NN_SUCCESS;
}
