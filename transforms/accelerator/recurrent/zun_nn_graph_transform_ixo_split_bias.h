#ifndef ZUN_NN_GRAPH_TRANSFORM_IXO_SPLIT_BIAS_H
#define ZUN_NN_GRAPH_TRANSFORM_IXO_SPLIT_BIAS_H

#include "ir/zun_nn_enums.h"
#include "transforms/generic/zun_nn_graph_transform_base.h"

class zun_nn_tensor;

// Host models give a recurrent layer one combined bias B on input 3, shape
// [D, 2H, ...] (one row per direction, input bias and recurrent bias side by
// side, row-major). The split gives the node the two tensors it takes:
//
//   B's constant -> input 3: [D, H, ...], the first half of every row, B's name
//   constant "recurrent_<B>" -> input 4: [D, H, ...], the second halves,
//     named "recurrent_<B>" (compiler-generated, identity layout)
//
// Both halves keep B's quantization, except that a record per channel along
// dimension 1 (2H encodings) gives the first H encodings to the input bias
// and the last H to the recurrent bias, so each value keeps its own scale.
//
// for every LSTM, GRU, RNN, GRU_IXO and LSTM_IXO (in that order) that has a
// tensor on input 3 and none on input 4. A combined bias another node also
// reads is split on a private copy (the other readers keep B).
//
// Statuses: 5 for a missing port, producer or tensor, a B of rank below 2,
// first dimension below 1, dimension 1 not a positive even count, or fewer
// bytes than its elements need, all checked before anything is created; 1
// when a node or tensor cannot be made; the graph's statuses. The first
// failure ends the pass; nodes split before stay split.
class zun_nn_graph_transform_ixo_split_bias : public zun_nn_graph_transform_base {
public:
    explicit zun_nn_graph_transform_ixo_split_bias(zun_nn_factory& factory);

    int transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher, bool& changed) override;

    // Splits the bias of every node of op type `op` that requires it;
    // `changed` set for each split.
    int split_node_bias(zun_nn_graph_base& graph, zun_nn_op_type op, bool& changed);
    // Input 3 holds a tensor and input 4 none.
    bool require_bias_split(const zun_nn_node& node) const;
    // Splits one node's combined bias as above.
    int create_bias_node(zun_nn_graph_base& graph, zun_nn_node& node);
    // Row i of `combined` ([D, 2H, ...]) goes half into row i of `bias`, half
    // into row i of `recurrent_bias`. 5 when a tensor has no data or a
    // block is too small for the rows; else 0.
    static int split_bias_data(const zun_nn_tensor& combined, zun_nn_tensor& bias, zun_nn_tensor& recurrent_bias);

private:
    // The factory the new constant nodes and tensors come from.
    zun_nn_factory& mNodeFactory;
};

#endif
