/*
 * Rescales whose ratio the version-4 requantizer cannot represent are broken into two smaller
 * ones, by giving the node a coarser or finer intermediate step and appending a QUANTIZE that
 * restores the former record. The pass walks the fused operators first and the QUANTIZE nodes
 * second; both paths merely work out the step the node rescales from and hand it to one shared
 * check-and-split routine. For a fused operator that step exists once its accumulator scale has
 * been computed into its post-process record, while a QUANTIZE takes it from its input's record.
 * Each node is rewritten in place, so a failure leaves earlier splits in the graph.
 */
#include "transforms/accelerator/requantize/zun_nn_graph_transform_split_quantize.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "compiler_interface/zun_nn_compiler_internal.h"
#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_postprocess_properties.h"
#include "ir/zun_nn_refusal.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/ixo_nn_helper.h"
#include "lowering/limits/vorn_limits.h"
#include "transforms/accelerator/zun_nn_accel_transform_util.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

constexpr int kFixedPointGraph = 0;
// Used in two roles: it stands in for a version option of 0, and it names the limits every ratio
// is checked against, whatever version is configured.
constexpr vorn_version kRequantLimitsVersion = 4;

// Whether the version-4 requantizer represents `ratio`, by which `node`
// rescales to `output`.
bool reachable(float ratio, uint32_t max_mantissa, const std::vector<int>& shifts, const zun_nn_node& node,
               const zun_nn_tensor& output) {
    // The mantissa and shift found here are discarded; the status alone tells whether the ratio
    // can be represented.
    std::pair<uint32_t, int> representation;
    return ixo_nn_helper::approximate_scale(representation, ratio, max_mantissa, shifts, node, output) ==
           ZUN_NN_SUCCESS;
}

}  // namespace

zun_nn_graph_transform_split_quantize::zun_nn_graph_transform_split_quantize(zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "split_quantize") {
    mInfo = "split out unsupported quantize from ops to achieve HW offloading";
}

int zun_nn_graph_transform_split_quantize::transform(zun_nn_graph_base& graph, zun_nn_graph_matcher&, bool& changed) {
    if (graph.graph_type() != kFixedPointGraph) {
        return ZUN_NN_SUCCESS;
    }
    if (compiler() == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const uint32_t version = compiler()->get_compiling_option(IXO_CONFIG_VORN_VERSION);
    // Option 0 is handled like 4. Under another version the fused operators are passed over, yet
    // the standalone QUANTIZE nodes below are still checked.
    if (version == 0 || version == 4) {
        zun_nn_node_list supernodes;
        // A failed listing only shortens the list.
        zun_nn_accel_transform_util::get_op_nodes(graph,
                                                  {FUSED_CONVOLUTION, FUSED_DECONV, FUSED_MAXPOOL, FUSED_AVGPOOL,
                                                   FUSED_ELEM_ADD, FUSED_ELEM_SUB, FUSED_ELEM_MUL, FUSED_ELEM_DIV,
                                                   FUSED_GEMM},
                                                  supernodes);
        for (zun_nn_node* node : supernodes) {
            ZUN_RETURN_IF_ERROR(transform_supernode(*node, graph, changed));
        }
    }
    // Listed after the fused operators have been handled, so a QUANTIZE inserted by their splits
    // is visited too. Its ratio is mid / out, which was found reachable before the insertion, so
    // it needs no further split.
    zun_nn_node_list quantizes;
    graph.get_op_nodes(quantizes, QUANTIZE);
    for (zun_nn_node* node : quantizes) {
        ZUN_RETURN_IF_ERROR(transform_quantize(*node, graph, changed));
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_split_quantize::transform_supernode(zun_nn_node& node, zun_nn_graph_base& graph,
                                                               bool& changed) {
    if (compiler() == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const uint32_t version = compiler()->get_compiling_option(IXO_CONFIG_VORN_VERSION);
    // Coming from transform the version is 0 or 4, and both select the version-4 limits; the
    // mapping is needed because 0 is not itself the version wanted here.
    const vorn_limits* limits = vorn_limits::get_vorn_limits(version == 0 ? kRequantLimitsVersion
                                                                          : static_cast<vorn_version>(version));
    if (limits == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // Has to run before the record is read: the post-act accumulator scale passed on below is what
    // this step computes for the given limits.
    ZUN_RETURN_IF_ERROR(zun_nn_accel_transform_util::accum_scale_naming_host(&graph, node, *limits));
    const zun_nn_postprocess_properties* record = zun_nn_accel_transform_util::post_process_record(node);
    if (record == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    return split_quantize(record->get_post_act_accum_scale(), node, graph, changed);
}

int zun_nn_graph_transform_split_quantize::transform_quantize(zun_nn_node& node, zun_nn_graph_base& graph,
                                                              bool& changed) {
    const zun_nn_tensor* input = node.get_tensor(ZUN_NN_PORT_INPUT, 0);
    if (input == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // No step is read from a record the input does not have.
    if (input->quantization().type == ZUN_NN_QUANT_NONE) {
        zun_nn_accel_transform_util::log_host_refusal(&graph, node, zun_nn_refusal::unquantized_rule(*input));
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    // For a plain QUANTIZE the ratio to realise is simply input scale over output scale.
    return split_quantize(input->quantization().encoding.scale, node, graph, changed);
}

int zun_nn_graph_transform_split_quantize::split_quantize(float in, zun_nn_node& node, zun_nn_graph_base& graph,
                                                          bool& changed) {
    zun_nn_tensor* output = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    const vorn_limits* limits = vorn_limits::get_vorn_limits(kRequantLimitsVersion);
    if (output == nullptr || limits == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // An output without a record has no step to rescale onto (it would read
    // as NaN): the host's node is refused naming it, before any ratio is
    // formed.
    if (output->quantization().type == ZUN_NN_QUANT_NONE) {
        zun_nn_accel_transform_util::log_host_refusal(&graph, node,
                                                      zun_nn_refusal::unquantized_rule("output", *output));
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    const float out = output->quantization().encoding.scale;
    uint32_t max_mantissa = 0;
    std::vector<int> shifts;
    limits->get_requant_scale_max(max_mantissa);
    limits->get_requant_shift_allowable(shifts);
    // A reachable ratio leaves the node, its output record and the changed flag as they were.
    if (reachable(in / out, max_mantissa, shifts, node, *output)) {
        return ZUN_NN_SUCCESS;
    }
    // The geometric mean gives both steps the same ratio, the square root of in / out. With in =
    // 0.0625 and out = 16 the ratio is 1/256; mid is then 1, and the two steps rescale by 1/16
    // each.
    const float mid = std::sqrt(in * out);
    // One test stands for both steps, since in / mid and mid / out are equal up to rounding.
    if (!reachable(mid / out, max_mantissa, shifts, node, *output)) {
        zun_nn_logging::error("Requantization on node %s is not possible, please update quantization.",
                              node.name().c_str());
        zun_nn_accel_transform_util::log_host_refusal(
            &graph, node,
            "its step " + std::to_string(in) + " cannot be rescaled to the output's step " + std::to_string(out) +
                ", not even in two requantizations; give them closer steps");
        // Refused before the output is touched, so its record still holds the former step.
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    // A copy, taken before the output's record is overwritten; the inserted QUANTIZE needs it to
    // give consumers the encoding they had.
    const zun_nn_quant target = output->quantization();
    // Keeping the target's offset means the second step changes scale and width but not the zero
    // point, and 32 bits leave room for values at the intermediate step.
    const zun_nn_quant intermediate(ZUN_NN_QUANT_TF32, mid, target.encoding.offset, true, false);
    output->quantization() = intermediate;
    // The tensor's data type must follow its new record, otherwise the node would still be
    // described as producing the former width.
    output->set_data_type(intermediate.get_data_type());
    // Set ahead of the insertion because the output has already been rewritten, even if the
    // insertion then fails.
    changed = true;
    return zun_nn_transform_helper::insert_requant_after(graph, node, 0, target);
}
