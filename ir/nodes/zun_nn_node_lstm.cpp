#include "ir/nodes/zun_nn_node_lstm.h"

#include "ir/nodes/zun_nn_node_rnn.h"
#include "ir/nodes/properties/zun_nn_rnn_properties.h"
#include "ir/zun_nn_status.h"

namespace {

constexpr int kLstmInputs = 8;
constexpr int kLstmOutputs = 3;
// Gates per hidden unit in the input weight of an LSTM.
constexpr int kLstmGates = 4;

}  // namespace

zun_nn_node_lstm::zun_nn_node_lstm() : zun_nn_node_generic(LSTM, kLstmInputs, kLstmOutputs) {}

zun_nn_node_lstm::~zun_nn_node_lstm() = default;

int zun_nn_node_lstm::init() {
    ZUN_RETURN_IF_ERROR(zun_nn_node_generic::init());
    // The generic init has just numbered the ports "Input<i>"/"Output<i>";
    // the recurrent names are the ones they keep.
    zun_nn_node_rnn::name_ports(mInputPorts, zun_nn_node_rnn::kInputDescs, kLstmInputs);
    zun_nn_node_rnn::name_ports(mOutputPorts, zun_nn_node_rnn::kOutputDescs, kLstmOutputs);
    mOpPorts.clear();
    for (int i = 0; i < kLstmInputs; ++i) {
        mOpPorts.emplace_back(ZUN_NN_PORT_INPUT, i);
    }
    for (int i = 0; i < kLstmOutputs; ++i) {
        mOpPorts.emplace_back(ZUN_NN_PORT_OUTPUT, i);
    }
    set_properties(new zun_nn_rnn_properties());
    return ZUN_NN_SUCCESS;
}

int zun_nn_node_lstm::infer_shape(bool& changed) {
    return zun_nn_node_rnn::infer_recurrent_shapes(*this, kLstmGates, {kLstmInputs, kLstmInputs + 1, kLstmInputs + 2},
                                                   changed);
}
