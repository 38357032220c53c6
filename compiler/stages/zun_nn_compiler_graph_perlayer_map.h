#ifndef ZUN_NN_COMPILER_GRAPH_PERLAYER_MAP_H
#define ZUN_NN_COMPILER_GRAPH_PERLAYER_MAP_H

#include "compiler_interface/zun_nn_compiler_stage.h"

// The stage "layer_mapping": before any transform renames or replaces
// tensors, records one per-layer entry per tensor the source graph's input
// and op nodes produce (depth-first topological order, output ports in
// index order): the tensor's name and a copy of its shape, every other field
// left empty. The per-layer CSV later maps compiled layers back to the
// source model through these names.
//
// The compiler's per-layer list is emptied first and owned by the compiler.
// Statuses: 0; 5 for two produced tensors of one name (the list is left
// empty); the traverser's status. init() and cleanup() return 0.
class zun_nn_compiler_graph_perlayer_map : public zun_nn_compiler_stage {
public:
    explicit zun_nn_compiler_graph_perlayer_map(zun_nn_compiler_internal& compiler);
    ~zun_nn_compiler_graph_perlayer_map() override;

    int init() override;
    int cleanup() override;
    int compile(zun_nn_graph_base& graph) override;
};

#endif
