/*
 * Registers a softmax node's four ports and folds a FLOAT32 input into a constant output. init
 * attaches the property record whose axis and scaling forward later hands to the kernel, once the
 * tensors, the record, the data type and the shapes have passed their checks.
 */
#include "ir/nodes/zun_nn_node_softmax.h"

#include "ir/nodes/zun_nn_node_op_util.h"
#include "ir/zun_nn_logging.h"
#include "ir/zun_nn_softmax_properties.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tensor_math/zun_nn_tensor_util.h"

using op_util = zun_nn_node_op_util;

zun_nn_node_softmax::zun_nn_node_softmax(zun_nn_op_type op)
    : zun_nn_node_base(OP_NODE, op),
      mInput(ZUN_NN_PORT_INPUT, this),
      mInput32(ZUN_NN_PORT_INPUT, this),
      mOutput32(ZUN_NN_PORT_INPUT, this),
      mOutput(ZUN_NN_PORT_OUTPUT, this) {}

zun_nn_node_softmax::~zun_nn_node_softmax() = default;

int zun_nn_node_softmax::init() {
    ZUN_RETURN_IF_ERROR(zun_nn_node_base::init());
    // Both buffers are input ports, mOutput32 included, so the result stays output 0; the flag
    // true marks the two as optional.
    add_ports({{&mInput, "input", 0, false},
               {&mInput32, "input32_buffer", 1, true},
               {&mOutput32, "output32_buffer", 2, true},
               {&mOutput, "output", 0, false}});
    mOpPorts = {{ZUN_NN_PORT_INPUT, 0}, {ZUN_NN_PORT_INPUT, 1}, {ZUN_NN_PORT_INPUT, 2}, {ZUN_NN_PORT_OUTPUT, 0}};
    set_properties(new zun_nn_softmax_properties());
    return ZUN_NN_SUCCESS;
}

int zun_nn_node_softmax::forward(bool& done) {
    static const char* const kOperation = "forward";
    done = false;
    zun_nn_tensor* input = nullptr;
    zun_nn_tensor* output = nullptr;
    ZUN_RETURN_IF_ERROR(op_util::get_input_output(*this, input, output, kOperation));
    const auto* record = op_util::record_of<zun_nn_softmax_properties>(*this);
    if (record == nullptr) {
        zun_nn_logging::error("%s : Missing softmax axis prop!", kOperation);
        return ZUN_NN_ERR_INVALID;
    }
    if (input->get_data_type() != ZUN_NN_FLOAT32) {
        return op_util::unsupported_data_type(input->get_data_type(), kOperation);
    }
    // An equal element count is not enough: a 2x3 input with an output of shape 6 is refused,
    // since the axis must mean the same dimension in both.
    ZUN_RETURN_IF_ERROR(op_util::check_same_shape(*input, *output, kOperation));
    ZUN_RETURN_IF_ERROR(zun_nn_tensor_util::softmax(*input, *output, record->axis(), record->scaling()));
    return op_util::finish_fold(*output, done);
}
