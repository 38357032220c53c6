#include "transforms/accelerator/softmax/zun_nn_graph_transform_ixo_setup_softmax.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_meta_entry.h"
#include "ir/zun_nn_refusal.h"
#include "ir/zun_nn_softmax_properties.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "transforms/accelerator/softmax/zun_nn_softmax_requant_util.h"
#include "transforms/generic/zun_nn_transform_helper.h"

using util = zun_nn_softmax_requant_util;

namespace {

// The grid the input is requantized to when in scale x scalar cannot be
// converted: Q20 of the scaled input (scale 2^-20 / scalar), so that the
// layer's own conversion is 1 and its 32-bit Q20 input holds scalar x input
// without overflowing. Q20 in 32 bits spans 4096 around zero; an input whose
// scaled range reaches further keeps its largest values instead: the grid's
// top moves to the input's upper bound (the offset), and values more than
// 4096 below it saturate, where their share of the softmax is exp(-4096),
// nothing. A softmax reads only differences, so the layer's offset term
// stays 0. The rule broken when no such grid exists (its scale is no normal
// float, or its offset does not fit the record); empty otherwise.
std::string q20_for(const zun_nn_quant_tf& input, float scalar, zun_nn_quant& q20) {
    const std::string beta = zun_nn_softmax_properties::beta_text(scalar);
    const float scale = util::q20().encoding.scale / scalar;
    if (!std::isnormal(scale)) {
        return beta + " puts the layer's Q20 input grid at a scale of 2^-20 / beta, which no float holds";
    }
    q20 = zun_nn_quant(ZUN_NN_QUANT_TF32, scale, 0, true, false);
    if (!(input.fmin < q20.encoding.fmin) && !(input.fmax > q20.encoding.fmax)) {
        return "";
    }
    const double offset =
        std::round(static_cast<double>(input.fmax) / scale) - static_cast<double>(q20.encoding.qmax);
    if (!(offset >= std::numeric_limits<int32_t>::min() && offset <= std::numeric_limits<int32_t>::max())) {
        return "its input range" + (scalar != 1.0f ? " times " + beta : std::string()) +
               " passes what the layer's 32-bit Q20 input can hold below its upper bound";
    }
    q20 = zun_nn_quant(ZUN_NN_QUANT_TF32, scale, static_cast<int32_t>(offset), true, false);
    return "";
}

}  // namespace

zun_nn_graph_transform_ixo_setup_softmax::zun_nn_graph_transform_ixo_setup_softmax(zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "setup_softmax") {}

int zun_nn_graph_transform_ixo_setup_softmax::transform(zun_nn_graph_base& graph, zun_nn_graph_matcher&,
                                                        bool& changed) {
    if (graph.graph_type() != ZUN_NN_GRAPH_FIXED_POINT) {
        return ZUN_NN_SUCCESS;
    }
    zun_nn_node_list softmaxes;
    const int listed = graph.get_op_nodes(softmaxes, SOFTMAX);
    if (softmaxes.empty()) {
        return listed;
    }
    int carried = listed;
    for (zun_nn_node* softmax : softmaxes) {
        // A failed listing is reported with the first node's result.
        ZUN_RETURN_IF_ERROR(setup_softmax_io_requant(*softmax, graph, changed) | carried);
        carried = ZUN_NN_SUCCESS;
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_ixo_setup_softmax::setup_softmax_io_requant(zun_nn_node& softmax, zun_nn_graph_base& graph,
                                                                       bool& changed) {
    zun_nn_tensor* in = softmax.get_tensor(ZUN_NN_PORT_INPUT, 0);
    zun_nn_tensor* out = softmax.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    zun_nn_softmax_properties* record = util::record(softmax);
    util::requantizer requant;
    if (in == nullptr || out == nullptr || record == nullptr || util::load_requantizer(requant) != ZUN_NN_SUCCESS) {
        return ZUN_NN_ERR_INVALID;
    }
    // The layer multiplies its input only through the input conversion, by
    // an unsigned multiplier.
    const float scalar = record->scaling();
    if (!(scalar > 0.0f) || !std::isfinite(scalar)) {
        zun_nn_refusal::log(softmax, zun_nn_softmax_properties::beta_text(scalar) +
                                         " given; the layer scales its input by an unsigned multiplier, so it "
                                         "computes only a finite beta above 0");
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    int32_t in_offset = in->quantization().encoding.offset;
    const int32_t out_offset = out->quantization().encoding.offset;

    std::pair<uint32_t, int> pair_in;
    if (util::approximate(requant, util::input_factor(in->quantization().encoding.scale * scalar), pair_in, softmax, util::INPUT_STEP) !=
        ZUN_NN_SUCCESS) {
        zun_nn_logging::warn("Warning: Cannot approximate original scale, quantization will be overwritten");
        zun_nn_quant q20;
        const std::string rule = q20_for(in->quantization().encoding, scalar, q20);
        if (!rule.empty()) {
            zun_nn_refusal::log(softmax, rule);
            return ZUN_NN_ERR_UNSUPPORTED;
        }
        const int inserted = zun_nn_transform_helper::insert_requant_before(graph, softmax, 0, q20);
        ZUN_RETURN_IF_ERROR(inserted |
                            util::approximate(requant, util::input_factor(q20.encoding.scale * scalar), pair_in, softmax, util::INPUT_STEP));
        in_offset = 0;
    }

    std::pair<uint32_t, int> pair_out;
    if (util::approximate(requant, util::output_factor(out->quantization().encoding.scale), pair_out, softmax, util::OUTPUT_STEP) !=
        ZUN_NN_SUCCESS) {
        const int inserted = insert_output_q20_quant(graph, softmax, *out);
        ZUN_RETURN_IF_ERROR(
            inserted | util::approximate(requant, util::output_factor(out->quantization().encoding.scale), pair_out, softmax, util::OUTPUT_STEP));
    }

    record->input_requant() = util::input_requant(pair_in, in_offset);
    record->output_requant() = util::output_requant(pair_out, out_offset);
    // The input conversion now carries beta; the folds that follow scale by
    // the fused scalar alone.
    record->fused_mul_scalar() = scalar;
    record->beta() = 1.0f;
    changed = true;
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_ixo_setup_softmax::insert_output_q20_quant(zun_nn_graph_base& graph, zun_nn_node& node,
                                                                      zun_nn_tensor& out) {
    const zun_nn_quant former = out.quantization();
    out.quantization() = util::q20();
    out.set_data_type(out.quantization().get_data_type());
    out.valid_shape() = true;
    return zun_nn_transform_helper::insert_requant_after(graph, node, 0, former);
}
