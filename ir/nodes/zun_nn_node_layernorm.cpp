#include "ir/nodes/zun_nn_node_layernorm.h"


#include "ir/nodes/zun_nn_layernorm_properties.h"
#include "ir/nodes/zun_nn_node_op_util.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tensor_math/zun_nn_tensor_util.h"

using op_util = zun_nn_node_op_util;

namespace {

constexpr int kAccumulatorInput = 3;

}  // namespace

zun_nn_node_layernorm::zun_nn_node_layernorm()
    : zun_nn_node_base(OP_NODE, LAYERNORM),
      mInputs(INPUT_COUNT, zun_nn_port_base(ZUN_NN_PORT_INPUT, this)),
      mOutput(ZUN_NN_PORT_OUTPUT, this) {}

zun_nn_node_layernorm::~zun_nn_node_layernorm() = default;

int zun_nn_node_layernorm::init() {
    ZUN_RETURN_IF_ERROR(zun_nn_node_base::init());
    mInputs[kAccumulatorInput].optional() = true;
    for (zun_nn_port_base& port : mInputs) {
        mInputPorts.push_back(&port);
    }
    mOutputPorts.push_back(&mOutput);
    mOpPorts = {{ZUN_NN_PORT_INPUT, 0},
                {ZUN_NN_PORT_INPUT, 1},
                {ZUN_NN_PORT_INPUT, 2},
                {ZUN_NN_PORT_OUTPUT, 0},
                {ZUN_NN_PORT_INPUT, kAccumulatorInput}};
    return attach_default_record<zun_nn_layernorm_properties>();
}

int zun_nn_node_layernorm::infer_shape(bool& changed) {
    changed = false;
    zun_nn_tensor* input = nullptr;
    zun_nn_tensor* output = nullptr;
    zun_nn_layernorm_properties* record = nullptr;
    ZUN_RETURN_IF_ERROR(op_util::require_input_output(*this, input, output, record));
    if (record->get_axis() < 0) {
        int axis = record->get_axis();
        ZUN_RETURN_IF_ERROR(zun_nn_tensor_util::rectify_axis(axis, input->rank()));
        record->set_axis(axis);
    }
    // The output copies the input's shape: wait until that shape is known.
    return copy_input_shape(*input, *output, true, changed);
}

int zun_nn_node_layernorm::forward(bool& done) {
    done = false;
    return ZUN_NN_ERR_UNSUPPORTED;
}
