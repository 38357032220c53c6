/*
 * Sets up the ports of a recurrent layer and derives its output shapes from two tensors, the data
 * input and the input weight. init fills the operator port list in a fixed order, and infer_shape
 * relies on that order when it names the outputs by number. The shape rule is static and takes the
 * node, the gate count and those numbers as arguments, so a recurrent class that does not derive
 * from this one can call it too.
 */
#include "ir/nodes/zun_nn_node_rnn.h"

#include "ir/nodes/properties/zun_nn_rnn_properties.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"

namespace {

constexpr int kRnnInputs = 6;
constexpr int kRnnOutputs = 2;
// Gates per hidden unit in the input weight of RNN and GRU nodes.
constexpr int kRnnGates = 3;

}  // namespace

const zun_nn_node_rnn::port_desc zun_nn_node_rnn::kInputDescs[8] = {
    {"input", false},       {"weight_input", false},   {"weight_recurrent", false}, {"bias_input", true},
    {"bias_recurrent", true}, {"initial_h", true},     {"initial_c", true},         {"peephole", true},
};

const zun_nn_node_rnn::port_desc zun_nn_node_rnn::kOutputDescs[3] = {
    {"output", true},
    {"output_h", true},
    {"output_c", true},
};

zun_nn_node_rnn::zun_nn_node_rnn() : zun_nn_node_rnn(RNN, kRnnInputs, kRnnOutputs) {}

zun_nn_node_rnn::zun_nn_node_rnn(zun_nn_op_type op, unsigned inputs, unsigned outputs)
    : zun_nn_node_generic(op, inputs, outputs) {}

zun_nn_node_rnn::~zun_nn_node_rnn() = default;

void zun_nn_node_rnn::name_ports(const std::vector<zun_nn_port*>& ports, const port_desc* descs, size_t count) {
    for (size_t i = 0; i < ports.size() && i < count; ++i) {
        ports[i]->name() = descs[i].name;
        ports[i]->optional() = descs[i].optional;
    }
}

int zun_nn_node_rnn::init() {
    ZUN_RETURN_IF_ERROR(zun_nn_node_generic::init());
    // The generic init must have filled the port lists by now: on empty lists name_ports does
    // nothing and reports nothing.
    name_ports(mInputPorts, kInputDescs, kRnnInputs);
    name_ports(mOutputPorts, kOutputDescs, kRnnOutputs);
    // Position in this list is the operator port number, so it has to start empty for the outputs
    // to land on 6 and 7, the numbers infer_shape passes on.
    mOpPorts.clear();
    for (int i = 0; i < kRnnInputs; ++i) {
        mOpPorts.emplace_back(ZUN_NN_PORT_INPUT, i);
    }
    for (int i = 0; i < kRnnOutputs; ++i) {
        mOpPorts.emplace_back(ZUN_NN_PORT_OUTPUT, i);
    }
    set_properties(new zun_nn_rnn_properties());
    return ZUN_NN_SUCCESS;
}

int zun_nn_node_rnn::infer_shape(bool& changed) {
    return infer_recurrent_shapes(*this, kRnnGates, {kRnnInputs, kRnnInputs + 1}, changed);
}

int zun_nn_node_rnn::infer_recurrent_shapes(zun_nn_node& node, int gates, const std::vector<int>& output_op_ports,
                                            bool& changed) {
    changed = false;
    const zun_nn_tensor* x = node.get_tensor(ZUN_NN_PORT_INPUT, 0);
    const zun_nn_tensor* w = node.get_tensor(ZUN_NN_PORT_INPUT, 1);
    std::vector<zun_nn_tensor*> outputs;
    bool any_output = false;
    // Two numberings run side by side: k is the output port index, output_op_ports[k] the operator
    // port that set_dim takes (0 and 6 for the first RNN output). Unconnected outputs stay in the
    // list as null so that both keep matching.
    for (size_t k = 0; k < output_op_ports.size(); ++k) {
        outputs.push_back(node.get_tensor(ZUN_NN_PORT_OUTPUT, static_cast<int>(k)));
        any_output = any_output || outputs.back() != nullptr;
    }
    if (x == nullptr || w == nullptr || !any_output) {
        return ZUN_NN_ERR_INVALID;
    }
    if (!x->valid_shape() || !w->valid_shape()) {
        return ZUN_NN_ERR_NOT_READY;
    }
    const int x0 = node.get_dim(0, 0);
    const int x1 = node.get_dim(0, 1);
    const int w0 = node.get_dim(1, 0);
    const int w1 = node.get_dim(1, 1);
    // A dimension the annotations cannot locate reads as -1; written into an
    // output it would become a negative extent of a shape marked known.
    if (x0 < 0 || x1 < 0 || w0 < 0 || w1 < 0) {
        return ZUN_NN_ERR_INVALID;
    }
    // Whole division: W1 = 96 with 3 gates gives 32, and a remainder is dropped.
    const int hidden = w1 / gates;

    for (size_t k = 0; k < outputs.size(); ++k) {
        zun_nn_tensor* out = outputs[k];
        if (out == nullptr) {
            continue;
        }
        if (out->valid_shape()) {
            // Known shapes are never revised; the walk ends at the first one.
            return ZUN_NN_SUCCESS;
        }
        // With X0 = 10, X1 = 4, W0 = 2 and hidden = 32, output 0 gets 10, 2, 4, 32 and a later
        // output 2, 4, 32.
        const std::vector<int> dims = k == 0 ? std::vector<int>{x0, w0, x1, hidden} : std::vector<int>{w0, x1, hidden};
        const zun_nn_tensor_shape previous = out->shape();
        int status = ZUN_NN_SUCCESS;
        // The statuses are OR-ed, so a single failure survives later successes; the mix is no
        // usable code, which is why a fixed one is returned.
        for (size_t d = 0; d < dims.size(); ++d) {
            status |= node.set_dim(output_op_ports[k], static_cast<int>(d), dims[d]);
        }
        if (status != ZUN_NN_SUCCESS) {
            // Some entries may already be overwritten when a later one fails. Outputs finished
            // earlier in the walk keep their new shapes, and changed stays true for them.
            out->shape() = previous;
            return ZUN_NN_ERR_INVALID;
        }
        out->valid_shape() = true;
        changed = true;
    }
    return ZUN_NN_SUCCESS;
}
