#ifndef ZUN_NN_COMPILER_GRAPH_REINTERPRET_H
#define ZUN_NN_COMPILER_GRAPH_REINTERPRET_H

#include "compiler/stages/zun_nn_compiler_graph_table.h"

// The stage "reinterpret_dims_gt": id 0 swaps the H and W dimensions where
// the accelerator reads them the other way round.
class zun_nn_compiler_graph_reinterpret : public zun_nn_compiler_graph_table<zun_nn_compiler_graph_reinterpret> {
public:
    static constexpr int ID_COUNT = 1;

    explicit zun_nn_compiler_graph_reinterpret(zun_nn_compiler_internal& compiler);

    // Adds id 0; its status.
    int init() override;

private:
    friend class zun_nn_compiler_graph_table<zun_nn_compiler_graph_reinterpret>;
    static const maker TABLE[ID_COUNT];
};

#endif
