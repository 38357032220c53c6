#ifndef ZUN_NN_GRAPH_TRANSFORM_IXO_GEMM_IO_H
#define ZUN_NN_GRAPH_TRANSFORM_IXO_GEMM_IO_H

#include "transforms/generic/zun_nn_graph_transform_base.h"

// Brings every GEMM and FUSED_GEMM into the operand orientation the
// accelerator reads, first operand untransposed and second transposed
// (transA false, transB true), by putting two-dimensional TRANSPOSE nodes
// ([1, 0], output layout order [0, 1], no channel block) in front of the
// operands whose flag is off:
//
//   transA  transB   transposed operands   flags afterwards
//   false   false    B                     false, true
//   true    false    A, then B             false, true
//   true    true     A                     false, true
//   false   true     none                  unchanged
//
// A transpose serves only the GEMM's own input: another node reading the
// same producer output keeps reading it untransposed. When A is a constant,
// the output's storage order becomes [1, 0], whatever the flags were.
//
// Statuses: 5 for a node without GEMM record or without A, B or output
// tensor; an insertion's failure is returned at once (for the second row the
// OR of both), after the flags were written. The first failure ends the pass.
class zun_nn_graph_transform_ixo_gemm_io : public zun_nn_graph_transform_base {
public:
    explicit zun_nn_graph_transform_ixo_gemm_io(zun_nn_factory& factory);

    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // Orients one node as above; `changed` set when a row inserts.
    int handle_gemm_io(zun_nn_graph_base& graph, zun_nn_node& node, bool& changed);
};

#endif
