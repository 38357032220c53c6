/*
 * Holds the steps that several folding passes have in common: walking a pattern's matches, handing
 * a folded node's output to its producer, judging whether a requantization may be dropped, and
 * marking generated pools. The two fold_matches variants are built on for_each_match and differ in
 * how they report edits. drop_keeps_numbers and requant_keeps_values answer the same question from
 * two sides, the first from what the reading op lets through and the second from the two records
 * alone. Nothing is kept between calls.
 */
#include "transforms/accelerator/folding/zun_nn_super_fold_util.h"

#include <cmath>
#include <limits>
#include <vector>

#include "compiler_interface/zun_nn_compiler_internal.h"
#include "ir/nodes/properties/zun_nn_super_pool_properties.h"
#include "ir/zun_nn_clip_properties.h"
#include "ir/zun_nn_graph.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "transforms/accelerator/zun_nn_accel_transform_util.h"
#include "transforms/generic/zun_nn_transform_helper.h"

int zun_nn_super_fold_util::for_each_match(zun_nn_graph_matcher& matcher, const zun_nn_graph_pattern& pattern,
                                           const std::function<int(const zun_nn_sub_graph&)>& body) {
    std::vector<zun_nn_sub_graph> matches;
    // The full list is gathered before the first body runs, so a pair that a body's edit creates
    // is not visited in this run; a caller that wants it has to match again.
    ZUN_RETURN_IF_ERROR(matcher.match(pattern, matches));
    for (const zun_nn_sub_graph& match : matches) {
        // The matcher is pointed at the match before its body runs, and this is repeated for each
        // one.
        matcher.focus(match);
        ZUN_RETURN_IF_ERROR(body(match));
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_super_fold_util::fold_matches(zun_nn_graph_matcher& matcher, const zun_nn_graph_pattern& pattern,
                                         bool& changed, const std::function<int(const zun_nn_sub_graph&)>& body) {
    return for_each_match(matcher, pattern, [&](const zun_nn_sub_graph& match) -> int {
        // The macro returns from the lambda, so a failing body leaves `changed` as it was.
        ZUN_RETURN_IF_ERROR(body(match));
        changed = true;
        return ZUN_NN_SUCCESS;
    });
}

int zun_nn_super_fold_util::fold_matches_flagged(zun_nn_graph_matcher& matcher, const zun_nn_graph_pattern& pattern,
                                                 bool& changed,
                                                 const std::function<int(const zun_nn_sub_graph&, bool&)>& body) {
    return for_each_match(matcher, pattern, [&](const zun_nn_sub_graph& match) -> int {
        bool flag = false;
        const int status = body(match, flag);
        // Merged before the status is returned, so an edit made ahead of a failure still counts.
        changed = changed || flag;
        return status;
    });
}

int zun_nn_super_fold_util::take_over_output(zun_nn_graph& graph, zun_nn_node& producer, zun_nn_node& node) {
    zun_nn_tensor* output = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (output == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // The tensor moves to the producer first, while the node that owns the output port still
    // exists. Both steps run whatever the first returns, and OR can mix two codes (5 | 2 = 7), so
    // callers can rely only on zero or non-zero.
    int status = zun_nn_transform_helper::replace_output_tensor(producer, 0, output);
    status |= zun_nn_transform_helper::remove_node_and_input_constants(graph, node);
    return status;
}

zun_nn_quant zun_nn_super_fold_util::relu_output_quant(const zun_nn_quant& relu_output,
                                                       const zun_nn_quant& producer_output) {
    // One NaN bound is enough to discard the record: a producer range of [-6, 6] then gives [0,
    // 6].
    if (!std::isnan(relu_output.encoding.fmin) && !std::isnan(relu_output.encoding.fmax)) {
        return relu_output;
    }
    return zun_nn_quant(producer_output.type, 0.0f, producer_output.encoding.fmax, producer_output.is_signed, false);
}

bool zun_nn_super_fold_util::drop_keeps_numbers(const zun_nn_node& op, const zun_nn_quant& between,
                                                const zun_nn_quant& last) {
    constexpr double kEvery = std::numeric_limits<double>::infinity();
    switch (op.op_type()) {
    case QUANTIZE:
        return zun_nn_accel_transform_util::requant_between_unread(between, last, -kEvery, kEvery);
    // The record is resolved first because a RELU output without a range has no grid to compare
    // `between` with.
    case RELU:
        return zun_nn_accel_transform_util::requant_between_unread(between, relu_output_quant(last, between), 0.0,
                                                                   kEvery);
    case CLIP: {
        const auto* clip = dynamic_cast<const zun_nn_clip_properties*>(op.properties());
        return clip != nullptr && zun_nn_accel_transform_util::requant_between_unread(
                                      between, last, clip->clip_range().min, clip->clip_range().max);
    }
    default:
        return false;
    }
}

bool zun_nn_super_fold_util::requant_keeps_values(const zun_nn_quant& from, const zun_nn_quant& to) {
    // Equal records are settled before any range is computed, so they pass even where record_range
    // would fail.
    if (from == to) {
        return true;
    }
    double from_low = 0.0;
    double from_high = 0.0;
    double to_low = 0.0;
    double to_high = 0.0;
    if (!zun_nn_accel_transform_util::record_range(from, from_low, from_high) ||
        !zun_nn_accel_transform_util::record_range(to, to_low, to_high)) {
        return false;
    }
    // Steps that differ only by float rounding count as equal.
    constexpr double kRelative = 1e-6;
    // Grid and range must both fit. With step 0.1 and zero point 0, going from [-12.8, 12.7] to a
    // wider range keeps every value; the reverse saturates and gives false.
    const double step = from.encoding.scale;
    return std::fabs(step - static_cast<double>(to.encoding.scale)) <= step * kRelative &&
           from.encoding.offset == to.encoding.offset && to_low <= from_low && to_high >= from_high;
}

int zun_nn_super_fold_util::pool_origin_check(const zun_nn_node& node) {
    if (node.op_type() != FUSED_MAXPOOL) {
        return ZUN_NN_SUCCESS;
    }
    if (dynamic_cast<const zun_nn_super_pool_properties*>(node.properties()) == nullptr ||
        node.get_tensor(ZUN_NN_PORT_INPUT, 0) == nullptr || node.get_tensor(ZUN_NN_PORT_OUTPUT, 0) == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_super_fold_util::set_pool_origin(zun_nn_node& node, zun_nn_op_type origin) {
    ZUN_RETURN_IF_ERROR(pool_origin_check(node));
    // An origin that is already set is not overwritten. Other node types pass pool_origin_check
    // unexamined and have to leave here, before the tensors are used.
    if (node.op_type() != FUSED_MAXPOOL || node.get_original_op() != UNKNOWN || !node.compiler_generated()) {
        return ZUN_NN_SUCCESS;
    }
    // Both pointers were found non-null by pool_origin_check. Differing shapes mean the pool does
    // more than pass its input on, so it keeps its origin.
    if (node.get_tensor(ZUN_NN_PORT_INPUT, 0)->shape() != node.get_tensor(ZUN_NN_PORT_OUTPUT, 0)->shape()) {
        return ZUN_NN_SUCCESS;
    }
    return node.set_original_op(origin);
}

int zun_nn_super_fold_util::read_option(const zun_nn_compiler_internal* compiler, uint32_t index, uint32_t& value) {
    if (compiler == nullptr) {
        // `value` is left untouched on this path.
        return ZUN_NN_ERR_INVALID;
    }
    value = compiler->get_compiling_option(index);
    return ZUN_NN_SUCCESS;
}
