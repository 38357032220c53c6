#ifndef ZUN_NN_GRAPH_TRAVERSER_BFTOP_H
#define ZUN_NN_GRAPH_TRAVERSER_BFTOP_H

#include "ir/zun_nn_graph_traverser_base.h"

// Breadth-first topological order.
//
// The constant nodes come first, then the variable nodes (each in list order,
// written when the mask has 0x8 / 0x10), all counted as placed from the start.
// Then a queue that starts with the input nodes is worked from the front: a
// node is ready when every producer that is an op node has been placed (input,
// constant and variable producers are not waited for); a ready node is placed
// (written when the mask selects op, input or output nodes) and all its
// consumers join the back of the queue. A front node that is not ready goes to
// the back while some other queued node is ready.
//
// init(): 0, or 5 when no queued node is ready (a cycle, or an op producer
// that is never reached); the order then holds what was placed.
class zun_nn_graph_traverser_bftop : public zun_nn_graph_traverser_base {
public:
    zun_nn_graph_traverser_bftop(const zun_nn_graph& graph, unsigned mask);
    ~zun_nn_graph_traverser_bftop() override;

    int init() override;

private:
    table_ptr mTable;
    readiness mState;
};

#endif
