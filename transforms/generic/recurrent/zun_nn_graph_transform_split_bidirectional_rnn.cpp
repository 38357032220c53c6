/*
 * Supplies the rows for five recurrent kinds and leaves the whole split to split_all of the shared
 * direction splitter.
 */
#include "transforms/generic/recurrent/zun_nn_graph_transform_split_bidirectional_rnn.h"

namespace {

using split = zun_nn_rnn_direction_split;
using carry = split::carry;

constexpr zun_nn_op_type kRecurrentOps[] = {LSTM, GRU, LSTM_IXO, GRU_IXO, RNN};

// The carry entries stand for inputs 1 to 7 in order: the two weights must be there, the others
// may be absent. The closing flags turn the tensor name prefix on and keep the demand for exactly
// one data edge.
constexpr split::variant kRows = {
    kRecurrentOps,
    sizeof(kRecurrentOps) / sizeof(kRecurrentOps[0]),
    {carry::required, carry::required, carry::optional, carry::optional, carry::optional, carry::optional,
     carry::optional},
    split::kLastConstInput,
    3,  // the data producer and the two weights
    true,
    false,
};

}  // namespace

zun_nn_graph_transform_split_bidirectional_rnn::zun_nn_graph_transform_split_bidirectional_rnn(
    zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "split_bidirectional_rnn"), zun_nn_rnn_direction_split(factory, kRows) {
    mInfo = "split bidirectional lstm/gru/rnn into forward and backward lstm/gru/rnn";
}

int zun_nn_graph_transform_split_bidirectional_rnn::transform(zun_nn_graph_base& graph,
                                                              zun_nn_graph_matcher& /*matcher*/, bool& changed) {
    return split_all(graph, changed);
}
