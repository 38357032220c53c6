#ifndef ZUN_NN_COMPILER_TRANSFORM_LAYOUT_H
#define ZUN_NN_COMPILER_TRANSFORM_LAYOUT_H

#include "compiler/stages/zun_nn_compiler_graph_table.h"

// The stage "layout_gt": layout transposes and their merging, regions of
// interest on slices and concatenations, memory operations turned into NOPs
// and transposes folded into the graph inputs and outputs (ids 0 to 9, fixed
// sequence).
//
// Switches: the transpose movement (id 3) moves transposes down but never
// across a PAD; the io transpose fold (9) is enabled whatever its
// constructor chose.
class zun_nn_compiler_transform_layout : public zun_nn_compiler_graph_table<zun_nn_compiler_transform_layout> {
public:
    static constexpr int ID_COUNT = 10;

    explicit zun_nn_compiler_transform_layout(zun_nn_compiler_internal& compiler);

    // Adds the whole sequence whatever the results; their OR.
    int init() override;

private:
    friend class zun_nn_compiler_graph_table<zun_nn_compiler_transform_layout>;
    static const maker TABLE[ID_COUNT];

    static transform_ptr make_move_down_before_pads(zun_nn_factory& factory, zun_nn_compiler_transform_layout& stage);
};

#endif
