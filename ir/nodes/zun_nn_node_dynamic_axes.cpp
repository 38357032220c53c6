/*
 * Checks the tensors, delegates the shape rule to the derived node's apply_axes, and folds with
 * the squeeze node's copy routine.
 */
#include "ir/nodes/zun_nn_node_dynamic_axes.h"

#include "ir/nodes/zun_nn_node_op_util.h"
#include "ir/nodes/zun_nn_node_squeeze.h"
#include "ir/zun_nn_status.h"

zun_nn_node_dynamic_axes::zun_nn_node_dynamic_axes(zun_nn_op_type op)
    : zun_nn_node_base(OP_NODE, op),
      mInput(ZUN_NN_PORT_INPUT, this),
      mAxes(ZUN_NN_PORT_INPUT, this),
      mOutput(ZUN_NN_PORT_OUTPUT, this) {}

zun_nn_node_dynamic_axes::~zun_nn_node_dynamic_axes() = default;

int zun_nn_node_dynamic_axes::init() {
    ZUN_RETURN_IF_ERROR(zun_nn_node_base::init());
    // The order fixes the port indices: data is input 0 and axes input 1.
    mInputPorts.push_back(&mInput);
    mInputPorts.push_back(&mAxes);
    mOutputPorts.push_back(&mOutput);
    return ZUN_NN_SUCCESS;
}

int zun_nn_node_dynamic_axes::infer_shape(bool& changed) {
    changed = false;
    const zun_nn_tensor* input = nullptr;
    zun_nn_tensor* output = nullptr;
    ZUN_RETURN_IF_ERROR(zun_nn_node_op_util::require_input_output(*this, input, output));
    // The axes tensor is not checked here, so each apply_axes must handle null itself.
    return apply_axes(*input, mAxes.tensor(), *output, changed);
}

int zun_nn_node_dynamic_axes::forward(bool& done) { return zun_nn_node_squeeze::forward_copy(*this, done); }
