/*
 * Turns a fused GEMM node into one small layer record and the records of its operands. Inputs are
 * checked first, then all operands are mapped with the output in front, then the layer is built,
 * and the slots are appended last, so a run that stops early appends no operand slots. The bias
 * registration status is the exception to stopping at the first failure: it travels through
 * `registrations` and becomes the result of the run.
 */
#include "lowering/targets/zun_nn_target_ixo_supergemm.h"

#include "ir/nodes/properties/zun_nn_super_gemm_properties.h"
#include "ir/zun_nn_helper.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/zun_nn_ixo_translation.h"

namespace {

constexpr int kLayerVariant = 1;

}  // namespace

zun_nn_target_ixo_supergemm::zun_nn_target_ixo_supergemm(zun_nn_node& node, zun_nn_compiler_internal& compiler)
    : zun_nn_target_ixo_supernode_layer(node, compiler) {}

zun_nn_target_ixo_supergemm::~zun_nn_target_ixo_supergemm() = default;

int zun_nn_target_ixo_supergemm::compute_accum_scale() {
    const zun_nn_tensor* first = input_at(FIRST_OPERAND_INPUT);
    const zun_nn_tensor* second = input_at(SECOND_OPERAND_INPUT);
    if (first == nullptr || second == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // The scale of a product of stored integers is the product of their scales: 0.5 and 0.25 give
    // 0.125. When an input is missing, mCuAccumScale keeps its former value.
    mCuAccumScale = first->quantization().encoding.scale * second->quantization().encoding.scale;
    return ZUN_NN_SUCCESS;
}

int zun_nn_target_ixo_supergemm::do_process() {
    cleanup();
    const zun_nn_node& node = get_node();
    const zun_nn_tensor* first = input_at(FIRST_OPERAND_INPUT);
    const zun_nn_tensor* second = input_at(SECOND_OPERAND_INPUT);
    if (first == nullptr || second == nullptr || zun_nn_helper::get_output_tensor(node) == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // One constant input is fine in either position; its slot is then marked as weights by
    // operand_kind.
    if (first->is_const() && second->is_const()) {
        zun_nn_logging::error(
            "SuperGEMM input pattern not supported - two constant inputs should be eliminated by preprocessor");
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    clear_operand_references();

    // A refused bias registration is reported, not left as a slot the model
    // writer cannot index.
    int registrations = ZUN_NN_SUCCESS;
    ixo_tensor* first_record = nullptr;
    ixo_tensor* second_record = nullptr;
    ZUN_RETURN_IF_ERROR(map_operands(first_record, second_record, registrations));
    // Built before the slots are appended, so a failure here leaves the operands mapped but not
    // listed.
    ZUN_RETURN_IF_ERROR(create_supernode_layer());

    append_operand_slots(first_record, operand_kind(*first), second_record, operand_kind(*second));
    trim_tensor_list();
    return registrations;
}

int zun_nn_target_ixo_supergemm::map_operands(ixo_tensor*& first_record, ixo_tensor*& second_record,
                                              int& registrations) {
    const zun_nn_node& node = get_node();
    // Goes first because the output32 rule at the end reads the output record's data type.
    ZUN_RETURN_IF_ERROR(create_fresh_output(ZUN_NN_ERR_INVALID));

    int first_added = ZUN_NN_SUCCESS;
    int second_added = ZUN_NN_SUCCESS;
    first_record = reuse_or_create(input_at(FIRST_OPERAND_INPUT), first_added);
    second_record = reuse_or_create(input_at(SECOND_OPERAND_INPUT), second_added);
    // Both inputs are tried before this test, and every failure among them, a refused registration
    // included, comes back as 5 instead of the mapper's own status.
    if (first_record == nullptr || second_record == nullptr || (first_added | second_added) != ZUN_NN_SUCCESS) {
        zun_nn_logging::error("Failed to create ixo input tensor on node : %s", node.name().c_str());
        return ZUN_NN_ERR_INVALID;
    }
    ZUN_RETURN_IF_ERROR(map_bias_and_pp(input_at(BIAS_INPUT), input_at(PP_INPUT), registrations));

    int output32_added = ZUN_NN_SUCCESS;
    const int rule = apply_output32_rule(output32_added);
    // The caller stops on any nonzero value, so a refused output32 registration ends the run
    // before the layer is built, unlike a refused bias.
    return rule | output32_added;
}

int zun_nn_target_ixo_supergemm::create_supernode_layer() {
    const zun_nn_node& node = get_node();
    // The cast only confirms the kind of node; no value of the properties is copied into the layer
    // here.
    if (dynamic_cast<const zun_nn_super_gemm_properties*>(node.properties()) == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    ZUN_RETURN_IF_ERROR(make_layer(IXO_OP_FUSED_GEMM, kLayerVariant));
    mLayer->superlayer = *mSuperlayerProp;
    return ZUN_NN_SUCCESS;
}
