/*
 * Sets up the FLOW_CONTROL node, with its two ports registered after the base init() has emptied
 * the lists.
 */
#include "ir/zun_nn_node_flow_control.h"

#include "ir/zun_nn_incremental_properties.h"
#include "ir/zun_nn_status.h"

zun_nn_node_flow_control::zun_nn_node_flow_control()
    : zun_nn_node_base(OP_NODE, FLOW_CONTROL), mInput(ZUN_NN_PORT_INPUT, this), mOutput(ZUN_NN_PORT_OUTPUT, this) {}

int zun_nn_node_flow_control::init() {
    ZUN_RETURN_IF_ERROR(zun_nn_node_base::init());
    mInputPorts.push_back(&mInput);
    mOutputPorts.push_back(&mOutput);
    // set_properties() hands the record to the node, which then deletes it.
    return set_properties(new zun_nn_incremental_properties());
}
