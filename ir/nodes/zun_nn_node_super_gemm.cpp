/*
 * Turns a GEMM node into its fused form by changing the op type, adding two optional inputs and
 * attaching the fused record.
 */
#include "ir/nodes/zun_nn_node_super_gemm.h"

#include "ir/nodes/properties/zun_nn_super_gemm_properties.h"
#include "ir/zun_nn_status.h"

zun_nn_node_super_gemm::zun_nn_node_super_gemm()
    : zun_nn_node_gemm(), mPostproc(ZUN_NN_PORT_INPUT, this), mOutput32(ZUN_NN_PORT_INPUT, this) {
    set_op_type(FUSED_GEMM);
}

zun_nn_node_super_gemm::~zun_nn_node_super_gemm() = default;

int zun_nn_node_super_gemm::init() {
    ZUN_RETURN_IF_ERROR(zun_nn_node_weighted::init());
    // These follow the base's input, weight and bias, which makes them inputs 3 and 4.
    add_ports({{&mPostproc, "postproc", 3, true}, {&mOutput32, "output32", 4, true}}, true);
    return attach_default_record<zun_nn_super_gemm_properties>();
}

int zun_nn_node_super_gemm::forward(bool& done) {
    done = false;
    return zun_nn_node_gemm::forward(done);
}
