/*
 * Supplies the transform table and the run order of a stage that rewrites operators into forms the
 * accelerator can execute. The table turns an id into a maker by position, and init() passes a
 * list of those ids to the shared graph-table base, which reads the private table through the
 * friend declaration in the class. Table order and run order are therefore independent: the table
 * fixes what an id means, the list in init() when it is added. No row depends on a compiling
 * option.
 */
#include "compiler/stages/zun_nn_compiler_transform_op_unsup.h"

#include "transforms/accelerator/canonicalize/zun_nn_graph_transform_ixo_convert_1d_conv_deconv_to_2d.h"
#include "transforms/accelerator/canonicalize/zun_nn_graph_transform_ixo_deconv_outpad_to_pad.h"
#include "transforms/accelerator/canonicalize/zun_nn_graph_transform_ixo_elem_op_rank_align.h"
#include "transforms/accelerator/canonicalize/zun_nn_graph_transform_ixo_relux.h"
#include "transforms/accelerator/canonicalize/zun_nn_graph_transform_ixo_remove_const_tensor.h"
#include "transforms/accelerator/canonicalize/zun_nn_graph_transform_ixo_to_reshape.h"
#include "transforms/generic/padding/zun_nn_graph_transform_negative_pad.h"
#include "transforms/generic/rectify/zun_nn_graph_transform_rectify.h"
#include "transforms/generic/recurrent/zun_nn_graph_transform_split_bidirectional_rnn.h"
#include "transforms/generic/squeeze/zun_nn_graph_transform_ixo_optimize_squeeze_unsqueeze.h"
#include "transforms/generic/substitution/zun_nn_graph_transform_channel_multiplier.h"
#include "transforms/generic/substitution/zun_nn_graph_transform_dwconv.h"
#include "transforms/generic/substitution/zun_nn_graph_transform_dynamic_pad.h"
#include "transforms/generic/substitution/zun_nn_graph_transform_dynamic_slice.h"
#include "transforms/generic/substitution/zun_nn_graph_transform_dynamic_squeeze.h"
#include "transforms/generic/substitution/zun_nn_graph_transform_fc_to_gemm.h"
#include "transforms/generic/substitution/zun_nn_graph_transform_leakyrelu_to_prelu.h"
#include "transforms/generic/substitution/zun_nn_graph_transform_neg_to_mul.h"
#include "transforms/generic/substitution/zun_nn_graph_transform_resize_to_deconv.h"
#include "transforms/generic/substitution/zun_nn_graph_transform_split_2_slice.h"

using self = zun_nn_compiler_transform_op_unsup;

// Rows without maker wait for their transform class (named in the comment).
const self::maker self::TABLE[ID_COUNT] = {
    plain<zun_nn_graph_transform_ixo_relux>,
    plain<zun_nn_graph_transform_fc_to_gemm>,
    plain<zun_nn_graph_transform_channel_multiplier>,
    plain<zun_nn_graph_transform_dwconv>,
    plain<zun_nn_graph_transform_ixo_to_reshape>,
    plain<zun_nn_graph_transform_neg_to_mul>,
    plain<zun_nn_graph_transform_leakyrelu_to_prelu>,
    plain<zun_nn_graph_transform_split_bidirectional_rnn>,
    plain<zun_nn_graph_transform_ixo_convert_1d_conv_deconv_to_2d>,
    plain<zun_nn_graph_transform_ixo_optimize_squeeze_unsqueeze>,
    plain<zun_nn_graph_transform_resize_to_deconv>,
    plain<zun_nn_graph_transform_split_2_slice>,
    plain<zun_nn_graph_transform_ixo_deconv_outpad_to_pad>,
    plain<zun_nn_graph_transform_ixo_elem_op_rank_align>,
    plain<zun_nn_graph_transform_rectify>,
    plain<zun_nn_graph_transform_dynamic_pad>,
    plain<zun_nn_graph_transform_dynamic_slice>,
    plain<zun_nn_graph_transform_dynamic_squeeze>,
    plain<zun_nn_graph_transform_negative_pad>,
    plain<zun_nn_graph_transform_ixo_remove_const_tensor>,
};

self::zun_nn_compiler_transform_op_unsup(zun_nn_compiler_internal& compiler)
    : zun_nn_compiler_graph_table(compiler, "unsup_op_gt") {}

// Every id from 0 to 19 occurs once, so each table row yields one transform. A row inserted in the
// middle of the table would shift the ids behind it and silently change what this list selects.
int self::init() {
    // The list departs from numeric order in one place: after 8 come 10 and 11, and only then 9.
    // The squeeze/unsqueeze optimisation in row 9 is thus added after the resize and split
    // rewrites in rows 10 and 11, and before row 12.
    return add_fixed_sequence(*this, {0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 9, 12, 13, 14, 15, 16, 17, 18, 19});
}
