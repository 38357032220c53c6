#include "transforms/accelerator/softmax/zun_nn_graph_transform_ixo_fold_quant_softmax.h"

#include <cstdint>
#include <utility>

#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_softmax_properties.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "transforms/accelerator/softmax/zun_nn_softmax_requant_util.h"
#include "transforms/accelerator/zun_nn_accel_transform_util.h"
#include "transforms/generic/zun_nn_transform_helper.h"

using util = zun_nn_softmax_requant_util;

namespace {

// Softmax values lie in 0 .. 1.
constexpr double kLowest = 0.0;
constexpr double kHighest = 1.0;

}  // namespace

const zun_nn_graph_pattern zun_nn_graph_transform_ixo_fold_quant_softmax::quant_before(
    {{OP_NODE, SOFTMAX}}, {zun_nn_graph_pattern({{OP_NODE, QUANTIZE}})});
const zun_nn_graph_pattern zun_nn_graph_transform_ixo_fold_quant_softmax::quant_after(
    {{OP_NODE, QUANTIZE}}, {zun_nn_graph_pattern({{OP_NODE, SOFTMAX}})});

zun_nn_graph_transform_ixo_fold_quant_softmax::zun_nn_graph_transform_ixo_fold_quant_softmax(zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "fold_quant_softmax") {
    mInfo = "Fold in/out quant nodes into softmax node";
}

int zun_nn_graph_transform_ixo_fold_quant_softmax::transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher,
                                                             bool& changed) {
    changed = false;
    ZUN_RETURN_IF_ERROR(util::fold_matches(*this, matcher, quant_before, QUANTIZE, SOFTMAX,
                                           [&](zun_nn_node& quantize, zun_nn_node& softmax) {
                                               return fold_in_quant_2_softmax(quantize, softmax, graph, changed);
                                           }));
    // Matched only now: the input folds may have removed a QUANTIZE that
    // also followed another softmax.
    return util::fold_matches(*this, matcher, quant_after, SOFTMAX, QUANTIZE,
                              [&](zun_nn_node& softmax, zun_nn_node& quantize) {
                                  return fold_out_quant_2_softmax(softmax, quantize, graph, changed);
                              });
}

int zun_nn_graph_transform_ixo_fold_quant_softmax::fold_in_quant_2_softmax(zun_nn_node& quantize, zun_nn_node& softmax,
                                                                           zun_nn_graph_base& graph, bool& changed) {
    const zun_nn_tensor* t = quantize.get_tensor(ZUN_NN_PORT_INPUT, 0);
    const zun_nn_tensor* quantized = quantize.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    zun_nn_softmax_properties* record = util::record(softmax);
    util::requantizer requant;
    if (t == nullptr || quantized == nullptr || record == nullptr ||
        util::load_requantizer(requant) != ZUN_NN_SUCCESS) {
        return ZUN_NN_ERR_INVALID;
    }
    // Folded, the softmax reads t unclamped: only where the QUANTIZE's range
    // holds every value of t does the row keep its numbers.
    if (!zun_nn_accel_transform_util::range_covers(*quantized, *t)) {
        return ZUN_NN_SUCCESS;
    }
    // Nor does it round t onto the QUANTIZE's grid: a softmax reads its
    // inputs' differences, and a rounding the host makes there moves its
    // result by up to beta x a quarter of that grid's step, many output
    // steps on a fine output grid. Only a grid that holds every value of t
    // has nothing to round; on any other the QUANTIZE stays, a layer of its
    // own, and the softmax keeps the input conversion of the grid it reads.
    if (!zun_nn_accel_transform_util::grid_holds(quantized->quantization(), t->quantization())) {
        return ZUN_NN_SUCCESS;
    }
    const zun_nn_quant_tf& encoding = t->quantization().encoding;
    std::pair<uint32_t, int> pair;
    if (util::approximate(requant, util::input_factor(encoding.scale * record->fused_mul_scalar()), pair, softmax, util::INPUT_STEP) !=
        ZUN_NN_SUCCESS) {
        return ZUN_NN_SUCCESS;
    }
    // Read before the edit: t's producer keeps it, but the QUANTIZE goes.
    const int32_t offset = encoding.offset;
    bool folded = false;
    const int status = util::cut_out(graph, quantize, nullptr, folded);
    if (folded) {
        record->input_requant() = util::input_requant(pair, offset);
    }
    changed = changed || (folded && status == ZUN_NN_SUCCESS);
    return status;
}

int zun_nn_graph_transform_ixo_fold_quant_softmax::fold_out_quant_2_softmax(zun_nn_node& softmax, zun_nn_node& quantize,
                                                                            zun_nn_graph_base& graph, bool& changed) {
    zun_nn_tensor* t = quantize.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    zun_nn_softmax_properties* record = util::record(softmax);
    util::requantizer requant;
    if (t == nullptr || record == nullptr || softmax.get_port(ZUN_NN_PORT_OUTPUT, 0) == nullptr ||
        util::load_requantizer(requant) != ZUN_NN_SUCCESS) {
        return ZUN_NN_ERR_INVALID;
    }
    const zun_nn_tensor* own = softmax.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    // Folded, the softmax writes t's grid directly: its own output's
    // saturation and rounding go.
    if (own != nullptr && !zun_nn_accel_transform_util::requant_between_unread(own->quantization(), t->quantization(),
                                                                                kLowest, kHighest)) {
        return ZUN_NN_SUCCESS;
    }
    std::pair<uint32_t, int> pair;
    if (util::approximate(requant, util::output_factor(t->quantization().encoding.scale), pair, softmax, util::OUTPUT_STEP) != ZUN_NN_SUCCESS) {
        return ZUN_NN_SUCCESS;
    }
    const int32_t offset = t->quantization().encoding.offset;
    // Both ends of the softmax -> QUANTIZE edge take t, so the edge stays
    // consistent until the bypass hands the QUANTIZE's consumers over.
    ZUN_RETURN_IF_ERROR(zun_nn_transform_helper::replace_output_tensor(softmax, 0, t));
    bool folded = false;
    const int status = util::cut_out(graph, quantize, nullptr, folded);
    if (folded) {
        record->output_requant() = util::output_requant(pair, offset);
    }
    changed = changed || (folded && status == ZUN_NN_SUCCESS);
    return status;
}
