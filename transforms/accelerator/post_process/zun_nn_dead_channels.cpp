#include "transforms/accelerator/post_process/zun_nn_dead_channels.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "transforms/accelerator/folding/zun_nn_fold_saturation.h"
#include "transforms/accelerator/zun_nn_accel_transform_util.h"

namespace {

using util = zun_nn_accel_transform_util;

constexpr int kWeightPort = 1;

// Whether every channel encoding has the offset of the first.
bool equal_offsets(const zun_nn_quant& q) {
    for (const zun_nn_quant_tf& e : q.channel_encodings) {
        if (e.offset != q.channel_encodings.front().offset) {
            return false;
        }
    }
    return true;
}

// Per channel of `record` (one encoding per channel along its axis):
// whether every value of `weight`, read through the weight's own record, is
// 0 there. Empty where the values cannot be read, the record's channels do
// not match the weight's dimension, or they differ in offset (which the
// node is refused for).
std::vector<bool> zero_channels(const zun_nn_tensor& weight, const zun_nn_quant& record) {
    const size_t channels = record.channel_encodings.size();
    const size_t stride = zun_nn_fold_saturation::stride_along(weight, record.axis);
    if (!record.per_channel || channels == 0 || stride == 0 ||
        static_cast<size_t>(weight.shape()[static_cast<size_t>(record.axis)]) != channels || !equal_offsets(record)) {
        return {};
    }
    std::vector<bool> zero(channels, true);
    size_t undecided = channels;
    // Every layer's weights are scanned, twice a compile: a live layer shows
    // each channel's first nonzero weight early, and the scan ends there.
    const bool read = zun_nn_fold_saturation::scan_constant(weight, [&](size_t i, double v) {
        const size_t c = (i / stride) % channels;
        if (v != 0.0 && zero[c]) {
            zero[c] = false;
            --undecided;
        }
        return undecided > 0;
    });
    return read ? zero : std::vector<bool>{};
}

// The channel of the largest weight scale (the first of equals).
size_t largest_channel(const zun_nn_quant& q) {
    size_t largest = 0;
    for (size_t c = 1; c < q.channel_encodings.size(); ++c) {
        if (q.channel_encodings[c].scale > q.channel_encodings[largest].scale) {
            largest = c;
        }
    }
    return largest;
}

// Whether the bias can follow its channels onto another scale: absent, or
// a constant INT32 with one encoding of offset 0 per channel, one element
// each.
bool bias_follows(const zun_nn_tensor* bias, size_t channels) {
    if (bias == nullptr) {
        return true;
    }
    const zun_nn_quant& q = bias->quantization();
    if (!bias->is_const() || bias->get_data_type() != ZUN_NN_INT32 || !q.per_channel ||
        q.channel_encodings.size() != channels || bias->num_elements() != channels) {
        return false;
    }
    for (const zun_nn_quant_tf& e : q.channel_encodings) {
        if (e.offset != 0 || !(e.scale > 0.0f) || !std::isfinite(e.scale)) {
            return false;
        }
    }
    return true;
}

// Channel c of the bias put on channel `to`'s encoding: the integer nearest
// its real value there (no larger in magnitude than before, since `to`'s
// step is the coarser).
int move_bias(zun_nn_tensor& bias, size_t c, size_t to) {
    int64_t stored = 0;
    ZUN_RETURN_IF_ERROR(util::read_integer_at(bias, c, stored));
    zun_nn_quant& q = bias.quantization();
    const double ratio =
        static_cast<double>(q.channel_encodings[c].scale) / static_cast<double>(q.channel_encodings[to].scale);
    // Saturated in double first: records that disagree could ask for more
    // than any integer holds.
    const double value = std::clamp(static_cast<double>(stored) * ratio, -2147483648.0, 2147483647.0);
    const int32_t moved = util::saturate_int32(static_cast<int64_t>(std::llround(value)));
    zun_nn_tensor_storage& storage = bias.storage();
    if (storage.data == nullptr || storage.byte_size / sizeof(int32_t) <= c) {
        return ZUN_NN_ERR_INVALID;
    }
    std::memcpy(storage.data + storage.byte_offset + c * sizeof(int32_t), &moved, sizeof(moved));
    q.channel_encodings[c] = q.channel_encodings[to];
    return ZUN_NN_SUCCESS;
}

}  // namespace

std::vector<size_t> zun_nn_dead_channels::dead_channels(const zun_nn_tensor& weight, const zun_nn_quant& record) {
    const std::vector<bool> zero = zero_channels(weight, record);
    std::vector<size_t> dead;
    if (zero.empty()) {
        return dead;
    }
    const float largest = record.channel_encodings[largest_channel(record)].scale;
    for (size_t c = 0; c < zero.size(); ++c) {
        if (zero[c] && record.channel_encodings[c].scale != largest) {
            dead.push_back(c);
        }
    }
    return dead;
}

void zun_nn_dead_channels::onto_largest(zun_nn_quant& record, const std::vector<size_t>& channels) {
    const size_t largest = largest_channel(record);
    for (size_t c : channels) {
        if (c < record.channel_encodings.size()) {
            record.channel_encodings[c] = record.channel_encodings[largest];
        }
    }
}

int zun_nn_dead_channels::rescale(zun_nn_graph_base& graph, zun_nn_node& node, size_t& rescaled) {
    rescaled = 0;
    const zun_nn_tensor* weight = node.get_tensor(ZUN_NN_PORT_INPUT, kWeightPort);
    if (weight == nullptr || weight->get_data_type() == ZUN_NN_FLOAT32) {
        return ZUN_NN_SUCCESS;
    }
    const std::vector<size_t> dead = dead_channels(*weight, weight->quantization());
    zun_nn_port* bias_port = zun_nn_helper::get_bias_port(node);
    const zun_nn_tensor* bias = bias_port != nullptr ? bias_port->tensor() : nullptr;
    if (dead.empty() || !bias_follows(bias, weight->quantization().channel_encodings.size())) {
        return ZUN_NN_SUCCESS;
    }
    zun_nn_tensor* own_weight = nullptr;
    ZUN_RETURN_IF_ERROR(util::own_input_tensor(graph, node, kWeightPort, own_weight));
    zun_nn_tensor* own_bias = nullptr;
    if (bias != nullptr) {
        ZUN_RETURN_IF_ERROR(
            util::own_input_tensor(graph, node, node.port_index(ZUN_NN_PORT_INPUT, bias_port), own_bias));
    }
    const size_t largest = largest_channel(own_weight->quantization());
    for (size_t c : dead) {
        if (own_bias != nullptr) {
            ZUN_RETURN_IF_ERROR(move_bias(*own_bias, c, largest));
        }
    }
    onto_largest(own_weight->quantization(), dead);
    rescaled = dead.size();
    return ZUN_NN_SUCCESS;
}
