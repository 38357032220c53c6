/*
 * Turns softmax scales into integer conversions for the node's record. A factor is formed in float
 * by input_factor or output_factor, approximate looks for a multiplier and shift within the limits
 * that load_requantizer fetched, and input_requant or output_requant packs that pair with its
 * offset term. load_requantizer therefore has to succeed before approximate is called. No state is
 * kept between calls, and only cut_out edits the graph.
 */
#include "transforms/accelerator/softmax/zun_nn_softmax_requant_util.h"

#include <algorithm>
#include <cmath>

#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_softmax_properties.h"
#include "ir/zun_nn_status.h"
#include "lowering/ixo_nn_helper.h"
#include "lowering/limits/vorn_limits.h"
#include "transforms/accelerator/zun_nn_accel_transform_util.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

constexpr vorn_version kSoftmaxLimitsVersion = 4;
// Beyond 63 bits an arithmetic shift of an int64 is undefined; every such
// shift gives the sign anyway.
constexpr int kWidestShift = 63;

}  // namespace

int zun_nn_softmax_requant_util::load_requantizer(requantizer& out) {
    const vorn_limits* limits = vorn_limits::get_vorn_limits(kSoftmaxLimitsVersion);
    if (limits == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // Emptied first, so a reused requantizer starts without the shifts of an earlier load. Both
    // queries then run even if the first fails, as | does not short-circuit.
    out.shifts.clear();
    return limits->get_requant_scale_max(out.max_multiplier) | limits->get_requant_shift_allowable(out.shifts);
}

int zun_nn_softmax_requant_util::approximate(const requantizer& requant, float factor, std::pair<uint32_t, int>& pair,
                                             const zun_nn_node& softmax, const char* step) {
    return ixo_nn_helper::approximate_scale(pair, factor, requant.max_multiplier, requant.shifts, softmax, step);
}

float zun_nn_softmax_requant_util::input_factor(float scale) { return scale * std::ldexp(1.0f, INPUT_Q); }

// A Q20 output, scale 2^-20, gives 2^-5 = 0.03125. The scale must not be 0.
float zun_nn_softmax_requant_util::output_factor(float scale) { return std::ldexp(1.0f, -OUTPUT_Q) / scale; }

zun_nn_softmax_io_requant zun_nn_softmax_requant_util::input_requant(const std::pair<uint32_t, int>& pair,
                                                                     int32_t offset) {
    const int64_t product = static_cast<int64_t>(pair.first) * offset;
    // Only the shift applied here is clamped; the record keeps pair.second as chosen. With
    // multiplier 3, offset -5 and shift 1 the term is -15 >> 1 = -8, not -7.
    const int shift = std::min(std::max(pair.second, 0), kWidestShift);
    zun_nn_softmax_io_requant requant;
    requant.scale = pair.first;
    requant.shift = pair.second;
    requant.offset = zun_nn_accel_transform_util::saturate_int32(product >> shift);
    return requant;
}

zun_nn_softmax_io_requant zun_nn_softmax_requant_util::output_requant(const std::pair<uint32_t, int>& pair,
                                                                      int32_t offset) {
    zun_nn_softmax_io_requant requant;
    requant.scale = pair.first;
    requant.shift = pair.second;
    // Widened before negating, because the negation of the smallest int32 does not fit in 32 bits.
    requant.offset = zun_nn_accel_transform_util::saturate_int32(-static_cast<int64_t>(offset));
    return requant;
}

zun_nn_softmax_properties* zun_nn_softmax_requant_util::record(const zun_nn_node& node) {
    return dynamic_cast<zun_nn_softmax_properties*>(node.properties());
}

zun_nn_quant zun_nn_softmax_requant_util::q20() {
    return zun_nn_quant(ZUN_NN_QUANT_TF32, std::ldexp(1.0f, -INPUT_Q), 0, true, false);
}

int zun_nn_softmax_requant_util::cut_out(zun_nn_graph& graph, zun_nn_node& node, zun_nn_node* constant, bool& folded) {
    folded = false;
    // The bypass comes first because it is the step that can be refused while the graph is still
    // whole.
    ZUN_RETURN_IF_ERROR(zun_nn_transform_helper::bypass_node(graph, node));
    folded = true;
    int status = constant != nullptr ? zun_nn_transform_helper::detach_producer(graph, *constant, node)
                                     : static_cast<int>(ZUN_NN_SUCCESS);
    status |= zun_nn_transform_helper::remove_node_with_edges(graph, node);
    return status;
}
