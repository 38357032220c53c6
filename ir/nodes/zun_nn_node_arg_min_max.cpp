#include "ir/nodes/zun_nn_node_arg_min_max.h"


#include "ir/nodes/properties/zun_nn_arg_min_max_properties.h"
#include "ir/nodes/zun_nn_node_op_util.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tensor_math/zun_nn_tensor_util.h"

using op_util = zun_nn_node_op_util;

zun_nn_node_arg_min_max::zun_nn_node_arg_min_max(zun_nn_op_type op)
    : zun_nn_node_base(OP_NODE, op), mInput(ZUN_NN_PORT_INPUT, this), mOutput(ZUN_NN_PORT_OUTPUT, this) {}

zun_nn_node_arg_min_max::~zun_nn_node_arg_min_max() = default;

int zun_nn_node_arg_min_max::init() {
    ZUN_RETURN_IF_ERROR(zun_nn_node_base::init());
    mInputPorts.push_back(&mInput);
    mOutputPorts.push_back(&mOutput);
    return attach_default_record<zun_nn_arg_min_max_properties>();
}

int zun_nn_node_arg_min_max::infer_shape(bool& changed) {
    changed = false;
    zun_nn_tensor* input = nullptr;
    zun_nn_tensor* output = nullptr;
    zun_nn_arg_min_max_properties* record = nullptr;
    ZUN_RETURN_IF_ERROR(op_util::require_input_output(*this, input, output, record));
    ZUN_RETURN_IF_ERROR(zun_nn_tensor_util::rectify_axis(record->axis(), input->rank()));
    if (output->valid_shape()) {
        return ZUN_NN_SUCCESS;
    }
    if (!input->valid_shape()) {
        return ZUN_NN_ERR_NOT_READY;
    }
    zun_nn_tensor_shape shape = input->shape();
    const size_t axis = static_cast<size_t>(record->axis());
    if (record->keepdims()) {
        shape[axis] = 1;
    } else {
        shape.erase(shape.begin() + static_cast<std::ptrdiff_t>(axis));
    }
    output->shape() = shape;
    output->valid_shape() = true;
    changed = true;
    return ZUN_NN_SUCCESS;
}

int zun_nn_node_arg_min_max::forward(bool& done) {
    done = false;
    zun_nn_tensor* input = nullptr;
    zun_nn_tensor* output = nullptr;
    const zun_nn_arg_min_max_properties* record = nullptr;
    if (op_util::require_input_output(*this, input, output, record) != ZUN_NN_SUCCESS) {
        zun_nn_logging::error("%s : Missing input/output tensor or argmin/max properties!", "forward");
        return ZUN_NN_ERR_INVALID;
    }
    ZUN_RETURN_IF_ERROR(zun_nn_tensor_util::arg_min_max(*input, *output, op_type(), record->axis(),
                                                        record->keepdims(), record->select_last_index()));
    return op_util::finish_fold(*output, done);
}
