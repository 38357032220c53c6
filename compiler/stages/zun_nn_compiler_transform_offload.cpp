/*
 * Lists the graph transforms of the offload stage by id and the order in which init adds them,
 * with the work on padding, slices, GEMM and recurrent nodes ahead of weight promotion and the
 * super-node steps. Most rows use a generic maker of the base table; the transpose movement has
 * its own maker here, and the tensor broadcast row is tied to a compiling option.
 */
#include "compiler/stages/zun_nn_compiler_transform_offload.h"

#include "transforms/accelerator/canonicalize/zun_nn_graph_transform_ixo_x_dilation.h"
#include "transforms/accelerator/gemm/zun_nn_graph_transform_ixo_gemm_align.h"
#include "transforms/accelerator/gemm/zun_nn_graph_transform_ixo_gemm_bias_broadcast.h"
#include "transforms/accelerator/gemm/zun_nn_graph_transform_ixo_gemm_splitter.h"
#include "transforms/accelerator/padding/zun_nn_graph_transform_ixo_fold_channel_slice_pad.h"
#include "transforms/accelerator/padding/zun_nn_graph_transform_ixo_fold_pad.h"
#include "transforms/accelerator/padding/zun_nn_graph_transform_ixo_merge_pad_pad.h"
#include "transforms/accelerator/padding/zun_nn_graph_transform_ixo_merge_slice_slice.h"
#include "transforms/accelerator/padding/zun_nn_graph_transform_ixo_remove_channel_slice_pad.h"
#include "transforms/accelerator/padding/zun_nn_graph_transform_ixo_remove_pad.h"
#include "transforms/accelerator/padding/zun_nn_graph_transform_ixo_search_offload_padding.h"
#include "transforms/accelerator/recurrent/zun_nn_graph_transform_ixo_padding_lstm_gru.h"
#include "transforms/accelerator/super_nodes/zun_nn_graph_transform_ixo_supermul_setup_inputs.h"
#include "transforms/accelerator/super_nodes/zun_nn_graph_transform_ixo_tensor_broadcast.h"
#include "transforms/accelerator/weights/zun_nn_graph_transform_ixo_promote_weights.h"
#include "transforms/generic/canonicalize/zun_nn_graph_transform_clone_shared_tensors.h"
#include "transforms/generic/folding/zun_nn_graph_transform_bypass_slice_pad.h"
#include "transforms/generic/movement/zun_nn_graph_transform_move_transposes.h"
#include "transforms/generic/rectify/zun_nn_graph_transform_rectify.h"
#include "transforms/generic/squeeze/zun_nn_graph_transform_ixo_optimize_squeeze_unsqueeze.h"

using self = zun_nn_compiler_transform_offload;

// Rows without maker wait for their transform class (named in the comment).
const self::maker self::TABLE[ID_COUNT] = {
    plain<zun_nn_graph_transform_ixo_x_dilation>,
    plain<zun_nn_graph_transform_ixo_fold_pad>,
    plain<zun_nn_graph_transform_ixo_merge_pad_pad>,
    plain<zun_nn_graph_transform_ixo_fold_channel_slice_pad>,
    plain<zun_nn_graph_transform_ixo_merge_slice_slice>,
    plain<zun_nn_graph_transform_ixo_remove_pad>,
    plain<zun_nn_graph_transform_ixo_search_offload_padding>,
    plain<zun_nn_graph_transform_ixo_gemm_align>,
    plain<zun_nn_graph_transform_rectify>,
    plain<zun_nn_graph_transform_ixo_padding_lstm_gru>,
    plain<zun_nn_graph_transform_ixo_gemm_bias_broadcast>,
    plain<zun_nn_graph_transform_ixo_gemm_splitter>,
    plain<zun_nn_graph_transform_clone_shared_tensors>,
    plain<zun_nn_graph_transform_bypass_slice_pad>,
    make_move_up,
    plain<zun_nn_graph_transform_ixo_optimize_squeeze_unsqueeze>,
    plain<zun_nn_graph_transform_ixo_promote_weights>,
    plain<zun_nn_graph_transform_ixo_supermul_setup_inputs>,
    enabled_when_set<zun_nn_graph_transform_ixo_tensor_broadcast, IXO_CONFIG_TENSOR_BROADCAST>,
    plain<zun_nn_graph_transform_ixo_remove_channel_slice_pad>,
};

self::zun_nn_compiler_transform_offload(zun_nn_compiler_internal& compiler)
    : zun_nn_compiler_graph_table(compiler, "offload_gt") {}

int self::init() {
    // The numbers are positions in TABLE, and two of them come twice on purpose of the sequence:
    // rectify (8) follows the GEMM alignment (7) and again the LSTM and GRU padding (9), and the
    // slice merge (4) follows the pad merge (2) and again the second rectify. Removing what looks
    // like a duplicate would drop the later pass over a graph that other transforms have changed
    // in between.
    return add_fixed_sequence(*this, {5, 0, 14, 1, 6, 15, 3, 2, 4, 19, 10, 7, 8, 12, 13, 9, 8, 4, 16, 17, 18});
}

// A direction the transform refuses drops it (the id then gives 1).
self::transform_ptr self::make_move_up(zun_nn_factory& factory, self& /*stage*/) {
    // The same transform class serves the layout stage, there moving down and skipping PAD. Here
    // it gets the opposite direction and no operators to skip, so a change to the class reaches
    // both stages.
    auto transform = std::make_unique<zun_nn_graph_transform_move_transposes>(factory);
    // Returning null also frees the transform, so one without the wanted direction is never handed
    // on.
    if (transform->set_direction(zun_nn_graph_transform_move_transposes::MOVE_UP) != ZUN_NN_SUCCESS) {
        return nullptr;
    }
    return transform;
}
