/*
 * Splits the graph's input, output and op nodes into numbered ones and pending ones, then merges
 * the pending ones into the ascending id sequence. init() fills the per-node flags first, because
 * compute_smallest_child_ids() reads mPending to rate the pending nodes. The main loop then takes
 * the ids in order and lets each one release pending consumers through a stack, collecting node
 * numbers in a working list. Nodes reach mOrder only after the check that every pending node was
 * placed, so the earlier error returns leave the order empty.
 */
#include "ir/zun_nn_graph_traverser_id.h"

#include <algorithm>
#include <map>
#include <utility>

#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"

namespace {

// Has several roles: id -1 read as unsigned, a node not yet entered, a node whose component is not
// closed, and the neutral start value for std::min.
constexpr uint32_t NO_ID = 0xFFFFFFFFu;
constexpr uint32_t OP_INPUT_OUTPUT = ZUN_NN_TRAVERSE_OP | ZUN_NN_TRAVERSE_INPUT | ZUN_NN_TRAVERSE_OUTPUT;

uint32_t id_of(const zun_nn_node& node) { return static_cast<uint32_t>(node.id()); }

}  // namespace

zun_nn_graph_traverser_id::zun_nn_graph_traverser_id(const zun_nn_graph& graph, unsigned mask)
    : zun_nn_graph_traverser_base(graph, mask) {}

zun_nn_graph_traverser_id::~zun_nn_graph_traverser_id() = default;

// The reach of an inserted node through inserted consumers can be shared and
// can loop, so the minima are computed once per strongly connected component
// of the inserted nodes (Tarjan, iterative), each component after every
// component it reaches.
void zun_nn_graph_traverser_id::compute_smallest_child_ids() {
    const uint32_t n = mTable->size();
    mSmallestChildId.assign(n, NO_ID);
    std::vector<uint32_t> index(n, NO_ID);
    std::vector<uint32_t> low(n, 0);
    std::vector<uint32_t> component(n, NO_ID);
    std::vector<uint32_t> component_value;
    std::vector<char> on_stack(n, 0);
    std::vector<uint32_t> open;                       // nodes of unfinished components
    std::vector<std::pair<uint32_t, size_t>> calls;  // (node, next consumer)
    std::vector<uint32_t> members;
    uint32_t counter = 0;

    auto enter = [&](uint32_t v) {
        index[v] = low[v] = counter++;
        open.push_back(v);
        on_stack[v] = 1;
        calls.emplace_back(v, 0);
    };
    auto close_component = [&](uint32_t v) {
        const auto id = static_cast<uint32_t>(component_value.size());
        members.clear();
        uint32_t m = NO_ID;
        // Everything above v on the open stack belongs to v's component. All members get their
        // component number before the values are computed, so that edges inside the component can
        // be told apart and skipped; component_value has no entry for this id yet.
        do {
            m = open.back();
            open.pop_back();
            on_stack[m] = 0;
            component[m] = id;
            members.push_back(m);
        } while (m != v);
        // Example: inserted A feeds inserted B and an op with id 12, and B feeds an op with id 9.
        // B closes first with value 9, then A takes min(12, 9) = 9.
        uint32_t value = NO_ID;
        for (uint32_t member : members) {
            for (uint32_t child : mTable->children[member]) {
                if (!mPending[child]) {
                    value = std::min(value, id_of(mTable->node(child)));
                } else if (component[child] != id && component[child] != NO_ID) {
                    value = std::min(value, component_value[component[child]]);
                }
            }
        }
        component_value.push_back(value);
        for (uint32_t member : members) {
            mSmallestChildId[member] = value;
        }
    };

    for (uint32_t root = 0; root < n; ++root) {
        if (!mPending[root] || index[root] != NO_ID) {
            continue;
        }
        enter(root);
        while (!calls.empty()) {
            const uint32_t v = calls.back().first;
            const auto consumers = mTable->children[v];
            if (calls.back().second < consumers.size()) {
                // The cursor moves on before enter() pushes a new frame, so the walk resumes at
                // the next consumer when this frame is on top again.
                const uint32_t w = consumers[calls.back().second++];
                if (!mPending[w]) {
                    continue;
                }
                if (index[w] == NO_ID) {
                    enter(w);
                } else if (on_stack[w]) {
                    // Only a node still on the open stack can share v's component, so a consumer
                    // in a closed component must not lower low[v].
                    low[v] = std::min(low[v], index[w]);
                }
                continue;
            }
            if (low[v] == index[v]) {
                close_component(v);
            }
            calls.pop_back();
            if (!calls.empty()) {
                const uint32_t caller = calls.back().first;
                // If v's component was just closed, low[v] equals index[v], which is larger than
                // the caller's index, so this leaves the caller unchanged. Otherwise it passes on
                // the earliest open node that v reaches.
                low[caller] = std::min(low[caller], low[v]);
            }
        }
    }
}

int zun_nn_graph_traverser_id::init() {
    mOrder.clear();
    if (mMask != OP_INPUT_OUTPUT && mMask != ZUN_NN_TRAVERSE_OP) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    mTable = table_of(mGraph);
    const uint32_t n = mTable->size();
    mPending.assign(n, 0);
    mNumbered.assign(n, 0);
    mPlaced.assign(n, 0);

    // Numbered nodes: the id list keeps every copy of an id, the map the last
    // node that gave it.
    std::vector<uint32_t> ids;
    std::map<uint32_t, uint32_t> id_to_node;
    std::vector<std::pair<uint32_t, uint32_t>> numbered;  // (id, node)
    auto give_id = [&](uint32_t i) {
        const uint32_t id = id_of(mTable->node(i));
        ids.push_back(id);
        id_to_node[id] = i;
        mNumbered[i] = 1;
        numbered.emplace_back(id, i);
    };
    zun_nn_node_list list;
    mGraph.get_input_nodes(list);
    mGraph.get_output_nodes(list);
    std::vector<uint32_t> io;
    append_numbers(*mTable, list, io);
    // Input and output nodes take their ids before the op nodes are looked at, so an op node that
    // shares an id with one of them becomes pending.
    for (uint32_t i : io) {
        give_id(i);
    }
    list.clear();
    mGraph.get_op_nodes(list, ZUN_NN_ANY_OP);
    for (const zun_nn_node* node : list) {
        if (node == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        const uint32_t i = mTable->number.at(node);
        if (i == node_table::numbering::NONE) {
            return ZUN_NN_ERR_INVALID;
        }
        const uint32_t id = id_of(*node);
        if (id == NO_ID || id_to_node.count(id) != 0) {
            mPending[i] = 1;
        } else {
            give_id(i);
        }
    }
    std::sort(ids.begin(), ids.end());
    std::stable_sort(numbered.begin(), numbered.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    compute_smallest_child_ids();

    // An inserted node is due once each non-constant producer is "settled":
    // numbered with an id not above the one being processed, or inserted and
    // already placed. `settled` counts down the unsettled producers.
    readiness settled;
    settled.build(*mTable, false, [](zun_nn_node_type producer) { return producer != CONSTANT_NODE; });
    auto settle = [&settled](uint32_t i) { settled.mark_visited(i, [](uint32_t) {}); };

    std::vector<uint32_t> working;
    std::vector<uint32_t> stack;
    std::vector<uint32_t> due;
    size_t next_numbered = 0;
    // Repeated ids stay in the list: with ids 5, 5 the map yields the same node twice, and it
    // enters the working list twice.
    for (uint32_t id : ids) {
        // Settles every numbered node up to this id before the walk, so a pending node fed by ids
        // 3 and 8 is not released at 3 but at 8.
        for (; next_numbered < numbered.size() && numbered[next_numbered].first <= id; ++next_numbered) {
            settle(numbered[next_numbered].second);
        }
        const uint32_t root = id_to_node[id];
        working.push_back(root);
        stack.assign(1, root);
        while (!stack.empty()) {
            const uint32_t x = stack.back();
            stack.pop_back();
            due.clear();
            for (uint32_t child : mTable->children[x]) {
                if (mPending[child] && settled.ready(child)) {
                    due.push_back(child);
                }
            }
            // The signed comparison turns 0xFFFFFFFF into -1, so keys 7, 0xFFFFFFFF, 3 come out as
            // 0xFFFFFFFF, 3, 7.
            std::stable_sort(due.begin(), due.end(), [this](uint32_t a, uint32_t b) {
                return static_cast<int32_t>(mSmallestChildId[a]) < static_cast<int32_t>(mSmallestChildId[b]);
            });
            // All due consumers of x are placed side by side, and the last one is expanded first
            // because the stack is last in, first out. The mPlaced test drops nodes placed
            // earlier, since they remain pending and ready.
            for (uint32_t child : due) {
                if (mPlaced[child]) {
                    continue;
                }
                working.push_back(child);
                mPlaced[child] = 1;
                settle(child);
                stack.push_back(child);
            }
        }
    }

    uint32_t expected = 0;
    for (uint32_t i = 0; i < n; ++i) {
        if (mPending[i] && !mPlaced[i]) {
            return ZUN_NN_ERR_INVALID;
        }
        if (mPending[i] && selects(mMask, mTable->types[i])) {
            ++expected;
        }
    }
    // Counts each distinct id once through the map, while the working list holds one entry per
    // copy; a repeated id of a selected node therefore shows up as a size difference below.
    for (const auto& entry : id_to_node) {
        if (selects(mMask, mTable->types[entry.second])) {
            ++expected;
        }
    }
    for (uint32_t i : working) {
        emit(*mTable, i, mMask);
    }
    if (mOrder.size() != expected) {
        zun_nn_logging::error("Please check all compiler inserted node have been marked.");
        return ZUN_NN_ERR_SIZE;
    }
    return ZUN_NN_SUCCESS;
}
