/*
 * Building blocks for passes that move nodes through a graph. sweep drives such a pass: it applies
 * a caller's step to the listed nodes round after round, stops after a round without a move, caps
 * the rounds with exchange_bound and gives up through report_cycle. take_layout is the checked way
 * into copy_layout. Nothing is remembered between calls, so a pass keeps its own state in its step
 * or in the graph.
 */
#include "transforms/generic/movement/zun_nn_movement_util.h"

#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/capability/ixo_nn_op_capability.h"

bool zun_nn_movement_util::is_channel_blocked(const zun_nn_tensor& tensor) {
    return ixo_nn_op_capability::is_channel_blocked(tensor.storage().layout);
}

void zun_nn_movement_util::copy_layout(const zun_nn_tensor& from, zun_nn_tensor& to) {
    zun_nn_data_layout& layout = to.storage().layout;
    layout.order = from.storage().layout.order;
    layout.channel_block = from.storage().layout.channel_block;
}

int zun_nn_movement_util::take_layout(const zun_nn_tensor& from, zun_nn_tensor& to) {
    if (from.storage().layout.order.empty()) {
        return ZUN_NN_ERR_INVALID;
    }
    copy_layout(from, to);
    return ZUN_NN_SUCCESS;
}

bool zun_nn_movement_util::is_permutation(const std::vector<int32_t>& list) {
    std::vector<bool> seen(list.size(), false);
    for (int32_t entry : list) {
        // The sign test has to precede the casts, and the range test the lookup in seen. In {0, 2,
        // 2} the second 2 finds its mark already set, so the list is refused.
        if (entry < 0 || static_cast<size_t>(entry) >= list.size() || seen[static_cast<size_t>(entry)]) {
            return false;
        }
        seen[static_cast<size_t>(entry)] = true;
    }
    return true;
}

bool zun_nn_movement_util::all_below(const std::vector<int32_t>& list, size_t rank) {
    for (int32_t entry : list) {
        if (entry < 0 || static_cast<size_t>(entry) >= rank) {
            return false;
        }
    }
    return true;
}

size_t zun_nn_movement_util::exchange_bound(const zun_nn_graph_base& graph, size_t movers) {
    return movers * graph.get_node_count(ZUN_NN_ANY_NODE_TYPE, ZUN_NN_ANY_OP);
}

int zun_nn_movement_util::report_cycle(const std::string& transform) {
    zun_nn_logging::error("%s: nodes keep moving past the graph's node count; the graph has a cycle",
                          transform.c_str());
    return ZUN_NN_ERR_INVALID;
}

int zun_nn_movement_util::sweep(const zun_nn_graph_base& graph, const zun_nn_node_list& nodes,
                                const std::string& transform, bool& changed, const move_step& step) {
    changed = false;
    // Every sweep but the last moves a node at least one step.
    const size_t sweeps = exchange_bound(graph, nodes.size()) + 1;
    // With 2 listed nodes and a node count of 5, up to 2 * 5 + 1 = 11 sweeps run: 10 that move
    // something and a still one that ends the pass. The bound is fixed before the first step, so
    // nodes that steps add do not raise it.
    for (size_t sweep = 0; sweep < sweeps; ++sweep) {
        bool any = false;
        for (zun_nn_node* node : nodes) {
            if (node == nullptr) {
                return ZUN_NN_ERR_INVALID;
            }
            bool moved = false;
            const int status = step(*node, moved);
            // Noted before the status is tested, so a step that moves its node and then fails
            // still counts towards changed.
            any = any || moved;
            if (status != ZUN_NN_SUCCESS) {
                changed = changed || any;
                return status;
            }
        }
        changed = changed || any;
        if (!any) {
            return ZUN_NN_SUCCESS;
        }
    }
    return report_cycle(transform);
}

int zun_nn_movement_util::run_in_direction(int32_t direction, int32_t up, int32_t down,
                                           const std::function<int(bool)>& pass) {
    if (direction == up || direction == down) {
        return pass(direction == up);
    }
    zun_nn_logging::error("Invalid direction to move transpose!\n");
    return ZUN_NN_SUCCESS;
}
