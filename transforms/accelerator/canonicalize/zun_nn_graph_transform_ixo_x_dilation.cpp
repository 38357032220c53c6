#include "transforms/accelerator/canonicalize/zun_nn_graph_transform_ixo_x_dilation.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "compiler/zun_nn_compiler_internal.h"
#include "compiler/zun_nn_compiler_property.h"
#include "ir/nodes/zun_nn_conv_properties.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "ir/zun_nn_tensor_accessor.h"
#include "lowering/vorn_limits.h"
#include "transforms/accelerator/zun_nn_accel_transform_util.h"
#include "transforms/generic/zun_nn_reduction_util.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

using transform_t = zun_nn_graph_transform_ixo_x_dilation;

constexpr int kDataInput = 0;
constexpr int kWeightInput = 1;
constexpr int kWeightOpPort = 1;
constexpr int kKernelAxis = 2;  // logical dimension of the weight that the x dilation runs along
constexpr int kWeightRank = 4;
constexpr vorn_version kLimitsVersion = 4;
constexpr uint32_t kMinTargetVersion = 2;
constexpr uint64_t kMaxU32 = std::numeric_limits<uint32_t>::max();
constexpr int64_t kMaxInt = std::numeric_limits<int32_t>::max();

// The expansion of each weight type; four-bit weights hold one value per byte.
using expansion = int (transform_t::*)(const zun_nn_tensor&, zun_nn_tensor&) const;
struct expansion_row {
    zun_nn_data_type type;
    expansion expand;
};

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
    const int64_t wide = static_cast<int64_t>(dilation) * (k - 1) + 1;
    if (wide > kMaxInt) {
        return ZUN_NN_ERR_INVALID;
    }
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
    if (count * weight.storage().element_bytes > kMaxU32) {
        return ZUN_NN_ERR_INVALID;
    }
    extent = static_cast<int>(wide);
    return ZUN_NN_SUCCESS;
}

// The value the gaps take, one per output channel for a per-channel record
// (else one for all), and the quantize status to report after writing.
int gap_values(const zun_nn_quant& quant, int channels, std::vector<int>& fill, int& deferred) {
    fill.assign(1, 0);
    deferred = ZUN_NN_SUCCESS;
    if (quant.type == ZUN_NN_QUANT_NONE) {
        return ZUN_NN_SUCCESS;
    }
    int status = ZUN_NN_SUCCESS;
    if (quant.per_channel) {
        fill.clear();
        status = quant.quantize(0.0f, fill);
        if (fill.size() != static_cast<size_t>(channels)) {
            return ZUN_NN_ERR_INVALID;
        }
    } else {
        status = quant.quantize(0.0f, fill[0]);
    }
    if (status == ZUN_NN_ERR_CLAMPED) {
        zun_nn_logging::warn("pad value saturation!");
        status = ZUN_NN_SUCCESS;
    }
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
        std::vector<int>& dilation = conv_record(*node)->dilation();
        const int status = owned != ZUN_NN_SUCCESS ? owned : handle_weight(*node, dilation[0]);
        dilation[0] = 1;
        ZUN_RETURN_IF_ERROR(status);
        changed = true;
    }
    return ZUN_NN_SUCCESS;
}

bool zun_nn_graph_transform_ixo_x_dilation::need_x_dilation(const zun_nn_node& node) const {
    const zun_nn_tensor* input = node.get_tensor(ZUN_NN_PORT_INPUT, kDataInput);
    if (input == nullptr || input->rank() < 3) {
        return false;
    }
    const zun_nn_conv_properties* record = conv_record(node);
    if (record == nullptr || record->dilation().empty() || record->dilation()[0] < 2 || record->group() > 1) {
        return false;
    }
    return x_dilation_required(input->element_bitsize(), input->shape()[1]);
}

bool zun_nn_graph_transform_ixo_x_dilation::x_dilation_required(int bits, int channels) const {
    const vorn_limits* limits = vorn_limits::get_vorn_limits(kLimitsVersion);
    if (limits == nullptr) {
        return false;
    }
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
    const zun_nn_reduction_util::unheld_tensor source = zun_nn_reduction_util::deep_copy(weight);
    if (source == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    const int k = node.get_dim(kWeightOpPort, kKernelAxis);
    if (k == 1) {
        return ZUN_NN_SUCCESS;
    }
    int extent = 0;
    ZUN_RETURN_IF_ERROR(
        dilated_extent(*weight, node.get_dim_index(kWeightOpPort, kKernelAxis), k, dilation, extent));
    const int shaped = node.set_dim(kWeightOpPort, kKernelAxis, extent);
    ZUN_RETURN_IF_ERROR(shaped | weight->alloc_storage());
    const auto row = std::find_if(std::begin(kExpansions), std::end(kExpansions),
                                  [&](const expansion_row& r) { return r.type == source->get_data_type(); });
    if (row == std::end(kExpansions)) {
        return shaped | ZUN_NN_ERR_UNSUPPORTED;
    }
    return shaped | (this->*(row->expand))(*source, *weight);
}

int zun_nn_graph_transform_ixo_x_dilation::x_dilation(zun_nn_node& node) {
    zun_nn_conv_properties* record = conv_record(node);
    if (record == nullptr || record->dilation().empty()) {
        return ZUN_NN_ERR_INVALID;
    }
    const int status = handle_weight(node, record->dilation()[0]);
    record->dilation()[0] = 1;
    return status;
}

template <typename T>
int zun_nn_graph_transform_ixo_x_dilation::expand_weight(const zun_nn_tensor& source,
                                                         zun_nn_tensor& destination) const {
    if (source.rank() != kWeightRank || destination.rank() != kWeightRank || source.storage().data == nullptr ||
        destination.storage().data == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const zun_nn_tensor_shape& from = source.shape();
    const zun_nn_tensor_shape& to = destination.shape();
    const int k = from[kKernelAxis];
    if (k < 1 || to[kKernelAxis] < k || from[0] != to[0] || from[1] != to[1] || from[3] != to[3]) {
        return ZUN_NN_ERR_INVALID;
    }
    const int step = k > 1 ? (to[kKernelAxis] - 1) / (k - 1) : 1;
    zun_nn_tensor_accessor<T> in;
    zun_nn_tensor_accessor<T> out;
    ZUN_RETURN_IF_ERROR(in.set_tensor(&source) | out.set_tensor(&destination));
    std::vector<int> fill;
    int deferred = ZUN_NN_SUCCESS;
    ZUN_RETURN_IF_ERROR(gap_values(source.quantization(), to[0], fill, deferred));
    // The bindings checked that every position of the two shapes lies inside
    // its tensor, so a row of D3 values is reached from its first element by
    // the accessor's stride along dimension 3.
    const int32_t in_step = in.strides()[3];
    const int32_t out_step = out.strides()[3];
    for (int o = 0; o < to[0]; ++o) {
        const T gap = static_cast<T>(fill[fill.size() == 1 ? 0 : o]);
        for (int j = 0; j < to[1]; ++j) {
            int tap = 0;
            for (int l = 0; l < to[kKernelAxis] && tap < k; ++l) {
                T* target = out.ptr(o, j, l, 0);
                if (l % step != 0) {
                    for (int x = 0; x < to[3]; ++x) {
                        target[x * out_step] = gap;
                    }
                    continue;
                }
                const T* tap_row = in.ptr(o, j, tap++, 0);
                for (int x = 0; x < to[3]; ++x) {
                    target[x * out_step] = tap_row[x * in_step];
                }
            }
        }
    }
    return deferred;
}

template int zun_nn_graph_transform_ixo_x_dilation::expand_weight<int8_t>(const zun_nn_tensor&, zun_nn_tensor&) const;
template int zun_nn_graph_transform_ixo_x_dilation::expand_weight<int16_t>(const zun_nn_tensor&,
                                                                           zun_nn_tensor&) const;
template int zun_nn_graph_transform_ixo_x_dilation::expand_weight<int32_t>(const zun_nn_tensor&,
                                                                           zun_nn_tensor&) const;
