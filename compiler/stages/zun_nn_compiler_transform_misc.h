#ifndef ZUN_NN_COMPILER_TRANSFORM_MISC_H
#define ZUN_NN_COMPILER_TRANSFORM_MISC_H

#include "compiler/stages/zun_nn_compiler_graph_table.h"

// The stage "misc_gt": signed quantization, private copies of shared
// constants, GEMM alpha and beta, pool activation split and cast removal
// (ids 1 to 6, fixed sequence, no switches; id 0 is no transform).
class zun_nn_compiler_transform_misc : public zun_nn_compiler_graph_table<zun_nn_compiler_transform_misc> {
public:
    static constexpr int ID_COUNT = 7;

    explicit zun_nn_compiler_transform_misc(zun_nn_compiler_internal& compiler);

    // Adds the whole sequence whatever the results; their OR.
    int init() override;

private:
    friend class zun_nn_compiler_graph_table<zun_nn_compiler_transform_misc>;
    static const maker TABLE[ID_COUNT];
};

#endif
