#include "ir/nodes/zun_nn_node_super_gemm.h"

#include <new>

#include "ir/nodes/zun_nn_super_gemm_properties.h"
#include "ir/zun_nn_status.h"

zun_nn_node_super_gemm::zun_nn_node_super_gemm()
    : zun_nn_node_gemm(), mPostproc(ZUN_NN_PORT_INPUT, this), mOutput32(ZUN_NN_PORT_INPUT, this) {
    set_op_type(FUSED_GEMM);
}

zun_nn_node_super_gemm::~zun_nn_node_super_gemm() = default;

int zun_nn_node_super_gemm::init() {
    ZUN_RETURN_IF_ERROR(zun_nn_node_base::init());
    struct port_row {
        zun_nn_port_base* port;
        const char* name;
        bool optional;
    };
    const port_row inputs[] = {
        {&mInput, "input", false},      {&mWeight, "weight", false},    {&mBias, "bias", true},
        {&mPostproc, "postproc", true}, {&mOutput32, "output32", true},
    };
    int id = 0;
    for (const port_row& row : inputs) {
        row.port->name() = row.name;
        row.port->port_id() = id++;
        row.port->optional() = row.optional;
        mInputPorts.push_back(row.port);
    }
    mOutput.name() = "output";
    mOutput.port_id() = 0;
    mOutput.optional() = false;
    mOutputPorts.push_back(&mOutput);
    mOpPorts = {{ZUN_NN_PORT_INPUT, 0}, {ZUN_NN_PORT_INPUT, 1}, {ZUN_NN_PORT_INPUT, 2},
                {ZUN_NN_PORT_OUTPUT, 0}, {ZUN_NN_PORT_INPUT, 3}, {ZUN_NN_PORT_INPUT, 4}};

    auto* record = new (std::nothrow) zun_nn_super_gemm_properties();
    if (record == nullptr) {
        return ZUN_NN_ERR_FAILED;
    }
    return set_properties(record);
}

int zun_nn_node_super_gemm::forward(bool& done) {
    done = false;
    return zun_nn_node_gemm::forward(done);
}
