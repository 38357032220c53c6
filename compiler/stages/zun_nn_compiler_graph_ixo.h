#ifndef ZUN_NN_COMPILER_GRAPH_IXO_H
#define ZUN_NN_COMPILER_GRAPH_IXO_H

#include "compiler/stages/zun_nn_compiler_graph_table.h"

// The stage "ixo_specific": canonicalises memory operations, pads, layouts
// and activations for the accelerator and chooses the implementations, its
// 21 transforms ordered by DEPENDENCIES.
//
// Switches: pad split and pad fold run only with IXO_CONFIG_PAD_SPLIT,
// channel alignment only with IXO_CONFIG_ENABLE_CHANNEL_ALIGN; without
// IXO_ENABLE_LAYER_FUSION the super-node formation and the quantize-into-
// activation fold stay disabled and id 15 folds only ReLUs into convolutions.
// A training-aware model (IXO_CONFIG_TRAINING_AWARE) leaves the activation
// fold out; what ran after it then runs after what it depended on.
class zun_nn_compiler_graph_ixo : public zun_nn_compiler_graph_table<zun_nn_compiler_graph_ixo> {
public:
    static constexpr int ID_COUNT = 21;
    // The activation fold left out of training-aware models.
    static constexpr int ACTIVATION_FOLD_ID = 15;
    static const dependency_table DEPENDENCIES;

    explicit zun_nn_compiler_graph_ixo(zun_nn_compiler_internal& compiler);

    // Adds the transforms in dependency order, stopping at the first
    // failure, whose status it returns.
    int init() override;

private:
    friend class zun_nn_compiler_graph_table<zun_nn_compiler_graph_ixo>;
    static const maker TABLE[ID_COUNT];
};

#endif
