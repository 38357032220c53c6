#ifndef ZUN_NN_GRAPH_TRANSFORM_SPLIT_BIDIRECTIONAL_RNN_H
#define ZUN_NN_GRAPH_TRANSFORM_SPLIT_BIDIRECTIONAL_RNN_H

#include <string>
#include <vector>

#include "ir/nodes/zun_nn_rnn_properties.h"
#include "transforms/generic/zun_nn_graph_transform_base.h"

class zun_nn_tensor;

// Replaces every bidirectional recurrent node (LSTM, GRU, LSTM_IXO, GRU_IXO,
// RNN) by a forward and a backward node of the same kind, joined again by one
// CONCAT per output:
//
//   X -> LSTM (direction 2) -> output   X -> forward_LSTM  -> CONCAT (axis 1) -> output
//        W, R, B ... ---^                X -> backward_LSTM -^
//                                        (likewise output_h, output_c: axis 0)
//
// Each direction node is a copy of the node named "forward_" / "backward_" +
// its name (same id; only the forward one is marked compiler generated) and
// reads its own constants: for every connected input 1 to 7, a copy of the
// producing node with the same prefix, holding that direction's half of the
// constant (the first or second half of its bytes, first dimension 1;
// quantization copied unchanged). Its outputs are copies of the node's output
// tensors with the direction dimension (1 of output 0, 0 of the others) set
// to 1. The CONCAT nodes (unnamed, compiler generated) write the node's
// former output tensors, so every consumer keeps reading the tensor it read.
// Afterwards the node and its constant producers leave the graph; a producer
// that also feeds another node only loses its edges to the node.
//
// State: the graph of the current call and the removal set (the producers of
// the node being split, in the order met), emptied after every split.
class zun_nn_graph_transform_split_bidirectional_rnn : public zun_nn_graph_transform_base {
public:
    // Name "split_bidirectional_rnn", info "split bidirectional lstm/gru/rnn
    // into forward and backward lstm/gru/rnn".
    explicit zun_nn_graph_transform_split_bidirectional_rnn(zun_nn_factory& factory);

    // The listings' OR when one fails. Then every listed node (5 for a null
    // entry or one without zun_nn_rnn_properties) whose direction is 2:
    // split_rnn, then rm_orig_rnn whatever the split gave; a non-zero OR of
    // the two ends the pass. Nodes made by a split are not visited. The
    // matcher is not used.
    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // Splits one node. 5 (logged "Failed to create single directional rnn
    // nodes!\n") when either direction node cannot be made; what was made for
    // the other one leaves the graph again. Then both are added, and 5 when
    // no CONCAT list can be made (both leave the graph again); else the OR of
    // joining the CONCAT nodes and moving the node's edges, `changed` set
    // when it is 0. The node itself is not removed here.
    int split_rnn(zun_nn_node* node, bool& changed);

    // The direction node (owned by the caller, not in the graph) with its
    // constants added to the graph and joined to it, and its output tensors;
    // null for a direction other than forward (0) or reverse (1), a node
    // without rnn record or zun_nn_target_info_ixo, and any failure below,
    // in which case the constants it added leave the graph again.
    zun_nn_node* create_single_dir_rnn(zun_nn_node* node, zun_nn_rnn_direction direction);

    // One entry per input 1 to 7: a prefixed copy of the producer of that
    // input (owned by the caller), or null for an input the node lacks or
    // that carries no tensor. Inputs 1 and 2 are required; every producer
    // copied joins the removal set. Empty (nothing made survives) for fewer
    // than three parents, a missing weight producer, a tensor without
    // producer or a failed copy.
    std::vector<zun_nn_node*> create_const_nodes(zun_nn_node* node, bool forward);
    // The matching list of one-direction tensors (owned by the caller); empty
    // when input 1 or 2 has no tensor or any create_const_tensor fails.
    std::vector<zun_nn_tensor*> create_const_tensors(zun_nn_node* node, bool forward);
    // A copy of the node (same id), compiler generated, named with the
    // prefix; null when it cannot be copied.
    zun_nn_node* create_const_node(zun_nn_node* node, bool forward);
    // A copy of the tensor with its own data, renamed with the prefix, its
    // first dimension 1 (from at least 2), holding one direction's half;
    // null for a null tensor, an empty shape, a first dimension below 2, or
    // when storage or data cannot be had (get_weight_data).
    zun_nn_tensor* create_const_tensor(zun_nn_tensor* tensor, bool forward);
    // Copies the first (forward) or second half of the source's bytes into
    // the destination. 5 when either has no data, or (logged "split_rnn:
    // INVALID data size!\n") the destination's byte size is not half the
    // source's.
    int get_weight_data(zun_nn_tensor* source, zun_nn_tensor* destination, bool forward);

    // One entry per output of the node: a CONCAT (2 inputs, axis 1 for
    // output 0, 0 for the others, compiler generated, owned by the caller),
    // or null for an output without tensor. Empty for a null node or when a
    // CONCAT cannot be made.
    std::vector<zun_nn_node*> create_concat_nodes(zun_nn_node* node);
    // Adds each CONCAT to the graph and joins forward output i to its input 0
    // and backward output i to its input 1, while the status is 0. Takes the
    // list's nodes: those not added (after a failure, or with a null direction
    // node) are deleted and their entries cleared. 5 for a null direction
    // node; else the OR of the additions and edges.
    int connect_concat_with_new_nodes(std::vector<zun_nn_node*>& concats, zun_nn_node* forward,
                                      zun_nn_node* backward);
    // For k = 1 .. 7 while the status is 0: constant k-1 takes tensor k-1 on
    // its output 0, joins the graph and feeds input k of `node`. Takes both
    // lists' entries (what is not handed to the graph or a port is deleted;
    // every entry is cleared). 5 for a null node, an empty tensor list or
    // lists of different lengths; else the OR of the steps.
    int connect_inputs(zun_nn_node* node, std::vector<zun_nn_node*>& nodes, std::vector<zun_nn_tensor*>& tensors);
    // Each output i of `node` that has a tensor: a copy (same name, type and
    // quantization, no graph flags) with dimension 1 (i = 0) or 0 set to 1 on
    // output i of `new_node`. 1 when a copy cannot be made, 5 for a null
    // node, a missing port or a copy of rank below 3.
    int setup_output(zun_nn_node* node, zun_nn_node* new_node);
    // Moves the edge from the node's data producer to both direction nodes
    // (2 unless exactly one edge; 5 without producer), then every consumer
    // edge of output g to CONCAT g, which writes the node's output-g tensor.
    // 5 without output port, for a consumer edge leaving another output or
    // an output without CONCAT; 2 for a consumer with several edges; else
    // the OR of the edits.
    int replace_orig_rnn(std::vector<zun_nn_node*>& concats, zun_nn_node* forward, zun_nn_node* backward,
                         zun_nn_node* node);
    // Removes the edges from every node of the removal set to `node`, each
    // producer that then feeds nothing, and `node` with its remaining edges.
    // The OR of the removals; 5 for a null node.
    int rm_orig_rnn(zun_nn_node* node);
    // "forward_" + name, or "backward_" + name.
    std::string update_name(const std::string& name, bool forward) const;

private:
    // Adds a producer to the removal set unless it is there already.
    void remember_for_removal(zun_nn_node* producer);
    // Takes a direction node that will not be used out again: edges from its
    // constants go, each constant that then feeds nothing leaves the graph,
    // and the node is removed from the graph (`in_graph`) or deleted.
    void discard_direction_node(zun_nn_node* node, bool in_graph);

    zun_nn_graph_base* mGraph = nullptr;
    std::vector<zun_nn_node*> mRemovalSet;
};

#endif
