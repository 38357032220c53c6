/*
 * Splits shared constants by moving consumers, one at a time, onto fresh clones until the original
 * feeds a single one. transform finds the constants and counts the moves, and
 * split_second_consumer performs one move. The two are linked by the pair list of the constant's
 * output port, which each move shortens by one.
 */
#include "transforms/generic/canonicalize/zun_nn_graph_transform_clone_shared_tensors.h"

#include <memory>

#include "ir/zun_nn_node.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"

zun_nn_graph_transform_clone_shared_tensors::zun_nn_graph_transform_clone_shared_tensors(zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "clone_shared_tensors") {
    mInfo = "clone shared constant tensors";
}

int zun_nn_graph_transform_clone_shared_tensors::transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& /*matcher*/,
                                                           bool& changed) {
    zun_nn_node_list constants;
    // The list is gathered before any clone joins the graph, so the loop does not visit the
    // clones.
    ZUN_RETURN_IF_ERROR(graph.get_constant_nodes(constants));
    bool split = false;
    for (zun_nn_node* constant : constants) {
        const zun_nn_port* out = constant != nullptr ? constant->get_port(ZUN_NN_PORT_OUTPUT, 0) : nullptr;
        if (out == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        // Read once up front, because the pair list shrinks while the loop below runs.
        const unsigned consumers = out->pair_count();
        if (consumers < 2) {
            continue;
        }
        // With consumers a, b, c, the first round moves b and leaves a, c; the second moves c, now
        // at index 1, and leaves a.
        for (unsigned k = 1; k < consumers; ++k) {
            ZUN_RETURN_IF_ERROR(split_second_consumer(graph, *constant));
        }
        split = true;
    }
    if (split) {
        changed = true;
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_clone_shared_tensors::split_second_consumer(zun_nn_graph_base& graph,
                                                                       zun_nn_node& constant) const {
    zun_nn_port* out = constant.get_port(ZUN_NN_PORT_OUTPUT, 0);
    zun_nn_port* consumer = out->pair_port(1);
    std::unique_ptr<zun_nn_node> clone(constant.clone());
    const zun_nn_tensor* tensor = out->tensor();
    if (consumer == nullptr || clone == nullptr || tensor == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // The clone gets its port and its own copy of the data before the graph
    // takes it, so a clone that cannot be completed never joins the graph.
    zun_nn_port* clone_out = clone->get_port(ZUN_NN_PORT_OUTPUT, 0);
    zun_nn_tensor* copy = tensor->clone(false);
    if (clone_out == nullptr || copy == nullptr) {
        // No port owns the copy yet, so it must be destroyed by hand; the clone is freed by its
        // unique_ptr.
        if (copy != nullptr) {
            copy->destroy_and_delete();
        }
        return ZUN_NN_ERR_INVALID;
    }
    clone->compiler_generated() = true;
    ZUN_RETURN_IF_ERROR(clone_out->set_tensor(copy));
    ZUN_RETURN_IF_ERROR(graph.add_node(clone.get()));
    // Ownership is given up only once the graph has accepted the node: releasing earlier would
    // leak a refused clone, and not releasing would delete a node the graph still holds.
    clone.release();
    // The old edge goes first, so the consumer port is not asked to take a second producer. The
    // combined status is 0 only if both steps return 0.
    const int removed = graph.remove_edge(*out, *consumer);
    return removed | graph.add_edge(*clone_out, *consumer);
}
