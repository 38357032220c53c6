/*
 * Keeps the input and output records that single-input layers share, and hands them out by kind;
 * subclasses build the layer itself and call map_records for the records.
 */
#include "lowering/targets/zun_nn_target_ixo_unary.h"

#include "ir/zun_nn_status.h"

zun_nn_target_ixo_unary::zun_nn_target_ixo_unary(zun_nn_node& node, zun_nn_compiler_internal& compiler)
    : zun_nn_target_ixo(node, compiler) {}

zun_nn_target_ixo_unary::~zun_nn_target_ixo_unary() = default;

int zun_nn_target_ixo_unary::generate_code(std::ostream& stream) { return write_layer(stream); }

int zun_nn_target_ixo_unary::get_ixo_tensors(std::vector<ixo_tensor*>& list, uint32_t kinds) const {
    ZUN_RETURN_IF_ERROR(append_record(list, kinds, IXO_TENSOR_KIND_INPUT, mInput));
    return append_record(list, kinds, IXO_TENSOR_KIND_OUTPUT, mOutput);
}

void zun_nn_target_ixo_unary::cleanup() {
    zun_nn_target_ixo::cleanup();
    mInput = nullptr;
    mOutput = nullptr;
}

int zun_nn_target_ixo_unary::map_records(bool inherit_quant) {
    // Cleared first so that a missing input cannot leave an earlier output record behind, which
    // has_records would go by.
    mOutput = nullptr;
    mInput = map_tensor(input_tensor(0));
    if (mInput == nullptr) {
        return ZUN_NN_SUCCESS;
    }
    return add_new_record(output_tensor(0), inherit_quant ? mInput : nullptr, mOutput);
}
