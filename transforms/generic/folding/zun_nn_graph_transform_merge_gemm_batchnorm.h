#ifndef ZUN_NN_GRAPH_TRANSFORM_MERGE_GEMM_BATCHNORM_H
#define ZUN_NN_GRAPH_TRANSFORM_MERGE_GEMM_BATCHNORM_H

#include "transforms/generic/folding/zun_nn_graph_transform_merge_batchnorm.h"

// The batch-norm fold of GEMM, Y = alpha * X W + beta * B (W stored
// transposed with transB; s, t the batch norm's scale and shift):
//   after:  W <- W * s along the output dimension (rows with transB, else
//           columns); B <- B * s; B <- B + t / beta
//   before: W0 = W * alpha / beta (a copy); W <- W * s along K (columns with
//           transB, else rows); a rank-1 B becomes [1, n] and stays so;
//           B <- B + t x W0' (W0' = W0 transposed with transB)
class zun_nn_graph_transform_merge_gemm_batchnorm : public zun_nn_graph_transform_merge_batchnorm {
public:
    explicit zun_nn_graph_transform_merge_gemm_batchnorm(zun_nn_factory& factory);

    // 5 without W, B, s, t or the gemm record; 1 when a copy cannot be made;
    // else the OR of the steps.
    int fold(zun_nn_node& op, zun_nn_node& bn, bool bn_first) override;
};

#endif
