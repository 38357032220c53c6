/*
 * Gives fused convolutions and deconvolutions with per-channel weights a constant input of 2C
 * floats: C additive terms of 0, then C multipliers that bring the output channels onto one
 * accumulator step. The pass checks a node first, so that a layout one multiplier per output
 * channel cannot express is refused before that node is changed. It then settles the scales of
 * dead channels, and only after that builds the constant, because the multipliers are computed
 * from the encodings the weight holds at that moment. The first node that fails ends the pass.
 */
#include "transforms/accelerator/post_process/zun_nn_graph_transform_super_conv_per_channel.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_postprocess_properties.h"
#include "ir/zun_nn_refusal.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "transforms/accelerator/post_process/zun_nn_dead_channels.h"
#include "transforms/accelerator/zun_nn_accel_transform_util.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

using util = zun_nn_accel_transform_util;

constexpr int kWeightPort = 1;
// Used only for the shape annotation. The edge goes to whatever port get_pp_port returns, so the
// two have to name the same input.
constexpr int kPostProcessOpPort = 4;

}  // namespace

zun_nn_graph_transform_super_conv_per_channel::zun_nn_graph_transform_super_conv_per_channel(
    zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "pp_tensor_super_conv_per_channel") {
    mInfo = "Add post-proc input for super conv nodes with per channel quantization";
}

int zun_nn_graph_transform_super_conv_per_channel::transform(zun_nn_graph_base& graph, zun_nn_graph_matcher&,
                                                             bool& changed) {
    zun_nn_node_list nodes;
    const int listed = util::get_op_nodes(graph, {FUSED_CONVOLUTION, FUSED_DECONV}, nodes);
    if (listed != ZUN_NN_SUCCESS) {
        return listed;
    }
    for (zun_nn_node* node : nodes) {
        const zun_nn_postprocess_properties* record = util::post_process_record(*node);
        const zun_nn_tensor* weights = node->get_tensor(ZUN_NN_PORT_INPUT, kWeightPort);
        if (record == nullptr || weights == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        // A fused PReLU keeps its slopes in the post-processing tensor, the same input this pass
        // would fill, so such a node is left alone. Weights with a single encoding need no
        // multiplier per channel.
        if (!weights->quantization().per_channel || util::is_prelu(record->get_fused_activation())) {
            continue;
        }
        if (util::refuse_per_channel_weights(graph, *node)) {
            return ZUN_NN_ERR_UNSUPPORTED;
        }
        // Only a network that also holds float data gets here with integers
        // of no step: a fixed-point one refuses them when it is quantized.
        if (const zun_nn_tensor* data = util::unquantized_input(*node)) {
            util::log_host_refusal(
                &graph, *node,
                "its input " + zun_nn_refusal::named(data->name()) + " is " + zun_nn_refusal::data_type_name(data->get_data_type()) +
                    " without quantization, and per-channel weights rescale each output channel by the input's "
                    "step times the channel's: hand " + zun_nn_refusal::named(data->name()) + " over quantized");
            return ZUN_NN_ERR_UNSUPPORTED;
        }
        const int channels = node->get_dim(kWeightPort, 0);
        // The sign is tested before the cast, since -1 as size_t would be a huge count. Equal
        // counts let the later code index the encodings by output channel.
        if (channels < 0 || static_cast<size_t>(channels) != weights->quantization().channel_encodings.size()) {
            return ZUN_NN_ERR_INVALID;
        }
        // The post-process multiplies each output channel by one scale: encodings
        // along another weight dimension (input channels of equal count) have no
        // such scale, and reading them per output channel would rescale the sums.
        const int32_t axis = weights->quantization().axis;
        const int output_axis = node->get_dim_index(kWeightPort, 0);
        // A negative axis passes this test, so for such a record only the channel count has been
        // compared.
        if (axis >= 0 && axis != output_axis) {
            zun_nn_logging::error("Unsupported quantization : per channel axis is not the output channel axis");
            zun_nn_refusal::log(*node, "weight " + weights->name() + " has one encoding per channel along dimension " +
                                           std::to_string(axis) + ", but only output channels (dimension " +
                                           std::to_string(output_axis) +
                                           ") take a scale of their own; give the weight one encoding, or "
                                           "encodings along its output channels");
            return ZUN_NN_ERR_UNSUPPORTED;
        }
        size_t rescaled = 0;
        // Has to run before the insertion, which reads the scales changed here. Shared weights may
        // be replaced by a private copy, so `weights` can be out of date from here on; the calls
        // below fetch the tensor from the node again. A count of 0 in `rescaled` is a normal
        // result.
        ZUN_RETURN_IF_ERROR(zun_nn_dead_channels::rescale(graph, *node, rescaled));
        const int status = insert_pp_tensor(*node, graph, channels);
        if (status != ZUN_NN_SUCCESS) {
            return status;
        }
        // Set per finished node: when a later node fails, the earlier ones stay rewritten and
        // `changed` already says so.
        changed = true;
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_super_conv_per_channel::insert_pp_tensor(zun_nn_node& node, zun_nn_graph_base& graph,
                                                                    int channels) {
    zun_nn_port* pp_port = zun_nn_helper::get_pp_port(node);
    if (pp_port == nullptr || channels < 0) {
        return ZUN_NN_ERR_INVALID;
    }
    // An occupied port is refused before anything is created, so the graph is untouched on this
    // exit.
    if (pp_port->tensor() != nullptr) {
        zun_nn_logging::error("post-processing tensor already exists");
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    zun_nn_node* constant = factory().create_node(CONSTANT_NODE, NOP, -1, -1);
    if (constant == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    constant->compiler_generated() = true;
    int status = graph.add_node(constant);
    if (status != ZUN_NN_SUCCESS) {
        // Until add_node succeeds the constant belongs to this function. Afterwards the graph
        // holds it, and the later error exits must not delete it.
        delete constant;
        return status;
    }
    zun_nn_port* out = constant->get_port(ZUN_NN_PORT_OUTPUT, 0);
    if (out == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // For 3 channels the tensor is {1, 6, 1, 1}: elements 0 to 2 are additive, 3 to 5 are
    // multipliers.
    const int total = 2 * channels;
    zun_nn_tensor* tensor =
        zun_nn_transform_helper::create_tensor(*out, "pp_values", ZUN_NN_FLOAT32, {1, total, 1, 1}, zun_nn_quant());
    if (tensor == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    tensor->valid_shape() = true;
    // Nothing below writes the first C floats, so their zeros have to come with the allocation.
    ZUN_RETURN_IF_ERROR(tensor->alloc_storage());

    std::vector<float> values;
    ZUN_RETURN_IF_ERROR(calculate_pp_values(node, values));
    // The multipliers follow the C additive terms, which stay 0.
    const size_t count = std::min(values.size(), static_cast<size_t>(channels));
    uint8_t* data = tensor->storage().data + tensor->storage().byte_offset;
    // The offset is in bytes: with 3 channels the multipliers start at byte 12. Bounding `count`
    // by the channels keeps the copy inside the second half.
    std::memcpy(data + static_cast<size_t>(channels) * sizeof(float), values.data(), count * sizeof(float));

    ZUN_RETURN_IF_ERROR(graph.add_edge(*out, *pp_port));
    ZUN_RETURN_IF_ERROR(node.set_shape_annotation(kPostProcessOpPort, zun_nn_shape_annotation{{0, 1, 2, 3}}));
    zun_nn_postprocess_properties* record = util::post_process_record(node);
    if (record == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    return record->set_fused_bn(true);
}

// Appends to `values` without clearing it, so the caller passes an empty vector. After a refusal
// the vector may hold the channels already done.
int zun_nn_graph_transform_super_conv_per_channel::calculate_pp_values(const zun_nn_node& node,
                                                                       std::vector<float>& values) {
    const zun_nn_tensor* input = node.get_tensor(ZUN_NN_PORT_INPUT, 0);
    const zun_nn_tensor* weights = node.get_tensor(ZUN_NN_PORT_INPUT, kWeightPort);
    if (input == nullptr || weights == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    float accum = 0.0f;
    ZUN_RETURN_IF_ERROR(zun_nn_helper::compute_accum_scale(node, accum));
    const int channels = node.get_dim(kWeightPort, 0);
    if (channels < 1) {
        return ZUN_NN_SUCCESS;
    }
    const zun_nn_quant& quant = weights->quantization();
    // Surplus encodings would be ignored here; the pass itself has already required equal counts.
    if (static_cast<size_t>(channels) > quant.channel_encodings.size()) {
        return ZUN_NN_ERR_INVALID;  // fewer encodings than channels: nothing to read them from
    }
    const float input_scale = input->quantization().encoding.scale;
    for (int i = 0; i < channels; ++i) {
        const zun_nn_quant_tf& encoding = quant.channel_encodings[static_cast<size_t>(i)];
        if (i > 0 && encoding.offset != quant.channel_encodings[0].offset) {
            zun_nn_logging::error("Unsupported quantization : per channel offset values are not equal");
            zun_nn_accel_transform_util::log_host_refusal(
                nullptr, node,
                "weight " + weights->name() + " has per-channel offsets that differ (channel 0 and channel " +
                    std::to_string(i) + "); a per-channel weight takes one offset for all channels");
            return ZUN_NN_ERR_UNSUPPORTED;
        }
        // A sum in channel i counts steps of input scale times weight scale; dividing by the
        // accumulator step turns it into accumulator steps. With an input scale of 0.5, weight
        // scales of 0.02 and 0.01 and an accumulator step of 0.01, the multipliers are 1 and 0.5.
        values.push_back(input_scale * encoding.scale / accum);
    }
    return ZUN_NN_SUCCESS;
}
