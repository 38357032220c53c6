/*
 * Lowers a softmax to a 32-byte layer holding the axis and the input and output rescaling, and
 * keeps the records of its ports. do_process builds the layer first and stops on any error, so a
 * refused softmax registers no new records. The record pointers it sets are what get_ixo_tensors
 * later returns, and cleanup resets them.
 */
#include "lowering/targets/zun_nn_target_ixo_softmax.h"

#include <string>

#include "ir/zun_nn_node.h"
#include "ir/zun_nn_refusal.h"
#include "ir/zun_nn_softmax_properties.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"

namespace {

constexpr int32_t kAxisLimit = 256;  // the axis is stored in one byte

}  // namespace

zun_nn_target_ixo_softmax::zun_nn_target_ixo_softmax(zun_nn_node& node, zun_nn_compiler_internal& compiler)
    : zun_nn_target_ixo_layer(node, compiler) {}

zun_nn_target_ixo_softmax::~zun_nn_target_ixo_softmax() = default;

int zun_nn_target_ixo_softmax::get_ixo_tensors(std::vector<ixo_tensor*>& list, uint32_t kinds) const {
    ZUN_RETURN_IF_ERROR(append_record(list, kinds, IXO_TENSOR_KIND_INPUT, mInputTensor));
    // This kind adds exactly two entries, input32 before output32, so readers can go by position
    // but must expect null.
    if ((kinds & IXO_TENSOR_KIND_TEMP) != 0) {
        // Absent buffers keep their slots.
        list.push_back(mInput32Tensor);
        list.push_back(mOutput32Tensor);
    }
    return append_record(list, kinds, IXO_TENSOR_KIND_OUTPUT, mOutputTensor);
}

int zun_nn_target_ixo_softmax::do_process() {
    const zun_nn_tensor* input = input_tensor(0);
    const zun_nn_tensor* output = output_tensor(0);
    if (input == nullptr || output == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    ZUN_RETURN_IF_ERROR(populate_softmax());
    mInputTensor = map_tensor(input);
    // Absent buffers give no record and add nothing.
    int added = add_new_record(input_tensor(INPUT32_INPUT), nullptr, mInput32Tensor);
    added |= add_new_record(input_tensor(OUTPUT32_INPUT), nullptr, mOutput32Tensor);
    added |= add_new_record(output, nullptr, mOutputTensor);
    // Checked only after all registrations were tried. The buffers are not tested because they are
    // optional.
    if (mInputTensor == nullptr || mOutputTensor == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    return added;
}

int zun_nn_target_ixo_softmax::populate_softmax() {
    make_layer();
    const zun_nn_node& node = get_node();
    const zun_nn_tensor* output = output_tensor(0);
    const auto* softmax = dynamic_cast<const zun_nn_softmax_properties*>(node.properties());
    if (mLayer == nullptr || input_tensor(0) == nullptr || output == nullptr || softmax == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    int32_t axis = softmax->axis();
    if (axis < 0) {
        // For rank 4, axis -1 becomes 3, while -5 becomes -1 and is rejected below.
        axis += static_cast<int32_t>(output->rank());
    }
    if (axis < 0 || axis >= kAxisLimit) {
        return ZUN_NN_ERR_INVALID;
    }
    // Beta reaches the layer only in the input conversion, where the
    // fixed-point set-up puts it (beta 1 afterwards); a float layer reads
    // neither beta nor the fused scalar.
    const zun_nn_data_type type = input_tensor(0)->get_data_type();
    // The comparison is exact, and which value counts depends on the input type: FLOAT32 is judged
    // by scaling() alone, everything else by beta() alone.
    if (type == ZUN_NN_FLOAT32 ? softmax->scaling() != 1.0f : softmax->beta() != 1.0f) {
        return refuse(zun_nn_softmax_properties::beta_without_field(
            softmax->scaling(), std::string(zun_nn_refusal::data_type_name(type)) + " softmax"));
    }
    mLayer->axis = static_cast<uint8_t>(axis);
    const zun_nn_softmax_io_requant& in = softmax->input_requant();
    const zun_nn_softmax_io_requant& out = softmax->output_requant();
    // The casts keep the low bits and do not clamp: a multiplier of 40000 is stored as the bit
    // pattern 0x9C40, which reads back as -25536 in the signed field.
    mLayer->input_multiplier = static_cast<int16_t>(in.scale);
    mLayer->output_multiplier = static_cast<int16_t>(out.scale);
    mLayer->input_offset = static_cast<int16_t>(in.offset);
    mLayer->output_offset = static_cast<int16_t>(out.offset);
    mLayer->input_shift = static_cast<uint8_t>(in.shift);
    mLayer->output_shift = static_cast<uint8_t>(out.shift);
    return fill_layer_header(mLayer->header, IXO_OP_SOFTMAX);
}

int zun_nn_target_ixo_softmax::cleanup() {
    // The layer is released, but the records are only forgotten, since those the mapper accepted
    // belong to its owner.
    release_layer();
    mInputTensor = nullptr;
    mInput32Tensor = nullptr;
    mOutput32Tensor = nullptr;
    mOutputTensor = nullptr;
    return ZUN_NN_SUCCESS;
}
