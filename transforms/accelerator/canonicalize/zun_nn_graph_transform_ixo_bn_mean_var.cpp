#include "transforms/accelerator/canonicalize/zun_nn_graph_transform_ixo_bn_mean_var.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "ir/nodes/properties/zun_nn_batchnorm_properties.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_refusal.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "ir/zun_nn_tensor_accessor.h"
#include "transforms/accelerator/canonicalize/zun_nn_canonicalize_util.h"
#include "transforms/accelerator/zun_nn_accel_transform_util.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

enum bn_input : int { SCALE = 1, BIAS = 2, MEAN = 3, VARIANCE = 4 };
constexpr std::array<int, 2> kFoldedInputs = {MEAN, VARIANCE};

const zun_nn_graph_pattern kPattern({{OP_NODE, BATCHNORM}});

// The values of a FLOAT32 rank-1 tensor of `length` elements that holds
// them; null otherwise.
float* values_of(const zun_nn_tensor* tensor, int32_t length) {
    if (tensor == nullptr || tensor->get_data_type() != ZUN_NN_FLOAT32 || tensor->rank() != 1 ||
        tensor->shape()[0] != length) {
        return nullptr;
    }
    zun_nn_tensor_accessor<float> accessor;
    return accessor.set_tensor(tensor) == ZUN_NN_SUCCESS ? accessor.ptr() : nullptr;
}

// The encoding of element i of a rank-1 constant: its own along axis 0 of
// a per-channel record, else the one of the tensor.
const zun_nn_quant_tf& element_encoding(const zun_nn_tensor& tensor, size_t i) {
    const zun_nn_quant& quant = tensor.quantization();
    return quant.per_channel ? quant.channel_encodings[i] : quant.encoding;
}

// A fixed-point rank-1 constant of `length` elements read as reals
// ((stored + offset) x scale, each element's encoding).
template <typename T>
bool read_reals(const zun_nn_tensor& tensor, std::vector<float>& reals) {
    zun_nn_tensor_accessor<T> accessor;
    if (accessor.set_tensor(&tensor) != ZUN_NN_SUCCESS) {
        return false;
    }
    for (size_t i = 0; i < reals.size(); ++i) {
        const zun_nn_quant_tf& e = element_encoding(tensor, i);
        reals[i] = (static_cast<float>(accessor.ptr()[i]) + static_cast<float>(e.offset)) * e.scale;
    }
    return true;
}

// The fixed-point types a batch norm's operands are read from.
struct fixed_point_row {
    zun_nn_data_type type;
    bool (*read)(const zun_nn_tensor&, std::vector<float>&);
};

constexpr fixed_point_row kFixedPoint[] = {
    {ZUN_NN_INT8, read_reals<int8_t>},
    {ZUN_NN_UINT8, read_reals<uint8_t>},
    {ZUN_NN_INT16, read_reals<int16_t>},
    {ZUN_NN_INT32, read_reals<int32_t>},
};

// Whether every element of a rank-1 constant has an encoding of positive
// scale: the tensor's, or one per element along axis 0.
bool encoded(const zun_nn_tensor& tensor) {
    const zun_nn_quant& quant = tensor.quantization();
    if (!quant.per_channel) {
        return quant.encoding.scale > 0.0f;
    }
    if (quant.axis != 0 || tensor.rank() != 1 ||
        quant.channel_encodings.size() != static_cast<size_t>(tensor.num_elements())) {
        return false;
    }
    return std::all_of(quant.channel_encodings.begin(), quant.channel_encodings.end(),
                       [](const zun_nn_quant_tf& e) { return e.scale > 0.0f; });
}

const fixed_point_row* fixed_point_of(const zun_nn_tensor* tensor) {
    if (tensor == nullptr || tensor->quantization().type == ZUN_NN_QUANT_NONE || !encoded(*tensor)) {
        return nullptr;
    }
    for (const fixed_point_row& row : kFixedPoint) {
        if (row.type == tensor->get_data_type()) {
            return &row;
        }
    }
    return nullptr;
}

// The values one parameter lists: one for all channels, or one each.
int32_t listed(const zun_nn_tensor& tensor) { return tensor.rank() == 1 ? tensor.shape()[0] : -1; }

// The reals of a rank-1 constant, FLOAT32 or on one fixed-point grid, one
// per channel of `channels`: a single value stands for every channel. An
// empty text, or why the parameter cannot be read.
std::string reals_of(const zun_nn_tensor& tensor, int32_t channels, std::vector<float>& reals) {
    const int32_t count = listed(tensor);
    if (count != 1 && count != channels) {
        return "parameter " + tensor.name() + " " + zun_nn_refusal::shape_text(tensor.shape()) + " lists neither " +
               std::to_string(channels) + " values, one per channel, nor one for all";
    }
    reals.assign(static_cast<size_t>(count), 0.0f);
    if (const float* floats = values_of(&tensor, count)) {
        std::copy(floats, floats + count, reals.begin());
    } else {
        const fixed_point_row* row = fixed_point_of(&tensor);
        if (row == nullptr || !row->read(tensor, reals)) {
            return "parameter " + tensor.name() + " is " + zun_nn_refusal::data_type_name(tensor.get_data_type()) +
                   " without a step for each value: give it as FLOAT32 or with a quantization record";
        }
    }
    reals.resize(static_cast<size_t>(channels), reals.front());
    return "";
}

// Whether the batch norm computes on integers: its data are not floats.
// Its parameters then become integers too, and NaN has none.
bool fixed_point_data(const zun_nn_node& bn) {
    const zun_nn_tensor* data = bn.get_tensor(ZUN_NN_PORT_INPUT, 0);
    if (data == nullptr) {
        return false;
    }
    const zun_nn_data_type type = data->get_data_type();
    return type != ZUN_NN_FLOAT32 && type != ZUN_NN_FLOAT16 && type != ZUN_NN_DOUBLE &&
           type != ZUN_NN_DATA_TYPE_NOT_SET;
}

// The rule the first NaN of `reals` (one per channel) breaks; empty when
// there is none. An infinity is left to the clamp of the conversion.
std::string first_nan(const char* role, const zun_nn_tensor& tensor, const std::vector<float>& reals) {
    for (size_t i = 0; i < reals.size(); ++i) {
        if (std::isnan(reals[i])) {
            return zun_nn_refusal::non_finite_rule(role, tensor.name(), "channel " + std::to_string(i), reals[i]);
        }
    }
    return "";
}

// A fixed-point constant owned by one node becomes FLOAT32: the folded
// factor of a fixed-point batch norm, put back on an 8-bit grid, lost up to
// 1/256 of its largest value, and its output a step wherever that crossed a
// half step (a whole step many times over behind an exponential). A single
// value for all channels becomes one per channel: the mean and variance
// folded into it may differ between channels.
int to_float(zun_nn_tensor& tensor, int32_t channels) {
    tensor.set_data_type(ZUN_NN_FLOAT32);
    tensor.quantization() = zun_nn_quant();
    tensor.shape() = zun_nn_tensor_shape{channels};
    return tensor.alloc_storage();
}

// The node's own copy of its parameter at `input`, one value for all
// channels, made to list it for each of `channels`: the layers a batch norm
// becomes read a scale and a bias of one count.
int spread(zun_nn_graph_base& graph, zun_nn_node& bn, int input, int32_t channels) {
    zun_nn_tensor* own = nullptr;
    ZUN_RETURN_IF_ERROR(zun_nn_accel_transform_util::own_input_tensor(graph, bn, input, own));
    if (own == nullptr || listed(*own) != 1 || own->storage().data == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const size_t bytes = own->storage().element_bytes;
    const std::vector<uint8_t> value(own->storage().data + own->storage().byte_offset,
                                     own->storage().data + own->storage().byte_offset + bytes);
    own->shape() = zun_nn_tensor_shape{channels};
    zun_nn_quant& quant = own->quantization();
    if (quant.per_channel && !quant.channel_encodings.empty()) {
        quant.channel_encodings.assign(static_cast<size_t>(channels), quant.channel_encodings.front());
    }
    ZUN_RETURN_IF_ERROR(own->alloc_storage());
    uint8_t* data = own->storage().data + own->storage().byte_offset;
    for (int32_t i = 0; i < channels; ++i) {
        std::copy(value.begin(), value.end(), data + static_cast<size_t>(i) * bytes);
    }
    return ZUN_NN_SUCCESS;
}

// The mean and variance edges go; a producer leaves the graph once it feeds
// nothing else. A producer of both inputs goes with the first.
int drop_folded_inputs(zun_nn_graph_base& graph, zun_nn_node& bn) {
    for (const int input : kFoldedInputs) {
        const zun_nn_node_list producers = bn.parents(input);
        if (!producers.empty()) {
            ZUN_RETURN_IF_ERROR(zun_nn_transform_helper::detach_producer(graph, *producers.front(), bn));
        }
    }
    return ZUN_NN_SUCCESS;
}

}  // namespace

zun_nn_graph_transform_ixo_bn_mean_var::zun_nn_graph_transform_ixo_bn_mean_var(zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "batchnorm_fold_mean_var") {
    mInfo = "fold bn mean/var into scale/bias";
}

const zun_nn_graph_pattern& zun_nn_graph_transform_ixo_bn_mean_var::pattern() { return kPattern; }

int zun_nn_graph_transform_ixo_bn_mean_var::transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher,
                                                      bool& changed) {
    return zun_nn_canonicalize_util::for_each_match(
        matcher, kPattern, changed,
        [this, &graph](const zun_nn_sub_graph& match) { return transform_subgraph(match, graph); });
}

int zun_nn_graph_transform_ixo_bn_mean_var::transform_subgraph(const zun_nn_sub_graph& sub_graph,
                                                               zun_nn_graph_base& graph) {
    zun_nn_node* bn = subgraph_op_node(sub_graph, 0, BATCHNORM);
    const auto* record = bn != nullptr ? dynamic_cast<const zun_nn_batchnorm_properties*>(bn->properties()) : nullptr;
    const zun_nn_tensor* scale = bn != nullptr ? bn->get_tensor(ZUN_NN_PORT_INPUT, SCALE) : nullptr;
    const zun_nn_tensor* bias = bn != nullptr ? bn->get_tensor(ZUN_NN_PORT_INPUT, BIAS) : nullptr;
    if (record == nullptr || scale == nullptr || bias == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const zun_nn_tensor* mean = bn->get_tensor(ZUN_NN_PORT_INPUT, MEAN);
    const zun_nn_tensor* variance = bn->get_tensor(ZUN_NN_PORT_INPUT, VARIANCE);
    const bool integer_data = fixed_point_data(*bn);
    if (mean == nullptr && variance == nullptr) {
        // Without statistics nothing folds, but one value for all channels
        // beside a list of each is spread to that list.
        const int32_t scales = listed(*scale);
        const int32_t biases = listed(*bias);
        for (const auto& [role, parameter] : {std::pair{"scale", scale}, {"bias", bias}}) {
            std::vector<float> reals;
            // A parameter that is no list is refused by the layer's own rule.
            if (integer_data && listed(*parameter) >= 1 && reals_of(*parameter, listed(*parameter), reals).empty()) {
                const std::string fault = first_nan(role, *parameter, reals);
                if (!fault.empty()) {
                    return zun_nn_refusal::invalid(*bn, fault);
                }
            }
        }
        if (scales == biases || std::min(scales, biases) != 1) {
            return ZUN_NN_SUCCESS;
        }
        return spread(graph, *bn, scales == 1 ? SCALE : BIAS, std::max(scales, biases));
    }
    // A fixed-point batch norm folds in reals and keeps its data types: the
    // later rewrites read scale and bias only, so mean and variance must not
    // outlive this pass.
    const bool fixed = scale->get_data_type() != ZUN_NN_FLOAT32;
    if (fixed && fixed_point_of(scale) == nullptr) {
        // An integer scale without an encoding for each value has no real
        // values to fold.
        return ZUN_NN_SUCCESS;
    }
    if (mean == nullptr || variance == nullptr) {
        const char* missing = mean == nullptr ? "a variance without a mean" : "a mean without a variance";
        return zun_nn_refusal::invalid(*bn, std::string(missing) + "; give both or neither");
    }
    // Every parameter lists one value for all channels or one each; the
    // fold lists one each as soon as any of them does.
    int32_t channels = 1;
    for (const zun_nn_tensor* parameter : {scale, bias, mean, variance}) {
        channels = std::max(channels, listed(*parameter));
    }
    std::vector<float> scale_reals, bias_reals, mean_values, variance_values;
    for (const auto& [parameter, reals] : {std::pair{scale, &scale_reals}, {bias, &bias_reals}, {mean, &mean_values},
                                          {variance, &variance_values}}) {
        const std::string fault = reals_of(*parameter, channels, *reals);
        if (!fault.empty()) {
            return zun_nn_refusal::invalid(*bn, fault);
        }
    }
    if (integer_data) {
        for (const auto& [role, parameter, reals] : {std::tuple{"scale", scale, &scale_reals},
                                                     {"bias", bias, &bias_reals}, {"mean", mean, &mean_values}}) {
            const std::string fault = first_nan(role, *parameter, *reals);
            if (!fault.empty()) {
                return zun_nn_refusal::invalid(*bn, fault);
            }
        }
    }
    // Everything that can refuse the fold is checked before the first write.
    const float epsilon = record->epsilon();
    std::vector<float> divisors(static_cast<size_t>(channels));
    for (size_t i = 0; i < divisors.size(); ++i) {
        const float sum = variance_values[i] + epsilon;
        if (!(sum > 0.0f) || !std::isfinite(sum)) {
            return zun_nn_refusal::invalid(
                *bn, "variance " + variance->name() + " holds " + std::to_string(variance_values[i]) + " at channel " +
                         std::to_string(i) + "; with epsilon " + std::to_string(epsilon) +
                         " it must be a finite value above 0");
        }
        divisors[i] = std::sqrt(sum);
    }
    for (const int input : kFoldedInputs) {
        if (bn->parents(input).empty()) {
            return ZUN_NN_ERR_INVALID;
        }
    }
    for (size_t i = 0; i < divisors.size(); ++i) {
        const float k = scale_reals[i] / divisors[i];
        scale_reals[i] = k;
        // Two statements, so the product is rounded before the difference.
        float shift = mean_values[i] * k;
        if (std::isnan(shift) && !std::isnan(mean_values[i]) && !std::isnan(k)) {
            // A zero mean, or a zero factor, shifts nothing even beside an
            // infinite factor or mean: the infinite one is left to the clamp.
            shift = 0.0f;
        }
        const float folded = bias_reals[i] - shift;
        if (integer_data && std::isnan(folded) && !std::isnan(bias_reals[i])) {
            // An infinite bias less a shift of the same infinity.
            const std::string sign = bias_reals[i] > 0.0f ? "+inf" : "-inf";
            return zun_nn_refusal::invalid(
                *bn, "bias " + zun_nn_refusal::named(bias->name()) + " holds " + sign + " at channel " + std::to_string(i) +
                         ", and mean " + zun_nn_refusal::named(mean->name()) + " times the scale gives " + sign +
                         " there too: the folded bias is no number; give finite values");
        }
        bias_reals[i] = folded;
    }
    zun_nn_tensor* own_scale = nullptr;
    zun_nn_tensor* own_bias = nullptr;
    ZUN_RETURN_IF_ERROR(zun_nn_accel_transform_util::own_input_tensor(graph, *bn, SCALE, own_scale));
    ZUN_RETURN_IF_ERROR(zun_nn_accel_transform_util::own_input_tensor(graph, *bn, BIAS, own_bias));
    for (const auto& [tensor, reals] : {std::pair{own_scale, &scale_reals}, {own_bias, &bias_reals}}) {
        if (tensor == nullptr ||
            (values_of(tensor, channels) == nullptr && to_float(*tensor, channels) != ZUN_NN_SUCCESS)) {
            return ZUN_NN_ERR_INVALID;
        }
        float* const floats = values_of(tensor, channels);
        if (floats == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        std::copy(reals->begin(), reals->end(), floats);
    }
    return drop_folded_inputs(graph, *bn);
}
