#ifndef ZUN_NN_COMPILER_INCREMENTAL_IXO_H
#define ZUN_NN_COMPILER_INCREMENTAL_IXO_H

#include "compiler_interface/zun_nn_compiler_stage.h"

// The stage "configure_incremental_ops": with IXO_CONFIG_INCREMENTAL on,
// marks the op nodes whose index lies in [IXO_CONFIG_INCREMENTAL_START,
// IXO_CONFIG_INCREMENTAL_END] as incremental (computed step by step over a
// streaming input, their state kept between inferences), when their
// operator can run that way: CONV2D, MAXPOOL, FULLY_CONNECTED, QUANTIZE,
// MAXOUT, FRAMER, CLIP, FUSED_CONVOLUTION, FUSED_ELEM_ADD/SUB/MUL/DIV,
// FUSED_MAXPOOL. Each marked node takes block mode 2 exactly when the
// nearest FRAMER before it in the order runs in block mode 2.
//
// Indices count the op nodes in depth-first topological order from 0; a
// compiler-generated node takes the index of the next source node, so the
// range keeps naming the nodes of the source model. A bound left at
// 0xFFFFFFFF (no range set) switches the feature off with the warning
// "Invalid incremental node range, disable incremental".
//
// Statuses: 0; 5 for a FRAMER without framer record (checked also while the
// feature is off) or a node in range without accelerator annotation; the
// statuses of the traverser and of setting the block mode. Marks set before
// a failure stay. init() is the base's, cleanup() returns 0.
class zun_nn_compiler_incremental_ixo : public zun_nn_compiler_stage {
public:
    explicit zun_nn_compiler_incremental_ixo(zun_nn_compiler_internal& compiler);
    ~zun_nn_compiler_incremental_ixo() override;

    int cleanup() override;
    int compile(zun_nn_graph_base& graph) override;
};

#endif
