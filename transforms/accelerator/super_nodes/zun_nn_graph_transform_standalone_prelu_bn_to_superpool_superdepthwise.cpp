#include "transforms/accelerator/super_nodes/zun_nn_graph_transform_standalone_prelu_bn_to_superpool_superdepthwise.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <memory>
#include <vector>

#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_padding.h"
#include "ir/zun_nn_postprocess_properties.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_shape_annotation.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/limits/vorn_limits.h"
#include "lowering/targets/ixo_conv_window.h"
#include "tensor_math/zun_nn_tensor_util.h"
#include "transforms/accelerator/canonicalize/zun_nn_graph_transform_ixo_convert_1d_conv_deconv_to_2d.h"
#include "transforms/accelerator/canonicalize/zun_nn_graph_transform_ixo_convert_2d_batchnorm_to_4d.h"
#include "transforms/accelerator/canonicalize/zun_nn_graph_transform_ixo_insert_zero_bias.h"
#include "transforms/accelerator/folding/zun_nn_graph_transform_ixo_fold_activation.h"
#include "transforms/accelerator/folding/zun_nn_graph_transform_ixo_fold_batchnorm.h"
#include "transforms/accelerator/zun_nn_accel_transform_util.h"
#include "transforms/accelerator/zun_nn_supernode_patterns.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

// Runs one helper transform over the whole graph with the caller's matcher;
// what it changed adds to `changed` (some clear their flag on entry).
int run_on_graph(zun_nn_graph_transform_base& transform, zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher,
                 bool& changed, const char* failure) {
    bool edited = false;
    const int status = transform.transform(graph, matcher, edited);
    changed = changed || edited;
    if (status != ZUN_NN_SUCCESS) {
        zun_nn_logging::error("%s", failure);
    }
    return status;
}

}  // namespace

namespace {

// The operator ports of the inserted identity layers that take the data's
// annotation: input and output of the pool; input, weight and output of
// the depthwise convolution.
struct data_ports_row {
    zun_nn_op_type op;
    std::initializer_list<int> ports;
};
const data_ports_row kDataPorts[] = {
    {FUSED_MAXPOOL, {0, 1}},
    {FUSED_CONVOLUTION, {0, 1, 3}},
};

// The identity layer in front of a batch norm reads the batch norm's data
// where the batch norm's annotation places it: the graph's default layout
// (channels last for a host graph) misreads a batch norm that runs on
// [1, C, N, 1], whose channels sit at dimension 1. The layer's data ports
// take the batch norm's annotation of its input.
int follow_batchnorm_annotation(zun_nn_node& node) {
    const zun_nn_node_list parents = node.parents(0);
    zun_nn_node* identity = parents.empty() ? nullptr : parents.front();
    if (node.op_type() != BATCHNORM || identity == nullptr) {
        return ZUN_NN_SUCCESS;
    }
    const zun_nn_shape_annotation annotation = node.get_shape_annotation(0);
    if (annotation.order.empty()) {
        return ZUN_NN_SUCCESS;
    }
    int status = ZUN_NN_SUCCESS;
    for (const data_ports_row& row : kDataPorts) {
        if (row.op != identity->op_type()) {
            continue;
        }
        for (int port : row.ports) {
            status |= identity->set_shape_annotation(port, annotation);
        }
    }
    return status;
}

// The batch norm's additive term reaches the accelerator as a whole number
// of the depthwise convolution's accumulator steps (input scale x weight
// scale). A unit weight of scale 1 makes that a whole input step, and a term
// of a fraction of one moves the output by up to half an input step, several
// output steps behind a finer consumer. A weight of 2^k at scale 2^-k is the
// same identity on an accumulator 2^k times finer. The output requantization
// (accumulator step over output scale, a 16-bit mantissa at a shift of at
// most 20 in version 4) must keep its full mantissa, so k stops where that
// ratio would fall below 2^-5; the term's error is then below 2^-5 output
// steps, or below (input scale / output scale) / 128 steps at k = 6, the
// largest power of two an INT8 weight holds.
constexpr int kMaxUnitWeightLog2 = 6;

int unit_weight_log2(float in_scale, float out_scale, const vorn_limits& limits) {
    uint32_t mantissa_max = 0;
    std::vector<int> shifts;
    if (limits.get_requant_scale_max(mantissa_max) != ZUN_NN_SUCCESS ||
        limits.get_requant_shift_allowable(shifts) != ZUN_NN_SUCCESS || shifts.empty() || !(in_scale > 0.0f) ||
        !(out_scale > 0.0f)) {
        return 0;
    }
    const int shift = *std::max_element(shifts.begin(), shifts.end());
    // The requantization's mantissa at the largest shift, in double: the
    // ratio of two finite floats times 2^20 stays finite.
    const double mantissa = static_cast<double>(in_scale) / static_cast<double>(out_scale) * std::ldexp(1.0, shift);
    const double full = (static_cast<double>(mantissa_max) + 1.0) / 2.0;
    int k = 0;
    while (k < kMaxUnitWeightLog2 && std::ldexp(mantissa, -(k + 1)) >= full) {
        ++k;
    }
    return k;
}

// A max pool has no weight to refine: it counts the batch norm's additive
// terms in whole input steps. It keeps a batch norm whose terms lose no
// more there than the depthwise convolution's 2^-(k+1) input steps; one
// that would lose more takes the depthwise convolution instead. False too
// when the terms cannot be read here (the fold reports them).
bool pool_rounds_offsets(zun_nn_factory& factory, const zun_nn_node& node, const zun_nn_tensor& in) {
    const zun_nn_tensor* beta = node.get_tensor(ZUN_NN_PORT_INPUT, 2);
    const zun_nn_tensor* out = zun_nn_helper::get_output_tensor(node);
    const vorn_limits* limits = vorn_limits::get_vorn_limits(4);
    if (beta == nullptr || out == nullptr || limits == nullptr) {
        return false;
    }
    const float in_scale = in.quantization().encoding.scale;
    const int k = unit_weight_log2(in_scale, out->quantization().encoding.scale, *limits);
    std::vector<float> terms;
    zun_nn_graph_transform_ixo_fold_batchnorm reader(factory);
    if (k == 0 || reader.get_beta_floats(*beta, terms) != ZUN_NN_SUCCESS) {
        return false;
    }
    const double finer = std::ldexp(1.0, -(k + 1));
    return std::any_of(terms.begin(), terms.end(), [&](float term) {
        const double steps = static_cast<double>(term) / static_cast<double>(in_scale);
        return std::fabs(steps - std::round(steps)) > finer;
    });
}

// Makes the unit weight of a depthwise convolution put in front of a batch
// norm 2^k at scale 2^-k (see above), after the folds: its output is then
// the batch norm's. Its zero bias, recorded on the accumulator's grid of a
// unit weight of scale 1, moves to the finer grid with it. A folded lookup-
// table activation counts the term in its own fixed fine steps already.
int refine_unit_weight(zun_nn_node& identity) {
    const zun_nn_postprocess_properties* record = zun_nn_accel_transform_util::post_process_record(identity);
    if (record == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    if (zun_nn_helper::is_lut_based_activation(record->get_fused_activation())) {
        return ZUN_NN_SUCCESS;
    }
    zun_nn_tensor* weight = zun_nn_helper::get_weight_tensor(identity);
    zun_nn_tensor* bias = zun_nn_helper::get_bias_tensor(identity);
    const zun_nn_tensor* in = zun_nn_helper::get_input_tensor(identity);
    const zun_nn_tensor* out = zun_nn_helper::get_output_tensor(identity);
    const vorn_limits* limits = vorn_limits::get_vorn_limits(4);
    if (weight == nullptr || bias == nullptr || in == nullptr || out == nullptr || limits == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const float in_scale = in->quantization().encoding.scale;
    const int k = unit_weight_log2(in_scale, out->quantization().encoding.scale, *limits);
    if (k == 0 || bias->quantization().type != ZUN_NN_QUANT_TF32) {
        return ZUN_NN_SUCCESS;
    }
    ZUN_RETURN_IF_ERROR(zun_nn_tensor_util::initialize_value(*weight, 1 << k));
    weight->quantization() = zun_nn_quant(ZUN_NN_QUANT_TF8, std::ldexp(1.0f, -k), 0, true, true);
    bias->quantization() = zun_nn_quant(ZUN_NN_QUANT_TF32, in_scale * std::ldexp(1.0f, -k), 0, true, false);
    return ZUN_NN_SUCCESS;
}

}  // namespace

zun_nn_graph_transform_standalone_prelu_bn_to_superpool_superdepthwise::
    zun_nn_graph_transform_standalone_prelu_bn_to_superpool_superdepthwise(zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "prelu_bn_to_superpool") {
    mInfo = "insert 1x1 supermaxpool or super depthwise conv before standalone prelu/bn and fold";
}

int zun_nn_graph_transform_standalone_prelu_bn_to_superpool_superdepthwise::transform(zun_nn_graph_base& graph,
                                                                                      zun_nn_graph_matcher& matcher,
                                                                                      bool& changed) {
    uint32_t version = 0;
    uint32_t force_nhwc = 0;
    ZUN_RETURN_IF_ERROR(zun_nn_accel_transform_util::read_option(compiler(), IXO_CONFIG_VORN_VERSION, version));
    ZUN_RETURN_IF_ERROR(
        zun_nn_accel_transform_util::read_option(compiler(), IXO_ENABLE_FORCE_NHWC_LAYOUT, force_nhwc));
    if (version >= 1 && version <= 3) {
        return ZUN_NN_SUCCESS;
    }
    std::vector<zun_nn_sub_graph> matches;
    ZUN_RETURN_IF_ERROR(
        matcher.match(zun_nn_supernode_patterns::standalone_prelu_bn_to_superpool_superdepthwise(), matches));

    zun_nn_graph_transform_ixo_convert_2d_batchnorm_to_4d to_4d(factory());
    int status = to_4d.set_compiler_internal(compiler());
    if (status != ZUN_NN_SUCCESS) {
        zun_nn_logging::error("Failed to initialize batchnorm unsqueezing transformation");
        return status;
    }
    ZUN_RETURN_IF_ERROR(run_on_graph(to_4d, graph, matcher, changed, "Failed to unsqueeze batchnorms to 4D"));

    std::vector<zun_nn_node*> depthwise;
    for (const zun_nn_sub_graph& match : matches) {
        matcher.focus(match);
        zun_nn_node* node = subgraph_op_node(match, 0, -1);
        if (node == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        ZUN_RETURN_IF_ERROR(insert_identity(graph, *node, version, force_nhwc != 0, changed, depthwise));
    }
    ZUN_RETURN_IF_ERROR(run_folds(graph, matcher, changed));
    // The unit weight is refined while it is still the constant itself: the
    // widening of one-dimensional layers puts a reshape in front of it, and
    // the constant behind that reshape would keep its value 1 under the
    // refined scale 2^-k.
    for (zun_nn_node* identity : depthwise) {
        ZUN_RETURN_IF_ERROR(refine_unit_weight(*identity));
    }
    zun_nn_graph_transform_ixo_convert_1d_conv_deconv_to_2d to_2d(factory());
    ZUN_RETURN_IF_ERROR(to_2d.set_compiler_internal(compiler()));
    return run_on_graph(to_2d, graph, matcher, changed, "Failed to unsqueeze 1d spatial pools");
}

int zun_nn_graph_transform_standalone_prelu_bn_to_superpool_superdepthwise::insert_identity(
    zun_nn_graph_base& graph, zun_nn_node& node, uint32_t version, bool force_nhwc, bool& changed,
    std::vector<zun_nn_node*>& depthwise_nodes) {
    const zun_nn_tensor* input = zun_nn_helper::get_input_tensor(node);
    if (input == nullptr) {
        return ZUN_NN_SUCCESS;
    }
    const int rank = input->rank();
    if (rank < 3 || rank > 4 || input->shape()[0] != 1) {
        zun_nn_logging::info("Unsupported dimensions for standalone BN/PreLU");
        return ZUN_NN_SUCCESS;
    }
    const zun_nn_tensor_shape ones(static_cast<size_t>(rank - 2), 1);
    const zun_nn_padding padding;
    bool depthwise = false;
    if (node.op_type() == BATCHNORM && input->get_data_type() != ZUN_NN_INT32) {
        if (version >= 4) {
            const zun_nn_tensor* alpha = zun_nn_helper::get_weight_tensor(node);
            if (alpha == nullptr) {
                zun_nn_logging::info("Missing alpha tensor on batchnorm");
                return ZUN_NN_ERR_INVALID;
            }
            depthwise = !zun_nn_tensor_util::is_non_negative(*alpha);
        }
        // A max pool loses a fraction of an input step at version 0 as well,
        // where every layer runs in software, depthwise convolutions too.
        depthwise = depthwise || pool_rounds_offsets(factory(), node, *input);
    }
    // A depthwise convolution's group is its channel count: past what the
    // convolution records hold, the batch norm stays a layer of its own.
    int channels = 0;
    if (depthwise && zun_nn_helper::get_output_channel_dim(node, channels) == ZUN_NN_SUCCESS &&
        channels > IXO_CONV_MAX_GROUP) {
        return ZUN_NN_SUCCESS;
    }
    const int status =
        depthwise ? zun_nn_transform_helper::insert_super_depthwise_before(graph, node, 0, ones, ones, ones, padding,
                                                                          force_nhwc)
                  : zun_nn_transform_helper::insert_super_maxpool_before(graph, node, 0, ones, ones, ones, padding,
                                                                        force_nhwc);
    if (status != ZUN_NN_SUCCESS) {
        zun_nn_logging::error("Error while inserting supermaxpool or depthwise");
        return status;
    }
    changed = true;
    const zun_nn_node_list parents = node.parents(0);
    if (depthwise && !parents.empty()) {
        depthwise_nodes.push_back(parents.front());
    }
    return follow_batchnorm_annotation(node);
}

int zun_nn_graph_transform_standalone_prelu_bn_to_superpool_superdepthwise::run_folds(zun_nn_graph_base& graph,
                                                                                      zun_nn_graph_matcher& matcher,
                                                                                      bool& changed) {
    zun_nn_graph_transform_ixo_insert_zero_bias zero_bias(factory());
    zun_nn_graph_transform_ixo_fold_batchnorm fold_batchnorm(factory());
    zun_nn_graph_transform_ixo_fold_activation fold_activation(factory());
    struct step {
        zun_nn_graph_transform_base& transform;
        const char* failure;
    };
    const step steps[] = {
        {zero_bias, "Zero bias insertion on superpool failed"},
        {fold_batchnorm, "Failed to transform batchnorm into a standalone superpool"},
        {fold_activation, "Failed to fold activations into standalone superpool"},
    };
    int status = ZUN_NN_SUCCESS;
    for (const step& s : steps) {
        status |= s.transform.set_compiler_internal(compiler());
    }
    if (status != ZUN_NN_SUCCESS) {
        zun_nn_logging::error("Failed to initialize supplementary transformations for standalone BN/PReLU");
        return status;
    }
    for (const step& s : steps) {
        ZUN_RETURN_IF_ERROR(run_on_graph(s.transform, graph, matcher, changed, s.failure));
    }
    return ZUN_NN_SUCCESS;
}
