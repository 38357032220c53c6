#ifndef ZUN_NN_GRAPH_TRANSFORM_MERGE_MATMUL_ADD_H
#define ZUN_NN_GRAPH_TRANSFORM_MERGE_MATMUL_ADD_H

#include "transforms/generic/zun_nn_graph_transform_base.h"

// Folds the addition of a constant behind a MATMUL into the MATMUL's addend
// (input 2):
//
//   A, B -> MATMUL -> ELEMENTWISE_ADD (constant C) -> consumers
//   becomes
//   A, B, C -> MATMUL -> consumers
//
// The MATMUL's output tensor takes the ADD output's name, quantization,
// shape and layout. A MATMUL that already has an addend: an all-zero one is
// replaced by C, any other becomes the sum of both (rewritten in place; a
// constant other nodes also read stays as it was for them). A C that is not
// all zero folds only when it is a plain matrix whose (rows, columns)
// stretch onto the product's (M, N), and onto an addend the MATMUL already
// has of the same data type and quantization; an all-zero C folds when its shape
// stretches onto the MATMUL's output without widening it (more rows or
// batches of zeros would give the sum a shape the MATMUL does not compute).
// A MATMUL whose output also feeds other nodes is left alone: they would
// read the sum.
//
// The host rounds the product onto its own record's grid and saturates it
// to that record's range before the ADD reads it; the folded MATMUL writes
// the unrounded sum straight onto the ADD output's record. So a fixed-point
// product folds only where that moves the sum by at most one of its steps:
// the product's grid no coarser than the sum's, and its saturation either
// out of reach (the values its operands' records and its addend allow lie
// within its range) or covered by the sum's own (the product's ends, shifted
// by every value of C, reach the sum's ends to within a step). Integer
// addends are summed as stored values on their one per-tensor grid through
// 0, and only where every sum stays on that grid.
class zun_nn_graph_transform_merge_matmul_add : public zun_nn_graph_transform_base {
public:
    // Name "matmul_add_folded", info "fold matmul + add".
    explicit zun_nn_graph_transform_merge_matmul_add(zun_nn_factory& factory);

    // Every ELEMENTWISE_ADD in graph order whose two parents are a constant
    // and a MATMUL; the matcher is not used. 5 for a null entry, missing A,
    // B or C, A or B of rank 0, a C without elements, or a C whose data type
    // the zero test lacks. A C that cannot fold (its shape, its type or grid
    // against the addend's, a sum off the grid, or a product record whose
    // rounding or saturation would be lost) is skipped, logged at info level
    // ("Cannot offload matmul if add is folded. Skipping fold.\n").
    // Each fold sets `changed`; the first failing fold ends the pass.
    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // The fold of one pair, `port` the ADD's input that C arrives on. 5 for
    // missing tensors, ports or producers; the zero test's status for an
    // addend it cannot read; else the edits' statuses.
    int transform_subgraph(zun_nn_graph_base& graph, zun_nn_node& matmul, zun_nn_node& add, int port);

    // Joins the producer of the ADD's input `port` to MATMUL input 2. 5 when
    // a port or the producer is missing, else the edge's status.
    int insert_matmul_bias(zun_nn_graph_base& graph, zun_nn_node& matmul, zun_nn_node& add, int port);

    // Drops the edge into the ADD's input `port` (its producer leaves the
    // graph once it feeds nothing), bypasses the ADD so that its consumers
    // read the MATMUL, and removes it. 5 for a missing port, far port or
    // producer; each failure is returned at once.
    int remove_add_node(zun_nn_graph_base& graph, zun_nn_node& add, int port);
};

#endif
