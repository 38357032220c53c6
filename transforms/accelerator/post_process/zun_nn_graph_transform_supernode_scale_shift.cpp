/*
 * Turns a node's float post-process tensor of additive terms and multipliers into int32 offsets
 * and mantissas under one shared right shift, which goes into the node's record. On a fixed-point
 * graph transform hands each fused node with an occupied post-process port, PRELU aside, to
 * replace_pp_tensor; other graphs are only searched for per-channel weights to refuse. Inside
 * replace_pp_tensor the accumulator scales must be set first, because offsets and mantissas are
 * both expressed in them. hold_channels then judges the rounded form, and may correct offsets or
 * refuse the node, before a new tensor is made.
 */
#include "transforms/accelerator/post_process/zun_nn_graph_transform_supernode_scale_shift.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_postprocess_properties.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/ixo_nn_helper.h"
#include "lowering/limits/vorn_limits.h"
#include "ir/zun_nn_refusal.h"
#include "transforms/accelerator/post_process/zun_nn_channel_factor_bound.h"
#include "transforms/accelerator/zun_nn_accel_transform_util.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

using util = zun_nn_accel_transform_util;

constexpr int kFixedPointGraph = 0;
constexpr vorn_version kLimitsVersion = 4;
// Mantissas may use the whole signed 32-bit range, not the limits' maximum.
constexpr uint32_t kMaxMantissa = 2147483647u;

// The float values of a post-process tensor; 5 unless it is FLOAT32 with
// storage for every element.
int read_floats(const zun_nn_tensor& tensor, std::vector<float>& values) {
    const zun_nn_tensor_storage& storage = tensor.storage();
    const size_t count = tensor.num_elements();
    if (tensor.get_data_type() != ZUN_NN_FLOAT32 || storage.data == nullptr ||
        storage.byte_size < count * sizeof(float)) {
        return ZUN_NN_ERR_INVALID;
    }
    values.resize(count);
    // Copied as bytes, so the storage need not be aligned for float.
    std::memcpy(values.data(), storage.data + storage.byte_offset, count * sizeof(float));
    return ZUN_NN_SUCCESS;
}

// An additive term in units of `bn`, rounded half away from zero; beyond the
// int32 range it saturates, and one that is not a number gives 5.
int to_offset(float term, float bn, int32_t& offset) {
    // With bn = 0.5 a term of -1.25 becomes -2.5 and rounds to -3. A bn of 0 makes the reciprocal
    // infinite: a term of 0 then gives NaN and status 5, any other finite term saturates.
    const float rounded = std::round(term * (1.0f / bn));
    if (std::isnan(rounded)) {
        return ZUN_NN_ERR_INVALID;
    }
    // 2^31 is exact as a float while INT32_MAX is not, so the test is >= here and < below: -2^31
    // itself still fits and reaches the cast. Casting a float outside the int32 range would be
    // undefined.
    if (rounded >= 2147483648.0f) {
        offset = std::numeric_limits<int32_t>::max();
    } else if (rounded < -2147483648.0f) {
        offset = std::numeric_limits<int32_t>::min();
    } else {
        offset = static_cast<int32_t>(rounded);
    }
    return ZUN_NN_SUCCESS;
}

// The first fused convolution or deconvolution whose per-channel weight
// scales would stay in its float post-process tensor is refused with 2.
int refuse_per_channel_weights(zun_nn_graph_base& graph) {
    zun_nn_node_list nodes;
    ZUN_RETURN_IF_ERROR(util::get_op_nodes(graph, {FUSED_CONVOLUTION, FUSED_DECONV}, nodes));
    for (const zun_nn_node* node : nodes) {
        if (util::refuse_per_channel_weights(graph, *node)) {
            return ZUN_NN_ERR_UNSUPPORTED;
        }
    }
    return ZUN_NN_SUCCESS;
}

// Holds each channel of the node within one output step where the form
// can: `values` the float pp tensor, `offsets` and the mantissas over
// 2^shift of `held` what replaces it. A channel the mantissas alone move
// further keeps its bias's part of the error in its additive term instead
// (the bias rides in the accumulator on the held factor, the term does
// not), so that only what its weights make of the data is off. A channel
// still further off refuses the node with 2, naming it.
int hold_channels(const zun_nn_node& node, const std::vector<float>& values, std::vector<int32_t>& offsets,
                  const std::pair<std::vector<int>, int>& held, float cu, float bn) {
    using bound = zun_nn_channel_factor_bound;
    // Channel i has its term at values[i] and its multiplier at values[c + i]; offsets and
    // held.first are indexed by i alone.
    const size_t c = offsets.size();
    bound::layer read;
    // Without matching counts or a layer that can be read there is nothing to judge by: the node
    // passes with its offsets as they were.
    if (held.first.size() != c || values.size() != 2 * c || !bound::read_layer(node, c, read)) {
        return ZUN_NN_SUCCESS;
    }
    // What one mantissa step is worth on the scale of the float multipliers. The mantissas
    // approximate m x cu / bn, so bn / cu undoes that: with shift 10 and cu / bn = 0.5, m = 0.75
    // is held as 384, and 384 x (2^-10 x 2) is 0.75 again.
    const double unit = std::ldexp(1.0, -held.second) * static_cast<double>(bn) / static_cast<double>(cu);
    size_t worst = 0;
    double steps = 0.0;
    for (size_t i = 0; i < c; ++i) {
        // Pairs the exact multiplier and term with what the integers stand for, all in the float
        // tensor's units.
        bound::form f{values[c + i], values[i], held.first[i] * unit, offsets[i] * static_cast<double>(bn)};
        double moved = bound::moved(read, i, f);
        if (moved > bound::kStepsHeld) {
            int32_t offset = 0;
            // The bias contributes u_bias x factor where u_bias x multiplier was wanted, and the
            // term takes up the difference. A bias of 1000 with multiplier 0.5 held as 0.499 adds
            // 1.0 to the term.
            const double term = f.term + read.u_bias[i] * (f.multiplier - f.factor);
            if (to_offset(static_cast<float>(term), bn, offset) == ZUN_NN_SUCCESS) {
                bound::form with_term = f;
                with_term.term_held = offset * static_cast<double>(bn);
                const double moved_with_term = bound::moved(read, i, with_term);
                // Rounding or saturation can eat up the gain, so the corrected offset is taken
                // only if the channel really moves less; otherwise the plain rounded one stays.
                if (moved_with_term < moved) {
                    offsets[i] = offset;
                    moved = moved_with_term;
                }
            }
        }
        // Measured after any correction. The strict comparison names the first of several equally
        // bad channels.
        if (moved > steps) {
            steps = moved;
            worst = i;
        }
    }
    if (steps <= bound::kStepsHeld) {
        return ZUN_NN_SUCCESS;
    }
    double largest = 0.0;
    // Only the multipliers in the second half count; the result serves the message alone, as the
    // base of the reported fraction.
    for (size_t i = c; i < values.size(); ++i) {
        largest = std::max(largest, std::fabs(static_cast<double>(values[i])));
    }
    util::log_host_refusal(
        nullptr, node,
        "output channel " + std::to_string(worst) + "'s multiplier, " +
            zun_nn_refusal::value_text(values[c + worst] / largest) + " of the largest, is held as " +
            std::to_string(held.first[worst]) + " / 2^" + std::to_string(held.second) +
            " (one shift for all channels): its values move up to " + zun_nn_refusal::value_text(steps) +
            " output steps; give it a weight (or batch-norm) scale nearer the largest");
    return ZUN_NN_ERR_UNSUPPORTED;
}

}  // namespace

zun_nn_graph_transform_supernode_scale_shift::zun_nn_graph_transform_supernode_scale_shift(zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "scale_shift_approximation_super_conv/deconv_per_channel") {
    mInfo = "Approximate scale and shift values for post-proc input in super conv/deconv nodes with per channel "
            "quantization";
}

int zun_nn_graph_transform_supernode_scale_shift::transform(zun_nn_graph_base& graph, zun_nn_graph_matcher&,
                                                            bool& changed) {
    if (graph.graph_type() != kFixedPointGraph) {
        return refuse_per_channel_weights(graph);
    }
    zun_nn_node_list nodes;
    const int listed =
        util::get_op_nodes(graph, {FUSED_CONVOLUTION, FUSED_DECONV, FUSED_MAXPOOL, FUSED_AVGPOOL}, nodes);
    if (listed != ZUN_NN_SUCCESS) {
        return listed;
    }
    for (zun_nn_node* node : nodes) {
        const zun_nn_postprocess_properties* record = util::post_process_record(*node);
        const zun_nn_port* pp_port = zun_nn_helper::get_pp_port(*node);
        // A missing record or port is an error even for a node that would be skipped below; an
        // empty port is not.
        if (record == nullptr || pp_port == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        if (pp_port->tensor() == nullptr || util::is_prelu(record->get_fused_activation())) {
            continue;
        }
        int channels = 0;
        ZUN_RETURN_IF_ERROR(zun_nn_helper::get_output_channel_dim(*node, channels));
        ZUN_RETURN_IF_ERROR(replace_pp_tensor(*node, channels));
        // Set per converted node, so it stays true when a later node fails and ends the pass.
        changed = true;
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_supernode_scale_shift::replace_pp_tensor(zun_nn_node& node, int channels) {
    const zun_nn_port* pp_port = zun_nn_helper::get_pp_port(node);
    // The new tensor is put on the producer's output, so a post-process port that nothing feeds
    // cannot be converted.
    const zun_nn_port* producer_port = pp_port != nullptr ? pp_port->pair_port(0) : nullptr;
    zun_nn_node* producer = producer_port != nullptr ? producer_port->owner() : nullptr;
    const zun_nn_tensor* pp = pp_port != nullptr ? pp_port->tensor() : nullptr;
    if (producer == nullptr || pp == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const uint32_t n = pp->num_elements();
    // The sign is tested before the cast, which would turn a negative count into a huge unsigned
    // one.
    if (channels < 0 || n != 2u * static_cast<uint32_t>(channels)) {
        zun_nn_logging::error("pp tensor size is incorrect for node: %s id: %d", node.name().c_str(), node.id());
        return ZUN_NN_ERR_INVALID;
    }
    zun_nn_postprocess_properties* record = util::post_process_record(node);
    // The weight on input 1 is demanded only of convolutions and deconvolutions; a pool has none.
    if (record == nullptr || zun_nn_helper::get_input_tensor(node) == nullptr ||
        (!zun_nn_helper::is_pool_op(node) && node.get_tensor(ZUN_NN_PORT_INPUT, 1) == nullptr)) {
        return ZUN_NN_ERR_INVALID;
    }
    const vorn_limits* limits = vorn_limits::get_vorn_limits(kLimitsVersion);
    if (limits == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // Has to run before the two reads below, since it writes the scales they fetch from the
    // record.
    ZUN_RETURN_IF_ERROR(zun_nn_transform_helper::set_accum_scale(node, *limits));
    const float cu = record->get_post_cu_accum_scale();
    const float bn = record->get_post_bn_accum_scale();

    std::vector<float> values;
    ZUN_RETURN_IF_ERROR(read_floats(*pp, values));
    const size_t c = static_cast<size_t>(channels);
    std::vector<int32_t> offsets(c);
    for (size_t i = 0; i < c; ++i) {
        ZUN_RETURN_IF_ERROR(to_offset(values[i], bn, offsets[i]));
    }
    std::vector<float> multipliers;
    multipliers.reserve(c);
    for (size_t i = c; i < n; ++i) {
        // Rescales from accumulator units before batch norm to those after it: m = 0.5 with cu =
        // 0.25 and bn = 0.125 becomes 1.0.
        multipliers.push_back(values[i] * (cu / bn));
    }

    // The limits' batch-norm scale maximum must be readable even though the
    // mantissas are bounded by the int32 range instead.
    uint32_t bn_scale_max = 0;
    std::vector<int> shifts;
    // Both getters run, and the OR is non-zero if either failed.
    const int read = limits->get_bn_scale_max(bn_scale_max) | limits->get_bn_shift_allowable(shifts);
    if (read != ZUN_NN_SUCCESS) {
        return read;
    }
    std::pair<std::vector<int>, int> approximation;
    ZUN_RETURN_IF_ERROR(ixo_nn_helper::approximate_scales(approximation, multipliers, kMaxMantissa, shifts));
    // May rewrite offsets, so it comes before they are copied into the tensor. A refused node
    // keeps its float tensor, though its record already carries the accumulator scales.
    ZUN_RETURN_IF_ERROR(hold_channels(node, values, offsets, approximation, cu, bn));

    zun_nn_tensor* result =
        factory().create_tensor("pp_values", ZUN_NN_INT32, {1, static_cast<int32_t>(n), 1, 1}, zun_nn_quant());
    if (result == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    result->valid_shape() = true;
    result->storage().layout.set_default(result->rank());
    result->set_data_type(ZUN_NN_INT32);  // set_default cleared the element width
    int status = result->alloc_storage();
    if (status != ZUN_NN_SUCCESS) {
        // No port holds the tensor yet, so it has to be destroyed by hand.
        result->destroy_and_delete();
        return status;
    }
    uint8_t* data = result->storage().data + result->storage().byte_offset;
    std::memcpy(data, offsets.data(), c * sizeof(int32_t));
    // Mantissas follow directly on the offsets: for C = 2 the offsets take bytes 0 to 7 and the
    // mantissas bytes 8 to 15.
    std::memcpy(data + c * sizeof(int32_t), approximation.first.data(), c * sizeof(int32_t));

    // The shift and flag are recorded before the tensor is swapped, and a failure of either skips
    // the swap, so integer values never arrive without their shift.
    status = record->set_batch_norm_shift(static_cast<uint8_t>(approximation.second));
    if (status == ZUN_NN_SUCCESS) {
        status = record->set_fused_bn(true);
    }
    if (status == ZUN_NN_SUCCESS) {
        status = zun_nn_transform_helper::replace_output_tensor(*producer, 0, result);
    }
    // Reached on success and failure alike; the count tells whether the swap took hold of the
    // tensor.
    if (result->ref_count() == 0) {
        result->destroy_and_delete();  // no port took it
    }
    return status;
}
