#ifndef ZUN_NN_GRAPH_TRAVERSER_ID_H
#define ZUN_NN_GRAPH_TRAVERSER_ID_H

#include <vector>

#include "ir/zun_nn_graph_traverser_base.h"

// Order by node id, with the nodes the compiler inserted (id -1, or an op node
// whose id an earlier node already holds) slotted in behind their producers.
//
// Numbered nodes are the input and output nodes and every op node with an id
// of its own; they come in ascending id order (unsigned). After each numbered
// node, a depth-first pass places the inserted nodes it unlocks: an inserted
// consumer of a node just placed is due once each of its producers that is not
// a constant node is either an inserted node already placed or a numbered node
// whose id is not above the id being processed. Due consumers of one node are
// placed by ascending "smallest reachable id" (the lowest id among the
// numbered consumers reachable through inserted nodes; compared as signed, so
// one that reaches none comes first), equal keys in consumer order. Constant
// and variable nodes take no part.
//
// init():
// - 2 for a mask other than 7 (op, input and output nodes) or 1 (op nodes);
// - 5 for a null op node, or when an inserted node never becomes due (the
//   order is then empty);
// - 4 with "Please check all compiler inserted node have been marked." when
//   the order is longer than the selected distinct ids plus the inserted
//   nodes: with mask 7 exactly when two input or output nodes share an id
//   (the later one is then listed once per copy of the id, the earlier one
//   not at all); the order is kept;
// - 0 otherwise.
class zun_nn_graph_traverser_id : public zun_nn_graph_traverser_base {
public:
    zun_nn_graph_traverser_id(const zun_nn_graph& graph, unsigned mask);
    ~zun_nn_graph_traverser_id() override;

    int init() override;
    // The order itself.
    zun_nn_node_list& get_traversed_nodes() { return mOrder; }

private:
    // For every inserted node, the smallest id among the numbered consumers
    // reachable from it through inserted nodes; 0xFFFFFFFF when none.
    void compute_smallest_child_ids();

    table_ptr mTable;
    std::vector<char> mPending;   // inserted by the compiler
    std::vector<char> mNumbered;  // contributed an id
    std::vector<char> mPlaced;    // inserted node already placed
    std::vector<uint32_t> mSmallestChildId;
};

#endif
