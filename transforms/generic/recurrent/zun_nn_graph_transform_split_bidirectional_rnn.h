#ifndef ZUN_NN_GRAPH_TRANSFORM_SPLIT_BIDIRECTIONAL_RNN_H
#define ZUN_NN_GRAPH_TRANSFORM_SPLIT_BIDIRECTIONAL_RNN_H

#include <string>
#include <vector>

#include "ir/nodes/zun_nn_rnn_properties.h"
#include "transforms/generic/recurrent/zun_nn_rnn_direction_split.h"
#include "transforms/generic/zun_nn_graph_transform_base.h"

class zun_nn_tensor;

// Replaces every bidirectional recurrent node (LSTM, GRU, LSTM_IXO, GRU_IXO,
// RNN, visited in that order) by a forward and a backward node of the same
// kind, joined again by one CONCAT per output (zun_nn_rnn_direction_split
// says how). Here every constant input 1 to 7 a node carries is split
// (inputs 1 and 2 required, the others where they hold a tensor), the
// halves' tensors take the "forward_" / "backward_" prefix like their
// constant nodes, and the data producer must feed the node through exactly
// one edge.
//
// The member operations are the splitter's, described there.
class zun_nn_graph_transform_split_bidirectional_rnn : public zun_nn_graph_transform_base {
public:
    // Name "split_bidirectional_rnn", info "split bidirectional lstm/gru/rnn
    // into forward and backward lstm/gru/rnn".
    explicit zun_nn_graph_transform_split_bidirectional_rnn(zun_nn_factory& factory);

    // The matcher is not used.
    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    int split_rnn(zun_nn_node* node, bool& changed) { return mSplit.split_rnn(node, changed); }
    zun_nn_node* create_single_dir_rnn(zun_nn_node* node, zun_nn_rnn_direction direction) {
        return mSplit.create_single_dir_rnn(node, direction);
    }
    // Seven entries, for inputs 1 to 7.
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
    // "forward_" + name, or "backward_" + name.
    std::string update_name(const std::string& name, bool forward) const {
        return zun_nn_rnn_direction_split::update_name(name, forward);
    }

private:
    zun_nn_rnn_direction_split mSplit;
};

#endif
