#ifndef ZUN_NN_GRAPH_TRANSFORM_IXO_INSERT_ZERO_BIAS_H
#define ZUN_NN_GRAPH_TRANSFORM_IXO_INSERT_ZERO_BIAS_H

#include <vector>

#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_tensor_shape.h"
#include "transforms/generic/zun_nn_graph_transform_base.h"

class zun_nn_port;

// Gives every convolution, matrix product, recurrent and fused kernel node
// an explicit zero bias where it has none, so that later passes always find
// one:
//
//   x -> CONV2D (w, no bias)     x -> CONV2D (w, "const_zero_<id>" [O] FLOAT32 zeros)
//
// by op type:
//   CONV2D, DEPTHWISE_CONV2D, DECONV  handle_conv         input 2; FLOAT32 [weight logical dim 0]
//   FULLY_CONNECTED, MATMUL, GEMM     handle_gemm         input 2; FLOAT32, the output's shape
//   RNN, GRU, GRU_IXO                 handle_rnn          inputs 3 and 4; FLOAT32
//   LSTM, LSTM_IXO                    handle_lstm           [weight logical dim 0, weight logical dim 1]
//   FUSED_CONVOLUTION, FUSED_MAXPOOL, handle_superkernel  the bias port; INT32 [output channels],
//   FUSED_AVGPOOL                                         the main input's scale as TF32, offset 0
// The constants are unquantized for FLOAT32 and compiler generated
// (zun_nn_transform_helper::insert_const_node). A bias already present is
// kept.
//
// Each handler: 5 for a missing port (or, for handle_superkernel, main
// input) and, before any constant is made, for an extent that is unknown
// (negative); the statuses of the insertions and of the output-channel query
// pass on. A zero result that made a constant sets `changed`.
class zun_nn_graph_transform_ixo_insert_zero_bias : public zun_nn_graph_transform_base {
public:
    // Name "zero_bias_inserted".
    explicit zun_nn_graph_transform_ixo_insert_zero_bias(zun_nn_factory& factory);

    // The op nodes in depth-first topological order, each by the table
    // above; the traverser's failure or the first failing handler ends the
    // pass. The matcher is not used.
    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    int handle_conv(zun_nn_graph_base& graph, zun_nn_node& node, bool& changed);
    int handle_gemm(zun_nn_graph_base& graph, zun_nn_node& node, bool& changed);
    int handle_rnn(zun_nn_graph_base& graph, zun_nn_node& node, bool& changed);
    int handle_lstm(zun_nn_graph_base& graph, zun_nn_node& node, bool& changed);
    int handle_superkernel(zun_nn_graph_base& graph, zun_nn_node& node, bool& changed);

private:
    // The recurrent body shared by handle_rnn and handle_lstm.
    int handle_recurrent(zun_nn_graph_base& graph, zun_nn_node& node, bool& changed);
    // One zero constant per listed port that holds no tensor, each of
    // `shape` (5 first when that has a negative extent); the OR of the
    // insertions. Nothing to do: 0.
    static int insert_zeros(zun_nn_graph_base& graph, const std::vector<zun_nn_port*>& ports,
                            const zun_nn_tensor_shape& shape, int data_type, const zun_nn_quant& quant,
                            bool& changed);
};

#endif
