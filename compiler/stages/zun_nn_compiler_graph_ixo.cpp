/*
 * Binds graph transforms to positions 0 to 20 and gives for each position the positions that have
 * to come before it. init() hands these prerequisites to add_by_dependencies, together with a list
 * of ids to leave out that depends on one compile option. A transform's position in TABLE is its
 * id in DEPENDENCIES and in ACTIVATION_FOLD_ID, so inserting or moving a row means renumbering all
 * three together.
 */
#include "compiler/stages/zun_nn_compiler_graph_ixo.h"

#include <string>
#include <vector>

#include "ir/zun_nn_logging.h"
#include "transforms/accelerator/canonicalize/zun_nn_graph_transform_ixo_to_reshape.h"
#include "transforms/accelerator/canonicalize/zun_nn_graph_transform_ixo_x_dilation.h"
#include "transforms/accelerator/folding/zun_nn_graph_transform_ixo_fold_activation.h"
#include "transforms/accelerator/folding/zun_nn_graph_transform_ixo_fold_quant_into_act.h"
#include "transforms/accelerator/folding/zun_nn_graph_transform_ixo_fold_quantize.h"
#include "transforms/accelerator/folding/zun_nn_graph_transform_ixo_fold_relu.h"
#include "transforms/accelerator/gemm/zun_nn_graph_transform_ixo_gemm_io.h"
#include "transforms/accelerator/implementation/zun_nn_graph_ixo_impl.h"
#include "transforms/accelerator/padding/zun_nn_graph_transform_ixo_channel_align.h"
#include "transforms/accelerator/padding/zun_nn_graph_transform_ixo_fold_channel_slice_pad.h"
#include "transforms/accelerator/padding/zun_nn_graph_transform_ixo_fold_pad.h"
#include "transforms/accelerator/padding/zun_nn_graph_transform_ixo_remove_pad.h"
#include "transforms/accelerator/padding/zun_nn_graph_transform_ixo_split_pad.h"
#include "transforms/accelerator/post_process/zun_nn_graph_transform_pp_prelu_broadcast.h"
#include "transforms/accelerator/super_nodes/zun_nn_graph_transform_ixo_supernode.h"
#include "transforms/generic/layout/zun_nn_graph_transform_ixo_shape_transpose.h"
#include "transforms/generic/layout/zun_nn_graph_transform_layout_transpose_insertion.h"
#include "transforms/generic/memops/zun_nn_graph_transform_ixo_merge_memops_into_nop.h"
#include "transforms/generic/rectify/zun_nn_graph_transform_rectify.h"
#include "transforms/generic/substitution/zun_nn_graph_transform_channel_multiplier.h"
#include "transforms/generic/substitution/zun_nn_graph_transform_dwconv.h"
#include "transforms/generic/transpose/zun_nn_graph_transform_ixo_merge_transpose.h"

using self = zun_nn_compiler_graph_ixo;

// Rows without maker wait for their transform class (named in the comment).
const self::maker self::TABLE[ID_COUNT] = {
    plain<zun_nn_graph_transform_channel_multiplier>,
    plain<zun_nn_graph_transform_dwconv>,
    plain<zun_nn_graph_transform_ixo_merge_memops_into_nop>,
    plain<zun_nn_graph_transform_ixo_to_reshape>,
    enabled_when_set<zun_nn_graph_transform_ixo_split_pad, IXO_CONFIG_PAD_SPLIT>,
    plain<zun_nn_graph_transform_ixo_remove_pad>,
    enabled_when_set<zun_nn_graph_transform_ixo_fold_pad, IXO_CONFIG_PAD_SPLIT>,
    plain<zun_nn_graph_transform_ixo_shape_transpose>,
    plain<zun_nn_graph_transform_layout_transpose_insertion>,
    plain<zun_nn_graph_transform_ixo_merge_transpose>,
    plain<zun_nn_graph_transform_rectify>,
    plain<zun_nn_graph_ixo_impl>,
    enabled_when_set<zun_nn_graph_transform_ixo_channel_align, IXO_CONFIG_ENABLE_CHANNEL_ALIGN>,
    plain<zun_nn_graph_transform_ixo_fold_channel_slice_pad>,
    plain<zun_nn_graph_transform_ixo_x_dilation>,
    chosen_by<zun_nn_graph_transform_ixo_fold_activation, zun_nn_graph_transform_ixo_fold_relu,
              IXO_ENABLE_LAYER_FUSION>,
    disabled_when_clear<zun_nn_graph_transform_ixo_supernode, IXO_ENABLE_LAYER_FUSION>,
    plain<zun_nn_graph_transform_ixo_fold_quantize>,
    disabled_when_clear<zun_nn_graph_transform_ixo_fold_quant_into_act, IXO_ENABLE_LAYER_FUSION>,
    plain<zun_nn_graph_transform_pp_prelu_broadcast>,
    plain<zun_nn_graph_transform_ixo_gemm_io>,
};

// Row i lists the ids that come before transform i. The longest chain runs 7, 14, 6, 4, 12, 13, 5,
// 16, 18, 15, 11, 8, 9, 10, 2: activations are folded (15) before implementations are chosen (11),
// and layout transposes are inserted (8) after that choice. Ids 0, 1 and 19 have no prerequisites
// and appear in no other row, so this table leaves their place open. A new entry must not close a
// cycle, since no order could then satisfy it.
const self::dependency_table self::DEPENDENCIES = {
    {},          // 0
    {},          // 1
    {3, 8, 10},  // 2
    {},          // 3
    {6},         // 4
    {13},        // 5
    {14},        // 6
    {},          // 7
    {11},        // 8
    {7, 8, 20},  // 9
    {9},         // 10
    {5, 15},     // 11
    {4},         // 12
    {12},        // 13
    {7},         // 14
    {16, 18},    // 15
    {5},         // 16
    {15},        // 17
    {16},        // 18
    {},          // 19
    {},          // 20
};

// Passes on the compiler and the stage name; the transforms themselves are added later, in init().
self::zun_nn_compiler_graph_ixo(zun_nn_compiler_internal& compiler)
    : zun_nn_compiler_graph_table(compiler, "ixo_specific") {}

int self::init() {
    // Stays empty unless the model is training aware, and then all 21 ids take part in the
    // ordering.
    std::vector<int> excluded;
    if (option(IXO_CONFIG_TRAINING_AWARE) != 0) {
        zun_nn_logging::user(std::string("Compiling training aware model, folding activation is disabled\n"));
        // With 15 gone, rows 11 and 17 inherit its prerequisites 16 and 18, so the implementation
        // choice and the quantize fold still come after the super nodes.
        excluded.push_back(ACTIVATION_FOLD_ID);
    }
    return add_by_dependencies(*this, DEPENDENCIES, excluded);
}
