/*
 * Reroutes the final state of single-step recurrent nodes from output 1 to output 0. transform
 * gathers candidates kind by kind, keeps those with a tensor on output 1 and none on output 0, and
 * passes each to move_final_state. That method makes its checks on extents, consumer and ports
 * before its first edit, so a refusal there leaves the node as it was. It then moves tensor and
 * edge, writes the four-dimensional shape and has the transform helper insert the squeeze.
 */
#include "transforms/generic/recurrent/zun_nn_graph_transform_recurrent_output.h"

#include <cstdint>
#include <vector>

#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

// The recurrent kinds in visiting order: gate blocks per weight row group
// and the op port of output 0.
struct recurrent_kind {
    zun_nn_op_type op;
    int gates;
    int output_op_port;
};
constexpr recurrent_kind kRecurrentKinds[] = {
    {GRU, 3, 6},
    {GRU_IXO, 3, 6},
    {LSTM, 4, 8},
    {LSTM_IXO, 4, 8},
};

constexpr int kInputOpPort = 0;
constexpr int kWeightOpPort = 1;

const recurrent_kind* kind_of(const zun_nn_node& node) {
    for (const recurrent_kind& kind : kRecurrentKinds) {
        if (kind.op == node.op_type()) {
            return &kind;
        }
    }
    return nullptr;
}

}  // namespace

zun_nn_graph_transform_recurrent_output::zun_nn_graph_transform_recurrent_output(zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "recurrent_output") {
    mInfo = "move y_h over to y if the seq_len is equal to one";
}

int zun_nn_graph_transform_recurrent_output::transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& /*matcher*/,
                                                       bool& changed) {
    zun_nn_node_list nodes;
    int listed = ZUN_NN_SUCCESS;
    // The listings go into one list, so nodes are handled in table order. A failed listing does
    // not stop the pass; nodes that were listed are still tried.
    for (const recurrent_kind& kind : kRecurrentKinds) {
        listed |= graph.get_op_nodes(nodes, kind.op);
    }
    bool rewritten = false;
    for (zun_nn_node* node : nodes) {
        if (node == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        if (node->get_tensor(ZUN_NN_PORT_OUTPUT, 0) != nullptr || node->get_tensor(ZUN_NN_PORT_OUTPUT, 1) == nullptr) {
            continue;
        }
        ZUN_RETURN_IF_ERROR(move_final_state(graph, *node));
        changed = true;
        rewritten = true;
    }
    return rewritten ? static_cast<int>(ZUN_NN_SUCCESS) : listed;
}

int zun_nn_graph_transform_recurrent_output::move_final_state(zun_nn_graph_base& graph, zun_nn_node& node) {
    const recurrent_kind* kind = kind_of(node);
    if (kind == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const int directions = node.get_dim(kWeightOpPort, 0);
    const int batch = node.get_dim(kInputOpPort, 1);
    // The weight rows hold one block per gate: a GRU extent of 96 gives 96 / 3 = 32, an LSTM
    // extent of 128 gives 128 / 4 = 32. An extent smaller than the gate count divides to 0 and is
    // refused below.
    const int hidden = node.get_dim(kWeightOpPort, 1) / kind->gates;
    const int sequence = node.get_dim(kInputOpPort, 0);
    if (sequence != 1) {
        zun_nn_logging::error("Missing output_y for recurrent node: %s, id: %d", node.name().c_str(),
                              static_cast<int>(node.id()));
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    if (directions <= 0 || batch <= 0 || hidden <= 0) {
        return ZUN_NN_ERR_INVALID;
    }

    const zun_nn_node_list consumers = node.children(1);
    // An output 1 that nobody reads is refused too, since 0 is not 1.
    if (consumers.size() != 1) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    zun_nn_node* consumer = consumers.front();
    zun_nn_port* sequence_port = node.get_port(ZUN_NN_PORT_OUTPUT, 0);
    zun_nn_port* state_port = node.get_port(ZUN_NN_PORT_OUTPUT, 1);
    if (consumer == nullptr || sequence_port == nullptr || state_port == nullptr || state_port->pair_count() != 1) {
        return ZUN_NN_ERR_INVALID;
    }
    zun_nn_port* far = state_port->pair_port(0);
    // The consumer's input index is needed for both edge edits. It is looked up from the far port,
    // and -1 stands for a missing port.
    const int input = far != nullptr ? consumer->port_index(ZUN_NN_PORT_INPUT, far) : -1;
    if (input < 0) {
        return ZUN_NN_ERR_INVALID;
    }

    // The pointer is kept because the shape is read again at the end, when output 1 no longer has
    // the tensor. Output 0 takes it before output 1 lets go, so it sits on a port throughout.
    zun_nn_tensor* state = state_port->tensor();
    int status = sequence_port->set_tensor(state);
    status |= state_port->set_tensor(nullptr);
    // Removed first: removing an edge into an output node clears the
    // graph-output mark of the tensor, which the new edge then sets again.
    status |= graph.remove_edge(node, 1, *consumer, input);
    status |= graph.add_edge(node, 0, *consumer, input);
    ZUN_RETURN_IF_ERROR(status);

    const int op_port = kind->output_op_port;
    // With 2 directions, batch 4 and hidden 32, [2, 4, 32] becomes [1, 2, 4, 32].
    status = node.set_dim(op_port, 0, 1);
    status |= node.set_dim(op_port, 1, directions);
    status |= node.set_dim(op_port, 2, batch);
    status |= node.set_dim(op_port, 3, hidden);
    ZUN_RETURN_IF_ERROR(status);

    // The axis is that of the new leading dimension, so it is looked up after the shape writes.
    const std::vector<int32_t> axes = {node.get_dim_index(op_port, 0)};
    return zun_nn_transform_helper::insert_squeeze_unsqueeze_after(graph, node, 0, axes, state->shape(), true);
}
