#include "transforms/accelerator/post_process/zun_nn_graph_transform_pp_prelu_broadcast.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_meta_entry.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_postprocess_properties.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_refusal.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tensor_math/zun_nn_tensor_util.h"
#include "transforms/accelerator/zun_nn_accel_transform_util.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

using util = zun_nn_accel_transform_util;

constexpr int kFixedPointGraph = ZUN_NN_GRAPH_FIXED_POINT;
constexpr int kFloatGraph = ZUN_NN_GRAPH_FLOAT;

// Whether a node's slopes are stored in fixed point: the graph's type
// decides, in a mixed graph (float layers beside an integer output) the
// node's own data input. 2 for a graph of undetermined type, 5 without data
// input.
int stores_fixed_point(int graph_type, const zun_nn_node& node, bool& fixed_point) {
    if (graph_type == kFixedPointGraph || graph_type == kFloatGraph) {
        fixed_point = graph_type == kFixedPointGraph;
        return ZUN_NN_SUCCESS;
    }
    if (graph_type != ZUN_NN_GRAPH_MIXED) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    const zun_nn_tensor* data = node.get_tensor(ZUN_NN_PORT_INPUT, 0);
    if (data == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const zun_nn_data_type type = data->get_data_type();
    fixed_point = !(type >= ZUN_NN_FLOAT32 && type <= ZUN_NN_DOUBLE);
    return ZUN_NN_SUCCESS;
}

// The dimension of a standalone PReLU's data that holds the channels: the
// node's annotation when it has one; otherwise host graphs keep them last
// and other sources in dimension 1 (0 for rank-1 data).
int channel_axis(zun_nn_graph_base& graph, const zun_nn_node& node, const zun_nn_tensor& data) {
    if (data.rank() == 1) {
        return 0;
    }
    const int annotated = node.get_dim_index(0, 1);
    if (util::has_dimension(data, annotated)) {
        return annotated;
    }
    return graph.graph_source() == ZUN_NN_GRAPH_SOURCE_HOST ? data.rank() - 1 : 1;
}

// Whether the slopes, aligned to the data's last dimension as a broadcast
// reads them, vary along data dimension `axis` alone. Slopes along another
// dimension of the channels' extent would otherwise be paired per channel.
bool lies_along(const zun_nn_tensor& slope, int data_rank, int axis) {
    const zun_nn_tensor_shape& shape = slope.shape();
    const int lead = data_rank - static_cast<int>(shape.size());
    for (size_t j = 0; j < shape.size(); ++j) {
        if (shape[j] != 1 && lead + static_cast<int>(j) != axis) {
            return false;
        }
    }
    return true;
}
// How the paired slopes are stored.
struct slope_format {
    zun_nn_data_type type;
    zun_nn_quant quant;
};

slope_format format_of(bool fixed_point) {
    if (fixed_point) {
        return {ZUN_NN_INT16, zun_nn_graph_transform_pp_prelu_broadcast::fixed_point_slopes()};
    }
    zun_nn_quant none;
    none.encoding.scale = 1.0f;
    return {ZUN_NN_FLOAT32, none};
}

// The slopes as floats: a FLOAT32 slope's data as they are, whatever record
// it carries (the record of a float tensor is not held to its data), any
// other a clone of `slope` requantized to float.
int dequantized(const zun_nn_tensor& slope, std::vector<float>& values) {
    if (slope.get_data_type() == ZUN_NN_FLOAT32) {
        const size_t count = slope.num_elements();
        values.resize(count);
        for (size_t i = 0; i < count; ++i) {
            ZUN_RETURN_IF_ERROR(util::read_float_at(slope, i, values[i]));
        }
        return ZUN_NN_SUCCESS;
    }
    util::unheld_tensor copy(slope.clone(false));
    if (copy == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    ZUN_RETURN_IF_ERROR(zun_nn_tensor_util::requantize(slope, *copy, zun_nn_quant()));
    const zun_nn_tensor_storage& storage = copy->storage();
    const size_t count = copy->num_elements();
    if (storage.data == nullptr || storage.byte_size < count * sizeof(float)) {
        return ZUN_NN_ERR_INVALID;
    }
    values.resize(count);
    std::memcpy(values.data(), storage.data + storage.byte_offset, count * sizeof(float));
    return ZUN_NN_SUCCESS;
}

// What quantizing the slopes clamped.
struct clamps {
    bool one = false;      // the value 1.0
    int slopes = 0;        // slopes clamped
};

template <typename T>
int store(zun_nn_tensor& tensor, const std::vector<T>& values) {
    const zun_nn_tensor_storage& storage = tensor.storage();
    if (storage.data == nullptr || storage.byte_size != values.size() * sizeof(T)) {
        return ZUN_NN_ERR_INVALID;
    }
    std::memcpy(storage.data + storage.byte_offset, values.data(), storage.byte_size);
    return ZUN_NN_SUCCESS;
}

// Elements 0 .. count-1 the slopes (slope 0 for each when there is one),
// count .. 2 count-1 the value 1.0, in the tensor's format.
int fill_paired(zun_nn_tensor& tensor, const std::vector<float>& slopes, int count, bool fixed_point,
                clamps& clamped) {
    auto slope = [&](int i) { return slopes[slopes.size() == 1 ? 0 : static_cast<size_t>(i)]; };
    if (!fixed_point) {
        std::vector<float> values(2 * static_cast<size_t>(count), 1.0f);
        for (int i = 0; i < count; ++i) {
            values[static_cast<size_t>(i)] = slope(i);
        }
        return store(tensor, values);
    }
    const zun_nn_quant& quant = tensor.quantization();
    int one = 0;
    int status = quant.quantize(1.0f, one);
    clamped.one = status == ZUN_NN_ERR_CLAMPED;
    if (status != ZUN_NN_SUCCESS && !clamped.one) {
        return status;
    }
    std::vector<int16_t> values(2 * static_cast<size_t>(count), static_cast<int16_t>(one));
    for (int i = 0; i < count; ++i) {
        int q = 0;
        status = quant.quantize(slope(i), q);
        if (status == ZUN_NN_ERR_CLAMPED) {
            ++clamped.slopes;
        } else if (status != ZUN_NN_SUCCESS) {
            return status;
        }
        values[static_cast<size_t>(i)] = static_cast<int16_t>(q);
    }
    return store(tensor, values);
}

// A zero tensor of `shape` in the format, named and numbered.
util::unheld_tensor paired_tensor(const zun_nn_tensor_shape& shape, const slope_format& format,
                                  const std::string& name, uint32_t id) {
    util::unheld_tensor tensor(zun_nn_tensor_util::zeros(shape, format.type));
    if (tensor != nullptr) {
        tensor->quantization() = format.quant;
        tensor->name() = name;
        tensor->id() = id;
    }
    return tensor;
}

// Sets the paired tensor on the input and its producer, after giving the
// input a constant of its own when other ports read the same slopes.
int attach(zun_nn_graph_base& graph, zun_nn_node& node, int input, util::unheld_tensor made) {
    zun_nn_tensor* own = nullptr;
    ZUN_RETURN_IF_ERROR(util::own_input_tensor(graph, node, input, own));
    const int status = zun_nn_transform_helper::replace_input_tensor(node, input, made.get());
    if (status == ZUN_NN_SUCCESS || made->ref_count() > 0) {
        made.release();
    }
    return status;
}

// A standalone PReLU whose slopes the layer cannot read: named with the
// rule, then the status of an unsupported slope layout.
int refused(const zun_nn_node& node, const std::string& rule) {
    zun_nn_refusal::log(node, rule);
    return ZUN_NN_ERR_UNSUPPORTED;
}

std::string described(const zun_nn_tensor& tensor) {
    return zun_nn_refusal::named(tensor.name()) + " " + zun_nn_refusal::shape_text(tensor.shape());
}

void warn_saturation(const std::string& name) {
    zun_nn_logging::warn("Saturation occured on tensor : %s", name.c_str());
}

}  // namespace

zun_nn_quant zun_nn_graph_transform_pp_prelu_broadcast::fixed_point_slopes() {
    return zun_nn_quant(ZUN_NN_QUANT_TF16, std::ldexp(1.0f, -11), 0, true, false);
}

zun_nn_graph_transform_pp_prelu_broadcast::zun_nn_graph_transform_pp_prelu_broadcast(zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "pp_prelu_slope_broadcast") {
    mInfo = "configure prelu slope tensor for ixo consumption";
}

int zun_nn_graph_transform_pp_prelu_broadcast::transform(zun_nn_graph_base& graph, zun_nn_graph_matcher&,
                                                         bool& changed) {
    // The format is settled node by node: a graph with nothing to rewrite
    // passes whatever its type.
    const int graph_type = graph.graph_type();
    zun_nn_node_list supernodes;
    ZUN_RETURN_IF_ERROR(
        util::get_op_nodes(graph, {FUSED_CONVOLUTION, FUSED_DECONV, FUSED_AVGPOOL, FUSED_MAXPOOL}, supernodes));
    for (zun_nn_node* node : supernodes) {
        const zun_nn_postprocess_properties* record = util::post_process_record(*node);
        if (zun_nn_helper::get_pp_tensor(*node) == nullptr) {
            continue;
        }
        bool fixed_point = true;
        if (record != nullptr && util::is_prelu(record->get_fused_activation())) {
            ZUN_RETURN_IF_ERROR(stores_fixed_point(graph_type, *node, fixed_point));
        }
        ZUN_RETURN_IF_ERROR(convert_slope_to_pp_tensor(*node, fixed_point, graph));
        changed = true;
    }
    zun_nn_node_list prelus;
    util::get_op_nodes(graph, {PRELU, CUSTOM_PRELU}, prelus);
    for (zun_nn_node* node : prelus) {
        bool fixed_point = true;
        ZUN_RETURN_IF_ERROR(stores_fixed_point(graph_type, *node, fixed_point));
        ZUN_RETURN_IF_ERROR(convert_slope_to_custom_slope(*node, fixed_point, graph));
        changed = true;
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_pp_prelu_broadcast::convert_slope_to_pp_tensor(zun_nn_node& node, bool fixed_point,
                                                                          zun_nn_graph_base& graph) {
    const zun_nn_tensor* data = node.get_tensor(ZUN_NN_PORT_INPUT, 0);
    zun_nn_tensor* pp = zun_nn_helper::get_pp_tensor(node);
    zun_nn_port* pp_port = zun_nn_helper::get_pp_port(node);
    const zun_nn_postprocess_properties* record = util::post_process_record(node);
    if (data == nullptr || pp == nullptr || pp_port == nullptr || record == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    if (!util::is_prelu(record->get_fused_activation())) {
        return ZUN_NN_SUCCESS;
    }
    int idx = -1;
    int channels = 0;
    ZUN_RETURN_IF_ERROR(zun_nn_helper::get_output_channel_dim_index(node, idx) |
                        zun_nn_helper::get_output_channel_dim(node, channels));
    const int64_t paired = 2 * static_cast<int64_t>(channels);
    if (pp->rank() == 4 && util::has_dimension(*pp, idx) && pp->num_elements() == paired && pp->shape()[idx] == paired) {
        return ZUN_NN_SUCCESS;
    }
    std::vector<float> slopes;
    ZUN_RETURN_IF_ERROR(dequantized(*pp, slopes));

    const zun_nn_tensor_shape& slope_shape = pp->shape();
    const size_t rank = std::max(static_cast<size_t>(data->rank()), slope_shape.size());
    // The channel must name a dimension of the shape built below.
    if (idx < 0 || static_cast<size_t>(idx) >= rank || channels < 1) {
        return ZUN_NN_ERR_INVALID;
    }
    zun_nn_tensor_shape shape(rank, 1);
    if (zun_nn_transform_helper::check_valid_slope_shape_for_broadcast(slope_shape, channels)) {
        shape[idx] = channels;
    } else {
        std::copy(slope_shape.begin(), slope_shape.end(), shape.end() - static_cast<long>(slope_shape.size()));
    }
    const bool per_channel = slopes.size() == static_cast<size_t>(channels) && shape[idx] == channels &&
                             data->rank() == 4;
    if (slopes.size() != 1 && !per_channel) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    shape[idx] = 2 * channels;
    const slope_format format = format_of(fixed_point);
    util::unheld_tensor made = paired_tensor(shape, format, pp->name() + "_pp", pp->id());
    if (made == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    clamps clamped;
    ZUN_RETURN_IF_ERROR(fill_paired(*made, slopes, channels, fixed_point, clamped));
    if (clamped.one || clamped.slopes > 0) {
        warn_saturation(pp->name());
    }
    made->shape() = {1, 2 * channels, 1, 1};
    made->storage().layout.order = {0, 1, 2, 3};
    return attach(graph, node, node.port_index(ZUN_NN_PORT_INPUT, pp_port), std::move(made));
}

int zun_nn_graph_transform_pp_prelu_broadcast::convert_slope_to_custom_slope(zun_nn_node& node, bool fixed_point,
                                                                             zun_nn_graph_base& graph) {
    const zun_nn_tensor* data = node.get_tensor(ZUN_NN_PORT_INPUT, 0);
    const zun_nn_tensor* slope = node.get_tensor(ZUN_NN_PORT_INPUT, 1);
    if (data == nullptr || slope == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // Rank-0 data has no channel dimension to read.
    if (data->rank() < 1) {
        return refused(node, "input " + data->name() + " has no dimensions, and the layer reads its slopes per "
                                 "channel; give the input at least one dimension");
    }
    if (!zun_nn_tensor_util::can_broadcast(*data, *slope, true)) {
        return refused(node, "slope " + described(*slope) + " does not broadcast against input " + described(*data));
    }
    const int axis = channel_axis(graph, node, *data);
    const int channels = data->shape()[static_cast<size_t>(axis)];
    const int count = static_cast<int>(slope->num_elements());
    if (count != 1 && (count != channels || !lies_along(*slope, data->rank(), axis))) {
        return refused(node, "slope " + described(*slope) + " holds " + std::to_string(count) +
                                 " values that do not lie along the channel dimension " + std::to_string(axis) +
                                 " of input " + described(*data) +
                                 ": the layer takes one slope, or one per channel along that dimension; give it 1 "
                                 "slope, or " + std::to_string(channels) + " along that dimension");
    }
    std::vector<float> slopes;
    ZUN_RETURN_IF_ERROR(dequantized(*slope, slopes));

    // The accelerator reads the first half of the pairs as one slope per
    // channel: a shared slope is repeated for every channel, or a scalar
    // paired with 1.0 would give the second channel slope 1.
    zun_nn_tensor_shape shape(static_cast<size_t>(data->rank()), 1);
    shape[static_cast<size_t>(axis)] = 2 * channels;
    util::unheld_tensor made = paired_tensor(shape, format_of(fixed_point), slope->name() + "_custom", slope->id());
    if (made == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    clamps clamped;
    ZUN_RETURN_IF_ERROR(fill_paired(*made, slopes, channels, fixed_point, clamped));
    for (int i = clamped.one ? -1 : 0; i < clamped.slopes; ++i) {
        warn_saturation(slope->name());
    }
    return attach(graph, node, 1, std::move(made));
}
