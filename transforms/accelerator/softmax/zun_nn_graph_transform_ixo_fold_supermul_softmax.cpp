#include "transforms/accelerator/softmax/zun_nn_graph_transform_ixo_fold_supermul_softmax.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <utility>

#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_postprocess_properties.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_softmax_properties.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "transforms/accelerator/softmax/zun_nn_softmax_requant_util.h"
#include "transforms/accelerator/zun_nn_accel_transform_util.h"

using util = zun_nn_softmax_requant_util;

namespace {

constexpr float kNoScalar = -1.0f;

// The integer types a scalar operand may have.
constexpr zun_nn_data_type kScalarTypes[] = {ZUN_NN_INT8, ZUN_NN_INT4, ZUN_NN_INT16, ZUN_NN_INT32};

// Which input (0 or 1) the constant operand sits on: the first producer when
// it is a constant, else the second; -1 without one.
int constant_operand(const zun_nn_node_list& producers) {
    for (size_t i = 0; i < producers.size() && i < 2; ++i) {
        if (producers[i]->type() == CONSTANT_NODE) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Folded, the softmax scales its input itself: the multiplication's own
// output, with its saturation and its rounding, and its fused activation
// go. That keeps the numbers where the product's record holds every data
// value times s, in its range and on its grid, and the multiplication
// applies no activation. A softmax reads its inputs' differences: half a
// step of the product lost moves its result by up to a quarter of that
// step, many steps of a fine output grid.
bool product_exact(const zun_nn_node& mul, const zun_nn_tensor& data, float s) {
    const zun_nn_tensor* product = mul.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    const zun_nn_postprocess_properties* post = zun_nn_accel_transform_util::post_process_record(mul);
    if (product == nullptr || (post != nullptr && post->get_fused_activation() != ZUN_NN_ACT_NONE)) {
        return false;
    }
    zun_nn_quant scaled = data.quantization();
    scaled.encoding.scale = data.quantization().encoding.scale * s;
    if (!zun_nn_accel_transform_util::grid_holds(product->quantization(), scaled)) {
        return false;
    }
    double low = 0.0;
    double high = 0.0;
    double product_low = 0.0;
    double product_high = 0.0;
    if (!zun_nn_accel_transform_util::tensor_range(data, low, high) ||
        !zun_nn_accel_transform_util::tensor_range(*product, product_low, product_high)) {
        return false;
    }
    low = s == 0.0f ? 0.0 : low * s;
    high = s == 0.0f ? 0.0 : high * s;
    // Ends that differ only by float rounding still hold.
    constexpr double kRelative = 1e-6;
    auto slack = [](double value) { return std::isfinite(value) ? kRelative * std::fabs(value) : 0.0; };
    return product_low <= low + slack(low) && product_high >= high - slack(high);
}

}  // namespace

const zun_nn_graph_pattern zun_nn_graph_transform_ixo_fold_supermul_softmax::pattern(
    {{OP_NODE, SOFTMAX}}, {zun_nn_graph_pattern({{OP_NODE, FUSED_ELEM_MUL}})});

zun_nn_graph_transform_ixo_fold_supermul_softmax::zun_nn_graph_transform_ixo_fold_supermul_softmax(
    zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "fold_supermul_softmax") {
    mInfo = "Fold supermul nodes into softmax node";
}

int zun_nn_graph_transform_ixo_fold_supermul_softmax::transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher,
                                                                bool& changed) {
    changed = false;
    return util::fold_matches(
        *this, matcher, pattern, FUSED_ELEM_MUL, SOFTMAX,
        [&](zun_nn_node& mul, zun_nn_node& softmax) { return fold_supermul_2_softmax(mul, softmax, graph, changed); });
}

int zun_nn_graph_transform_ixo_fold_supermul_softmax::fold_supermul_2_softmax(zun_nn_node& mul, zun_nn_node& softmax,
                                                                              zun_nn_graph_base& graph, bool& changed) {
    const zun_nn_node_list producers = mul.parents(-1);
    if (producers.empty()) {
        return ZUN_NN_ERR_INVALID;
    }
    const int constant_input = constant_operand(producers);
    if (constant_input < 0) {
        return ZUN_NN_SUCCESS;
    }
    zun_nn_node* constant = producers[static_cast<size_t>(constant_input)];
    const zun_nn_tensor* scalar = mul.get_tensor(ZUN_NN_PORT_INPUT, constant_input);
    const zun_nn_tensor* data = mul.get_tensor(ZUN_NN_PORT_INPUT, 1 - constant_input);
    if (scalar == nullptr || data == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    if (scalar->num_elements() != 1) {
        return ZUN_NN_SUCCESS;
    }
    const float s = get_float_scalar(*scalar);
    if (s < 0.0f) {
        return ZUN_NN_SUCCESS;
    }
    util::requantizer requant;
    zun_nn_softmax_properties* record = util::record(softmax);
    if (util::load_requantizer(requant) != ZUN_NN_SUCCESS || record == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // The record holds one scalar, which may already carry beta or another
    // multiplication: overwriting it would lose that.
    if (record->fused_mul_scalar() != 1.0f || !product_exact(mul, *data, s)) {
        return ZUN_NN_SUCCESS;
    }
    const zun_nn_quant_tf& encoding = data->quantization().encoding;
    std::pair<uint32_t, int> pair;
    if (util::approximate(requant, util::input_factor(encoding.scale * s), pair, softmax, util::INPUT_STEP) != ZUN_NN_SUCCESS) {
        return ZUN_NN_SUCCESS;
    }
    // Read before the edits: the data tensor may leave with the multiplication.
    const int32_t data_offset = encoding.offset;
    bool folded = false;
    const int status = util::cut_out(graph, mul, constant, folded);
    if (folded) {
        record->input_requant() = util::input_requant(pair, data_offset);
        record->fused_mul_scalar() = s;
    }
    changed = changed || (folded && status == ZUN_NN_SUCCESS);
    return status;
}

float zun_nn_graph_transform_ixo_fold_supermul_softmax::get_float_scalar(const zun_nn_tensor& tensor) {
    const zun_nn_data_type type = tensor.get_data_type();
    int64_t value = 0;
    if (std::find(std::begin(kScalarTypes), std::end(kScalarTypes), type) == std::end(kScalarTypes) ||
        zun_nn_accel_transform_util::read_first_integer(tensor, value) != ZUN_NN_SUCCESS) {
        return kNoScalar;
    }
    const zun_nn_quant_tf& encoding = tensor.quantization().encoding;
    return static_cast<float>(value + encoding.offset) * encoding.scale;
}
