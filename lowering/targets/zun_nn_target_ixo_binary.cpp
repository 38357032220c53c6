/*
 * Turns a two-input element-wise node into one layer record, the records of its operands and
 * output, and sometimes a private work buffer. The table kBinaryKinds steers the work: its row for
 * the operator gives the layer's op code, the Q factors that follow the header and whether
 * training-aware compilation needs the buffer. do_process runs cleanup, aligns a constant
 * operand's layout, makes the operand records, builds the layer and then registers the output.
 * That order matters, since populate_binary refuses to run while a layer exists and the constant
 * is to be rearranged before its record is made.
 */
#include "lowering/targets/zun_nn_target_ixo_binary.h"

#include <memory>

#include "ir/zun_nn_data_layout.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_op_rows.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/ixo_nn_helper.h"
#include "tensor_math/zun_nn_tensor_util.h"

namespace {

// What follows the header.
enum binary_body : uint8_t {
    NO_BODY,       // the header alone
    DIVISION_Q,    // the output's Q factor
    POWER_Q,       // the base's and the output's Q factors
};

struct binary_kind {
    zun_nn_op_type op;
    ixo_layer_op_code code;
    binary_body body;
    bool work_buffer;  // a private work buffer in training-aware compilation
};

constexpr binary_kind kBinaryKinds[] = {
    {ELEMENTWISE_ADD, IXO_OP_ADD, NO_BODY, false},
    {ELEMENTWISE_SUB, IXO_OP_SUB, NO_BODY, false},
    {ELEMENTWISE_MUL, IXO_OP_MUL, NO_BODY, true},
    {POW, IXO_OP_POW, POWER_Q, true},
    {ELEMENTWISE_DIV, IXO_OP_DIV, DIVISION_Q, true},
};

// Both lookups by operator expect a single match, so adding a second row for an operator stops the
// build here.
static_assert(zun_nn_op_rows_distinct(kBinaryKinds), "one layer kind per operator");

constexpr int kOperands = 2;
// The refusal of a division over differently quantized inputs.
constexpr int kUnequalDivisionQuantization = ZUN_NN_ERR_NAN;

}  // namespace

zun_nn_target_ixo_binary::zun_nn_target_ixo_binary(zun_nn_node& node, zun_nn_compiler_internal& compiler)
    : zun_nn_target_ixo_layer(node, compiler) {}

zun_nn_target_ixo_binary::~zun_nn_target_ixo_binary() = default;

int zun_nn_target_ixo_binary::get_mem_size(uint32_t& first, uint32_t& second) const {
    first = 0;
    second = 0;
    return ZUN_NN_SUCCESS;
}

int zun_nn_target_ixo_binary::get_ixo_tensors(std::vector<ixo_tensor*>& list, uint32_t kinds) const {
    ZUN_RETURN_IF_ERROR(
        append_operand_records(list, kinds, {map_tensor(input_tensor(0)), map_tensor(input_tensor(1))}));
    ZUN_RETURN_IF_ERROR(append_record(list, kinds, IXO_TENSOR_KIND_OUTPUT, mOutputTensor));
    // A missing work buffer is no error, unlike a missing output: ADD and SUB do not get one, nor
    // does a compile that is not training-aware.
    if ((kinds & IXO_TENSOR_KIND_TEMP) != 0 && mTemporary != nullptr) {
        list.push_back(mTemporary.get());
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_target_ixo_binary::do_process() {
    const zun_nn_node& node = get_node();
    if (node.port_count(ZUN_NN_PORT_INPUT) != kOperands) {
        zun_nn_logging::error("ERROR: op %s does not have 2 inputs.", node.name().c_str());
        return ZUN_NN_ERR_INVALID;
    }
    // Needed on a repeated run: with the old layer still in place populate_binary would answer 5,
    // and mInputs would collect the operands twice.
    cleanup();
    if (ixo_nn_helper::check_same_input_datatype(node) == ZUN_NN_DATA_TYPE_NOT_SET) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    ZUN_RETURN_IF_ERROR(align_const_data_layout());
    for (int port = 0; port < kOperands; ++port) {
        ixo_tensor* record = create_hw_tensor(input_tensor(port));
        if (record == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        mInputs.push_back(record);
    }
    // Any layer failure is flattened to 5 here, so the 6 that populate_div returns for unequal
    // quantizations does not reach the caller of do_process.
    if (populate_binary() != ZUN_NN_SUCCESS) {
        return ZUN_NN_ERR_INVALID;
    }
    const zun_nn_tensor* output = output_tensor(0);
    if (output == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const int added = add_new_record(output, nullptr, mOutputTensor);
    if (mOutputTensor == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    // populate_binary succeeded, so the operator has a row.
    const binary_kind* kind = zun_nn_op_rows_row(kBinaryKinds, node.op_type());
    // The work buffer's answer replaces the registration status.
    return training_aware() && kind->work_buffer ? allocate_temp_buffer() : added;
}

int zun_nn_target_ixo_binary::align_const_data_layout() {
    zun_nn_tensor* first = input_tensor(0);
    zun_nn_tensor* second = input_tensor(1);
    if (first == nullptr || second == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    if (first->is_const() && second->is_const()) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    if (!first->is_const() && !second->is_const()) {
        return ZUN_NN_SUCCESS;
    }
    // Exactly one operand is constant at this point, and the target layout is taken from the other
    // one. For instance, a constant ordered {0, 1, 2, 3} beside an operand ordered {0, 2, 3, 1}
    // goes on to the relayout, while a constant with a single-entry order returns unchanged.
    zun_nn_tensor& constant = first->is_const() ? *first : *second;
    const zun_nn_data_layout layout = (first->is_const() ? second : first)->storage().layout;
    const zun_nn_data_layout& own = constant.storage().layout;
    // A one-dimensional constant reads the same in any order.
    if (own.order.size() < 2 || (own.order == layout.order && own.channel_block == layout.channel_block)) {
        return ZUN_NN_SUCCESS;
    }
    // The rearranged data replace those in the node's own tensor, so the old arrangement is read
    // from a clone, which is freed on return.
    std::unique_ptr<zun_nn_tensor> source(constant.clone(false));
    if (source == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    return zun_nn_tensor_util::relayout(*source, constant, layout);
}

int zun_nn_target_ixo_binary::populate_binary() {
    const binary_kind* kind = zun_nn_op_rows_row(kBinaryKinds, get_node().op_type());
    if (kind == nullptr || mLayer != nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    if (make_layer() == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // The body is filled before the header, so a failing Q factor conversion returns with the
    // header not yet written; the layer stays in mLayer until cleanup.
    switch (kind->body) {
        case DIVISION_Q:
            ZUN_RETURN_IF_ERROR(populate_div());
            break;
        case POWER_Q:
            ZUN_RETURN_IF_ERROR(populate_pow());
            break;
        case NO_BODY:
            break;
    }
    return fill_layer_header(mLayer->header, kind->code);
}

int zun_nn_target_ixo_binary::populate_div() {
    const zun_nn_node& node = get_node();
    const zun_nn_tensor* first = input_tensor(0);
    const zun_nn_tensor* second = input_tensor(1);
    const zun_nn_tensor* output = output_tensor(0);
    if (first == nullptr || second == nullptr || output == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // The layer divides the stored integers: both must stand on one grid.
    if (first->quantization() != second->quantization()) {
        zun_nn_logging::error("Quantization must be same on inputs to div: %s", node.name().c_str());
        return kUnequalDivisionQuantization;
    }
    if (output->quantization().type == ZUN_NN_QUANT_NONE) {
        return ZUN_NN_SUCCESS;
    }
    // With a scale of 2^-q, an output scale of 1/128 is stored as 7.
    return ixo_nn_helper::convert_quant_to_q_factor(output->quantization(), mLayer->q_factors[0]);
}

int zun_nn_target_ixo_binary::populate_pow() {
    const zun_nn_tensor* base = input_tensor(0);
    const zun_nn_tensor* output = output_tensor(0);
    if (base == nullptr || output == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // An unquantized base computes in float: no Q factors, whatever the
    // output is.
    if (base->quantization().type == ZUN_NN_QUANT_NONE) {
        return ZUN_NN_SUCCESS;
    }
    // Both conversions run even if one fails; they write separate slots, and their statuses are
    // ORed, so 0 and 5 give 5.
    return ixo_nn_helper::convert_quant_to_q_factor(base->quantization(), mLayer->q_factors[0]) |
           ixo_nn_helper::convert_quant_to_q_factor(output->quantization(), mLayer->q_factors[1]);
}

int zun_nn_target_ixo_binary::allocate_temp_buffer() {
    const zun_nn_tensor* output = output_tensor(0);
    if (output == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // The new buffer is made before reset frees the earlier one; if it cannot be made, mTemporary
    // ends up null and the earlier one is gone too.
    mTemporary.reset(create_training_buffer(*output, output->shape()));
    return mTemporary != nullptr ? ZUN_NN_SUCCESS : ZUN_NN_ERR_INVALID;
}

int zun_nn_target_ixo_binary::cleanup() {
    release_layer();
    mInputs.clear();
    mOutputTensor = nullptr;
    mTemporary.reset();
    return ZUN_NN_SUCCESS;
}
