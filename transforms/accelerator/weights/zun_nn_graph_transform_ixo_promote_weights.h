#ifndef ZUN_NN_GRAPH_TRANSFORM_IXO_PROMOTE_WEIGHTS_H
#define ZUN_NN_GRAPH_TRANSFORM_IXO_PROMOTE_WEIGHTS_H

#include "lowering/offload/vorn_offload.h"
#include "transforms/accelerator/zun_nn_ixo_impl_rules.h"
#include "transforms/generic/zun_nn_graph_transform_base.h"

class zun_nn_tensor;

// Promotes the 4-bit weights of the nodes the accelerator will not run to
// 8 bits ("promote_4b_weights"); offloadable nodes keep theirs. Four-bit
// elements are already held one per byte, so only the data type changes
// (UINT4 -> UINT8, INT4 -> INT8, with element size and width); the bytes and
// the quantization record stay as they are.
//
// Weights by operator:
//   CONV2D, DEPTHWISE_CONV2D, FUSED_CONVOLUTION, FUSED_DECONV   input 1
//   RNN, GRU, LSTM, LSTM_IXO, GRU_IXO                           inputs 1 and 2
//   MATMUL, GEMM, FUSED_GEMM     input 0 when constant, else input 1
// At IXO_CONFIG_VORN_VERSION 0 every listed node counts as not offloadable;
// any other version asks a checker made for this run (and freed on every
// way out).
//
// Statuses: 0, `changed` set whether or not anything was promoted; 5
// without compiler, when no checker exists for the version (before any
// node), or for a listed node lacking a weight (for the matrix products:
// either of inputs 0 and 1); the traverser's or the checker's status.
// Promotions before a failure stay.
class zun_nn_graph_transform_ixo_promote_weights : public zun_nn_graph_transform_base {
public:
    explicit zun_nn_graph_transform_ixo_promote_weights(zun_nn_factory& factory);

    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

protected:
    // Where the checker comes from; tests put a stand-in here.
    zun_nn_ixo_impl_rules::offload_factory mCreateOffload = &vorn_offload::create;
};

// UINT4 becomes UINT8 and INT4 INT8; other data types stay. 0.
int promote_4bit_tensor(zun_nn_tensor& tensor);

#endif
