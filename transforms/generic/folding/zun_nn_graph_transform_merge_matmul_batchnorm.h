#ifndef ZUN_NN_GRAPH_TRANSFORM_MERGE_MATMUL_BATCHNORM_H
#define ZUN_NN_GRAPH_TRANSFORM_MERGE_MATMUL_BATCHNORM_H

#include "transforms/generic/folding/zun_nn_graph_transform_merge_batchnorm.h"

// The batch-norm fold of MATMUL, Y = X W + B (s, t the batch norm's scale
// and shift):
//   after:  W <- W * s along the columns; B <- B * s + t
//   before: W0 = W (a copy); W <- W * s along the rows; a rank-1 B becomes
//           [1, n] and stays so; B <- B + t x W0
class zun_nn_graph_transform_merge_matmul_batchnorm : public zun_nn_graph_transform_merge_batchnorm {
public:
    explicit zun_nn_graph_transform_merge_matmul_batchnorm(zun_nn_factory& factory);

    // 5 without W, B, s or t; 1 when the copy cannot be made; else the OR of
    // the steps.
    int fold(zun_nn_node& op, zun_nn_node& bn, bool bn_first) override;
};

#endif
