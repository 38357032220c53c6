/*
 * Sets up the generic rewriting stage from two tables that share one numbering. TABLE tells how to
 * build the transformation of each id, and DEPENDENCIES tells which ids must come before it.
 * init() hands the second table to the base class, which derives the order of adding from it, so
 * the position of an entry in TABLE does not set when it runs.
 */
#include "compiler/stages/zun_nn_compiler_graph_generic.h"

#include "transforms/accelerator/canonicalize/zun_nn_graph_transform_ixo_bn_mean_var.h"
#include "transforms/accelerator/canonicalize/zun_nn_graph_transform_ixo_insert_zero_bias.h"
#include "transforms/accelerator/canonicalize/zun_nn_graph_transform_ixo_relux.h"
#include "transforms/accelerator/canonicalize/zun_nn_graph_transform_ixo_remove_const_tensor.h"
#include "transforms/accelerator/recurrent/zun_nn_graph_transform_ixo_split_bias.h"
#include "transforms/accelerator/recurrent/zun_nn_graph_transform_ixo_split_bidirectional_rnn.h"
#include "transforms/generic/canonicalize/zun_nn_graph_transform_clone_shared_tensors.h"
#include "transforms/generic/folding/zun_nn_graph_transform_fold_custom_prelu.h"
#include "transforms/generic/folding/zun_nn_graph_transform_merge_batchnorm.h"
#include "transforms/generic/folding/zun_nn_graph_transform_merge_matmul_add.h"
#include "transforms/generic/substitution/zun_nn_graph_transform_dynamic_pad.h"
#include "transforms/generic/substitution/zun_nn_graph_transform_dynamic_slice.h"
#include "transforms/generic/substitution/zun_nn_graph_transform_dynamic_squeeze.h"
#include "transforms/generic/substitution/zun_nn_graph_transform_fc_to_gemm.h"
#include "transforms/generic/substitution/zun_nn_graph_transform_leakyrelu_to_prelu.h"
#include "transforms/generic/substitution/zun_nn_graph_transform_neg_to_mul.h"

using self = zun_nn_compiler_graph_generic;

// An entry's position is its id. Inserting, removing or moving one renumbers those after it, so
// the rows and the numbers inside DEPENDENCIES, as well as ID_COUNT, must change with it.
const self::maker self::TABLE[ID_COUNT] = {
    plain<zun_nn_graph_transform_ixo_split_bias>,
    plain<zun_nn_graph_transform_ixo_insert_zero_bias>,
    plain<zun_nn_graph_transform_ixo_relux>,
    enabled_when_set<zun_nn_graph_transform_merge_matmul_add, IXO_CONFIG_ENABLE_MATMUL_ADD_FOLD>,
    enabled_when_set<zun_nn_graph_transform_merge_batchnorm, IXO_CONFIG_ENABLE_BN_FOLD>,
    plain<zun_nn_graph_transform_fc_to_gemm>,
    plain<zun_nn_graph_transform_clone_shared_tensors>,
    plain<zun_nn_graph_transform_ixo_bn_mean_var>,
    plain<zun_nn_graph_transform_neg_to_mul>,
    plain<zun_nn_graph_transform_fold_custom_prelu>,
    plain<zun_nn_graph_transform_ixo_split_bidirectional_rnn>,
    plain<zun_nn_graph_transform_leakyrelu_to_prelu>,
    plain<zun_nn_graph_transform_dynamic_pad>,
    plain<zun_nn_graph_transform_dynamic_slice>,
    plain<zun_nn_graph_transform_dynamic_squeeze>,
    plain<zun_nn_graph_transform_ixo_remove_const_tensor>,
};

// Row i lists the ids that go before id i; an empty row sets no condition. For example, the
// batch-norm fold (4) waits for 1, 0 and 7. Id 1 itself waits for 0, and 0 for 10, while 7 waits
// for 6, so both chains 10, 0, 1 and 6, 7 come before 4. The rows must stay free of cycles, or no
// valid order exists.
const self::dependency_table self::DEPENDENCIES = {
    {10},       // 0
    {0},        // 1
    {},         // 2
    {},         // 3
    {1, 0, 7},  // 4
    {},         // 5
    {},         // 6
    {6},        // 7
    {9},        // 8
    {},         // 9
    {},         // 10
    {},         // 11
    {},         // 12
    {},         // 13
    {},         // 14
    {},         // 15
};

self::zun_nn_compiler_graph_generic(zun_nn_compiler_internal& compiler)
    : zun_nn_compiler_graph_table(compiler, "generic_gt") {}

int self::init() { return add_by_dependencies(*this, DEPENDENCIES, {}); }
