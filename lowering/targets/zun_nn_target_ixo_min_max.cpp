/*
 * Lowers a MIN or MAX node with any positive number of inputs into one layer that holds an op code
 * and the input count. do_process first turns every input into a record, converting constants
 * whose type differs from the common input type, then makes the layer and lastly the output
 * record. The records stay in mInputs and mOutputTensor, from which get_ixo_tensors answers.
 */
#include "lowering/targets/zun_nn_target_ixo_min_max.h"

#include <memory>

#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_op_rows.h"
#include "ir/zun_nn_quant.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/ixo_nn_helper.h"
#include "tensor_math/zun_nn_tensor_util.h"

namespace {

struct min_max_kind {
    zun_nn_op_type op;
    ixo_layer_op_code code;
};

constexpr min_max_kind kMinMaxKinds[] = {
    {MIN, IXO_OP_MIN},
    {MAX, IXO_OP_MAX},
};

// populate_min_max looks up one row by operator, so a second row for the same operator would make
// the choice of op code ambiguous.
static_assert(zun_nn_op_rows_distinct(kMinMaxKinds), "one layer kind per operator");

// The integer types a constant can be converted into, with their records.
struct conversion_row {
    zun_nn_data_type type;
    zun_nn_quant_type quant;
};

constexpr conversion_row kConversions[] = {
    {ZUN_NN_INT8, ZUN_NN_QUANT_TF8},
    {ZUN_NN_INT16, ZUN_NN_QUANT_TF16},
    {ZUN_NN_INT32, ZUN_NN_QUANT_TF32},
};

// Fine enough for the constants a minimum or maximum is taken against.
constexpr float kConversionScale = 1.0f / 1048576.0f;  // 2^-20

}  // namespace

zun_nn_target_ixo_min_max::zun_nn_target_ixo_min_max(zun_nn_node& node, zun_nn_compiler_internal& compiler)
    : zun_nn_target_ixo_layer(node, compiler) {}

zun_nn_target_ixo_min_max::~zun_nn_target_ixo_min_max() = default;

int zun_nn_target_ixo_min_max::get_ixo_tensors(std::vector<ixo_tensor*>& list, uint32_t kinds) const {
    // Inputs come before the output, and a failure here leaves the output out of the list.
    ZUN_RETURN_IF_ERROR(append_operand_records(list, kinds, mInputs));
    return append_record(list, kinds, IXO_TENSOR_KIND_OUTPUT, mOutputTensor);
}

int zun_nn_target_ixo_min_max::quantize_input(const zun_nn_tensor& in, zun_nn_tensor& out,
                                              zun_nn_data_type type) const {
    for (const conversion_row& row : kConversions) {
        if (row.type == type) {
            const zun_nn_quant quant(row.quant, kConversionScale, 0, true, true);
            return zun_nn_tensor_util::requantize(in, out, quant);
        }
    }
    // A target type without a row, such as a float type, has no conversion. This matters only for
    // constants of a different type, since map_constant skips the call when the types agree.
    return ZUN_NN_ERR_UNSUPPORTED;
}

int zun_nn_target_ixo_min_max::do_process() {
    const zun_nn_node& node = get_node();
    const int inputs = node.port_count(ZUN_NN_PORT_INPUT);
    if (inputs < 1) {
        zun_nn_logging::error("ERROR: op %s does not have enough inputs.", node.name().c_str());
        return ZUN_NN_ERR_INVALID;
    }
    // Drops the layer and the records of an earlier run; otherwise mInputs would grow with each
    // pass.
    cleanup();
    // The type that constants are brought to. When the inputs yield no common type, nothing has
    // been mapped yet.
    const zun_nn_data_type type = ixo_nn_helper::check_same_input_datatype(node);
    if (type == ZUN_NN_DATA_TYPE_NOT_SET) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    // Registration statuses of the constants, ORed over the loop. A refused registration lets the
    // remaining inputs be processed and fails the node afterwards, before a layer is made.
    int gathered = ZUN_NN_SUCCESS;
    for (int port = 0; port < inputs; ++port) {
        const zun_nn_tensor* input = input_tensor(port);
        if (input == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        ixo_tensor* record = nullptr;
        if (input->is_const()) {
            int added = ZUN_NN_SUCCESS;
            const int status = map_constant(*input, type, record, added);
            gathered |= added;
            if (status != ZUN_NN_SUCCESS) {
                return status | gathered;
            }
        } else {
            // A computed input must already have a record with the mapper; none is made for it
            // here.
            record = map_tensor(input);
        }
        if (record == nullptr) {
            return ZUN_NN_ERR_INVALID;
        }
        // Appended in port order, so position i in mInputs belongs to input port i.
        mInputs.push_back(record);
    }
    ZUN_RETURN_IF_ERROR(gathered);
    ZUN_RETURN_IF_ERROR(populate_min_max());

    const zun_nn_tensor* output = output_tensor(0);
    if (output == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const int added = add_new_record(output, nullptr, mOutputTensor);
    // A record that exists but was refused by the mapper stays in mOutputTensor, and the refusal
    // is what the caller sees.
    return mOutputTensor == nullptr ? ZUN_NN_ERR_FAILED : added;
}

// The return value covers copying and converting; the registration result goes to added. A null
// record can still come with success, which is why do_process tests the record separately.
int zun_nn_target_ixo_min_max::map_constant(const zun_nn_tensor& input, zun_nn_data_type type, ixo_tensor*& record,
                                            int& added) {
    record = nullptr;
    added = ZUN_NN_SUCCESS;
    const uint32_t flags = get_ixo_tensor_flag(input);
    // Conversion writes into a clone, so the node's constant keeps its data and type.
    std::unique_ptr<zun_nn_tensor> copy(input.clone(true));
    if (copy == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    if (input.get_data_type() != type) {
        ZUN_RETURN_IF_ERROR(quantize_input(input, *copy, type));
    }
    // Set after the conversion, so the copy ends up with the original's flags whatever requantize
    // did to them.
    copy->flag() = input.flag();
    record = create_ixo_tensor(copy.get(), flags, nullptr);
    // Registered under the constant's own tensor: its consumers see the
    // converted data.
    added = register_record(&input, record);
    return ZUN_NN_SUCCESS;
}

int zun_nn_target_ixo_min_max::populate_min_max() {
    const zun_nn_node& node = get_node();
    const min_max_kind* kind = zun_nn_op_rows_row(kMinMaxKinds, node.op_type());
    // Looked up before make_layer, so an operator without a row leaves no layer behind.
    if (kind == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    if (make_layer() == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // The header's status is not part of the answer: the layer stands
    // without its flags.
    fill_layer_header(mLayer->header, kind->code);
    mLayer->input_count = node.port_count(ZUN_NN_PORT_INPUT);
    return ZUN_NN_SUCCESS;
}

int zun_nn_target_ixo_min_max::cleanup() {
    release_layer();
    mInputs.clear();
    mOutputTensor = nullptr;
    return ZUN_NN_SUCCESS;
}
