#include "lowering/zun_nn_target_registry.h"

#include "ir/zun_nn_op_rows.h"
#include "lowering/zun_nn_target_ixo.h"
#include "lowering/ixo_nn_helper.h"
#include "lowering/targets/zun_nn_target_ixo_concat.h"
#include "lowering/targets/zun_nn_target_ixo_conv.h"
#include "lowering/targets/zun_nn_target_ixo_conv1d.h"
#include "lowering/targets/zun_nn_target_ixo_conv_transpose.h"
#include "lowering/targets/zun_nn_target_ixo_gemm.h"
#include "lowering/targets/zun_nn_target_ixo_matmul.h"
#include "lowering/targets/zun_nn_target_ixo_flow_control.h"
#include "lowering/targets/zun_nn_target_ixo_framer.h"
#include "lowering/targets/zun_nn_target_ixo_gather.h"
#include "lowering/targets/zun_nn_target_ixo_generic.h"
#include "lowering/targets/zun_nn_target_ixo_quantize.h"
#include "lowering/targets/zun_nn_target_ixo_reshape.h"
#include "lowering/targets/zun_nn_target_ixo_slice.h"
#include "lowering/targets/zun_nn_target_ixo_superconv.h"
#include "lowering/targets/zun_nn_target_ixo_superdeconv.h"
#include "lowering/targets/zun_nn_target_ixo_gru.h"
#include "lowering/targets/zun_nn_target_ixo_gru_float.h"
#include "lowering/targets/zun_nn_target_ixo_lstm.h"
#include "lowering/targets/zun_nn_target_ixo_lstm_float.h"
#include "lowering/targets/zun_nn_target_ixo_transpose.h"
#include "lowering/targets/zun_nn_target_ixo_superelem.h"
#include "lowering/targets/zun_nn_target_ixo_supergemm.h"
#include "lowering/targets/zun_nn_target_ixo_superpool.h"
#include "lowering/targets/zun_nn_target_ixo_batchnorm.h"
#include "lowering/targets/zun_nn_target_ixo_binary.h"
#include "lowering/targets/zun_nn_target_ixo_layernorm.h"
#include "lowering/targets/zun_nn_target_ixo_min_max.h"
#include "lowering/targets/zun_nn_target_ixo_prelu.h"
#include "lowering/targets/zun_nn_target_ixo_softmax.h"

namespace {

// ---- Creator shapes. Each row below picks one; a target class that needs a
// new shape adds a template here.

// Target class constructed from the node and the compiler.
template <class Target>
std::unique_ptr<zun_nn_target_ixo> of_node(zun_nn_node& node, zun_nn_compiler_internal& compiler) {
    return std::make_unique<Target>(node, compiler);
}

// Picked when the predicate holds for the node, else Otherwise.
template <bool (*Picks)(const zun_nn_node&), class Picked, class Otherwise>
std::unique_ptr<zun_nn_target_ixo> picked_by(zun_nn_node& node, zun_nn_compiler_internal& compiler) {
    if (Picks(node)) {
        return std::make_unique<Picked>(node, compiler);
    }
    return std::make_unique<Otherwise>(node, compiler);
}

constexpr zun_nn_target_creator kConvCreator =
    picked_by<ixo_nn_helper::is_conv1d, zun_nn_target_ixo_conv1d, zun_nn_target_ixo_conv>;

struct zun_nn_target_row {
    zun_nn_op_type op;
    zun_nn_target_creator create;
};

// ---- The routing table: one row per operator. Operators without a row get
// no target; a row with a null creator says so on purpose.
constexpr zun_nn_target_row kTargetRows[] = {
    // The base target itself: no layer, no records.
    {RESIZE_BILINEAR, of_node<zun_nn_target_ixo>},
    {RESIZE_NEAREST_NEIGHBOR, of_node<zun_nn_target_ixo>},
    {FUSED_CONVOLUTION, of_node<zun_nn_target_ixo_superconv>},
    {FUSED_DECONV, of_node<zun_nn_target_ixo_superdeconv>},
    {FUSED_GEMM, of_node<zun_nn_target_ixo_supergemm>},
    {FUSED_MAXPOOL, of_node<zun_nn_target_ixo_superpool>},
    {FUSED_AVGPOOL, of_node<zun_nn_target_ixo_superpool>},
    {FUSED_ELEM_ADD, of_node<zun_nn_target_ixo_superelem>},
    {FUSED_ELEM_SUB, of_node<zun_nn_target_ixo_superelem>},
    {FUSED_ELEM_MUL, of_node<zun_nn_target_ixo_superelem>},
    // A layer kind exists, but no target: a graph that still holds one is
    // refused.
    {FUSED_ELEM_DIV, nullptr},
    // Recurrent layers: the accelerator forms in fixed-point models, the plain
    // ones in float models.
    {LSTM_IXO, of_node<zun_nn_target_ixo_lstm>},
    {GRU_IXO, of_node<zun_nn_target_ixo_gru>},
    {LSTM, of_node<zun_nn_target_ixo_lstm_float>},
    {GRU, of_node<zun_nn_target_ixo_gru_float>},
    // Simple operators: the target stage builds their layer with
    // zun_nn_ixo_translation::convert right after making the target, before
    // the mapper is set; HARDTANH gets none.
    {NOP, of_node<zun_nn_target_ixo_generic>},
    {AVGPOOL, of_node<zun_nn_target_ixo_generic>},
    {MAXPOOL, of_node<zun_nn_target_ixo_generic>},
    {RELU, of_node<zun_nn_target_ixo_generic>},
    {PAD, of_node<zun_nn_target_ixo_generic>},
    {SIGMOID, of_node<zun_nn_target_ixo_generic>},
    {TANH, of_node<zun_nn_target_ixo_generic>},
    {ARGMAX, of_node<zun_nn_target_ixo_generic>},
    {ARGMIN, of_node<zun_nn_target_ixo_generic>},
    {REDUCE, of_node<zun_nn_target_ixo_generic>},
    {LOG, of_node<zun_nn_target_ixo_generic>},
    {SQRT, of_node<zun_nn_target_ixo_generic>},
    {EXP, of_node<zun_nn_target_ixo_generic>},
    {SQUEEZE, of_node<zun_nn_target_ixo_generic>},
    {UNSQUEEZE, of_node<zun_nn_target_ixo_generic>},
    {LOGSOFTMAX, of_node<zun_nn_target_ixo_generic>},
    {HARDTANH, of_node<zun_nn_target_ixo_generic>},
    {CLIP, of_node<zun_nn_target_ixo_generic>},
    {GLOBAL_AVERAGE_POOL, of_node<zun_nn_target_ixo_generic>},
    // Data movement.
    {RESHAPE, of_node<zun_nn_target_ixo_reshape>},
    {TRANSPOSE, of_node<zun_nn_target_ixo_transpose>},
    {CONCAT, of_node<zun_nn_target_ixo_concat>},
    {FRAMER, of_node<zun_nn_target_ixo_framer>},
    {FLOW_CONTROL, of_node<zun_nn_target_ixo_flow_control>},
    {SLICE, of_node<zun_nn_target_ixo_slice>},
    {GATHER, of_node<zun_nn_target_ixo_gather>},
    // Unfused convolutions and matrix products; a rank-3 input makes a
    // convolution one-dimensional.
    {CONV2D, kConvCreator},
    {DEPTHWISE_CONV2D, kConvCreator},
    {FULLY_CONNECTED, kConvCreator},
    {DECONV, of_node<zun_nn_target_ixo_conv_transpose>},
    {GEMM, of_node<zun_nn_target_ixo_gemm>},
    {MATMUL, of_node<zun_nn_target_ixo_matmul>},
    // Requantization.
    {QUANTIZE, of_node<zun_nn_target_ixo_quantize>},
    {DEQUANTIZE, of_node<zun_nn_target_ixo_quantize>},
    // Normalisations; layer norm is lowered as a fused operation.
    {BATCHNORM, of_node<zun_nn_target_ixo_batchnorm>},
    {LAYERNORM, of_node<zun_nn_target_ixo_layernorm>},
    // Unfused element-wise operators and their relatives.
    {ELEMENTWISE_ADD, of_node<zun_nn_target_ixo_binary>},
    {ELEMENTWISE_SUB, of_node<zun_nn_target_ixo_binary>},
    {ELEMENTWISE_MUL, of_node<zun_nn_target_ixo_binary>},
    {ELEMENTWISE_DIV, of_node<zun_nn_target_ixo_binary>},
    {POW, of_node<zun_nn_target_ixo_binary>},
    {MIN, of_node<zun_nn_target_ixo_min_max>},
    {MAX, of_node<zun_nn_target_ixo_min_max>},
    {PRELU, of_node<zun_nn_target_ixo_prelu>},
    {SOFTMAX, of_node<zun_nn_target_ixo_softmax>},
};

static_assert(zun_nn_op_rows_distinct(kTargetRows), "every target row must name a distinct operator");

constexpr zun_nn_op_index<zun_nn_target_creator> kTargetIndex =
    zun_nn_op_rows_index(kTargetRows, &zun_nn_target_row::create);

}  // namespace

zun_nn_target_creator zun_nn_find_target_creator(zun_nn_op_type op) { return zun_nn_op_rows_find(kTargetIndex, op); }
