#include "transforms/accelerator/post_process/zun_nn_dead_channels.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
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

// Whether every value of channel c of `weight`, read through the weight's
// own record, is 0; false in `read` where one cannot be read.
bool zero_channel(const zun_nn_tensor& weight, int axis, size_t c, bool& read) {
    bool zero = true;
    read = zun_nn_fold_saturation::scan_channel(weight, axis, c, [&zero](double v) {
        zero = v == 0.0;
        return zero;
    });
    return zero;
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
// its real value there, saturated where the step is finer.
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

zun_nn_dead_channels::moves zun_nn_dead_channels::dead_channels(const zun_nn_tensor& weight,
                                                               const zun_nn_quant& record,
                                                               const std::function<bool(size_t, float)>& fits) {
    moves found;
    const size_t channels = record.channel_encodings.size();
    if (!record.per_channel || channels == 0 || zun_nn_fold_saturation::stride_along(weight, record.axis) == 0 ||
        static_cast<size_t>(weight.shape()[static_cast<size_t>(record.axis)]) != channels || !equal_offsets(record)) {
        return found;
    }
    // The reference is the first live channel by falling scale: the
    // channels before it are dead, and only those (with any whose bias does
    // not fit its own step) are read whole. A live layer reads its largest
    // channel up to its first nonzero weight.
    std::vector<size_t> order(channels);
    for (size_t c = 0; c < channels; ++c) {
        order[c] = c;
    }
    std::stable_sort(order.begin(), order.end(), [&record](size_t a, size_t b) {
        return record.channel_encodings[a].scale > record.channel_encodings[b].scale;
    });
    std::vector<bool> zero(channels, false);
    size_t live = channels;
    for (size_t k = 0; k < channels && live == channels; ++k) {
        bool read = false;
        zero[order[k]] = zero_channel(weight, record.axis, order[k], read);
        if (!read) {
            return found;
        }
        live = zero[order[k]] ? live : k;
    }
    found.reference = order[live < channels ? live : 0];
    const float reference = record.channel_encodings[found.reference].scale;
    for (size_t k = 0; k < channels; ++k) {
        const size_t c = order[k];
        const float scale = record.channel_encodings[c].scale;
        if (scale == reference) {
            continue;
        }
        const bool known = k <= live;
        bool dead = known && zero[c] && scale > reference;
        if (!dead && fits && !fits(c, scale)) {
            bool read = true;
            dead = known ? zero[c] : zero_channel(weight, record.axis, c, read) && read;
        }
        if (dead) {
            found.channels.push_back(c);
        }
    }
    std::sort(found.channels.begin(), found.channels.end());
    return found;
}

void zun_nn_dead_channels::onto_reference(zun_nn_quant& record, const moves& dead) {
    for (size_t c : dead.channels) {
        if (c < record.channel_encodings.size() && dead.reference < record.channel_encodings.size()) {
            record.channel_encodings[c] = record.channel_encodings[dead.reference];
        }
    }
}

int zun_nn_dead_channels::rescale(zun_nn_graph_base& graph, zun_nn_node& node, size_t& rescaled) {
    rescaled = 0;
    const zun_nn_tensor* weight = node.get_tensor(ZUN_NN_PORT_INPUT, kWeightPort);
    if (weight == nullptr || weight->get_data_type() == ZUN_NN_FLOAT32) {
        return ZUN_NN_SUCCESS;
    }
    const moves dead = dead_channels(*weight, weight->quantization());
    zun_nn_port* bias_port = zun_nn_helper::get_bias_port(node);
    const zun_nn_tensor* bias = bias_port != nullptr ? bias_port->tensor() : nullptr;
    if (dead.channels.empty() || !bias_follows(bias, weight->quantization().channel_encodings.size())) {
        return ZUN_NN_SUCCESS;
    }
    zun_nn_tensor* own_weight = nullptr;
    ZUN_RETURN_IF_ERROR(util::own_input_tensor(graph, node, kWeightPort, own_weight));
    zun_nn_tensor* own_bias = nullptr;
    if (bias != nullptr) {
        ZUN_RETURN_IF_ERROR(
            util::own_input_tensor(graph, node, node.port_index(ZUN_NN_PORT_INPUT, bias_port), own_bias));
    }
    for (size_t c : dead.channels) {
        if (own_bias != nullptr) {
            ZUN_RETURN_IF_ERROR(move_bias(*own_bias, c, dead.reference));
        }
    }
    onto_reference(own_weight->quantization(), dead);
    rescaled = dead.channels.size();
    return ZUN_NN_SUCCESS;
}
