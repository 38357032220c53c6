/*
 * Writes into the target info of each operator node a number that says how the operator is to be
 * run: on the accelerator, in software or by one of the special convolution forms. The pass first
 * reads the accelerator version and sets up the offload checker, because the rules depend on both.
 * It then walks the operators in traversal order, and a table maps the operator type to the member
 * function that picks the number. A second group of functions answers the same question by
 * operator kind with different version limits, drawing on the same version and checker.
 */
#include "transforms/accelerator/implementation/zun_nn_graph_ixo_impl.h"

#include "compiler_interface/zun_nn_compiler_internal.h"
#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/zun_nn_graph_traverser_dftop.h"
#include "ir/zun_nn_op_rows.h"
#include "ir/zun_nn_status.h"
#include "lowering/ixo_nn_helper.h"
#include "lowering/zun_nn_target_info_ixo.h"

namespace {

using rules = zun_nn_ixo_impl_rules;

// Fused convolution numbers of the version-3 answers: accelerator, software
// depthwise.
constexpr uint32_t kSuperconvAccelerator = 5;
constexpr uint32_t kSuperconvDepthwise = 3;

// The earlier accelerators whose offload the per-kind answers still report.
bool is_early_version(uint32_t version) { return version == 2 || version == 3; }

}  // namespace

zun_nn_graph_ixo_impl::zun_nn_graph_ixo_impl(zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "ixo_impl") {
    mInfo = "determine op implementation";
}

zun_nn_graph_ixo_impl::~zun_nn_graph_ixo_impl() = default;

int zun_nn_graph_ixo_impl::transform(zun_nn_graph_base& graph, zun_nn_graph_matcher&, bool& changed) {
    ZUN_RETURN_IF_ERROR(read_option(IXO_CONFIG_VORN_VERSION, mVersion));
    // The checker is prepared once per run, after the version is known and before the first rule
    // asks whether a node can be offloaded.
    ZUN_RETURN_IF_ERROR(rules::keep_checker(mOffload, mVersion, mCreateOffload));
    zun_nn_graph_traverser_dftop order(graph, ZUN_NN_TRAVERSE_OP);
    ZUN_RETURN_IF_ERROR(order.init());
    for (int i = 0; i < order.count(); ++i) {
        zun_nn_node* node = order[i];
        if (node == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        // Nodes of other types are passed over, so they need no target info.
        if (node->type() == OP_NODE) {
            ZUN_RETURN_IF_ERROR(determine_implementation(*node));
        }
    }
    // Reported whenever the walk completes, even if the numbers written equal the earlier ones or
    // the graph has no operators.
    changed = true;
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_ixo_impl::determine_implementation(zun_nn_node& node) {
    struct rule_row {
        zun_nn_op_type op;
        rule choose;
    };
    using self = zun_nn_graph_ixo_impl;
    // Operators without a row run in software (1), never checked.
    static constexpr rule_row kRules[] = {
        {CONV2D, &self::conv2d_rule},
        {DEPTHWISE_CONV2D, &self::depthwise_rule},
        {AVGPOOL, &self::checked_rule},
        {MAXPOOL, &self::checked_rule},
        {ELEMENTWISE_ADD, &self::checked_rule},
        {RELU, &self::checked_rule},
        {QUANTIZE, &self::checked_rule},
        {BATCHNORM, &self::checked_rule},
        {SIGMOID, &self::checked_rule},
        {TANH, &self::checked_rule},
        {MATMUL, &self::checked_rule},
        {GEMM, &self::checked_rule},
        {CLIP, &self::checked_rule},
        {GLOBAL_AVERAGE_POOL, &self::checked_rule},
        {RNN, &self::recurrent_rule},
        {GRU, &self::recurrent_rule},
        {LSTM, &self::recurrent_rule},
        {LSTM_IXO, &self::recurrent_rule},
        {GRU_IXO, &self::recurrent_rule},
        {FUSED_ELEM_ADD, &self::fused_elementwise_rule},
        {FUSED_ELEM_SUB, &self::fused_elementwise_rule},
        {FUSED_ELEM_MUL, &self::fused_elementwise_rule},
        {FUSED_ELEM_DIV, &self::fused_elementwise_rule},
    };
    // Two rows for one operator would leave it open which rule applies, so a duplicate stops the
    // build.
    static_assert(zun_nn_op_rows_distinct(kRules), "one rule per operator");
    static constexpr zun_nn_op_index<rule> kRuleIndex = zun_nn_op_rows_index(kRules, &rule_row::choose);

    // The default for operators without a row; a rule that is found overwrites it.
    uint32_t impl = rules::SOFTWARE;
    const rule chosen = zun_nn_op_rows_find(kRuleIndex, node.op_type());
    if (chosen != nullptr) {
        ZUN_RETURN_IF_ERROR((this->*chosen)(node, impl));
    }
    auto* info = dynamic_cast<zun_nn_target_info_ixo*>(node.target_info());
    // The cast also yields null for a node without target info, so both a missing and a foreign
    // record end the pass here.
    if (info == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    return info->set_implementation(impl);
}

// ---- the table's rules ----

int zun_nn_graph_ixo_impl::conv2d_rule(const zun_nn_node& node, uint32_t& out) {
    // The window is read before the 1-D test, so a window that cannot be read fails a 1-D
    // convolution too. Of the answers, 1-D comes first: a 1-D convolution with a pointwise window
    // gets CONV1D, not CONV_1X1.
    bool pointwise = false;
    ZUN_RETURN_IF_ERROR(is_1x1_conv(node, pointwise));
    if (ixo_nn_helper::is_conv1d(node)) {
        return get_conv1d_impl(out);
    }
    if (pointwise) {
        out = rules::CONV_1X1;
        return ZUN_NN_SUCCESS;
    }
    // At the offload version the im2col option is not consulted, so a wider convolution runs in
    // software even with that option on.
    if (mVersion == rules::OFFLOAD_VERSION) {
        out = rules::SOFTWARE;
        return ZUN_NN_SUCCESS;
    }
    return im2col_or_software(out);
}

int zun_nn_graph_ixo_impl::depthwise_rule(const zun_nn_node& node, uint32_t& out) {
    // The checker is not asked here, so a depthwise convolution gets no accelerator number from
    // this rule at any version.
    out = ixo_nn_helper::is_conv1d(node) ? rules::CONV1D : rules::SOFTWARE;
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_ixo_impl::checked_rule(const zun_nn_node& node, uint32_t& out) {
    out = checked_and_offloadable(node) ? rules::ACCELERATOR : rules::SOFTWARE;
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_ixo_impl::recurrent_rule(const zun_nn_node& node, uint32_t& out) {
    // Recurrent operators have their own pair of numbers, so a refusal gives RNN_SOFTWARE and not
    // the plain SOFTWARE that other operators get.
    out = checked_and_offloadable(node) ? rules::RNN_ACCELERATOR : rules::RNN_SOFTWARE;
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_ixo_impl::fused_elementwise_rule(const zun_nn_node& node, uint32_t& out) {
    // The choice rests on the arithmetic alone: neither the version nor the checker has a say.
    out = rules::computes_in_float(node) ? rules::SOFTWARE : rules::ACCELERATOR;
    return ZUN_NN_SUCCESS;
}

bool zun_nn_graph_ixo_impl::checked_and_offloadable(const zun_nn_node& node) {
    // The version has to be equal, not merely at least as high, and it is tested first, so at
    // other versions the checker is not run for these rules.
    return mVersion == rules::OFFLOAD_VERSION && offloadable(node);
}

int zun_nn_graph_ixo_impl::is_1x1_conv(const zun_nn_node& node, bool& result) {
    result = false;
    rules::window window;
    ZUN_RETURN_IF_ERROR(rules::test_window(node, window));
    // A pointwise window whose dilations are reported short does not count as 1x1, and the
    // convolution goes on to the later choices.
    result = window.pointwise && !window.dilations_short;
    return ZUN_NN_SUCCESS;
}

// ---- per-kind answers ----

int zun_nn_graph_ixo_impl::get_conv1d_impl(uint32_t& out) {
    out = rules::CONV1D;
    return ZUN_NN_SUCCESS;
}

// Shared by the convolution answers. From the offload version on it reports unsupported, with the
// fallback already in the output. Below that, versions 2 and 3 give ACCELERATOR for a node the
// checker accepts, and the rest keep the fallback with success.
int zun_nn_graph_ixo_impl::early_accelerator(const zun_nn_node& node, uint32_t fallback, uint32_t& out,
                                             bool& accelerated) {
    out = fallback;
    accelerated = false;
    if (mVersion >= rules::OFFLOAD_VERSION) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    if (is_early_version(mVersion) && offloadable(node)) {
        out = rules::ACCELERATOR;
        accelerated = true;
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_ixo_impl::get_conv1x1_impl(const zun_nn_node& node, uint32_t& out) {
    bool accelerated = false;
    return early_accelerator(node, rules::CONV_1X1, out, accelerated);
}

int zun_nn_graph_ixo_impl::get_conv_impl(const zun_nn_node& node, uint32_t& out) {
    bool accelerated = false;
    // The flag tells an accelerated answer from the fallback; without it the im2col choice below
    // would overwrite ACCELERATOR.
    ZUN_RETURN_IF_ERROR(early_accelerator(node, rules::SOFTWARE, out, accelerated));
    return accelerated ? ZUN_NN_SUCCESS : im2col_or_software(out);
}

int zun_nn_graph_ixo_impl::get_dwconv_impl(const zun_nn_node& node, uint32_t& out) {
    bool accelerated = false;
    return early_accelerator(node, rules::SOFTWARE, out, accelerated);
}

int zun_nn_graph_ixo_impl::get_superconv_impl(const zun_nn_node& node, uint32_t& out) {
    out = rules::SOFTWARE;
    if (mVersion != 3) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    // The checker goes first, so an offloadable depthwise node gets 5 and not 3. A node that is
    // neither offloadable nor depthwise keeps SOFTWARE.
    if (offloadable(node)) {
        out = kSuperconvAccelerator;
        return ZUN_NN_SUCCESS;
    }
    bool depthwise = false;
    ZUN_RETURN_IF_ERROR(ixo_nn_helper::is_depthwise_conv(node, depthwise));
    if (depthwise) {
        out = kSuperconvDepthwise;
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_ixo_impl::get_deconv_impl(const zun_nn_node& node, uint32_t& out) {
    out = rules::SOFTWARE;
    uint32_t fusion = 0;
    ZUN_RETURN_IF_ERROR(read_option(IXO_ENABLE_LAYER_FUSION, fusion));
    // Tested before the version, so with fusion off even a version above 3 gets a successful
    // SOFTWARE answer, while with fusion on it is unsupported. Version 2 with fusion on also stays
    // in software.
    if (fusion == 0) {
        return ZUN_NN_SUCCESS;
    }
    if (mVersion > 3) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    if (mVersion == 3 && offloadable(node)) {
        out = rules::ACCELERATOR;
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_ixo_impl::get_common_impl(const zun_nn_node& node, uint32_t& out) {
    // There is no upper version limit here, unlike in the convolution answers: from version 2 on,
    // the checker alone decides.
    out = mVersion >= 2 && offloadable(node) ? rules::ACCELERATOR : rules::SOFTWARE;
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_ixo_impl::get_rnn_impl(const zun_nn_node& node, uint32_t& out) {
    // The version is not tested here, whereas recurrent_rule also requires the offload version
    // before it asks the checker.
    out = offloadable(node) ? rules::RNN_ACCELERATOR : rules::RNN_SOFTWARE;
    return ZUN_NN_SUCCESS;
}

bool zun_nn_graph_ixo_impl::offloadable(const zun_nn_node& node) { return rules::accepts(mOffload.get(), node); }

int zun_nn_graph_ixo_impl::im2col_or_software(uint32_t& out) const {
    uint32_t im2col = 0;
    ZUN_RETURN_IF_ERROR(read_option(IXO_CONFIG_ENABLE_IM2COL, im2col));
    // Any non-zero option value selects im2col.
    out = im2col != 0 ? rules::CONV_IM2COL : rules::SOFTWARE;
    return ZUN_NN_SUCCESS;
}

int zun_nn_graph_ixo_impl::read_option(uint32_t index, uint32_t& value) const {
    // Checked on each read, so a pass without a compiler fails with the value left as the caller
    // set it.
    if (compiler() == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    value = compiler()->get_compiling_option(index);
    return ZUN_NN_SUCCESS;
}
