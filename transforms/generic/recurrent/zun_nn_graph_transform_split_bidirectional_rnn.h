#ifndef ZUN_NN_GRAPH_TRANSFORM_SPLIT_BIDIRECTIONAL_RNN_H
#define ZUN_NN_GRAPH_TRANSFORM_SPLIT_BIDIRECTIONAL_RNN_H

#include "transforms/generic/recurrent/zun_nn_rnn_direction_split.h"
#include "transforms/generic/zun_nn_graph_transform_base.h"

// Replaces every bidirectional recurrent node (LSTM, GRU, LSTM_IXO, GRU_IXO,
// RNN, visited in that order) by a forward and a backward node of the same
// kind, joined again by one CONCAT per output. Here every constant input 1
// to 7 a node carries is split (inputs 1 and 2 required, the others where
// they hold a tensor; the constant lists have seven entries), the halves'
// tensors take the "forward_" / "backward_" prefix like their constant
// nodes, and the data producer must feed the node through exactly one edge.
//
// The member operations (split_rnn, create_single_dir_rnn, ...,
// rm_orig_rnn, update_name) are the splitter's, described there.
class zun_nn_graph_transform_split_bidirectional_rnn : public zun_nn_graph_transform_base,
                                                       public zun_nn_rnn_direction_split {
public:
    // Name "split_bidirectional_rnn", info "split bidirectional lstm/gru/rnn
    // into forward and backward lstm/gru/rnn".
    explicit zun_nn_graph_transform_split_bidirectional_rnn(zun_nn_factory& factory);

    // split_all; the matcher is not used.
    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;
};

#endif
