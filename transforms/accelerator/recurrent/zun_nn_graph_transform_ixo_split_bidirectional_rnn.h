#ifndef ZUN_NN_GRAPH_TRANSFORM_IXO_SPLIT_BIDIRECTIONAL_RNN_H
#define ZUN_NN_GRAPH_TRANSFORM_IXO_SPLIT_BIDIRECTIONAL_RNN_H

#include <string>

#include "transforms/generic/recurrent/zun_nn_rnn_direction_split.h"
#include "transforms/generic/zun_nn_graph_transform_base.h"

// The bidirectional split of the float and training pipelines: every
// bidirectional LSTM, GRU and RNN (visited in that order; LSTM_IXO and
// GRU_IXO never) becomes a forward and a backward node of the same kind,
// joined again by one CONCAT per output. It differs from
// zun_nn_graph_transform_split_bidirectional_rnn in:
//  - constants carried over: weight_input, weight_recurrent and bias_input
//    (all required; a node without them, or with fewer than four parents,
//    gets no direction nodes), bias_recurrent, initial_h, initial_c and the
//    peephole where they hold a tensor (seven entries, inputs 1 to 7);
//  - the halves' tensors keep their source's name; only their constant
//    nodes take the "forward_" / "backward_" prefix;
//  - every edge from the data producer to the node moves to both direction
//    nodes on the same port pairs, and a consumer's single edge is not asked
//    from which output it leaves.
//
// The member operations (split_rnn, create_single_dir_rnn, ...,
// rm_orig_rnn) are the splitter's, described there.
class zun_nn_graph_transform_ixo_split_bidirectional_rnn : public zun_nn_graph_transform_base,
                                                           public zun_nn_rnn_direction_split {
public:
    // Name "split_bidirectional_rnn", info "split bidirectional lstm/gru/rnn
    // into forward and backward lstm/gru/rnn".
    explicit zun_nn_graph_transform_ixo_split_bidirectional_rnn(zun_nn_factory& factory);

    // split_all; the matcher is not used.
    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;
};

// "forward_" + name when `forward`, else "backward_" + name.
std::string update_name(std::string& name, bool forward);

#endif
