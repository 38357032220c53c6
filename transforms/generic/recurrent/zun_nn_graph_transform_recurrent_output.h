#ifndef ZUN_NN_GRAPH_TRANSFORM_RECURRENT_OUTPUT_H
#define ZUN_NN_GRAPH_TRANSFORM_RECURRENT_OUTPUT_H

#include "transforms/generic/zun_nn_graph_transform_base.h"

// A recurrent node over a single time step whose full output sequence
// (output 0) is unused but whose final hidden state (output 1) is read
// delivers that state on output 0, behind a SQUEEZE that gives the consumer
// its former shape back:
//
//   GRU output 1 [D, B, H] -> C        GRU output 0 [1, D, B, H] -> SQUEEZE (axis 0) [D, B, H] -> C
//
// The output-1 tensor moves to output 0 and grows to [1, D, B, H] there
// (D directions, B batch, H hidden from the input and weight extents);
// output 1 is left without tensor. The SQUEEZE ("<node>_squeeze_after", the
// node's id) writes a copy of it that the consumer reads. Visits GRU,
// GRU_IXO, LSTM and LSTM_IXO nodes; an LSTM's output_c is left as it is.
class zun_nn_graph_transform_recurrent_output : public zun_nn_graph_transform_base {
public:
    // Name "recurrent_output", info "move y_h over to y if the seq_len is
    // equal to one".
    explicit zun_nn_graph_transform_recurrent_output(zun_nn_factory& factory);

    // Nodes with a tensor on output 0, or none on output 1, are skipped. For
    // the others, stopping at the first failure: 5 for a null entry; 2
    // (logged "Missing output_y for recurrent node: %s, id: %d") for a
    // sequence length other than 1; 5 when the direction, batch or hidden
    // extent cannot be read; 2 when output 1 feeds more than one node; 5 for
    // missing ports or several edges on output 1; then the OR of the tensor
    // and edge moves, the OR of the shape writes, the squeeze insertion.
    // `changed` is set per rewritten node. 0 when a node was rewritten, else
    // the OR of the listings. The matcher is not used.
    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

private:
    int move_final_state(zun_nn_graph_base& graph, zun_nn_node& node);
};

#endif
