/*
 * Walks the op nodes once and hands each to the handler that a table lists for its op type. A
 * handler works out two things: which input ports hold a bias, and the shape and data type a zero
 * bias needs there. It passes both to insert_zeros, the one place that changes the graph and sets
 * `changed`. An empty bias is a port that exists but holds no tensor; a port that doesn't exist at
 * all is an error. The first nonzero status ends the walk, and constants inserted before it stay
 * in the graph.
 */
#include "transforms/accelerator/canonicalize/zun_nn_graph_transform_ixo_insert_zero_bias.h"

#include <algorithm>
#include <array>
#include <iterator>

#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_graph_traverser_dftop.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

using transform_t = zun_nn_graph_transform_ixo_insert_zero_bias;
using handler_t = int (transform_t::*)(zun_nn_graph_base&, zun_nn_node&, bool&);

// Pairs an op type with the member function that serves it. Op types without a row pass through
// the transform untouched.
struct handler_row {
    zun_nn_op_type op;
    handler_t handler;
};

// Searched from the front, so an op type belongs in one row only. The size is written out: a row
// added without raising it fails to compile, and a size larger than the rows leaves entries with a
// null handler.
constexpr std::array<handler_row, 14> kHandlers = {{
    {CONV2D, &transform_t::handle_conv},
    {DEPTHWISE_CONV2D, &transform_t::handle_conv},
    {DECONV, &transform_t::handle_conv},
    {FULLY_CONNECTED, &transform_t::handle_gemm},
    {MATMUL, &transform_t::handle_gemm},
    {GEMM, &transform_t::handle_gemm},
    {RNN, &transform_t::handle_rnn},
    {GRU, &transform_t::handle_rnn},
    {GRU_IXO, &transform_t::handle_rnn},
    {LSTM, &transform_t::handle_lstm},
    {LSTM_IXO, &transform_t::handle_lstm},
    {FUSED_CONVOLUTION, &transform_t::handle_superkernel},
    {FUSED_MAXPOOL, &transform_t::handle_superkernel},
    {FUSED_AVGPOOL, &transform_t::handle_superkernel},
}};

constexpr int kBiasInput = 2;
// Recurrent nodes take two bias tensors, and each of these inputs is checked and filled on its
// own.
constexpr int kRecurrentBiasInputs[] = {3, 4};
constexpr int kWeightPort = 1;  // op port of the weight

}  // namespace

zun_nn_graph_transform_ixo_insert_zero_bias::zun_nn_graph_transform_ixo_insert_zero_bias(zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "zero_bias_inserted") {
    mInfo = "insert zero bias on conv/lstm/gru/gemm/matmul";
}

int zun_nn_graph_transform_ixo_insert_zero_bias::transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& /*matcher*/,
                                                           bool& changed) {
    zun_nn_graph_traverser_dftop order(graph, ZUN_NN_TRAVERSE_OP);
    ZUN_RETURN_IF_ERROR(order.init());
    // Constants join the graph on the way; the op nodes stay the same.
    zun_nn_node_list nodes;
    // The nodes are copied out first because the handlers add constant nodes to the same graph the
    // traverser walks.
    for (zun_nn_node* node : order) {
        nodes.push_back(node);
    }
    for (zun_nn_node* node : nodes) {
        const auto row = std::find_if(kHandlers.begin(), kHandlers.end(),
                                      [node](const handler_row& r) { return r.op == node->op_type(); });
        if (row != kHandlers.end()) {
            // The row holds a pointer to member, so it's called on this object; its status ends
            // the pass when nonzero.
            ZUN_RETURN_IF_ERROR((this->*(row->handler))(graph, *node, changed));
        }
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_ixo_insert_zero_bias::handle_conv(zun_nn_graph_base& graph, zun_nn_node& node,
                                                             bool& changed) {
    // The port is fetched rather than its tensor, because a null tensor is the very case to be
    // filled. insert_zeros tells the two apart.
    zun_nn_port* bias = node.get_port(ZUN_NN_PORT_INPUT, kBiasInput);
    if (bias == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // One zero per slice of the weight's dimension 0: a weight with extent 32 there gets a bias of
    // shape [32].
    return insert_zeros(graph, {bias}, {node.get_dim(kWeightPort, 0)}, ZUN_NN_FLOAT32, zun_nn_quant(), changed);
}

int zun_nn_graph_transform_ixo_insert_zero_bias::handle_gemm(zun_nn_graph_base& graph, zun_nn_node& node,
                                                             bool& changed) {
    zun_nn_port* bias = node.get_port(ZUN_NN_PORT_INPUT, kBiasInput);
    const zun_nn_tensor* output = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (bias == nullptr || output == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // The bias takes the whole output shape and so needs no broadcasting: an output of [4, 10]
    // gets 40 zeros, not 10.
    return insert_zeros(graph, {bias}, output->shape(), ZUN_NN_FLOAT32, zun_nn_quant(), changed);
}

int zun_nn_graph_transform_ixo_insert_zero_bias::handle_rnn(zun_nn_graph_base& graph, zun_nn_node& node,
                                                            bool& changed) {
    return handle_recurrent(graph, node, changed);
}

int zun_nn_graph_transform_ixo_insert_zero_bias::handle_lstm(zun_nn_graph_base& graph, zun_nn_node& node,
                                                             bool& changed) {
    return handle_recurrent(graph, node, changed);
}

int zun_nn_graph_transform_ixo_insert_zero_bias::handle_recurrent(zun_nn_graph_base& graph, zun_nn_node& node,
                                                                  bool& changed) {
    std::vector<zun_nn_port*> ports;
    // Both ports are looked up before anything is inserted, so a node that lacks the second one
    // fails with its first still unfilled.
    for (const int input : kRecurrentBiasInputs) {
        zun_nn_port* port = node.get_port(ZUN_NN_PORT_INPUT, input);
        if (port == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        ports.push_back(port);
    }
    const zun_nn_tensor_shape shape = {node.get_dim(kWeightPort, 0), node.get_dim(kWeightPort, 1)};
    return insert_zeros(graph, ports, shape, ZUN_NN_FLOAT32, zun_nn_quant(), changed);
}

int zun_nn_graph_transform_ixo_insert_zero_bias::handle_superkernel(zun_nn_graph_base& graph, zun_nn_node& node,
                                                                    bool& changed) {
    zun_nn_port* bias = zun_nn_helper::get_bias_port(node);
    const zun_nn_tensor* input = zun_nn_helper::get_input_tensor(node);
    if (bias == nullptr || input == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // Leaves before the channel query, so a node that already has its bias can't fail on it.
    if (bias->tensor() != nullptr) {
        return ZUN_NN_SUCCESS;
    }
    // Starts negative so that insert_zeros refuses the extent if the query reports success without
    // setting it.
    int channels = -1;
    ZUN_RETURN_IF_ERROR(zun_nn_helper::get_output_channel_dim(node, channels));
    const zun_nn_quant& in = input->quantization();
    // Float data has no accumulator scale to record (its scale is unset, so
    // the zeros would read as NaN): its bias is float, as a plain layer's.
    if (in.type == ZUN_NN_QUANT_NONE) {
        return insert_zeros(graph, {bias}, {channels}, ZUN_NN_FLOAT32, zun_nn_quant(), changed);
    }
    // The accumulator is a signed INT32 whatever the input's signedness: an
    // unsigned record would make the constant UINT32, which no later stage
    // (zero removal, the layer's bias) reads.
    const zun_nn_quant accumulator(ZUN_NN_QUANT_TF32, in.encoding.scale, 0, true, false);
    return insert_zeros(graph, {bias}, {channels}, ZUN_NN_INT32, accumulator, changed);
}

int zun_nn_graph_transform_ixo_insert_zero_bias::insert_zeros(zun_nn_graph_base& graph,
                                                              const std::vector<zun_nn_port*>& ports,
                                                              const zun_nn_tensor_shape& shape, int data_type,
                                                              const zun_nn_quant& quant, bool& changed) {
    std::vector<zun_nn_port*> empty;
    std::copy_if(ports.begin(), ports.end(), std::back_inserter(empty),
                 [](const zun_nn_port* port) { return port->tensor() == nullptr; });
    if (empty.empty()) {
        return ZUN_NN_SUCCESS;
    }
    // Checked only once some port is known to be empty: a node whose biases are all present passes
    // even with unknown extents. An extent of 0 is let through.
    if (std::any_of(shape.begin(), shape.end(), [](int32_t extent) { return extent < 0; })) {
        return ZUN_NN_ERR_INVALID;
    }
    int status = ZUN_NN_SUCCESS;
    for (zun_nn_port* port : empty) {
        // Each port gets a constant of its own, so the two biases of a recurrent node don't share
        // a tensor. A failure doesn't stop the loop; its bits stay in the combined status.
        status |= zun_nn_transform_helper::insert_const_node(graph, shape, data_type, quant, {port});
    }
    if (status == ZUN_NN_SUCCESS) {
        changed = true;
    }
    return status;
}
