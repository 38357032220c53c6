#ifndef ZUN_NN_NODE_SUPER_GEMM_H
#define ZUN_NN_NODE_SUPER_GEMM_H

#include "ir/nodes/zun_nn_node_gemm.h"
#include "ir/zun_nn_port_base.h"

// The fused GEMM (FUSED_GEMM): a GEMM with its post-processing and the 32-bit
// accumulator buffer. Built as a GEMM node whose op type is then set to
// FUSED_GEMM (its original operator stays GEMM).
//
// Inputs: 0 "input" (id 0), 1 "weight" (1), 2 "bias" (2, optional),
// 3 "postproc" (3, optional), 4 "output32" (4, optional); output 0 "output"
// (id 0). Operator ports: 0 input, 1 weight, 2 bias, 3 output, 4 postproc,
// 5 output32. Record: zun_nn_super_gemm_properties. The dimension mapping,
// shape rule and folding are the GEMM's.
class zun_nn_node_super_gemm : public zun_nn_node_gemm {
public:
    zun_nn_node_super_gemm();
    ~zun_nn_node_super_gemm() override;

    // The GEMM's fold.
    int forward(bool& done) override;
    // Registers the five inputs and the output, sets the six operator ports
    // and attaches a default zun_nn_super_gemm_properties; 0.
    int init() override;

protected:
    zun_nn_port_base mPostproc;
    zun_nn_port_base mOutput32;
};

#endif
