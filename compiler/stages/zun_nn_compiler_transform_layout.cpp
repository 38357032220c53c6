/*
 * Maps the ids of the layout stage to the functions that build their graph transforms, and fixes
 * the order in which init adds them. The base table supplies the generic makers and the stepping
 * through the sequence; the one maker written here sets up the transpose movement.
 */
#include "compiler/stages/zun_nn_compiler_transform_layout.h"

#include "transforms/generic/layout/zun_nn_graph_transform_layout_transpose_insertion.h"
#include "transforms/generic/memops/zun_nn_graph_transform_ixo_merge_memops_into_nop.h"
#include "transforms/generic/movement/zun_nn_graph_transform_move_slices.h"
#include "transforms/generic/movement/zun_nn_graph_transform_move_transposes.h"
#include "transforms/generic/padding/zun_nn_graph_transform_conv_row_alignment.h"
#include "transforms/generic/rectify/zun_nn_graph_transform_rectify.h"
#include "transforms/generic/roi/zun_nn_graph_transform_concat_roi.h"
#include "transforms/generic/roi/zun_nn_graph_transform_slice_roi.h"
#include "transforms/generic/transpose/zun_nn_graph_fold_transpose_into_io.h"
#include "transforms/generic/transpose/zun_nn_graph_transform_ixo_merge_transpose.h"

using self = zun_nn_compiler_transform_layout;

// A row's position is its id, so a row inserted in the middle renumbers those after it, and the
// list in init has to change with it.
const self::maker self::TABLE[ID_COUNT] = {
    plain<zun_nn_graph_transform_layout_transpose_insertion>,
    plain<zun_nn_graph_transform_ixo_merge_transpose>,
    plain<zun_nn_graph_transform_ixo_merge_memops_into_nop>,
    make_move_down_before_pads,
    plain<zun_nn_graph_transform_rectify>,
    plain<zun_nn_graph_transform_conv_row_alignment>,
    plain<zun_nn_graph_transform_slice_roi>,
    plain<zun_nn_graph_transform_concat_roi>,
    plain<zun_nn_graph_transform_move_slices>,
    enabled<zun_nn_graph_fold_transpose_into_io>,
};

self::zun_nn_compiler_transform_layout(zun_nn_compiler_internal& compiler)
    : zun_nn_compiler_graph_table(compiler, "layout_gt") {}

// Each id appears once, in an order that is not the table's: slice movement (8) leads, and the
// merging of memory operations into NOPs (2) closes.
int self::init() { return add_fixed_sequence(*this, {8, 0, 1, 3, 4, 5, 9, 6, 7, 2}); }

// A setting the transform refuses drops it (the id then gives 1).
self::transform_ptr self::make_move_down_before_pads(zun_nn_factory& factory, self& /*stage*/) {
    auto transform = std::make_unique<zun_nn_graph_transform_move_transposes>(factory);
    // The second setting is not tried once the first is refused, and returning null frees the
    // half-configured transform.
    if (transform->set_direction(zun_nn_graph_transform_move_transposes::MOVE_DOWN) != ZUN_NN_SUCCESS ||
        transform->set_skip_ops({PAD}) != ZUN_NN_SUCCESS) {
        return nullptr;
    }
    return transform;
}
