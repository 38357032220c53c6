/*
 * Builds both graph boundary nodes from one flag, which fixes node type and port direction
 * together: a graph input feeds other nodes, so its port is an output. Calling init() twice would
 * list the port twice.
 */
#include "ir/zun_nn_node_io.h"

#include "ir/zun_nn_status.h"

zun_nn_node_io::zun_nn_node_io(bool is_input)
    : zun_nn_node_base(is_input ? INPUT_NODE : OUTPUT_NODE, NOP),
      mPort(is_input ? ZUN_NN_PORT_OUTPUT : ZUN_NN_PORT_INPUT, this) {}

int zun_nn_node_io::init() {
    switch (type()) {
        case INPUT_NODE:
            mOutputPorts.push_back(&mPort);
            return ZUN_NN_SUCCESS;
        case OUTPUT_NODE:
            mInputPorts.push_back(&mPort);
            return ZUN_NN_SUCCESS;
        default:
            return ZUN_NN_ERR_INVALID;
    }
}
