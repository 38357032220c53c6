/*
 * Rewrites fully connected nodes of host graphs as GEMM or MATMUL nodes, with a RESHAPE in front
 * where the input has to be flattened and a separate activation node behind where one was fused.
 * transform matches the nodes and skips those whose activation cannot be carried;
 * transform_subgraph does one rewrite. It first attaches the RESHAPE and the activation to the old
 * node, then creates the new node and moves the output tensor and the edges over, so the new node
 * inherits the neighbours already in place. The shared helpers at the top handle tensor ownership
 * and the removal of nodes after a failed edit.
 */
#include "transforms/generic/substitution/zun_nn_graph_transform_fc_to_gemm.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "ir/nodes/properties/zun_nn_conv_properties.h"
#include "ir/zun_nn_clip_properties.h"
#include "ir/nodes/properties/zun_nn_gemm_properties.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_float_range.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_refusal.h"
#include "ir/zun_nn_shape_annotation.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "transforms/generic/zun_nn_fold_tensor_math.h"
#include "transforms/generic/zun_nn_generic_patterns.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

using helper = zun_nn_transform_helper;

// Host graphs, the only ones whose FULLY_CONNECTED nodes this rewrite knows.
bool is_host_graph(const zun_nn_graph_base& graph) {
    const int source = graph.get_graph_source();
    return source == 2 || source == 6;
}

// A factory tensor with the identity dimension order of its shape (its bit
// width stays that of its data type).
zun_nn_tensor* plain_tensor(zun_nn_factory& factory, const std::string& name, zun_nn_data_type type,
                            const zun_nn_tensor_shape& shape, const zun_nn_quant& quant) {
    zun_nn_tensor* tensor = factory.create_tensor(name, type, shape, quant);
    if (tensor != nullptr) {
        zun_nn_data_layout identity;
        identity.set_default(static_cast<int>(shape.size()));
        tensor->storage().layout.order = identity.order;
    }
    return tensor;
}

// Lets go of a tensor once a port holds it (the port's reference keeps it);
// one no port took is still deleted with the pointer.
void hand_over(std::unique_ptr<zun_nn_tensor>& tensor) {
    // The count tells whether set_tensor succeeded: without a reference the unique_ptr keeps
    // ownership and frees the tensor at the end of its scope, so callers need no cleanup of their
    // own on that path.
    if (tensor && tensor->ref_count() > 0) {
        tensor.release();
    }
}

// Removes the nodes an edit made before it failed; gives `status` back.
int discard(zun_nn_graph& graph, std::initializer_list<zun_nn_node*> nodes, int status) {
    for (zun_nn_node* node : nodes) {
        // Null entries are skipped, so a caller can list a node whose creation failed.
        if (node != nullptr) {
            helper::remove_node_with_edges(graph, *node);
        }
    }
    return status;
}

// Matrix annotations of the new node: op ports 0, 1 and 3 read their
// matrices from the last two tensor dimensions, the bias from dimension 0.
void annotate_matrix_ports(zun_nn_node& node) {
    zun_nn_shape_annotation matrix;
    // Counted from the end, so one annotation fits both the rank-2 operands of a GEMM and the
    // higher ranks of a MATMUL.
    matrix.order = {-2, -1};
    zun_nn_shape_annotation bias;
    bias.order = {0};
    for (int port : {0, 1, 3}) {
        node.set_shape_annotation(port, matrix);
    }
    node.set_shape_annotation(2, bias);
}

// The fused activations that become a node of their own behind the new
// node. Clamps give the same values whatever range the intermediate tensor
// (a copy of Y) holds; a curve needs it unquantized, or the copy's range
// would clamp its input first.
struct carried_activation {
    zun_nn_fused_activation activation;
    zun_nn_op_type op;
    const char* suffix;
    bool clamp;
};

// Rows with CLIP get their limits from get_clip_range in add_activation. An activation without a
// row here makes activation_carries return false, which leaves its node alone, so a new row is
// enough to carry another one only if its op needs no further record fields.
constexpr carried_activation kCarried[] = {
    {ZUN_NN_ACT_RELU, RELU, "_relu", true},
    {ZUN_NN_ACT_RELU6, CLIP, "_relu6", true},
    {ZUN_NN_ACT_RELU_N1_TO_1, CLIP, "_relu_n1_to_1", true},
    {ZUN_NN_ACT_TANH, TANH, "_tanh", false},
    {ZUN_NN_ACT_SIGMOID, SIGMOID, "_sigmoid", false},
};

const carried_activation* carried(zun_nn_fused_activation activation) {
    for (const carried_activation& row : kCarried) {
        if (row.activation == activation) {
            return &row;
        }
    }
    // ZUN_NN_ACT_NONE has no row either, so null also stands for "nothing to add" once
    // activation_carries has passed.
    return nullptr;
}

// Whether the FULLY_CONNECTED's fused activation can be carried over (or it
// has none); one that cannot leaves the node as it is.
bool activation_carries(const zun_nn_node& fc) {
    const auto* record = dynamic_cast<const zun_nn_conv_properties*>(fc.properties());
    const zun_nn_tensor* y = fc.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (record == nullptr || y == nullptr || record->fused_activation() == ZUN_NN_ACT_NONE) {
        // A missing record or output counts as carried, so the node reaches transform_subgraph and
        // is reported there as invalid instead of being skipped silently.
        return true;
    }
    const carried_activation* row = carried(record->fused_activation());
    // With Y quantized to [-1, 1], a sum of 3 would be held as 1 in the copy and TANH would give
    // 0.76 instead of 0.995. For RELU6 with Y on [0, 6], a sum of 8 is held as 6 and the CLIP
    // gives 6 either way.
    return row != nullptr && (row->clamp || y->quantization().type == ZUN_NN_QUANT_NONE);
}

//   FC -> consumers    becomes    FC -> activation -> consumers
int add_activation(zun_nn_node& node, zun_nn_graph_base& graph, const carried_activation& row) {
    zun_nn_tensor* y = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (y == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    // The range is fetched before any node exists, so a failure here has nothing to undo.
    zun_nn_float_range range;
    if (row.op == CLIP && zun_nn_helper::get_clip_range(row.activation, range) != ZUN_NN_SUCCESS) {
        return ZUN_NN_ERR_INVALID;
    }
    zun_nn_node* act = nullptr;
    if (helper::create_generated_node(graph, OP_NODE, row.op, -1, -1, act) != ZUN_NN_SUCCESS) {
        return ZUN_NN_ERR_FAILED;
    }
    // The node is still the FULLY_CONNECTED at this point, so the name becomes "f_relu" and not
    // "f_gemm_relu".
    act->name() = node.name() + row.suffix;
    act->id() = node.id();
    zun_nn_port* act_out = act->get_port(ZUN_NN_PORT_OUTPUT, 0);
    if (act_out == nullptr) {
        return discard(graph, {act}, ZUN_NN_ERR_INVALID);
    }
    if (row.op == CLIP) {
        auto* clip = dynamic_cast<zun_nn_clip_properties*>(act->properties());
        if (clip == nullptr) {
            return discard(graph, {act}, ZUN_NN_ERR_INVALID);
        }
        clip->clip_range() = range;
    }
    // The node needs an output of its own between itself and the activation; Y itself moves to the
    // activation, so the consumers go on reading the same tensor.
    std::unique_ptr<zun_nn_tensor> copy(y->clone(false));
    if (!copy) {
        return discard(graph, {act}, ZUN_NN_ERR_FAILED);
    }
    copy->valid_shape() = y->valid_shape();
    // The activation's port takes Y before the node's port gives it up, so Y has a holder
    // throughout the exchange.
    act_out->set_tensor(y);
    const int status = helper::replace_output_tensor(node, 0, copy.get());
    hand_over(copy);
    ZUN_RETURN_IF_ERROR(status);
    return helper::inject_node_after(graph, node, node.children(0), *act, 0, 0);
}

}  // namespace

zun_nn_graph_transform_fc_to_gemm::zun_nn_graph_transform_fc_to_gemm(zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "fc_replaced_with_gemm") {
    mInfo = "Use gemm when fully connected node is 2D, otherwise use matmul";
}

int zun_nn_graph_transform_fc_to_gemm::transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher,
                                                 bool& changed) {
    if (!is_host_graph(graph)) {
        return ZUN_NN_SUCCESS;
    }
    std::vector<zun_nn_sub_graph> matches;
    ZUN_RETURN_IF_ERROR(matcher.match(zun_nn_generic_patterns::fully_connected, matches));
    for (const zun_nn_sub_graph& match : matches) {
        matcher.focus(match);
        const zun_nn_node* fc = subgraph_op_node(match, 0, FULLY_CONNECTED);
        // A match without its node is not skipped: transform_subgraph turns it into an error
        // status.
        if (fc != nullptr && !activation_carries(*fc)) {
            continue;
        }
        ZUN_RETURN_IF_ERROR(transform_subgraph(match, graph));
        changed = true;
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_fc_to_gemm::transform_subgraph(const zun_nn_sub_graph& match, zun_nn_graph_base& graph) {
    zun_nn_node* fc = subgraph_op_node(match, 0, FULLY_CONNECTED);
    if (fc == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    zun_nn_tensor* x = fc->get_tensor(ZUN_NN_PORT_INPUT, 0);
    zun_nn_tensor* w = fc->get_tensor(ZUN_NN_PORT_INPUT, 1);
    zun_nn_tensor* y = fc->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (x == nullptr || w == nullptr || y == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    if (w->rank() != 2 || y->rank() < 2) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    // With X [2, 3, 4, 5], W [10, 60] and Y [2, 10] the ranks 4 and 2 differ, so X is flattened to
    // [2, 60] first.
    const bool flatten = x->rank() != y->rank();
    // The flattening divides X's element count by W's in-features.
    if (flatten && (y->rank() != 2 || w->shape()[1] <= 0)) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    const auto* record = dynamic_cast<const zun_nn_conv_properties*>(fc->properties());
    if (record == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const bool gemm = y->rank() == 2;
    // The MATMUL's second operand is W transposed: [in, out].
    std::unique_ptr<zun_nn_tensor> transposed;
    // A GEMM can read W as stored through transB; the MATMUL gets no such flag here, so a W of
    // [10, 60] has to be turned into [60, 10].
    if (!gemm) {
        ZUN_RETURN_IF_ERROR(zun_nn_fold_tensor_math::transposed(*w, transposed));
    }

    // transform has already filtered these nodes, but this method is public: a direct call with
    // such a node returns success and leaves the graph unchanged.
    if (!activation_carries(*fc)) {
        return ZUN_NN_SUCCESS;
    }
    const carried_activation* activation = carried(record->fused_activation());
    // Both helpers edit the neighbourhood of the old node, which must still be wired for them to
    // find its producer and consumers. Whatever status they return is reported as invalid.
    if (flatten && add_reshape(*fc, graph) != ZUN_NN_SUCCESS) {
        return ZUN_NN_ERR_INVALID;
    }
    if (activation != nullptr && add_activation(*fc, graph, *activation) != ZUN_NN_SUCCESS) {
        return ZUN_NN_ERR_INVALID;
    }
    zun_nn_node* node = nullptr;
    if (helper::create_generated_node(graph, OP_NODE, gemm ? GEMM : MATMUL, -1, -1, node) != ZUN_NN_SUCCESS) {
        return ZUN_NN_ERR_FAILED;
    }
    node->name() = fc->name() + (gemm ? "_gemm" : "_matmul");
    node->id() = fc->id();
    // Refusals of the GEMM or MATMUL (and of the super node made from it)
    // name the fully connected layer the host gave.
    zun_nn_refusal::stand_for(*node, *fc);
    if (gemm) {
        auto* gemm_record = dynamic_cast<zun_nn_gemm_properties*>(node->properties());
        if (gemm_record == nullptr) {
            return discard(graph, {node}, ZUN_NN_ERR_INVALID);
        }
        // Factors of 1 leave the plain product plus bias that the FULLY_CONNECTED computed. With
        // transB, X [2, 60] times W [10, 60] read as [60, 10] gives Y [2, 10].
        gemm_record->alpha() = 1.0f;
        gemm_record->beta() = 1.0f;
        gemm_record->transA() = false;
        gemm_record->transB() = true;
    } else {
        zun_nn_tensor* weight = nullptr;
        // The constant has to be private before its tensor is replaced, or other nodes reading the
        // same weight would see the transposed values.
        int status = helper::make_constant_input_private(graph, *fc, 1, weight);
        if (status == ZUN_NN_SUCCESS) {
            status = helper::replace_input_tensor(*fc, 1, transposed.get());
            hand_over(transposed);
        }
        if (status != ZUN_NN_SUCCESS) {
            return discard(graph, {node}, status);
        }
    }
    // Read again rather than reusing `y`: after add_activation the old node's output is the copy,
    // and `y` belongs to the activation.
    zun_nn_tensor* output = fc->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (output == nullptr) {
        return discard(graph, {node}, ZUN_NN_ERR_INVALID);
    }
    // The new node takes the output tensor and then the edges while the old node still exists;
    // removing that node first would take away the edges to be moved. All three steps run even if
    // one reports an error.
    int status = helper::replace_output_tensor(*node, 0, output);
    status |= helper::replace_node(graph, *fc, *node);
    status |= helper::remove_node_with_edges(graph, *fc);
    annotate_matrix_ports(*node);
    return status;
}

//   P -> FC    becomes    P -> RESHAPE (input 1: "reshape_constant") -> FC
int zun_nn_graph_transform_fc_to_gemm::add_reshape(zun_nn_node& node, zun_nn_graph_base& graph) {
    zun_nn_tensor* x = node.get_tensor(ZUN_NN_PORT_INPUT, 0);
    zun_nn_tensor* w = node.get_tensor(ZUN_NN_PORT_INPUT, 1);
    zun_nn_tensor* y = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    // The rank check guards the read of W's dimension 1 below. The method is public, so it repeats
    // checks that transform_subgraph has made.
    if (x == nullptr || w == nullptr || y == nullptr || node.get_port(ZUN_NN_PORT_INPUT, 0) == nullptr ||
        w->rank() < 2) {
        return ZUN_NN_ERR_FAILED;
    }
    const int64_t k = w->shape()[1];
    if (y->rank() != 2 || k <= 0) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    const zun_nn_node_list producers = node.parents(0);
    // The splice goes between one producer and the node, and the RESHAPE takes that producer's id,
    // so exactly one is required.
    if (producers.size() != 1) {
        return ZUN_NN_ERR_INVALID;
    }
    // An X of [2, 3, 4, 5] has 120 elements; with 60 in-features the sizes are {2, 60}.
    const std::vector<int64_t> sizes = {static_cast<int64_t>(x->num_elements()) / k, k};

    zun_nn_node* reshape = nullptr;
    zun_nn_node* constant = nullptr;
    if (helper::create_generated_node(graph, OP_NODE, RESHAPE, -1, -1, reshape) != ZUN_NN_SUCCESS ||
        helper::create_generated_node(graph, CONSTANT_NODE, NOP, -1, -1, constant) != ZUN_NN_SUCCESS) {
        // If the first creation fails the second is not tried, so the RESHAPE is the only node
        // that can exist here.
        return discard(graph, {reshape}, ZUN_NN_ERR_FAILED);
    }
    reshape->name() = node.name() + "_reshape";
    reshape->id() = producers.front()->id();
    zun_nn_port* reshape_out = reshape->get_port(ZUN_NN_PORT_OUTPUT, 0);
    zun_nn_port* constant_out = constant->get_port(ZUN_NN_PORT_OUTPUT, 0);
    if (reshape_out == nullptr || reshape->get_port(ZUN_NN_PORT_INPUT, 1) == nullptr || constant_out == nullptr) {
        return discard(graph, {reshape, constant}, ZUN_NN_ERR_INVALID);
    }
    // A reshape changes dimensions but no values, so the flat tensor keeps X's data type and
    // quantization.
    std::unique_ptr<zun_nn_tensor> flat(plain_tensor(mFactory, x->name(), x->get_data_type(),
                                                     {static_cast<int>(sizes[0]), static_cast<int>(sizes[1])},
                                                     x->quantization()));
    std::unique_ptr<zun_nn_tensor> shape(plain_tensor(mFactory, "reshape_constant", ZUN_NN_INT64, {2}, zun_nn_quant()));
    if (!flat || !shape || shape->alloc_storage() != ZUN_NN_SUCCESS) {
        return discard(graph, {reshape, constant}, ZUN_NN_ERR_FAILED);
    }
    // The tensor is INT64 with two elements and `sizes` holds int64_t, so the bytes can be copied
    // unchanged, starting at the storage's own offset.
    std::memcpy(shape->storage().data + shape->storage().byte_offset, sizes.data(), sizeof(int64_t) * sizes.size());

    int status = constant_out->set_tensor(shape.get());
    hand_over(shape);
    status |= reshape_out->set_tensor(flat.get());
    hand_over(flat);
    // The constant is connected before the splice, so a failure up to here can remove both new
    // nodes while the producer and the node are still joined as before.
    status |= graph.add_edge(*constant, 0, *reshape, 1);
    if (status != ZUN_NN_SUCCESS) {
        return discard(graph, {reshape, constant}, status);
    }
    return helper::inject_node_before(graph, node, producers, *reshape, 0, 0);
}

//   FC -> consumers    becomes    FC -> RELU -> consumers
int zun_nn_graph_transform_fc_to_gemm::add_relu(zun_nn_node& node, zun_nn_graph_base& graph) {
    // The dereference relies on kCarried having a RELU row; taking that row out would make this a
    // null access.
    return add_activation(node, graph, *carried(ZUN_NN_ACT_RELU));
}
