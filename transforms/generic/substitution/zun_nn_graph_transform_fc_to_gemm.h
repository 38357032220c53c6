#ifndef ZUN_NN_GRAPH_TRANSFORM_FC_TO_GEMM_H
#define ZUN_NN_GRAPH_TRANSFORM_FC_TO_GEMM_H

#include "transforms/generic/zun_nn_graph_transform_base.h"

// Replaces every FULLY_CONNECTED (X, W [out, in], bias -> Y) of a host graph
// (graph source 2 or 6) by a GEMM when Y has rank 2, else by a MATMUL:
//
//   X -> FC "f" -> consumers
//   becomes
//   X -> GEMM "f_gemm" (transB, W as stored) -> consumers            rank(Y) == 2
//   X -> MATMUL "f_matmul" (weight W transposed to [in, out]) -> ...  rank(Y) > 2
//
// With rank(X) != rank(Y) (a rank-2 Y), X is first flattened:
//   X -> RESHAPE "f_reshape" (constant "reshape_constant" = [n / in, in]) -> ...
// A fused activation becomes a node of its own behind the new node, holding
// the old output tensor: RELU "f_relu", RELU6 CLIP [0, 6] "f_relu6",
// RELU_N1_TO_1 CLIP [-1, 1] "f_relu_n1_to_1", and on an unquantized Y TANH
// "f_tanh" and SIGMOID "f_sigmoid". A FULLY_CONNECTED with any other fused
// activation is left as it is (the pass does not count it as a change).
//
// The new node takes the FULLY_CONNECTED's id and its edges. The MATMUL's
// weight is written into its producing constant; a constant other nodes also
// read stays as it was for them and the MATMUL gets a transposed copy.
class zun_nn_graph_transform_fc_to_gemm : public zun_nn_graph_transform_base {
public:
    // Name "fc_replaced_with_gemm", info "Use gemm when fully connected node
    // is 2D, otherwise use matmul".
    explicit zun_nn_graph_transform_fc_to_gemm(zun_nn_factory& factory);

    // Graphs of any other source return 0 at once. Every match of the
    // FULLY_CONNECTED pattern in order; each success sets `changed`, the
    // first failure ends the pass with its status.
    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // One match. 5 without the node, its X, W or Y, or a convolution record;
    // 2 for W not of rank 2, Y below rank 2, or ranks of X and Y that differ
    // while Y is not of rank 2 or W's in-features are 0 or below; 5 when the
    // flattening or the RELU split fails; 1 when the new node cannot be made
    // or is refused; the transposition's failure; else the OR of the output
    // tensor move, the edge moves and the removal. The checks and the
    // transposition come before the first edit.
    int transform_subgraph(const zun_nn_sub_graph& match, zun_nn_graph_base& graph);

    // Puts a RESHAPE to [n / k, k] (n X's element count, k W's dimension 1)
    // in front of the node's input 0. 1 without X, W, Y, that port, or when
    // a node or tensor cannot be made or is refused; 2 when Y is not of rank
    // 2 or k is 0 or below; 5 without a producer of input 0 or a port of the
    // new nodes; else the status of the edges and the splice. Nodes made
    // before a failure ahead of the splice leave the graph again.
    int add_reshape(zun_nn_node& node, zun_nn_graph_base& graph);

    // Puts a RELU behind the node: the RELU's output takes Y, the node's a
    // copy of Y, and the RELU feeds every consumer. 1 without Y or the
    // output port, or when the RELU or the copy cannot be made (the RELU then
    // leaves the graph again); 5 without the RELU's output port; else the
    // injection's status.
    int add_relu(zun_nn_node& node, zun_nn_graph_base& graph);
};

#endif
