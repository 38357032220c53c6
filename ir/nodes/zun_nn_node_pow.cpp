/*
 * Infers the broadcast shape of an element-wise power and folds it for float bases. Inference
 * needs both input shapes and publishes the output shape only after it has been checked to fit.
 * Folding gives the output storage, type and layout before the reference kernel writes into it,
 * and marks it constant only if that kernel succeeds.
 */
#include "ir/nodes/zun_nn_node_pow.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "ir/nodes/zun_nn_node_op_util.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tensor_math/zun_nn_tensor_util.h"

using op_util = zun_nn_node_op_util;

namespace {

// Width of one result element, since folding goes ahead only for FLOAT32 bases.
constexpr uint32_t kFloatBytes = 4;

}  // namespace

zun_nn_node_pow::zun_nn_node_pow()
    : zun_nn_node_base(OP_NODE, POW),
      mBase(ZUN_NN_PORT_INPUT, this),
      mExponent(ZUN_NN_PORT_INPUT, this),
      mOutput(ZUN_NN_PORT_OUTPUT, this) {}

zun_nn_node_pow::~zun_nn_node_pow() = default;

int zun_nn_node_pow::init() {
    ZUN_RETURN_IF_ERROR(zun_nn_node_base::init());
    mInputPorts = {&mBase, &mExponent};
    mOutputPorts = {&mOutput};
    mOpPorts = {{ZUN_NN_PORT_INPUT, 0}, {ZUN_NN_PORT_INPUT, 1}, {ZUN_NN_PORT_OUTPUT, 0}};
    return ZUN_NN_SUCCESS;
}

int zun_nn_node_pow::infer_shape(bool& changed) {
    changed = false;
    const zun_nn_tensor* base = nullptr;
    const zun_nn_tensor* exponent = nullptr;
    zun_nn_tensor* output = nullptr;
    ZUN_RETURN_IF_ERROR(op_util::require_output_inputs(*this, output, base, exponent));
    // Tested ahead of the output, so even an output with a known shape reports not ready until
    // both inputs have theirs.
    if (!base->valid_shape() || !exponent->valid_shape()) {
        return ZUN_NN_ERR_NOT_READY;
    }
    if (output->valid_shape()) {
        return ZUN_NN_SUCCESS;
    }
    zun_nn_tensor_shape result;
    // Shapes align at their last dimension: {2, 3, 1} with {4} gives {2, 3, 4}, while {2, 3} with
    // {4} is refused.
    if (!zun_nn_tensor_util::broadcast_shape(base->shape(), exponent->shape(), result)) {
        return ZUN_NN_ERR_INVALID;
    }
    ZUN_RETURN_IF_ERROR(
        op_util::checked_shape(std::vector<int64_t>(result.begin(), result.end()), output->shape()));
    output->valid_shape() = true;
    changed = true;
    return ZUN_NN_SUCCESS;
}

int zun_nn_node_pow::forward(bool& done) {
    done = false;
    const zun_nn_tensor* base = nullptr;
    const zun_nn_tensor* exponent = nullptr;
    zun_nn_tensor* output = nullptr;
    ZUN_RETURN_IF_ERROR(op_util::require_output_inputs(*this, output, base, exponent));
    ZUN_RETURN_IF_ERROR(setup_output(base, exponent, output));
    done = true;
    return ZUN_NN_SUCCESS;
}

int zun_nn_node_pow::setup_output(const zun_nn_tensor* base, const zun_nn_tensor* exponent, zun_nn_tensor* output) {
    if (base == nullptr || exponent == nullptr || output == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    ZUN_RETURN_IF_ERROR(output->alloc_storage());
    // The type is set before the refusal below, so after an unsupported base the output already
    // has new storage and the base's type.
    output->set_data_type(base->get_data_type());
    if (base->get_data_type() != ZUN_NN_FLOAT32) {
        return ZUN_NN_ERR_UNSUPPORTED;
    }
    // The block was sized for the output's earlier type; a narrower one
    // cannot take the float results.
    if (!op_util::holds_elements(*output, kFloatBytes)) {
        ZUN_RETURN_IF_ERROR(output->alloc_storage());
    }
    op_util::set_default_layout(*output);
    ZUN_RETURN_IF_ERROR(zun_nn_tensor_util::pow(*base, *exponent, *output));
    op_util::mark_constant(*output);
    return ZUN_NN_SUCCESS;
}
