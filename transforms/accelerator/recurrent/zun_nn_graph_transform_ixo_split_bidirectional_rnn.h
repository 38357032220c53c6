#ifndef ZUN_NN_GRAPH_TRANSFORM_IXO_SPLIT_BIDIRECTIONAL_RNN_H
#define ZUN_NN_GRAPH_TRANSFORM_IXO_SPLIT_BIDIRECTIONAL_RNN_H

#include <string>
#include <vector>

#include "ir/nodes/zun_nn_rnn_properties.h"
#include "transforms/generic/recurrent/zun_nn_rnn_direction_split.h"
#include "transforms/generic/zun_nn_graph_transform_base.h"

class zun_nn_tensor;

// The bidirectional split of the float and training pipelines: every
// bidirectional LSTM, GRU and RNN (visited in that order; LSTM_IXO and
// GRU_IXO never) becomes a forward and a backward node of the same kind,
// joined again by one CONCAT per output (zun_nn_rnn_direction_split says
// how). It differs from zun_nn_graph_transform_split_bidirectional_rnn in:
//  - constants carried over: weight_input, weight_recurrent and bias_input
//    (all required; a node without them, or with fewer than four parents,
//    gets no direction nodes), initial_h and initial_c where they hold a
//    tensor. bias_recurrent is never carried (a null entry) and the peephole
//    never looked at, so the constant lists have six entries (inputs 1 to 6);
//    the producers of both lose their reader with the node and leave the
//    graph once they feed nothing else;
//  - the halves' tensors keep their source's name; only their constant
//    nodes take the "forward_" / "backward_" prefix;
//  - every edge from the data producer to the node moves to both direction
//    nodes on the same port pairs, and a consumer's single edge is not asked
//    from which output it leaves.
//
// The member operations are the splitter's, described there.
class zun_nn_graph_transform_ixo_split_bidirectional_rnn : public zun_nn_graph_transform_base {
public:
    // Name "split_bidirectional_rnn", info "split bidirectional lstm/gru/rnn
    // into forward and backward lstm/gru/rnn".
    explicit zun_nn_graph_transform_ixo_split_bidirectional_rnn(zun_nn_factory& factory);

    // The matcher is not used.
    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    int split_rnn(zun_nn_node* node, bool& changed) { return mSplit.split_rnn(node, changed); }
    zun_nn_node* create_single_dir_rnn(zun_nn_node* node, zun_nn_rnn_direction direction) {
        return mSplit.create_single_dir_rnn(node, direction);
    }
    // Six entries, for inputs 1 to 6; the fourth is null.
    std::vector<zun_nn_node*> create_const_nodes(zun_nn_node* node, bool forward) {
        return mSplit.create_const_nodes(node, forward);
    }
    std::vector<zun_nn_tensor*> create_const_tensors(zun_nn_node* node, bool forward) {
        return mSplit.create_const_tensors(node, forward);
    }
    zun_nn_node* create_const_node(zun_nn_node* node, bool forward) { return mSplit.create_const_node(node, forward); }
    zun_nn_tensor* create_const_tensor(zun_nn_tensor* tensor, bool forward) {
        return mSplit.create_const_tensor(tensor, forward);
    }
    int get_weight_data(zun_nn_tensor* source, zun_nn_tensor* destination, bool forward) {
        return mSplit.get_weight_data(source, destination, forward);
    }
    std::vector<zun_nn_node*> create_concat_nodes(zun_nn_node* node) { return mSplit.create_concat_nodes(node); }
    int connect_concat_with_new_nodes(std::vector<zun_nn_node*>& concats, zun_nn_node* forward,
                                      zun_nn_node* backward) {
        return mSplit.connect_concat_with_new_nodes(concats, forward, backward);
    }
    int connect_inputs(zun_nn_node* node, std::vector<zun_nn_node*>& nodes, std::vector<zun_nn_tensor*>& tensors) {
        return mSplit.connect_inputs(node, nodes, tensors);
    }
    int setup_output(zun_nn_node* node, zun_nn_node* new_node) { return mSplit.setup_output(node, new_node); }
    int replace_orig_rnn(std::vector<zun_nn_node*>& concats, zun_nn_node* forward, zun_nn_node* backward,
                         zun_nn_node* node) {
        return mSplit.replace_orig_rnn(concats, forward, backward, node);
    }
    int rm_orig_rnn(zun_nn_node* node) { return mSplit.rm_orig_rnn(node); }

private:
    zun_nn_rnn_direction_split mSplit;
};

// "forward_" + name when `forward`, else "backward_" + name.
std::string update_name(std::string& name, bool forward);

#endif
