#include "transforms/accelerator/folding/zun_nn_graph_transform_ixo_fold_batchnorm.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <type_traits>

#include "ir/zun_nn_factory.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_port.h"
#include "ir/zun_nn_postprocess_properties.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_refusal.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "transforms/accelerator/folding/zun_nn_fold_saturation.h"
#include "transforms/accelerator/folding/zun_nn_super_fold_util.h"
#include "transforms/accelerator/zun_nn_accel_transform_util.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

using fold_util = zun_nn_super_fold_util;
using helper = zun_nn_transform_helper;
using pattern_node = zun_nn_graph_pattern;

// The first `count` elements as floats: floats as stored, integers times the
// per-tensor scale (the offset is not applied). 5 when the storage holds
// fewer.
template <typename T>
int read_floats(const zun_nn_tensor& tensor, size_t count, std::vector<float>& floats) {
    const zun_nn_tensor_storage& storage = tensor.storage();
    if (storage.data == nullptr || storage.byte_size / sizeof(T) < count) {
        return ZUN_NN_ERR_INVALID;
    }
    const float scale = std::is_same<T, float>::value ? 1.0f : tensor.quantization().encoding.scale;
    const uint8_t* data = storage.data + storage.byte_offset;
    floats.clear();
    for (size_t i = 0; i < count; ++i) {
        T value;
        std::memcpy(&value, data + i * sizeof(T), sizeof(T));
        floats.push_back(static_cast<float>(value) * scale);
    }
    return ZUN_NN_SUCCESS;
}

struct value_reader {
    zun_nn_data_type type;
    int (*read)(const zun_nn_tensor&, size_t, std::vector<float>&);
};

constexpr value_reader kAlphaReaders[] = {
    {ZUN_NN_FLOAT32, &read_floats<float>},
    {ZUN_NN_INT8, &read_floats<int8_t>},
    {ZUN_NN_INT16, &read_floats<int16_t>},
    {ZUN_NN_INT32, &read_floats<int32_t>},
};
constexpr value_reader kBetaReaders[] = {
    {ZUN_NN_FLOAT32, &read_floats<float>},
    {ZUN_NN_INT32, &read_floats<int32_t>},
};

// The reader of a data type; null for a type without one.
template <size_t N>
const value_reader* reader_of(const value_reader (&readers)[N], zun_nn_data_type type) {
    const value_reader* reader = std::find_if(std::begin(readers), std::end(readers),
                                              [type](const value_reader& r) { return r.type == type; });
    return reader == std::end(readers) ? nullptr : reader;
}

// The per-channel values of a batch-norm input through the reader of its
// data type; `unsupported` for a type without one.
template <size_t N>
int read_channels(const value_reader (&readers)[N], const zun_nn_tensor& tensor, int unsupported,
                  std::vector<float>& floats) {
    if (tensor.rank() == 0 || tensor.shape()[0] < 0) {
        return ZUN_NN_ERR_INVALID;
    }
    const value_reader* reader = reader_of(readers, tensor.get_data_type());
    if (reader == nullptr) {
        return unsupported;
    }
    return reader->read(tensor, static_cast<size_t>(tensor.shape()[0]), floats);
}

// The data types a reader table takes, as a rule lists them: "FLOAT32 or
// INT32".
template <size_t N>
std::string type_names(const value_reader (&readers)[N]) {
    std::string text;
    for (size_t i = 0; i < N; ++i) {
        text += (i == 0 ? "" : i + 1 == N ? " or " : ", ");
        text += zun_nn_refusal::data_type_name(readers[i].type);
    }
    return text;
}

// A scale or offset of a data type without reader is the user's to change:
// a fixed-point model gets both as INT32 before this pass, so only a batch
// norm compiled outside one still holds the type it was handed.
template <size_t N>
bool refuse_unread(const value_reader (&readers)[N], const zun_nn_node& bn, const zun_nn_tensor& tensor,
                   const char* role) {
    const zun_nn_data_type type = tensor.get_data_type();
    if (reader_of(readers, type) != nullptr) {
        return false;
    }
    zun_nn_refusal::log(bn, std::string("its ") + role + " " + tensor.name() + " is " +
                                zun_nn_refusal::data_type_name(type) + "; a batch norm outside a fixed-point model "
                                "takes its " + role + " as " + type_names(readers) + ": give it one of these types");
    return true;
}

bool has_weights(const zun_nn_node& node) {
    return node.op_type() == FUSED_CONVOLUTION || node.op_type() == FUSED_DECONV;
}

// ---- Whether a fold keeps the numbers ----
//
// Unfolded, the fused node rounds its result a onto the grid of its output
// d (step s_d) and the batch norm computes alpha x d + beta onto its own
// output grid (step s_y). Folded, the post-processing computes alpha x a +
// beta and rounds once: the rounding of d is gone, and with it up to
// |alpha| x s_d / 2 of the batch norm's result. Within one output step when
// |alpha| x s_d / 2 <= s_y; a batch norm that magnifies d's grid beyond its
// own output grid would move its result by several steps. Where every value
// the fused node makes lies on d's grid already (an identity in front of a
// standalone batch norm), there is no rounding to lose.

// Relative slack of a ratio of two float32 scales that is a whole number.
constexpr double kWholeSlack = 1e-5;

// The grid step of channel c of a fixed-point tensor; 0 for one on no grid
// (floating point, or without a usable record).
double grid_step(const zun_nn_tensor& tensor, size_t channel) {
    const zun_nn_quant& q = tensor.quantization();
    const zun_nn_data_type type = tensor.get_data_type();
    if (type == ZUN_NN_FLOAT32 || type == ZUN_NN_FLOAT16 || type == ZUN_NN_DOUBLE || q.type == ZUN_NN_QUANT_NONE) {
        return 0.0;
    }
    const float scale =
        q.per_channel && channel < q.channel_encodings.size() ? q.channel_encodings[channel].scale : q.encoding.scale;
    return std::isfinite(scale) && scale > 0.0f ? static_cast<double>(scale) : 0.0;
}

// Every value of a constant, through the scale readers (offset 0, one
// scale), is a whole multiple of `step`; false where that cannot be read.
bool constant_on_grid(const zun_nn_tensor& tensor, double step) {
    const zun_nn_quant& q = tensor.quantization();
    const value_reader* reader = reader_of(kAlphaReaders, tensor.get_data_type());
    std::vector<float> values;
    if (reader == nullptr || q.per_channel || q.encoding.offset != 0 ||
        reader->read(tensor, tensor.num_elements(), values) != ZUN_NN_SUCCESS) {
        return false;
    }
    return std::all_of(values.begin(), values.end(), [step](float v) {
        return zun_nn_accel_transform_util::whole_multiple(static_cast<double>(v), step);
    });
}

// Whether every value `fused` writes lies on the grid of its output
// `between` (one step for every channel) before it is rounded: a max pool
// of an input on a whole multiple of that grid, or a convolution of such an
// input with whole weights and a bias on the output grid (or none).
bool writes_on_grid(const zun_nn_node& fused, const zun_nn_tensor& between) {
    const zun_nn_tensor* input = zun_nn_helper::get_input_tensor(fused);
    const double in_step = input != nullptr ? grid_step(*input, 0) : 0.0;
    const double out_step = grid_step(between, 0);
    const auto one_step = [](const zun_nn_tensor& t) {
        return !t.quantization().per_channel || t.quantization().channel_encodings.size() <= 1;
    };
    if (in_step <= 0.0 || out_step <= 0.0 || !one_step(*input) || !one_step(between) ||
        in_step < out_step * (1.0 - kWholeSlack) ||
        !zun_nn_accel_transform_util::whole_multiple(in_step, out_step)) {
        return false;
    }
    if (fused.op_type() == FUSED_MAXPOOL) {
        return true;
    }
    const zun_nn_tensor* weight = has_weights(fused) ? zun_nn_helper::get_weight_tensor(fused) : nullptr;
    const zun_nn_tensor* bias = zun_nn_helper::get_bias_tensor(fused);
    return weight != nullptr && constant_on_grid(*weight, 1.0) && (bias == nullptr || constant_on_grid(*bias, out_step));
}

// Whether folding a batch norm of scales `alpha` (one per channel) behind
// `fused` gives its output within one step of the batch norm's own.
bool fold_keeps_numbers(const zun_nn_node& fused, const zun_nn_node& bn, const std::vector<float>& alpha) {
    const zun_nn_tensor* between = fused.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    const zun_nn_tensor* out = bn.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (between == nullptr || out == nullptr) {
        return true;  // the fold reports what is missing
    }
    bool lossless = false;
    bool checked = false;
    for (size_t c = 0; c < alpha.size(); ++c) {
        const double step = grid_step(*between, c);
        const double out_step = grid_step(*out, c);
        if (step <= 0.0 || out_step <= 0.0) {
            continue;
        }
        if (std::fabs(static_cast<double>(alpha[c])) * step / 2.0 <= out_step * (1.0 + kWholeSlack)) {
            continue;
        }
        if (!checked) {
            lossless = writes_on_grid(fused, *between);
            checked = true;
        }
        if (!lossless) {
            return false;
        }
    }
    return true;
}

// Unfolded, the fused node also saturates its result to d's range [low,
// high] before the batch norm reads it; folded, the post-processing scales
// the unsaturated result. Where the layer can reach beyond d's range and
// the batch norm's output does not saturate there anyway, the fold carries
// the clamp instead: for a scale alpha, clamping alpha x a + beta to the
// image of [low, high] (turned over for a negative alpha) is clamping a to
// [low, high] first. The record holds one clip range for every channel, so
// the channels that need a clamp must need the same one (as far as y's grid
// tells them apart), and the others must lie within it.
struct fold_plan {
    bool folds = false;
    bool clamps = false;
    zun_nn_float_range clamp{};
};

using saturation = zun_nn_fold_saturation;

fold_plan plan_fold(const zun_nn_node& fused, const zun_nn_node& bn, const zun_nn_postprocess_properties& record,
                    const std::vector<float>& alpha, const std::vector<float>& beta) {
    const zun_nn_tensor* between = fused.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    const zun_nn_tensor* out = bn.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    fold_plan plan;
    if (between == nullptr || out == nullptr || grid_step(*between, 0) <= 0.0) {
        plan.folds = true;  // nothing saturates (the fold reports what is missing)
        return plan;
    }
    double low = 0.0;
    double high = 0.0;
    saturation::grid y;
    if (!zun_nn_accel_transform_util::record_range(between->quantization(), low, high) ||
        !zun_nn_accel_transform_util::record_range(out->quantization(), y.low, y.high)) {
        return plan;
    }
    y.step = static_cast<double>(out->quantization().encoding.scale);
    std::vector<double> reach_low;
    std::vector<double> reach_high;
    saturation::layer_reach(fused, alpha.size(), reach_low, reach_high);
    const auto map_of = [&](size_t c) {
        return saturation::bent_line{alpha[c], alpha[c], static_cast<double>(beta[c])};
    };
    // The clamp each channel needs, as y holds it; the common one.
    double clamp_low = y.low;
    double clamp_high = y.high;
    bool needed = false;
    for (size_t c = 0; c < alpha.size(); ++c) {
        if (saturation::saturation_unread(map_of(c), low, high, reach_low[c], reach_high[c], y)) {
            continue;
        }
        const double a = map_of(c).at(low);
        const double b = map_of(c).at(high);
        clamp_low = std::max(clamp_low, std::clamp(std::min(a, b), y.low, y.high));
        clamp_high = std::min(clamp_high, std::clamp(std::max(a, b), y.low, y.high));
        needed = true;
    }
    if (!needed) {
        plan.folds = true;
        return plan;
    }
    // The record's activation would run after the batch norm it clamps.
    if (record.get_fused_activation() != ZUN_NN_ACT_NONE || !(clamp_low <= clamp_high)) {
        return plan;
    }
    for (size_t c = 0; c < alpha.size(); ++c) {
        const saturation::bent_line map = map_of(c);
        const double u0 = map.at(reach_low[c]);
        const double u1 = map.at(reach_high[c]);
        const double i0 = map.at(low);
        const double i1 = map.at(high);
        if (!saturation::clamps_agree(std::min(u0, u1), std::max(u0, u1), clamp_low, clamp_high, std::min(i0, i1),
                                      std::max(i0, i1), y)) {
            return plan;
        }
    }
    plan.folds = true;
    plan.clamps = true;
    plan.clamp = {static_cast<float>(clamp_low), static_cast<float>(clamp_high)};
    return plan;
}

}  // namespace

const zun_nn_graph_pattern zun_nn_graph_transform_ixo_fold_batchnorm::pattern(
    {{OP_NODE, BATCHNORM}},
    {pattern_node({{OP_NODE, FUSED_CONVOLUTION}, {OP_NODE, FUSED_DECONV}, {OP_NODE, FUSED_MAXPOOL},
                   {OP_NODE, FUSED_AVGPOOL}})});

zun_nn_graph_transform_ixo_fold_batchnorm::zun_nn_graph_transform_ixo_fold_batchnorm(zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "supernode_batchnorm_fold") {
    mInfo = "fold supernode + batchnorm ";
}

int zun_nn_graph_transform_ixo_fold_batchnorm::transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher,
                                                         bool& changed) {
    return fold_util::fold_matches(matcher, pattern, changed,
                                   [&](const zun_nn_sub_graph& match) { return transform_subgraph(match, graph); });
}

int zun_nn_graph_transform_ixo_fold_batchnorm::transform_subgraph(const zun_nn_sub_graph& match,
                                                                  zun_nn_graph_base& graph) {
    zun_nn_node* fused = subgraph_op_node(match, 0, -1);
    zun_nn_node* bn = subgraph_op_node(match, 1, BATCHNORM);
    zun_nn_postprocess_properties* record =
        fused != nullptr ? zun_nn_accel_transform_util::post_process_record(*fused) : nullptr;
    if (bn == nullptr || record == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    if (zun_nn_accel_transform_util::is_prelu(record->get_fused_activation())) {
        return ZUN_NN_SUCCESS;
    }
    // Folding into per-channel weight scales that nothing will apply would
    // only put off the refusal; naming the convolution first also spares a
    // change to the batch norm that handing the network over quantized
    // makes needless.
    if (zun_nn_accel_transform_util::refuse_per_channel_weights(graph, *fused)) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    const zun_nn_tensor* alpha_tensor = bn->get_tensor(ZUN_NN_PORT_INPUT, 1);
    const zun_nn_tensor* beta_tensor = bn->get_tensor(ZUN_NN_PORT_INPUT, 2);
    if (alpha_tensor == nullptr || beta_tensor == nullptr || fused->get_tensor(ZUN_NN_PORT_INPUT, 0) == nullptr ||
        bn->get_tensor(ZUN_NN_PORT_OUTPUT, 0) == nullptr || alpha_tensor->rank() == 0 || beta_tensor->rank() == 0 ||
        alpha_tensor->shape()[0] != beta_tensor->shape()[0]) {
        return ZUN_NN_ERR_INVALID;
    }
    const size_t bn_channels = static_cast<size_t>(std::max(alpha_tensor->shape()[0], 0));
    if (refuse_unread(kAlphaReaders, *bn, *alpha_tensor, "scale") ||
        refuse_unread(kBetaReaders, *bn, *beta_tensor, "bias")) {
        return ZUN_NN_ERR_INVALID;
    }
    std::vector<float> alpha;
    std::vector<float> beta;
    if (get_alpha_floats(*alpha_tensor, alpha) != ZUN_NN_SUCCESS ||
        get_beta_floats(*beta_tensor, beta) != ZUN_NN_SUCCESS || alpha.empty() || alpha.size() != bn_channels ||
        beta.size() != bn_channels) {
        return ZUN_NN_ERR_INVALID;
    }
    const zun_nn_tensor* weight = has_weights(*fused) ? zun_nn_helper::get_weight_tensor(*fused) : nullptr;
    if (has_weights(*fused) && weight == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    int channels = 0;
    ZUN_RETURN_IF_ERROR(zun_nn_helper::get_output_channel_dim(*fused, channels));
    // One scale and one offset for every channel: the same numbers as a
    // batch norm that lists them per channel.
    if (bn_channels == 1 && channels > 1) {
        alpha.assign(static_cast<size_t>(channels), alpha[0]);
        beta.assign(static_cast<size_t>(channels), beta[0]);
    } else if (channels != static_cast<int>(bn_channels)) {
        zun_nn_logging::error("Channel dim does not match %d %d on node %s!", channels, static_cast<int>(bn_channels),
                              fused->name().c_str());
        return ZUN_NN_ERR_INVALID;
    }
    // A fold that would move the batch norm's result beyond a step of its
    // grid leaves both nodes as they are: the batch norm then runs on its
    // own, from the fused node's rounded output.
    if (!fold_keeps_numbers(*fused, *bn, alpha)) {
        zun_nn_logging::info("Batch norm %s stays behind %s: its scale carries the rounding onto %s's grid beyond a "
                             "step of its own output",
                             bn->name().c_str(), fused->name().c_str(), fused->name().c_str());
        return ZUN_NN_SUCCESS;
    }
    // Likewise where the saturation to the fused node's range, which the
    // fold drops, would move it and no clamp the record can hold restores it.
    const fold_plan plan = plan_fold(*fused, *bn, *record, alpha, beta);
    if (!plan.folds) {
        zun_nn_logging::info("Batch norm %s stays behind %s: %s reaches beyond the range of its output, and no one "
                             "clamp of the batch norm's result stands for its saturation",
                             bn->name().c_str(), fused->name().c_str(), fused->name().c_str());
        return ZUN_NN_SUCCESS;
    }
    const std::string name = alpha_tensor->name() + "_" + beta_tensor->name() + "_cat";
    zun_nn_tensor* pp = nullptr;
    ZUN_RETURN_IF_ERROR(prepare_pp_tensor(graph, *fused, weight, name, channels, alpha, pp));
    // A tensor of another size is left as it is, but the batch norm still
    // goes: the compile fails on the status.
    int status = populate_post_proc_tensor(*pp, alpha, beta);
    status |= record->set_fused_bn(true);
    if (plan.clamps) {
        status |= record->set_clip_range(plan.clamp);
        status |= record->set_fused_activation(ZUN_NN_ACT_CLIP);
    }
    status |= fold_util::set_pool_origin(*fused, BATCHNORM);
    status |= fold_util::take_over_output(graph, *fused, *bn);
    return status;
}

int zun_nn_graph_transform_ixo_fold_batchnorm::prepare_pp_tensor(zun_nn_graph_base& graph, zun_nn_node& fused,
                                                                 const zun_nn_tensor* weight, const std::string& name,
                                                                 int channels, std::vector<float>& alpha,
                                                                 zun_nn_tensor*& pp) {
    const bool per_channel = weight != nullptr && weight->quantization().per_channel;
    const zun_nn_tensor* existing = zun_nn_helper::get_pp_tensor(fused);
    if (existing == nullptr) {
        if (per_channel) {
            zun_nn_logging::error("Per channel quantization not run before BN folding");
            return ZUN_NN_ERR_INVALID;
        }
        zun_nn_tensor* made = create_post_proc_tensor(name, channels);
        if (made == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        ZUN_RETURN_IF_ERROR(add_pp_node(graph, fused, made));
        pp = made;
        return ZUN_NN_SUCCESS;
    }
    if (weight == nullptr) {
        zun_nn_logging::error("Existing PP tensor at bn folding time without weights on the node");
        return ZUN_NN_ERR_INVALID;
    }
    if (!per_channel) {
        zun_nn_logging::error("Convolution is not per channel, unable to fold batchnorm");
        return ZUN_NN_ERR_INVALID;
    }
    std::vector<float> multipliers;
    ZUN_RETURN_IF_ERROR(get_pp_values(*existing, multipliers, channels));
    ZUN_RETURN_IF_ERROR(fold_per_channel_and_bn(multipliers, alpha));
    // Other readers of the tensor keep their values.
    const int input = fused.port_index(ZUN_NN_PORT_INPUT, zun_nn_helper::get_pp_port(fused));
    return helper::make_constant_input_private(graph, fused, input, pp);
}

int zun_nn_graph_transform_ixo_fold_batchnorm::get_alpha_floats(const zun_nn_tensor& tensor,
                                                                 std::vector<float>& floats) {
    return read_channels(kAlphaReaders, tensor, ZUN_NN_ERR_INVALID, floats);
}

int zun_nn_graph_transform_ixo_fold_batchnorm::get_beta_floats(const zun_nn_tensor& tensor,
                                                                std::vector<float>& floats) {
    return read_channels(kBetaReaders, tensor, ZUN_NN_ERR_UNSUPPORTED, floats);
}

zun_nn_tensor* zun_nn_graph_transform_ixo_fold_batchnorm::create_post_proc_tensor(const std::string& name,
                                                                                  int channels) {
    if (channels < 1 || channels > std::numeric_limits<int32_t>::max() / 2) {
        return nullptr;
    }
    zun_nn_tensor* tensor = factory().create_tensor(name, ZUN_NN_FLOAT32, {1, 2 * channels, 1, 1}, zun_nn_quant());
    if (tensor == nullptr) {
        return nullptr;
    }
    tensor->valid_shape() = true;
    tensor->flag() |= ZUN_NN_TENSOR_FLAG_CONSTANT;
    if (tensor->alloc_storage() != ZUN_NN_SUCCESS) {
        tensor->destroy_and_delete();
        return nullptr;
    }
    // After the allocation, which sets the element width from the type.
    tensor->storage().layout.set_default(tensor->rank());
    return tensor;
}

int zun_nn_graph_transform_ixo_fold_batchnorm::add_pp_node(zun_nn_graph_base& graph, zun_nn_node& fused,
                                                           zun_nn_tensor* tensor) {
    if (tensor == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    zun_nn_port* pp_port = zun_nn_helper::get_pp_port(fused);
    zun_nn_node* node = nullptr;
    int status = pp_port != nullptr ? helper::create_generated_node(graph, CONSTANT_NODE, NOP, -1, -1, node)
                                    : static_cast<int>(ZUN_NN_ERR_INVALID);
    zun_nn_port* output = node != nullptr ? node->get_port(ZUN_NN_PORT_OUTPUT, 0) : nullptr;
    if (status == ZUN_NN_SUCCESS && output == nullptr) {
        status = ZUN_NN_ERR_INVALID;
    }
    if (status == ZUN_NN_SUCCESS) {
        node->name() = "pp_folded_bn";
        node->id() = fused.id();
        status = output->set_tensor(tensor);
    }
    if (status == ZUN_NN_SUCCESS) {
        status = graph.add_edge(*output, *pp_port);
    }
    if (status == ZUN_NN_SUCCESS) {
        return ZUN_NN_SUCCESS;
    }
    if (node != nullptr) {
        // Whether or not its port took the tensor, it goes with the node.
        if (output != nullptr && output->tensor() != tensor) {
            tensor->destroy_and_delete();
        }
        helper::remove_node_with_edges(graph, *node);
    } else {
        tensor->destroy_and_delete();
    }
    return status;
}

int zun_nn_graph_transform_ixo_fold_batchnorm::get_pp_values(const zun_nn_tensor& tensor, std::vector<float>& floats,
                                                              int channels) {
    const uint32_t count = tensor.num_elements();
    if (!tensor.is_const() || count % 2 != 0) {
        return ZUN_NN_ERR_INVALID;
    }
    if (tensor.get_data_type() != ZUN_NN_FLOAT32) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    if (channels < 0 || count / 2 < static_cast<uint32_t>(channels)) {
        return ZUN_NN_ERR_INVALID;
    }
    const size_t c = static_cast<size_t>(channels);
    std::vector<float> values;
    ZUN_RETURN_IF_ERROR(read_floats<float>(tensor, 2 * c, values));
    floats.assign(values.begin() + static_cast<std::ptrdiff_t>(c), values.end());
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_ixo_fold_batchnorm::fold_per_channel_and_bn(const std::vector<float>& per_channel,
                                                                        std::vector<float>& scales) {
    if (per_channel.size() != scales.size()) {
        return ZUN_NN_ERR_INVALID;
    }
    for (size_t i = 0; i < scales.size(); ++i) {
        scales[i] *= per_channel[i];
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_transform_ixo_fold_batchnorm::populate_post_proc_tensor(zun_nn_tensor& tensor,
                                                                          const std::vector<float>& scales,
                                                                          const std::vector<float>& offsets) {
    const size_t half = tensor.num_elements() / 2;
    zun_nn_tensor_storage& storage = tensor.storage();
    if (scales.size() != offsets.size() || scales.size() != half || tensor.get_data_type() != ZUN_NN_FLOAT32 ||
        storage.data == nullptr || storage.byte_size / sizeof(float) < 2 * half) {
        return ZUN_NN_ERR_INVALID;
    }
    uint8_t* data = storage.data + storage.byte_offset;
    std::memcpy(data, offsets.data(), half * sizeof(float));
    std::memcpy(data + half * sizeof(float), scales.data(), half * sizeof(float));
    return ZUN_NN_SUCCESS;
}
