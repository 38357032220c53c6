#ifndef ZUN_NN_COMPILER_GRAPH_GENERIC_H
#define ZUN_NN_COMPILER_GRAPH_GENERIC_H

#include "compiler/stages/zun_nn_compiler_graph_table.h"

// The stage "generic_gt": framework-neutral rewrites (bias splitting, zero
// biases, batch-norm and matmul-add folds, operator substitutions, dynamic to
// static operators), its 16 transforms ordered by DEPENDENCIES.
//
// Switches: the matmul-add fold runs for any non-zero
// IXO_CONFIG_ENABLE_MATMUL_ADD_FOLD, the batch-norm fold for any non-zero
// IXO_CONFIG_ENABLE_BN_FOLD; the custom PReLU fold stays as its constructor
// leaves it (disabled).
class zun_nn_compiler_graph_generic : public zun_nn_compiler_graph_table<zun_nn_compiler_graph_generic> {
public:
    static constexpr int ID_COUNT = 16;
    static const dependency_table DEPENDENCIES;

    explicit zun_nn_compiler_graph_generic(zun_nn_compiler_internal& compiler);

    // Adds the transforms in dependency order, stopping at the first failure.
    int init() override;

private:
    friend class zun_nn_compiler_graph_table<zun_nn_compiler_graph_generic>;
    static const maker TABLE[ID_COUNT];
};

#endif
