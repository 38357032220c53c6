#ifndef ZUN_NN_GRAPH_TRAVERSER_ID_TOPOLOGICAL_H
#define ZUN_NN_GRAPH_TRAVERSER_ID_TOPOLOGICAL_H

#include "ir/zun_nn_graph_traverser_base.h"

// Priority of the lowest-id topological order: true when `a` ranks below `b`,
// i.e. comes out of the queue after it. Constant nodes rank first, then input
// nodes, then all other nodes; within each class the lower id (unsigned, so
// -1 comes last) ranks first, and at equal ids within the last class a
// variable node ranks before an op or output node. A strict ordering: equal
// keys rank neither way (the queue then keeps insertion order).
bool is_inserted_lower_id(const zun_nn_node* a, const zun_nn_node* b);

// Topological order that always takes the ready node of highest priority
// (is_inserted_lower_id): constant nodes first, lowest id first; then input
// nodes, lowest id first; then the other nodes, lowest id first. A node is
// ready when every producer, of any node type, has been placed. Nodes that tie
// come out in the order they were queued.
//
// Nodes that never become ready (on a cycle, or behind a node that is never
// queued) are left out without an error.
//
// init(): 0, or 7 when a node was queued twice or was not ready when taken
// (only a queued-from-the-start node that has producers of its own can do
// that, e.g. an input node fed by an op node); the failure is logged with the
// node's name and id.
class zun_nn_graph_traverser_id_topological : public zun_nn_graph_traverser_base {
public:
    zun_nn_graph_traverser_id_topological(const zun_nn_graph& graph, unsigned mask);
    ~zun_nn_graph_traverser_id_topological() override;

    int init() override;

private:
    struct queued_node {
        uint32_t node;
        uint64_t sequence;  // order of insertion, for ties
    };
    bool comes_later(const queued_node& a, const queued_node& b) const;
    int place(uint32_t n);
    void push(uint32_t n);

    table_ptr mTable;
    readiness mState;
    std::vector<queued_node> mHeap;
    uint64_t mSequence = 0;
};

#endif
