/*
 * Gives derived nodes their port registration and shape rule: infer_shape finds the tensors, lets
 * the derived prepare_shape act on input 0 and then copies that input's shape, while forward
 * declines to fold.
 */
#include "ir/nodes/zun_nn_node_normalisation.h"

#include "ir/nodes/zun_nn_node_op_util.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"

zun_nn_node_normalisation::zun_nn_node_normalisation(zun_nn_op_type op, int inputs)
    : zun_nn_node_base(OP_NODE, op),
      mInputs(static_cast<size_t>(inputs), zun_nn_port_base(ZUN_NN_PORT_INPUT, this)),
      mOutput(ZUN_NN_PORT_OUTPUT, this) {}

zun_nn_node_normalisation::~zun_nn_node_normalisation() = default;

void zun_nn_node_normalisation::register_ports(int first_optional) {
    for (size_t i = 0; i < mInputs.size(); ++i) {
        mInputs[i].optional() = static_cast<int>(i) >= first_optional;
        // The base list holds addresses of the elements of mInputs, so resizing that vector
        // afterwards would leave them dangling.
        mInputPorts.push_back(&mInputs[i]);
    }
    mOutputPorts.push_back(&mOutput);
}

int zun_nn_node_normalisation::infer_shape(bool& changed) {
    changed = false;
    zun_nn_tensor* input = nullptr;
    zun_nn_tensor* output = nullptr;
    ZUN_RETURN_IF_ERROR(zun_nn_node_op_util::require_input_output(*this, input, output));
    ZUN_RETURN_IF_ERROR(prepare_shape(*input));
    return copy_input_shape(*input, *output, true, changed);
}

int zun_nn_node_normalisation::forward(bool& done) {
    done = false;
    return ZUN_NN_ERR_UNSUPPORTED;
}
