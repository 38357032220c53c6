#include "transforms/accelerator/requantize/zun_nn_graph_transform_swap_requant_linear_act.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "ir/zun_nn_clip_properties.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "ir/zun_nn_tensor_accessor.h"
#include "transforms/accelerator/zun_nn_accel_transform_util.h"
#include "transforms/accelerator/zun_nn_supernode_patterns.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

using util = zun_nn_accel_transform_util;

// The interval a RELU or CLIP clamps to; false for any other activation.
bool clamp_interval(const zun_nn_node& activation, double& low, double& high) {
    if (activation.op_type() == RELU) {
        low = 0.0;
        high = std::numeric_limits<double>::infinity();
        return true;
    }
    const auto* record = dynamic_cast<const zun_nn_clip_properties*>(activation.properties());
    if (activation.op_type() != CLIP || record == nullptr) {
        return false;
    }
    low = record->clip_range().min;
    high = record->clip_range().max;
    return low <= high;
}

// Whether rounding onto the requantization's record B leaves `bound` where
// it is: an infinite bound, one on B's grid, or one beyond B's range (B's
// clamp then acts first either way).
bool on_grid(const zun_nn_quant& b, double b_low, double b_high, double bound) {
    if (std::isinf(bound) || bound <= b_low || bound >= b_high) {
        return true;
    }
    const double steps = bound / static_cast<double>(b.encoding.scale) - b.encoding.offset;
    return std::fabs(steps - std::round(steps)) <= 1e-6 * std::max(1.0, std::fabs(steps));
}

// The largest magnitude a PRELU's slope takes: of its values where it holds
// FLOAT32 data, else of the range its record holds; false where neither can
// be read.
bool largest_slope(const zun_nn_tensor& slope, double& largest) {
    zun_nn_tensor_accessor<float> values;
    if (slope.get_data_type() == ZUN_NN_FLOAT32 && slope.storage().data != nullptr &&
        values.set_tensor(&slope) == ZUN_NN_SUCCESS && values.ptr() != nullptr) {
        largest = 0.0;
        for (size_t i = 0; i < slope.num_elements(); ++i) {
            largest = std::max(largest, std::fabs(static_cast<double>(values.ptr()[i])));
        }
        return std::isfinite(largest);
    }
    double low = 0.0;
    double high = 0.0;
    if (!util::tensor_range(slope, low, high)) {
        return false;
    }
    largest = std::max(std::fabs(low), std::fabs(high));
    return std::isfinite(largest);
}

// Before the swap the graph computes C(act(B(x))), after it C(B(act(x))),
// with B the requantization's and C the activation's output saturation and
// rounding. Clamps to intervals compose to the clamp to their intersection
// when it is not empty, in either order, so a RELU or CLIP swaps whenever B,
// C and its own interval share a value. Rounding onto B commutes with a clamp
// to bounds on B's grid (a RELU's 0 always is); elsewhere it moves the
// result by up to half B's step, which C's rounding carries on within one
// step of C only where B's step is at most twice C's (a requantization onto
// 0.5 ahead of a clip to 0.3 gives 0.3, behind it 0.5). A PRELU scales what
// B saturated and rounded: it swaps only where B saturates nothing, neither
// the requantization's input nor what the activation's output record holds,
// and where half B's step, times one plus the largest slope, is within C's
// step.
bool swaps_exactly(const zun_nn_node& quantize, const zun_nn_node& activation) {
    constexpr double kRelative = 1e-6;
    const zun_nn_tensor* input = quantize.get_tensor(ZUN_NN_PORT_INPUT, 0);
    const zun_nn_tensor* requantized = quantize.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    const zun_nn_tensor* activated = activation.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (input == nullptr || requantized == nullptr || activated == nullptr) {
        return false;
    }
    const zun_nn_quant& b = requantized->quantization();
    const zun_nn_quant& c = activated->quantization();
    // An unquantized B neither rounds nor clamps; a B coarser than C only
    // where C holds nothing finer.
    const double b_step = b.type == ZUN_NN_QUANT_NONE ? 0.0 : static_cast<double>(b.encoding.scale);
    const double c_step = c.type == ZUN_NN_QUANT_NONE ? 0.0 : static_cast<double>(c.encoding.scale);
    if (activation.op_type() == PRELU) {
        const zun_nn_tensor* slope = activation.get_tensor(ZUN_NN_PORT_INPUT, 1);
        double largest = 0.0;
        if (slope == nullptr || !largest_slope(*slope, largest)) {
            return false;
        }
        return util::range_covers(*requantized, *input) && util::range_covers(*requantized, *activated) &&
               (b_step == 0.0 || b_step * (1.0 + largest) / 2.0 <= c_step * (1.0 + kRelative));
    }
    double low = 0.0;
    double high = 0.0;
    double b_low = 0.0;
    double b_high = 0.0;
    double c_low = 0.0;
    double c_high = 0.0;
    if (!clamp_interval(activation, low, high) || !util::tensor_range(*requantized, b_low, b_high) ||
        !util::tensor_range(*activated, c_low, c_high)) {
        return false;
    }
    const bool rounding_commutes = b_step == 0.0 || b_step <= 2.0 * c_step * (1.0 + kRelative) ||
                                   (on_grid(b, b_low, b_high, low) && on_grid(b, b_low, b_high, high));
    return rounding_commutes && std::max({low, b_low, c_low}) <= std::min({high, b_high, c_high});
}

// Drops the reference taken while a tensor changed ports.
void release(zun_nn_tensor& tensor) {
    if (tensor.remove_ref() == ZUN_NN_SUCCESS && tensor.ref_count() == 0) {
        delete &tensor;
    }
}

// After the swap, p -> a -> q -> consumers, each node still writes the
// tensor it wrote before, so the consumers would read q's tensor (on the
// requantization's record) instead of a's. The two tensors change places:
// a writes the requantized tensor, q the activation's, and the consumers
// keep reading the tensor (and record) they read before.
int exchange_outputs(zun_nn_node& activation, zun_nn_node& quantize) {
    zun_nn_tensor* requantized = quantize.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    zun_nn_tensor* activated = activation.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (requantized == nullptr || activated == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    requantized->add_ref();
    activated->add_ref();
    int status = zun_nn_transform_helper::replace_output_tensor(quantize, 0, activated);
    status |= zun_nn_transform_helper::replace_output_tensor(activation, 0, requantized);
    release(*requantized);
    release(*activated);
    return status;
}

}  // namespace

zun_nn_graph_transform_swap_requant_linear_act::zun_nn_graph_transform_swap_requant_linear_act(
    zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "swap_requant_linear_act") {
    mInfo = "swap requant and linear activation";
}

int zun_nn_graph_transform_swap_requant_linear_act::transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher,
                                                              bool& changed) {
    std::vector<zun_nn_sub_graph> matches;
    ZUN_RETURN_IF_ERROR(matcher.match(zun_nn_supernode_patterns::swap_requant_linear_act(), matches));
    for (const zun_nn_sub_graph& match : matches) {
        matcher.focus(match);
        zun_nn_node* quantize = subgraph_op_node(match, 0, QUANTIZE);
        zun_nn_node* activation = subgraph_op_node(match, 1, -1);
        if (quantize == nullptr || activation == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        const zun_nn_tensor* input = quantize->get_tensor(ZUN_NN_PORT_INPUT, 0);
        if (input == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        if (!input->quantization().is_signed || !swaps_exactly(*quantize, *activation)) {
            continue;
        }
        ZUN_RETURN_IF_ERROR(zun_nn_transform_helper::swap_node(graph, *quantize, *activation));
        ZUN_RETURN_IF_ERROR(exchange_outputs(*activation, *quantize));
        changed = true;
    }
    return ZUN_NN_SUCCESS;
}
