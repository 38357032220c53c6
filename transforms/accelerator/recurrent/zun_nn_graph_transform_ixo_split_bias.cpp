/*
 * Turns the one bias tensor of a recurrent node, whose rows hold two halves side by side, into two
 * tensors on inputs 3 and 4. For each op type in turn the pass lists the nodes, picks those with
 * input 3 filled and input 4 empty, and splits them one by one. A split builds a new constant for
 * the second halves, copies the bytes, swaps the first halves in at the existing producer and then
 * connects the new constant. The copy has to precede the swap, because the combined tensor is its
 * source.
 */
#include "transforms/accelerator/recurrent/zun_nn_graph_transform_ixo_split_bias.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "transforms/generic/zun_nn_generated_node_guard.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

constexpr int kBiasInput = 3;
constexpr int kRecurrentBiasInput = 4;
constexpr const char* kRecurrentPrefix = "recurrent_";

// The recurrent kinds, in the order they are split.
constexpr zun_nn_op_type kRecurrentOps[] = {LSTM, GRU, RNN, GRU_IXO, LSTM_IXO};

// The tensor's bytes (from data + byte offset); null without data.
uint8_t* bytes_of(const zun_nn_tensor& tensor) {
    // The null test comes before the offset is added: a null block with a non-zero offset would
    // otherwise look like valid data to the callers, which test only the returned pointer.
    const zun_nn_tensor_storage& storage = tensor.storage();
    return storage.data != nullptr ? storage.data + storage.byte_offset : nullptr;
}

// Whether B splits into two whole halves per row: rank 2 or more, at least
// one row, an even positive dimension 1 and a block holding every element.
bool splittable(const zun_nn_tensor& combined) {
    const zun_nn_tensor_shape& shape = combined.shape();
    // The rank is tested first so that shape[0] and shape[1] exist when read.
    if (shape.size() < 2 || shape[0] < 1 || shape[1] < 2 || shape[1] % 2 != 0 || bytes_of(combined) == nullptr) {
        return false;
    }
    // Widened before the multiplication, so the byte count is computed in 64 bits.
    const uint64_t needed = static_cast<uint64_t>(combined.num_elements()) * combined.storage().element_bytes;
    return combined.storage().byte_size >= needed;
}

// Each half of a bias quantized per channel along dimension 1 (the
// channels that are split) takes the encodings of its own channels; a
// record per tensor, or per channel along another dimension, holds for both
// halves as it is.
void split_channel_encodings(const zun_nn_quant& combined, size_t half, zun_nn_quant& first, zun_nn_quant& second) {
    // With half = 8 and 16 encodings, the first tensor gets encodings 0 to 7 and the second 8 to
    // 15. On an early return both keep the record they came with. `combined` must be a different
    // object from both targets, since assign reads from it while they are overwritten.
    constexpr int32_t kSplitAxis = 1;
    if (!combined.per_channel || combined.axis != kSplitAxis || combined.channel_encodings.size() != 2 * half) {
        return;
    }
    const auto middle = combined.channel_encodings.begin() + static_cast<std::ptrdiff_t>(half);
    first.channel_encodings.assign(combined.channel_encodings.begin(), middle);
    second.channel_encodings.assign(middle, combined.channel_encodings.end());
}

}  // namespace

// The factory is held by reference and must outlive the transform.
zun_nn_graph_transform_ixo_split_bias::zun_nn_graph_transform_ixo_split_bias(zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "rnn_bias_separated"), mNodeFactory(factory) {
    mInfo = "separate lstm/gru/rnn bias from onnx into bias and recurrent bias";
}

int zun_nn_graph_transform_ixo_split_bias::transform(zun_nn_graph_base& graph, zun_nn_graph_matcher&, bool& changed) {
    for (zun_nn_op_type op : kRecurrentOps) {
        ZUN_RETURN_IF_ERROR(split_node_bias(graph, op, changed));
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_ixo_split_bias::split_node_bias(zun_nn_graph_base& graph, zun_nn_op_type op, bool& changed) {
    zun_nn_node_list nodes;
    ZUN_RETURN_IF_ERROR(graph.get_op_nodes(nodes, op));
    // The list is filled before the loop, so constants added by a split are not visited by it.
    for (zun_nn_node* node : nodes) {
        if (!require_bias_split(*node)) {
            continue;
        }
        ZUN_RETURN_IF_ERROR(create_bias_node(graph, *node));
        changed = true;
    }
    return ZUN_NN_SUCCESS;
}

bool zun_nn_graph_transform_ixo_split_bias::require_bias_split(const zun_nn_node& node) const {
    return node.get_tensor(ZUN_NN_PORT_INPUT, kBiasInput) != nullptr &&
           node.get_tensor(ZUN_NN_PORT_INPUT, kRecurrentBiasInput) == nullptr;
}

// Works in stages: check the ports and B, make B private, add the new constant, fill both halves,
// then rewire. Ownership changes on the way: the new node belongs to the graph once added, the
// recurrent tensor sits on its output port, and the bias half stays with this method until the
// producer takes it.
int zun_nn_graph_transform_ixo_split_bias::create_bias_node(zun_nn_graph_base& graph, zun_nn_node& node) {
    zun_nn_port* bias_port = node.get_port(ZUN_NN_PORT_INPUT, kBiasInput);
    zun_nn_port* recurrent_port = node.get_port(ZUN_NN_PORT_INPUT, kRecurrentBiasInput);
    zun_nn_port* feeding = bias_port != nullptr ? bias_port->pair_port(0) : nullptr;
    zun_nn_tensor* combined = bias_port != nullptr ? bias_port->tensor() : nullptr;
    if (recurrent_port == nullptr || feeding == nullptr || feeding->owner() == nullptr || combined == nullptr ||
        !splittable(*combined)) {
        return ZUN_NN_ERR_INVALID;
    }
    // The split replaces the producer's tensor for all its readers: another
    // reader keeps B only if this node gets a constant of its own first.
    ZUN_RETURN_IF_ERROR(zun_nn_transform_helper::make_constant_input_private(graph, node, kBiasInput, combined));
    // Looked up again because the step above can put a different constant behind the port; the
    // earlier pointer might name the shared producer.
    feeding = bias_port->pair_port(0);
    if (feeding == nullptr || feeding->owner() == nullptr || combined == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }

    const std::string recurrent_name = kRecurrentPrefix + combined->name();
    zun_nn_node* constant = mNodeFactory.create_node(CONSTANT_NODE, NOP, -1, -1);
    if (constant == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    constant->compiler_generated() = true;
    constant->name() = recurrent_name;
    const int added = graph.add_node(constant);
    if (added != ZUN_NN_SUCCESS) {
        // The graph did not accept the node, so it is still owned here.
        delete constant;
        return added;
    }
    // From here every early return leaves the new constant to the guard, until keep() is called.
    zun_nn_generated_node_guard guard(graph, constant);
    zun_nn_port* out = constant->get_port(ZUN_NN_PORT_OUTPUT, 0);
    if (out == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }

    zun_nn_tensor_shape half = combined->shape();
    // Exact, as splittable() admitted only an even count: [2, 16] becomes [2, 8].
    half[1] /= 2;
    zun_nn_tensor* recurrent =
        mNodeFactory.create_tensor(recurrent_name, combined->get_data_type(), half, combined->quantization());
    if (recurrent == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    out->set_tensor(recurrent);
    if (recurrent->alloc_storage() != ZUN_NN_SUCCESS) {
        return ZUN_NN_ERR_FAILED;
    }
    // split_bias_data writes plain row-major bytes, so the layout must be the default one. Set
    // before the clone, which is made from this tensor.
    recurrent->storage().layout.set_default(recurrent->rank());

    zun_nn_tensor* bias = recurrent->clone(false);
    if (bias == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    // The clone comes from the recurrent half, so B's name is put back on it.
    bias->name() = combined->name();
    split_channel_encodings(combined->quantization(), static_cast<size_t>(half[1]), bias->quantization(),
                            recurrent->quantization());
    const int split = split_bias_data(*combined, *bias, *recurrent);
    if (split != ZUN_NN_SUCCESS) {
        // No port holds this tensor yet, so it is freed by hand; the recurrent half is on the
        // constant's port.
        bias->destroy_and_delete();
        return split;
    }
    zun_nn_node* producer = feeding->owner();
    // `combined` is not read after this call, which takes it off the producer's output.
    int status = zun_nn_transform_helper::replace_output_tensor(
        *producer, producer->port_index(ZUN_NN_PORT_OUTPUT, feeding), bias);
    // A count of zero means no port took the tensor, so it is still owned here.
    if (bias->ref_count() == 0) {
        bias->destroy_and_delete();
    }
    const int joined = graph.add_edge(*out, *recurrent_port);
    if (joined == ZUN_NN_SUCCESS) {
        // Only a constant that really feeds input 4 stays in the graph.
        guard.keep();
    }
    return status | joined;
}

int zun_nn_graph_transform_ixo_split_bias::split_bias_data(const zun_nn_tensor& combined, zun_nn_tensor& bias,
                                                           zun_nn_tensor& recurrent_bias) {
    const uint8_t* from = bytes_of(combined);
    uint8_t* first = bytes_of(bias);
    uint8_t* second = bytes_of(recurrent_bias);
    if (from == nullptr || first == nullptr || second == nullptr || combined.shape().empty() ||
        combined.shape()[0] < 1) {
        return ZUN_NN_ERR_INVALID;
    }
    const size_t rows = static_cast<size_t>(combined.shape()[0]);
    // Bytes of one half row, taken from the allocated half so that element width and trailing
    // dimensions are included. For B of [2, 16] with 4-byte elements, the bias block has 64 bytes
    // and len is 32.
    const size_t len = bias.storage().byte_size / rows;
    const size_t half = rows * len;
    if (combined.storage().byte_size < 2 * half || recurrent_bias.storage().byte_size < half) {
        return ZUN_NN_ERR_INVALID;
    }
    // In that example row 1 reads the bias from byte 64 and the recurrent bias from byte 96, and
    // writes both at byte 32 of their blocks.
    for (size_t i = 0; i < rows; ++i) {
        std::memcpy(first + i * len, from + 2 * i * len, len);
        std::memcpy(second + i * len, from + (2 * i + 1) * len, len);
    }
    return ZUN_NN_SUCCESS;
}
