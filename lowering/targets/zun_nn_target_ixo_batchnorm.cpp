/*
 * Lowers a standalone batch normalization node to a header-only layer record plus the tensor
 * records that go with it. do_process builds the layer, finds or creates the records through the
 * mapper, and in a training-aware compile hands over to process_training_aware for inputs 3 and 4.
 * get_ixo_tensors then lists the records by kind, so it has to run after do_process. cleanup drops
 * the layer and the references, including the extra records the target itself owns.
 */
#include "lowering/targets/zun_nn_target_ixo_batchnorm.h"

#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"

namespace {

// Unlike get_ixo_tensor_flag, the output keeps only the buffer and
// persistent bits.
constexpr uint32_t kOutputFlags = IXO_TENSOR_FLAG_BUFFER;
constexpr uint32_t kPersistentOutputFlags = IXO_TENSOR_FLAG_BUFFER | IXO_TENSOR_FLAG_PERSISTENT;

}  // namespace

zun_nn_target_ixo_batchnorm::zun_nn_target_ixo_batchnorm(zun_nn_node& node, zun_nn_compiler_internal& compiler)
    : zun_nn_target_ixo_layer(node, compiler) {}

zun_nn_target_ixo_batchnorm::~zun_nn_target_ixo_batchnorm() = default;

int zun_nn_target_ixo_batchnorm::get_mem_size(uint32_t& first, uint32_t& second) const {
    first = 0;
    second = 0;
    return ZUN_NN_SUCCESS;
}

int zun_nn_target_ixo_batchnorm::get_ixo_tensors(std::vector<ixo_tensor*>& list, uint32_t kinds) const {
    ZUN_RETURN_IF_ERROR(append_record(list, kinds, IXO_TENSOR_KIND_INPUT, mInputTensor));
    // Scale and bias are looked up in the mapper on each call instead of being read from
    // mScaleTensor and mBiasTensor. The extra parameters further down come from the members,
    // because a record this target keeps unregistered could not be found by a lookup.
    ZUN_RETURN_IF_ERROR(append_records(list, kinds, IXO_TENSOR_KIND_WEIGHT,
                                       {map_tensor(input_tensor(SCALE_INPUT)), map_tensor(input_tensor(BIAS_INPUT))}));
    if (training_aware()) {
        ZUN_RETURN_IF_ERROR(
            append_records(list, kinds, IXO_TENSOR_KIND_WEIGHT, {mExtraTensors[0], mExtraTensors[1]}));
    }
    return append_record(list, kinds, IXO_TENSOR_KIND_OUTPUT, mOutputTensor);
}

int zun_nn_target_ixo_batchnorm::do_process() {
    const zun_nn_tensor* input = input_tensor(0);
    const zun_nn_tensor* scale = input_tensor(SCALE_INPUT);
    const zun_nn_tensor* bias = input_tensor(BIAS_INPUT);
    const zun_nn_tensor* output = output_tensor(0);
    // Ports are checked before anything is built, so a 5 from here makes no layer and registers
    // nothing.
    if (input == nullptr || scale == nullptr || bias == nullptr || output == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const bool persistent = is_persistent();
    ZUN_RETURN_IF_ERROR(populate_batchnorm());

    mInputTensor = map_tensor(input);
    mScaleTensor = map_tensor(scale);
    mBiasTensor = map_tensor(bias);
    int added = ZUN_NN_SUCCESS;
    // Parameters shared with another node keep the record it made.
    if (mScaleTensor == nullptr) {
        added |= add_new_record(scale, IXO_TENSOR_FLAG_CONSTANT, mScaleTensor);
    }
    if (mBiasTensor == nullptr) {
        added |= add_new_record(bias, IXO_TENSOR_FLAG_CONSTANT, mBiasTensor);
    }
    added |= add_new_record(output, persistent ? kPersistentOutputFlags : kOutputFlags, mOutputTensor);
    // A missing record yields 1 whatever the mapper answered. The input is looked up but not
    // created here, so its record must already exist when this target is processed.
    if (mInputTensor == nullptr || mScaleTensor == nullptr || mBiasTensor == nullptr || mOutputTensor == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    // The training-aware answer replaces the registration statuses.
    return training_aware() ? process_training_aware() : added;
}

int zun_nn_target_ixo_batchnorm::process_training_aware() {
    const zun_nn_tensor* extras[kExtraInputs] = {input_tensor(FIRST_EXTRA_INPUT), input_tensor(SECOND_EXTRA_INPUT)};
    if (extras[0] == nullptr || extras[1] == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    bool complete = true;
    for (int i = 0; i < kExtraInputs; ++i) {
        // Frees the record of an earlier call first; mExtraTensors[i] is overwritten on the next
        // line, so it does not stay pointing at freed memory.
        mOwnedExtras[i].reset();
        mExtraTensors[i] = map_tensor(extras[i]);
        if (mExtraTensors[i] == nullptr) {
            // Not registered: this target frees it.
            mOwnedExtras[i].reset(create_ixo_tensor(extras[i], IXO_TENSOR_FLAG_CONSTANT, nullptr));
            mExtraTensors[i] = mOwnedExtras[i].get();
        }
        complete = complete && mExtraTensors[i] != nullptr;
    }
    return complete ? ZUN_NN_SUCCESS : ZUN_NN_ERR_FAILED;
}

int zun_nn_target_ixo_batchnorm::populate_batchnorm() {
    return make_header_layer(IXO_OP_BATCHNORM);
}

int zun_nn_target_ixo_batchnorm::cleanup() {
    release_layer();
    mInputTensor = nullptr;
    mScaleTensor = nullptr;
    mBiasTensor = nullptr;
    mOutputTensor = nullptr;
    for (int i = 0; i < kExtraInputs; ++i) {
        mExtraTensors[i] = nullptr;
        mOwnedExtras[i].reset();
    }
    return ZUN_NN_SUCCESS;
}
