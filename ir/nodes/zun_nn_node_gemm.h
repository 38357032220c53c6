#ifndef ZUN_NN_NODE_GEMM_H
#define ZUN_NN_NODE_GEMM_H

#include "ir/nodes/zun_nn_node_weighted.h"

// GEMM: Y = alpha * op(A) * op(B) + beta * C of two matrices, A or B
// optionally given transposed (zun_nn_gemm_properties).
//
// Ports (zun_nn_node_weighted): input 0 "input" (A, id 0), input 1 "weight"
// (B, id 1), input 2 "bias" (C, id 2, optional), output 0 "output" (Y,
// id 0). Operator ports: 0 = A, 1 = B, 2 = C, 3 = Y. A matrix operand has
// two logical dimensions,
// 0 (rows) and 1 (columns), placed in its tensor by the port's annotation;
// for a transposed operand the GEMM mapping swaps them, so M, K and N are read
// the same way whatever the transposition.
//
// The fused GEMM node derives from this class and keeps its mapping, shape
// rule and folding; it sets its own op type and adds input ports after these.
class zun_nn_node_gemm : public zun_nn_node_weighted {
public:
    zun_nn_node_gemm();
    ~zun_nn_node_gemm() override;

    // Tensor dimension of logical dimension `logical_dim` of operator port
    // `op_port`, with A's (port 0) or B's (port 1) transposition applied; -1
    // when the annotation gives none or the record is missing or not a GEMM
    // record.
    int get_dim_index(int op_port, int logical_dim) const override;
    // Extent of that dimension (ports 0 and 1 through the GEMM mapping, the
    // others through the plain one); -1 when there is none.
    int get_dim(int op_port, int logical_dim) const override;

    // Y = [M, N] from A = [M, K] and B = [K, N], written through Y's
    // annotation. A rank-2 bias gets the annotation [0, 1] on every call.
    // 5: missing A, B or Y; inner extents that differ; an extent the
    // annotations cannot locate. 7: A or B not known yet. Otherwise 0, or 5
    // when Y's annotation cannot place a dimension (Y is marked valid then
    // all the same).
    int infer_shape(bool& changed) override;
    // Folds FLOAT32 operands: alpha * A * B (+ beta * C). 5 for a missing
    // tensor or record, 2 for a transposed operand, 1 when a scratch tensor
    // cannot be made, 4 when Y's block cannot take the product; kernel
    // statuses pass through (Y not constant then).
    int forward(bool& done) override;
    // Names and registers the four ports, sets the operator ports and attaches
    // a default zun_nn_gemm_properties; 0.
    int init() override;
};

#endif
