/*
 * Answers who owns the buffer a run of in-place nodes shares and how many nodes read it. A
 * question first calls build(), which numbers the graph's nodes, counts their readers and links
 * in-place nodes to their producers, and then looks up the root of the set. set_inplace() patches
 * a built forest when a flag joins two runs and clears mBuilt when a flag parts them, so that the
 * next question builds again.
 */
#include "compiler/stages/zun_nn_inplace_buffers.h"

#include <utility>

#include "compiler_interface/zun_nn_compiler_stage_util.h"
#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "lowering/zun_nn_target_info_ixo.h"

namespace {

constexpr size_t kNone = static_cast<size_t>(-1);

}  // namespace

zun_nn_inplace_buffers::zun_nn_inplace_buffers(const zun_nn_graph& graph) : mGraph(graph) {}

const zun_nn_node* zun_nn_inplace_buffers::producer_of(const zun_nn_node& node) {
    const zun_nn_port* input = node.get_port(ZUN_NN_PORT_INPUT, 0);
    const zun_nn_port* feeding = input != nullptr ? input->pair_port(0) : nullptr;
    return feeding != nullptr ? feeding->owner() : nullptr;
}

bool zun_nn_inplace_buffers::aliases_input(const zun_nn_node& node) {
    const zun_nn_target_info_ixo* info = zun_nn_compiler_stage_util::target_info(node);
    return node.type() == OP_NODE && info != nullptr && info->inplace();
}

const zun_nn_node* zun_nn_inplace_buffers::owner_of_input(const zun_nn_node& node) {
    build();
    const size_t producer = index_of(producer_of(node));
    if (producer == kNone) {
        return nullptr;
    }
    // A top that works in place has no producer to share.
    const zun_nn_node* top = mEntries[root(producer)].top;
    // The top can still be flagged in place when its input 0 has no producer in the graph or when
    // the run closes on itself; the buffer then has no owner.
    return aliases_input(*top) ? nullptr : top;
}

size_t zun_nn_inplace_buffers::readers(const zun_nn_node& owner) {
    build();
    const size_t at = index_of(&owner);
    return at == kNone ? 0 : mEntries[root(at)].readers;
}

void zun_nn_inplace_buffers::set_inplace(const zun_nn_node& node, zun_nn_target_info_ixo& info, bool inplace) {
    // Read before the flag is written, because aliases_input() looks at that flag; comparing both
    // answers shows whether the link to the producer changed.
    const bool linked_before = aliases_input(node) && producer_of(node) != nullptr;
    info.inplace() = inplace;
    const bool linked_after = aliases_input(node) && producer_of(node) != nullptr;
    if (!mBuilt || linked_before == linked_after) {
        return;
    }
    const size_t below = index_of(&node);
    const size_t above = index_of(producer_of(node));
    if (!linked_after || below == kNone || above == kNone) {
        // A run split (or a node outside the graph): start again.
        mBuilt = false;
        return;
    }
    // The node stops reading its producer's buffer as a consumer of its own
    // and lends it to its readers instead.
    --mEntries[root(above)].readers;
    // link() adds the two counts, so the node had to be taken off first: a buffer with 3 readers
    // and a node with 2 of its own give 3 - 1 + 2 = 4.
    link(below, above);
}

void zun_nn_inplace_buffers::build() {
    if (mBuilt) {
        return;
    }
    mBuilt = true;
    mIndex.clear();
    mEntries.clear();
    zun_nn_node_list nodes;
    mGraph.get_all_nodes(nodes);
    for (const zun_nn_node* node : nodes) {
        if (node != nullptr && mIndex.emplace(node, mEntries.size()).second) {
            mEntries.push_back({mEntries.size(), 1, 0, node});
        }
    }
    // Every consumer is a reader but those that work in place on the node's
    // own output.
    for (const auto& known : mIndex) {
        size_t count = 0;
        for (const zun_nn_node* consumer : known.first->children(-1)) {
            // An in-place consumer that takes this node on another input still counts, since it
            // writes over a different buffer.
            if (consumer == nullptr || !aliases_input(*consumer) || producer_of(*consumer) != known.first) {
                ++count;
            }
        }
        mEntries[known.second].readers = count;
    }
    // Runs after all counts are in, because link() sums them; the map's order does not matter, as
    // link() works on roots.
    for (const auto& known : mIndex) {
        if (aliases_input(*known.first)) {
            const size_t above = index_of(producer_of(*known.first));
            if (above != kNone) {
                link(known.second, above);
            }
        }
    }
}

size_t zun_nn_inplace_buffers::index_of(const zun_nn_node* node) const {
    const auto found = node != nullptr ? mIndex.find(node) : mIndex.end();
    return found != mIndex.end() ? found->second : kNone;
}

size_t zun_nn_inplace_buffers::root(size_t at) {
    size_t top = at;
    while (mEntries[top].parent != top) {
        top = mEntries[top].parent;
    }
    // Second walk: entries passed on the way now point at the root, so the path 3, 2, 1, 0 leaves
    // 3 and 2 directly under 0.
    while (mEntries[at].parent != top) {
        const size_t next = mEntries[at].parent;
        mEntries[at].parent = top;
        at = next;
    }
    return top;
}

void zun_nn_inplace_buffers::link(size_t below, size_t above) {
    size_t lower = root(below);
    size_t upper = root(above);
    if (lower == upper) {
        // A cycle of in-place nodes: nothing above it owns a buffer.
        return;
    }
    // Taken before the swap: with 3 entries below and 1 above, the lower root becomes root of the
    // union, yet the owner must remain the upper run's top.
    const zun_nn_node* top = mEntries[upper].top;
    const size_t readers = mEntries[upper].readers + mEntries[lower].readers;
    if (mEntries[lower].size > mEntries[upper].size) {
        std::swap(lower, upper);
    }
    mEntries[lower].parent = upper;
    mEntries[upper].size += mEntries[lower].size;
    mEntries[upper].readers = readers;
    mEntries[upper].top = top;
}
