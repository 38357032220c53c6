/*
 * Replaces each matched FLATTEN with a RESHAPE whose target shape is read from the flatten's
 * output tensor and stored in a new INT64 constant. The RESHAPE and its constant are built and
 * connected first, while the flatten still serves its consumers; only then do the output tensor
 * and the edges move and the flatten goes. Failures while building return at once, whereas the
 * statuses of the rewiring steps are collected.
 */
#include "transforms/accelerator/canonicalize/zun_nn_graph_transform_ixo_to_reshape.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_sub_graph.h"
#include "ir/zun_nn_tensor.h"
#include "transforms/accelerator/folding/zun_nn_super_fold_util.h"
#include "transforms/accelerator/zun_nn_supernode_patterns.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

using helper = zun_nn_transform_helper;

// RESHAPE's input that carries the target shape.
constexpr int kShapeInput = 1;

}  // namespace

zun_nn_graph_transform_ixo_to_reshape::zun_nn_graph_transform_ixo_to_reshape(zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "flatten_2_reshape") {
    mInfo = "converting flatten to reshape";
}

int zun_nn_graph_transform_ixo_to_reshape::transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher,
                                                     bool& changed) {
    changed = false;
    return zun_nn_super_fold_util::fold_matches(
        matcher, zun_nn_supernode_patterns::ixo_to_reshape(), changed,
        [&](const zun_nn_sub_graph& match) { return transform_subgraph(match, graph); });
}

int zun_nn_graph_transform_ixo_to_reshape::transform_subgraph(const zun_nn_sub_graph& sub_graph, zun_nn_graph& graph) {
    zun_nn_node* flatten = subgraph_op_node(sub_graph, 0, FLATTEN);
    if (flatten == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    return convert_flatten_to_reshape(*flatten, graph);
}

int zun_nn_graph_transform_ixo_to_reshape::convert_flatten_to_reshape(zun_nn_node& flatten, zun_nn_graph& graph) {
    // This tensor supplies the target shape and is later handed to the RESHAPE, so nothing is
    // created without it.
    zun_nn_tensor* output = flatten.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (output == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    zun_nn_node* reshape = nullptr;
    ZUN_RETURN_IF_ERROR(helper::create_generated_node(graph, OP_NODE, RESHAPE, -1, -1, reshape));
    // Until the flatten is removed at the end, two nodes carry this id and name; the steps below
    // therefore pass the nodes themselves.
    reshape->id() = flatten.id();
    reshape->name() = flatten.name();
    zun_nn_node* constant = nullptr;
    ZUN_RETURN_IF_ERROR(helper::create_generated_node(graph, CONSTANT_NODE, NOP, -1, -1, constant));

    const zun_nn_tensor_shape& extents = output->shape();
    zun_nn_port* constant_port = constant->get_port(ZUN_NN_PORT_OUTPUT, 0);
    zun_nn_tensor* shape = constant_port != nullptr
                               ? helper::create_tensor(*constant_port, "shape", ZUN_NN_INT64,
                                                       {static_cast<int32_t>(extents.size())}, zun_nn_quant())
                               : nullptr;
    if (shape == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    shape->storage().layout.set_default(shape->rank());
    ZUN_RETURN_IF_ERROR(shape->alloc_storage());
    // memcpy converts nothing, so the extents are first copied into 64-bit values. An output of
    // [1, 64] gives a rank-1 tensor of length 2 and 16 bytes, which the size test confirms before
    // the copy.
    const std::vector<int64_t> values(extents.begin(), extents.end());
    zun_nn_tensor_storage& storage = shape->storage();
    if (storage.byte_size != values.size() * sizeof(int64_t)) {
        return ZUN_NN_ERR_INVALID;
    }
    std::memcpy(storage.data + storage.byte_offset, values.data(), storage.byte_size);
    ZUN_RETURN_IF_ERROR(graph.add_edge(*constant, 0, *reshape, kShapeInput));

    // The order matters: P -> FLATTEN -> C becomes P -> FLATTEN -> RESHAPE -> C by the injection,
    // then P -> RESHAPE -> C by the bypass, and only then can the flatten go without cutting the
    // path.
    int status = helper::replace_output_tensor(*reshape, 0, output);
    status |= helper::inject_node_after(graph, flatten, flatten.children(0), *reshape, 0, 0);
    status |= helper::bypass_node(graph, flatten);
    status |= helper::remove_node_with_edges(graph, flatten);
    return status;
}
