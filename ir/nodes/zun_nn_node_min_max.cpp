/*
 * Infers and folds an elementwise minimum or maximum over a list of inputs whose length is fixed
 * at construction. init publishes the member ports, infer_shape merges the input shapes aligned at
 * their last dimension, and forward gathers the tensors and hands them to one shared kernel.
 */
#include "ir/nodes/zun_nn_node_min_max.h"

#include <algorithm>

#include "ir/nodes/zun_nn_node_op_util.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tensor_math/zun_nn_tensor_util.h"

using op_util = zun_nn_node_op_util;

zun_nn_node_min_max::zun_nn_node_min_max(zun_nn_op_type op, int inputs)
    : zun_nn_node_base(OP_NODE, op),
      mInputs(static_cast<size_t>(std::max(inputs, 0)), zun_nn_port_base(ZUN_NN_PORT_INPUT, this)),
      mOutput(ZUN_NN_PORT_OUTPUT, this) {}

zun_nn_node_min_max::~zun_nn_node_min_max() = default;

int zun_nn_node_min_max::init() {
    ZUN_RETURN_IF_ERROR(zun_nn_node_base::init());
    // The base keeps pointers into mInputs, so that vector must not grow or shrink after this
    // loop.
    for (zun_nn_port_base& port : mInputs) {
        mInputPorts.push_back(&port);
    }
    mOutputPorts.push_back(&mOutput);
    return ZUN_NN_SUCCESS;
}

int zun_nn_node_min_max::infer_shape(bool& changed) {
    changed = false;
    const zun_nn_tensor* first = nullptr;
    zun_nn_tensor* out = nullptr;
    ZUN_RETURN_IF_ERROR(op_util::require_input_output(*this, first, out));
    if (out->valid_shape()) {
        return ZUN_NN_SUCCESS;
    }
    size_t rank = 0;
    // The common rank has to be final before extents are merged, as each offset below depends on
    // it. An input whose shape is not known yet ends the call with the output untouched.
    for (int i = 0; i < port_count(ZUN_NN_PORT_INPUT); ++i) {
        const zun_nn_tensor* in = get_tensor(ZUN_NN_PORT_INPUT, i);
        ZUN_RETURN_IF_ERROR(op_util::require_valid_shape(in));
        rank = std::max(rank, in->shape().size());
    }
    zun_nn_tensor_shape result(rank, 0);
    for (int i = 0; i < port_count(ZUN_NN_PORT_INPUT); ++i) {
        const zun_nn_tensor_shape& shape = get_tensor(ZUN_NN_PORT_INPUT, i)->shape();
        // Shorter shapes are aligned to the right. For [4, 1, 3] and [5, 1] the rank is 3, the
        // second shape starts at offset 1, and the result is [4, 5, 3].
        const size_t offset = rank - shape.size();
        for (size_t j = 0; j < shape.size(); ++j) {
            result[offset + j] = std::max(result[offset + j], shape[j]);
        }
    }
    out->shape() = result;
    out->valid_shape() = true;
    changed = true;
    return ZUN_NN_SUCCESS;
}

int zun_nn_node_min_max::forward(bool& done) {
    done = false;
    std::vector<zun_nn_tensor*> inputs;
    for (int i = 0; i < port_count(ZUN_NN_PORT_INPUT); ++i) {
        zun_nn_tensor* in = get_tensor(ZUN_NN_PORT_INPUT, i);
        if (in == nullptr) {
            zun_nn_logging::error("%s : Missing input tensor!", "forward");
            return ZUN_NN_ERR_INVALID;
        }
        inputs.push_back(in);
    }
    zun_nn_tensor* out = get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (out == nullptr) {
        zun_nn_logging::error("%s : Missing output tensor!", "forward");
        return ZUN_NN_ERR_INVALID;
    }
    // The op type tells the kernel whether to take the minimum or the maximum.
    ZUN_RETURN_IF_ERROR(zun_nn_tensor_util::min_max(inputs, *out, op_type()));
    return op_util::finish_fold(*out, done);
}
