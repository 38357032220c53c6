/*
 * Lowers a PRELU node to a header-only layer plus records for its data, slope and output.
 * do_process obtains the three records first, builds the layer next and puts the fixed slope grid
 * on the slope record last. get_ixo_tensors needs do_process to have run, as the data and output
 * references are null until then.
 */
#include "lowering/targets/zun_nn_target_ixo_prelu.h"

#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"

namespace {

// The grid the accelerator reads every slope on: 1 / 2^11.
constexpr int kSlopeMantissa = 1;
// With this shift a stored slope of 512 means 512 / 2048 = 0.25.
constexpr int kSlopeShift = 11;

}  // namespace

zun_nn_target_ixo_prelu::zun_nn_target_ixo_prelu(zun_nn_node& node, zun_nn_compiler_internal& compiler)
    : zun_nn_target_ixo_layer(node, compiler) {}

zun_nn_target_ixo_prelu::~zun_nn_target_ixo_prelu() = default;

int zun_nn_target_ixo_prelu::get_ixo_tensors(std::vector<ixo_tensor*>& list, uint32_t kinds) const {
    ZUN_RETURN_IF_ERROR(append_record(list, kinds, IXO_TENSOR_KIND_INPUT, mInputTensor));
    // The slope record is looked up again by its tensor, so the list carries what the mapper holds
    // at that moment, not mSlopeTensor.
    ZUN_RETURN_IF_ERROR(append_record(list, kinds, IXO_TENSOR_KIND_WEIGHT, map_tensor(input_tensor(SLOPE_INPUT))));
    return append_record(list, kinds, IXO_TENSOR_KIND_OUTPUT, mOutputTensor);
}

int zun_nn_target_ixo_prelu::do_process() {
    const zun_nn_tensor* input = input_tensor(0);
    const zun_nn_tensor* slope = input_tensor(SLOPE_INPUT);
    const zun_nn_tensor* output = output_tensor(0);
    if (input == nullptr || slope == nullptr || output == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    mInputTensor = map_tensor(input);
    mSlopeTensor = create_hw_tensor(slope);
    mOutputTensor = create_hw_tensor(output);
    if (mInputTensor == nullptr || mSlopeTensor == nullptr || mOutputTensor == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    // The status is kept until the end, so the slope record gets its grid even when the header
    // fails.
    const int header = populate_prelu();
    // The zero point stays; a record without descriptor is left as it is.
    const int zero = mSlopeTensor->desc != nullptr ? mSlopeTensor->desc->zero : 0;
    set_ixo_tensor_quant(mSlopeTensor, kSlopeShift, kSlopeMantissa, zero);
    return header;
}

int zun_nn_target_ixo_prelu::populate_prelu() {
    return make_header_layer(IXO_OP_PRELU);
}

int zun_nn_target_ixo_prelu::cleanup() {
    release_layer();
    mInputTensor = nullptr;
    mSlopeTensor = nullptr;
    mOutputTensor = nullptr;
    return ZUN_NN_SUCCESS;
}
