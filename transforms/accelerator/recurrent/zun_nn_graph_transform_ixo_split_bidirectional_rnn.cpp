#include "transforms/accelerator/recurrent/zun_nn_graph_transform_ixo_split_bidirectional_rnn.h"

namespace {

using split = zun_nn_rnn_direction_split;
using carry = split::carry;

constexpr zun_nn_op_type kRecurrentOps[] = {LSTM, GRU, RNN};

// bias_recurrent and the peephole are carried like the initial states: a
// direction node without them would compute other numbers.
constexpr split::variant kRows = {
    kRecurrentOps,
    sizeof(kRecurrentOps) / sizeof(kRecurrentOps[0]),
    {carry::required, carry::required, carry::required, carry::optional, carry::optional, carry::optional,
     carry::optional},
    split::kLastConstInput,
    4,  // the data producer, the two weights and the bias
    false,
    true,
};

}  // namespace

zun_nn_graph_transform_ixo_split_bidirectional_rnn::zun_nn_graph_transform_ixo_split_bidirectional_rnn(
    zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "split_bidirectional_rnn"), zun_nn_rnn_direction_split(factory, kRows) {
    mInfo = "split bidirectional lstm/gru/rnn into forward and backward lstm/gru/rnn";
}

int zun_nn_graph_transform_ixo_split_bidirectional_rnn::transform(zun_nn_graph_base& graph,
                                                                  zun_nn_graph_matcher& /*matcher*/, bool& changed) {
    return split_all(graph, changed);
}

std::string update_name(std::string& name, bool forward) {
    return zun_nn_rnn_direction_split::update_name(name, forward);
}
