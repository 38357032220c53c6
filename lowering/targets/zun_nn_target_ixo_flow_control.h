#ifndef ZUN_NN_TARGET_IXO_FLOW_CONTROL_H
#define ZUN_NN_TARGET_IXO_FLOW_CONTROL_H

#include <cstddef>
#include <cstdint>

#include "lowering/records/ixo_op_layer_offline.h"
#include "lowering/targets/zun_nn_target_ixo_unary.h"

// Flow-control layer (op code 68, 24 bytes), from the node's incremental
// record.
struct ixo_flow_control_layer {
    ixo_op_layer_offline header;
    uint32_t delay;
    uint32_t stride;
};
static_assert(sizeof(ixo_flow_control_layer) == 24, "flow-control layer layout");
static_assert(offsetof(ixo_flow_control_layer, delay) == 16, "flow-control layer layout");
static_assert(offsetof(ixo_flow_control_layer, stride) == 20, "flow-control layer layout");

// The target of FLOW_CONTROL: the delay and stride of a streaming section in
// one layer. Records and code as zun_nn_target_ixo_unary gives them.
class zun_nn_target_ixo_flow_control : public zun_nn_target_ixo_unary {
public:
    zun_nn_target_ixo_flow_control(zun_nn_node& node, zun_nn_compiler_internal& compiler);
    ~zun_nn_target_ixo_flow_control() override;

    // Builds the layer. 5 without input 0, output 0 or incremental record;
    // else the header's status.
    int populate_flow_control();

protected:
    // 5 without input 0 or output 0. Takes the input's record from the mapper
    // and registers a new output record (the registration's status is not
    // used); 1 when either record is missing, else the builder's status.
    int do_process() override;
};

#endif
