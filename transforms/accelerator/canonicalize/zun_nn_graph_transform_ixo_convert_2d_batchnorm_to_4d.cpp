/*
 * Runs a batch norm on a rank-2 tensor as a rank-4 one and restores the rank-2 result for the
 * consumers. With 32 rows of 64 channels the data goes from [32, 64] through a transpose to [64,
 * 32] and an unsqueeze to [1, 64, 32, 1]; behind the node a squeeze gives [64, 32] and a second
 * transpose [32, 64]. The input side must be handled first, since it re-infers the output shape
 * from which the output side builds its squeeze. Only the data input and the output are reshaped,
 * not the other operands.
 */
#include "transforms/accelerator/canonicalize/zun_nn_graph_transform_ixo_convert_2d_batchnorm_to_4d.h"

#include <cstdint>
#include <vector>

#include "ir/nodes/properties/zun_nn_transpose_properties.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node_base.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_shape_annotation.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "transforms/accelerator/canonicalize/zun_nn_canonicalize_util.h"
#include "transforms/generic/zun_nn_generated_node_guard.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

using helper = zun_nn_transform_helper;

constexpr int kRank = 2;
constexpr int kUnsqueezedRank = 4;
// The batch norm's operator ports of its data input and its output.
constexpr int kDataOpPort = 0;
constexpr int kOutputOpPort = 5;
// This permutation is its own inverse, so the same one serves in front of the node and behind it.
const std::vector<int32_t> kSwap = {1, 0};
// -1 counts from the end: in the rank-4 shape the two added dimensions are 0 and 3.
const std::vector<int32_t> kOuterAxes = {0, -1};
const std::vector<int32_t> kAcceleratorOrder = {0, 3, 2, 1};

zun_nn_data_layout swapped_layout() {
    zun_nn_data_layout layout;
    layout.order = kSwap;
    return layout;
}

// A TRANSPOSE "transpose" with the producer's id on the node's input 0 alone:
// the producer's other consumers keep its tensor. The transpose writes a new
// tensor (the input's name, type and quantization, the swapped shape and
// layout).
int transpose_own_input(zun_nn_graph& graph, zun_nn_node& node, const zun_nn_data_layout& layout) {
    const zun_nn_node_list producers = node.parents(0);
    const zun_nn_tensor* input = node.get_tensor(ZUN_NN_PORT_INPUT, 0);
    zun_nn_tensor_shape shape;
    // Checked before the transpose is created, so a failure here leaves the graph as it was.
    if (producers.size() != 1 || input == nullptr || helper::permute_shape(input->shape(), kSwap, shape) != 0) {
        return ZUN_NN_ERR_INVALID;
    }
    zun_nn_node* transpose = nullptr;
    ZUN_RETURN_IF_ERROR(helper::create_generated_node(graph, OP_NODE, TRANSPOSE, -1, -1, transpose));
    // Covers the returns between creation and insertion, while no edge of the graph holds the
    // transpose; keep() is called once it is wired in.
    zun_nn_generated_node_guard guard(graph, transpose);
    auto* record = dynamic_cast<zun_nn_transpose_properties*>(transpose->properties());
    auto* made = dynamic_cast<zun_nn_node_base*>(transpose);
    zun_nn_factory* factory = zun_nn_factory::get();
    if (record == nullptr || made == nullptr || factory == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    transpose->name() = "transpose";
    transpose->id() = producers.front()->id();
    record->permute_order() = kSwap;
    zun_nn_tensor* fresh =
        factory->create_tensor(input->name(), input->get_data_type(), shape, input->quantization());
    if (fresh == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    // Only the order and channel block are taken over, so the element width the new tensor was
    // created with stays.
    fresh->storage().layout.order = layout.order;
    fresh->storage().layout.channel_block = layout.channel_block;
    int status = helper::insert_node_before(graph, node, 0, *made, input->name(), 0, 0);
    if (status == ZUN_NN_SUCCESS) {
        guard.keep();
        status = helper::replace_output_tensor(*transpose, 0, fresh);
    }
    // A count of zero means no port took the tensor, as after a failed insertion, so it is still
    // this function's to destroy; otherwise the graph holds it.
    if (fresh->ref_count() == 0) {
        fresh->destroy_and_delete();
    }
    return status;
}

// The front transpose: on the producer's output for all its consumers when
// the node is the only one, else on the node's edge alone.
int insert_front_transpose(zun_nn_graph& graph, zun_nn_node& node) {
    const zun_nn_port* port = node.get_port(ZUN_NN_PORT_INPUT, 0);
    const zun_nn_port* feeding = port != nullptr ? port->pair_port(0) : nullptr;
    // More than one pair means the producer's tensor has other readers, which still expect [N, C].
    // A missing port or pair falls through to the helper below.
    if (feeding != nullptr && feeding->pair_count() > 1) {
        return transpose_own_input(graph, node, swapped_layout());
    }
    return helper::insert_transpose_before(graph, node, kSwap, 0, swapped_layout());
}

}  // namespace

zun_nn_graph_transform_ixo_convert_2d_batchnorm_to_4d::zun_nn_graph_transform_ixo_convert_2d_batchnorm_to_4d(
    zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "2d_batchnorm_to_4d") {
    mInfo = "convert 2d batchnorm to 4d";
}

int zun_nn_graph_transform_ixo_convert_2d_batchnorm_to_4d::transform(zun_nn_graph_base& graph,
                                                                     zun_nn_graph_matcher& /*matcher*/,
                                                                     bool& changed) {
    changed = false;
    return zun_nn_canonicalize_util::for_each_of_rank(graph, {BATCHNORM}, kRank, [&](zun_nn_node& node) -> int {
        ZUN_RETURN_IF_ERROR(handle_input_dims(graph, node));
        ZUN_RETURN_IF_ERROR(handle_output_dims(graph, node));
        changed = true;
        return ZUN_NN_SUCCESS;
    });
}

int zun_nn_graph_transform_ixo_convert_2d_batchnorm_to_4d::handle_input_dims(zun_nn_graph& graph,
                                                                             zun_nn_node& node) {
    ZUN_RETURN_IF_ERROR(insert_front_transpose(graph, node));
    // Fetched after the insertion, because the node now reads the transposed tensor [C, N] rather
    // than the one it had before.
    const zun_nn_tensor* transposed = node.get_tensor(ZUN_NN_PORT_INPUT, 0);
    if (transposed == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    ZUN_RETURN_IF_ERROR(
        helper::insert_squeeze_unsqueeze_before(graph, node, 0, kOuterAxes, transposed->shape(), false));
    // [1, C, N, 1] holds the channels at dimension 1, whatever annotation the
    // node brought from a rank it had before (a channel-last one would read
    // the trailing 1 as its channel count).
    zun_nn_shape_annotation identity;
    identity.set_default(kUnsqueezedRank);
    ZUN_RETURN_IF_ERROR(node.set_shape_annotation(kDataOpPort, identity) |
                        node.set_shape_annotation(kOutputOpPort, identity));
    // The input has changed rank, so the output shape must follow: handle_output_dims takes the
    // inferred shape for its squeeze, and update_layout rejects an output whose rank is not 4.
    const int inferred = zun_nn_canonicalize_util::reinfer_output(node);
    return inferred | update_layout(node, true);
}

int zun_nn_graph_transform_ixo_convert_2d_batchnorm_to_4d::handle_output_dims(zun_nn_graph& graph,
                                                                              zun_nn_node& node) {
    const zun_nn_tensor* output = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (output == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const zun_nn_tensor_shape shape = output->shape();
    const int squeezed = helper::insert_squeeze_unsqueeze_after(graph, node, 0, kOuterAxes, shape, true);
    if (squeezed != ZUN_NN_SUCCESS) {
        zun_nn_logging::error("Failed to insert squeeze node!");
        return squeezed;
    }
    // The insertion returns only a status, so the squeeze is looked up as the node's first child;
    // it now stands between the node and its former consumers.
    const zun_nn_node_list children = node.children(-1);
    zun_nn_node* squeeze = children.empty() ? nullptr : children.front();
    if (squeeze == nullptr || squeeze->get_tensor(ZUN_NN_PORT_OUTPUT, 0) == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // The transpose goes behind the squeeze, not directly behind the node, because the two-entry
    // permutation fits only a rank-2 tensor.
    ZUN_RETURN_IF_ERROR(
        helper::insert_transpose_after(graph, *squeeze, kSwap, 0, squeeze->name() + "_transposed", swapped_layout()));
    return update_layout(node, false);
}

int zun_nn_graph_transform_ixo_convert_2d_batchnorm_to_4d::update_layout(zun_nn_node& node, bool input_side) {
    zun_nn_tensor* tensor = node.get_tensor(input_side ? ZUN_NN_PORT_INPUT : ZUN_NN_PORT_OUTPUT, 0);
    if (tensor == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // The order assigned below has four entries and so fits only a rank-4 tensor; the channel
    // block and element width are left as they are.
    if (tensor->rank() != 4) {
        zun_nn_logging::error("Invalid output rank!\n");
        return ZUN_NN_ERR_INVALID;
    }
    tensor->storage().layout.order = kAcceleratorOrder;
    return ZUN_NN_SUCCESS;
}
