#include "ir/zun_nn_graph_traverser_bftop.h"

#include "ir/zun_nn_status.h"

zun_nn_graph_traverser_bftop::zun_nn_graph_traverser_bftop(const zun_nn_graph& graph, unsigned mask)
    : zun_nn_graph_traverser_base(graph, mask) {}

zun_nn_graph_traverser_bftop::~zun_nn_graph_traverser_bftop() = default;

int zun_nn_graph_traverser_bftop::init() {
    mOrder.clear();
    mTable = table_of(mGraph);
    mState.build(*mTable, false, [](zun_nn_node_type producer) { return producer == OP_NODE; });

    // Stoppers are the queued nodes that end a run of requeued ones: ready
    // nodes (placed when they reach the front) and visited ones (dropped).
    // `ready_queued` counts queue entries whose node is ready.
    rotating_queue queue;
    queue.reset(mTable->size());
    uint32_t ready_queued = 0;
    for (uint32_t i = 0; i < mTable->size(); ++i) {
        if (mState.ready(i)) {
            queue.set_stopper(i);
        }
    }
    auto became_ready = [&](uint32_t j) {
        queue.set_stopper(j);
        ready_queued += queue.queued(j);
    };
    auto enqueue = [&](uint32_t j) {
        queue.push_back(j);
        if (mState.ready(j)) {
            ++ready_queued;
        }
    };
    auto dequeue = [&](uint32_t j) {
        queue.pop_front();
        if (mState.ready(j)) {
            --ready_queued;
        }
    };

    zun_nn_node_list list;
    std::vector<uint32_t> numbers;
    mGraph.get_input_nodes(list);
    append_numbers(*mTable, list, numbers);
    for (uint32_t i : numbers) {
        enqueue(i);
    }
    const struct {
        int (zun_nn_graph::*getter)(zun_nn_node_list&) const;
        uint32_t bit;
    } placed_first[] = {
        {&zun_nn_graph::get_constant_nodes, ZUN_NN_TRAVERSE_CONSTANT},
        {&zun_nn_graph::get_variable_nodes, ZUN_NN_TRAVERSE_VARIABLE},
    };
    for (const auto& kind : placed_first) {
        list.clear();
        numbers.clear();
        (mGraph.*kind.getter)(list);
        append_numbers(*mTable, list, numbers);
        for (uint32_t i : numbers) {
            if (mState.visited(i)) {
                continue;
            }
            mState.mark_visited(i, became_ready);
            queue.set_stopper(i);
            emit(*mTable, i, mMask & kind.bit);
        }
    }

    const uint32_t walk_bits = mMask & (ZUN_NN_TRAVERSE_OP | ZUN_NN_TRAVERSE_INPUT | ZUN_NN_TRAVERSE_OUTPUT);
    while (!queue.empty()) {
        const uint32_t n = queue.front();
        if (mState.visited(n)) {
            dequeue(n);
            continue;
        }
        if (mState.ready(n)) {
            dequeue(n);
            mState.mark_visited(n, became_ready);
            queue.set_stopper(n);
            emit(*mTable, n, walk_bits);
            for (uint32_t child : mTable->children[n]) {
                enqueue(child);
            }
            continue;
        }
        // n is not ready, so it is not counted in ready_queued: any count left
        // belongs to another queued node. Requeueing the non-ready nodes in
        // front of the first stopper one by one only rotates the queue.
        if (ready_queued == 0) {
            return ZUN_NN_ERR_INVALID;
        }
        queue.rotate(queue.non_stoppers_in_front());
    }
    return ZUN_NN_SUCCESS;
}
