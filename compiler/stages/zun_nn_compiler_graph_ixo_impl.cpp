/*
 * Walks the operator nodes of a graph and stores on each the number of the implementation it is to
 * run with. compile() reads the accelerator version, gets the offload checker ready and, node by
 * node, sets accumulator scales for fixed-point graphs before determine_implementation() looks up
 * a rule by operator. The plain rules, except the one for 1-D convolutions, end in choose(), which
 * turns one offload test into one of two numbers. The fused convolution rules also weigh the size
 * and memory layout of their input. That layout answer reads numbers already stored on producers,
 * so producers have to be visited first.
 */
#include "compiler/stages/zun_nn_compiler_graph_ixo_impl.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "compiler_interface/zun_nn_compiler_property.h"
#include "compiler_interface/zun_nn_compiler_stage_util.h"
#include "ir/zun_nn_graph_traverser_dftop.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_op_rows.h"
#include "ir/zun_nn_producer_answers.h"
#include "ir/zun_nn_refusal.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/ixo_nn_helper.h"
#include "lowering/limits/vorn_limits.h"
#include "lowering/zun_nn_target_info_ixo.h"
#include "transforms/accelerator/zun_nn_ixo_impl_rules.h"
#include "transforms/generic/roi/zun_nn_graph_transform_concat_roi.h"
#include "transforms/generic/roi/zun_nn_graph_transform_slice_roi.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

using rules = zun_nn_ixo_impl_rules;

// The version whose limits and checker exist.
constexpr uint32_t kOffloadVersion = rules::OFFLOAD_VERSION;
// The version without accelerator.
constexpr uint32_t kNoAccelerator = rules::NO_ACCELERATOR;

// Implementation numbers of the rules.
constexpr uint32_t IMPL_SOFTWARE = rules::SOFTWARE;
// The numbers have a meaning only together with the operator: 3 is the accelerator for pooling but
// a software variant for a convolution.
constexpr uint32_t IMPL_ACCELERATOR = rules::ACCELERATOR;
constexpr uint32_t IMPL_CONV_IM2COL = rules::CONV_IM2COL;
constexpr uint32_t IMPL_CONV_1X1 = rules::CONV_1X1;
constexpr uint32_t IMPL_CONV1D = rules::CONV1D;
constexpr uint32_t IMPL_POOL_ACCELERATOR = 3;
// Recurrent operators count the other way round from the common rule: 1 is accelerated and 2 is
// software.
constexpr uint32_t IMPL_RNN_ACCELERATOR = rules::RNN_ACCELERATOR;
constexpr uint32_t IMPL_RNN_SOFTWARE = rules::RNN_SOFTWARE;
constexpr uint32_t IMPL_SUPER_DEPTHWISE = 3;
constexpr uint32_t IMPL_SUPER_IM2COL = 4;
constexpr uint32_t IMPL_SUPER_1X1 = 8;
constexpr uint32_t IMPL_SUPER_ACCELERATOR = 5;
constexpr uint32_t IMPL_SUPER_CSF = 6;        // CSF input or unaligned rows
constexpr uint32_t IMPL_SUPER_FEW_CHANNELS = 7;

// Up to this many input channels the accelerated fused number is 7.
constexpr int kFewChannels = 4;

// Operators that only move or view data.
constexpr zun_nn_op_type kMemoryOps[] = {CONCAT, SLICE, RESHAPE, SQUEEZE, UNSQUEEZE};

bool is_memory_op(zun_nn_op_type op) { return zun_nn_compiler_stage_util::is_one_of(op, kMemoryOps); }

bool is_constant(const zun_nn_node& node) { return node.type() == CONSTANT_NODE; }

// The one producer of input `input`; null unless there is exactly one.
const zun_nn_node* single_producer(const zun_nn_node& node, int input) {
    // No producer and several producers give the same null, so callers cannot tell the two apart.
    const zun_nn_node_list producers = node.parents(input);
    return producers.size() == 1 ? producers.front() : nullptr;
}

// Formats with %g, six significant digits at most, so 0.1f reads "0.1" and not the longer digits
// of its double value; 32 characters hold any such result.
std::string scale_text(float scale) {
    char text[32];
    std::snprintf(text, sizeof(text), "%g", static_cast<double>(scale));
    return text;
}

// A GEMM bias that varies along the product's rows is added behind the GEMM
// by a compiler-generated FUSED_ELEM_ADD, the bias on a constant at the
// product's scale (input scale x weight scale). An addition takes its two
// inputs on one scale; the GEMM hands it its accumulator on that scale, so
// the two differ only where a later rewrite gave the GEMM's output another
// record: then the bias cannot be added, which only a change of the
// network's bias mends.
void name_unaddable_bias(const zun_nn_node& node) {
    // An addition that came from the user's own network has no GEMM bias behind it, so the hint
    // would mislead there.
    if (node.op_type() != FUSED_ELEM_ADD || !node.compiler_generated()) {
        return;
    }
    // Alignment may have put slices or reshapes between the two.
    const zun_nn_node* gemm = single_producer(node, 0);
    // Each step moves one producer up through input 0; the walk ends at the first operator that is
    // not a memory operation, or at null when the chain forks or runs out.
    while (gemm != nullptr && is_memory_op(gemm->op_type())) {
        gemm = single_producer(*gemm, 0);
    }
    const zun_nn_node* constant = single_producer(node, 1);
    const zun_nn_tensor* product = node.get_tensor(ZUN_NN_PORT_INPUT, 0);
    const zun_nn_tensor* bias = node.get_tensor(ZUN_NN_PORT_INPUT, 1);
    // The hint is given only when the whole pattern is confirmed: GEMM, constant bias, both
    // tensors present and scales that differ. If any part is missing the accumulator setup failed
    // for another reason, and its status alone is reported. The null tests must stay ahead of the
    // scale comparison, which dereferences both tensors.
    if (gemm == nullptr || gemm->op_type() != FUSED_GEMM || constant == nullptr || !is_constant(*constant) ||
        product == nullptr || bias == nullptr ||
        product->quantization().encoding.is_same_scale(bias->quantization().encoding)) {
        return;
    }
    // Short enough for one log line with a long node name.
    zun_nn_refusal::log(*gemm, "its bias varies along the output's rows, so it is added at the product's scale " +
                                   scale_text(bias->quantization().encoding.scale) + " (input x weight), not the "
                                   "output's " + scale_text(product->quantization().encoding.scale) +
                                   ": give it one value per output column");
}

}  // namespace

// Delegates to the constructor below, so both ways of building the stage share one initialisation.
zun_nn_compiler_graph_ixo_impl::zun_nn_compiler_graph_ixo_impl(zun_nn_compiler_internal& compiler)
    : zun_nn_compiler_graph_ixo_impl(compiler, roi_tests{&zun_nn_graph_transform_concat_roi::can_enable_concat_roi,
                                                         &zun_nn_graph_transform_slice_roi::can_enable_slice_roi}) {}

zun_nn_compiler_graph_ixo_impl::zun_nn_compiler_graph_ixo_impl(zun_nn_compiler_internal& compiler,
                                                               const roi_tests& tests)
    : zun_nn_compiler_stage(compiler, "implementation_determination_gt"), mRoiTests(tests) {}

zun_nn_compiler_graph_ixo_impl::~zun_nn_compiler_graph_ixo_impl() = default;

int zun_nn_compiler_graph_ixo_impl::compile(zun_nn_graph_base& graph) {
    // Read anew for each graph, and before the checker is requested, because offload_test()
    // compares this member for every node it is asked about.
    mVersion = compiler().get_compiling_option(IXO_CONFIG_VORN_VERSION);
    ZUN_RETURN_IF_ERROR(rules::keep_checker(mOffload, mVersion, &vorn_offload::create));
    zun_nn_graph_traverser_dftop order(graph, ZUN_NN_TRAVERSE_OP);
    // The traversal order must exist before the first node is visited; a failure here leaves the
    // nodes without new numbers.
    ZUN_RETURN_IF_ERROR(order.init());
    return zun_nn_compiler_stage_util::for_each_node(order, [&](zun_nn_node& node) {
        // The casts give every return of the lambda the type int, which the deduced return type
        // needs.
        if (node.type() != OP_NODE) {
            return static_cast<int>(ZUN_NN_SUCCESS);
        }
        // A fixed-point graph: the accumulator scales of the version-4
        // hardware, whatever version is compiled for.
        if (graph.graph_type() == 0) {
            // These limits are needed even when version 0 is compiled for, so a fixed-point graph
            // fails here without them although nothing would be offloaded.
            const vorn_limits* limits = vorn_limits::get_vorn_limits(kOffloadVersion);
            if (limits == nullptr) {
                return static_cast<int>(ZUN_NN_ERR_INVALID);
            }
            // Runs before the implementation is chosen, so a node whose scales cannot be set gets
            // no number from this pass.
            const int accumulated = zun_nn_transform_helper::set_accum_scale(node, *limits);
            if (accumulated != ZUN_NN_SUCCESS) {
                // Only adds an explanation to the log; the status returned is still the one of the
                // scale setup.
                name_unaddable_bias(node);
                return accumulated;
            }
        }
        return determine_implementation(node);
    });
}

// Finds the rule by operator, lets it choose a number and then writes number and target engine
// into the node's annotation. A rule that fails returns before the annotation is touched.
int zun_nn_compiler_graph_ixo_impl::determine_implementation(zun_nn_node& node) {
    struct rule_row {
        zun_nn_op_type op;
        rule choose;
    };
    using self = zun_nn_compiler_graph_ixo_impl;
    // Operators without a row run in software (1), untested.
    static constexpr rule_row kRules[] = {
        {CONV2D, &self::get_conv2d_impl},
        {DEPTHWISE_CONV2D, &self::get_depthwise_impl},
        {AVGPOOL, &self::get_pool_impl},
        {MAXPOOL, &self::get_pool_impl},
        {GLOBAL_AVERAGE_POOL, &self::get_pool_impl},
        {RNN, &self::get_rnn_impl},
        {GRU, &self::get_rnn_impl},
        {LSTM, &self::get_rnn_impl},
        {LSTM_IXO, &self::get_rnn_impl},
        {GRU_IXO, &self::get_rnn_impl},
        {ELEMENTWISE_ADD, &self::get_common_impl},
        {RELU, &self::get_common_impl},
        {SOFTMAX, &self::get_common_impl},
        {QUANTIZE, &self::get_common_impl},
        {BATCHNORM, &self::get_common_impl},
        {SIGMOID, &self::get_common_impl},
        {TANH, &self::get_common_impl},
        {MATMUL, &self::get_common_impl},
        {GEMM, &self::get_common_impl},
        {CLIP, &self::get_common_impl},
        {FUSED_GEMM, &self::get_common_impl},
        {FUSED_ELEM_ADD, &self::get_superelem_impl},
        {FUSED_ELEM_SUB, &self::get_superelem_impl},
        {FUSED_ELEM_MUL, &self::get_superelem_impl},
        {FUSED_ELEM_DIV, &self::get_superelem_impl},
        {FUSED_MAXPOOL, &self::get_superpool_impl},
        {FUSED_AVGPOOL, &self::get_superpool_impl},
        {FUSED_CONVOLUTION, &self::get_superconv_impl},
        {FUSED_DECONV, &self::get_superdeconv_impl},
    };
    // Two rows for one operator would leave it open which rule applies, so a duplicate stops the
    // build.
    static_assert(zun_nn_op_rows_distinct(kRules), "one rule per operator");
    static constexpr zun_nn_op_index<rule> kRuleIndex = zun_nn_op_rows_index(kRules, &rule_row::choose);

    // Remains in force when no rule is found, which is how operators outside the table get
    // software without an offload test.
    uint32_t impl = IMPL_SOFTWARE;
    const rule chosen = zun_nn_op_rows_find(kRuleIndex, node.op_type());
    if (chosen != nullptr) {
        ZUN_RETURN_IF_ERROR((this->*chosen)(node, impl));
    }
    zun_nn_target_info_ixo* info = zun_nn_compiler_stage_util::target_info(node);
    // Number 0 is no implementation, so a rule that succeeds but yields 0 is reported like a node
    // without annotation.
    if (info == nullptr || impl == 0) {
        return ZUN_NN_ERR_INVALID;
    }
    // The number has to be stored before the next line, because is_offloaded() derives its answer
    // from it; in the other order the engine would follow the node's previous number. The status
    // is held back until the engine is written too.
    const int status = info->set_implementation(impl);
    info->set_target_engine(ixo_nn_helper::is_offloaded(node) ? ZUN_NN_TARGET_ENGINE_IXO : ZUN_NN_TARGET_ENGINE_NONE);
    return status;
}

// ---- plain rules ----

int zun_nn_compiler_graph_ixo_impl::get_conv2d_impl(const zun_nn_node& node, uint32_t& impl) {
    // The window test comes first, so a convolution without a usable weight or stride is an error
    // even if it is one-dimensional and the result is not needed.
    bool one = false;
    ZUN_RETURN_IF_ERROR(is_1x1_conv(node, one));
    if (ixo_nn_helper::is_conv1d(node)) {
        return get_conv1d_impl(node, impl);
    }
    return one ? get_conv1x1_impl(node, impl) : get_conv_impl(node, impl);
}

int zun_nn_compiler_graph_ixo_impl::get_depthwise_impl(const zun_nn_node& node, uint32_t& impl) {
    // Unlike the CONV2D rule this one never tests the window, since 1x1 and larger depthwise
    // kernels share their numbers.
    return ixo_nn_helper::is_conv1d(node) ? get_conv1d_impl(node, impl) : get_dwconv_impl(node, impl);
}

// Makes no offload test, so the number is the same for every accelerator version and an
// unsupported version is not reported from here.
int zun_nn_compiler_graph_ixo_impl::get_conv1d_impl(const zun_nn_node& /*node*/, uint32_t& impl) {
    impl = IMPL_CONV1D;
    return ZUN_NN_SUCCESS;
}

int zun_nn_compiler_graph_ixo_impl::get_conv1x1_impl(const zun_nn_node& node, uint32_t& impl) {
    // The fallback is a 1x1 software variant of its own and does not depend on the im2col option.
    return choose(node, IMPL_ACCELERATOR, IMPL_CONV_1X1, impl);
}

int zun_nn_compiler_graph_ixo_impl::get_conv_impl(const zun_nn_node& node, uint32_t& impl) {
    // The option matters only for the fallback: a node that passes the offload test gets 2 whether
    // im2col is on or off.
    const bool im2col = compiler().get_compiling_option(IXO_CONFIG_ENABLE_IM2COL) != 0;
    return choose(node, IMPL_ACCELERATOR, im2col ? IMPL_CONV_IM2COL : IMPL_SOFTWARE, impl);
}

int zun_nn_compiler_graph_ixo_impl::get_dwconv_impl(const zun_nn_node& node, uint32_t& impl) {
    return get_common_impl(node, impl);
}

int zun_nn_compiler_graph_ixo_impl::get_superelem_impl(const zun_nn_node& node, uint32_t& impl) {
    return get_common_impl(node, impl);
}

int zun_nn_compiler_graph_ixo_impl::get_common_impl(const zun_nn_node& node, uint32_t& impl) {
    return choose(node, IMPL_ACCELERATOR, IMPL_SOFTWARE, impl);
}

int zun_nn_compiler_graph_ixo_impl::get_superpool_impl(const zun_nn_node& node, uint32_t& impl) {
    return get_common_impl(node, impl);
}

int zun_nn_compiler_graph_ixo_impl::get_pool_impl(const zun_nn_node& node, uint32_t& impl) {
    return choose(node, IMPL_POOL_ACCELERATOR, IMPL_SOFTWARE, impl);
}

int zun_nn_compiler_graph_ixo_impl::get_rnn_impl(const zun_nn_node& node, uint32_t& impl) {
    return choose(node, IMPL_RNN_ACCELERATOR, IMPL_RNN_SOFTWARE, impl);
}

// The common end of the two-way rules. When the offload test fails with an error, `impl` keeps the
// value the caller gave it; when it merely answers no, the result is `otherwise` with success.
int zun_nn_compiler_graph_ixo_impl::choose(const zun_nn_node& node, uint32_t accelerated, uint32_t otherwise,
                                           uint32_t& impl) {
    bool passes = false;
    ZUN_RETURN_IF_ERROR(offload_test(node, passes));
    impl = passes ? accelerated : otherwise;
    return ZUN_NN_SUCCESS;
}

int zun_nn_compiler_graph_ixo_impl::offload_test(const zun_nn_node& node, bool& passes) {
    // Cleared first, so that error returns leave a plain no behind.
    passes = false;
    // Without an accelerator the answer is known, and the checker, which may never have been made,
    // is not asked.
    if (mVersion == kNoAccelerator) {
        return ZUN_NN_SUCCESS;
    }
    // An unknown version is an error and not a no: a version of 5, for example, stops the stage
    // instead of quietly sending the node to software.
    if (mVersion != kOffloadVersion) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    passes = offloadable(node);
    return ZUN_NN_SUCCESS;
}

bool zun_nn_compiler_graph_ixo_impl::offloadable(const zun_nn_node& node) {
    return rules::accepts(mOffload.get(), node);
}

// ---- fused convolutions ----

int zun_nn_compiler_graph_ixo_impl::read_conv_input(const zun_nn_node& node, conv_input& input) {
    // Starts from "unknown", so the early returns below cannot leave values of an earlier node
    // behind.
    input = conv_input();
    const bool roi = compiler().get_compiling_option(IXO_CONFIG_ENABLE_ROI) != 0;
    const zun_nn_tensor* tensor = zun_nn_helper::get_input_tensor(node);
    if (tensor == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // The bitwise or makes both queries run and is non-zero if either of them fails.
    ZUN_RETURN_IF_ERROR(zun_nn_helper::get_input_channel_dim(node, input.channels) |
                        zun_nn_helper::get_input_row_dim(node, input.rows));
    // A dimension of -1 is not an error: `known` stays false and the fused rules settle for
    // software. This precedes the producer test, so with unknown sizes several producers are no
    // failure either.
    if (input.channels == -1 || input.rows == -1) {
        return ZUN_NN_SUCCESS;
    }
    const zun_nn_node* producer = single_producer(node, 0);
    if (producer == nullptr) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    input.known = true;
    input.element_bytes = tensor->storage().element_bytes;
    // Depends on the implementation numbers stored upstream, which the topological order of
    // compile() has already put in place.
    input.csf = check_output_is_likely_csf_out(*producer, roi);
    return ZUN_NN_SUCCESS;
}

uint32_t zun_nn_compiler_graph_ixo_impl::accelerated_conv_impl(const conv_input& input,
                                                               const vorn_limits& limits) const {
    // Tested before the layout, so an input of 4 channels gets 7 even if it arrives in CSF; from 5
    // channels on the layout decides.
    if (input.channels <= kFewChannels) {
        return IMPL_SUPER_FEW_CHANNELS;
    }
    if (input.csf) {
        return IMPL_SUPER_CSF;
    }
    const bool row_align = compiler().get_compiling_option(IXO_CONFIG_ENABLE_ROW_ALIGN) != 0;
    const int64_t alignment = limits.get_cf_row_alignment();
    // The first factor is widened so that the whole product is computed in 64 bits; 50000 channels
    // by 50000 rows already exceed a 32-bit int.
    const int64_t row_bytes = static_cast<int64_t>(input.channels) * input.rows * input.element_bytes;
    // The test for a positive alignment also keeps the remainder from dividing by zero. With an
    // alignment of 16, for example, 8 channels x 6 rows x 1 byte = 48 is a multiple and leads to
    // 5, while 8 x 5 x 1 = 40 leaves 8 and leads to 6.
    if (row_align && alignment > 0 && row_bytes % alignment != 0) {
        return IMPL_SUPER_CSF;
    }
    return IMPL_SUPER_ACCELERATOR;
}

int zun_nn_compiler_graph_ixo_impl::get_superconv_impl(const zun_nn_node& node, uint32_t& impl) {
    // Set up front because two paths rely on it: an input of unknown size, and a kernel for which
    // none of the fallbacks below applies.
    impl = IMPL_SOFTWARE;
    const bool im2col = compiler().get_compiling_option(IXO_CONFIG_ENABLE_IM2COL) != 0;
    conv_input input;
    ZUN_RETURN_IF_ERROR(read_conv_input(node, input));
    if (!input.known) {
        return ZUN_NN_SUCCESS;
    }
    bool depthwise = false;
    bool one = false;
    // Both questions are settled before the offload test, so a malformed weight is an error even
    // for a node the accelerator would take.
    ZUN_RETURN_IF_ERROR(ixo_nn_helper::is_depthwise_conv(node, depthwise) | is_1x1_conv(node, one));
    bool offloaded = false;
    ZUN_RETURN_IF_ERROR(offload_fused(node, input, impl, offloaded));
    // An accelerated number must not be overwritten by the software choice below.
    if (offloaded) {
        return ZUN_NN_SUCCESS;
    }
    // The order decides where several cases apply: a depthwise 1x1 kernel gets 3, and an ordinary
    // 1x1 kernel gets 4 with im2col on and 8 only with it off.
    if (depthwise) {
        impl = IMPL_SUPER_DEPTHWISE;
    } else if (im2col) {
        impl = IMPL_SUPER_IM2COL;
    } else if (one) {
        impl = IMPL_SUPER_1X1;
    }
    return ZUN_NN_SUCCESS;
}

// Shares the input reading and the accelerated numbers with the fused convolution but has no
// further software variants, so whatever is not offloaded keeps the 1 set here.
int zun_nn_compiler_graph_ixo_impl::get_superdeconv_impl(const zun_nn_node& node, uint32_t& impl) {
    impl = IMPL_SOFTWARE;
    conv_input input;
    ZUN_RETURN_IF_ERROR(read_conv_input(node, input));
    if (!input.known) {
        return ZUN_NN_SUCCESS;
    }
    bool offloaded = false;
    // `offloaded` is not looked at, since `impl` already holds the right fallback.
    return offload_fused(node, input, impl, offloaded);
}

int zun_nn_compiler_graph_ixo_impl::offload_fused(const zun_nn_node& node, const conv_input& input, uint32_t& impl,
                                                  bool& offloaded) {
    offloaded = false;
    const vorn_limits* limits = vorn_limits::get_vorn_limits(kOffloadVersion);
    // Missing limits matter only on version 4. For version 0 they are never used, and other
    // versions are refused by the offload test that follows.
    if (mVersion == kOffloadVersion && limits == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    bool passes = false;
    ZUN_RETURN_IF_ERROR(offload_test(node, passes));
    if (passes) {  // only on version 4, whose limits are there
        impl = accelerated_conv_impl(input, *limits);
        offloaded = true;
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_compiler_graph_ixo_impl::is_1x1_conv(const zun_nn_node& node, bool& out) {
    out = false;
    rules::window window;
    ZUN_RETURN_IF_ERROR(rules::test_window(node, window));
    // A weight too short to contain the kernel extents is an error; answering "not 1x1" would let
    // the node go on to a general convolution.
    if (window.weight_short) {
        return ZUN_NN_ERR_INVALID;
    }
    out = window.pointwise;
    return ZUN_NN_SUCCESS;
}

// ---- CSF layout of producers ----

bool zun_nn_compiler_graph_ixo_impl::check_output_is_likely_csf_out(const zun_nn_node& node, bool roi) {
    // Shared producers are judged once per question, so diamonds of
    // element-wise operations cost one visit per node.
    std::map<const zun_nn_node*, bool> known;
    // The map lives for this one question only, so numbers stored on nodes between two questions
    // are seen by the next one.
    return likely_csf(node, roi, known);
}

bool zun_nn_compiler_graph_ixo_impl::likely_csf(const zun_nn_node& node, bool roi,
                                                std::map<const zun_nn_node*, bool>& known) {
    // On a work list, not the call stack: a long chain of element-wise
    // operations in front of a convolution costs no stack.
    return zun_nn_answer_from_producers(
        node, known, [](const zun_nn_node& n, csf_nodes& operands) { csf_operands(n, operands); },
        [this, roi](const zun_nn_node& n, const std::map<const zun_nn_node*, bool>& answers) {
            // The map already holds the answers of the operands that csf_operands() listed for
            // this node.
            return decide_csf(n, roi, answers);
        });
}

bool zun_nn_compiler_graph_ixo_impl::csf_operands(const zun_nn_node& node, csf_nodes& operands) {
    // A kernel operator is judged by its own implementation number, so nothing upstream needs to
    // be visited.
    if (zun_nn_helper::is_kernel_op(node)) {
        return true;
    }
    if (zun_nn_helper::is_elementwise_op(node)) {
        return elementwise_csf_operands(node, operands);
    }
    if (is_memory_op(node.op_type())) {
        zun_nn_node_list producers;
        node.get_parents(producers);
        for (zun_nn_node* producer : producers) {
            // A constant has no layout of its own to spoil the result: a concatenation of one CSF
            // producer and one constant is judged by the first alone.
            if (producer != nullptr && !is_constant(*producer)) {
                operands.push_back(producer);
            }
        }
    }
    return true;
}

// Operands are added only on the paths that return true, so a node refused by its own checks
// causes no visits upstream.
bool zun_nn_compiler_graph_ixo_impl::elementwise_csf_operands(const zun_nn_node& node, csf_nodes& operands) {
    const zun_nn_node* first = single_producer(node, 0);
    const zun_nn_node* second = single_producer(node, 1);
    const zun_nn_tensor* input = node.get_tensor(ZUN_NN_PORT_INPUT, 0);
    const zun_nn_tensor* output = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    // Needs exactly one producer on each of inputs 0 and 1, which also turns away operations with
    // a single operand. A type that changes between input 0 and the output means no as well.
    if (first == nullptr || second == nullptr || input == nullptr || output == nullptr ||
        input->data_type() != output->data_type()) {
        return false;
    }
    const zun_nn_tensor* inputs[] = {input, node.get_tensor(ZUN_NN_PORT_INPUT, 1)};
    const bool constant[] = {is_constant(*first), is_constant(*second)};
    // With two constants there is no operand whose layout could be passed on.
    if (constant[0] && constant[1]) {
        return false;
    }
    if (constant[0] || constant[1]) {
        // A one-element constant is broadcast: the layout is the other operand's.
        const int k = constant[0] ? 0 : 1;
        // A constant of more elements, say one value per channel, is refused even if it could be
        // broadcast.
        if (inputs[k] == nullptr || inputs[k]->num_elements() != 1) {
            return false;
        }
        operands.push_back(constant[0] ? second : first);
        return true;
    }
    // Two computed operands must match exactly: [1,8,8,32] with [1,1,1,32] is a no.
    if (inputs[1] == nullptr || inputs[0]->shape() != inputs[1]->shape()) {
        return false;
    }
    operands.push_back(first);
    operands.push_back(second);
    return true;
}

// Repeats the operand selection of csf_operands() and combines the filed answers; the
// region-of-interest tests get a say only for memory operations that would otherwise be a no.
bool zun_nn_compiler_graph_ixo_impl::decide_csf(const zun_nn_node& node, bool roi,
                                                const std::map<const zun_nn_node*, bool>& known) {
    if (zun_nn_helper::is_kernel_op(node)) {
        // Reads the number stored by determine_implementation(), so a producer not yet visited in
        // this pass would answer from whatever it held before.
        return ixo_nn_helper::is_offloaded(node);
    }
    csf_nodes operands;
    const bool own_checks = csf_operands(node, operands);
    // An operand without a filed answer counts as no. An empty operand list counts as yes, which
    // is the case for a memory operation fed by constants alone.
    const bool all_likely = own_checks && std::all_of(operands.begin(), operands.end(), [&known](const zun_nn_node* p) {
                                auto found = known.find(p);
                                return found != known.end() && found->second;
                            });
    if (zun_nn_helper::is_elementwise_op(node)) {
        return all_likely;
    }
    // Must come before `all_likely` is used again: other operators list no operands, and the empty
    // list would make them a yes.
    if (!is_memory_op(node.op_type())) {
        return false;
    }
    // A yes needs no further test, and without `roi` a no is final.
    if (all_likely || !roi) {
        return all_likely;
    }
    zun_nn_node_list producers;
    // Fetched again with the constants included, because here each producer has to be able to
    // write into the concatenation, not just the computed ones.
    node.get_parents(producers);
    if (node.op_type() == CONCAT) {
        if (mRoiTests.concat == nullptr) {
            return false;
        }
        return std::all_of(producers.begin(), producers.end(), [this](const zun_nn_node* producer) {
            return producer != nullptr && mRoiTests.concat(*producer);
        });
    }
    if (node.op_type() == SLICE) {
        zun_nn_node_list consumers;
        node.get_children(consumers);
        // With several consumers the slice is a no without asking the test, which judges one slice
        // and consumer pair. The size is checked before front(), which needs a non-empty list.
        return mRoiTests.slice != nullptr && consumers.size() == 1 && consumers.front() != nullptr &&
               mRoiTests.slice(node, *consumers.front());
    }
    // Reshape, squeeze and unsqueeze have no region-of-interest test, so their earlier no stands.
    return false;
}
