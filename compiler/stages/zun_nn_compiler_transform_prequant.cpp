/*
 * Supplies the transform table and run order of the stage that prepares the graph before
 * quantization. As in the other table stages, position in the table is the id, and init() lists
 * the ids in the order they are added through the base class. Two rows are bound to a compiling
 * option, which their maker takes as a template argument, so init() needs no condition of its own.
 */
#include "compiler/stages/zun_nn_compiler_transform_prequant.h"

#include "transforms/accelerator/canonicalize/zun_nn_graph_transform_ixo_bn_mean_var.h"
#include "transforms/accelerator/canonicalize/zun_nn_graph_transform_ixo_fold_quant_dequant.h"
#include "transforms/accelerator/canonicalize/zun_nn_graph_transform_ixo_elem_operand_order.h"
#include "transforms/accelerator/canonicalize/zun_nn_graph_transform_ixo_insert_zero_bias.h"
#include "transforms/accelerator/recurrent/zun_nn_graph_transform_ixo_split_bias.h"
#include "transforms/generic/folding/zun_nn_graph_transform_activation_gelu.h"
#include "transforms/generic/folding/zun_nn_graph_transform_activation_hardsigmoid.h"
#include "transforms/generic/folding/zun_nn_graph_transform_activation_hswish.h"
#include "transforms/generic/folding/zun_nn_graph_transform_layernorm.h"
#include "transforms/generic/folding/zun_nn_graph_transform_merge_batchnorm.h"
#include "transforms/generic/folding/zun_nn_graph_transform_merge_matmul_add.h"
#include "transforms/generic/padding/zun_nn_graph_transform_ceil_mode.h"
#include "transforms/generic/recurrent/zun_nn_graph_transform_recurrent_output.h"

using self = zun_nn_compiler_transform_prequant;

// Adding a row means raising ID_COUNT too: surplus rows do not compile, while too few leave the
// last entries empty without an error.
const self::maker self::TABLE[ID_COUNT] = {
    plain<zun_nn_graph_transform_ixo_split_bias>,
    plain<zun_nn_graph_transform_ixo_insert_zero_bias>,
    plain<zun_nn_graph_transform_ixo_bn_mean_var>,
    enabled_when_one<zun_nn_graph_transform_merge_matmul_add, IXO_CONFIG_ENABLE_MATMUL_ADD_FOLD>,
    enabled_when_one<zun_nn_graph_transform_merge_batchnorm, IXO_CONFIG_ENABLE_BN_FOLD>,
    plain<zun_nn_graph_transform_ixo_fold_quant_dequant>,
    plain<zun_nn_graph_transform_recurrent_output>,
    plain<zun_nn_graph_transform_activation_gelu>,
    plain<zun_nn_graph_transform_activation_hardsigmoid>,
    plain<zun_nn_graph_transform_activation_hswish>,
    plain<zun_nn_graph_transform_layernorm>,
    plain<zun_nn_graph_transform_ceil_mode>,
    plain<zun_nn_graph_transform_ixo_elem_operand_order>,
};

self::zun_nn_compiler_transform_prequant(zun_nn_compiler_internal& compiler)
    : zun_nn_compiler_graph_table(compiler, "prequant_gt") {}

// All 13 ids occur once. Operand ordering (12) leads, the three activation fusions (7, 8, 9) come
// before the quantize/dequantize fold (5), and ceil mode (11) closes the list.
int self::init() { return add_fixed_sequence(*this, {12, 7, 8, 9, 5, 0, 1, 2, 3, 4, 6, 10, 11}); }
