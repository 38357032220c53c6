/*
 * Binds three graph transforms to the ids 0 to 2 through TABLE and has init() queue them in a
 * fixed order that differs from the table's.
 */
#include "compiler/stages/zun_nn_compiler_post_impl_adjust.h"

#include "transforms/accelerator/bias/zun_nn_graph_transform_ixo_bias_compensation.h"
#include "transforms/accelerator/buffers/zun_nn_graph_transform_ixo_create_buffer_tensors.h"
#include "transforms/accelerator/constants/zun_nn_graph_transform_ixo_remove_zero_tensors.h"

using self = zun_nn_compiler_post_impl_adjust;

// Rows without maker wait for their transform class (named in the comment).
const self::maker self::TABLE[ID_COUNT] = {
    plain<zun_nn_graph_transform_ixo_bias_compensation>,
    plain<zun_nn_graph_transform_ixo_create_buffer_tensors>,
    plain<zun_nn_graph_transform_ixo_remove_zero_tensors>,
};

self::zun_nn_compiler_post_impl_adjust(zun_nn_compiler_internal& compiler)
    : zun_nn_compiler_graph_table(compiler, "post_impl_adjust_gt") {}

// The numbers are row positions in TABLE, so moving or inserting a row there means renumbering
// here.
int self::init() { return add_fixed_sequence(*this, {0, 2, 1}); }
