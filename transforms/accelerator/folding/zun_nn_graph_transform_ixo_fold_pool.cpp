#include "transforms/accelerator/folding/zun_nn_graph_transform_ixo_fold_pool.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <vector>

#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/nodes/properties/zun_nn_common_interface.h"
#include "ir/nodes/properties/zun_nn_pool_properties.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_postprocess_properties.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "transforms/accelerator/folding/zun_nn_super_fold_util.h"
#include "transforms/accelerator/zun_nn_accel_transform_util.h"

namespace {

using fold_util = zun_nn_super_fold_util;
using pattern_node = zun_nn_graph_pattern;

// The pooling a convolution performs for each pool kind it absorbs.
struct pooling_row {
    zun_nn_op_type pool;
    zun_nn_op_type fused;
};

constexpr pooling_row kPoolings[] = {
    {MAXPOOL, MAXPOOL},
    {AVGPOOL, AVGPOOL},
    {FUSED_MAXPOOL, MAXPOOL},
    {FUSED_AVGPOOL, AVGPOOL},
};

const pooling_row* pooling_of(zun_nn_op_type op) {
    const pooling_row* row =
        std::find_if(std::begin(kPoolings), std::end(kPoolings), [op](const pooling_row& r) { return r.pool == op; });
    return row != std::end(kPoolings) ? row : nullptr;
}

bool is_even(int value) { return value % 2 == 0; }

bool is_2d(const zun_nn_pool_properties& pool) { return pool.kernel().size() == 2 && pool.stride().size() == 2; }

// The fused pooling floors its window count. With ceil mode the pool also
// keeps a partial last window, so it folds only where every spatial extent
// leaves none.
bool keeps_its_windows(const zun_nn_node& pool, const zun_nn_pool_properties& record) {
    constexpr int kInputOpPort = 0;
    constexpr int kFirstSpatialDim = 2;
    if (!record.ceil_mode()) {
        return true;
    }
    for (size_t i = 0; i < 2; ++i) {
        const int64_t extent = pool.get_dim(kInputOpPort, kFirstSpatialDim + static_cast<int>(i));
        const int64_t kernel = record.kernel()[i];
        const int64_t stride = record.stride()[i];
        if (extent < kernel || stride <= 0 || (extent - kernel) % stride != 0) {
            return false;
        }
    }
    return true;
}

constexpr const char* kOnly2d = "Inline pooling only supported for the 2D case";

// A super pool keeps work of its own after the pooling.
int has_post_processing(const zun_nn_node& pool, bool& result) {
    result = false;
    if (!zun_nn_helper::is_super_op(pool)) {
        return ZUN_NN_SUCCESS;
    }
    const zun_nn_postprocess_properties* record = zun_nn_accel_transform_util::post_process_record(pool);
    if (record == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    result = zun_nn_helper::get_bias_tensor(pool) != nullptr || zun_nn_helper::get_pp_tensor(pool) != nullptr ||
             record->get_fused_activation() != ZUN_NN_ACT_NONE;
    return ZUN_NN_SUCCESS;
}

// The interval the fused activation clamps to: every value with none, 0 and
// above for a RELU, the clip range for a CLIP; false for an activation that
// is not a clamp.
bool activation_interval(const zun_nn_postprocess_properties& record, double& low, double& high) {
    constexpr double kEvery = std::numeric_limits<double>::infinity();
    switch (record.get_fused_activation()) {
    case ZUN_NN_ACT_NONE:
        low = -kEvery;
        high = kEvery;
        return true;
    case ZUN_NN_ACT_RELU:
        low = 0.0;
        high = kEvery;
        return true;
    case ZUN_NN_ACT_CLIP:
        low = record.get_clip_range().min;
        high = record.get_clip_range().max;
        return true;
    default:
        return false;
    }
}

// What pooling inside the convolution does to the convolution's own output
// record C, which the host's convolution saturates and rounds to before the
// pool reads it. The fused pooling reads the activated values as they are:
//   - a maximum commutes with C's rounding and clamp, so a pool that stays
//     (reading C) loses nothing; one that goes (the convolution then writes
//     the pool's record P) drops C, which is sound where requant_between_unread
//     holds;
//   - an average of clamped values is not the clamp of the average, so C's
//     range must clamp each value before the pooling, and rounding each value
//     onto C moves the average by up to half C's step: up to twice P's step
//     where the pool goes, up to P's step where it stays (its result is
//     rounded onto C once more).
// Where the clamp must act and the record can hold it (no activation, a RELU
// or a CLIP), `clamp` receives the interval the convolution's activation
// becomes (a CLIP); `carried` says whether it must be written. False where
// the pooling cannot go in without changing the numbers.
bool keeps_output_record(const zun_nn_quant& conv_output, const zun_nn_quant& pool_output, bool average,
                         bool pool_goes, const zun_nn_postprocess_properties& record, zun_nn_float_range& clamp,
                         bool& carried) {
    constexpr double kEvery = std::numeric_limits<double>::infinity();
    constexpr double kRelative = 1e-6;
    carried = false;
    if (conv_output.type == ZUN_NN_QUANT_NONE || (!average && !pool_goes)) {
        return true;
    }
    if (!average && zun_nn_accel_transform_util::requant_between_unread(conv_output, pool_output, -kEvery, kEvery)) {
        return true;
    }
    double low = 0.0;
    double high = 0.0;
    double act_low = 0.0;
    double act_high = 0.0;
    if (!zun_nn_accel_transform_util::record_range(conv_output, low, high) || pool_output.type == ZUN_NN_QUANT_NONE ||
        pool_output.per_channel || !activation_interval(record, act_low, act_high)) {
        return false;
    }
    const double steps = pool_goes ? 2.0 : 1.0;
    if (conv_output.encoding.scale > steps * pool_output.encoding.scale * (1.0 + kRelative)) {
        return false;
    }
    low = std::max(low, act_low);
    high = std::min(high, act_high);
    if (!(low <= high)) {
        return false;
    }
    carried = low > act_low || high < act_high;
    clamp.min = static_cast<float>(low);
    clamp.max = static_cast<float>(high);
    return true;
}

}  // namespace

const zun_nn_graph_pattern zun_nn_graph_transform_ixo_fold_pool::pattern(
    {{OP_NODE, MAXPOOL}, {OP_NODE, AVGPOOL}, {OP_NODE, FUSED_AVGPOOL}, {OP_NODE, FUSED_MAXPOOL}},
    {pattern_node({{OP_NODE, FUSED_CONVOLUTION}})});

zun_nn_graph_transform_ixo_fold_pool::zun_nn_graph_transform_ixo_fold_pool(zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "supernode_pool_fold") {
    mInfo = "inline 2:1/1:2/2:2 max/avg pool";
}

int zun_nn_graph_transform_ixo_fold_pool::transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher,
                                                    bool& changed) {
    uint32_t version = 0;
    ZUN_RETURN_IF_ERROR(fold_util::read_option(compiler(), IXO_CONFIG_VORN_VERSION, version));
    if (version != 0 && version != 4) {
        return ZUN_NN_SUCCESS;
    }
    return fold_util::for_each_match(matcher, pattern, [&](const zun_nn_sub_graph& match) -> int {
        return transform_subgraph(match, graph, changed);
    });
}

int zun_nn_graph_transform_ixo_fold_pool::transform_subgraph(const zun_nn_sub_graph& match, zun_nn_graph_base& graph,
                                                             bool& changed) {
    zun_nn_node* conv = subgraph_op_node(match, 0, -1);
    zun_nn_node* pool = subgraph_op_node(match, 1, -1);
    if (conv == nullptr || pool == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    auto* pool_record = dynamic_cast<zun_nn_pool_properties*>(pool->properties());
    zun_nn_postprocess_properties* conv_record = zun_nn_accel_transform_util::post_process_record(*conv);
    const pooling_row* pooling = pooling_of(pool->op_type());
    if (pool->get_tensor(ZUN_NN_PORT_OUTPUT, 0) == nullptr || pool_record == nullptr || conv_record == nullptr ||
        pooling == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    bool keeps_work = false;
    ZUN_RETURN_IF_ERROR(has_post_processing(*pool, keeps_work));
    if (conv_record->get_fused_pooling_type() != NOP || !is_foldable(*conv, *pool_record) ||
        !keeps_its_windows(*pool, *pool_record)) {
        return ZUN_NN_SUCCESS;
    }
    zun_nn_tensor_shape factors;
    zun_nn_tensor* conv_output = conv->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (get_fused_dims(*pool_record, factors) != ZUN_NN_SUCCESS || conv_output == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // What the convolution's pooling leaves of the window and the stride.
    const std::vector<int> kernel = {pool_record->kernel()[0] / factors[0], pool_record->kernel()[1] / factors[1]};
    const std::vector<int> stride = {pool_record->stride()[0] / factors[0], pool_record->stride()[1] / factors[1]};
    const std::vector<int> unit = {1, 1};
    const bool pool_stays = keeps_work || kernel != unit || stride != unit;
    zun_nn_float_range clamp;
    bool carried = false;
    if (!keeps_output_record(conv_output->quantization(), pool->get_tensor(ZUN_NN_PORT_OUTPUT, 0)->quantization(),
                             pooling->fused == AVGPOOL, !pool_stays, *conv_record, clamp, carried)) {
        return ZUN_NN_SUCCESS;
    }
    int status = conv_record->set_fused_pooling_shape(factors) | conv_record->set_fused_pooling_type(pooling->fused);
    if (carried) {
        status |= conv_record->set_fused_activation(ZUN_NN_ACT_CLIP) | conv_record->set_clip_range(clamp);
    }
    if (status != ZUN_NN_SUCCESS) {
        return ZUN_NN_ERR_INVALID;
    }
    conv_output->valid_shape() = false;
    bool inferred = false;
    if (conv->infer_shape(inferred) != ZUN_NN_SUCCESS || !inferred || !conv_output->valid_shape()) {
        return ZUN_NN_ERR_INVALID;
    }
    changed = true;
    if (pool_stays) {
        pool_record->kernel() = kernel;
        pool_record->stride() = stride;
        bool pool_changed = false;
        return pool->infer_shape(pool_changed);
    }
    return fold_util::take_over_output(graph, *conv, *pool);
}

bool zun_nn_graph_transform_ixo_fold_pool::is_foldable(const zun_nn_node& conv, const zun_nn_pool_properties& pool) {
    if (!zun_nn_helper::has_no_padding(pool.padding())) {
        zun_nn_logging::info("Inline pooling with padding not supported. Skip folding.");
        return false;
    }
    // The stride is read per axis below: a list without two entries is
    // refused like the kernel.
    if (!is_2d(pool)) {
        zun_nn_logging::info("%s", kOnly2d);
        return false;
    }
    const std::vector<int>& kernel = pool.kernel();
    const std::vector<int>& stride = pool.stride();
    if (!(is_even(kernel[0]) && is_even(stride[0])) && !(is_even(kernel[1]) && is_even(stride[1]))) {
        zun_nn_logging::info("Max pool that doesn't have stride=kernel size or odd kx/ky isn't supported. Skip folding");
        return false;
    }
    if (conv.op_type() != FUSED_CONVOLUTION) {
        return true;
    }
    const auto* window = dynamic_cast<const zun_nn_common_interface*>(conv.properties());
    if (window == nullptr) {
        return false;
    }
    const std::vector<int>& conv_stride = window->stride();
    if (std::any_of(conv_stride.begin(), conv_stride.end(), [](int s) { return s != 1; })) {
        zun_nn_logging::info("Folding into convolution with stride > 1 is unsupported");
        return false;
    }
    return true;
}

int zun_nn_graph_transform_ixo_fold_pool::get_fused_dims(const zun_nn_pool_properties& pool,
                                                         zun_nn_tensor_shape& factors) {
    if (!is_2d(pool)) {
        zun_nn_logging::info("%s", kOnly2d);
        return ZUN_NN_ERR_INVALID;
    }
    factors.clear();
    for (size_t i = 0; i < 2; ++i) {
        factors.push_back(is_even(pool.kernel()[i]) && is_even(pool.stride()[i]) ? 2 : 1);
    }
    return ZUN_NN_SUCCESS;
}
