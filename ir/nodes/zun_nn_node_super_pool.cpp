/*
 * Builds a pooling node with three extra optional inputs and the fused record, and passes folding
 * on to the plain pooling node.
 */
#include "ir/nodes/zun_nn_node_super_pool.h"


#include "ir/nodes/properties/zun_nn_super_pool_properties.h"
#include "ir/zun_nn_status.h"

zun_nn_node_super_pool::zun_nn_node_super_pool(zun_nn_op_type op)
    : zun_nn_node_pool(op),
      mBias(ZUN_NN_PORT_INPUT, this),
      mPostproc(ZUN_NN_PORT_INPUT, this),
      mOutput32(ZUN_NN_PORT_INPUT, this) {}

zun_nn_node_super_pool::~zun_nn_node_super_pool() = default;

int zun_nn_node_super_pool::init() {
    ZUN_RETURN_IF_ERROR(zun_nn_node_base::init());
    // Ids count separately for inputs and outputs, so "input" and "output" can both have id 0.
    add_ports({{&mInput, "input", 0, false},
               {&mBias, "bias", 1, true},
               {&mPostproc, "postproc", 2, true},
               {&mOutput32, "output32", 3, true},
               {&mOutput, "output", 0, false}});
    // The output comes second here, ahead of the optional inputs, so operator port 2 is input 1.
    mOpPorts = {{ZUN_NN_PORT_INPUT, 0}, {ZUN_NN_PORT_OUTPUT, 0}, {ZUN_NN_PORT_INPUT, 1}, {ZUN_NN_PORT_INPUT, 2},
                {ZUN_NN_PORT_INPUT, 3}};
    return attach_default_record<zun_nn_super_pool_properties>();
}

int zun_nn_node_super_pool::forward(bool& done) {
    done = false;
    return zun_nn_node_pool::forward(done);
}
