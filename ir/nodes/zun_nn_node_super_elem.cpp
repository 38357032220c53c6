#include "ir/nodes/zun_nn_node_super_elem.h"

#include <new>

#include "ir/nodes/zun_nn_super_elem_properties.h"
#include "ir/zun_nn_status.h"

zun_nn_node_super_elem::zun_nn_node_super_elem(zun_nn_op_type op)
    : zun_nn_node_elementwise_op(op, kElementInputs),
      mBias(ZUN_NN_PORT_INPUT, this),
      mPostproc(ZUN_NN_PORT_INPUT, this),
      mOutput32(ZUN_NN_PORT_INPUT, this) {}

zun_nn_node_super_elem::~zun_nn_node_super_elem() = default;

int zun_nn_node_super_elem::init() {
    ZUN_RETURN_IF_ERROR(zun_nn_node_base::init());
    for (zun_nn_port_base& port : mInputs) {
        mInputPorts.push_back(&port);
    }
    zun_nn_port_base* added[] = {&mBias, &mPostproc, &mOutput32};
    const char* names[] = {"bias", "postproc", "output32"};
    for (int i = 0; i < 3; ++i) {
        added[i]->name() = names[i];
        added[i]->port_id() = kElementInputs + 1 + i;
        added[i]->optional() = true;
        mInputPorts.push_back(added[i]);
    }
    mOutputPorts.push_back(&mOutput);
    mOpPorts = {{ZUN_NN_PORT_INPUT, 0}, {ZUN_NN_PORT_INPUT, 1},  {ZUN_NN_PORT_INPUT, 2},
                {ZUN_NN_PORT_INPUT, 3}, {ZUN_NN_PORT_OUTPUT, 0}, {ZUN_NN_PORT_INPUT, 4}};

    auto* record = new (std::nothrow) zun_nn_super_elem_properties();
    if (record == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    return set_properties(record);
}

int zun_nn_node_super_elem::forward(bool& done) {
    done = false;
    return ZUN_NN_SUCCESS;
}
