/*
 * Supplies the transform table and run order of the stage that builds fused super-op nodes and
 * settles the requantization around them. The table maps each id to a maker by position, and
 * init() gives the base class a list of ids in which some occur several times, because later
 * rewrites leave new work for an earlier kind of transform. One row uses a maker of this class
 * instead of the generic one, since its transform needs a direction set before it is used. The
 * list can be reordered without touching the table, but moving a table row changes the meaning of
 * the ids in the list.
 */
#include "compiler/stages/zun_nn_compiler_transform_superop.h"

#include "transforms/accelerator/canonicalize/zun_nn_graph_transform_ixo_convert_1d_conv_deconv_to_2d.h"
#include "transforms/accelerator/canonicalize/zun_nn_graph_transform_ixo_convert_2d_batchnorm_to_4d.h"
#include "transforms/accelerator/canonicalize/zun_nn_graph_transform_ixo_convert_2d_layernorm_to_3d.h"
#include "transforms/accelerator/canonicalize/zun_nn_graph_transform_ixo_insert_zero_bias.h"
#include "transforms/accelerator/canonicalize/zun_nn_graph_transform_ixo_prelu_reshape.h"
#include "transforms/accelerator/folding/zun_nn_graph_transform_ixo_fold_activation.h"
#include "transforms/accelerator/folding/zun_nn_graph_transform_ixo_fold_batchnorm.h"
#include "transforms/accelerator/folding/zun_nn_graph_transform_ixo_fold_pool.h"
#include "transforms/accelerator/folding/zun_nn_graph_transform_ixo_fold_quant_into_act.h"
#include "transforms/accelerator/folding/zun_nn_graph_transform_ixo_fold_quantize.h"
#include "transforms/accelerator/folding/zun_nn_graph_transform_ixo_move_up_foldables.h"
#include "transforms/accelerator/gemm/zun_nn_graph_transform_ixo_gemm_io.h"
#include "transforms/accelerator/post_process/zun_nn_graph_transform_pp_prelu_broadcast.h"
#include "transforms/accelerator/post_process/zun_nn_graph_transform_super_conv_per_channel.h"
#include "transforms/accelerator/post_process/zun_nn_graph_transform_supernode_scale_shift.h"
#include "transforms/accelerator/requantize/zun_nn_graph_transform_activation_requant.h"
#include "transforms/accelerator/requantize/zun_nn_graph_transform_input_requant.h"
#include "transforms/accelerator/requantize/zun_nn_graph_transform_input_zero_offset.h"
#include "transforms/accelerator/requantize/zun_nn_graph_transform_merge_requant.h"
#include "transforms/accelerator/requantize/zun_nn_graph_transform_output_requant.h"
#include "transforms/accelerator/requantize/zun_nn_graph_transform_qmn_requant.h"
#include "transforms/accelerator/requantize/zun_nn_graph_transform_split_quantize.h"
#include "transforms/accelerator/requantize/zun_nn_graph_transform_standalone_bn_quant.h"
#include "transforms/accelerator/requantize/zun_nn_graph_transform_super_op_fused_input_requant.h"
#include "transforms/accelerator/requantize/zun_nn_graph_transform_swap_requant_linear_act.h"
#include "transforms/accelerator/softmax/zun_nn_graph_transform_ixo_fold_quant_softmax.h"
#include "transforms/accelerator/softmax/zun_nn_graph_transform_ixo_fold_supermul_softmax.h"
#include "transforms/accelerator/softmax/zun_nn_graph_transform_ixo_setup_softmax.h"
#include "transforms/accelerator/super_nodes/zun_nn_graph_transform_ixo_set_r_shift.h"
#include "transforms/accelerator/super_nodes/zun_nn_graph_transform_ixo_supernode.h"
#include "transforms/accelerator/super_nodes/zun_nn_graph_transform_standalone_act_to_super_add.h"
#include "transforms/accelerator/super_nodes/zun_nn_graph_transform_standalone_prelu_bn_to_superpool_superdepthwise.h"
#include "transforms/accelerator/super_nodes/zun_nn_graph_transform_standalone_quant_to_super_add.h"
#include "transforms/generic/layout/zun_nn_graph_transform_ixo_shape_transpose.h"
#include "transforms/generic/movement/zun_nn_graph_transform_move_transposes.h"
#include "transforms/generic/rectify/zun_nn_graph_transform_rectify.h"
#include "transforms/generic/transpose/zun_nn_graph_transform_ixo_merge_transpose.h"

using self = zun_nn_compiler_transform_superop;

// Rows without maker wait for their transform class (named in the comment).
const self::maker self::TABLE[ID_COUNT] = {
    plain<zun_nn_graph_transform_ixo_supernode>,
    plain<zun_nn_graph_transform_output_requant>,
    plain<zun_nn_graph_transform_input_zero_offset>,
    plain<zun_nn_graph_transform_input_requant>,
    plain<zun_nn_graph_transform_rectify>,
    make_move_down,
    plain<zun_nn_graph_transform_swap_requant_linear_act>,
    plain<zun_nn_graph_transform_merge_requant>,
    plain<zun_nn_graph_transform_ixo_fold_quant_into_act>,
    plain<zun_nn_graph_transform_ixo_fold_activation>,
    plain<zun_nn_graph_transform_ixo_fold_quantize>,
    plain<zun_nn_graph_transform_standalone_act_to_super_add>,
    plain<zun_nn_graph_transform_standalone_quant_to_super_add>,
    plain<zun_nn_graph_transform_super_op_fused_input_requant>,
    plain<zun_nn_graph_transform_super_conv_per_channel>,
    plain<zun_nn_graph_transform_ixo_fold_batchnorm>,
    plain<zun_nn_graph_transform_supernode_scale_shift>,
    plain<zun_nn_graph_transform_pp_prelu_broadcast>,
    plain<zun_nn_graph_transform_activation_requant>,
    plain<zun_nn_graph_transform_split_quantize>,
    plain<zun_nn_graph_transform_standalone_bn_quant>,
    plain<zun_nn_graph_transform_ixo_shape_transpose>,
    plain<zun_nn_graph_transform_ixo_merge_transpose>,
    plain<zun_nn_graph_transform_ixo_fold_pool>,
    plain<zun_nn_graph_transform_ixo_move_up_foldables>,
    plain<zun_nn_graph_transform_ixo_insert_zero_bias>,
    plain<zun_nn_graph_transform_qmn_requant>,
    plain<zun_nn_graph_transform_ixo_gemm_io>,
    plain<zun_nn_graph_transform_standalone_prelu_bn_to_superpool_superdepthwise>,
    plain<zun_nn_graph_transform_ixo_convert_1d_conv_deconv_to_2d>,
    plain<zun_nn_graph_transform_ixo_convert_2d_batchnorm_to_4d>,
    plain<zun_nn_graph_transform_ixo_set_r_shift>,
    plain<zun_nn_graph_transform_ixo_setup_softmax>,
    plain<zun_nn_graph_transform_ixo_fold_supermul_softmax>,
    plain<zun_nn_graph_transform_ixo_fold_quant_softmax>,
    plain<zun_nn_graph_transform_ixo_prelu_reshape>,
    plain<zun_nn_graph_transform_ixo_convert_2d_layernorm_to_3d>,
};

self::zun_nn_compiler_transform_superop(zun_nn_compiler_internal& compiler)
    : zun_nn_compiler_graph_table(compiler, "superop_gt") {}

// The super-op transform (0) comes first, because the later folds work on the nodes it forms. The
// 41 entries name 32 different ids: 4 occurs five times, 7 and 24 three times and 10 twice, which
// makes nine repeats, and 32 + 9 = 41. Removing an entry that looks like a duplicate therefore
// drops a separate pass over the graph.
int self::init() {
    // Rectify (4) is spread over the list as entries 2, 15, 33, 39 and 41. It follows the
    // transpose merge (22) at entry 39 and the GEMM transform (27) at entry 41, so the stage ends
    // with it. Foldables are moved up (24) at entries 3, 14 and 30. Requantizations are merged (7)
    // directly before the transpose movement's neighbour rectify at neither end but at entries 13,
    // 18 and 31, the second time right after the swap with linear activations (6).
    return add_fixed_sequence(*this, {0,  4,  24, 14, 15, 23, 32, 33, 1,  2, 3,  26, 7,  24, 4,  5,  6,  7, 8,  9, 34,
                                      35, 28, 36, 17, 10, 16, 11, 18, 24, 7, 10, 4,  31, 19, 12, 21, 22, 4, 27, 4});
}

// The maker for row 5. It has the signature the table expects, so it takes the stage although the
// direction depends on no option; the parameter name is commented out to avoid an unused-parameter
// warning.
self::transform_ptr self::make_move_down(zun_nn_factory& factory, self& /*stage*/) {
    auto transform = std::make_unique<zun_nn_graph_transform_move_transposes>(factory);
    // The direction is set on the concrete type, before the pointer is returned as a transform_ptr
    // and the setter is out of the caller's reach. The result of the call is dropped on the
    // strength of the remark beside it; if the setter ever gains a failing case, this maker has to
    // handle it.
    transform->set_direction(zun_nn_graph_transform_move_transposes::MOVE_DOWN);  // cannot fail
    // Ownership passes to the caller with the returned pointer.
    return transform;
}
