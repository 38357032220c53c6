/*
 * Reorders tensor dimensions by a permutation kept in the node's record, both for shape inference
 * and for folding constant data. Shape inference completes an empty permutation and checks it;
 * folding then hands the same list to the permute kernel. Folding does not expand an empty list
 * itself, so for an input of rank 1 or more shape inference has to come first.
 */
#include "ir/nodes/zun_nn_node_transpose.h"

#include <vector>

#include "ir/nodes/zun_nn_node_op_util.h"
#include "ir/nodes/properties/zun_nn_transpose_properties.h"
#include "ir/zun_nn_status.h"
#include "tensor_math/zun_nn_tensor_util.h"

using op_util = zun_nn_node_op_util;

namespace {

// Every index of 0 .. n-1 exactly once.
bool is_permutation(const std::vector<int32_t>& order) {
    std::vector<bool> seen(order.size(), false);
    for (int32_t entry : order) {
        // The range tests come before the lookup, which would otherwise index outside the vector.
        // As the list has n entries, n distinct values in range must cover every index; {0, 2, 2}
        // fails at its last entry.
        if (entry < 0 || static_cast<size_t>(entry) >= order.size() || seen[static_cast<size_t>(entry)]) {
            return false;
        }
        seen[static_cast<size_t>(entry)] = true;
    }
    return true;
}

}  // namespace

zun_nn_node_transpose::zun_nn_node_transpose()
    : zun_nn_node_base(OP_NODE, TRANSPOSE), mInput(ZUN_NN_PORT_INPUT, this), mOutput(ZUN_NN_PORT_OUTPUT, this) {}

zun_nn_node_transpose::~zun_nn_node_transpose() = default;

int zun_nn_node_transpose::init() {
    ZUN_RETURN_IF_ERROR(zun_nn_node_base::init());
    mInputPorts.push_back(&mInput);
    mOutputPorts.push_back(&mOutput);
    return attach_default_record<zun_nn_transpose_properties>();
}

int zun_nn_node_transpose::infer_shape(bool& changed) {
    changed = false;
    const zun_nn_tensor* input = nullptr;
    zun_nn_tensor* output = nullptr;
    zun_nn_transpose_properties* record = nullptr;
    ZUN_RETURN_IF_ERROR(op_util::require_input_output(*this, input, output, record));
    if (!input->valid_shape()) {
        return ZUN_NN_ERR_NOT_READY;
    }
    const zun_nn_tensor_shape& in_shape = input->shape();
    std::vector<int32_t>& order = record->permute_order();
    if (order.empty() && !in_shape.empty()) {
        // Counting down with the test before the decrement ends the unsigned loop at 0 without
        // wrapping. Rank 3 stores {2, 1, 0}.
        for (size_t i = in_shape.size(); i-- > 0;) {
            order.push_back(static_cast<int32_t>(i));
        }
    }
    // Runs even when the output shape is already known, so a bad permutation is still reported and
    // a default one is stored for folding.
    if (order.size() != in_shape.size() || !is_permutation(order)) {
        return ZUN_NN_ERR_INVALID;
    }
    if (output->valid_shape()) {
        return ZUN_NN_SUCCESS;
    }
    zun_nn_tensor_shape out_shape(order.size());
    for (size_t i = 0; i < order.size(); ++i) {
        // Input {1, 224, 200, 3} with order {0, 3, 1, 2} gives {1, 3, 224, 200}.
        out_shape[i] = in_shape[static_cast<size_t>(order[i])];
    }
    output->shape() = std::move(out_shape);
    output->valid_shape() = true;
    changed = true;
    return ZUN_NN_SUCCESS;
}

int zun_nn_node_transpose::forward(bool& done) {
    done = false;
    const zun_nn_tensor* input = nullptr;
    zun_nn_tensor* output = nullptr;
    ZUN_RETURN_IF_ERROR(op_util::require_input_output(*this, input, output));
    if (input->rank() != output->rank()) {
        return ZUN_NN_ERR_INVALID;
    }
    ZUN_RETURN_IF_ERROR(setup_output(input, output));
    done = true;
    return ZUN_NN_SUCCESS;
}

int zun_nn_node_transpose::setup_output(const zun_nn_tensor* input, zun_nn_tensor* output) {
    auto* record = op_util::record_of<zun_nn_transpose_properties>(*this);
    if (input == nullptr || output == nullptr || record == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    const std::vector<int32_t>& order = record->permute_order();
    const size_t length = order.size();
    if (length != static_cast<size_t>(input->rank()) || length != static_cast<size_t>(output->rank())) {
        return ZUN_NN_ERR_INVALID;
    }
    ZUN_RETURN_IF_ERROR(zun_nn_tensor_util::permute(*input, *output, order));
    // Reached only after the kernel succeeds, so a failed permute does not mark the output
    // constant.
    op_util::mark_constant(*output);
    return ZUN_NN_SUCCESS;
}
