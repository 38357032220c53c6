/*
 * Builds a transpose node and wires it to one port of an operator. Callers first run
 * create_transpose, which hands the node to the graph, then make the new tensor and pass both to
 * splice_transpose, which sets the tensors before it injects the node into the edges.
 */
#include "transforms/generic/layout/zun_nn_layout_util.h"

#include <memory>

#include "ir/nodes/properties/zun_nn_transpose_properties.h"
#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "transforms/generic/zun_nn_transform_helper.h"

int zun_nn_layout_util::create_transpose(zun_nn_factory& factory, zun_nn_graph_base& graph, const std::string& name,
                                         const std::vector<int32_t>& permutation, zun_nn_node*& transpose) {
    transpose = nullptr;
    std::unique_ptr<zun_nn_node> made(factory.create_node(OP_NODE, TRANSPOSE, -1, -1));
    if (made == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    auto* record = dynamic_cast<zun_nn_transpose_properties*>(made->properties());
    if (record == nullptr || made->get_port(ZUN_NN_PORT_INPUT, 0) == nullptr ||
        made->get_port(ZUN_NN_PORT_OUTPUT, 0) == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    made->name() = name;
    made->compiler_generated() = true;
    record->permute_order() = permutation;
    // Until the graph accepts the node the smart pointer owns it, and every early return deletes
    // it. The release must follow directly, or the node would be deleted while the graph holds it.
    ZUN_RETURN_IF_ERROR(graph.add_node(made.get()));
    transpose = made.release();
    return ZUN_NN_SUCCESS;
}

int zun_nn_layout_util::splice_transpose(zun_nn_graph_base& graph, zun_nn_node& node, zun_nn_port_type type, int index,
                                         zun_nn_node& transpose, zun_nn_tensor& former, zun_nn_tensor& made) {
    zun_nn_port* transpose_out = transpose.get_port(ZUN_NN_PORT_OUTPUT, 0);
    zun_nn_port* port = node.get_port(type, index);
    if (transpose_out == nullptr || port == nullptr) {
        // The caller has given `made` away and nothing holds it yet, so it would leak without
        // this.
        made.destroy_and_delete();
        return ZUN_NN_ERR_INVALID;
    }
    // On this side `former` needs no handling: it stays with the producers, and only `made` has to
    // be attached.
    if (type == ZUN_NN_PORT_INPUT) {
        const int set = transpose_out->set_tensor(&made);
        return set | zun_nn_transform_helper::inject_node_before(graph, node, node.parents(index), transpose, 0, 0);
    }
    // The transpose holds the former tensor before the node lets go of it.
    int status = transpose_out->set_tensor(&former);
    status |= port->set_tensor(&made);
    return status | zun_nn_transform_helper::inject_node_after(graph, node, node.children(index), transpose, 0, 0);
}
