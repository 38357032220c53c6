/*
 * Lets a node whose shape annotation lists its dimensions in another order than its tensors do
 * work in its own order, by putting transposes on its ports. For a matched node, the padding is
 * reordered first, then the input ports and the output ports are visited. A port with a
 * non-identity order gets a new tensor in the node's order, with shape and layout translated, and
 * a transpose spliced between it and the former tensor. The annotation is the shared state: it
 * drives these steps and is reset to identity once a port is done.
 */
#include "transforms/generic/layout/zun_nn_graph_transform_ixo_shape_transpose.h"

#include <algorithm>
#include <iterator>

#include "ir/nodes/properties/zun_nn_padding_interface.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_properties.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "transforms/generic/layout/zun_nn_layout_util.h"
#include "transforms/generic/movement/zun_nn_movement_util.h"
#include "transforms/generic/zun_nn_generic_patterns.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

using helper = zun_nn_transform_helper;

// An empty order also counts as identity, so callers that need a full order check its length
// separately.
bool is_identity(const std::vector<int32_t>& order) {
    for (size_t k = 0; k < order.size(); ++k) {
        if (order[k] != static_cast<int32_t>(k)) {
            return false;
        }
    }
    return true;
}

// Annotations come from graph files: only a permutation of the tensor's
// dimensions may index anything.
bool permutes(const std::vector<int32_t>& order, size_t rank) {
    return order.size() == rank && zun_nn_movement_util::is_permutation(order);
}

// Type and index keep the names of one node's transposes apart: output 1 of "conv" gives
// "conv_reshape_after_1".
std::string transpose_name(const zun_nn_node& node, zun_nn_port_type type, int index) {
    return node.name() + (type == ZUN_NN_PORT_INPUT ? "_reshape_before" : "_reshape_after") + "_" +
           std::to_string(index);
}

}  // namespace

zun_nn_graph_transform_ixo_shape_transpose::zun_nn_graph_transform_ixo_shape_transpose(zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "shape_transpose") {
    mInfo = "insert shape transpose with permutation for tflite/ostrale model";
}

int zun_nn_graph_transform_ixo_shape_transpose::transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher,
                                                          bool& changed) {
    std::vector<zun_nn_sub_graph> matches;
    ZUN_RETURN_IF_ERROR(matcher.match(zun_nn_generic_patterns::shape_transpose, matches));
    for (const zun_nn_sub_graph& match : matches) {
        matcher.focus(match);
        ZUN_RETURN_IF_ERROR(transform_subgraph(match, graph, changed));
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_ixo_shape_transpose::transform_subgraph(const zun_nn_sub_graph& sub_graph,
                                                                   zun_nn_graph_base& graph, bool& changed) {
    zun_nn_node* node = subgraph_op_node(sub_graph, 0, -1);
    if (node == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // The padding has to be handled before the edges: transform_edges resets the annotation of
    // input 0 to identity, after which this call would find nothing to reorder and leave the
    // padding in the old order.
    ZUN_RETURN_IF_ERROR(transform_properties_data(*node));
    for (zun_nn_port_type type : {ZUN_NN_PORT_INPUT, ZUN_NN_PORT_OUTPUT}) {
        for (int i = 0; i < node->port_count(type); ++i) {
            ZUN_RETURN_IF_ERROR(transform_edges(graph, *node, type, i, changed));
        }
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_ixo_shape_transpose::transform_properties_data(zun_nn_node& node) {
    zun_nn_shape_annotation annotation;
    ZUN_RETURN_IF_ERROR(node.get_shape_annotation(ZUN_NN_PORT_INPUT, 0, annotation));
    if (is_identity(annotation.order)) {
        return ZUN_NN_SUCCESS;
    }
    const zun_nn_tensor* input = node.get_tensor(ZUN_NN_PORT_INPUT, 0);
    if (input == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    auto* record = dynamic_cast<zun_nn_padding_interface*>(node.properties());
    if (record == nullptr || zun_nn_helper::has_no_padding(record->padding())) {
        return ZUN_NN_SUCCESS;
    }
    auto& pads = record->padding().pads;
    // Padding that does not hold one entry per input dimension cannot be indexed by the order, so
    // it stays as it is.
    if (pads.size() != static_cast<size_t>(input->rank())) {
        return ZUN_NN_SUCCESS;
    }
    if (!permutes(annotation.order, pads.size())) {
        return ZUN_NN_ERR_INVALID;
    }
    // The copy is needed because entries are overwritten while others are still to be read. With
    // order [0, 3, 1, 2], entries 10, 11, 12, 13 become 10, 13, 11, 12.
    const auto old = pads;
    for (size_t k = 0; k < pads.size(); ++k) {
        pads[k] = old[static_cast<size_t>(annotation.order[k])];
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_ixo_shape_transpose::transform_edges(zun_nn_graph_base& graph, zun_nn_node& node,
                                                                zun_nn_port_type type, int index, bool& changed) {
    const zun_nn_port* port = node.get_port(type, index);
    if (port == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    zun_nn_tensor* former = port->tensor();
    if (former == nullptr) {
        return port->optional() ? ZUN_NN_SUCCESS : static_cast<int>(ZUN_NN_ERR_INVALID);
    }
    const int rank = former->rank();
    // Tensors of rank 0 to 2 stay untouched, and their annotation is not even read.
    if (rank < 3) {
        return ZUN_NN_SUCCESS;
    }
    zun_nn_shape_annotation annotation;
    ZUN_RETURN_IF_ERROR(node.get_shape_annotation(type, index, annotation));
    if (!permutes(annotation.order, static_cast<size_t>(rank))) {
        return ZUN_NN_ERR_INVALID;
    }
    // This also stops a second transpose on a port already handled, since its annotation was reset
    // to identity.
    if (is_identity(annotation.order)) {
        return ZUN_NN_SUCCESS;
    }
    // The new tensor has the shape the node works in: a former shape of [1, 32, 16, 3] with order
    // [0, 3, 1, 2] gives [1, 3, 32, 16].
    const zun_nn_tensor_shape shape = generate_ixo_shape(*former, annotation);
    if (shape.empty()) {
        return ZUN_NN_ERR_INVALID;
    }
    std::vector<int> perm;
    ZUN_RETURN_IF_ERROR(calculate_permute(perm, annotation, type));
    std::string name = transpose_name(node, type, index);
    zun_nn_node* transpose = create_transpose_node(graph, name, perm);
    if (transpose == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // The transpose works for the node: a refusal of it (a constant of a type
    // it cannot move) names the host's operation, not a name the host never gave.
    transpose->host_name() = node.host_name().empty() ? node.name() : node.host_name();
    zun_nn_tensor* made = mFactory.create_tensor(former->name(), former->data_type(), shape, former->quantization());
    int status = made != nullptr ? setup_layout(former->storage().layout, perm, made->storage().layout, type)
                                 : static_cast<int>(ZUN_NN_ERR_FAILED);
    // Nothing is spliced yet, so a failure can be undone completely: the new tensor still belongs
    // to this function, and the transpose is already in the graph and must be removed.
    if (status != ZUN_NN_SUCCESS) {
        if (made != nullptr) {
            made->destroy_and_delete();
        }
        return status | helper::remove_node_with_edges(graph, *transpose);
    }
    status = zun_nn_layout_util::splice_transpose(graph, node, type, index, *transpose, *former, *made);
    // The port now carries a tensor in the node's own order, so the old order must not be applied
    // to it again.
    zun_nn_shape_annotation identity;
    identity.set_default(rank);
    node.set_shape_annotation(type, index, identity);
    changed = true;
    return status;
}

zun_nn_tensor_shape zun_nn_graph_transform_ixo_shape_transpose::generate_ixo_shape(
    const zun_nn_tensor& tensor, const zun_nn_shape_annotation& annotation) {
    const zun_nn_tensor_shape& shape = tensor.shape();
    zun_nn_tensor_shape out;
    // The empty shape serves as the failure value, which transform_edges turns into an error.
    if (shape.size() <= 1) {
        return out;
    }
    for (int32_t entry : annotation.order) {
        if (entry < 0 || static_cast<size_t>(entry) >= shape.size()) {
            return {};
        }
        out.push_back(shape[static_cast<size_t>(entry)]);
    }
    return out;
}

int zun_nn_graph_transform_ixo_shape_transpose::calculate_permute(std::vector<int>& perm,
                                                                  const zun_nn_shape_annotation& annotation,
                                                                  zun_nn_port_type type) {
    perm.clear();
    if (!zun_nn_movement_util::is_permutation(annotation.order)) {
        return ZUN_NN_ERR_INVALID;
    }
    if (type == ZUN_NN_PORT_INPUT) {
        perm.assign(annotation.order.begin(), annotation.order.end());
        return ZUN_NN_SUCCESS;
    }
    // Behind an output the transpose leads from the node's order back to the former one, so it
    // needs the inverse: order [0, 3, 1, 2] gives [0, 2, 3, 1], while an input uses the order
    // itself.
    perm.resize(annotation.order.size());
    for (size_t j = 0; j < annotation.order.size(); ++j) {
        perm[static_cast<size_t>(annotation.order[j])] = static_cast<int>(j);
    }
    return ZUN_NN_SUCCESS;
}

zun_nn_node* zun_nn_graph_transform_ixo_shape_transpose::create_transpose_node(zun_nn_graph_base& graph,
                                                                               std::string& name,
                                                                               const std::vector<int>& perm) {
    zun_nn_node* transpose = nullptr;
    // Success is judged by the pointer: it starts out null, and transform_edges reports a null as
    // an error.
    zun_nn_layout_util::create_transpose(mFactory, graph, name, std::vector<int32_t>(perm.begin(), perm.end()),
                                         transpose);
    return transpose;
}

int zun_nn_graph_transform_ixo_shape_transpose::setup_layout(const zun_nn_data_layout& from,
                                                             const std::vector<int>& perm, zun_nn_data_layout& to,
                                                             zun_nn_port_type type) {
    if (perm.empty() || from.order.empty() || from.order.size() != perm.size()) {
        return ZUN_NN_ERR_INVALID;
    }
    std::vector<int32_t> order;
    // Each entry names a dimension of the former tensor and is replaced by that dimension's
    // position in the new one. For an input that is where perm holds the entry; for an output perm
    // is already the inverse and is indexed directly. Annotation order [0, 3, 1, 2] turns a layout
    // of [0, 1, 2, 3] into [0, 2, 3, 1] either way.
    for (int32_t entry : from.order) {
        if (type == ZUN_NN_PORT_OUTPUT) {
            if (entry < 0 || static_cast<size_t>(entry) >= perm.size()) {
                return ZUN_NN_ERR_INVALID;
            }
            order.push_back(perm[static_cast<size_t>(entry)]);
            continue;
        }
        const auto found = std::find(perm.begin(), perm.end(), entry);
        if (found == perm.end()) {
            return ZUN_NN_ERR_INVALID;
        }
        order.push_back(static_cast<int32_t>(std::distance(perm.begin(), found)));
    }
    // The target is written after the last entry has been translated, so a failure leaves it
    // unchanged.
    to.order = std::move(order);
    return ZUN_NN_SUCCESS;
}
