#ifndef ZUN_NN_COMPILER_GRAPH_FINAL_TRANSFORMS_H
#define ZUN_NN_COMPILER_GRAPH_FINAL_TRANSFORMS_H

#include "compiler/stages/zun_nn_compiler_graph_table.h"

// The stage "final_gt": flow-control nodes for incremental models (id 0,
// enabled whatever its constructor chose), positive fused batch-norm scales
// (1) and regions of interest on memory operations (2).
class zun_nn_compiler_graph_final_transforms
    : public zun_nn_compiler_graph_table<zun_nn_compiler_graph_final_transforms> {
public:
    static constexpr int ID_COUNT = 3;

    explicit zun_nn_compiler_graph_final_transforms(zun_nn_compiler_internal& compiler);

    // Id 0 only with IXO_CONFIG_INCREMENTAL, then ids 1 and 2; the OR of the
    // results.
    int init() override;

private:
    friend class zun_nn_compiler_graph_table<zun_nn_compiler_graph_final_transforms>;
    static const maker TABLE[ID_COUNT];
};

#endif
