/*
 * Replaces op nodes whose first output has become constant by constant nodes that hold the same
 * tensor. The transform method picks the nodes, convert_node adds the constant and hands it the
 * tensor, and the replacement step moves the consumers over; only then is the op node itself
 * removed. The graph is edited in place, so the order of the steps counts: connections are read
 * before they are cut, and cut before new ones are made.
 */
#include "transforms/generic/rectify/zun_nn_graph_transform_fold_constant.h"

#include <vector>

#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_graph_traverser_dftop.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "transforms/generic/zun_nn_transform_helper.h"

using helper = zun_nn_transform_helper;

zun_nn_graph_transform_fold_constant::zun_nn_graph_transform_fold_constant(zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "constant_folded") {
    mInfo = "constant folding";
}

int zun_nn_graph_transform_fold_constant::transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& /*matcher*/,
                                                    bool& changed) {
    // Each fold swaps an op node for a constant node, which the op traversal does not visit, so
    // the passes run out. The order is built afresh each time because the graph was edited.
    bool folded = true;
    while (folded) {
        folded = false;
        zun_nn_graph_traverser_dftop order(graph, ZUN_NN_TRAVERSE_OP);
        ZUN_RETURN_IF_ERROR(order.init());
        // Only the node at hand and constant nodes leave the graph here, so
        // the op nodes still ahead in the order stay valid.
        for (zun_nn_node* node : order) {
            // Output 0 alone decides; a node whose other outputs are constant is left as it is.
            const zun_nn_tensor* output = node->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
            if (output == nullptr || !output->is_const()) {
                continue;
            }
            int status = convert_node(graph, *node);
            // With its edges: after a failed conversion its consumers must
            // not keep pointing at it.
            status |= helper::remove_node_with_edges(graph, *node);
            // Stops before the flag is set, so a failed fold does not report a change although the
            // graph may already be edited.
            ZUN_RETURN_IF_ERROR(status);
            changed = true;
            folded = true;
        }
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_fold_constant::convert_node(zun_nn_graph_base& graph, zun_nn_node& node) {
    zun_nn_tensor* tensor = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (tensor == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    zun_nn_node* constant = create_constant_node(graph);
    if (constant == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    // From here until transform removes the op node, two nodes in the graph share this name and
    // id.
    constant->name() = node.name();
    constant->id() = node.id();
    constant->compiler_generated() = true;
    zun_nn_port* port = constant->get_port(ZUN_NN_PORT_OUTPUT, 0);
    if (port == nullptr) {
        // The constant is already in the graph at this point, so it has to be taken out again.
        helper::remove_node_with_edges(graph, *constant);
        return ZUN_NN_ERR_INVALID;
    }
    int status = port->set_tensor(tensor);
    // Runs even when setting the tensor failed; the OR keeps either failure.
    status |= replace_with_const_node(graph, *constant, node);
    return status;
}

int zun_nn_graph_transform_fold_constant::replace_with_const_node(zun_nn_graph_base& graph, zun_nn_node& constant,
                                                                  zun_nn_node& node) {
    // Collected before the rewiring, which cuts the input edges that parents and children are read
    // from. A constant feeding just this node has 1 child and goes; one that also feeds another
    // node has 2 and stays.
    zun_nn_node_list unused;
    for (zun_nn_node* parent : node.parents(-1)) {
        if (parent->type() == CONSTANT_NODE && parent->children(-1).size() < 2) {
            unused.push_back(parent);
        }
    }
    ZUN_RETURN_IF_ERROR(handle_connections(graph, constant, node));
    for (zun_nn_node* parent : unused) {
        ZUN_RETURN_IF_ERROR(helper::remove_node_with_edges(graph, *parent));
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_fold_constant::handle_connections(zun_nn_graph_base& graph, zun_nn_node& constant,
                                                             zun_nn_node& node) {
    ZUN_RETURN_IF_ERROR(helper::remove_input_edges(graph, node));
    const zun_nn_port* output = node.get_port(ZUN_NN_PORT_OUTPUT, 0);
    if (output == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // The ports are copied out first because cutting the output edges empties the pairs being
    // walked. A bad consumer is found while the output edges still stand, though the input edges
    // are already gone.
    std::vector<zun_nn_port*> consumers;
    for (unsigned k = 0; k < output->pair_count(); ++k) {
        zun_nn_port* consumer = output->pair_port(k);
        if (consumer == nullptr || consumer->owner() == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        consumers.push_back(consumer);
    }
    ZUN_RETURN_IF_ERROR(helper::remove_output_edges(graph, node));
    zun_nn_port* source = constant.get_port(ZUN_NN_PORT_OUTPUT, 0);
    if (source == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    for (zun_nn_port* consumer : consumers) {
        ZUN_RETURN_IF_ERROR(graph.add_edge(*source, *consumer));
    }
    return ZUN_NN_SUCCESS;
}

zun_nn_node* zun_nn_graph_transform_fold_constant::create_constant_node(zun_nn_graph_base& graph) {
    zun_nn_node* node = factory().create_node(CONSTANT_NODE, NOP, -1, -1);
    if (node == nullptr) {
        return nullptr;
    }
    if (graph.add_node(node) != ZUN_NN_SUCCESS) {
        // A refused node still belongs to this method, so it is deleted here; an accepted one is
        // left to the graph.
        delete node;
        return nullptr;
    }
    return node;
}
