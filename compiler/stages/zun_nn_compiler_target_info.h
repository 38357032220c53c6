#ifndef ZUN_NN_COMPILER_TARGET_INFO_H
#define ZUN_NN_COMPILER_TARGET_INFO_H

#include "compiler_interface/zun_nn_compiler_stage.h"

// The stage "configure_target_info" of the float and training pipelines:
// stores in every op node's target information the engine that the compile
// target (IXO_CONFIG_TARGET) and the accelerator version
// (IXO_CONFIG_VORN_VERSION) select:
//
//   target 0: ZUN_NN_TARGET_ENGINE_TARGET_0 (any version)
//   target 1: ZUN_NN_TARGET_ENGINE_TARGET_1 (any version)
//   target 2: ZUN_NN_TARGET_ENGINE_IXO_V0 with version 0, ZUN_NN_TARGET_ENGINE_IXO
//             with version 4
//
// Statuses: 0; 5 for any other combination (no node changed), and for an op
// node without target information (the nodes before it keep their new
// engine); the status of the graph's op-node query. A null entry in the
// op-node list ends the walk.
class zun_nn_compiler_target_info : public zun_nn_compiler_stage {
public:
    explicit zun_nn_compiler_target_info(zun_nn_compiler_internal& compiler);
    ~zun_nn_compiler_target_info() override;

    int compile(zun_nn_graph_base& graph) override;
};

#endif
