/*
 * Folds a QUANTIZE into the fused super op before it when the super op can requantize to the
 * QUANTIZE's scale itself. The transform method settles the graph type and the version option,
 * then transform_subgraph handles one match: it writes the accumulator scales into the super op's
 * record, tests whether the intermediate output can be dropped, and tests whether the remaining
 * scale ratio is representable. Only then does it move the output over. The steps depend on this
 * order, since the ratio is computed from a scale held in that record.
 */
#include "transforms/accelerator/folding/zun_nn_graph_transform_ixo_fold_quantize.h"

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/zun_nn_graph_base.h"
#include "ir/zun_nn_postprocess_properties.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/ixo_nn_helper.h"
#include "lowering/limits/vorn_limits.h"
#include "transforms/accelerator/folding/zun_nn_super_fold_util.h"
#include "transforms/accelerator/zun_nn_accel_transform_util.h"
#include "transforms/generic/zun_nn_transform_helper.h"

namespace {

using fold_util = zun_nn_super_fold_util;
using pattern_node = zun_nn_graph_pattern;

constexpr int kFixedPointGraph = 0;
// Version option 0 stands for the newest accelerator.
constexpr vorn_version kDefaultVersion = 4;
// Passed as both bounds of the requantization test, so that it is not narrowed to a part of the
// value range.
constexpr double kEvery = std::numeric_limits<double>::infinity();

// What the version option makes of the pass.
enum class version_answer { fold, refuse, skip };

// For example, 3 gives refuse, 0 and 4 give fold, and 7 gives skip. In transform, refuse becomes
// an error status, while skip is a success that leaves the graph unmatched.
version_answer answer_for(uint32_t version) {
    if (version >= 1 && version <= 3) {
        return version_answer::refuse;
    }
    return version == 0 || version == 4 ? version_answer::fold : version_answer::skip;
}

bool is_unsigned_output(const zun_nn_tensor& tensor) {
    return tensor.get_data_type() == ZUN_NN_UINT8 || tensor.get_data_type() == ZUN_NN_UINT16;
}

}  // namespace

const zun_nn_graph_pattern zun_nn_graph_transform_ixo_fold_quantize::pattern(
    {{OP_NODE, QUANTIZE}},
    {pattern_node({{OP_NODE, FUSED_CONVOLUTION},
                   {OP_NODE, FUSED_GEMM},
                   {OP_NODE, FUSED_DECONV},
                   {OP_NODE, FUSED_AVGPOOL},
                   {OP_NODE, FUSED_MAXPOOL},
                   {OP_NODE, FUSED_ELEM_ADD},
                   {OP_NODE, FUSED_ELEM_SUB},
                   {OP_NODE, FUSED_ELEM_MUL},
                   {OP_NODE, FUSED_ELEM_DIV}})});

zun_nn_graph_transform_ixo_fold_quantize::zun_nn_graph_transform_ixo_fold_quantize(zun_nn_factory& factory)
    : zun_nn_graph_transform_base(factory, "supernode_quantize_fold") {
    mInfo = "fold superop and quantize ";
}

int zun_nn_graph_transform_ixo_fold_quantize::transform(zun_nn_graph_base& graph, zun_nn_graph_matcher& matcher,
                                                        bool& changed) {
    // Comes before the option is read, so a graph of another type succeeds even with a version
    // that would be refused below.
    if (graph.graph_type() != kFixedPointGraph) {
        return ZUN_NN_SUCCESS;
    }
    uint32_t version = 0;
    ZUN_RETURN_IF_ERROR(fold_util::read_option(compiler(), IXO_CONFIG_VORN_VERSION, version));
    switch (answer_for(version)) {
    case version_answer::refuse:
        return ZUN_NN_ERR_UNSUPPORTED;
    case version_answer::skip:
        return ZUN_NN_SUCCESS;
    case version_answer::fold:
        break;
    }
    return fold_util::fold_matches_flagged(
        matcher, pattern, changed,
        [&](const zun_nn_sub_graph& match, bool& folded) { return transform_subgraph(match, graph, folded); });
}

int zun_nn_graph_transform_ixo_fold_quantize::transform_subgraph(const zun_nn_sub_graph& match,
                                                                 zun_nn_graph_base& graph, bool& folded) {
    zun_nn_node* super = subgraph_op_node(match, 0, -1);
    zun_nn_node* quant = subgraph_op_node(match, 1, QUANTIZE);
    if (super == nullptr || quant == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const zun_nn_tensor* quant_output = quant->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    // Stands ahead of the scale writing below, so a match with an unsigned output leaves the super
    // op's record untouched. The null test lets a missing output fall through to the error check
    // that follows.
    if (quant_output != nullptr && is_unsigned_output(*quant_output)) {
        return ZUN_NN_SUCCESS;
    }
    if (quant_output == nullptr || super->get_tensor(ZUN_NN_PORT_OUTPUT, 0) == nullptr ||
        super->get_tensor(ZUN_NN_PORT_INPUT, 0) == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    uint32_t version = 0;
    ZUN_RETURN_IF_ERROR(fold_util::read_option(compiler(), IXO_CONFIG_VORN_VERSION, version));
    // Option 0 is replaced only for this lookup. Any other value is cast as it stands, and a
    // version without limits ends in ZUN_NN_ERR_INVALID.
    const vorn_limits* limits =
        vorn_limits::get_vorn_limits(version == 0 ? kDefaultVersion : static_cast<vorn_version>(version));
    if (limits == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    uint32_t max_mantissa = 0;
    std::vector<int> shifts;
    // Both getters run and their statuses are ORed, so a failure of either one leaves the method
    // before anything is written.
    ZUN_RETURN_IF_ERROR(limits->get_requant_scale_max(max_mantissa) | limits->get_requant_shift_allowable(shifts));
    // Has to run before the ratio is formed, because get_post_act_accum_scale below reads the
    // accumulator scale from the super op's record.
    ZUN_RETURN_IF_ERROR(zun_nn_accel_transform_util::accum_scale_naming_host(&graph, *super, *limits));
    const zun_nn_postprocess_properties* record = zun_nn_accel_transform_util::post_process_record(*super);
    if (record == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // Like an unreachable ratio, this leaves the accumulator scales written.
    // The super node saturates and rounds into its own output before the
    // QUANTIZE re-encodes it; folded, only the QUANTIZE's range would clamp
    // and only its grid would round.
    const zun_nn_tensor& between = *super->get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    // Both tests must hold. Failing one is a normal outcome: success is returned, folded is not
    // set and the QUANTIZE stays.
    if (!zun_nn_accel_transform_util::range_covers(between, *quant_output) ||
        !zun_nn_accel_transform_util::requant_between_unread(between.quantization(), quant_output->quantization(),
                                                             -kEvery, kEvery)) {
        return ZUN_NN_SUCCESS;
    }
    // The factor from one accumulator step to one output step. With an accumulator scale of 0.005
    // and an output scale of 0.02 it is 0.25, which is 1 / 2^2.
    const float ratio = record->get_post_act_accum_scale() / quant_output->quantization().encoding.scale;
    std::pair<uint32_t, int> representation;
    // The pair found is not stored. The call serves as a test of whether a mantissa within
    // max_mantissa and one of the allowed shifts can express the ratio, and a failure keeps the
    // QUANTIZE instead of ending the pass.
    if (ixo_nn_helper::approximate_scale(representation, ratio, max_mantissa, shifts, *super, *quant_output) !=
        ZUN_NN_SUCCESS) {
        return ZUN_NN_SUCCESS;
    }
    // Reached only after all the tests have passed, since every earlier return leaves the flag
    // alone.
    folded = true;
    return fold_util::take_over_output(graph, *super, *quant);
}
