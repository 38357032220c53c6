/*
 * Sets up the ports and record of a layer normalisation and settles its axis before the shape rule
 * of the base class runs.
 */
#include "ir/nodes/zun_nn_node_layernorm.h"

#include "ir/nodes/properties/zun_nn_layernorm_properties.h"
#include "ir/nodes/zun_nn_node_op_util.h"
#include "ir/zun_nn_status.h"
#include "ir/zun_nn_tensor.h"
#include "tensor_math/zun_nn_tensor_util.h"

using op_util = zun_nn_node_op_util;

namespace {

constexpr int kAccumulatorInput = 3;

}  // namespace

zun_nn_node_layernorm::zun_nn_node_layernorm() : zun_nn_node_normalisation(LAYERNORM, INPUT_COUNT) {}

zun_nn_node_layernorm::~zun_nn_node_layernorm() = default;

int zun_nn_node_layernorm::init() {
    ZUN_RETURN_IF_ERROR(zun_nn_node_base::init());
    register_ports(kAccumulatorInput);
    // The output stands before input 3 here, so operator port numbers and input numbers part from
    // 3 on.
    mOpPorts = {{ZUN_NN_PORT_INPUT, 0},
                {ZUN_NN_PORT_INPUT, 1},
                {ZUN_NN_PORT_INPUT, 2},
                {ZUN_NN_PORT_OUTPUT, 0},
                {ZUN_NN_PORT_INPUT, kAccumulatorInput}};
    return attach_default_record<zun_nn_layernorm_properties>();
}

int zun_nn_node_layernorm::prepare_shape(const zun_nn_tensor& input) {
    zun_nn_layernorm_properties* record = nullptr;
    ZUN_RETURN_IF_ERROR(op_util::require_record(*this, record));
    // An axis of -1 on a rank 4 input becomes 3 and is stored, so later calls skip this block. On
    // failure the record keeps its negative axis.
    if (record->get_axis() < 0) {
        int axis = record->get_axis();
        ZUN_RETURN_IF_ERROR(zun_nn_tensor_util::rectify_axis(axis, input.rank()));
        record->set_axis(axis);
    }
    return ZUN_NN_SUCCESS;
}
