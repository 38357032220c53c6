#ifndef ZUN_NN_NODE_MATMUL_H
#define ZUN_NN_NODE_MATMUL_H

#include "ir/nodes/zun_nn_node_weighted.h"

// MATMUL: the batched matrix product Y = A x B (+ C), numpy rules for 1-D
// operands and for the leading (batch) dimensions. No property record.
//
// Ports (zun_nn_node_weighted): input 0 "input" (A, id 0), input 1
// "weight" (B, id 1), input 2 "bias" (C, id 2, optional), output 0 "output"
// (Y, id 0). Operator ports: 0 = A, 1 = B, 2 = C, 3 = Y; the matrix extents
// M (logical dimension 0 of A) and N (logical dimension 1 of B) are located
// through their annotations.
class zun_nn_node_matmul : public zun_nn_node_weighted {
public:
    zun_nn_node_matmul();
    ~zun_nn_node_matmul() override;

    // 5: missing A, B or Y, or an operand of rank 0; 7: A or B not known yet;
    // otherwise Y is marked valid and the status is 0, or 5 when an
    // annotation cannot place M or N (batched operands), and 5 from
    // check_operands.
    int infer_shape(bool& changed) override;
    // Folds FLOAT32 products through the reference matrix product, adding C
    // when it is connected. 5 for a missing tensor, 1 when the scratch tensor
    // cannot be made; kernel statuses pass through (Y not constant then).
    int forward(bool& done) override;

private:
    // A product whose operands disagree is refused with a line naming node,
    // op and both operands (5): A's row length (its logical dimension 1, or
    // its only one) differs from B's column length (logical dimension 0, the
    // second-to-last for a vector A, the only one for a vector B), or a bias
    // C does not hold one value per column of B.
    int check_operands(const zun_nn_tensor& a, const zun_nn_tensor& b) const;
};

#endif
