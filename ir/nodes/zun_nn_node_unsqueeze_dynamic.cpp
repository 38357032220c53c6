#include "ir/nodes/zun_nn_node_unsqueeze_dynamic.h"

#include <vector>

#include "ir/nodes/zun_nn_node_squeeze.h"
#include "ir/nodes/zun_nn_node_unsqueeze.h"
#include "ir/zun_nn_status.h"

zun_nn_node_unsqueeze_dynamic::zun_nn_node_unsqueeze_dynamic()
    : zun_nn_node_base(OP_NODE, UNSQUEEZE_DYNAMIC),
      mInput(ZUN_NN_PORT_INPUT, this),
      mAxes(ZUN_NN_PORT_INPUT, this),
      mOutput(ZUN_NN_PORT_OUTPUT, this) {}

zun_nn_node_unsqueeze_dynamic::~zun_nn_node_unsqueeze_dynamic() = default;

int zun_nn_node_unsqueeze_dynamic::init() {
    ZUN_RETURN_IF_ERROR(zun_nn_node_base::init());
    mInputPorts.push_back(&mInput);
    mInputPorts.push_back(&mAxes);
    mOutputPorts.push_back(&mOutput);
    return ZUN_NN_SUCCESS;
}

int zun_nn_node_unsqueeze_dynamic::infer_shape(bool& changed) {
    changed = false;
    const zun_nn_tensor* input = get_tensor(ZUN_NN_PORT_INPUT, 0);
    const zun_nn_tensor* axes_tensor = get_tensor(ZUN_NN_PORT_INPUT, 1);
    zun_nn_tensor* output = get_tensor(ZUN_NN_PORT_OUTPUT, 0);
    if (input == nullptr || axes_tensor == nullptr || output == nullptr) {
        return ZUN_NN_ERR_INVALID;
    }
    std::vector<int> axes;
    ZUN_RETURN_IF_ERROR(zun_nn_node_squeeze::read_axes_input(*axes_tensor, axes));
    return zun_nn_node_unsqueeze::infer_unsqueeze_shape(axes, input, output, changed);
}

int zun_nn_node_unsqueeze_dynamic::forward(bool& done) {
    done = false;
    ZUN_RETURN_IF_ERROR(zun_nn_node_squeeze::copy_data_to_output(get_tensor(ZUN_NN_PORT_INPUT, 0),
                                                                 get_tensor(ZUN_NN_PORT_OUTPUT, 0)));
    done = true;
    return ZUN_NN_SUCCESS;
}
