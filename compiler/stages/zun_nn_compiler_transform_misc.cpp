/*
 * Ties the ids of the miscellaneous stage to their graph transforms and lets init add them in a
 * fixed order through the shared base table.
 */
#include "compiler/stages/zun_nn_compiler_transform_misc.h"

#include "transforms/accelerator/canonicalize/zun_nn_graph_transform_ixo_signed.h"
#include "transforms/accelerator/canonicalize/zun_nn_graph_transform_ixo_split_fused_activation.h"
#include "transforms/generic/canonicalize/zun_nn_graph_transform_clone_shared_tensors.h"
#include "transforms/generic/rectify/zun_nn_graph_transform_rectify.h"
#include "transforms/generic/substitution/zun_nn_graph_transform_gemm_alpha_beta.h"
#include "transforms/generic/substitution/zun_nn_graph_transform_remove_cast.h"

using self = zun_nn_compiler_transform_misc;

// Rows without maker wait for their transform class (named in the comment).
const self::maker self::TABLE[ID_COUNT] = {
    unknown,
    plain<zun_nn_graph_transform_ixo_signed>,
    plain<zun_nn_graph_transform_clone_shared_tensors>,
    plain<zun_nn_graph_transform_rectify>,
    plain<zun_nn_graph_transform_ixo_split_fused_activation>,
    plain<zun_nn_graph_transform_remove_cast>,
    plain<zun_nn_graph_transform_gemm_alpha_beta>,
};

self::zun_nn_compiler_transform_misc(zun_nn_compiler_internal& compiler)
    : zun_nn_compiler_graph_table(compiler, "misc_gt") {}

// The numbers are positions in TABLE. Id 0 is left out because its row holds no transform. The
// GEMM alpha and beta step (6) is pulled ahead of rectify (3), so the list must not be sorted.
int self::init() { return add_fixed_sequence(*this, {1, 2, 6, 3, 4, 5}); }
