#ifndef ZUN_NN_GRAPH_TRANSFORM_IXO_REMOVE_ZERO_TENSORS_H
#define ZUN_NN_GRAPH_TRANSFORM_IXO_REMOVE_ZERO_TENSORS_H

#include "transforms/generic/zun_nn_graph_transform_base.h"

class zun_nn_port;

// Cuts all-zero constants off the optional inputs that add nothing when zero
// ("remove_zero_const"), so no zero data reaches weight formatting, memory
// planning or the model:
//
//   zeros(const) -> conv:2 (bias)      conv:2 empty, zeros gone
//
// Inputs examined, by operator (input port indices):
//   CONV2D, MATMUL, GEMM, FUSED_CONVOLUTION, FUSED_GEMM,
//   FUSED_ELEM_ADD, FUSED_ELEM_SUB, FUSED_DECONV   2
//   GRU, GRU_IXO                                   3, 4, 5
//   LSTM, LSTM_IXO                                 3, 4, 5, 6
//   FUSED_MAXPOOL, FUSED_AVGPOOL                   1
// A plain DECONV keeps its bias, zero or not: the transposed-convolution
// layer sizes its accumulator by the bias and refuses a node without one.
// A constant whose node also feeds other ports keeps its node; only the edge
// to the examined port goes. Reads no option.
//
// Statuses: 0; the OR of the listings when one fails (nothing handled); 2 a
// constant of a data type the zero test does not know, or a port fed by more
// than one producer; 5 a producer port or node missing; the graph edits'
// statuses. The first node with a failure ends the pass; removals before it
// stay.
class zun_nn_graph_transform_ixo_remove_zero_tensors : public zun_nn_graph_transform_base {
public:
    explicit zun_nn_graph_transform_ixo_remove_zero_tensors(zun_nn_factory& factory);

    // Nodes listed operator by operator (FUSED_ELEM_ADD, FUSED_ELEM_SUB,
    // CONV2D, FUSED_CONVOLUTION, FUSED_DECONV, FUSED_MAXPOOL,
    // FUSED_AVGPOOL, LSTM, GRU, LSTM_IXO, GRU_IXO, GEMM, FUSED_GEMM, MATMUL),
    // each node's ports in order; `changed` only for a removal.
    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // One input port: nothing for an empty port, a tensor that is not
    // constant or one with a non-zero element; otherwise the edge from its
    // one producer goes, the producer leaves the graph unless it feeds
    // another port, the port is emptied, `changed` is set, and the OR of the
    // three steps is returned.
    int handle_zero_constant(zun_nn_graph_base& graph, zun_nn_port& port, bool& changed);
};

#endif
