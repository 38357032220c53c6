#ifndef ZUN_NN_RNN_DIRECTION_SPLIT_H
#define ZUN_NN_RNN_DIRECTION_SPLIT_H

#include <cstddef>
#include <string>
#include <vector>

#include "ir/nodes/properties/zun_nn_rnn_properties.h"
#include "ir/zun_nn_enums.h"
#include "ir/zun_nn_node.h"

class zun_nn_factory;
class zun_nn_graph_base;
class zun_nn_tensor;

// The work of the two bidirectional recurrent splits (the unsupported-operator
// stage's zun_nn_graph_transform_split_bidirectional_rnn and the generic
// stage's zun_nn_graph_transform_ixo_split_bidirectional_rnn): every
// bidirectional recurrent node is replaced by a forward and a backward node
// of the same kind, joined again by one CONCAT per output:
//
//   X -> LSTM (direction 2) -> output   X -> forward_LSTM  -> CONCAT (axis 1) -> output
//        W, R, B ... ---^                X -> backward_LSTM -^
//                                        (likewise output_h, output_c: axis 0)
//
// Each direction node is a copy of the node named "forward_" / "backward_" +
// its name (same id; only the forward one is marked compiler generated) and
// reads its own constants: for every constant input it carries, a copy of the
// producing node with the same prefix, holding that direction's half of the
// constant (the first or second half of its bytes, first dimension 1;
// quantization copied, a per-channel record over the direction dimension
// keeping that direction's half of its encodings). Its outputs are copies of the node's output
// tensors with the direction dimension (1 of output 0, 0 of the others) set
// to 1. The CONCAT nodes (unnamed, compiler generated) write the node's
// former output tensors, so every consumer keeps reading the tensor it read.
// Afterwards the node and the producers of its constant inputs leave the
// graph; a producer that also feeds another node only loses its edges to the
// node.
//
// The two transforms differ only in the rows of a `variant`: the operators
// visited, which constant inputs are carried over (and so the length of the
// constant lists), whether the halves' tensors take the prefix, and how the
// data producer's edges move. Each transform derives from the splitter as
// well as from zun_nn_graph_transform_base, so the member operations below
// are its own, and its `transform` runs split_all.
//
// State: the graph of the current run (null until the first) and the removal
// set (the producers met while splitting the current node, in the order met,
// each once), emptied after every split.
class zun_nn_rnn_direction_split {
public:
    // What becomes of one constant input (1 .. 7) of a bidirectional node.
    enum class carry : unsigned char {
        required,  // split; no direction node without it
        optional,  // split when the input carries a tensor, else a null entry
        dropped,   // never split: a null entry (or no entry past the last)
    };
    static constexpr int kFirstConstInput = 1;
    static constexpr int kLastConstInput = 7;

    struct variant {
        // Visited in this order, each operator's nodes in graph order.
        const zun_nn_op_type* ops;
        size_t op_count;
        // Inputs 1 .. 7.
        carry inputs[kLastConstInput];
        // The constant lists hold entries for inputs 1 .. last_listed_input.
        int last_listed_input;
        // A node with fewer parents has no direction nodes.
        size_t min_parents;
        // The halves' tensors take the "forward_" / "backward_" prefix too.
        bool prefix_tensor_names;
        // replace_orig_rnn moves every edge from the data producer (else
        // exactly one is required) and does not ask from which output a
        // consumer reads.
        bool move_every_data_edge;
    };

    zun_nn_rnn_direction_split(zun_nn_factory& factory, const variant& rows);
    zun_nn_rnn_direction_split(const zun_nn_rnn_direction_split&) = delete;
    zun_nn_rnn_direction_split& operator=(const zun_nn_rnn_direction_split&) = delete;

    // The whole pass: the listings' OR when one fails. Then every listed
    // node (5 for a null entry or one without zun_nn_rnn_properties) whose
    // direction is 2: split_rnn, then rm_orig_rnn whatever the split gave; a
    // non-zero OR of the two ends the pass. Nodes made by a split are not
    // visited.
    int split_all(zun_nn_graph_base& graph, bool& changed);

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

    // One entry per listed input: a prefixed copy of the producer of that
    // input (owned by the caller), or null for a dropped input, or an
    // optional one the node lacks or that carries no tensor. Every producer
    // copied joins the removal set, and so does the producer of every
    // dropped input (it loses its reader with the node). Empty (nothing made
    // survives) for fewer parents than the variant asks, a missing producer
    // of a required input, a tensor without producer or a failed copy.
    std::vector<zun_nn_node*> create_const_nodes(zun_nn_node* node, bool forward);
    // The matching list of one-direction tensors (owned by the caller); empty
    // when a required input has no tensor or any create_const_tensor fails.
    std::vector<zun_nn_tensor*> create_const_tensors(zun_nn_node* node, bool forward);
    // A copy of the node (same id), compiler generated, named with the
    // prefix; null when it cannot be copied.
    zun_nn_node* create_const_node(zun_nn_node* node, bool forward);
    // A copy of the tensor with its own data (renamed with the prefix where
    // the variant says so), its first dimension 1 (from at least 2), holding
    // one direction's half (of the bytes, and of the encodings of a
    // per-channel record on axis 0); null for a null tensor, an empty shape,
    // a first dimension below 2, such a record whose encodings do not match
    // that dimension, or when storage or data cannot be had
    // (get_weight_data).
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
    // For each list position k (input k + 1) while the status is 0: constant
    // k takes tensor k on its output 0, joins the graph and feeds input k + 1
    // of `node`. Takes both lists' entries (what is not handed to the graph
    // or a port is deleted; every entry is cleared). 5 for a null node, an
    // empty tensor list or lists of different lengths; else the OR of the
    // steps.
    int connect_inputs(zun_nn_node* node, std::vector<zun_nn_node*>& nodes, std::vector<zun_nn_tensor*>& tensors);
    // Each output i of `node` that has a tensor: a copy (same name, type and
    // quantization, no graph flags) with dimension 1 (i = 0) or 0 set to 1 on
    // output i of `new_node`. 1 when a copy cannot be made, 5 for a null
    // node, a missing port or a copy of rank below 3.
    int setup_output(zun_nn_node* node, zun_nn_node* new_node);
    // Moves the edges from the node's data producer (the producer of input
    // 0; 5 without one) to both direction nodes: exactly that one edge (else
    // 2), or with the variant's move_every_data_edge every edge between the
    // two, on the same port pairs. Then every consumer edge of output g moves
    // to CONCAT g, which writes the node's output-g tensor. 5 without output
    // port, for an output with consumers but no CONCAT and (unless
    // move_every_data_edge) for a consumer edge leaving another output; 2
    // for a consumer with several edges; else the OR of the edits.
    int replace_orig_rnn(std::vector<zun_nn_node*>& concats, zun_nn_node* forward, zun_nn_node* backward,
                         zun_nn_node* node);
    // Removes the edges from every node of the removal set to `node`, each
    // producer that then feeds nothing, and `node` with its remaining edges.
    // The OR of the removals; 5 for a null node.
    int rm_orig_rnn(zun_nn_node* node);
    // "forward_" + name, or "backward_" + name.
    static std::string update_name(const std::string& name, bool forward);

private:
    // Adds a producer to the removal set unless it is there already.
    void remember_for_removal(zun_nn_node* producer);
    // Takes a direction node that will not be used out again: edges from its
    // constants go, each constant that then feeds nothing leaves the graph,
    // and the node is removed from the graph (`in_graph`) or deleted.
    void discard_direction_node(zun_nn_node* node, bool in_graph);
    // The carry row of input k (1 .. 7).
    carry carry_of(int k) const { return mRows.inputs[k - kFirstConstInput]; }

    // Makes the CONCAT nodes.
    zun_nn_factory& mConcatFactory;
    const variant& mRows;
    zun_nn_graph_base* mGraph = nullptr;
    std::vector<zun_nn_node*> mRemovalSet;
};

#endif
