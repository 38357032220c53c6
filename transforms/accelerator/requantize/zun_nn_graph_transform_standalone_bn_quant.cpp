/*
 * Batch norms in fixed-point graphs are rewritten so that data, offset and result share one scale
 * with zero offset, while the multiplier gets a power-of-two scale. For each node the operands are
 * validated, a common type is chosen and the multiplier's scale is derived, all before the graph
 * is modified. QUANTIZE nodes then go in front of the inputs, and a last one behind the output
 * restores the record that consumers relied on.
 */
#include "transforms/accelerator/requantize/zun_nn_graph_transform_standalone_bn_quant.h"

#include <algorithm>
#include <iterator>

#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tensor_math/zun_nn_tensor_util.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

constexpr int kFixedPointGraph = 0;

// Data, scale, offset.
constexpr int kOperands = 3;

// A requantization the batch norm needs; any failure is reported as 5.
int requant_or_invalid(int status) { return status == ZUN_NN_SUCCESS ? ZUN_NN_SUCCESS : ZUN_NN_ERR_INVALID; }

}  // namespace

zun_nn_graph_transform_standalone_bn_quant::zun_nn_graph_transform_standalone_bn_quant(zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "bn_requant") {
    mInfo = "adding quantize node to batch norm nodes";
}

int zun_nn_graph_transform_standalone_bn_quant::transform(zun_nn_graph_base& graph, zun_nn_graph_matcher&,
                                                          bool& changed) {
    if (graph.graph_type() != kFixedPointGraph) {
        return ZUN_NN_SUCCESS;
    }
    zun_nn_node_list batchnorms;
    ZUN_RETURN_IF_ERROR(graph.get_op_nodes(batchnorms, BATCHNORM));
    for (zun_nn_node* node : batchnorms) {
        if (node == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        ZUN_RETURN_IF_ERROR(bn_input_requant(*node, graph));
        changed = true;
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_standalone_bn_quant::bn_input_requant(zun_nn_node& node, zun_nn_graph_base& graph) {
    const zun_nn_tensor* operands[kOperands] = {};
    for (int i = 0; i < kOperands; ++i) {
        operands[i] = node.get_tensor(ZUN_NN_PORT_INPUT, i);
    }
    zun_nn_tensor* output = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    // The output is checked along with the operands, so past the first test all four pointers can
    // be dereferenced and all four records hold an encoding.
    const zun_nn_tensor* const all[] = {operands[0], operands[1], operands[2], output};
    const bool quantized = std::all_of(std::begin(all), std::end(all), [](const zun_nn_tensor* t) {
        return t != nullptr && t->quantization().type != ZUN_NN_QUANT_NONE;
    });
    if (!quantized) {
        return ZUN_NN_ERR_INVALID;
    }
    const zun_nn_tensor& data = *operands[0];
    const zun_nn_tensor& alpha = *operands[1];
    const zun_nn_data_type implied = data.quantization().get_data_type();
    const bool one_type = std::all_of(std::begin(all), std::end(all), [implied](const zun_nn_tensor* t) {
        return t->quantization().get_data_type() == implied;
    });
    // A single differing record moves the whole node to 32 bits: 8-bit data beside a 32-bit offset
    // operand gives TF32 and INT32 for everything.
    const zun_nn_quant_type type = one_type ? data.quantization().type : ZUN_NN_QUANT_TF32;
    const zun_nn_data_type data_type = one_type ? data.get_data_type() : ZUN_NN_INT32;

    float fmin = alpha.quantization().encoding.fmin;
    float fmax = alpha.quantization().encoding.fmax;
    // A multiplier still stored as float has its range queried from the tensor, which replaces the
    // one in its record.
    if (alpha.get_data_type() == ZUN_NN_FLOAT32) {
        ZUN_RETURN_IF_ERROR(zun_nn_tensor_util::get_fmin_fmax(alpha, fmin, fmax));
    }
    float alpha_scale = 0.0f;
    // On signed 8 bits a range of -1.5 to 1.5 needs 2^-6, which reaches 127/64 = 1.98; 2^-7 would
    // stop at 0.99. A failure here leaves the node unmodified.
    ZUN_RETURN_IF_ERROR(zun_nn_helper::get_optimal_q_factor(data_type, fmin, fmax, alpha_scale));

    const float scale = data.quantization().encoding.scale;
    // With zero offsets, data times multiplier lands on scale * 2^-k, so a shift by k bits brings
    // the product back to this grid, where the offset operand can be added directly.
    const zun_nn_quant on_data_grid(type, scale, 0, true, false);
    // The scale needs no test because the grid was built from the data's own; only width and
    // offset can differ.
    if (data_type != data.get_data_type() || data.quantization().encoding.offset != 0) {
        ZUN_RETURN_IF_ERROR(
            requant_or_invalid(zun_nn_transform_helper::insert_requant_before(graph, node, 0, on_data_grid)));
    }
    ZUN_RETURN_IF_ERROR(requant_or_invalid(zun_nn_transform_helper::insert_requant_before(
        graph, node, 1, zun_nn_quant(type, alpha_scale, 0, true, false))));
    ZUN_RETURN_IF_ERROR(
        requant_or_invalid(zun_nn_transform_helper::insert_requant_before(graph, node, 2, on_data_grid)));

    // Saved by value before the overwrite, as the QUANTIZE placed after the node has to reproduce
    // it.
    const zun_nn_quant former = output->quantization();
    output->quantization() = on_data_grid;
    output->set_data_type(data_type);
    return requant_or_invalid(zun_nn_transform_helper::insert_requant_after(graph, node, 0, former));
}
