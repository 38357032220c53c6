#include "transforms/generic/substitution/zun_nn_graph_transform_resize_to_deconv.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "ir/nodes/properties/zun_nn_deconv_properties.h"
#include "ir/nodes/zun_nn_node_resize.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_padding.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_refusal.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tensor_math/zun_nn_tensor_util.h"
#include "transforms/generic/zun_nn_generated_node_guard.h"
#include "transforms/generic/zun_nn_transform_helper.h"

using helper = zun_nn_transform_helper;

namespace {

constexpr int kDataInput = 0;
constexpr int kWeightInput = 1;
constexpr int kBiasInput = 2;
constexpr int kResizeOutputOpPort = 4;
constexpr int kDeconvOutputOpPort = 3;
constexpr int kChannelDim = 1;
constexpr int kFirstSpatialDim = 2;
// Repeats the border values.
constexpr int32_t kEdgePadMode = 2;

// The kernel of one axis covers the f outputs of each input value and its
// two neighbours' overlap.
int kernel_size(int factor) { return 2 * factor - factor % 2; }
int pad_total(int factor) { return 3 * factor - factor % 2; }

// Linear interpolation weights of one axis.
std::vector<float> axis_kernel(int factor) {
    const int size = kernel_size(factor);
    const float centre = size % 2 != 0 ? static_cast<float>(factor - 1) : static_cast<float>(factor) - 0.5f;
    std::vector<float> w(static_cast<size_t>(size));
    for (int j = 0; j < size; ++j) {
        w[static_cast<size_t>(j)] = 1.0f - std::fabs(static_cast<float>(j) - centre) / static_cast<float>(factor);
    }
    return w;
}

// The one- or two-dimensional kernel, rows of the second axis one after the
// other.
std::vector<float> bilinear_kernel(const std::vector<int>& factors) {
    std::vector<float> kernel = axis_kernel(factors.front());
    if (factors.size() == 1) {
        return kernel;
    }
    const std::vector<float> w = axis_kernel(factors.back());
    std::vector<float> outer;
    outer.reserve(kernel.size() * w.size());
    for (float a : kernel) {
        for (float b : w) {
            outer.push_back(a * b);
        }
    }
    return outer;
}

// The kernel on every diagonal block [c][c] of the zero weight.
void fill_diagonal(zun_nn_tensor& weight, const std::vector<float>& kernel, int64_t channels) {
    zun_nn_tensor_storage& storage = weight.storage();
    auto* values = reinterpret_cast<float*>(storage.data + storage.byte_offset);
    const size_t block = kernel.size();
    for (int64_t c = 0; c < channels; ++c) {
        const size_t at = static_cast<size_t>(c * channels + c) * block;
        std::memcpy(values + at, kernel.data(), block * sizeof(float));
    }
}

// The 8-bit grid of the kernel's weights. Every weight is a whole multiple
// of 1/D, D the product over the axes of f (odd f) or 2 f (even f): on a
// step of 1/(D j), j the most that keeps the largest weight within 127
// steps, each weight is a whole count of steps, and the transposed
// convolution computes the interpolation exactly, as the host does. The
// step of the largest weight over 127 would leave the other weights up to
// half a step off (3/16 is 42.33 steps of 9/16 over 127), which moves
// results across their rounding. Large factors (f = 8 in both axes) leave no
// such step within 8 bits and keep that one.
zun_nn_quant weight_grid(const std::vector<int>& factors, float largest) {
    int64_t denominator = 1;
    for (int f : factors) {
        denominator *= f % 2 != 0 ? f : 2 * f;
    }
    constexpr int64_t kLevels = 127;
    const int64_t numerator = std::llround(static_cast<double>(largest) * static_cast<double>(denominator));
    const int64_t per_unit = numerator > 0 ? kLevels / numerator : 0;
    if (per_unit < 1) {
        return zun_nn_quant(ZUN_NN_QUANT_TF8, -largest, largest, true, true);
    }
    return zun_nn_quant(ZUN_NN_QUANT_TF8, 1.0f / static_cast<float>(denominator * per_unit), 0, true, true);
}

// The kernel on its 8-bit grid, signed and symmetric, applied from a float
// copy. 5 when the copy cannot be made; the requantization's status, except
// that saturation only warns.
int quantize_weight(zun_nn_tensor& weight, const std::vector<float>& kernel, const std::vector<int>& factors) {
    const zun_nn_quant quant = weight_grid(factors, *std::max_element(kernel.begin(), kernel.end()));
    zun_nn_tensor* copy = weight.clone(false);
    if (copy == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    int status = zun_nn_tensor_util::requantize(*copy, weight, quant);
    copy->destroy_and_delete();
    if (status == ZUN_NN_ERR_CLAMPED) {
        zun_nn_logging::warn("constant tensor:%s quantization saturation", weight.name().c_str());
        status = ZUN_NN_SUCCESS;
    }
    return status;
}

// Whether C_out x C_in x kernel... float values fit the 32-bit byte count of
// a tensor; the product is taken in 64 bits and stops once it is too large.
bool weight_fits(const std::vector<int>& shape) {
    constexpr int64_t kMaxBytes = std::numeric_limits<uint32_t>::max();
    int64_t bytes = static_cast<int64_t>(sizeof(float));
    for (int extent : shape) {
        if (extent <= 0) {
            return false;
        }
        bytes *= extent;
        if (bytes > kMaxBytes) {
            return false;
        }
    }
    return true;
}

// The transposed convolution's weight shape [C_out, C_in, k...]. Channel
// counts through the annotation: on a channel-last host tensor raw
// dimension 1 is the height (of the padded input, at that).
std::vector<int> weight_shape_of(const zun_nn_node& resize, const std::vector<int>& factors) {
    std::vector<int> shape = {resize.get_dim(kResizeOutputOpPort, kChannelDim),
                              resize.get_dim(kDataInput, kChannelDim)};
    for (int f : factors) {
        shape.push_back(kernel_size(f));
    }
    return shape;
}

// Logical dimensions 2 and 3 as a user names them.
std::string axis_name(int logical_dim) {
    switch (logical_dim) {
    case kFirstSpatialDim:
        return "height";
    case kFirstSpatialDim + 1:
        return "width";
    default:
        return "spatial dimension " + std::to_string(logical_dim);
    }
}

// The edges from `from` to `to` through the given output (output_port >= 0)
// or into the given input (input_port >= 0).
int edges_on_port(const zun_nn_graph& graph, const zun_nn_node& from, const zun_nn_node& to, int output_port,
                  int input_port, zun_nn_port_index_pairs& out) {
    zun_nn_port_index_pairs all;
    ZUN_RETURN_IF_ERROR(graph.connected_ports(from, to, all));
    for (const zun_nn_port_index_pair& pair : all) {
        if ((output_port < 0 || static_cast<int>(pair.first) == output_port) &&
            (input_port < 0 || static_cast<int>(pair.second) == input_port)) {
            out.push_back(pair);
        }
    }
    return ZUN_NN_SUCCESS;
}

}  // namespace

zun_nn_graph_transform_resize_to_deconv::zun_nn_graph_transform_resize_to_deconv(zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "resize_to_deconv") {
    mInfo = "replaces resize nodes into deconv node";
}

int zun_nn_graph_transform_resize_to_deconv::transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& /*matcher*/,
                                                       bool& changed) {
    zun_nn_node_list resizes;
    ZUN_RETURN_IF_ERROR(graph.get_op_nodes(resizes, RESIZE_BILINEAR));
    for (zun_nn_node* node : resizes) {
        const auto* resize = dynamic_cast<const zun_nn_node_resize*>(node);
        if (resize == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        if (const char* rule = resize->refusal_rule()) {
            zun_nn_refusal::log(*node, rule);
            return ZUN_NN_ERR_UNSUPPORTED;
        }
        // Unquantized data would take a float weight and bias (as in a float
        // graph), and the fixed-point layer then has no accumulator scale.
        const zun_nn_tensor* data = node->get_tensor(ZUN_NN_PORT_INPUT, kDataInput);
        if (graph.graph_type() == 0 && data != nullptr && data->get_data_type() != ZUN_NN_FLOAT32 &&
            data->quantization().type == ZUN_NN_QUANT_NONE) {
            zun_nn_refusal::log(*node, zun_nn_refusal::unquantized_rule(*data));
            return ZUN_NN_ERR_UNSUPPORTED;
        }
        zun_nn_shape_annotation annotation;
        node->get_shape_annotation(ZUN_NN_PORT_INPUT, kDataInput, annotation);
        std::vector<int> factors;
        ZUN_RETURN_IF_ERROR(get_factors(*node, factors));
        // Checked before the graph is edited: a weight that cannot be made
        // would leave a half-built replacement behind.
        if (!weight_fits(weight_shape_of(*node, factors))) {
            zun_nn_refusal::log(*node, "its upsampling runs as a transposed convolution whose C x C x k x k "
                                       "weight would take more than 4 GiB");
            return ZUN_NN_ERR_FAILED;
        }
        ZUN_RETURN_IF_ERROR(insert_pad_node(graph, *node, annotation));
        ZUN_RETURN_IF_ERROR(transform_to_deconv(graph, *node, factors, annotation));
        changed = true;
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_resize_to_deconv::get_factors(zun_nn_node& resize, std::vector<int>& factors) {
    factors.clear();
    const zun_nn_tensor* in = resize.get_tensor(ZUN_NN_PORT_INPUT, kDataInput);
    if (in == nullptr || resize.get_tensor(ZUN_NN_PORT_OUTPUT, 0) == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    for (int i = kFirstSpatialDim; i < in->rank(); ++i) {
        const int from = resize.get_dim(kDataInput, i);
        const int to = resize.get_dim(kResizeOutputOpPort, i);
        // An extent of 0 (or one the annotation cannot place) has no factor.
        if (from <= 0 || to % from != 0 || to / from < 2) {
            zun_nn_logging::error("just support scale being an integer greater than 1");
            zun_nn_refusal::log(resize, "output " + axis_name(i) + " " + std::to_string(to) + " is not a whole "
                                        "multiple of 2 or more of input " + axis_name(i) + " " +
                                        std::to_string(from) + ": a resize lowers only as an upsampling by an "
                                        "integer factor of at least 2 on every spatial axis");
            return ZUN_NN_ERR_UNSUPPORTED;
        }
        factors.push_back(to / from);
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_resize_to_deconv::insert_pad_node(zun_nn_graph_base& graph, zun_nn_node& resize,
                                                             zun_nn_shape_annotation& annotation) {
    zun_nn_padding padding;
    padding.type = ZUN_NN_PADDING_CUSTOM;
    padding.value = 0.0f;
    padding.mode = kEdgePadMode;
    padding.pads.assign(annotation.order.size(), {0, 0});
    for (size_t j = kFirstSpatialDim; j < annotation.order.size(); ++j) {
        const int index = resize.get_dim_index(kDataInput, static_cast<int>(j));
        if (index < 0 || static_cast<size_t>(index) >= padding.pads.size()) {
            return ZUN_NN_ERR_INVALID;
        }
        padding.pads[static_cast<size_t>(index)] = {1, 1};
    }
    return helper::insert_pad_before(graph, resize, kDataInput, padding, annotation);
}

int zun_nn_graph_transform_resize_to_deconv::transform_to_deconv(zun_nn_graph_base& graph, zun_nn_node& resize,
                                                                 std::vector<int>& factors,
                                                                 zun_nn_shape_annotation& annotation) {
    zun_nn_tensor* in = resize.get_tensor(ZUN_NN_PORT_INPUT, kDataInput);
    zun_nn_tensor* out = resize.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (in == nullptr || out == nullptr || in->rank() < 2 || out->rank() < 2) {
        return ZUN_NN_ERR_INVALID;
    }
    const int rank = in->rank();
    zun_nn_node* deconv = nullptr;
    if (helper::create_generated_node(graph, OP_NODE, DECONV, -1, -1, deconv) != ZUN_NN_SUCCESS) {
        return ZUN_NN_ERR_INVALID;
    }
    deconv->id() = resize.id();
    deconv->name() = "deconv_" + resize.name();

    std::vector<int> weight_shape = weight_shape_of(resize, factors);
    ZUN_RETURN_IF_ERROR(insert_deconv_weight_node(graph, *deconv, weight_shape, factors, in));
    ZUN_RETURN_IF_ERROR(insert_deconv_bias_node(graph, resize, *deconv));
    ZUN_RETURN_IF_ERROR(handle_deconv_properties(*deconv, factors));
    int status = helper::replace_output_tensor(*deconv, 0, out);
    status |= replace_resize_with_deconv(graph, resize, *deconv);
    status |= helper::remove_node_with_edges(graph, resize);

    zun_nn_shape_annotation weight_annotation;
    weight_annotation.set_default(rank);
    zun_nn_shape_annotation bias_annotation;
    bias_annotation.order = {0};
    deconv->set_shape_annotation(0, annotation);
    deconv->set_shape_annotation(kWeightInput, weight_annotation);
    deconv->set_shape_annotation(kBiasInput, bias_annotation);
    deconv->set_shape_annotation(kDeconvOutputOpPort, annotation);
    return status;
}

int zun_nn_graph_transform_resize_to_deconv::insert_deconv_weight_node(zun_nn_graph_base& graph,
                                                                       zun_nn_node& deconv,
                                                                       std::vector<int>& weight_shape,
                                                                       std::vector<int>& factors,
                                                                       const zun_nn_tensor* data) {
    if (factors.empty() || factors.size() > 2 || weight_shape.size() != factors.size() + 2 ||
        weight_shape[0] != weight_shape[1]) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    if (deconv.get_port(ZUN_NN_PORT_INPUT, kWeightInput) == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    if (!weight_fits(weight_shape)) {
        return ZUN_NN_ERR_FAILED;
    }
    zun_nn_node* constant = nullptr;
    ZUN_RETURN_IF_ERROR(helper::create_generated_node(graph, CONSTANT_NODE, NOP, -1, -1, constant));
    zun_nn_generated_node_guard guard(graph, constant);
    zun_nn_port* port = constant->get_port(ZUN_NN_PORT_OUTPUT, 0);
    if (port == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    zun_nn_tensor* weight = zun_nn_tensor_util::zeros(weight_shape, ZUN_NN_FLOAT32);
    if (weight == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    // The port holds the weight from here on, and deletes it with the node.
    const int held = port->set_tensor(weight);
    if (held != ZUN_NN_SUCCESS) {
        weight->destroy_and_delete();
        return held;
    }
    const std::vector<float> kernel = bilinear_kernel(factors);
    fill_diagonal(*weight, kernel, weight_shape[0]);
    // Quantized data takes quantized weights in a graph of any type: the
    // layer's accumulator scale is the data's times the weight's, which a
    // float weight leaves unset.
    if (graph.graph_type() == 0 || (data != nullptr && data->quantization().type != ZUN_NN_QUANT_NONE)) {
        ZUN_RETURN_IF_ERROR(quantize_weight(*weight, kernel, factors));
    }
    ZUN_RETURN_IF_ERROR(graph.add_edge(*constant, 0, deconv, kWeightInput));
    guard.keep();
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_resize_to_deconv::insert_deconv_bias_node(zun_nn_graph_base& graph, zun_nn_node& resize,
                                                                     zun_nn_node& deconv) {
    const zun_nn_tensor* in = resize.get_tensor(ZUN_NN_PORT_INPUT, kDataInput);
    const zun_nn_tensor* weight = deconv.get_tensor(ZUN_NN_PORT_INPUT, kWeightInput);
    zun_nn_port* bias_port = deconv.get_port(ZUN_NN_PORT_INPUT, kBiasInput);
    if (in == nullptr || weight == nullptr || bias_port == nullptr || weight->rank() < 1) {
        return ZUN_NN_ERR_INVALID;
    }
    // Float data has no accumulator scale to record (its scale is unset, so
    // the zeros would read as NaN): its bias is float.
    if (in->quantization().type == ZUN_NN_QUANT_NONE) {
        return helper::insert_const_node(graph, {weight->shape()[0]}, ZUN_NN_FLOAT32, zun_nn_quant(), {bias_port});
    }
    const float scale = in->quantization().encoding.scale * weight->quantization().encoding.scale;
    const zun_nn_quant quant(ZUN_NN_QUANT_TF32, scale, 0, true, false);
    return helper::insert_const_node(graph, {weight->shape()[0]}, ZUN_NN_INT32, quant, {bias_port});
}

int zun_nn_graph_transform_resize_to_deconv::handle_deconv_properties(zun_nn_node& deconv,
                                                                      std::vector<int>& factors) {
    auto* record = dynamic_cast<zun_nn_deconv_properties*>(deconv.properties());
    if (record == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    for (int f : factors) {
        if (pad_total(f) % 2 != 0) {
            return ZUN_NN_ERR_INVALID;
        }
    }
    for (int f : factors) {
        const int half = pad_total(f) / 2;
        record->stride().push_back(f);
        record->dilation().push_back(1);
        record->kernel().push_back(kernel_size(f));
        record->output_padding().push_back(0);
        record->padding().pads.emplace_back(half, half);
    }
    if (!factors.empty()) {
        record->padding().type = ZUN_NN_PADDING_CUSTOM;
        record->padding().mode = 0;
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_resize_to_deconv::replace_resize_with_deconv(zun_nn_graph_base& graph,
                                                                        zun_nn_node& resize, zun_nn_node& deconv) {
    for (int i = 0; i < resize.port_count(ZUN_NN_PORT_INPUT); ++i) {
        for (zun_nn_node* producer : resize.parents(i)) {
            zun_nn_port_index_pairs pairs;
            ZUN_RETURN_IF_ERROR(edges_on_port(graph, *producer, resize, -1, i, pairs));
            ZUN_RETURN_IF_ERROR(graph.remove_edge(*producer, resize, pairs));
            // roi, scales and sizes mean nothing to the DECONV.
            ZUN_RETURN_IF_ERROR(i == kDataInput ? graph.add_edge(*producer, deconv, pairs)
                                                : helper::detach_producer(graph, *producer, resize));
        }
    }
    for (int g = 0; g < resize.port_count(ZUN_NN_PORT_OUTPUT); ++g) {
        for (zun_nn_node* consumer : resize.children(g)) {
            zun_nn_port_index_pairs pairs;
            ZUN_RETURN_IF_ERROR(edges_on_port(graph, resize, *consumer, g, -1, pairs));
            ZUN_RETURN_IF_ERROR(graph.remove_edge(resize, *consumer, pairs));
            ZUN_RETURN_IF_ERROR(graph.add_edge(deconv, *consumer, pairs));
        }
    }
    return ZUN_NN_SUCCESS;
}
