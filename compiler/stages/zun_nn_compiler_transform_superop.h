#ifndef ZUN_NN_COMPILER_TRANSFORM_SUPEROP_H
#define ZUN_NN_COMPILER_TRANSFORM_SUPEROP_H

#include "compiler/stages/zun_nn_compiler_graph_table.h"

// The stage "superop_gt": forms the fused super-op nodes, folds activations,
// batch norms, pools and quantization into them and places the
// requantizations the accelerator needs around them (ids 0 to 36, a fixed
// sequence of 41 transforms: ids 4, 7, 10 and 24 recur, each occurrence its
// own transform). Ids 13, 20, 25, 29 and 30 are in the table but not in the
// sequence.
//
// Switch: the transpose movement (id 5) moves transposes down.
class zun_nn_compiler_transform_superop : public zun_nn_compiler_graph_table<zun_nn_compiler_transform_superop> {
public:
    static constexpr int ID_COUNT = 37;

    explicit zun_nn_compiler_transform_superop(zun_nn_compiler_internal& compiler);

    // Adds the whole sequence whatever the results; their OR.
    int init() override;

private:
    friend class zun_nn_compiler_graph_table<zun_nn_compiler_transform_superop>;
    static const maker TABLE[ID_COUNT];

    static transform_ptr make_move_down(zun_nn_factory& factory, zun_nn_compiler_transform_superop& stage);
};

#endif
