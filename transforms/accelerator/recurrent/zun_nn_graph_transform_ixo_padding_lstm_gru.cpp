/*
 * Widens LSTM and GRU nodes with zeros until their input and hidden sizes are multiples of the
 * accelerator's factors, provided the offload checker accepts the widened form. transform sets
 * mOffload and mLimits, which the per-node steps rely on, and pad_lstm_gru tries the pads on a
 * clone before it touches the real node. Input padding puts a PAD node before the data input and
 * adds weight columns. Hidden padding grows weights, biases, states and output annotations, after
 * which SLICE nodes cut the outputs back for their readers. Constants are made private before they
 * are rewritten, and slicing must follow padding because it reads the grown annotations.
 */
#include "transforms/accelerator/recurrent/zun_nn_graph_transform_ixo_padding_lstm_gru.h"

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "compiler_interface/zun_nn_compiler_internal.h"
#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/nodes/properties/zun_nn_padding_interface.h"
#include "ir/nodes/properties/zun_nn_rnn_properties.h"
#include "ir/nodes/properties/zun_nn_slice_properties.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/limits/vorn_limits.h"
#include "tensor_math/zun_nn_tensor_util.h"
#include "transforms/accelerator/zun_nn_accel_transform_util.h"
#include "transforms/generic/zun_nn_generated_node_guard.h"
#include "transforms/generic/zun_nn_reduction_util.h"
#include "transforms/generic/zun_nn_transform_helper.h"

using helper = zun_nn_transform_helper;

namespace {

using unheld_tensor = zun_nn_reduction_util::unheld_tensor;
using pad_list = std::vector<std::pair<int, int>>;

// The one accelerator version whose offload checker and limits this uses.
constexpr int kVersion = 4;

// These input indices double as op port numbers in get_dim and set_dim; the outputs' op ports
// start at first_output_op_port.
constexpr int kDataInput = 0;
constexpr int kWeightInput = 1;
constexpr int kWeightRecurrent = 2;
constexpr int kFirstBias = 3;
constexpr int kLastBias = 4;
constexpr int kFirstState = 5;
// The size a reduction runs over: dimension 2 of the data input ([sequence,
// batch, I]), of the weights' columns and of the states ([D, batch, H]).
constexpr int kReductionDim = 2;
// The gate rows of the weights ([D, G*H, columns]).
constexpr int kRowDim = 1;
// The hidden dimension of output 0 ([sequence, D, batch, H]) and of the
// others ([D, batch, H]).
constexpr int kSequenceHiddenDim = 3;
constexpr int kStateHiddenDim = 2;

// What differs between the LSTM and the GRU forms.
struct recurrent_form {
    // Blocks of H rows stacked in dimension 1 of weights and biases, which is therefore gates x H
    // long.
    int gates;
    int outputs;
    int first_output_op_port;  // the op port of output 0
    int last_state_input;      // initial states 5 .. last
};
// Outputs 0 to 2 sit on op ports 8 to 10, and the initial states are inputs 5 and 6.
constexpr recurrent_form kLstmForm = {4, 3, 8, 6};
// Outputs 0 and 1 sit on op ports 6 and 7, and input 5 is the single initial state.
constexpr recurrent_form kGruForm = {3, 2, 6, 5};

// Whatever is_lstm_op does not accept is handled as a GRU, so callers must pass recurrent nodes
// only.
const recurrent_form& form_of(const zun_nn_node& node) {
    return zun_nn_helper::is_lstm_op(node) ? kLstmForm : kGruForm;
}

int hidden_dim_of_output(int output) { return output == 0 ? kSequenceHiddenDim : kStateHiddenDim; }

// What rounds n up to the next multiple of factor (0 for a multiple).
int pad_to_multiple(int n, int factor) {
    // For n = 10 and factor 4 this is 3 - (13 % 4) = 2, for n = 8 it is 3 - (11 % 4) = 0. Adding k
    // keeps the dividend from going negative at n = 0, which gives 0. The factor must be at least
    // 1; get_factors sees to that.
    const int64_t k = factor;
    return static_cast<int>(k - 1 - ((static_cast<int64_t>(n) - 1 + k) % k));
}

// n + by as a dimension; false when it leaves 0 .. INT32_MAX.
bool grow(int64_t n, int64_t by, int32_t& out) {
    // Summed in 64 bits so that overflow is seen rather than wrapped. As n is passed by value, out
    // may be the very variable it came from, as with the record's hidden size; on failure out
    // keeps its value.
    const int64_t sum = n + by;
    if (sum < 0 || sum > std::numeric_limits<int32_t>::max()) {
        return false;
    }
    out = static_cast<int32_t>(sum);
    return true;
}

// Grows logical dimension `dim` of op port `op_port` by `by`; 5 when the
// annotation or the tensor lacks it.
int grow_annotated_dim(zun_nn_node& node, int op_port, int dim, int64_t by) {
    // A negative result means the dimension is not there.
    const int n = node.get_dim(op_port, dim);
    int32_t grown = 0;
    if (n < 0 || !grow(n, by, grown)) {
        return ZUN_NN_ERR_INVALID;
    }
    return node.set_dim(op_port, dim, grown);
}

bool has_rank(const zun_nn_tensor* tensor, int rank) { return tensor != nullptr && tensor->rank() == rank; }

// The tensor takes the identity layout of its rank; its element width stays.
void take_default_layout(zun_nn_tensor& tensor) {
    // set_default clears the element width; setting the unchanged data type again restores it.
    tensor.storage().layout.set_default(tensor.rank());
    tensor.set_data_type(tensor.get_data_type());
}

// A compiler-generated op node (the factory's id and ports) added to the
// graph and named after the node it serves plus a suffix, with its record as
// R and its output port 0.
template <class R>
struct generated_node {
    // The node belongs to the graph once created. Callers put a zun_nn_generated_node_guard on it,
    // which takes it out again unless told to keep it.
    zun_nn_node* node = nullptr;
    R* record = nullptr;
    zun_nn_port* output = nullptr;
};

// The creation's status; 5 (the node made all the same) without record or
// output port.
template <class R>
int add_generated_node(zun_nn_graph_base& graph, const zun_nn_node& served, zun_nn_op_type op, const char* suffix,
                       generated_node<R>& made) {
    // The pointer lands in made.node before any later check can fail, which is why callers set up
    // their guard first and look at the status afterwards.
    ZUN_RETURN_IF_ERROR(helper::create_generated_node(graph, OP_NODE, op, -1, -1, made.node));
    made.node->name() = served.name() + suffix;
    made.record = dynamic_cast<R*>(made.node->properties());
    made.output = made.node->get_port(ZUN_NN_PORT_OUTPUT, 0);
    return made.record != nullptr && made.output != nullptr ? ZUN_NN_SUCCESS : ZUN_NN_ERR_INVALID;
}

// Takes the node out of the graph again unless something reads it.
void keep_if_consumed(zun_nn_generated_node_guard& guard, const zun_nn_node& node) {
    // Decided by readers, not by status: a node that something already reads must stay even if a
    // later step failed, or that reader would lose its input.
    if (!node.children(-1).empty()) {
        guard.keep();
    }
}

// Lays a per-channel record out for the padded tensor. Channel axis `axis`
// of the result is `groups` blocks (the gates, viewed apart) of the old
// channels, each followed by `pad` new ones; a new channel repeats its
// block's last encoding. The padding fills in the channels' common zero
// (zun_nn_tensor_util::pad), which reads as 0.0 on any of their scales.
// 5 when the record's channels do not match the tensor.
int grow_channel_encodings(zun_nn_quant& quant, int64_t channels, int64_t groups, int pad) {
    std::vector<zun_nn_quant_tf>& encodings = quant.channel_encodings;
    // The channels must divide evenly into blocks and have one encoding each; otherwise the block
    // arithmetic below would read past the list.
    if (groups < 1 || channels < 1 || channels % groups != 0 || static_cast<int64_t>(encodings.size()) != channels) {
        return ZUN_NN_ERR_INVALID;
    }
    const int64_t block = channels / groups;
    std::vector<zun_nn_quant_tf> grown;
    grown.reserve(static_cast<size_t>(channels + groups * pad));
    // With 8 channels, 4 groups and pad 1 the blocks hold 2 each: e0 e1 e2 e3 .. becomes e0 e1 e1
    // e2 e3 e3 .., 12 in all. Appending all 4 at the end would shift the encodings of every gate
    // after the first.
    for (int64_t g = 0; g < groups; ++g) {
        const auto first = encodings.begin() + g * block;
        grown.insert(grown.end(), first, first + block);
        grown.insert(grown.end(), static_cast<size_t>(pad), *(first + block - 1));
    }
    encodings = std::move(grown);
    return ZUN_NN_SUCCESS;
}

// The per-channel record of a tensor padded as pad_input_tensor pads it: the
// view either matches the tensor's rank or splits dimension 1 into (gates,
// rows per gate). 5 for a channel axis outside the tensor.
int padded_record(const zun_nn_tensor& tensor, const zun_nn_tensor_shape& view, const pad_list& pads,
                  zun_nn_quant& quant) {
    // A per-tensor record holds for the padded values too and is returned as it is.
    quant = tensor.quantization();
    if (!quant.per_channel) {
        return ZUN_NN_SUCCESS;
    }
    const int rank = tensor.rank();
    const int axis = quant.axis;
    if (axis < 0 || axis >= rank) {
        return ZUN_NN_ERR_INVALID;
    }
    // Weights and biases come with a view one rank higher than the tensor, states with the
    // tensor's own shape.
    const bool split = static_cast<int>(view.size()) == rank + 1;
    if (!split && static_cast<int>(view.size()) != rank) {
        return ZUN_NN_ERR_INVALID;
    }
    // For weights [D, G*H, columns] viewed as [D, G, H, columns], axis 1 means G groups padded
    // along view axis 2. Axis 2 is one group on view axis 3, and axis 0 keeps its index.
    const int64_t groups = split && axis == kRowDim ? view[kRowDim] : 1;
    const size_t view_axis = static_cast<size_t>(split && axis >= kRowDim ? axis + 1 : axis);
    // Only the trailing pad counts, as the callers here never pad in front.
    return grow_channel_encodings(quant, tensor.shape()[static_cast<size_t>(axis)], groups, pads[view_axis].second);
}

}  // namespace

zun_nn_graph_transform_ixo_padding_lstm_gru::zun_nn_graph_transform_ixo_padding_lstm_gru(zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "pad_lstm_gru") {
    mInfo = "pad lstm/gru inputs to satisfy offloadability requirements";
}

zun_nn_graph_transform_ixo_padding_lstm_gru::~zun_nn_graph_transform_ixo_padding_lstm_gru() = default;

int zun_nn_graph_transform_ixo_padding_lstm_gru::transform(zun_nn_graph_base& graph, zun_nn_graph_matcher&,
                                                           bool& changed) {
    if (compiler() == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // A different accelerator version is no error: the graph is left as it is.
    if (compiler()->get_compiling_option(IXO_CONFIG_VORN_VERSION) != static_cast<uint32_t>(kVersion)) {
        return ZUN_NN_SUCCESS;
    }
    zun_nn_node_list nodes;
    ZUN_RETURN_IF_ERROR(
        zun_nn_accel_transform_util::get_op_nodes(graph, {LSTM, GRU, GRU_IXO, LSTM_IXO}, nodes));
    if (nodes.empty()) {
        return ZUN_NN_SUCCESS;
    }
    // Made afresh on each run that finds nodes. Without a creator function it stays null and the
    // run ends with 5 below.
    mOffload.reset();
    if (mCreateOffload != nullptr) {
        mOffload = mCreateOffload(kVersion);
    }
    mLimits = vorn_limits::get_vorn_limits(kVersion);
    if (mOffload == nullptr || mLimits == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // Every node is tried; the first failure is the one reported.
    int first_failure = ZUN_NN_SUCCESS;
    for (zun_nn_node* node : nodes) {
        const int status = node != nullptr ? pad_lstm_gru(*node, graph, changed) : ZUN_NN_ERR_INVALID;
        // Later nodes are still padded after a failure, so changed can be true although an error
        // is returned.
        if (first_failure == ZUN_NN_SUCCESS) {
            first_failure = status;
        }
    }
    return first_failure;
}

int zun_nn_graph_transform_ixo_padding_lstm_gru::pad_lstm_gru(zun_nn_node& node, zun_nn_graph_base& graph,
                                                              bool& changed) {
    int input_factor = 0;
    int hidden_factor = 0;
    ZUN_RETURN_IF_ERROR(get_factors(node, input_factor, hidden_factor));
    const int input_size = node.get_dim(kDataInput, kReductionDim);
    const int hidden_size = node.get_dim(kWeightRecurrent, kReductionDim);
    // Op port 2, dimension 2 holds H: the recurrent weights have one column per hidden unit.
    if (input_size < 0 || hidden_size < 0) {
        return ZUN_NN_ERR_INVALID;
    }
    const int input_pad = pad_to_multiple(input_size, input_factor);
    const int hidden_pad = pad_to_multiple(hidden_size, hidden_factor);
    bool offloadable = false;
    // Whatever went wrong in the trial is reported as 5.
    if (check_padded_node_offloadable(node, input_pad, hidden_pad, offloadable) != ZUN_NN_SUCCESS) {
        return ZUN_NN_ERR_INVALID;
    }
    // A node the checker turns down even in its padded form stays untouched, and that counts as
    // success.
    if (!offloadable) {
        return ZUN_NN_SUCCESS;
    }
    if (input_pad > 0) {
        // Only the weights on input 1 gain columns here. If another node shares that constant, it
        // must keep seeing the unpadded one.
        ZUN_RETURN_IF_ERROR(own_constant_inputs(node, graph, kWeightInput));
        ZUN_RETURN_IF_ERROR(pad_input_size(node, graph, input_pad));
        changed = true;
    }
    if (hidden_pad > 0) {
        // Hidden padding rewrites both weights, the biases and the states, so the private copies
        // have to reach up to the last state input.
        ZUN_RETURN_IF_ERROR(own_constant_inputs(node, graph, form_of(node).last_state_input));
        int status = pad_hidden_size(node, graph, hidden_pad);
        // Needs the output annotations already grown by pad_hidden_size, from which it subtracts
        // the pad again.
        status |= slice_hidden_size(node, graph, hidden_pad);
        ZUN_RETURN_IF_ERROR(status);
        // The record's hidden size has to agree with the padded tensors. It is raised last, once
        // padding and slicing have both succeeded.
        auto* record = dynamic_cast<zun_nn_rnn_properties*>(node.properties());
        if (record == nullptr || !grow(record->hidden_size(), hidden_pad, record->hidden_size())) {
            return ZUN_NN_ERR_INVALID;
        }
        changed = true;
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_ixo_padding_lstm_gru::get_factors(zun_nn_node& node, int& input_factor,
                                                             int& hidden_factor) {
    input_factor = 0;
    hidden_factor = 0;
    const zun_nn_tensor* weight = node.get_tensor(ZUN_NN_PORT_INPUT, kWeightInput);
    const zun_nn_tensor* recurrent = node.get_tensor(ZUN_NN_PORT_INPUT, kWeightRecurrent);
    if (node.get_tensor(ZUN_NN_PORT_INPUT, kDataInput) == nullptr || weight == nullptr || recurrent == nullptr ||
        mLimits == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // The factor depends on the element width, so weights and recurrent weights of different
    // widths can ask for different multiples.
    const int input = mLimits->get_gemm_k_factor(weight->element_bitsize());
    const int hidden = mLimits->get_gemm_k_factor(recurrent->element_bitsize());
    // A width without factor would make every pad a division by zero.
    if (input < 1 || hidden < 1) {
        return ZUN_NN_ERR_INVALID;
    }
    input_factor = input;
    hidden_factor = hidden;
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_ixo_padding_lstm_gru::check_padded_node_offloadable(zun_nn_node& node, int input_pad,
                                                                               int hidden_pad, bool& offloadable) {
    offloadable = false;
    // The dimensions grown below must exist as the layout says, or setting
    // them would grow the shapes instead.
    if (mOffload == nullptr || !has_rank(node.get_tensor(ZUN_NN_PORT_INPUT, kDataInput), 3) ||
        !has_rank(node.get_tensor(ZUN_NN_PORT_INPUT, kWeightInput), 3) ||
        !has_rank(node.get_tensor(ZUN_NN_PORT_INPUT, kWeightRecurrent), 3) ||
        !has_rank(node.get_tensor(ZUN_NN_PORT_OUTPUT, 0), 4)) {
        return ZUN_NN_ERR_INVALID;
    }
    // The trial runs on a copy with tensors of its own, so growing dimensions here cannot reach
    // the real node, and a failure needs no undoing.
    std::unique_ptr<zun_nn_node> copy(clone_node(node));
    auto* record = copy != nullptr ? dynamic_cast<zun_nn_rnn_properties*>(copy->properties()) : nullptr;
    if (record == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const recurrent_form& form = form_of(node);
    // Each gate block gets its own new rows: a hidden pad of 2 adds 8 rows to an LSTM's weights
    // and 6 to a GRU's.
    const int64_t gate_rows = static_cast<int64_t>(form.gates) * hidden_pad;
    struct growth {
        int op_port;
        int dim;
        int64_t by;
    };
    // The checker sees the data input, both weights and output 0 in their padded sizes; biases,
    // states and the other outputs are not grown in the copy.
    const growth growths[] = {
        {kDataInput, kReductionDim, input_pad},   {kWeightInput, kRowDim, gate_rows},
        {kWeightInput, kReductionDim, input_pad}, {kWeightRecurrent, kRowDim, gate_rows},
        {kWeightRecurrent, kReductionDim, hidden_pad}, {form.first_output_op_port, kSequenceHiddenDim, hidden_pad},
    };
    for (const growth& g : growths) {
        ZUN_RETURN_IF_ERROR(grow_annotated_dim(*copy, g.op_port, g.dim, g.by));
    }
    if (!grow(record->hidden_size(), hidden_pad, record->hidden_size())) {
        return ZUN_NN_ERR_INVALID;
    }
    bool needs_split = false;
    return mOffload->check_offloadable(*copy, offloadable, needs_split);
}

// Both halves belong together: the data gains zeros at the end of dimension 2 and the weights gain
// as many zero columns, so the widened product has the same value as before.
int zun_nn_graph_transform_ixo_padding_lstm_gru::pad_input_size(zun_nn_node& node, zun_nn_graph_base& graph, int pad) {
    int status = insert_input_pad(node, graph, pad);
    status |= pad_weight_tensor(node, kWeightInput, form_of(node).gates, 0, pad);
    return status;
}

// New hidden units get zero weight rows, zero biases and zero initial states, and the recurrent
// columns that read them are zero as well. The sums of the old units therefore do not change.
int zun_nn_graph_transform_ixo_padding_lstm_gru::pad_hidden_size(zun_nn_node& node, zun_nn_graph_base& /*graph*/,
                                                                 int pad) {
    const recurrent_form& form = form_of(node);
    const auto has_input = [&node](int k) { return node.get_tensor(ZUN_NN_PORT_INPUT, k) != nullptr; };
    // The input pad is 0 here because pad_input_size has already added the columns; only rows per
    // gate are new.
    int status = pad_weight_tensor(node, kWeightInput, form.gates, pad, 0);
    // This matrix grows both ways, since pad_weight_tensor uses the hidden pad for its columns
    // too.
    status |= pad_weight_tensor(node, kWeightRecurrent, form.gates, pad, 0);
    // Biases, states and the outputs below may be absent and are then passed over; the two weights
    // may not.
    for (int k = kFirstBias; k <= kLastBias; ++k) {
        if (has_input(k)) {
            status |= pad_bias_tensor(node, k, form.gates, pad);
        }
    }
    for (int k = kFirstState; k <= form.last_state_input; ++k) {
        if (has_input(k)) {
            status |= pad_initial_tensor(node, k, pad);
        }
    }
    for (int o = 0; o < form.outputs; ++o) {
        if (node.get_tensor(ZUN_NN_PORT_OUTPUT, o) != nullptr) {
            // Grows what the node itself produces; slice_hidden_size then restores the old size
            // for the readers.
            status |= grow_annotated_dim(node, form.first_output_op_port + o, hidden_dim_of_output(o), pad);
        }
    }
    return status;
}

int zun_nn_graph_transform_ixo_padding_lstm_gru::slice_hidden_size(zun_nn_node& node, zun_nn_graph_base& graph,
                                                                   int pad) {
    const recurrent_form& form = form_of(node);
    int status = ZUN_NN_SUCCESS;
    for (int o = 0; o < form.outputs; ++o) {
        if (node.get_tensor(ZUN_NN_PORT_OUTPUT, o) != nullptr) {
            status |= insert_output_slice(node, graph, o, form.first_output_op_port + o, hidden_dim_of_output(o), pad);
        }
    }
    return status;
}

int zun_nn_graph_transform_ixo_padding_lstm_gru::insert_input_pad(zun_nn_node& node, zun_nn_graph_base& graph,
                                                                  int pad) {
    const zun_nn_tensor* input = node.get_tensor(ZUN_NN_PORT_INPUT, kDataInput);
    // The PAD node is spliced in behind the producer, so there must be exactly one.
    const zun_nn_node_list producers = node.parents(kDataInput);
    int32_t padded_size = 0;
    if (input == nullptr || input->rank() <= kReductionDim || producers.size() != 1 || pad < 0 ||
        !grow(input->shape()[kReductionDim], pad, padded_size)) {
        return ZUN_NN_ERR_INVALID;
    }
    generated_node<zun_nn_padding_interface> pad_node;
    const int added = add_generated_node(graph, node, PAD, "_padding", pad_node);
    // Stands before the status check so that a node made without record or output port is removed
    // as well.
    zun_nn_generated_node_guard guard(graph, pad_node.node);
    ZUN_RETURN_IF_ERROR(added);
    zun_nn_padding& padding = pad_node.record->padding();
    padding.pads.assign(static_cast<size_t>(input->rank()), {0, 0});
    // Padding goes behind the data only, matching the weight columns, which are also added at the
    // end.
    padding.pads[kReductionDim].second = pad;
    padding.type = ZUN_NN_PADDING_CUSTOM;
    padding.value = 0.0f;
    padding.mode = 0;

    unheld_tensor padded(input->clone(false));
    if (padded == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    padded->shape()[kReductionDim] = padded_size;
    // Constant folding computes the padded values later.
    if (input->is_const() && padded->alloc_storage() != ZUN_NN_SUCCESS) {
        return ZUN_NN_ERR_INVALID;
    }
    // From here the port holds the tensor, and the unheld_tensor deleter leaves it alone.
    ZUN_RETURN_IF_ERROR(pad_node.output->set_tensor(padded.get()));
    // Only this node is redirected to the padded data; other readers of the same producer go on
    // reading the original.
    const int status = helper::inject_node_after(graph, *producers.front(), {&node}, *pad_node.node, 0, 0);
    keep_if_consumed(guard, *pad_node.node);
    return status;
}

int zun_nn_graph_transform_ixo_padding_lstm_gru::pad_weight_tensor(zun_nn_node& node, int input, int gates,
                                                                   int hidden_pad, int input_pad) {
    const zun_nn_tensor* weight = node.get_tensor(ZUN_NN_PORT_INPUT, input);
    // Rows that do not divide by the gate count cannot be split into blocks and are refused.
    if ((input != kWeightInput && input != kWeightRecurrent) || !has_rank(weight, 3) || gates < 1 ||
        hidden_pad < 0 || input_pad < 0 || weight->shape()[kRowDim] % gates != 0) {
        return ZUN_NN_ERR_INVALID;
    }
    // Input weights have one column per input element, recurrent weights one per hidden unit.
    const int column_pad = input == kWeightInput ? input_pad : hidden_pad;
    const zun_nn_tensor_shape& shape = weight->shape();
    zun_nn_tensor_shape padded = shape;
    if (!grow(shape[1], static_cast<int64_t>(gates) * hidden_pad, padded[1]) ||
        !grow(shape[2], column_pad, padded[2])) {
        return ZUN_NN_ERR_INVALID;
    }
    // Rows are padded gate by gate: [1, 24, 10] with 4 gates and hidden pad 2 is viewed as [1, 4,
    // 6, 10], grown to [1, 4, 8, 10] and stored as [1, 32, 10]. Padding the 24 rows in one piece
    // would move the boundaries between the gates.
    return pad_input_tensor(node, input, {shape[0], gates, shape[1] / gates, shape[2]},
                            {{0, 0}, {0, 0}, {0, hidden_pad}, {0, column_pad}}, padded);
}

int zun_nn_graph_transform_ixo_padding_lstm_gru::pad_bias_tensor(zun_nn_node& node, int input, int gates,
                                                                 int hidden_pad) {
    const zun_nn_tensor* bias = node.get_tensor(ZUN_NN_PORT_INPUT, input);
    if (!has_rank(bias, 2) || gates < 1 || hidden_pad < 0 || bias->shape()[1] % gates != 0) {
        return ZUN_NN_ERR_INVALID;
    }
    const zun_nn_tensor_shape& shape = bias->shape();
    zun_nn_tensor_shape padded = shape;
    if (!grow(shape[1], static_cast<int64_t>(gates) * hidden_pad, padded[1])) {
        return ZUN_NN_ERR_INVALID;
    }
    // The same gate-wise scheme without columns: [1, 24] goes through [1, 4, 6] and [1, 4, 8] to
    // [1, 32].
    return pad_input_tensor(node, input, {shape[0], gates, shape[1] / gates}, {{0, 0}, {0, 0}, {0, hidden_pad}},
                            padded);
}

// States have no gate blocks, so the tensor's own shape serves as the view and only the last
// dimension grows.
int zun_nn_graph_transform_ixo_padding_lstm_gru::pad_initial_tensor(zun_nn_node& node, int input, int pad) {
    const zun_nn_tensor* state = node.get_tensor(ZUN_NN_PORT_INPUT, input);
    if (!has_rank(state, 3) || pad < 0) {
        return ZUN_NN_ERR_INVALID;
    }
    zun_nn_tensor_shape padded = state->shape();
    if (!grow(padded[kReductionDim], pad, padded[kReductionDim])) {
        return ZUN_NN_ERR_INVALID;
    }
    return pad_input_tensor(node, input, state->shape(), {{0, 0}, {0, 0}, {0, pad}}, padded);
}

int zun_nn_graph_transform_ixo_padding_lstm_gru::pad_input_tensor(zun_nn_node& node, int input,
                                                                   const zun_nn_tensor_shape& view,
                                                                   const pad_list& pads,
                                                                   const zun_nn_tensor_shape& final_shape) {
    const zun_nn_tensor* tensor = node.get_tensor(ZUN_NN_PORT_INPUT, input);
    if (tensor == nullptr || pads.size() != view.size()) {
        return ZUN_NN_ERR_INVALID;
    }
    zun_nn_quant quant;
    // Worked out first, so an unusable per-channel record is refused before anything is allocated.
    ZUN_RETURN_IF_ERROR(padded_record(*tensor, view, pads, quant));
    // A view of the tensor's own bytes in the shape the blocks are padded in.
    unheld_tensor source(tensor->clone(true));
    if (source == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    // A layout fits one rank only, so the view with its extra gate axis needs a default one of its
    // own.
    if (view != tensor->shape()) {
        source->shape() = view;
        take_default_layout(*source);
    }
    unheld_tensor padded(source->clone(true));
    if (padded == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    for (size_t i = 0; i < view.size(); ++i) {
        if (!grow(view[i], static_cast<int64_t>(pads[i].first) + pads[i].second, padded->shape()[i])) {
            return ZUN_NN_ERR_INVALID;
        }
    }
    // Fresh zero-filled bytes of its own; the view's bytes stay the tensor's.
    ZUN_RETURN_IF_ERROR(padded->alloc_storage());
    ZUN_RETURN_IF_ERROR(zun_nn_tensor_util::pad(*source, *padded, pads));
    // The view shares the tensor's bytes, so it is dropped before the port may let go of that
    // tensor.
    source.reset();
    // The gate and row axes are merged again. This changes no bytes, as the two are neighbours and
    // the final shape has the same number of elements.
    padded->shape() = final_shape;
    // Back at the original rank, the tensor takes its original layout in place of the view's
    // default.
    padded->storage().layout = tensor->storage().layout;
    padded->quantization() = quant;
    // Held by the ports from here on (the deleter leaves a held tensor alone).
    return helper::replace_input_tensor(node, input, padded.get());
}

int zun_nn_graph_transform_ixo_padding_lstm_gru::insert_output_slice(zun_nn_node& node, zun_nn_graph_base& graph,
                                                                     int output, int op_port, int dimension,
                                                                     int pad) {
    const zun_nn_tensor* tensor = node.get_tensor(ZUN_NN_PORT_OUTPUT, output);
    const int grown = node.get_dim(op_port, dimension);
    // The annotation names a logical dimension; the slice needs the axis at which the tensor
    // actually stores it.
    const int at = node.get_dim_index(op_port, dimension);
    if (tensor == nullptr || grown < 0 || at < 0 || at >= tensor->rank() || pad < 0 || grown < pad) {
        return ZUN_NN_ERR_INVALID;
    }
    generated_node<zun_nn_slice_properties> slice;
    const int added = add_generated_node(graph, node, SLICE, "_slice", slice);
    zun_nn_generated_node_guard guard(graph, slice.node);
    ZUN_RETURN_IF_ERROR(added);
    zun_nn_tensor_shape target = tensor->shape();
    // Takes the pad off the grown size: 6 units padded to 8 are cut back to the first 6, which are
    // the original ones.
    target[static_cast<size_t>(at)] = grown - pad;
    zun_nn_slice_vectors& vectors = slice.record->slice_vectors();
    vectors = zun_nn_slice_vectors();
    // Every axis is listed from 0 with stride 1; all but the hidden one keep their full length.
    for (size_t k = 0; k < target.size(); ++k) {
        vectors.begins.push_back(0);
        vectors.ends.push_back(target[k]);
        vectors.axes.push_back(static_cast<int32_t>(k));
        vectors.strides.push_back(1);
    }
    unheld_tensor cut(tensor->clone(false));
    if (cut == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    cut->shape() = target;
    int status = slice.output->set_tensor(cut.get());
    // The output's present readers are moved over to the slice. If there are none, the slice ends
    // up unread and the guard takes it out again.
    status |= helper::inject_node_after(graph, node, node.children(output), *slice.node, 0, 0);
    keep_if_consumed(guard, *slice.node);
    return status;
}

// The caller owns the returned node. Null means that cloning the node or its tensors failed, and
// the partial copy is freed here.
zun_nn_node* zun_nn_graph_transform_ixo_padding_lstm_gru::clone_node(const zun_nn_node& node) const {
    std::unique_ptr<zun_nn_node> copy(node.clone());
    if (copy == nullptr || clone_node_tensors(node, *copy, true) != ZUN_NN_SUCCESS ||
        clone_node_tensors(node, *copy, false) != ZUN_NN_SUCCESS) {
        return nullptr;
    }
    return copy.release();
}

// Starts at the weights because the data input is never rewritten: a PAD node widens it instead.
// Absent optional inputs are passed over.
int zun_nn_graph_transform_ixo_padding_lstm_gru::own_constant_inputs(zun_nn_node& node, zun_nn_graph_base& graph,
                                                                     int last_input) {
    for (int k = kWeightInput; k <= last_input; ++k) {
        zun_nn_tensor* tensor = node.get_tensor(ZUN_NN_PORT_INPUT, k);
        if (tensor != nullptr) {
            ZUN_RETURN_IF_ERROR(helper::make_constant_input_private(graph, node, k, tensor));
        }
    }
    return ZUN_NN_SUCCESS;
}

// Gives the copy's ports of one kind tensors of their own, so that changes to the copy's shapes
// stay there. Either the walk succeeds or the ports it filled are emptied again.
int clone_node_tensors(const zun_nn_node& source, zun_nn_node& copy, bool inputs) {
    const zun_nn_port_type kind = inputs ? ZUN_NN_PORT_INPUT : ZUN_NN_PORT_OUTPUT;
    // The ports the offload check cannot do without: the data input and both
    // weights, or output 0.
    const int required = inputs ? 3 : 1;
    int status = ZUN_NN_SUCCESS;
    int made = 0;
    for (int i = 0; i < source.port_count(kind); ++i) {
        const zun_nn_tensor* tensor = source.get_tensor(kind, i);
        if (tensor == nullptr) {
            // The first absent tensor ends the walk, and ports after it stay empty in the copy.
            // That is fine for optional ones but gives 5 for a required one, such as weights on
            // input 1.
            status = i < required ? ZUN_NN_ERR_INVALID : ZUN_NN_SUCCESS;
            break;
        }
        zun_nn_port* port = copy.get_port(kind, i);
        if (port == nullptr) {
            status = ZUN_NN_ERR_INVALID;
            break;
        }
        unheld_tensor own(tensor->clone(false));
        if (own == nullptr) {
            status = ZUN_NN_ERR_FAILED;
            break;
        }
        status = port->set_tensor(own.get());
        if (status != ZUN_NN_SUCCESS) {
            break;
        }
        // Counts only ports whose tensor was really set, so the undo below touches no others.
        made = i + 1;
    }
    if (status != ZUN_NN_SUCCESS) {
        for (int i = 0; i < made; ++i) {
            copy.get_port(kind, i)->set_tensor(nullptr);
        }
    }
    return status;
}
