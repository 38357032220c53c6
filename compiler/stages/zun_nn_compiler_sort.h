#ifndef ZUN_NN_COMPILER_SORT_H
#define ZUN_NN_COMPILER_SORT_H

#include "compiler_interface/zun_nn_compiler_stage.h"

// The stage "execution_order_planning": computes the order in which the op,
// input and output nodes will execute (constants and variables take no part)
// and hands it to the compiler (set_graph_traverser), where every later stage
// that walks the execution order finds it. Compile property
// ZUN_NN_COMPILE_PROP_TRAVERSER chooses the order:
//
//   0 depth-first topological      2 by node id
//   1 breadth-first topological    3 topological by lowest id
//
// Ownership: the compiler owns the order it was handed; an order that fails
// to compute is deleted here, and the compiler keeps the one it had.
//
// Statuses: 0; 5 for any other property value; the status of computing the
// order (5 when a cycle stops it).
class zun_nn_compiler_sort : public zun_nn_compiler_stage {
public:
    explicit zun_nn_compiler_sort(zun_nn_compiler_internal& compiler);
    ~zun_nn_compiler_sort() override;

    int compile(zun_nn_graph_base& graph) override;
};

#endif
