/*
 * Runs a priority-driven topological sort on a binary heap kept in a vector. init() queues the
 * input, constant and variable nodes, then repeatedly takes the top entry and hands it to place(),
 * which emits the node and queues consumers that have become ready. push(), the pop in init() and
 * comes_later() must agree on one ordering, or the heap property is lost. Readiness is tested when
 * a node is placed, not when the starting nodes are queued.
 */
#include "ir/zun_nn_graph_traverser_id_topological.h"

#include <algorithm>
#include <string>
#include <tuple>

#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"

namespace {

// Lexicographic rank of a node; a smaller key comes out first.
std::tuple<int, uint32_t, int> priority_key(const zun_nn_node& node) {
    const zun_nn_node_type type = node.type();
    // Example keys: a constant with id 9 gives (0, 9, 1), an input with id 2 gives (1, 2, 1), a
    // variable with id 5 gives (2, 5, 0) and an op with id 5 gives (2, 5, 1); they come out in
    // that order.
    const int group = type == CONSTANT_NODE ? 0 : (type == INPUT_NODE ? 1 : 2);
    const int variable_first = type == VARIABLE_NODE ? 0 : 1;
    return std::make_tuple(group, static_cast<uint32_t>(node.id()), variable_first);
}

}  // namespace

bool is_inserted_lower_id(const zun_nn_node* a, const zun_nn_node* b) {
    // A null pointer ranks below any node, and two nulls tie, which keeps the ordering strict.
    if (a == nullptr || b == nullptr) {
        return a == nullptr && b != nullptr;
    }
    return priority_key(*b) < priority_key(*a);
}

zun_nn_graph_traverser_id_topological::zun_nn_graph_traverser_id_topological(const zun_nn_graph& graph,
                                                                             unsigned mask)
    : zun_nn_graph_traverser_base(graph, mask) {}

zun_nn_graph_traverser_id_topological::~zun_nn_graph_traverser_id_topological() = default;

bool zun_nn_graph_traverser_id_topological::comes_later(const queued_node& a, const queued_node& b) const {
    const zun_nn_node* x = mTable->nodes[a.node];
    const zun_nn_node* y = mTable->nodes[b.node];
    if (is_inserted_lower_id(x, y)) {
        return true;
    }
    if (is_inserted_lower_id(y, x)) {
        return false;
    }
    // Heap operations are not stable, so the insertion number decides between equal keys.
    return a.sequence > b.sequence;
}

void zun_nn_graph_traverser_id_topological::push(uint32_t n) {
    mHeap.push_back({n, mSequence++});
    // A max-heap under "comes later": its top is the entry that comes first.
    std::push_heap(mHeap.begin(), mHeap.end(),
                   [this](const queued_node& a, const queued_node& b) { return comes_later(a, b); });
}

int zun_nn_graph_traverser_id_topological::place(uint32_t n) {
    if (mState.visited(n) || !mState.ready(n)) {
        zun_nn_logging::error(
            "Node that has already been visited or was not ready for traversal was pushed into priority queue");
        return ZUN_NN_ERR_NOT_READY;
    }
    // Must precede the loop over the consumers, because their readiness depends on n being counted
    // as placed. The callback is empty since that loop does the queueing.
    mState.mark_visited(n, [](uint32_t) {});
    emit(*mTable, n, mMask);
    for (uint32_t child : mTable->children[n]) {
        if (mState.ready(child)) {
            push(child);
        }
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_traverser_id_topological::init() {
    mOrder.clear();
    mHeap.clear();
    mSequence = 0;
    mTable = table_of(mGraph);
    mState.build(*mTable, false, [](zun_nn_node_type) { return true; });

    const struct {
        int (zun_nn_graph::*getter)(zun_nn_node_list&) const;
        const char* missing;
    } seeds[] = {
        {&zun_nn_graph::get_input_nodes, "Missing an input node"},
        {&zun_nn_graph::get_constant_nodes, "Missing a constant node"},
        {&zun_nn_graph::get_variable_nodes, "Missing a variable node"},
    };
    // All starting nodes are queued before the first one is placed, so the getter order matters
    // only for ties, not for the ranking of constants against inputs.
    for (const auto& kind : seeds) {
        zun_nn_node_list list;
        (mGraph.*kind.getter)(list);
        for (const zun_nn_node* node : list) {
            const uint32_t number = node != nullptr ? mTable->number.at(node) : node_table::numbering::NONE;
            if (number == node_table::numbering::NONE) {
                zun_nn_logging::error(std::string(kind.missing));
                // A null or unknown node is logged and skipped; it does not change the status.
                continue;
            }
            push(number);
        }
    }

    while (!mHeap.empty()) {
        std::pop_heap(mHeap.begin(), mHeap.end(),
                      [this](const queued_node& a, const queued_node& b) { return comes_later(a, b); });
        // Copied out and removed before place() runs, because place() pushes onto the same heap.
        const uint32_t n = mHeap.back().node;
        mHeap.pop_back();
        const int status = place(n);
        if (status != ZUN_NN_SUCCESS) {
            const zun_nn_node& node = mTable->node(n);
            zun_nn_logging::error("Error when traversing node %s id : %d", node.name().c_str(), node.id());
            return status;
        }
    }
    return ZUN_NN_SUCCESS;
}
