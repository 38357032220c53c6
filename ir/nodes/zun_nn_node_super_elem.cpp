/*
 * Adds bias, post-processing and accumulator inputs to a two-input element-wise node and declines
 * constant folding without reporting an error.
 */
#include "ir/nodes/zun_nn_node_super_elem.h"


#include "ir/nodes/properties/zun_nn_super_elem_properties.h"
#include "ir/zun_nn_status.h"

zun_nn_node_super_elem::zun_nn_node_super_elem(zun_nn_op_type op)
    : zun_nn_node_elementwise_op(op, kElementInputs),
      mBias(ZUN_NN_PORT_INPUT, this),
      mPostproc(ZUN_NN_PORT_INPUT, this),
      mOutput32(ZUN_NN_PORT_INPUT, this) {}

zun_nn_node_super_elem::~zun_nn_node_super_elem() = default;

int zun_nn_node_super_elem::init() {
    ZUN_RETURN_IF_ERROR(zun_nn_node_base::init());
    // The element ports go in first so that they become inputs 0 and 1; the operator ports below
    // address inputs by this index.
    for (zun_nn_port_base& port : mInputs) {
        mInputPorts.push_back(&port);
    }
    add_ports({{&mBias, "bias", kElementInputs + 1, true},
               {&mPostproc, "postproc", kElementInputs + 2, true},
               {&mOutput32, "output32", kElementInputs + 3, true}});
    mOutputPorts.push_back(&mOutput);
    // The output sits at position 4, between input 3 and the accumulator at input 4.
    mOpPorts = {{ZUN_NN_PORT_INPUT, 0}, {ZUN_NN_PORT_INPUT, 1},  {ZUN_NN_PORT_INPUT, 2},
                {ZUN_NN_PORT_INPUT, 3}, {ZUN_NN_PORT_OUTPUT, 0}, {ZUN_NN_PORT_INPUT, 4}};
    return attach_default_record<zun_nn_super_elem_properties>();
}

int zun_nn_node_super_elem::forward(bool& done) {
    done = false;
    return ZUN_NN_SUCCESS;
}
