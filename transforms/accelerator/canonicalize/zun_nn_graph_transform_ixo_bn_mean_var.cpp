#include "transforms/accelerator/canonicalize/zun_nn_graph_transform_ixo_bn_mean_var.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ir/nodes/properties/zun_nn_batchnorm_properties.h"
#include "ir/zun_nn_graph_base.h"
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
    if (scale->get_data_type() != ZUN_NN_FLOAT32 || (mean == nullptr && variance == nullptr)) {
        return ZUN_NN_SUCCESS;
    }
    if (scale->rank() != 1 || scale->shape()[0] < 0) {
        return ZUN_NN_ERR_INVALID;
    }
    const int32_t channels = scale->shape()[0];
    const float* mean_values = values_of(mean, channels);
    const float* variance_values = values_of(variance, channels);
    if (values_of(scale, channels) == nullptr || values_of(bias, channels) == nullptr || mean_values == nullptr ||
        variance_values == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // Everything that can refuse the fold is checked before the first write.
    const float epsilon = record->epsilon();
    std::vector<float> divisors(static_cast<size_t>(channels));
    for (size_t i = 0; i < divisors.size(); ++i) {
        const float sum = variance_values[i] + epsilon;
        if (!(sum > 0.0f) || !std::isfinite(sum)) {
            return ZUN_NN_ERR_INVALID;
        }
        divisors[i] = std::sqrt(sum);
    }
    for (const int input : kFoldedInputs) {
        if (bn->parents(input).empty()) {
            return ZUN_NN_ERR_INVALID;
        }
    }
    zun_nn_tensor* own_scale = nullptr;
    zun_nn_tensor* own_bias = nullptr;
    ZUN_RETURN_IF_ERROR(zun_nn_accel_transform_util::own_input_tensor(graph, *bn, SCALE, own_scale));
    ZUN_RETURN_IF_ERROR(zun_nn_accel_transform_util::own_input_tensor(graph, *bn, BIAS, own_bias));
    float* scale_values = values_of(own_scale, channels);
    float* bias_values = values_of(own_bias, channels);
    if (scale_values == nullptr || bias_values == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    for (size_t i = 0; i < divisors.size(); ++i) {
        const float k = scale_values[i] / divisors[i];
        scale_values[i] = k;
        // Two statements, so the product is rounded before the difference.
        const float shift = mean_values[i] * k;
        bias_values[i] = bias_values[i] - shift;
    }
    return drop_folded_inputs(graph, *bn);
}
