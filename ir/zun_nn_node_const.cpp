/*
 * Sets up a constant node with operator NOP and a single output port, which init() registers after
 * the base init() has emptied the port lists.
 */
#include "ir/zun_nn_node_const.h"

#include "ir/zun_nn_status.h"

zun_nn_node_const::zun_nn_node_const() : zun_nn_node_base(CONSTANT_NODE, NOP), mOutput(ZUN_NN_PORT_OUTPUT, this) {}

int zun_nn_node_const::init() {
    ZUN_RETURN_IF_ERROR(zun_nn_node_base::init());
    mOutputPorts.push_back(&mOutput);
    return ZUN_NN_SUCCESS;
}
