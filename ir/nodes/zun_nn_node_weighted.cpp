/*
 * Sets up the ports shared by the weighted operators: the constructor ties them to the node, and
 * init() registers them.
 */
#include "ir/nodes/zun_nn_node_weighted.h"

#include "ir/zun_nn_status.h"

zun_nn_node_weighted::zun_nn_node_weighted(zun_nn_op_type op)
    : zun_nn_node_base(OP_NODE, op),
      mInput(ZUN_NN_PORT_INPUT, this),
      mWeight(ZUN_NN_PORT_INPUT, this),
      mBias(ZUN_NN_PORT_INPUT, this),
      mOutput(ZUN_NN_PORT_OUTPUT, this) {}

zun_nn_node_weighted::~zun_nn_node_weighted() = default;

int zun_nn_node_weighted::init() {
    ZUN_RETURN_IF_ERROR(zun_nn_node_base::init());
    add_ports({{&mInput, "input", 0, false},
               {&mWeight, "weight", 1, false},
               {&mBias, "bias", 2, true},
               {&mOutput, "output", 0, false}});
    // Bias keeps number 2 though it is optional, so the output is at 3 with or without one.
    mOpPorts = {{ZUN_NN_PORT_INPUT, 0}, {ZUN_NN_PORT_INPUT, 1}, {ZUN_NN_PORT_INPUT, 2}, {ZUN_NN_PORT_OUTPUT, 0}};
    return ZUN_NN_SUCCESS;
}
