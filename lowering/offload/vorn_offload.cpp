/*
 * Creates the offload checker and routes each node to the check for its operator.
 * check_offloadable first tests the output requantization of fused operators, then looks the
 * operator up in a table built at compile time and calls the virtual check found there. The shared
 * helpers for requantization, activation range and matrix sizes are also defined here, for the
 * per-kind checks to use. The limits pointer is the only state, and create or init has to set it
 * before a check that reads the limits.
 */
#include "lowering/offload/vorn_offload.h"

#include <new>
#include <utility>
#include <vector>

#include "ir/zun_nn_enums.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_op_rows.h"
#include "ir/zun_nn_postprocess_properties.h"
#include "ir/zun_nn_properties.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_refusal.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/ixo_nn_helper.h"
#include "lowering/limits/vorn_limits.h"
#include "lowering/offload/vorn_offload_v4.h"
#include "lowering/offload/zun_nn_graph_transform_ixo_gemm_offload_utils.h"

namespace {

// The one version create accepts. It also selects the limits in init and in the activation check,
// so those follow when it changes.
constexpr int kSupportedVersion = 4;

// One per-kind check, called through the checker's virtual slot.
using kind_check = int (*)(const vorn_offload&, const zun_nn_node&, bool&, bool&);

// Pairs an operator with its check. Several operators may share a check, but an operator may
// appear in one row only.
struct dispatch_row {
    zun_nn_op_type op;
    kind_check check;
};

// The per-kind checks in one signature: those without a split answer
// leave needs_split alone.
template <int (vorn_offload::*Check)(const zun_nn_node&, bool&, bool&) const>
int with_split(const vorn_offload& checker, const zun_nn_node& node, bool& offloadable, bool& needs_split) {
    // A call through a pointer to a virtual member still dispatches virtually, so naming the pure
    // function of the base class reaches the override of the actual checker.
    return (checker.*Check)(node, offloadable, needs_split);
}

// The split flag is left unnamed because these checks have no such answer. The caller keeps the
// false that check_offloadable stored beforehand.
template <int (vorn_offload::*Check)(const zun_nn_node&, bool&) const>
int without_split(const vorn_offload& checker, const zun_nn_node& node, bool& offloadable, bool&) {
    return (checker.*Check)(node, offloadable);
}

// Each constant is one instantiation of a wrapper, which turns a member function into a plain
// function pointer that the constexpr table can store. The wrapper must match the check's
// signature: conv and deconv report a split, the others do not.
constexpr kind_check kConv = with_split<&vorn_offload::check_conv>;
constexpr kind_check kDeconv = with_split<&vorn_offload::check_deconv>;
constexpr kind_check kPool = without_split<&vorn_offload::check_pool>;
constexpr kind_check kSuperelem = without_split<&vorn_offload::check_superelem>;
constexpr kind_check kSoftmax = without_split<&vorn_offload::check_softmax>;
constexpr kind_check kGru = without_split<&vorn_offload::check_gru>;
constexpr kind_check kLstm = without_split<&vorn_offload::check_lstm>;
constexpr kind_check kMatmul = without_split<&vorn_offload::check_matmul>;
constexpr kind_check kGemm = without_split<&vorn_offload::check_gemm>;

// Operators without a row (ELEMENTWISE_MUL, ELEMENTWISE_DIV, FUSED_ELEM_DIV,
// LAYERNORM and every other) are never offloadable.
constexpr dispatch_row kDispatchRows[] = {
    {CONV2D, kConv},
    {DEPTHWISE_CONV2D, kConv},
    {FUSED_CONVOLUTION, kConv},
    {DECONV, kDeconv},
    {FUSED_DECONV, kDeconv},
    {AVGPOOL, kPool},
    {MAXPOOL, kPool},
    {GLOBAL_AVERAGE_POOL, kPool},
    {FUSED_MAXPOOL, kPool},
    {FUSED_AVGPOOL, kPool},
    {ELEMENTWISE_ADD, kSuperelem},
    {ELEMENTWISE_SUB, kSuperelem},
    {FUSED_ELEM_ADD, kSuperelem},
    {FUSED_ELEM_SUB, kSuperelem},
    {FUSED_ELEM_MUL, kSuperelem},
    {SOFTMAX, kSoftmax},
    {GRU, kGru},
    {GRU_IXO, kGru},
    {LSTM, kLstm},
    {LSTM_IXO, kLstm},
    {MATMUL, kMatmul},
    {GEMM, kGemm},
    {FUSED_GEMM, kGemm},
};
// A second row for the same operator would leave it unclear which check applies, so a duplicate
// stops the build.
static_assert(zun_nn_op_rows_distinct(kDispatchRows), "one check per operator");
// Lookup table derived from the rows at compile time. A new operator needs only a new row above.
constexpr zun_nn_op_index<kind_check> kDispatch = zun_nn_op_rows_index(kDispatchRows, &dispatch_row::check);

// The closing line of every offload check.
void log_answer(bool offloadable) {
    const int flag = offloadable ? 1 : 0;
    zun_nn_logging::info("offloadable:%d\n", flag);
}

}  // namespace

vorn_offload::~vorn_offload() = default;

// Traced by value: 3 is below 4, so it logs the error and gives null; 4 passes both tests; 5 fails
// the second test and gives null silently. A version of -1 converts to 4294967295 and takes the
// same silent path as 5.
std::unique_ptr<vorn_offload> vorn_offload::create(int version) {
    // Compared unsigned, as the tools do: a negative version counts as large.
    const unsigned requested = static_cast<unsigned>(version);
    if (requested < static_cast<unsigned>(kSupportedVersion)) {
        zun_nn_logging::error("VORN_VERSION %d is not supported!\n", version);
        return nullptr;
    }
    if (requested != static_cast<unsigned>(kSupportedVersion)) {
        return nullptr;
    }
    // The limits are fetched before the checker is allocated, so a checker returned from here has
    // its limits set.
    const vorn_limits* limits = vorn_limits::get_vorn_limits(kSupportedVersion);
    if (limits == nullptr) {
        return nullptr;
    }
    // With nothrow a failed allocation yields null instead of an exception, so callers have one
    // failure result to test.
    std::unique_ptr<vorn_offload> checker(new (std::nothrow) vorn_offload_v4());
    if (checker != nullptr) {
        checker->mLimits = limits;
    }
    return checker;
}

int vorn_offload::init(int) {
    mLimits = vorn_limits::get_vorn_limits(kSupportedVersion);
    return require_limits();
}

// Checks that read mLimits call this first, as check_requantize does, because dereferencing an
// unset pointer would be undefined.
int vorn_offload::require_limits() const { return mLimits == nullptr ? ZUN_NN_ERR_INVALID : ZUN_NN_SUCCESS; }

// The flag is not touched here, so the caller must have cleared offloadable before returning this
// result. The line must not be null, since a std::string is built from it.
int vorn_offload::refuse(const char* line) {
    // The library's own text, its line breaks included.
    zun_nn_logging::info(std::string(line));
    return ZUN_NN_SUCCESS;
}

int vorn_offload::check_offloadable(const zun_nn_node& node, bool& offloadable, bool& needs_split) const {
    const zun_nn_op_type op = node.op_type();
    // Cleared before anything can return, so a refusal or a check without a split answer leaves a
    // defined value.
    needs_split = false;
    zun_nn_logging::info("---------- Offload check: %s OP id:%d  ----------\n", zun_nn_refusal::op_name(op), node.id());
    // The test is needed because check_requantize returns an unsupported status for other nodes,
    // which would end the check before the dispatch.
    if (zun_nn_helper::is_super_op(node)) {
        ZUN_RETURN_IF_ERROR(check_requantize(node, offloadable));
        if (!offloadable) {
            zun_nn_logging::info("cant offload : unable to perform requantization!");
            log_answer(false);
            return ZUN_NN_SUCCESS;
        }
    }
    int status = ZUN_NN_SUCCESS;
    const kind_check check = zun_nn_op_rows_find(kDispatch, op);
    if (check != nullptr) {
        // The status is held back until the closing line is logged. That line can therefore appear
        // with a non-zero status, in which case the flag it shows is not an answer.
        status = check(*this, node, offloadable, needs_split);
    } else {
        offloadable = false;
    }
    log_answer(offloadable);
    return status;
}

int vorn_offload::check_requantize(const zun_nn_node& node, bool& offloadable) const {
    offloadable = false;
    if (!zun_nn_helper::is_super_op(node)) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    ZUN_RETURN_IF_ERROR(require_limits());
    const zun_nn_tensor* output = node.get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (output == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // Tested before the property record is read, so an unquantized output passes even when the
    // node has no post-processing record.
    if (output->quantization().type == ZUN_NN_QUANT_NONE) {
        offloadable = true;
        return ZUN_NN_SUCCESS;
    }
    // The cast gives null both for absent properties and for a record of another type, so one test
    // covers both.
    const auto* post = dynamic_cast<const zun_nn_postprocess_properties*>(node.properties());
    if (post == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // The factor that converts accumulator steps to output steps. With an accumulator scale of
    // 0.001 and an output scale of 0.1 it is 0.01, so 100 accumulator steps make one output step.
    const float ratio = post->get_post_act_accum_scale() / output->quantization().encoding.scale;
    uint32_t max_mantissa = 0;
    std::vector<int> shifts;
    mLimits->get_dequant_scale_max(max_mantissa);
    mLimits->get_dequant_shift_allowable(shifts);
    std::pair<uint32_t, int> approximation;
    // Any failure to approximate the ratio becomes the answer false with a success status, not an
    // error. The mantissa and shift that were found are dropped, because only their existence
    // matters here.
    offloadable =
        ixo_nn_helper::approximate_scale(approximation, ratio, max_mantissa, shifts, node, *output) == ZUN_NN_SUCCESS;
    return ZUN_NN_SUCCESS;
}

int vorn_offload::check_non_linear_activations(const zun_nn_node& node, bool& offloadable) const {
    const zun_nn_tensor* output = zun_nn_helper::get_output_tensor(node);
    if (output == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    offloadable = false;
    // The tables are those of version 4 whatever the checker's version.
    const vorn_limits* limits = vorn_limits::get_vorn_limits(kSupportedVersion);
    if (limits == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    if (zun_nn_helper::is_super_op(node)) {
        const auto* post = dynamic_cast<const zun_nn_postprocess_properties*>(node.properties());
        if (post == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        // Strict comparisons: NaN and the threshold itself pass.
        const float fmax = output->quantization().encoding.fmax;
        const zun_nn_fused_activation activation = post->get_fused_activation();
        // Each activation has its own threshold: an fmax of 26 passes for GELU, whose limit is 28,
        // but is refused for Swish, whose limit is 24. The flag is still false at this point, as
        // refuse requires.
        if (activation == ZUN_NN_ACT_GELU && fmax > limits->get_gelu_fmax_threshold()) {
            return refuse(" GELU fused Activations with fmax greater than 28 cannot be offloaded.\n");
        }
        if (activation == ZUN_NN_ACT_SWISH && fmax > limits->get_swish_fmax_threshold()) {
            return refuse(" Swish fused Activations with fmax greater than 24 cannot be offloaded.\n");
        }
    }
    offloadable = true;
    return ZUN_NN_SUCCESS;
}

int vorn_offload::get_gemm_info(const zun_nn_node& node, int& M, int& K, int& N, int& input_bits, int& weight_bits,
                                int& output_bits) const {
    using gemm_utils = zun_nn_graph_transform_ixo_gemm_offload_utils;
    // All four start as null so that the test below also catches an operand the helper did not
    // fill in. The bias is fetched because the call takes it, but it is neither required nor read.
    zun_nn_tensor* input = nullptr;
    zun_nn_tensor* weight = nullptr;
    zun_nn_tensor* bias = nullptr;
    zun_nn_tensor* output = nullptr;
    // Two constant operands are refused here already (5), so the operands
    // found are never both constant.
    if (gemm_utils::get_gemm_tensors(node, input, weight, bias, output) != ZUN_NN_SUCCESS || input == nullptr ||
        weight == nullptr || output == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // The helper takes the sizes in the order M, N, K, while this method declares M, K, N. All are
    // plain ints, so the compiler would not notice a swap. The status is returned only after the
    // widths are written, which lets callers use them even when the sizes fail.
    const int status = gemm_utils::get_gemm_dimensions(node, M, N, K);
    weight_bits = weight->element_bitsize();
    input_bits = input->element_bitsize();
    output_bits = output->element_bitsize();
    return status;
}
