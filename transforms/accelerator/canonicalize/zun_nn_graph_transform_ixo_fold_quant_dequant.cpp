#include "transforms/accelerator/canonicalize/zun_nn_graph_transform_ixo_fold_quant_dequant.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "compiler/zun_nn_compiler_internal.h"
#include "compiler/zun_nn_compiler_property.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_meta_entry.h"
#include "ir/zun_nn_quant.h"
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

int read_zero_point(const zun_nn_tensor& tensor, int64_t& zero_point) {
    if (std::find(std::begin(kZeroPointTypes), std::end(kZeroPointTypes), tensor.get_data_type()) ==
        std::end(kZeroPointTypes)) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    return util::read_first_integer(tensor, zero_point);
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
    for (zun_nn_node* node : nodes) {
        status = node != nullptr ? transform_subgraph(graph, *node) : static_cast<int>(ZUN_NN_ERR_INVALID);
        if (status != ZUN_NN_SUCCESS) {
            break;
        }
        changed = true;
    }
    if (changed) {
        status |= graph.update_graph_type();
        status |= compiler()->set_internal_value(IXO_TARGET_MODEL_TYPE, model_type_of(graph.graph_type()));
    }
    return status;
}

int zun_nn_graph_transform_ixo_fold_quant_dequant::transform_subgraph(zun_nn_graph_base& graph, zun_nn_node& node) {
    const bool quantize = node.op_type() == QUANTIZE;
    zun_nn_tensor* float_side = node.get_tensor(quantize ? ZUN_NN_PORT_INPUT : ZUN_NN_PORT_OUTPUT, 0);
    zun_nn_tensor* quantized_side = node.get_tensor(quantize ? ZUN_NN_PORT_OUTPUT : ZUN_NN_PORT_INPUT, 0);
    if (float_side == nullptr || quantized_side == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    if (float_side->get_data_type() != ZUN_NN_FLOAT32) {
        return ZUN_NN_SUCCESS;
    }
    if (float_side->is_const()) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    const zun_nn_tensor* scale = node.get_tensor(ZUN_NN_PORT_INPUT, kScaleInput);
    if (scale != nullptr) {
        const zun_nn_tensor* zero_point = node.get_tensor(ZUN_NN_PORT_INPUT, kZeroPointInput);
        int64_t zp = 0;
        if (zero_point != nullptr) {
            ZUN_RETURN_IF_ERROR(read_zero_point(*zero_point, zp));
        }
        float s = 0.0f;
        if (util::read_first_float(*scale, s) != ZUN_NN_SUCCESS) {
            return ZUN_NN_ERR_INVALID;
        }
        if (zero_point != nullptr) {
            ZUN_RETURN_IF_ERROR(zun_nn_transform_helper::remove_constant_input_node(graph, node, kZeroPointInput));
        }
        const zun_nn_data_type type = quantized_side->get_data_type();
        quantized_side->quantization() =
            zun_nn_quant(zun_nn_quant::get_quant_type(type), s, util::saturate_int32(-zp), type != ZUN_NN_UINT8, false);
        ZUN_RETURN_IF_ERROR(zun_nn_transform_helper::remove_constant_input_node(graph, node, kScaleInput));
    }
    float_side->quantization() = quantized_side->quantization();
    float_side->set_data_type(quantized_side->get_data_type());
    return zun_nn_transform_helper::bypass_and_remove(graph, node);
}
