/*
 * Replaces each LEAKYRELU by a PRELU whose slope is a one-element constant holding the alpha.
 * transform collects the nodes and stops at the first failure; transform_subgraph checks the node,
 * creates the PRELU, has create_slope_node attach the constant to input 1, and only then rewires
 * the graph and removes the old node.
 */
#include "transforms/generic/substitution/zun_nn_graph_transform_leakyrelu_to_prelu.h"

#include <cstring>
#include <memory>
#include <string>

#include "ir/nodes/properties/zun_nn_leakyrelu_properties.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_refusal.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

using helper = zun_nn_transform_helper;

bool integer_data(zun_nn_data_type type) {
    // Anything that is neither floating point nor unset counts as integer; an unset type therefore
    // skips the slope check.
    return type != ZUN_NN_FLOAT32 && type != ZUN_NN_FLOAT16 && type != ZUN_NN_DOUBLE && type != ZUN_NN_DATA_TYPE_NOT_SET;
}

}  // namespace

zun_nn_graph_transform_leakyrelu_to_prelu::zun_nn_graph_transform_leakyrelu_to_prelu(zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "leakyrelu_conver_to_prelu") {
    mInfo = "convert leakyrelu to prelu";
}

int zun_nn_graph_transform_leakyrelu_to_prelu::transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& /*matcher*/,
                                                         bool& changed) {
    zun_nn_node_list leaky;
    ZUN_RETURN_IF_ERROR(graph.get_op_nodes(leaky, LEAKYRELU));
    for (zun_nn_node* node : leaky) {
        ZUN_RETURN_IF_ERROR(transform_subgraph(node, graph));
        // Set after each success, so it stays true when a later node fails and ends the pass.
        changed = true;
    }
    return ZUN_NN_SUCCESS;
}

//   P -> LEAKYRELU -> C    becomes    P -> PRELU(input 1: slope) -> C
int zun_nn_graph_transform_leakyrelu_to_prelu::transform_subgraph(zun_nn_node* node, zun_nn_graph_base& graph) {
    zun_nn_tensor* out = node != nullptr ? node->get_tensor(ZUN_NN_PORT_OUTPUT, 0) : nullptr;
    const auto* record =
        node != nullptr ? dynamic_cast<const zun_nn_leakyrelu_properties*>(node->properties()) : nullptr;
    if (out == nullptr || record == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // On integer data the alpha becomes a slope of the fixed-point layer,
    // whose grid holds no slope of 16 or more: refused here, by the
    // LEAKYRELU's own name, rather than clamped in the PRELU it becomes.
    const zun_nn_tensor* data = node->get_tensor(ZUN_NN_PORT_INPUT, 0);
    // A node without an input tensor has no type to judge and goes on without the check.
    if (data != nullptr && integer_data(data->get_data_type())) {
        const std::string rule = zun_nn_refusal::slope_rule("alpha", "every channel", record->leakyrelu_alpha());
        // An empty rule means that the slope is accepted; otherwise its text goes into the
        // refusal.
        if (!rule.empty()) {
            return zun_nn_refusal::invalid(*node, rule);
        }
    }
    zun_nn_node* prelu =
        helper::create_node(graph, node->name(), static_cast<unsigned>(node->id()), OP_NODE, PRELU, 2, 1);
    if (prelu == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    prelu->compiler_generated() = node->compiler_generated();
    // The slope comes before any edit to the old node's edges, so on failure the LEAKYRELU is
    // still wired as it was.
    ZUN_RETURN_IF_ERROR(create_slope_node(graph, *prelu, record->leakyrelu_alpha()));

    int status = helper::replace_output_tensor(*prelu, 0, out);
    // The order matters: the PRELU is first spliced in, giving P -> PRELU -> LEAKYRELU -> C, then
    // the bypass joins PRELU and C, and only then can the old node go without cutting the path.
    status |= helper::inject_node_before(graph, *node, node->parents(0), *prelu, 0, 0);
    status |= helper::bypass_node(graph, *node);
    status |= helper::remove_node_with_edges(graph, *node);
    return status;
}

int zun_nn_graph_transform_leakyrelu_to_prelu::create_slope_node(zun_nn_graph_base& graph, zun_nn_node& prelu,
                                                                 float alpha) {
    if (prelu.get_port(ZUN_NN_PORT_INPUT, 1) == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    zun_nn_node* constant = helper::create_node(graph, CONSTANT_NODE, NOP, -1, -1);
    if (constant == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    zun_nn_port* port = constant->get_port(ZUN_NN_PORT_OUTPUT, 0);
    if (port == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // One element is enough, because a LEAKYRELU has a single alpha for all channels.
    std::unique_ptr<zun_nn_tensor> slope(
        mFactory.create_tensor(prelu.name() + "_slope", ZUN_NN_FLOAT32, {1}, zun_nn_quant()));
    if (!slope) {
        return ZUN_NN_ERR_FAILED;
    }
    ZUN_RETURN_IF_ERROR(port->set_tensor(slope.get()));
    // Ownership is given up only after the port has accepted the tensor; if set_tensor fails, the
    // unique_ptr still frees it.
    zun_nn_tensor& tensor = *slope.release();
    zun_nn_data_layout& layout = tensor.storage().layout;
    // The layout is reduced to the tensor's single dimension before the storage is allocated.
    layout.order = {0};
    layout.channel_block = 0;
    layout.element_bits = 0;
    ZUN_RETURN_IF_ERROR(tensor.alloc_storage());
    // The tensor is FLOAT32 and alpha a float, so its bytes are copied without conversion.
    std::memcpy(tensor.storage().data + tensor.storage().byte_offset, &alpha, sizeof(alpha));
    return graph.add_edge(*constant, 0, prelu, 1);
}
