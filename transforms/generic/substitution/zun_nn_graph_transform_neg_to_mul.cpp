/*
 * Rewrites negation as a multiplication by a constant -1, one node at a time. The pass lists the
 * NEG nodes, then for each one picks a constant type that pairs with the input's type, builds the
 * multiplication and its constant, and rewires the edges. The type is settled before any node is
 * created, so an input with no usable pair leaves the graph as it was. The NEG is removed last,
 * because the rewiring still reads its edges.
 */
#include "transforms/generic/substitution/zun_nn_graph_transform_neg_to_mul.h"

#include <array>
#include <memory>
#include <set>
#include <vector>

#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/ixo_nn_helper.h"
#include "tensor_math/zun_nn_tensor_util.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

using helper = zun_nn_transform_helper;

// Constant types tried for an integer input, in order of preference.
constexpr std::array<zun_nn_data_type, 3> kConstantTypes = {ZUN_NN_INT8, ZUN_NN_INT16, ZUN_NN_INT32};

// A scalar "neg" of `type` holding -1 (quantized with scale 1, offset 0 for
// an integer type); null when it cannot be made, `status` saying why.
zun_nn_tensor* minus_one(zun_nn_factory& factory, zun_nn_data_type type, int& status) {
    const zun_nn_quant quant(zun_nn_quant::get_quant_type(type), 1.0f, 0, true, false);
    std::unique_ptr<zun_nn_tensor> tensor(factory.create_tensor("neg", type, {}, quant));
    if (!tensor) {
        status = ZUN_NN_ERR_FAILED;
        return nullptr;
    }
    tensor->valid_shape() = true;
    // With scale 1 and offset 0 the stored integer equals the real value, so -1 is exact on every
    // candidate type. The literal's type, -1 or -1.0f, follows whether the tensor is quantized.
    status = quant.type != ZUN_NN_QUANT_NONE ? zun_nn_tensor_util::initialize_value(*tensor, -1)
                                             : zun_nn_tensor_util::initialize_value(*tensor, -1.0f);
    // Ownership passes to the caller only on success; after a failed fill the unique_ptr frees the
    // tensor.
    return status == ZUN_NN_SUCCESS ? tensor.release() : nullptr;
}

}  // namespace

zun_nn_graph_transform_neg_to_mul::zun_nn_graph_transform_neg_to_mul(zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "neg_2_mul") {
    mInfo = "converting neg to elementwise mul";
}

int zun_nn_graph_transform_neg_to_mul::transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& /*matcher*/,
                                                 bool& changed) {
    zun_nn_node_list negs;
    ZUN_RETURN_IF_ERROR(graph.get_op_nodes(negs, NEG));
    // The list is complete before the first edit, so adding and removing nodes does not disturb
    // the loop.
    for (zun_nn_node* neg : negs) {
        ZUN_RETURN_IF_ERROR(convert_neg_to_mul(*neg, graph));
        // Set after each conversion, so a later failure still reports the earlier edits.
        changed = true;
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_neg_to_mul::get_input_data_type(const zun_nn_data_type& input, zun_nn_data_type& constant) {
    if (input == ZUN_NN_FLOAT32) {
        constant = ZUN_NN_FLOAT32;
        return ZUN_NN_SUCCESS;
    }
    std::set<std::vector<zun_nn_data_type>> pairs;
    ZUN_RETURN_IF_ERROR(ixo_nn_helper::get_supported_dt_combo(FUSED_ELEM_MUL, pairs));
    // Finding no match still returns success, so the caller must test for this value.
    constant = ZUN_NN_DATA_TYPE_NOT_SET;
    for (zun_nn_data_type candidate : kConstantTypes) {
        // The order matters: data type first, constant second, matching inputs 0 and 1. If an
        // INT16 input pairs with INT16 but not INT8, the result is INT16.
        if (pairs.count({input, candidate}) != 0) {
            constant = candidate;
            break;
        }
    }
    return ZUN_NN_SUCCESS;
}

//   P -> NEG -> C    becomes    P -> MUL(input 1: "neg" = -1) -> C
int zun_nn_graph_transform_neg_to_mul::convert_neg_to_mul(zun_nn_node& node, zun_nn_graph_base& graph) {
    zun_nn_tensor* in = node.get_tensor(ZUN_NN_PORT_INPUT, 0);
    zun_nn_tensor* out = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (in == nullptr || out == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    zun_nn_data_type type = ZUN_NN_DATA_TYPE_NOT_SET;
    ZUN_RETURN_IF_ERROR(get_input_data_type(in->get_data_type(), type));
    if (type == ZUN_NN_DATA_TYPE_NOT_SET) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }

    zun_nn_node* mul = nullptr;
    ZUN_RETURN_IF_ERROR(helper::create_generated_node(graph, OP_NODE, ELEMENTWISE_MUL, -1, -1, mul));
    if (mul->get_port(ZUN_NN_PORT_INPUT, 1) == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    mul->id() = node.id();
    mul->name() = node.name();
    ZUN_RETURN_IF_ERROR(helper::replace_output_tensor(*mul, 0, out));

    zun_nn_node* constant = nullptr;
    ZUN_RETURN_IF_ERROR(helper::create_generated_node(graph, CONSTANT_NODE, NOP, -1, -1, constant));
    zun_nn_port* constant_out = constant->get_port(ZUN_NN_PORT_OUTPUT, 0);
    if (constant_out == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    int status = ZUN_NN_SUCCESS;
    zun_nn_tensor* value = minus_one(mFactory, type, status);
    if (value == nullptr) {
        return status;
    }
    constant_out->set_tensor(value);

    status = graph.add_edge(*constant, 0, *mul, 1);
    // The consumers are read while the NEG still has its edges, so this precedes the bypass and
    // the removal. Later steps run even after a failure, and the codes merge (1 and 2 give 3), so
    // only zero or non-zero is meaningful.
    status |= helper::inject_node_after(graph, node, node.children(-1), *mul, 0, 0);
    status |= helper::bypass_node(graph, node);
    status |= helper::remove_node_with_edges(graph, node);
    return status;
}
