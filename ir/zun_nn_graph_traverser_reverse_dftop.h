#ifndef ZUN_NN_GRAPH_TRAVERSER_REVERSE_DFTOP_H
#define ZUN_NN_GRAPH_TRAVERSER_REVERSE_DFTOP_H

#include "ir/zun_nn_graph_traverser_base.h"

// Reverse depth-first order: from the graph outputs towards the inputs, each
// node after all of its consumers (the quantizer and depth-first cutting walk
// the graph this way).
//
// The walk starts from the output nodes in list order. A node is ready when
// every consumer, of any node type, has been placed; a placed node is
// followed, depth first in producer order, by each producer that is ready at
// that moment, and a producer that is not ready waits in the queue.
//
// init(): 0, or 5 when some queued node can never become ready: a cycle, or a
// consumer that cannot reach an output node (it is never placed, so its
// producers never become ready). The order then holds what was placed.
class zun_nn_graph_traverser_reverse_dftop : public zun_nn_graph_traverser_base {
public:
    zun_nn_graph_traverser_reverse_dftop(const zun_nn_graph& graph, unsigned mask);
    ~zun_nn_graph_traverser_reverse_dftop() override;

    int init() override;

private:
    table_ptr mTable;
    readiness mState;
};

#endif
