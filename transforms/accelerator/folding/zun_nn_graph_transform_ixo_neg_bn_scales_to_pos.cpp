/*
 * Makes the fused batch norm scales of offloaded convolutions and deconvolutions non-negative by
 * flipping the sign of the weights and bias in the affected output channels. transform picks the
 * nodes and hands them one by one to fold_negatives, which copies the scales into a local vector
 * and derives a flag per channel from it. Those two vectors link the later steps: private copies
 * of the constants, the lift of values that have no negation, the multiplication by sign tensors,
 * and last the new scales and zero point. The order matters, because the lift has to precede the
 * multiplication.
 */
#include "transforms/accelerator/folding/zun_nn_graph_transform_ixo_neg_bn_scales_to_pos.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <vector>

#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_postprocess_properties.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "ir/zun_nn_tensor_idx.h"
#include "lowering/ixo_nn_helper.h"
#include "tensor_math/zun_nn_tensor_util.h"
#include "transforms/accelerator/zun_nn_accel_transform_util.h"
#include "transforms/generic/zun_nn_fold_tensor_math.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

using tensor_math = zun_nn_fold_tensor_math;
using tensor_ptr = zun_nn_fold_tensor_math::tensor_ptr;

// Graphs whose graph_type() differs are left alone with success, because fold_negatives copies the
// scales out as raw int32 values.
constexpr int kFixedPointGraph = 0;

// Weight and bias types whose -1 has every bit of the element set (four-bit
// values are held one per byte, sign-extended), with the range of values
// each may hold.
struct negatable_type {
    zun_nn_data_type type;
    // The limits follow the logical type, not the storage width: an INT4 element fills a byte but
    // holds only -8 to 7, so the byte's own range would miss that -8 has no negation.
    int64_t min;
    int64_t max;
};

constexpr negatable_type kNegatableTypes[] = {
    {ZUN_NN_INT8, INT8_MIN, INT8_MAX},    {ZUN_NN_INT4, -8, 7},
    {ZUN_NN_INT16, INT16_MIN, INT16_MAX}, {ZUN_NN_INT32, INT32_MIN, INT32_MAX},
    {ZUN_NN_INT64, INT64_MIN, INT64_MAX},
};

// The returned pointer leads into the static table, so it stays valid for the caller; null means
// the type has no row.
const negatable_type* negatable(zun_nn_data_type type) {
    const auto* row = std::find_if(std::begin(kNegatableTypes), std::end(kNegatableTypes),
                                   [type](const negatable_type& entry) { return entry.type == type; });
    return row != std::end(kNegatableTypes) ? row : nullptr;
}

bool has_minus_one(zun_nn_data_type type) { return negatable(type) != nullptr; }

// Copying the bytes instead of casting the pointer means `at` needs no alignment. T is signed, so
// widening extends the sign: the byte 0x80 read as int8_t gives -128.
template <typename T>
int64_t load_signed(const uint8_t* at) {
    T value;
    std::memcpy(&value, at, sizeof(T));
    return value;
}

template <typename T>
void store_signed(uint8_t* at, int64_t value) {
    const T narrow = static_cast<T>(value);
    std::memcpy(at, &narrow, sizeof(T));
}

// The element at `at` as a signed value of `bytes` bytes (1, 2, 4 or 8).
int64_t read_signed(const uint8_t* at, uint32_t bytes) {
    switch (bytes) {
        case 1:
            return load_signed<int8_t>(at);
        case 2:
            return load_signed<int16_t>(at);
        case 4:
            return load_signed<int32_t>(at);
        // Any other width is read as 8 bytes, so the caller has to filter widths first, as
        // lift_unnegatable does.
        default:
            return load_signed<int64_t>(at);
    }
}

// `value` (which fits) into the element at `at`.
void write_signed(uint8_t* at, uint32_t bytes, int64_t value) {
    switch (bytes) {
        case 1:
            return store_signed<int8_t>(at, value);
        case 2:
            return store_signed<int16_t>(at, value);
        case 4:
            return store_signed<int32_t>(at, value);
        default:
            return store_signed<int64_t>(at, value);
    }
}

// A value below -max of its type has no negation in it: the multiplication
// by -1 would wrap it back to itself (INT8 -128) or out of range (INT4 -8
// to 8, packed back to -8). Such values of the flagged channels (along
// tensor dimension `dim`) move up to -max first, so that their flip
// saturates at max. The number of values moved; 0 for a tensor that is not
// dense or of another type (the multiplication reports those).
size_t lift_unnegatable(zun_nn_tensor& tensor, int dim, const std::vector<bool>& negative) {
    const negatable_type* limits = negatable(tensor.get_data_type());
    zun_nn_tensor_storage& storage = tensor.storage();
    const uint32_t bytes = storage.element_bytes;
    const uint64_t count = tensor.num_elements();
    // These tests come before the data pointer is formed. The size test turns away a tensor whose
    // bytes cannot hold count full elements, which the loop below would overrun.
    if (limits == nullptr || storage.data == nullptr || dim < 0 || dim >= tensor.rank() ||
        (bytes != 1 && bytes != 2 && bytes != 4 && bytes != 8) ||
        static_cast<uint64_t>(storage.byte_size) < count * bytes) {
        return 0;
    }
    uint8_t* data = storage.data + storage.byte_offset;
    size_t lifted = 0;
    zun_nn_tensor_idx position(tensor.shape());
    // The running number and the coordinates advance together: i finds the bytes, position tells
    // which channel they belong to.
    for (uint64_t i = 0; i < count; ++i, ++position) {
        const size_t channel = static_cast<size_t>(position.index()[static_cast<size_t>(dim)]);
        uint8_t* at = data + i * bytes;
        // Only the minimum of the type passes the last test: for INT8, -128 < -127 holds and -127
        // < -127 does not. So -128 is stored as -127, which the later multiplication turns into
        // 127.
        if (channel < negative.size() && negative[channel] && read_signed(at, bytes) < -limits->max) {
            write_signed(at, bytes, -limits->max);
            ++lifted;
        }
    }
    return lifted;
}

// -v, with the most negative value going to the largest instead of
// overflowing.
int32_t negated(int32_t value) {
    return value == std::numeric_limits<int32_t>::min() ? std::numeric_limits<int32_t>::max() : -value;
}

// Sets the flagged channels of a rank-1 tensor of ones to -1.
void put_minus_ones(zun_nn_tensor& signs, const std::vector<bool>& negative) {
    zun_nn_tensor_storage& storage = signs.storage();
    uint8_t* data = storage.data + storage.byte_offset;
    for (size_t i = 0; i < negative.size(); ++i) {
        if (negative[i]) {
            // In two's complement a value with all bits set is -1 at any width, so one memset
            // serves every element size; four bytes of 0xFF are the int32 -1. Channels without a
            // flag keep their 1.
            std::memset(data + i * storage.element_bytes, 0xFF, storage.element_bytes);
        }
    }
}

// The weight's zero point: the per-tensor offset, or the shared offset of
// the channels (2 when they differ).
int weight_offset(const zun_nn_quant& quant, int32_t& offset) {
    offset = quant.encoding.offset;
    // A record marked per-channel that has no channel encodings falls back to the per-tensor
    // offset.
    if (!quant.per_channel || quant.channel_encodings.empty()) {
        return ZUN_NN_SUCCESS;
    }
    offset = quant.channel_encodings.front().offset;
    for (const zun_nn_quant_tf& encoding : quant.channel_encodings) {
        // Channel offsets 3, 3, 3 give 3, while 3, 3, 4 are refused: the caller reasons with a
        // single zero point for the whole weight.
        if (encoding.offset != offset) {
            return ZUN_NN_ERR_UNSUPPORTED;
        }
    }
    return ZUN_NN_SUCCESS;
}

// The tensor on `port` of the node, made private to the node.
int private_tensor(zun_nn_graph_base& graph, zun_nn_node& node, zun_nn_port* port, zun_nn_tensor*& tensor) {
    const int input = port != nullptr ? node.port_index(ZUN_NN_PORT_INPUT, port) : -1;
    // A null port arrives here as -1, so a missing input is reported before the helper is asked
    // for a copy.
    if (input < 0) {
        return ZUN_NN_ERR_INVALID;
    }
    return zun_nn_transform_helper::make_constant_input_private(graph, node, input, tensor);
}

// Where the scales half of a post-process tensor starts.
uint8_t* scales_of(zun_nn_tensor& pp) {
    zun_nn_tensor_storage& storage = pp.storage();
    // The split follows the byte size: with 4 channels the tensor has 32 bytes, so s_0 starts 16
    // bytes in, right behind o_3.
    return storage.data + storage.byte_offset + storage.byte_size / 2;
}

}  // namespace

zun_nn_graph_transform_ixo_neg_bn_scales_to_pos::zun_nn_graph_transform_ixo_neg_bn_scales_to_pos(
    zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "neg_fused_bn_scales_to_positive") {
    mInfo = "move the negatives in fused batch norm scales into the weights";
}

int zun_nn_graph_transform_ixo_neg_bn_scales_to_pos::transform(zun_nn_graph_base& graph, zun_nn_graph_matcher&,
                                                               bool& changed) {
    changed = false;
    if (graph.graph_type() != kFixedPointGraph) {
        return ZUN_NN_SUCCESS;
    }
    zun_nn_node_list nodes;
    ZUN_RETURN_IF_ERROR(zun_nn_accel_transform_util::get_op_nodes(graph, {FUSED_CONVOLUTION, FUSED_DECONV}, nodes));
    for (zun_nn_node* node : nodes) {
        const zun_nn_postprocess_properties* record = zun_nn_accel_transform_util::post_process_record(*node);
        if (!ixo_nn_helper::is_offloaded(*node) || record == nullptr || !record->get_fused_bn()) {
            continue;
        }
        bool folded = false;
        const int status = fold_negatives(graph, *node, folded);
        // Recorded before the status is examined, so that an edit is reported even when this or a
        // later node ends the pass.
        changed = changed || folded;
        if (status != ZUN_NN_SUCCESS) {
            zun_nn_logging::error("Could not fold in negative bn scales for node %s (id: %d)", node->name().c_str(),
                                  node->id());
            return status;
        }
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_ixo_neg_bn_scales_to_pos::fold_negatives(zun_nn_graph_base& graph, zun_nn_node& node,
                                                                    bool& changed) {
    zun_nn_tensor* weight = zun_nn_helper::get_weight_tensor(node);
    zun_nn_tensor* bias = zun_nn_helper::get_bias_tensor(node);
    zun_nn_tensor* pp = zun_nn_helper::get_pp_tensor(node);
    if (weight == nullptr || bias == nullptr || pp == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const int channels = node.get_dim(1, 0);
    const zun_nn_tensor_storage& storage = pp->storage();
    const size_t count = channels > 0 ? static_cast<size_t>(channels) : 0;
    // Three channels need 6 elements; in 24 bytes the scales start at 12, and 12 + 12 just fits.
    // The raw copy below and the write-back at the end both rely on the second half holding count
    // int32 values.
    if (channels < 0 || pp->num_elements() != 2 * count || storage.data == nullptr ||
        storage.byte_size / 2 + 4 * count > storage.byte_size) {
        zun_nn_logging::error("Tensor size mismatch for bn negative folding");
        return ZUN_NN_ERR_INVALID;
    }
    std::vector<int32_t> scales(count);
    std::memcpy(scales.data(), scales_of(*pp), count * sizeof(int32_t));
    std::vector<bool> negative(count);
    bool any_negative = false;
    bool any_positive = false;
    for (size_t i = 0; i < count; ++i) {
        // A zero scale counts as neither negative nor positive: its channel is not flipped, and it
        // does not stand in the way of a non-zero offset.
        negative[i] = scales[i] < 0;
        any_negative = any_negative || scales[i] < 0;
        any_positive = any_positive || scales[i] > 0;
    }
    // Leaving here spares nodes without a negative scale the private copies; a node with zero
    // channels also ends here.
    if (!any_negative) {
        return ZUN_NN_SUCCESS;
    }

    // Every check comes before the first edit.
    const bool negatable = has_minus_one(weight->get_data_type());
    // Only logged at this point. The status follows after the offset checks, so a node that fails
    // both reports the offset's status.
    if (!negatable) {
        zun_nn_logging::error("Failed to add negative values");
    }
    int32_t offset = 0;
    ZUN_RETURN_IF_ERROR(weight_offset(weight->quantization(), offset));
    // Flipping a weight q around the zero point o needs the zero point -o, since -(q - o) = (-q) -
    // (-o). Channels of both signs would need o and -o at once, which one shared value cannot
    // give.
    if (offset != 0 && any_positive) {
        zun_nn_logging::error("Can't support the non-zero offset when bn scale both has negative and positive value");
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    if (!negatable) {
        return ZUN_NN_ERR_INVALID;
    }
    tensor_ptr weight_signs(zun_nn_tensor_util::ones({channels}, weight->get_data_type()));
    tensor_ptr bias_signs(zun_nn_tensor_util::ones({channels}, ZUN_NN_INT32));
    if (!weight_signs || !bias_signs) {
        return ZUN_NN_ERR_FAILED;
    }
    put_minus_ones(*weight_signs, negative);
    put_minus_ones(*bias_signs, negative);

    // Each call may point its variable at a new tensor, so the edits below must go through the
    // updated pointers. Writing to a constant that is still shared would flip it for its other
    // readers too.
    ZUN_RETURN_IF_ERROR(private_tensor(graph, node, zun_nn_helper::get_weight_port(node), weight));
    ZUN_RETURN_IF_ERROR(private_tensor(graph, node, zun_nn_helper::get_bias_port(node), bias));
    ZUN_RETURN_IF_ERROR(private_tensor(graph, node, zun_nn_helper::get_pp_port(node), pp));
    // The channels are logical dimension 0 of the weight; the tensor may store them along another
    // dimension, and both the lift and the multiplication need that one.
    const int channel_dim = node.get_dim_index(1, 0);
    // The counts are added rather than joined with ||, so the bias is lifted even when the weight
    // already had values to move.
    if (lift_unnegatable(*weight, channel_dim, negative) + lift_unnegatable(*bias, 0, negative) > 0) {
        zun_nn_logging::warn("Weights or bias of node %s (id: %d) saturated where a negative bn scale flipped them",
                             node.name().c_str(), node.id());
    }
    int status = tensor_math::scale_along(*weight, *weight_signs, channel_dim);
    if (status == ZUN_NN_SUCCESS) {
        status = tensor_math::multiply_in_place(*bias, *bias_signs);
    }
    if (status != ZUN_NN_SUCCESS) {
        changed = false;
        zun_nn_logging::error("Failed to multiply weights/bias by negative one");
        return status;
    }
    // Looked up again because pp may now be a private copy. The magnitudes are written only after
    // both multiplications succeeded.
    uint8_t* positive = scales_of(*pp);
    for (size_t i = 0; i < count; ++i) {
        if (negative[i]) {
            // Taken from the values read at the start: scales 5, -7, 0 end as 5, 7, 0, and only
            // the flagged entry is rewritten.
            const int32_t value = negated(scales[i]);
            std::memcpy(positive + i * sizeof(int32_t), &value, sizeof(int32_t));
        }
    }
    // Reached with a non-zero offset only when no scale was positive. With q = 5 and o = 3 the
    // distance is 2; after the flip, -5 - (-3) = -2, the same weight with its sign turned.
    if (offset != 0 && !weight->quantization().per_channel) {
        weight->quantization().encoding.offset = negated(offset);
    }
    changed = true;
    return ZUN_NN_SUCCESS;
}
