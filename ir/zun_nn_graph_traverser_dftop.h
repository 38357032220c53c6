#ifndef ZUN_NN_GRAPH_TRAVERSER_DFTOP_H
#define ZUN_NN_GRAPH_TRAVERSER_DFTOP_H

#include "ir/zun_nn_graph_traverser_base.h"

// Depth-first topological order, the default order of most graph transforms
// and stages.
//
// The walk starts from the input nodes, then the constant nodes, then the
// variable nodes (each in list order). A node is ready when every producer
// that is not a constant node has been placed; a placed node is followed, depth
// first in consumer order, by each consumer that is ready at that moment, and
// a consumer that is not ready waits until its last non-constant producer is
// placed and then follows that producer directly. So nodes come in depth-first
// pre-order from the inputs, and constant nodes only when their own turn in
// the queue comes (after the walks from the inputs), variable nodes after them.
//
// init(): 0, or 5 when some queued node can never become ready (a cycle, or a
// producer that is never reached); the order then holds what was placed.
class zun_nn_graph_traverser_dftop : public zun_nn_graph_traverser_base {
public:
    zun_nn_graph_traverser_dftop(const zun_nn_graph& graph, unsigned mask);
    ~zun_nn_graph_traverser_dftop() override;

    int init() override;

private:
    table_ptr mTable;
    readiness mState;
};

#endif
