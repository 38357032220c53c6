#ifndef ZUN_NN_COMPILER_TRANSFORM_OFFLOAD_H
#define ZUN_NN_COMPILER_TRANSFORM_OFFLOAD_H

#include "compiler/stages/zun_nn_compiler_graph_table.h"

// The stage "offload_gt": fits nodes for accelerator execution (pads,
// slices, dilation, GEMM alignment and biases, recurrent padding, weight
// promotion, constant broadcasts; ids 0 to 19, a fixed sequence of 21
// transforms: ids 4 and 8 run twice, each occurrence its own transform).
// Id 11 is in the table but not in the sequence.
//
// Switches: the transpose movement (id 14) moves transposes up; the constant
// broadcast (18) runs only with IXO_CONFIG_TENSOR_BROADCAST.
class zun_nn_compiler_transform_offload : public zun_nn_compiler_graph_table<zun_nn_compiler_transform_offload> {
public:
    static constexpr int ID_COUNT = 20;

    explicit zun_nn_compiler_transform_offload(zun_nn_compiler_internal& compiler);

    // Adds the whole sequence whatever the results; their OR.
    int init() override;

private:
    friend class zun_nn_compiler_graph_table<zun_nn_compiler_transform_offload>;
    static const maker TABLE[ID_COUNT];

    static transform_ptr make_move_up(zun_nn_factory& factory, zun_nn_compiler_transform_offload& stage);
};

#endif
