/*
 * Lowers a matrix multiplication of two operands and an optional bias into a layer that consists
 * of a header alone. do_process clears the previous state, checks the operands against the model
 * type, finds or makes their records, then the output's, and only then fills the layer and the
 * tensor list. get_ixo_tensors and generate_code serve from that stored result.
 */
#include "lowering/targets/zun_nn_target_ixo_matmul.h"

#include "compiler_interface/zun_nn_compiler_internal.h"
#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/targets/ixo_matrix_operands.h"
#include "lowering/zun_nn_tensor_mapper.h"

namespace {

constexpr uint32_t kFloatModel = 0;

}  // namespace

zun_nn_target_ixo_matmul::zun_nn_target_ixo_matmul(zun_nn_node& node, zun_nn_compiler_internal& compiler)
    : zun_nn_target_ixo(node, compiler) {}

zun_nn_target_ixo_matmul::~zun_nn_target_ixo_matmul() = default;

bool zun_nn_target_ixo_matmul::can_generate_code() const { return true; }

int zun_nn_target_ixo_matmul::generate_code(std::ostream& stream) { return write_layer(stream); }

ixo_op_layer_offline* zun_nn_target_ixo_matmul::get_ixo_layer() const {
    // Null until populate_matmul has run, and again after cleanup.
    return mLayer != nullptr ? &mLayer->header : nullptr;
}

int zun_nn_target_ixo_matmul::cleanup() {
    mTensorList.clear();
    mOutputTensor = nullptr;
    zun_nn_target_ixo::cleanup();
    // The base cleanup frees the layer record, so the pointer has to be dropped with it or
    // get_ixo_layer would hand out freed memory.
    mLayer = nullptr;
    return ZUN_NN_SUCCESS;
}

int zun_nn_target_ixo_matmul::get_ixo_tensors(std::vector<ixo_tensor*>& list, uint32_t kinds) const {
    mTensorList.list(list, kinds, mOutputTensor);
    return ZUN_NN_SUCCESS;
}

// A record already known to the mapper is returned with a success status. For a new one, record
// and status are independent: the record can be valid although its registration was refused, so
// the caller decides whether that counts as failure.
ixo_tensor* zun_nn_target_ixo_matmul::reuse_or_register(const zun_nn_tensor* tensor, int& status) {
    status = ZUN_NN_SUCCESS;
    if (mapper() != nullptr && mapper()->exists(tensor)) {
        return mapper()->get_ixo_tensor(tensor);
    }
    ixo_tensor* record = nullptr;
    status = add_new_record(tensor, nullptr, record);
    return record;
}

int zun_nn_target_ixo_matmul::do_process() {
    // Without this a second run would append its operands behind those of the first.
    cleanup();
    const zun_nn_node& node = get_node();
    if (!ixo_matrix_operands_present(node)) {
        return ZUN_NN_ERR_INVALID;
    }
    const zun_nn_tensor* first = input_tensor(0);
    const zun_nn_tensor* second = input_tensor(1);
    // Any model type other than 0 counts as not float, and so may not have a constant operand.
    mFloatModel = compiler().get_compiling_option(IXO_TARGET_MODEL_TYPE) == kFloatModel;
    if (!mFloatModel && (ixo_is_constant_tensor(*first) || ixo_is_constant_tensor(*second))) {
        zun_nn_logging::error("Matmul input pattern not supported - matmul is only supported for 3D dynamic fixed "
                              "inputs or float models.");
        return refuse("a fixed-point matmul multiplies two computed operands; a constant operand is taken in "
                      "float models only");
    }

    int first_status = ZUN_NN_SUCCESS;
    int second_status = ZUN_NN_SUCCESS;
    ixo_tensor* first_record = reuse_or_register(first, first_status);
    // If both ports carry the same tensor, this call finds the record that the first one
    // registered. Unlike the bias below, both operands must also be registered successfully.
    ixo_tensor* second_record = reuse_or_register(second, second_status);
    if (first_record == nullptr || second_record == nullptr || (first_status | second_status) != ZUN_NN_SUCCESS) {
        zun_nn_logging::error("Failed to create ixo input tensor on node : %s", node.name().c_str());
        return ZUN_NN_ERR_INVALID;
    }
    const zun_nn_tensor* bias = input_tensor(2);
    ixo_tensor* bias_record = nullptr;
    if (bias != nullptr) {
        // A record the mapper refuses still serves the layer: the target
        // keeps it.
        int ignored = ZUN_NN_SUCCESS;
        bias_record = reuse_or_register(bias, ignored);
        if (bias_record == nullptr) {
            zun_nn_logging::error("Failed to create ixo bias tensor on node : %s", node.name().c_str());
            return ZUN_NN_ERR_INVALID;
        }
    }

    // The two outcomes are told apart: no record at all gives the invalid status, while a record
    // the mapper refused gives the mapper's own status.
    const int registration = add_new_record(output_tensor(0), nullptr, mOutputTensor);
    if (mOutputTensor == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    ZUN_RETURN_IF_ERROR(registration);

    // The status waits until the list is complete, so the operands are listed even when the header
    // reports a problem. Earlier failures return before this point and leave the list empty.
    const int header = populate_matmul();
    mTensorList.append(first_record, ixo_operand_kind(*first));
    mTensorList.append(second_record, ixo_operand_kind(*second));
    // Null when there is no bias; trim then removes the empty last slot, leaving two entries.
    mTensorList.append(bias_record, IXO_TENSOR_KIND_WEIGHT);
    mTensorList.trim();
    return header;
}

int zun_nn_target_ixo_matmul::populate_matmul() {
    mLayer = create_layer<ixo_header_layer>();
    if (mLayer == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    return fill_layer_header(mLayer->header, IXO_OP_MATMUL);
}
