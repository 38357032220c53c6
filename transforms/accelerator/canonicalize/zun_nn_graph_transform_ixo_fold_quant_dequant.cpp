#include "transforms/accelerator/canonicalize/zun_nn_graph_transform_ixo_fold_quant_dequant.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "compiler_interface/zun_nn_compiler_internal.h"
#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/nodes/zun_nn_node_quantize.h"
#include "ir/zun_nn_axis_properties.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_meta_entry.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_refusal.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "transforms/accelerator/zun_nn_accel_transform_util.h"
#include "transforms/generic/zun_nn_transform_helper.h"

using util = zun_nn_accel_transform_util;

namespace {

constexpr int kScaleInput = 1;
constexpr int kZeroPointInput = 2;

// The zero-point types a QUANTIZE or DEQUANTIZE may carry.
constexpr zun_nn_data_type kZeroPointTypes[] = {ZUN_NN_INT32, ZUN_NN_INT8, ZUN_NN_UINT8};

struct model_type_row {
    int graph_type;
    uint32_t model_type;
};

// IXO_TARGET_MODEL_TYPE by graph type; any other graph type gives 2.
constexpr model_type_row kModelTypes[] = {
    {ZUN_NN_GRAPH_FLOAT, 0},
    {ZUN_NN_GRAPH_FIXED_POINT, 1},
};
constexpr uint32_t kOtherModelType = 2;

uint32_t model_type_of(int graph_type) {
    for (const model_type_row& row : kModelTypes) {
        if (row.graph_type == graph_type) {
            return row.model_type;
        }
    }
    return kOtherModelType;
}

bool is_zero_point_type(const zun_nn_tensor& tensor) {
    return std::find(std::begin(kZeroPointTypes), std::end(kZeroPointTypes), tensor.get_data_type()) !=
           std::end(kZeroPointTypes);
}

// The offsets (-zero point) and steps of the scale and zero-point inputs:
// one zero point for one step, else one or one per step. 2 for a zero point
// of another type; 5 for counts that do not fit or a block that does not
// hold its elements.
int read_steps(const zun_nn_tensor& scale, const zun_nn_tensor* zero_point, std::vector<float>& steps,
               std::vector<int32_t>& offsets) {
    if (zero_point != nullptr && !is_zero_point_type(*zero_point)) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    const size_t count = scale.num_elements();
    const size_t points = zero_point == nullptr || count == 1 ? 1 : zero_point->num_elements();
    if (count == 0 || (points != 1 && points != count)) {
        return ZUN_NN_ERR_INVALID;
    }
    offsets.assign(points, 0);
    for (size_t i = 0; zero_point != nullptr && i < points; ++i) {
        int64_t zp = 0;
        ZUN_RETURN_IF_ERROR(util::read_integer_at(*zero_point, i, zp));
        offsets[i] = util::saturate_int32(-zp);
    }
    steps.assign(count, 0.0f);
    for (size_t i = 0; i < count; ++i) {
        if (util::read_float_at(scale, i, steps[i]) != ZUN_NN_SUCCESS) {
            return ZUN_NN_ERR_INVALID;
        }
    }
    return ZUN_NN_SUCCESS;
}

// The port of the node's float side: a QUANTIZE's input, a DEQUANTIZE's
// output. A host hands a model's DEQUANTIZE over as a conversion, which
// arrives as a QUANTIZE from integer data onto FLOAT32: its float side is its
// output, as a DEQUANTIZE's is.
zun_nn_port_type float_side_port(const zun_nn_node& node) {
    if (node.op_type() != QUANTIZE) {
        return ZUN_NN_PORT_OUTPUT;
    }
    const zun_nn_tensor* input = node.get_tensor(ZUN_NN_PORT_INPUT, 0);
    const zun_nn_tensor* output = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    const bool dequantizes = input != nullptr && output != nullptr && input->get_data_type() != ZUN_NN_FLOAT32 &&
                             input->quantization().type != ZUN_NN_QUANT_NONE &&
                             output->get_data_type() == ZUN_NN_FLOAT32;
    return dequantizes ? ZUN_NN_PORT_OUTPUT : ZUN_NN_PORT_INPUT;
}

// A QUANTIZE whose float input another node also reads: retyped, that
// reader would take the quantized record too.
bool float_input_shared(const zun_nn_node& node) {
    if (node.op_type() != QUANTIZE || float_side_port(node) != ZUN_NN_PORT_INPUT) {
        return false;
    }
    const zun_nn_port* input = node.get_port(ZUN_NN_PORT_INPUT, 0);
    const zun_nn_port* source = input != nullptr && input->pair_count() == 1 ? input->pair_port(0) : nullptr;
    return source != nullptr && source->pair_count() > 1;
}

// A node whose fold turns float data into quantized data.
bool folds_float_data(const zun_nn_node& node) {
    const zun_nn_tensor* float_side = node.get_tensor(float_side_port(node), 0);
    return float_side != nullptr && float_side->get_data_type() == ZUN_NN_FLOAT32;
}

// Why a fixed-point model left by folding float data cannot be compiled by
// the stages in hand, or null when it can. Layer fusion off is the float
// pipeline, chosen for a network handed over with float data: its weight
// formatting was set up for a float model and has nothing for the
// accelerator's fixed-point weights. With layer fusion on, stages built for
// a float model went without offload fitting and set up no weight
// formatting either.
const char* fixed_point_left_in_float_stages(uint32_t layer_fusion, uint32_t built_for) {
    if (layer_fusion == 0) {
        return "folding it leaves a fixed-point model of a network handed over as float data, and the float "
               "pipeline it compiles in formats no fixed-point weights; ";
    }
    if (built_for == 0) {
        return "folding it leaves a fixed-point model of a network handed over as float data, and the stages "
               "built for a float model fit no node for offload and format no fixed-point weights; ";
    }
    return nullptr;
}

// What to do, by the side the folded node made float: a model's QUANTIZE
// in front, or its DEQUANTIZE behind.
const char* leave_out_advice(zun_nn_port_type float_side) {
    return float_side == ZUN_NN_PORT_INPUT ? "hand its inputs over quantized (leave the model's QUANTIZE out)"
                                           : "take its outputs quantized (leave the model's DEQUANTIZE out)";
}

}  // namespace

zun_nn_graph_transform_ixo_fold_quant_dequant::zun_nn_graph_transform_ixo_fold_quant_dequant(zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "fold_quantize_dequantize") {
    mInfo = "extract quantization information and remove quantize/dequantize node";
}

int zun_nn_graph_transform_ixo_fold_quant_dequant::transform(zun_nn_graph_base& graph, zun_nn_graph_matcher&,
                                                             bool& changed) {
    zun_nn_node_list nodes;
    ZUN_RETURN_IF_ERROR(util::get_op_nodes(graph, {QUANTIZE, DEQUANTIZE}, nodes));
    if (nodes.empty()) {
        return ZUN_NN_SUCCESS;
    }
    // A handled node ends in the model type, which only the compiler holds.
    if (compiler() == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    int status = ZUN_NN_SUCCESS;
    // The first node that turned float data into quantized data, named if
    // the model it leaves cannot be compiled (the node is gone by then).
    // It is named as the host handed it over (a CONVERT, for the C API).
    std::string folded_name;
    std::string folded_op;
    zun_nn_port_type folded_side = ZUN_NN_PORT_INPUT;
    // Whether a fold turned float data into quantized data. In the float
    // pipeline a mixed network (float data beside fixed-point data from the
    // start) whose nodes only sat between integer records keeps its model
    // type: recomputed, it became 2, and the float graph inputs and outputs
    // of the valid network were refused as if it were fixed point.
    bool retyped = false;
    for (zun_nn_node* node : nodes) {
        if (node != nullptr && float_input_shared(*node)) {
            continue;
        }
        const bool folds = node != nullptr && folds_float_data(*node);
        if (folds && folded_name.empty()) {
            folded_name = zun_nn_refusal::shown_name(*node);
            folded_op = zun_nn_refusal::shown_op(*node);
            folded_side = float_side_port(*node);
        }
        status = node != nullptr ? transform_subgraph(graph, *node) : static_cast<int>(ZUN_NN_ERR_INVALID);
        if (status != ZUN_NN_SUCCESS) {
            break;
        }
        changed = true;
        retyped = retyped || folds;
    }
    if (!changed || (!retyped && graph.graph_type() == ZUN_NN_GRAPH_MIXED &&
                     compiler()->get_compiling_option(IXO_ENABLE_LAYER_FUSION) == 0)) {
        return status;
    }
    status |= graph.update_graph_type();
    // The model type the stages were built and set up for, before this fold.
    const uint32_t built_for = compiler()->get_compiling_option(IXO_TARGET_MODEL_TYPE);
    const uint32_t model_type = model_type_of(graph.graph_type());
    status |= compiler()->set_internal_value(IXO_TARGET_MODEL_TYPE, model_type);
    if (status == ZUN_NN_SUCCESS && !folded_name.empty() && model_type != 0 &&
        compiler()->get_compiling_option(IXO_CONFIG_VORN_VERSION) != 0) {
        const char* rule = fixed_point_left_in_float_stages(compiler()->get_compiling_option(IXO_ENABLE_LAYER_FUSION),
                                                            built_for);
        if (rule != nullptr) {
            zun_nn_refusal::log(folded_name, folded_op, std::string(rule) + leave_out_advice(folded_side));
            return ZUN_NN_ERR_UNSUPPORTED;
        }
    }
    return status;
}

int zun_nn_graph_transform_ixo_fold_quant_dequant::transform_subgraph(zun_nn_graph_base& graph, zun_nn_node& node) {
    const bool float_input = float_side_port(node) == ZUN_NN_PORT_INPUT;
    zun_nn_tensor* float_side = node.get_tensor(float_input ? ZUN_NN_PORT_INPUT : ZUN_NN_PORT_OUTPUT, 0);
    zun_nn_tensor* quantized_side = node.get_tensor(float_input ? ZUN_NN_PORT_OUTPUT : ZUN_NN_PORT_INPUT, 0);
    if (float_side == nullptr || quantized_side == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    if (float_side->get_data_type() != ZUN_NN_FLOAT32) {
        return ZUN_NN_SUCCESS;
    }
    if (float_side->is_const()) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    if (float_input_shared(node)) {
        return ZUN_NN_SUCCESS;
    }
    const zun_nn_tensor* scale = node.get_tensor(ZUN_NN_PORT_INPUT, kScaleInput);
    if (scale != nullptr) {
        const zun_nn_tensor* zero_point = node.get_tensor(ZUN_NN_PORT_INPUT, kZeroPointInput);
        std::vector<float> steps;
        std::vector<int32_t> offsets;
        ZUN_RETURN_IF_ERROR(read_steps(*scale, zero_point, steps, offsets));
        // Several steps lie along the node's axis, one per slice.
        const auto* axis = dynamic_cast<const zun_nn_axis_properties*>(node.properties());
        zun_nn_quant record;
        ZUN_RETURN_IF_ERROR(zun_nn_node_quantize::scale_record(quantized_side->get_data_type(), steps, offsets,
                                                               quantized_side->shape(),
                                                               axis != nullptr ? axis->axis() : 0, record));
        if (zero_point != nullptr) {
            ZUN_RETURN_IF_ERROR(zun_nn_transform_helper::remove_constant_input_node(graph, node, kZeroPointInput));
        }
        quantized_side->quantization() = std::move(record);
        ZUN_RETURN_IF_ERROR(zun_nn_transform_helper::remove_constant_input_node(graph, node, kScaleInput));
    }
    float_side->quantization() = quantized_side->quantization();
    float_side->set_data_type(quantized_side->get_data_type());
    return zun_nn_transform_helper::bypass_and_remove(graph, node);
}
