#include "transforms/generic/movement/zun_nn_graph_transform_move_squeeze_unsqueeze.h"

#include <algorithm>

#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "transforms/generic/movement/zun_nn_movement_util.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

using util = zun_nn_movement_util;
using helper = zun_nn_transform_helper;

zun_nn_tensor* input0(const zun_nn_node& node) { return node.get_tensor(ZUN_NN_PORT_INPUT, 0); }
zun_nn_tensor* output0(const zun_nn_node& node) { return node.get_tensor(ZUN_NN_PORT_OUTPUT, 0); }

// The single node of the list, else null.
zun_nn_node* only(const zun_nn_node_list& nodes) { return nodes.size() == 1 ? nodes.front() : nullptr; }

// The single value broadcasts to the data's shape on both sides of the
// squeeze `q` only where it has no more dimensions than either: a
// [1, 1, 1, 1] value added to [1, 1] data gives [1, 1, 1, 1], not the
// data's shape.
bool operand_fits_either_side(const zun_nn_node& op, const zun_nn_node& q) {
    const zun_nn_tensor* operand = op.get_tensor(ZUN_NN_PORT_INPUT, 1);
    const zun_nn_tensor* in = q.get_tensor(ZUN_NN_PORT_INPUT, 0);
    const zun_nn_tensor* out = q.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    return operand != nullptr && in != nullptr && out != nullptr && operand->rank() <= in->rank() &&
           operand->rank() <= out->rank();
}

// Swaps `first` behind `second`, then gives `carrier`'s output 0 (and its
// consumers) `copy`. A copy no port took is deleted.
int swap_and_hand_over(zun_nn_graph& graph, zun_nn_node& first, zun_nn_node& second, zun_nn_node& carrier,
                       zun_nn_tensor* copy) {
    int status = helper::swap_node(graph, first, second);
    if (status == ZUN_NN_SUCCESS) {
        status = helper::replace_output_tensor(carrier, 0, copy);
    }
    copy->destroy_and_delete();
    return status;
}

}  // namespace

zun_nn_graph_transform_move_squeeze_unsqueeze::zun_nn_graph_transform_move_squeeze_unsqueeze(zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "move_squeeze_unsqueeze") {
    mInfo = "move squeeze unsqueeze ops";
}

int zun_nn_graph_transform_move_squeeze_unsqueeze::set_direction(int32_t direction) {
    mDirection = static_cast<move_direction>(direction);
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_move_squeeze_unsqueeze::transform(zun_nn_graph_base& graph,
                                                             zun_nn_graph_matcher& /*matcher*/, bool& changed) {
    return util::run_in_direction(mDirection, MOVE_UP, MOVE_DOWN, [&](bool up) {
        return up ? move_up_squeeze_unsqueeze(graph, changed) : move_down_squeeze_unsqueeze(graph, changed);
    });
}

int zun_nn_graph_transform_move_squeeze_unsqueeze::move_up_squeeze_unsqueeze(zun_nn_graph_base& graph, bool& changed) {
    return run_pass(graph, changed, true);
}

int zun_nn_graph_transform_move_squeeze_unsqueeze::move_down_squeeze_unsqueeze(zun_nn_graph_base& graph,
                                                                               bool& changed) {
    return run_pass(graph, changed, false);
}

bool zun_nn_graph_transform_move_squeeze_unsqueeze::is_movable(const zun_nn_node& node) const {
    if (!zun_nn_helper::is_elementwise_op(node)) {
        return false;
    }
    const zun_nn_tensor* data = input0(node);
    const zun_nn_tensor* operand = node.get_tensor(ZUN_NN_PORT_INPUT, 1);
    const zun_nn_tensor* result = output0(node);
    // A computed operand would need the squeeze as well; the swap carries
    // it on input 0 only.
    const zun_nn_node_list operand_producers = node.parents(1);
    const bool computed_operand =
        std::any_of(operand_producers.begin(), operand_producers.end(),
                    [](const zun_nn_node* n) { return n->type() == OP_NODE || n->type() == INPUT_NODE; });
    return data != nullptr && operand != nullptr && result != nullptr && operand->has_one_element() &&
           !computed_operand && !util::is_channel_blocked(*data) && !util::is_channel_blocked(*result);
}

int zun_nn_graph_transform_move_squeeze_unsqueeze::run_pass(zun_nn_graph_base& graph, bool& changed, bool up) {
    changed = false;
    zun_nn_node_list nodes;
    const int squeezes = graph.get_op_nodes(nodes, SQUEEZE);
    const int unsqueezes = graph.get_op_nodes(nodes, UNSQUEEZE);
    if (squeezes != ZUN_NN_SUCCESS || unsqueezes != ZUN_NN_SUCCESS) {
        return squeezes | unsqueezes;
    }
    return util::sweep(graph, nodes, name(), changed, [&](zun_nn_node& node, bool& moved) {
        return up ? move_up_one(graph, node, moved) : move_down_one(graph, node, moved);
    });
}

//   X -a-> E -b-> Q -c-> consumers   becomes   X -a-> Q -c-> E -c'-> consumers
int zun_nn_graph_transform_move_squeeze_unsqueeze::move_up_one(zun_nn_graph_base& graph, zun_nn_node& node,
                                                               bool& moved) {
    moved = false;
    zun_nn_node* op = only(node.parents(-1));
    if (op == nullptr || !is_movable(*op) || op->children(-1).size() != 1 || !operand_fits_either_side(*op, node)) {
        return ZUN_NN_SUCCESS;
    }
    zun_nn_tensor* c = output0(node);
    zun_nn_tensor* copy = c != nullptr ? c->clone(false) : nullptr;
    if (copy == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    ZUN_RETURN_IF_ERROR(swap_and_hand_over(graph, *op, node, *op, copy));
    moved = true;
    const zun_nn_tensor* a = input0(node);
    if (a == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    c->quantization() = a->quantization();
    return c->set_data_type(a->get_data_type());
}

//   X -a-> Q -b-> E -c-> consumers   becomes   X -a-> E -c-> Q -c'-> consumers
int zun_nn_graph_transform_move_squeeze_unsqueeze::move_down_one(zun_nn_graph_base& graph, zun_nn_node& node,
                                                                 bool& moved) {
    moved = false;
    const zun_nn_node_list children = node.children(-1);
    if (children.size() != 1) {
        return ZUN_NN_SUCCESS;
    }
    zun_nn_node* op = children.front();
    if (op == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // A squeeze on the operand rather than the data stays: the swap would
    // put it on the op's output, whose rank is the data's.
    if (!is_movable(*op) || only(op->parents(0)) != &node || !operand_fits_either_side(*op, node)) {
        return ZUN_NN_SUCCESS;
    }
    zun_nn_tensor* c = output0(*op);
    zun_nn_tensor* copy = c->clone(false);
    if (copy == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    ZUN_RETURN_IF_ERROR(swap_and_hand_over(graph, node, *op, node, copy));
    moved = true;
    const zun_nn_tensor* a = input0(*op);
    if (a == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    util::copy_layout(*a, *c);
    c->shape() = a->shape();
    return ZUN_NN_SUCCESS;
}
