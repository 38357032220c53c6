/*
 * Inserts dimensions of size 1 at the positions listed in the record, and folds by the squeeze
 * node's byte copy, since the element order does not change. The shape rule is a separate function
 * on an axes list and two tensors; it normalises the axes, rejects repeats, then fills the
 * remaining positions from the input shape.
 */
#include "ir/nodes/zun_nn_node_unsqueeze.h"

#include <limits>

#include "ir/nodes/zun_nn_node_op_util.h"
#include "ir/nodes/zun_nn_node_squeeze.h"
#include "ir/nodes/properties/zun_nn_squeeze_properties.h"
#include "ir/zun_nn_status.h"
#include "tensor_math/zun_nn_tensor_util.h"

using op_util = zun_nn_node_op_util;

zun_nn_node_unsqueeze::zun_nn_node_unsqueeze()
    : zun_nn_node_base(OP_NODE, UNSQUEEZE), mInput(ZUN_NN_PORT_INPUT, this), mOutput(ZUN_NN_PORT_OUTPUT, this) {}

zun_nn_node_unsqueeze::~zun_nn_node_unsqueeze() = default;

int zun_nn_node_unsqueeze::init() {
    ZUN_RETURN_IF_ERROR(zun_nn_node_base::init());
    mInputPorts.push_back(&mInput);
    mOutputPorts.push_back(&mOutput);
    return attach_default_record<zun_nn_squeeze_properties>();
}

int zun_nn_node_unsqueeze::infer_unsqueeze_shape(std::vector<int>& axes, const zun_nn_tensor* input,
                                                 zun_nn_tensor* output, bool& changed) {
    if (input == nullptr || output == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    if (!input->valid_shape()) {
        return output->valid_shape() ? ZUN_NN_SUCCESS : ZUN_NN_ERR_NOT_READY;
    }
    // Axes refer to the output, so their range depends on the output rank: with input {3, 4} and
    // two axes, -1 means position 3.
    const size_t rank = input->shape().size() + axes.size();
    // The rank is cast to int below, so a larger value has to be refused first.
    if (rank > static_cast<size_t>(std::numeric_limits<int>::max())) {
        return ZUN_NN_ERR_INVALID;
    }
    for (int& axis : axes) {
        ZUN_RETURN_IF_ERROR(zun_nn_tensor_util::rectify_axis(axis, static_cast<int>(rank)));
    }
    // Each inserted position must be distinct, or more positions are left
    // than the input has dimensions to fill them.
    std::vector<bool> inserted(rank, false);
    for (int axis : axes) {
        if (inserted[static_cast<size_t>(axis)]) {
            return ZUN_NN_ERR_INVALID;
        }
        inserted[static_cast<size_t>(axis)] = true;
    }
    // By this point the axes have been checked and made non-negative, even when the output shape
    // was already known.
    if (output->valid_shape()) {
        return ZUN_NN_SUCCESS;
    }
    zun_nn_tensor_shape out_shape(rank, 1);
    auto next = input->shape().begin();
    for (size_t i = 0; i < rank; ++i) {
        if (!inserted[i]) {
            // Distinct axes leave exactly as many free positions as the input has dimensions, so
            // the iterator cannot run past the end. Input {3, 4} with axes {0, 3} gives {1, 3, 4,
            // 1}.
            out_shape[i] = *next++;
        }
    }
    output->shape() = std::move(out_shape);
    output->valid_shape() = true;
    changed = true;
    return ZUN_NN_SUCCESS;
}

int zun_nn_node_unsqueeze::infer_shape(bool& changed) {
    changed = false;
    const zun_nn_tensor* input = nullptr;
    zun_nn_tensor* output = nullptr;
    zun_nn_squeeze_properties* record = nullptr;
    ZUN_RETURN_IF_ERROR(op_util::require_input_output(*this, input, output, record));
    // The list is passed by reference, so the record keeps the non-negative axes, in their
    // original order.
    return infer_unsqueeze_shape(record->multi_axis(), input, output, changed);
}

int zun_nn_node_unsqueeze::forward(bool& done) { return zun_nn_node_squeeze::forward_copy(*this, done); }
