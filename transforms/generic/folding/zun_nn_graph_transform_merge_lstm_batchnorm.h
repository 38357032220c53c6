#ifndef ZUN_NN_GRAPH_TRANSFORM_MERGE_LSTM_BATCHNORM_H
#define ZUN_NN_GRAPH_TRANSFORM_MERGE_LSTM_BATCHNORM_H

#include "transforms/generic/folding/zun_nn_graph_transform_merge_batchnorm.h"

// The batch-norm fold of an LSTM whose input a batch norm scales over the
// input features (W the input weight [1, gates x hidden, features], B the
// input bias, input 3; s, t the batch norm's scale and shift):
//   before: W0 = W without its leading dimension (a copy); W <- W * s along
//           the last dimension; B <- B + t x W0 transposed
// A batch norm after an LSTM is never folded.
class zun_nn_graph_transform_merge_lstm_batchnorm : public zun_nn_graph_transform_merge_batchnorm {
public:
    explicit zun_nn_graph_transform_merge_lstm_batchnorm(zun_nn_factory& factory);

    // 2 for a batch norm after the LSTM; 5 without W, B, s or t; 1 when the
    // copy cannot be made; else the OR of the steps (5 for a W whose leading
    // dimension is not 1).
    int fold(zun_nn_node& op, zun_nn_node& bn, bool bn_first) override;
};

#endif
