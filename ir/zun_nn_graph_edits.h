#ifndef ZUN_NN_GRAPH_EDITS_H
#define ZUN_NN_GRAPH_EDITS_H

#include <atomic>
#include <cstdint>

// A process-wide count of edits to any graph's shape: nodes filed or taken
// out, ports paired or unpaired, ports given to a node or a new owner.
// Anything derived from a graph's shape alone (the traversers' node table)
// stays valid while the count has not moved since it was derived. The count
// is shared by all graphs, so an edit anywhere only costs the others a
// rebuild, never a stale result.
class zun_nn_graph_edits {
public:
    static void note() { sCount.fetch_add(1, std::memory_order_relaxed); }
    static uint64_t count() { return sCount.load(std::memory_order_relaxed); }

private:
    static std::atomic<uint64_t> sCount;
};

#endif
