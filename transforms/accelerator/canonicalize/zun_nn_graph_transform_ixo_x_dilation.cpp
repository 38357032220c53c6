/*
 * Moves a convolution's first dilation into its constant weight: the kernel is widened with
 * quantized zeros between its taps, and the record's dilation becomes 1. For each convolution that
 * need_x_dilation selects, transform first makes the weight private to the node, since x_dilation
 * changes it in place. handle_weight then checks the new size, lets expand_weight fill a separate
 * tensor and copies the finished result back. Models of type 0 and targets below the minimum
 * version are left unchanged.
 */
#include "transforms/accelerator/canonicalize/zun_nn_graph_transform_ixo_x_dilation.h"

#include <algorithm>
#include <cstring>
#include <cstdint>
#include <limits>
#include <vector>

#include "compiler_interface/zun_nn_compiler_internal.h"
#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/nodes/properties/zun_nn_conv_properties.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "ir/zun_nn_tensor_accessor.h"
#include "lowering/limits/vorn_limits.h"
#include "transforms/accelerator/zun_nn_accel_transform_util.h"
#include "transforms/generic/zun_nn_reduction_util.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

using transform_t = zun_nn_graph_transform_ixo_x_dilation;

constexpr int kDataInput = 0;
constexpr int kWeightInput = 1;
constexpr int kDataOpPort = 0;
constexpr int kChannelDim = 1;
constexpr int kWeightOpPort = 1;
constexpr int kKernelAxis = 2;  // logical dimension of the weight that the x dilation runs along
constexpr int kWeightRank = 4;
// The channel limits are read from this fixed version; the compile option only decides, through
// kMinTargetVersion, whether the pass runs.
constexpr vorn_version kLimitsVersion = 4;
constexpr uint32_t kMinTargetVersion = 2;
constexpr uint64_t kMaxU32 = std::numeric_limits<uint32_t>::max();
constexpr int64_t kMaxInt = std::numeric_limits<int32_t>::max();

// The expansion of each weight type; four-bit weights hold one value per byte.
using expansion = int (transform_t::*)(const zun_nn_tensor&, zun_nn_tensor&, int) const;
struct expansion_row {
    zun_nn_data_type type;
    expansion expand;
};

// Null both for a node without record and for a record of another type, so callers need a single
// test.
zun_nn_conv_properties* conv_record(const zun_nn_node& node) {
    return dynamic_cast<zun_nn_conv_properties*>(node.properties());
}

// The dilated extent d(k - 1) + 1 of dimension `axis` of a rank-4 weight with
// data, when it and the widened weight's element count and bytes stay within
// 32 bits; else 5.
int dilated_extent(const zun_nn_tensor& weight, int axis, int k, int dilation, int& extent) {
    if (k < 1 || dilation < 1 || weight.rank() != kWeightRank || axis < 0 || axis >= kWeightRank ||
        weight.storage().data == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // Three taps at dilation 2 give 2 * 2 + 1 = 5. The product is formed in 64 bits, so a large
    // dilation cannot wrap before the range test.
    const int64_t wide = static_cast<int64_t>(dilation) * (k - 1) + 1;
    if (wide > kMaxInt) {
        return ZUN_NN_ERR_INVALID;
    }
    // Starts from the widened extent, and the loop skips the old one: [16, 3, 3, 8] widened to 5
    // along axis 1 counts 16 * 5 * 3 * 8 = 1920 elements.
    uint64_t count = static_cast<uint64_t>(wide);
    for (int d = 0; d < kWeightRank; ++d) {
        const int32_t dim = weight.shape()[d];
        if (d == axis) {
            continue;
        }
        if (dim < 0) {
            return ZUN_NN_ERR_INVALID;
        }
        // Every factor is below 2^31, so the product checked after each step never wraps.
        count *= static_cast<uint64_t>(dim);
        if (count > kMaxU32) {
            return ZUN_NN_ERR_INVALID;
        }
    }
    // A count that fits may still be too many bytes: 2^30 four-byte elements need 2^32.
    if (count * weight.storage().element_bytes > kMaxU32) {
        return ZUN_NN_ERR_INVALID;
    }
    extent = static_cast<int>(wide);
    return ZUN_NN_SUCCESS;
}

// The value the gaps take, one per output channel for a per-channel record
// (else one for all), and the quantize status to report after writing.
int gap_values(const zun_nn_quant& quant, int channels, std::vector<int>& fill, int& deferred) {
    // A weight without quantization keeps this single plain 0. Otherwise the gap is the stored
    // value that stands for 0.0, which is -5 for an offset of 5, since a real value is (q +
    // offset) x scale.
    fill.assign(1, 0);
    deferred = ZUN_NN_SUCCESS;
    if (quant.type == ZUN_NN_QUANT_NONE) {
        return ZUN_NN_SUCCESS;
    }
    int status = ZUN_NN_SUCCESS;
    if (quant.per_channel) {
        fill.clear();
        status = quant.quantize(0.0f, fill);
        // expand_weight indexes this list by channel position, so any other length would read the
        // wrong entry or run past the end.
        if (fill.size() != static_cast<size_t>(channels)) {
            return ZUN_NN_ERR_INVALID;
        }
    } else {
        status = quant.quantize(0.0f, fill[0]);
    }
    // A clamped zero is accepted with a warning, and the gaps then hold the clamped value.
    if (status == ZUN_NN_ERR_CLAMPED) {
        zun_nn_logging::warn("pad value saturation!");
        status = ZUN_NN_SUCCESS;
    }
    // Any other quantize status is handed back separately: expand_weight finishes writing and then
    // returns it, and handle_weight stops before it touches the node's weight.
    deferred = status;
    return ZUN_NN_SUCCESS;
}

}  // namespace

zun_nn_graph_transform_ixo_x_dilation::zun_nn_graph_transform_ixo_x_dilation(zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "x_dilation") {
    mInfo = "do offline dilation when offload constraint";
}

int zun_nn_graph_transform_ixo_x_dilation::transform(zun_nn_graph_base& graph, zun_nn_graph_matcher&,
                                                     bool& changed) {
    if (compiler() == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    if (compiler()->get_compiling_option(IXO_TARGET_MODEL_TYPE) == 0 ||
        compiler()->get_compiling_option(IXO_CONFIG_VORN_VERSION) < kMinTargetVersion) {
        return ZUN_NN_SUCCESS;
    }
    zun_nn_node_list convolutions;
    // The list is gathered up front, so changes to the graph inside the loop do not disturb the
    // iteration.
    ZUN_RETURN_IF_ERROR(zun_nn_accel_transform_util::get_op_nodes(graph, {CONV2D, FUSED_CONVOLUTION}, convolutions));
    for (zun_nn_node* node : convolutions) {
        if (node == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        if (!need_x_dilation(*node)) {
            continue;
        }
        // A weight read by other ports too would be dilated for all of them.
        zun_nn_tensor* weight = nullptr;
        const int owned = zun_nn_transform_helper::make_constant_input_private(graph, *node, kWeightInput, weight);
        ZUN_RETURN_IF_ERROR(owned);
        // The first failure ends the pass; convolutions handled earlier stay converted, with
        // `changed` already set for them.
        ZUN_RETURN_IF_ERROR(x_dilation(*node));
        changed = true;
    }
    return ZUN_NN_SUCCESS;
}

bool zun_nn_graph_transform_ixo_x_dilation::need_x_dilation(const zun_nn_node& node) const {
    const zun_nn_tensor* input = node.get_tensor(ZUN_NN_PORT_INPUT, kDataInput);
    // The rank test also covers the read of shape()[1] at the end.
    if (input == nullptr || input->rank() < 3) {
        return false;
    }
    const zun_nn_conv_properties* record = conv_record(node);
    // A dilation below 2 leaves no gaps to fill. This also skips a convolution the pass has
    // already converted, whose dilation is then 1. Grouped convolutions keep their dilation.
    if (record == nullptr || record->dilation().empty() || record->dilation()[0] < 2 || record->group() > 1) {
        return false;
    }
    // Host graphs are channel-last: the channels are found through the
    // annotation (a port without one keeps its tensor's order).
    const int annotated = node.get_dim(kDataOpPort, kChannelDim);
    // For a channel-last input [1, 32, 32, 3] the annotation yields 3 channels, where raw
    // dimension 1 would yield 32.
    return x_dilation_required(input->element_bitsize(), annotated >= 0 ? annotated : input->shape()[1]);
}

bool zun_nn_graph_transform_ixo_x_dilation::x_dilation_required(int bits, int channels) const {
    const vorn_limits* limits = vorn_limits::get_vorn_limits(kLimitsVersion);
    // Without a limits table or a readable list of channel counts the answer is no, and the
    // convolution keeps its dilation.
    if (limits == nullptr) {
        return false;
    }
    // The slice is scaled by 8 so that both sides are in bits, which also works for four-bit
    // elements. With a slice of 16, for example, 8-bit data reaches the limit at 16 channels (128
    // bits) and needs no expansion, while 8 channels (64 bits) go on to the lookup below.
    const int64_t slice_bits = static_cast<int64_t>(limits->get_conv_input_channel_slice()) * 8;
    if (static_cast<int64_t>(bits) * channels >= slice_bits) {
        return false;
    }
    std::vector<int> allowed;
    if (limits->get_conv_input_channel_allowable(allowed) != ZUN_NN_SUCCESS) {
        return false;
    }
    return std::find(allowed.begin(), allowed.end(), channels) != allowed.end();
}

int zun_nn_graph_transform_ixo_x_dilation::handle_weight(zun_nn_node& node, int dilation) {
    static constexpr expansion_row kExpansions[] = {
        {ZUN_NN_INT8, &transform_t::expand_weight<int8_t>},
        {ZUN_NN_INT4, &transform_t::expand_weight<int8_t>},
        {ZUN_NN_INT16, &transform_t::expand_weight<int16_t>},
        {ZUN_NN_INT32, &transform_t::expand_weight<int32_t>},
    };
    zun_nn_tensor* weight = node.get_tensor(ZUN_NN_PORT_INPUT, kWeightInput);
    if (weight == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const int k = node.get_dim(kWeightOpPort, kKernelAxis);
    // A single tap has no gaps whatever the dilation, so the weight stays untouched and x_dilation
    // still sets the dilation to 1.
    if (k == 1) {
        return ZUN_NN_SUCCESS;
    }
    // The kernel axis as the annotation places it (raw 1 for a channel-last weight).
    const int axis = node.get_dim_index(kWeightOpPort, kKernelAxis);
    int extent = 0;
    ZUN_RETURN_IF_ERROR(dilated_extent(*weight, axis, k, dilation, extent));
    const auto row = std::find_if(std::begin(kExpansions), std::end(kExpansions),
                                  [&](const expansion_row& r) { return r.type == weight->get_data_type(); });
    // Refused before anything is allocated, so a weight of another type remains as it was.
    if (row == std::end(kExpansions)) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    // The widened weight is built aside; the node's weight changes only once
    // it is complete.
    const zun_nn_reduction_util::unheld_tensor widened = zun_nn_reduction_util::deep_copy(weight);
    if (widened == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    // The extent is set before allocating, so that the new block is sized for the widened kernel
    // and not for the original one.
    widened->shape()[static_cast<size_t>(axis)] = extent;
    ZUN_RETURN_IF_ERROR(widened->alloc_storage());
    ZUN_RETURN_IF_ERROR((this->*(row->expand))(*weight, *widened, axis));
    // From here on the node's own weight changes; the expansion above was the last step to read
    // its old values.
    ZUN_RETURN_IF_ERROR(node.set_dim(kWeightOpPort, kKernelAxis, extent));
    ZUN_RETURN_IF_ERROR(weight->alloc_storage());
    const zun_nn_tensor_storage& from = widened->storage();
    zun_nn_tensor_storage& to = weight->storage();
    // Both blocks were allocated separately, and the copy is only valid when they agree, as with
    // 1920 bytes each for an INT8 weight of [16, 5, 3, 8].
    if (to.byte_size != from.byte_size) {
        return ZUN_NN_ERR_INVALID;
    }
    std::memcpy(to.data + to.byte_offset, from.data + from.byte_offset, from.byte_size);
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_ixo_x_dilation::x_dilation(zun_nn_node& node) {
    zun_nn_conv_properties* record = conv_record(node);
    if (record == nullptr || record->dilation().empty()) {
        return ZUN_NN_ERR_INVALID;
    }
    // The weight goes first: were the dilation reset and the widening then refused, a three-tap
    // kernel at dilation 2 would cover 3 positions instead of 5.
    ZUN_RETURN_IF_ERROR(handle_weight(node, record->dilation()[0]));
    record->dilation()[0] = 1;
    return ZUN_NN_SUCCESS;
}

template <typename T>
int zun_nn_graph_transform_ixo_x_dilation::expand_weight(const zun_nn_tensor& source, zun_nn_tensor& destination,
                                                         int axis) const {
    if (source.rank() != kWeightRank || destination.rank() != kWeightRank || axis < 0 || axis >= kWeightRank ||
        source.storage().data == nullptr || destination.storage().data == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const zun_nn_tensor_shape& from = source.shape();
    const zun_nn_tensor_shape& to = destination.shape();
    const size_t kernel = static_cast<size_t>(axis);
    const int k = from[kernel];
    if (k < 1 || to[kernel] < k) {
        return ZUN_NN_ERR_INVALID;
    }
    // Source and destination are addressed with the same coordinates apart from the kernel axis,
    // so the other extents must match.
    for (size_t d = 0; d < kWeightRank; ++d) {
        if (d != kernel && from[d] != to[d]) {
            return ZUN_NN_ERR_INVALID;
        }
    }
    // The dilation is recovered from the two extents: 5 and 3 give (5 - 1) / (3 - 1) = 2. One tap
    // would divide by zero, so it takes step 1.
    const int step = k > 1 ? (to[kernel] - 1) / (k - 1) : 1;
    zun_nn_tensor_accessor<T> in;
    zun_nn_tensor_accessor<T> out;
    ZUN_RETURN_IF_ERROR(in.set_tensor(&source) | out.set_tensor(&destination));
    const zun_nn_quant& quant = source.quantization();
    // Without a per-channel record the axis falls back to 0, and gap_values then ignores the
    // channel count it receives.
    const int channel_axis = quant.per_channel && quant.axis >= 0 && quant.axis < kWeightRank ? quant.axis : 0;
    std::vector<int> fill;
    int deferred = ZUN_NN_SUCCESS;
    ZUN_RETURN_IF_ERROR(gap_values(quant, to[static_cast<size_t>(channel_axis)], fill, deferred));
    // Position l of the kernel axis holds tap l / step where l is a multiple
    // of step, the quantized 0.0 of its channel elsewhere.
    std::vector<int> at(kWeightRank, 0);
    for (at[0] = 0; at[0] < to[0]; ++at[0]) {
        for (at[1] = 0; at[1] < to[1]; ++at[1]) {
            for (at[2] = 0; at[2] < to[2]; ++at[2]) {
                for (at[3] = 0; at[3] < to[3]; ++at[3]) {
                    // Three taps widened to 5 give tap 0, gap, tap 1, gap, tap 2. The second half
                    // of the test below matters when the extents do not divide evenly: 4 taps
                    // widened to 9 have step 2, and position 8 would ask for a fifth tap, so it
                    // becomes a gap.
                    const int l = at[kernel];
                    T* target = out.ptr(at[0], at[1], at[2], at[3]);
                    if (l % step != 0 || l / step >= k) {
                        *target = static_cast<T>(fill[fill.size() == 1 ? 0 : static_cast<size_t>(at[channel_axis])]);
                        continue;
                    }
                    // Works on a copy, because `at` holds the loop counters.
                    std::vector<int> tap = at;
                    tap[kernel] = l / step;
                    *target = *in.ptr(tap[0], tap[1], tap[2], tap[3]);
                }
            }
        }
    }
    return deferred;
}

// The template's body is visible only in this source file, so code elsewhere can rely on linking
// just the element types instantiated here. INT4 shares the int8_t one.
template int zun_nn_graph_transform_ixo_x_dilation::expand_weight<int8_t>(const zun_nn_tensor&, zun_nn_tensor&,
                                                                          int) const;
template int zun_nn_graph_transform_ixo_x_dilation::expand_weight<int16_t>(const zun_nn_tensor&, zun_nn_tensor&,
                                                                           int) const;
template int zun_nn_graph_transform_ixo_x_dilation::expand_weight<int32_t>(const zun_nn_tensor&, zun_nn_tensor&,
                                                                           int) const;
