/*
 * Lowers a plain GEMM node to one layer record plus records for its operands, its output and an
 * optional bias. do_process clears earlier results, rejects two constant operands, reads the model
 * type, builds the layer and then creates the records, output first. Listing looks the inputs up
 * in the mapper again but takes the output from the slot that do_process filled. Alpha and beta
 * have to be 1, since they are checked and stored but not applied.
 */
#include "lowering/targets/zun_nn_target_ixo_gemm.h"

#include <cmath>
#include <cstring>

#include "compiler_interface/zun_nn_compiler_internal.h"
#include "compiler_interface/zun_nn_compiler_property.h"
#include "ir/nodes/properties/zun_nn_gemm_properties.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_node.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "lowering/targets/ixo_matrix_operands.h"

namespace {

constexpr uint32_t kFloatModel = 0;
// This is 2^-23, the gap between 1 and the next larger float. So 1 + 2^-23 still counts as 1,
// while 1 + 2^-22 does not.
constexpr float kUnitTolerance = 1.1920929e-7f;
constexpr uint32_t kFixedPointUnit = 1;

// Within the tolerance of 1; false for NaN.
bool is_unit(float value) { return std::fabs(value - 1.0f) <= kUnitTolerance; }

// Copies the bytes because reading a float through an integer pointer would break the aliasing
// rules. For 1.0f the result is 0x3F800000.
uint32_t float_bits(float value) {
    uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof(bits));
    return bits;
}

}  // namespace

zun_nn_target_ixo_gemm::zun_nn_target_ixo_gemm(zun_nn_node& node, zun_nn_compiler_internal& compiler)
    : zun_nn_target_ixo(node, compiler) {}

zun_nn_target_ixo_gemm::~zun_nn_target_ixo_gemm() = default;

bool zun_nn_target_ixo_gemm::can_generate_code() const { return true; }

int zun_nn_target_ixo_gemm::generate_code(std::ostream& stream) { return write_layer(stream); }

ixo_op_layer_offline* zun_nn_target_ixo_gemm::get_ixo_layer() const {
    return mLayer != nullptr ? &mLayer->header : nullptr;
}

int zun_nn_target_ixo_gemm::get_mem_size(uint32_t& first, uint32_t& second) const {
    first = 0;
    second = 0;
    return ZUN_NN_SUCCESS;
}

int zun_nn_target_ixo_gemm::cleanup() {
    zun_nn_target_ixo::cleanup();
    // The base class owns the layer, so this second pointer has to be cleared along with it;
    // otherwise get_ixo_layer would hand out freed memory.
    mLayer = nullptr;
    mFirstTensor = nullptr;
    mSecondTensor = nullptr;
    mOutputTensor = nullptr;
    mBiasTensor = nullptr;
    return ZUN_NN_SUCCESS;
}

void zun_nn_target_ixo_gemm::replace_record(const ixo_tensor* old, ixo_tensor* record) {
    // Every record slot has to be in this list, or it would go on pointing at the old record after
    // a replacement.
    repoint(old, record, {&mFirstTensor, &mSecondTensor, &mOutputTensor, &mBiasTensor});
}

int zun_nn_target_ixo_gemm::get_ixo_tensors(std::vector<ixo_tensor*>& list, uint32_t kinds) const {
    const zun_nn_tensor* first = input_tensor(0);
    const zun_nn_tensor* second = input_tensor(1);
    if (first == nullptr || second == nullptr || output_tensor(0) == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    for (const zun_nn_tensor* operand : {first, second}) {
        // The kind depends on the operand, not on its port. With a constant second operand, a
        // request for kind 1 lists just the first operand and a request for kind 4 lists the
        // second, followed by the bias if it has a record.
        if ((kinds & ixo_operand_kind(*operand)) != 0) {
            list.push_back(map_tensor(operand));
        }
    }
    ixo_tensor* bias = map_tensor(input_tensor(2));
    if ((kinds & IXO_TENSOR_KIND_WEIGHT) != 0 && bias != nullptr) {
        list.push_back(bias);
    }
    if ((kinds & IXO_TENSOR_KIND_OUTPUT) != 0) {
        list.push_back(mOutputTensor);
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_target_ixo_gemm::do_process() {
    cleanup();
    const zun_nn_node& node = get_node();
    if (!ixo_matrix_operands_present(node)) {
        return ZUN_NN_ERR_INVALID;
    }
    const zun_nn_tensor* first = input_tensor(0);
    const zun_nn_tensor* second = input_tensor(1);
    if (ixo_is_constant_tensor(*first) && ixo_is_constant_tensor(*second)) {
        zun_nn_logging::error("GEMM input pattern not supported - two constant inputs should be eliminated by "
                              "preprocessor");
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    // Has to be set before populate_gemm, which chooses the encoding of alpha and beta by it.
    mFloatModel = compiler().get_compiling_option(IXO_TARGET_MODEL_TYPE) == kFloatModel;
    ZUN_RETURN_IF_ERROR(populate_gemm());

    const int registration = add_new_record(output_tensor(0), nullptr, mOutputTensor);
    // The slot is tested before the status, so a missing record gives 5 whatever the mapper
    // returned.
    if (mOutputTensor == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    ZUN_RETURN_IF_ERROR(registration);

    const zun_nn_tensor* bias = input_tensor(2);
    if (bias != nullptr) {
        mBiasTensor = create_hw_tensor(bias);
        if (mBiasTensor == nullptr) {
            zun_nn_logging::error("Failed to create bias ixo tensor on node : %s", node.name().c_str());
            return ZUN_NN_ERR_INVALID;
        }
    }
    mFirstTensor = create_hw_tensor(first);
    mSecondTensor = create_hw_tensor(second);
    if (mFirstTensor == nullptr || mSecondTensor == nullptr) {
        zun_nn_logging::error("Failed to create input ixo tensor on node : %s", node.name().c_str());
        return ZUN_NN_ERR_INVALID;
    }
    return ZUN_NN_SUCCESS;
}

int zun_nn_target_ixo_gemm::populate_gemm() {
    const auto* gemm = dynamic_cast<const zun_nn_gemm_properties*>(get_node().properties());
    if (input_tensor(1) == nullptr || gemm == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    mLayer = create_layer<ixo_op_layer_gemm>();
    if (mLayer == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    // The layer applies no scaling of its own.
    if (!is_unit(gemm->alpha()) || !is_unit(gemm->beta())) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    // A float model keeps the exact bits, so an alpha of 1 + 2^-23 is stored as 0x3F800001. A
    // fixed-point model stores the integer 1 for any value within the tolerance.
    mLayer->alpha = mFloatModel ? float_bits(gemm->alpha()) : kFixedPointUnit;
    mLayer->beta = mFloatModel ? float_bits(gemm->beta()) : kFixedPointUnit;
    return fill_layer_header(mLayer->header, IXO_OP_GEMM);
}
