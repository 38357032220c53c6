/*
 * Removes SLICE and PAD pairs in which the pad restores the extent the slice cut off, provided
 * that no consumer can notice the changed values. transform takes the matches one by one:
 * cancel_out compares shapes, begins and ends with the pad amounts, then restored_values_unread
 * inspects the pad's consumers and their weights, and remove_nodes takes out the slice before the
 * pad. Both tests must pass, since equal geometry says nothing about the values in the restored
 * region. A pair that fails a test stays, and the pass goes on to the next.
 */
#include "transforms/generic/folding/zun_nn_graph_transform_bypass_slice_pad.h"

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "ir/nodes/properties/zun_nn_conv_properties.h"
#include "ir/nodes/properties/zun_nn_pad_properties.h"
#include "ir/nodes/properties/zun_nn_slice_properties.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_sub_graph.h"
#include "ir/zun_nn_tensor.h"
#include "ir/zun_nn_tensor_idx.h"
#include "transforms/generic/zun_nn_transform_helper.h"

using helper = zun_nn_transform_helper;

namespace {

// The node leaves the graph with whatever edges the bypass left it.
int bypass_and_remove(zun_nn_graph_base& graph, zun_nn_node& node) {
    const int status = helper::bypass_node(graph, node);
    return status | helper::remove_node_with_edges(graph, node);
}

// Whether slice entry i is undone by the pad's pair on its axis.
bool entry_restored(const zun_nn_slice_vectors& slice, size_t i, const zun_nn_padding& padding,
                    const zun_nn_tensor_shape& in, size_t out_rank) {
    const int32_t axis = slice.axes[i];
    // The negative test has to come first: cast to size_t, an axis of -1 would become a huge
    // index. Only after all four tests may a index the pads and the input shape.
    if (axis < 0 || static_cast<size_t>(axis) >= padding.pads.size() || static_cast<size_t>(axis) >= out_rank ||
        static_cast<size_t>(axis) >= in.size()) {
        return false;
    }
    const auto a = static_cast<size_t>(axis);
    const int64_t dim = in[a];
    // For a dimension of 10 sliced to [2, 7), the pad must be (2, 3): the begin equals 2, and 10 -
    // 7 leaves 3 behind the slice. The begin is compared as stored, so one counted from the end,
    // such as -8, does not match a pad of 2.
    return slice.begins[i] == padding.pads[a].first &&
           dim - zun_nn_slice_read_end(slice.ends[i], in[a]) == padding.pads[a].second;
}

// ---- whether the restored values reach an output ----

// The convolutions whose weights can hide a restored channel region.
constexpr zun_nn_op_type kChannelReaders[] = {CONV2D, FUSED_CONVOLUTION};

bool reads_channels_through_weights(const zun_nn_node& node) {
    for (zun_nn_op_type op : kChannelReaders) {
        if (node.type() == OP_NODE && node.op_type() == op) {
            return true;
        }
    }
    return false;
}

// Whether a stored weight element stands for real zero: raw value -offset
// for integer types (q + offset = 0), 0 for FLOAT32. False for any other
// element type.
bool weight_is_zero(const uint8_t* at, zun_nn_data_type type, int32_t offset) {
    int64_t raw = 0;
    switch (type) {
        case ZUN_NN_FLOAT32: {
            float value = 0.0f;
            // Copied byte by byte because the address into the weight bytes need not be aligned
            // for the type.
            std::memcpy(&value, at, sizeof(value));
            // Negative zero also compares equal to 0, while NaN does not.
            return value == 0.0f;
        }
        case ZUN_NN_INT8:
        case ZUN_NN_INT4:
            // An INT4 weight is read as a whole signed byte, one element per byte, just like INT8.
            raw = static_cast<int8_t>(*at);
            break;
        case ZUN_NN_UINT8:
            raw = *at;
            break;
        case ZUN_NN_INT16: {
            int16_t value = 0;
            std::memcpy(&value, at, sizeof(value));
            raw = value;
            break;
        }
        case ZUN_NN_INT32: {
            int32_t value = 0;
            std::memcpy(&value, at, sizeof(value));
            raw = value;
            break;
        }
        default:
            // An unknown type counts as not zero, which keeps the pair in the graph.
            return false;
    }
    // A UINT8 weight of 128 with offset -128 gives 0 and so stands for real zero. The sum is taken
    // in 64 bits, so a large INT32 weight plus its offset cannot overflow.
    return raw + offset == 0;
}

// The offset every channel of a weight record shares; false when they differ.
bool shared_offset(const zun_nn_quant& quant, int32_t& offset) {
    offset = quant.encoding.offset;
    if (quant.type == ZUN_NN_QUANT_NONE) {
        offset = 0;
        return true;
    }
    if (!quant.per_channel) {
        return true;
    }
    // Offsets of -5 and -5 give -5, while -5 and 0 are refused, because the caller tests the whole
    // tensor against one offset. With an empty list the loop does not run and the record's own
    // offset stands. After a false result the value in offset must not be used.
    for (const zun_nn_quant_tf& channel : quant.channel_encodings) {
        if (channel.offset != quant.channel_encodings.front().offset) {
            return false;
        }
        offset = channel.offset;
    }
    return true;
}

// Whether `reader` takes the padded tensor (of `shape`) on input 0 as a
// convolution of one group whose constant weights are zero for every input
// channel the pad restored, and the pad restores nothing but channels: then
// no restored value reaches the convolution's result.
bool reads_restored_through_zero_weights(const zun_nn_node& reader, int input, const zun_nn_padding& padding,
                                         const zun_nn_tensor_shape& shape) {
    const auto* record = dynamic_cast<const zun_nn_conv_properties*>(reader.properties());
    const zun_nn_tensor* weight = reader.get_tensor(ZUN_NN_PORT_INPUT, 1);
    const int channel_dim = reader.get_dim_index(0, 1);
    const int weight_dim = reader.get_dim_index(1, 1);
    // The test relies on weight channel i multiplying input channel i. That needs a single group
    // and equal channel counts: with 24 channels in 2 groups, the weights would have only 12 input
    // channels. The weights must also be constant, or the zeros found now might not be there at
    // run time. The range checks stand before the shape lookups they protect.
    if (!reads_channels_through_weights(reader) || input != 0 || record == nullptr || record->group() > 1 ||
        weight == nullptr || !weight->is_const() || channel_dim < 0 || static_cast<size_t>(channel_dim) >= shape.size() ||
        weight_dim < 0 || weight_dim >= weight->rank() ||
        weight->shape()[static_cast<size_t>(weight_dim)] != shape[static_cast<size_t>(channel_dim)]) {
        return false;
    }
    for (size_t a = 0; a < padding.pads.size(); ++a) {
        const bool padded = padding.pads[a].first != 0 || padding.pads[a].second != 0;
        // Zero weights hide whole input channels only. A restored row or column also lies in
        // channels with non-zero weights and would reach the result.
        if (padded && a != static_cast<size_t>(channel_dim)) {
            return false;
        }
    }
    // A pad list too short to cover the channel dimension restores no channels, hence (0, 0), for
    // which the loop below finds nothing to test.
    const auto& restored = static_cast<size_t>(channel_dim) < padding.pads.size()
                               ? padding.pads[static_cast<size_t>(channel_dim)]
                               : std::pair<int32_t, int32_t>(0, 0);
    const int64_t channels = shape[static_cast<size_t>(channel_dim)];
    const zun_nn_tensor_storage& storage = weight->storage();
    const uint64_t count = weight->num_elements();
    int32_t offset = 0;
    // The loop below reads count elements, so storage that is absent or smaller than the shape
    // requires is refused here.
    if (!shared_offset(weight->quantization(), offset) || storage.data == nullptr || storage.element_bytes == 0 ||
        static_cast<uint64_t>(storage.byte_size) < count * storage.element_bytes) {
        return false;
    }
    const uint8_t* data = storage.data + storage.byte_offset;
    zun_nn_tensor_idx position(weight->shape());
    // i and position advance together: i finds the element's bytes, position tells which input
    // channel it belongs to.
    for (uint64_t i = 0; i < count; ++i, ++position) {
        const int64_t channel = position.index()[static_cast<size_t>(weight_dim)];
        // With 24 channels and a pad of (0, 8), channels 16 to 23 are restored and need zero
        // weights; channels 0 to 15 may hold anything.
        const bool is_restored = channel < restored.first || channel >= channels - restored.second;
        if (is_restored && !weight_is_zero(data + i * storage.element_bytes, weight->get_data_type(), offset)) {
            return false;
        }
    }
    return true;
}

// Whether removing the pair leaves every output as it was: the pair puts
// the fill value where the slice cut; without it the original values stand
// there. Only consumers that provably ignore that region allow the removal.
bool restored_values_unread(const zun_nn_node& pad) {
    const zun_nn_port* out = pad.get_port(ZUN_NN_PORT_OUTPUT, 0);
    const zun_nn_tensor* padded = pad.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    const auto* record = dynamic_cast<const zun_nn_pad_properties*>(pad.properties());
    // A pad without consumers is kept as well: with no reader to inspect, nothing shows that its
    // values go unused.
    if (out == nullptr || padded == nullptr || record == nullptr || out->pair_count() == 0) {
        return false;
    }
    for (unsigned i = 0; i < out->pair_count(); ++i) {
        zun_nn_port* far = out->pair_port(i);
        const zun_nn_node* reader = far != nullptr ? far->owner() : nullptr;
        // One consumer that fails the test keeps the pair. The input index matters because a node
        // may read the same tensor elsewhere too, for instance as its weights, where the restored
        // values would count.
        if (reader == nullptr ||
            !reads_restored_through_zero_weights(*reader, reader->port_index(ZUN_NN_PORT_INPUT, far),
                                                 record->padding(), padded->shape())) {
            return false;
        }
    }
    return true;
}

}  // namespace

const zun_nn_graph_pattern zun_nn_graph_transform_bypass_slice_pad::pattern({{OP_NODE, PAD}},
                                                                            {zun_nn_graph_pattern({{OP_NODE, SLICE}})});

zun_nn_graph_transform_bypass_slice_pad::zun_nn_graph_transform_bypass_slice_pad(zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "fold slice + pad") {
    mInfo = "fold slices and pads that cancel each other out";
}

int zun_nn_graph_transform_bypass_slice_pad::transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher,
                                                       bool& changed) {
    std::vector<zun_nn_sub_graph> matches;
    ZUN_RETURN_IF_ERROR(matcher.match(pattern, matches));
    for (const zun_nn_sub_graph& match : matches) {
        matcher.focus(match);
        zun_nn_node* slice = subgraph_op_node(match, 0, SLICE);
        zun_nn_node* pad = subgraph_op_node(match, 1, PAD);
        if (slice == nullptr || pad == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        bool cancel = false;
        ZUN_RETURN_IF_ERROR(cancel_out(*slice, *pad, cancel));
        // The geometry is settled first, and the weights are scanned only for pairs that cancel. A
        // pair that does not cancel is no error: cancel_out then returns 0 and leaves cancel
        // false.
        if (cancel && restored_values_unread(*pad)) {
            ZUN_RETURN_IF_ERROR(remove_nodes(slice, pad, graph));
            changed = true;
        }
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_bypass_slice_pad::cancel_out(const zun_nn_node& slice, const zun_nn_node& pad,
                                                        bool& cancel) const {
    cancel = false;
    if (slice.port_count(ZUN_NN_PORT_OUTPUT) > 1) {
        return ZUN_NN_SUCCESS;
    }
    const zun_nn_tensor* in = slice.get_tensor(ZUN_NN_PORT_INPUT, 0);
    const zun_nn_tensor* padded = pad.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    const zun_nn_tensor* sliced = slice.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (in == nullptr || padded == nullptr || sliced == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // Equal shapes also rule out a pad that grows an axis the slice never cut, so the loop below
    // only has to go through the slice's entries and not through all the pads.
    if (!in->valid_shape() || !padded->valid_shape() || in->shape() != padded->shape()) {
        return ZUN_NN_SUCCESS;
    }
    const auto* slice_record = dynamic_cast<const zun_nn_slice_properties*>(slice.properties());
    const auto* pad_record = dynamic_cast<const zun_nn_pad_properties*>(pad.properties());
    if (slice_record == nullptr || pad_record == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const zun_nn_padding& padding = pad_record->padding();
    if (padding.type != ZUN_NN_PADDING_CUSTOM) {
        return ZUN_NN_SUCCESS;
    }
    const zun_nn_slice_vectors& box = slice_record->slice_vectors();
    // The loop uses one index for all three lists, so their lengths have to agree before it
    // starts.
    if (box.axes.size() != box.begins.size() || box.axes.size() != box.ends.size()) {
        return ZUN_NN_ERR_INVALID;
    }
    for (size_t i = 0; i < box.axes.size(); ++i) {
        if (!entry_restored(box, i, padding, in->shape(), sliced->shape().size())) {
            return ZUN_NN_SUCCESS;
        }
    }
    cancel = true;
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_bypass_slice_pad::remove_nodes(zun_nn_node* first, zun_nn_node* second,
                                                          zun_nn_graph_base& graph) {
    if (first == nullptr || second == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // From P -> slice -> pad -> C this leaves P -> pad -> C, and the second call leaves P -> C.
    // The pad is not touched if the first step fails.
    ZUN_RETURN_IF_ERROR(bypass_and_remove(graph, *first));
    return bypass_and_remove(graph, *second);
}
