#include "ir/nodes/zun_nn_node_squeeze_dynamic.h"

#include <vector>

#include "ir/nodes/zun_nn_node_squeeze.h"
#include "ir/zun_nn_status.h"

zun_nn_node_squeeze_dynamic::zun_nn_node_squeeze_dynamic()
    : zun_nn_node_base(OP_NODE, SQUEEZE_DYNAMIC),
      mInput(ZUN_NN_PORT_INPUT, this),
      mAxes(ZUN_NN_PORT_INPUT, this),
      mOutput(ZUN_NN_PORT_OUTPUT, this) {}

zun_nn_node_squeeze_dynamic::~zun_nn_node_squeeze_dynamic() = default;

int zun_nn_node_squeeze_dynamic::init() {
    ZUN_RETURN_IF_ERROR(zun_nn_node_base::init());
    mInputPorts.push_back(&mInput);
    mInputPorts.push_back(&mAxes);
    mOutputPorts.push_back(&mOutput);
    return ZUN_NN_SUCCESS;
}

int zun_nn_node_squeeze_dynamic::infer_shape(bool& changed) {
    changed = false;
    const zun_nn_tensor* input = get_tensor(ZUN_NN_PORT_INPUT, 0);
    zun_nn_tensor* output = get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (input == nullptr || output == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    if (!input->valid_shape()) {
        return output->valid_shape() ? ZUN_NN_SUCCESS : ZUN_NN_ERR_NOT_READY;
    }
    std::vector<int> axes;
    const zun_nn_tensor* axes_tensor = get_tensor(ZUN_NN_PORT_INPUT, 1);
    if (axes_tensor != nullptr) {
        ZUN_RETURN_IF_ERROR(zun_nn_node_squeeze::read_axes_input(*axes_tensor, axes));
    } else {
        axes = zun_nn_node_squeeze::default_squeeze_axes(input->shape());
    }
    return zun_nn_node_squeeze::infer_shape_common(axes, input, output, changed);
}

int zun_nn_node_squeeze_dynamic::forward(bool& done) {
    done = false;
    ZUN_RETURN_IF_ERROR(zun_nn_node_squeeze::copy_data_to_output(get_tensor(ZUN_NN_PORT_INPUT, 0),
                                                                 get_tensor(ZUN_NN_PORT_OUTPUT, 0)));
    done = true;
    return ZUN_NN_SUCCESS;
}
