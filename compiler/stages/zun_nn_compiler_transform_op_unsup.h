#ifndef ZUN_NN_COMPILER_TRANSFORM_OP_UNSUP_H
#define ZUN_NN_COMPILER_TRANSFORM_OP_UNSUP_H

#include "compiler/stages/zun_nn_compiler_graph_table.h"

// The stage "unsup_op_gt": rewrites operators the accelerator does not run
// into ones it does (ids 0 to 19, fixed sequence, no switches).
class zun_nn_compiler_transform_op_unsup : public zun_nn_compiler_graph_table<zun_nn_compiler_transform_op_unsup> {
public:
    static constexpr int ID_COUNT = 20;

    explicit zun_nn_compiler_transform_op_unsup(zun_nn_compiler_internal& compiler);

    // Adds the whole sequence whatever the results; their OR.
    int init() override;

private:
    friend class zun_nn_compiler_graph_table<zun_nn_compiler_transform_op_unsup>;
    static const maker TABLE[ID_COUNT];
};

#endif
